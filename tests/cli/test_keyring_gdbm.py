"""gdbm keyrings: a keyring created as "sarlo-gdbm:" holds the keys inserted
and updated through the keyblock operations, is detected again without the
prefix and lists the same keys as the equivalent keyring file. Its records
are checked, and databases are written, with Python's own gdbm binding."""

import dbm.gnu
import os
import random
import sys

import keyringtest as K
import srlmtest

P = K.pgplib


def subkey_ids(block):
    return [P.keyid_of_body(p.body) for p in P.read_packets(block) if p.tag == 14]


def records(path):
    with dbm.gnu.open(path, "r") as db:
        return {k: db[k] for k in db.keys()}


def block_records(block, stored=None):
    """The records of one keyblock: 0x01 + padded fingerprint -> 0x01 +
    packets, and one 0x02 + key id -> 0x02 + padded fingerprint for the
    primary key and each public subkey."""
    fpr = K.fingerprint(block).ljust(20, b"\0")
    recs = {b"\x01" + fpr: b"\x01" + (block if stored is None else stored)}
    for kid in [bytes.fromhex(K.keyid(block))] + subkey_ids(block):
        recs[b"\x02" + kid] = b"\x02" + fpr
    return recs


class GdbmTest(K.KeyringTestCase):

    def setUp(self):
        super().setUp()
        self.blocks = K.keyblocks(K.fixture("pubring.pgp")) + \
            K.keyblocks(K.fixture("mallory.pub.pgp"))
        self.src = self.write_blocks("keys.pgp", self.blocks)

    def gdbm(self, *args, name="pub.gdbm"):
        return self.ringtool("--no-default", "--keyring", name, *args)

    def listing(self, r):
        return sorted(line for line in self.lines(r) if not line.startswith("resource "))

    def test_same_keys_as_the_equivalent_keyring_file(self):
        changed = self.write_blocks("changed.pgp", [self.blocks[1], self.blocks[4]])
        for name in ("sarlo-gdbm:pub.gdbm", "sarlo-ring:pub.srl"):
            r = self.ringtool("--no-default", "--keyring", name, "insert", self.src)
            self.check(r, rc=0, out=b"insert: okay\n" * 5,
                       err=[] if "gdbm" in name
                       else ["ringtool: %s: keyring created" % self.home_file("pub.srl")])
            r = self.ringtool("--no-default", "--keyring", name, "add-uid", changed,
                              "Added <added@example.org>")
            self.check(r, rc=0, out=b"update: okay\n" * 2, err=[])
        # Both are found again without a prefix: the database by its magic.
        g = self.gdbm("list")
        f = self.gdbm("list", name="pub.srl")
        self.check(g, rc=0, err=[])
        self.check(f, rc=0, err=[])
        self.assertIn("resource %s" % self.home_file("pub.gdbm"), self.lines(g))
        self.assertEqual(self.listing(g), self.listing(f))
        self.assertEqual(len(self.listing(g)), 5)
        dump_g = K.keyblocks(self.gdbm("dump").out)
        dump_f = K.keyblocks(self.gdbm("dump", name="pub.srl").out)
        self.assertEqual(sorted(dump_g), sorted(dump_f))
        # What the database holds, record by record.
        file_blocks = K.keyblocks(K.read(self.home_file("pub.srl")))
        want = {}
        for b in file_blocks:
            want.update(block_records(b))
        self.assertEqual(records(self.home_file("pub.gdbm")), want)
        uid = K.user_id_packet("Added <added@example.org>")
        self.assertEqual(file_blocks[1], self.blocks[1] + uid)

    def stanzas(self, out, name):
        """The per-key parts of a key listing, sorted; the keyring's name
        heading is checked and left out."""
        lines = out.decode().splitlines()
        self.assertEqual(lines[:2], [name, "-" * len(name)])
        parts = []
        for line in lines[2:]:
            if line.startswith("pub") or not parts:
                parts.append([])
            parts[-1].append(line)
        return sorted(parts)

    def test_the_program_lists_the_same_keys(self):
        changed = self.write_blocks("changed.pgp", [self.blocks[2]])
        for name in ("sarlo-gdbm:pub.gdbm", "sarlo-ring:pub.srl"):
            self.ringtool("--no-default", "--keyring", name, "insert", self.src)
            self.ringtool("--no-default", "--keyring", name, "add-uid", changed,
                          "Carol Added <carol@added.example>")
        for cmd in ("--list-keys", "--list-sigs", "--fingerprint"):
            with self.subTest(cmd=cmd):
                g = self.run_srlm("--batch", "--no-default-keyring", "--keyring", "pub.gdbm", cmd)
                f = self.run_srlm("--batch", "--no-default-keyring", "--keyring", "pub.srl", cmd)
                self.check(g, rc=f.rc, err=f.err_lines)
                self.assertEqual(self.stanzas(g.out, self.home_file("pub.gdbm")),
                                 self.stanzas(f.out, self.home_file("pub.srl")))
                self.assertIn(b"Carol Added <carol@added.example>", g.out)
                self.assertEqual(g.out.count(b"\npub "), 5)

    def test_sixteen_octet_fingerprints_are_padded(self):
        oscar = K.keyblocks(K.fixture("v3-rsa-oscar.pgp"))[0]
        vera = K.keyblocks(K.fixture("v3-dsa-vera.pgp"))[0]
        src = self.write_blocks("v3.pgp", [oscar, vera])
        r = self.gdbm("insert", src, name="sarlo-gdbm:pub.gdbm")
        self.check(r, rc=0, out=b"insert: okay\n" * 2, err=[])
        recs = records(self.home_file("pub.gdbm"))
        # The MD5 fingerprint and the low 64 bits of n, as the fixture's
        # facts give them.
        fpr = bytes.fromhex("57086EE26E7289234C304B8BE2A5E659")
        self.assertEqual(len(K.fingerprint(oscar)), 16)
        self.assertEqual(recs[b"\x01" + fpr + b"\0\0\0\0"], b"\x01" + oscar)
        self.assertEqual(recs[b"\x02" + bytes.fromhex("A3C4613928DBAC91")],
                         b"\x02" + fpr + b"\0\0\0\0")
        want = {}
        for b in (oscar, vera):
            want.update(block_records(b))
        self.assertEqual(recs, want)
        r = self.gdbm("locate-keyid", "A3C4613928DBAC91")
        self.assertEqual(self.lines(r)[0], "locate: okay", r)
        self.assertTrue(self.lines(r)[1].startswith("pub A3C4613928DBAC91 count=3:"), r)

    def write_database(self, recs, name="other.gdbm"):
        path = self.home_file(name)
        with dbm.gnu.open(path, "n") as db:
            for k, v in recs.items():
                db[k] = v
        return path

    def test_database_written_by_another_program(self):
        recs = {}
        for b in self.blocks[:3]:
            recs.update(block_records(b))
        path = self.write_database(recs)
        r = self.gdbm("list", name=path)
        self.check(r, rc=0, err=[])
        self.assertEqual([line.split(":")[0] for line in self.listing(r)],
                         sorted("pub " + K.keyid(b) for b in self.blocks[:3]))
        alice_sub = subkey_ids(self.blocks[0])[1].hex().upper()
        cases = [
            ("locate-keyid", alice_sub, "okay", K.keyid(self.blocks[0])),
            ("locate-keyid", K.keyid(self.blocks[2]), "okay", K.keyid(self.blocks[2])),
            ("locate-fpr", K.fingerprint(self.blocks[1]).hex(), "okay", K.keyid(self.blocks[1])),
            ("locate-keyid", K.keyid(self.blocks[3]), "not found", None),
            ("locate-fpr", K.fingerprint(self.blocks[4]).hex(), "not found", None),
            ("locate-keyid", K.keyid(self.blocks[0])[8:], "not supported", None),
        ]
        for cmd, arg, result, found in cases:
            with self.subTest(cmd=cmd, arg=arg):
                r = self.gdbm(cmd, arg, name=path)
                self.check(r, rc=0, err=[])
                self.assertEqual(self.lines(r)[0], "locate: " + result)
                if found:
                    self.assertTrue(self.lines(r)[1].startswith("pub " + found), r)
        # Without any gdbm resource the quick lookups are not supported.
        r = self.ringtool("locate-keyid", K.keyid(self.blocks[0]))
        self.check(r, rc=0, out=b"locate: not supported\n", err=[])
        r = self.ringtool("locate-fpr", K.fingerprint(self.blocks[0]).hex())
        self.check(r, rc=0, out=b"locate: not supported\n", err=[])

    def test_malformed_records(self):
        alice = self.blocks[0]
        fpr = K.fingerprint(alice)
        kid = b"\x02" + bytes.fromhex(K.keyid(alice))
        cases = [
            # (records, command, last output line, error lines)
            ({b"\x01short": b"\x01" + alice}, ("list",), "enum: invalid keyring",
             ["ringtool: do_gdm_enum: key is too short"]),
            ({b"\x01" + fpr: b"\x03" + alice}, ("list",), "enum: invalid keyring",
             ["ringtool: gdbm_fetch returned unexpected type 3"]),
            ({b"\x01" + fpr: b"\x01"}, ("list",), "enum: invalid keyring",
             ["ringtool: gdbm_fetch did not return enough data"]),
            ({kid: b"\x02" + fpr[:10]}, ("locate-keyid", K.keyid(alice)),
             "locate: invalid keyring",
             ["ringtool: gdbm_fetch did not return a complete fingerprint"]),
            ({kid: b"\x01" + fpr}, ("locate-keyid", K.keyid(alice)), "locate: invalid keyring",
             ["ringtool: gdbm_fetch returned unexpected type 1"]),
            ({kid: b"\x02"}, ("locate-keyid", K.keyid(alice)), "locate: invalid keyring",
             ["ringtool: gdbm_fetch did not return enough data"]),
            # A key id naming a missing keyblock is not found.
            ({kid: b"\x02" + fpr}, ("locate-keyid", K.keyid(alice)), "locate: not found", []),
            # Records that are not the keyblock their key names.
            ({b"\x01" + fpr: b"\x01" + self.blocks[1]}, ("list",), "enum: invalid keyring",
             ["ringtool: gdbm_fetch returned the keyblock of another key"]),
            ({b"\x01" + fpr: b"\x01" + alice + self.blocks[1]}, ("list",),
             "enum: invalid keyring", ["ringtool: gdbm_fetch returned more than one keyblock"]),
            ({b"\x01" + fpr: b"\x01" + K.user_id_packet("no key")}, ("list",),
             "enum: invalid keyring", ["ringtool: gdbm_fetch did not return enough data"]),
        ]
        for recs, args, last, err in cases:
            with self.subTest(args=args, recs=list(recs)):
                path = self.write_database(recs)
                r = self.gdbm(*args, name=path)
                self.assertEqual(self.lines(r)[-1], last, r)
                self.assertEqual(r.err_lines, err, r)
                self.assertEqual(r.rc, 2 if err else 0, r)
        # Two fingerprints under one key id: a warning, and the first is used.
        other = K.fingerprint(self.blocks[1])
        recs = block_records(alice)
        recs[kid] = b"\x02" + fpr + other
        path = self.write_database(recs)
        r = self.gdbm("locate-keyid", K.keyid(alice), name=path)
        self.check(r, rc=0, err=["ringtool: gdbm_fetch: WARNING: more than one fingerprint"])
        self.assertTrue(self.lines(r)[1].startswith("pub " + K.keyid(alice)), r)

    def test_an_update_of_what_another_changed_since_is_refused(self):
        # Two readers of one keyblock in one run: the first update is
        # stored, the second finds the keyblock other than it read it and
        # stores nothing; the first may go on from what it wrote.
        bob = self.blocks[1]
        f = self.write_blocks("bob.pgp", [bob])
        for name in ("sarlo-gdbm:pub.gdbm", "sarlo-ring:pub.srl"):
            with self.subTest(name=name):
                self.check(self.gdbm("insert", self.src, name=name), rc=0)
                r = self.gdbm("race-add-uid", f, "First", "Second", name=name)
                self.check(r, rc=0, out=b"update: okay\nupdate: keyblock changed meanwhile\n"
                           b"update: okay\n", err=[])
                r = self.gdbm("dump", name=name)
                got = [b for b in K.keyblocks(r.out) if K.keyid(b) == K.keyid(bob)]
                self.assertEqual(got, [bob + K.user_id_packet("First") +
                                       K.user_id_packet("Second")])

    def test_a_damaged_database_never_lists_fewer_keys_silently(self):
        # One changed bit anywhere in the database: the keys listed are all
        # of them, or the run reports an error (exit code 2); a damaged
        # database is never taken for a smaller one.
        seed = int(os.environ.get("SRLM_TEST_SEED", "15"))
        print("seed", seed, file=sys.stderr)
        rng = random.Random(seed)
        self.check(self.gdbm("insert", self.src, name="sarlo-gdbm:pub.gdbm"), rc=0)
        data = K.read(self.home_file("pub.gdbm"))
        used = [i for i, b in enumerate(data) if b]
        outcomes = {}
        for trial in range(120):
            damaged = bytearray(data)
            i = rng.choice(used) if trial % 2 else rng.randrange(len(data))
            damaged[i] ^= 1 << rng.randrange(8)
            path = self.write_file("damaged.gdbm", bytes(damaged))
            for argv in (("ringtool",), ("srlm",)):
                if argv[0] == "ringtool":
                    r = self.ringtool("--no-default", "--keyring", path, "list", timeout=60)
                    listed = sum(1 for line in self.lines(r) if line.startswith("pub "))
                else:
                    r = self.run_srlm("--batch", "--no-default-keyring", "--keyring", path,
                                      "--list-keys", timeout=60)
                    listed = r.out.count(b"\npub ") + r.out.startswith(b"pub ")
                outcomes[(argv[0], r.rc, listed == 5)] = \
                    outcomes.get((argv[0], r.rc, listed == 5), 0) + 1
                self.assertTrue(r.rc == 2 or (r.rc == 0 and listed == 5),
                                (i, argv, r.rc, listed, r.err_lines[:3]))
        print("outcomes", outcomes, file=sys.stderr)

    def test_delete_removes_the_keyblock_and_its_key_ids(self):
        self.check(self.gdbm("insert", self.src, name="sarlo-gdbm:pub.gdbm"), rc=0, err=[])
        before = records(self.home_file("pub.gdbm"))
        bob = self.write_blocks("bob.pgp", [self.blocks[1]])
        r = self.gdbm("delete", bob)
        self.check(r, rc=0, out=b"delete: okay\n", err=[])
        after = records(self.home_file("pub.gdbm"))
        # Bob's keyblock record and the key-id records of his keys go;
        # every other record stays as it was.
        keys = [p for p in K.pgplib.read_packets(self.blocks[1]) if p.tag in (6, 14)]
        gone = {b"\x01" + K.fingerprint(self.blocks[1])} | \
            {b"\x02" + K.pgplib.keyid_of_body(p.body) for p in keys}
        self.assertEqual(set(before) - set(after), gone)
        self.assertEqual({k: before[k] for k in after}, after)
        r = self.gdbm("find", bob)
        self.check(r, rc=0, out=b"find: eof\n")

    def test_secret_keys_cannot_be_stored(self):
        sec = self.write_file("sec.pgp", K.fixture("secring.pgp"))
        r = self.ringtool("--no-default", "--secret-keyring", "sarlo-gdbm:sec.gdbm",
                          "insert", sec)
        # Refused with an error, each of them; nothing is stored.
        self.check(r, rc=2, out=b"insert: not supported\n" * 4,
                   err=["ringtool: a gdbm database can't store secret keys"] * 4)
        self.assertEqual(records(self.home_file("sec.gdbm")), {})
        # A secret resource is readable by its owner only.
        self.assertEqual(os.stat(self.home_file("sec.gdbm")).st_mode & 0o777, 0o600)

    def test_a_second_writer_is_refused(self):
        self.check(self.gdbm("insert", self.src, name="sarlo-gdbm:pub.gdbm"), rc=0, err=[])
        holder = self.ringtool_popen("--no-default", "--keyring", "pub.gdbm",
                                     "--pause-at", "change", "insert", self.src)
        self.assertEqual(holder.stdout.readline(), b"paused\n")
        # The database stays open for the holder's whole run; gdbm's own lock
        # keeps a second program from writing it meanwhile.
        r = self.gdbm("list")
        self.assertEqual(r.rc, 2, r)
        self.assertRegex(r.err_lines[0], r"^ringtool: %s: can't open gdbm file: "
                         % self.home_file("pub.gdbm"))
        self.assertEqual(r.err_lines[1], "ringtool: keyblock resource `%s': file open error"
                         % self.home_file("pub.gdbm"))
        holder.stdin.close()
        holder.wait(60)
        self.check(self.gdbm("list"), rc=0, err=[])


if __name__ == "__main__":
    srlmtest.main()
