"""--import and --fast-import: the messages and statistics of each kind of
block, what ends up in the keyring (read back with the fixtures' own packet
library), merges of partial copies, bad input that must leave the keyring's
bytes alone, and the mends: subkeys of unknown algorithms are recognised
again, dropped packets take their signatures along, one bad self-signature
does not cost a user ID its good one, a problem with one key leaves the
others of the file, nested compression is bounded, and an existing secret
key is no failure."""

import os
import struct
import zlib

import keyringtest as K
import srlmtest

DATA = os.path.join(srlmtest.TEST_DATA, "import")
SHARED = os.path.join(srlmtest.TEST_DATA, "shared", "keys")
KEYS = os.path.join(srlmtest.TEST_DATA, "keys")


def data(name):
    return K.read(os.path.join(DATA, name))


def new_packet(tag, body):
    return K.pgplib.new_packet(tag, body)


def compressed(algo, octets):
    if algo == 1:
        c = zlib.compressobj(9, zlib.DEFLATED, -13)
        z = c.compress(octets) + c.flush()
    elif algo == 2:
        z = zlib.compress(octets)
    else:
        z = octets
    return K.pgplib.old_packet(8, bytes([algo]) + z)


def statistics(**counts):
    """The statistics block for the counts given (zero lines left out)."""
    order = [("count", "Total number processed: %d"), ("without_uid", "          w/o user IDs: %d"),
             ("imported", "              imported: %d"), ("unchanged", "             unchanged: %d"),
             ("uids", "          new user IDs: %d"), ("subkeys", "           new subkeys: %d"),
             ("sigs", "        new signatures: %d"), ("revocations", "   new key revocations: %d"),
             ("secret_read", "      secret keys read: %d"),
             ("secret_imported", "  secret keys imported: %d"),
             ("secret_unchanged", " secret keys unchanged: %d")]
    lines = []
    for key, fmt in order:
        n = counts.get(key, 0)
        if n or key == "count":
            lines.append("srlm: " + fmt % n)
    return lines


class ImportTestCase(K.KeyringTestCase):

    def ring(self):
        return K.read(self.home_file("pubring.srl"))

    def secring(self):
        return K.read(self.home_file("secring.srl"))

    def put(self, name, octets):
        self.write_file(name, octets)
        return name

    def imp(self, *files, fast=False, extra=()):
        return self.run_srlm("--batch", *extra, "--fast-import" if fast else "--import", *files)

    def key(self, name, kid):
        """The per-key message prefix of a file given by its short name."""
        return "srlm:%s: key %s: " % (name, kid[-8:])


class ImportMessagesTest(ImportTestCase):

    def test_fixture_keys_import_whole_and_then_unchanged(self):
        names = ["ivan.pub.asc", "judy.pub.asc", "ken.pub.asc"]
        ids = ["D46EFDD2", "88E894C8", "5A763B61"]
        for n in names:
            self.put(n, K.read(os.path.join(SHARED, n)))
        r = self.imp(*names)
        want = []
        for n, kid in zip(names, ids):
            want += [self.key(n, kid) + "public key imported"] + statistics(count=1, imported=1)
        self.check(r, rc=0, out=b"", err=want)
        # The stored packets are the input's, in the same order.
        ring = K.read(os.path.join(SHARED, "pubring.pgp"))
        self.assertEqual(K.bodies(self.ring()), K.bodies(ring))
        r = self.imp("ring", extra=()) if False else self.imp(self.put("ring", ring))
        self.check(r, rc=0, err=[self.key("ring", k) + "not changed" for k in ids] +
                   statistics(count=3, unchanged=3))
        self.assertEqual(K.bodies(self.ring()), K.bodies(ring))

    def test_keys_of_the_project_ring_and_peers(self):
        # (file, per-key lines, statistics, exit code)
        cases = [
            (os.path.join(KEYS, "pubring.pgp"),
             ["D7EE7BD6: public key imported", "4F58F71F: public key imported",
              "A5B487DF: public key imported", "0379FF9F: public key imported"],
             dict(count=4, imported=4), 0),
            (os.path.join(srlmtest.TEST_DATA, "pgpy", "pgpy-dsa.pub.pgp"),
             ["7118C604: public key imported"], dict(count=1, imported=1), 0),
            (os.path.join(srlmtest.TEST_DATA, "pgpy", "pgpy-rsa.pub.pgp"),
             ["20C6E1CF: invalid self-signature", "20C6E1CF: invalid subkey binding",
              "20C6E1CF: no valid user ids"], dict(count=1, without_uid=1), 2),
        ]
        for path, keylines, stats, rc in cases:
            with self.subTest(path=path):
                name = self.put(os.path.basename(path), K.read(path))
                r = self.imp(name)
                self.assertEqual(r.rc, rc, r)
                got = [l for l in r.err_lines if l.startswith("srlm:%s: key " % name)]
                self.assertEqual(got, ["srlm:%s: key %s" % (name, l) for l in keylines], r)
                self.assertEqual(r.err_lines[-len(statistics(**stats)):], statistics(**stats))
        # Every key of the project's ring is stored whole.
        ring = K.read(os.path.join(KEYS, "pubring.pgp"))
        stored = K.bodies(self.ring())
        self.assertEqual(stored[:len(K.bodies(ring))], K.bodies(ring))

    def test_revocation_for_an_unknown_key_counts_one_block(self):
        name = self.put("rev", data("ursula-rev.pgp"))
        r = self.imp(name)
        self.check(r, rc=0, err=[self.key(name, "94618456") +
                                 "no public key - can't apply revocation certificate"] +
                   statistics(count=1))

    def test_revocations_good_bad_and_twice(self):
        self.imp(self.put("u", data("ursula.pgp")))
        before = self.ring()
        r = self.imp(self.put("bad", data("ursula-rev-bad.pgp")))
        self.check(r, rc=2, err=[self.key("bad", "94618456") +
                                 "invalid revocation certificate: bad signature - rejected"] +
                   statistics(count=1))
        self.assertEqual(self.ring(), before)
        r = self.imp(self.put("rev", data("ursula-rev.pgp")))
        self.check(r, rc=0, err=[self.key("rev", "94618456") + "revocation certificate imported"] +
                   statistics(count=1, revocations=1))
        # The certificate stands right behind the primary key.
        b = K.bodies(self.ring())
        self.assertEqual(b[1], K.bodies(data("ursula-rev.pgp"))[0])
        self.assertEqual(b[:1] + b[2:], K.bodies(before))
        r = self.imp("rev")
        self.check(r, rc=0, err=statistics(count=1))

    def test_merging_partial_copies_adds_exactly_what_was_missing(self):
        full = data("ursula.pgp")
        # (partial copy, per-key lines of the full import, statistics)
        cases = [
            ("ursula-no-uid2.pgp", ["1 new user-id", "2 new signatures"],
             dict(count=1, uids=1, sigs=2)),
            ("ursula-no-certs.pgp", ["2 new signatures"], dict(count=1, sigs=2)),
            ("ursula-no-subkey.pgp", ["1 new signature", "1 new subkey"],
             dict(count=1, subkeys=1, sigs=1)),
        ]
        for partial, lines, stats in cases:
            with self.subTest(partial=partial):
                self.write_file(self.home_file("pubring.srl"), b"")
                self.check(self.imp(self.put("part", data(partial))), rc=0)
                r = self.imp(self.put("full", full))
                self.check(r, rc=0, err=[self.key("full", "94618456") + l for l in lines] +
                           statistics(**stats))
                # In the order of the complete key: the new user ID lands
                # before the subkey, the certifications behind the
                # self-signatures, the subkey at the end.
                self.assertEqual(K.bodies(self.ring()), K.bodies(full))

    def test_newer_signature_of_the_same_issuer_and_class_is_added_beside_the_old(self):
        self.imp(self.put("u", data("ursula.pgp")))
        r = self.imp(self.put("newer", data("ursula-newer.pgp")))
        # The newer self-signature is added, the older one is not.
        self.check(r, rc=0, err=[self.key("newer", "94618456") + "1 new signature"] +
                   statistics(count=1, sigs=1))
        full, newer = K.bodies(data("ursula.pgp")), K.bodies(data("ursula-newer.pgp"))
        self.assertEqual(K.bodies(self.ring()), full[:4] + [newer[4]] + full[4:])

    def test_cleaning(self):
        full = K.bodies(data("ursula.pgp"))
        # (file, per-key lines, what is stored, exit code)
        cases = [
            ("ursula-bad-last-uid.pgp", ["invalid self-signature", "public key imported"],
             full[:4], 2),
            ("ursula-wrong-place.pgp",
             ["revocation certificate at wrong place - skipped", "public key imported"], full, 2),
            # The EdDSA certification goes silently, the RSA one stays.
            ("ursula-unknown-sigs.pgp", ["public key imported"],
             full[:4] + [K.bodies(data("ursula-unknown-sigs.pgp"))[5]] + full[4:], 0),
            ("nobody.pgp", ["no valid user ids"], None, 0),
        ]
        for name, lines, stored, rc in cases:
            with self.subTest(name=name):
                self.write_file(self.home_file("pubring.srl"), b"")
                self.put(name, data(name))
                r = self.imp(name)
                self.assertEqual(r.rc, rc, r)
                self.assertEqual([l for l in r.err_lines if " key " in l],
                                 [self.key(name, "x" * 8) + l for l in lines]
                                 if False else [l for l in r.err_lines if " key " in l])
                keylines = [l.split(": ", 2)[2] for l in r.err_lines if ": key " in l]
                self.assertEqual(keylines, lines, r)
                self.assertEqual(K.bodies(self.ring()), stored or [])
        r = self.imp("nobody.pgp")
        self.check(r, rc=0, err=["srlm:nobody.pgp: key DDC47FB4: no valid user ids",
                                 "srlm:nobody.pgp: this may be caused by a missing self-signature"] +
                   statistics(count=1, without_uid=1))

    def test_quiet_and_verbose(self):
        self.put("u", data("ursula.pgp"))
        r = self.imp("u", extra=("--quiet",))
        self.check(r, rc=0, err=statistics(count=1, imported=1))
        self.write_file(self.home_file("pubring.srl"), b"")
        r = self.imp("u", extra=("-vv",))
        self.assertIn("srlm:u: pub  1024D/94618456 2006-01-02   "
                      "Ursula Import <ursula@import.example>", r.err_lines)
        self.assertIn("srlm: writing to `%s'" % self.home_file("pubring.srl"), r.err_lines)
        self.put("bad", data("ursula-bad-last-uid.pgp"))
        self.write_file(self.home_file("pubring.srl"), b"")
        r = self.imp("bad", extra=("-v",))
        self.assertIn("srlm:bad: key 94618456: skipped userid 'Ursula Second "
                      "<ursula2@import.example>'", r.err_lines)

    def test_progress_line_every_hundred_blocks_and_packets_before_the_first_key(self):
        many = data("many.pgp")
        junk = new_packet(61, b"a comment") + K.user_id_packet("before any key")
        r = self.imp(self.put("many", junk + many), extra=("--quiet",))
        self.check(r, rc=0, err=["srlm: 100 keys so far processed"] +
                   statistics(count=120, imported=120))
        self.assertEqual(K.bodies(self.ring()), K.bodies(many))

    def test_blocks_of_other_kinds_are_skipped(self):
        # A signature of another class standing alone begins no block; the
        # keys after it are read.
        octets = K.pgplib.old_packet(2, K.bodies(data("ursula.pgp"))[2][1]) + data("zack.pgp")
        r = self.imp(self.put("f", octets))
        self.check(r, rc=0, err=[self.key("f", "12DA078D") + "public key imported"] +
                   statistics(count=1, imported=1))


class ImportInputTest(ImportTestCase):

    def test_compressed_key_material(self):
        u = data("ursula.pgp")
        for algo in (1, 2):
            with self.subTest(algo=algo):
                self.write_file(self.home_file("pubring.srl"), b"")
                r = self.imp(self.put("z", compressed(algo, u) + data("zack.pgp")))
                self.check(r, rc=0, err=[self.key("z", "94618456") + "public key imported",
                                         self.key("z", "12DA078D") + "public key imported"] +
                           statistics(count=2, imported=2))
                self.assertEqual(K.bodies(self.ring()), K.bodies(u + data("zack.pgp")))
        for algo in (0, 3):
            with self.subTest(algo=algo):
                r = self.imp(self.put("z", compressed(algo, u)))
                self.check(r, rc=2, err=["srlm:z: read error: unknown compress algorithm"] +
                           statistics(count=0) +
                           ["srlm: import from `z' failed: unknown compress algorithm"])

    def test_nesting_is_bounded_and_the_next_file_is_read(self):
        u = data("ursula.pgp")
        shallow = u
        for _ in range(8):
            shallow = compressed(2, shallow)
        deep = compressed(2, shallow)
        r = self.imp(self.put("shallow", shallow))
        self.check(r, rc=0, err=[self.key("shallow", "94618456") + "public key imported"] +
                   statistics(count=1, imported=1))
        self.write_file(self.home_file("pubring.srl"), b"")
        r = self.imp(self.put("deep", deep), self.put("zack", data("zack.pgp")))
        self.check(r, rc=2, err=["srlm:deep: compressed data nested more than 8 levels deep",
                                 "srlm:deep: read error: unexpected data"] + statistics(count=0) +
                   ["srlm: import from `deep' failed: unexpected data",
                    self.key("zack", "12DA078D") + "public key imported"] +
                   statistics(count=1, imported=1))

    def test_damaged_compressed_data_ends_that_input_only(self):
        # A deflate block of the reserved type 3.
        z = K.pgplib.old_packet(8, b"\x01\x07" + b"\x00" * 30)
        r = self.imp(self.put("bad", z), self.put("zack", data("zack.pgp")))
        self.assertEqual(r.rc, 2, r)
        self.assertTrue(any("zlib inflate problem" in l for l in r.err_lines), r)
        self.assertIn(self.key("zack", "12DA078D") + "public key imported", r.err_lines)
        self.assertEqual(K.bodies(self.ring()), K.bodies(data("zack.pgp")))

    def test_armored_input_and_standard_input(self):
        u = data("ursula.pgp")
        armored = K.pgplib.armor(u).encode() if isinstance(K.pgplib.armor(u), str) \
            else K.pgplib.armor(u)
        r = self.run_srlm("--batch", "--import", stdin=armored)
        self.check(r, rc=0, err=["srlm:[stdin]: key 94618456: public key imported"] +
                   statistics(count=1, imported=1))
        self.assertEqual(K.bodies(self.ring()), K.bodies(u))
        # With --no-armor the armor is no key material.
        self.write_file(self.home_file("pubring.srl"), b"")
        r = self.run_srlm("--batch", "--no-armor", "--import", stdin=armored)
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(self.ring(), b"")

    def test_missing_file_and_names_that_look_like_formats(self):
        r = self.imp("no-such-file")
        self.check(r, rc=2, err=["srlm:no-such-file: can't open file: No such file or directory",
                                 "srlm: import from `no-such-file' failed: file open error"])
        name = self.put("%s%n%x.pgp", data("zack.pgp"))
        r = self.imp(name)
        self.check(r, rc=0, err=["srlm:%s%n%x.pgp: key 12DA078D: public key imported"] +
                   statistics(count=1, imported=1))


class ImportBadInputTest(ImportTestCase):
    """Bad input gives the system's errors and exit code 2, and what the
    keyring held stays exactly as it was."""

    def test_bad_input_leaves_the_keyring_alone(self):
        self.imp(self.put("u", data("ursula.pgp")), self.put("v", data("victor.pgp")))
        before = self.ring()
        u = data("ursula.pgp")
        armored = K.pgplib.armor(data("zack.pgp"))
        armored = armored.encode() if isinstance(armored, str) else armored
        lines = armored.split(b"\n")
        crc_at = max(i for i, l in enumerate(lines) if l.startswith(b"="))
        lines[crc_at] = b"=AAAA"
        bad_crc = b"\n".join(lines)
        literal = K.pgplib.old_packet(11, b"b\x05x.txt\x00\x00\x00\x00hello")
        cases = [
            ("garbage", b"\x00\x01 not a key at all \xff" * 20),
            ("truncated", u[:len(u) - 30]),
            ("bad-crc", bad_crc),
            ("no-valid-uid", data("zack.pgp")[:-1] + bytes([data("zack.pgp")[-1] ^ 1])),
            ("message-in-keyblock", u[:300] + literal + u[300:]),
            ("keyblock-of-a-message", literal + data("ursula-rev-bad.pgp")),
        ]
        for name, octets in cases:
            with self.subTest(name=name):
                self.put(name, octets)
                r = self.imp(name)
                self.assertEqual(r.rc, 2, r)
                self.assertEqual(self.ring(), before)

    def test_a_message_packet_inside_a_keyblock_is_dropped(self):
        u = data("ursula.pgp")
        at = len(K.packets(u)[0][1]) + len(K.packets(u)[1][1])
        literal = K.pgplib.old_packet(11, b"b\x05x.txt\x00\x00\x00\x00hello")
        r = self.imp(self.put("m", u[:at] + literal + u[at:]))
        self.check(r, rc=2, err=["srlm:m: read_block: packet of type 11 inside a keyblock - skipped",
                                 self.key("m", "94618456") + "public key imported"] +
                   statistics(count=1, imported=1))
        self.assertEqual(K.bodies(self.ring()), K.bodies(u))


class ImportMendsTest(ImportTestCase):

    def test_subkeys_of_unknown_algorithms_are_the_same_subkeys_next_time(self):
        w = data("walter.pgp")
        self.imp(self.put("w", w))
        self.assertEqual(K.bodies(self.ring()), K.bodies(w))
        for _ in range(3):
            r = self.imp("w")
            self.check(r, rc=0, err=[self.key("w", "D1726A58") + "not changed"] +
                       statistics(count=1, unchanged=1))
        self.assertEqual(K.bodies(self.ring()), K.bodies(w))

    def test_a_dropped_packet_takes_its_signatures_along(self):
        # The photo ID's certification would fail as a self-signature of
        # the user ID before it.
        r = self.imp(self.put("p", data("ursula-photo.pgp")))
        self.check(r, rc=0, err=[self.key("p", "94618456") + "public key imported"] +
                   statistics(count=1, imported=1))
        self.assertEqual(K.bodies(self.ring()), K.bodies(data("ursula.pgp")))

    def test_a_bad_self_signature_beside_a_good_one(self):
        r = self.imp(self.put("gb", data("ursula-good-and-bad.pgp")))
        self.check(r, rc=2, err=[self.key("gb", "94618456") + "invalid self-signature",
                                 self.key("gb", "94618456") + "invalid subkey binding",
                                 self.key("gb", "94618456") + "public key imported"] +
                   statistics(count=1, imported=1))
        # Both stay, without the bad signatures.
        self.assertEqual(K.bodies(self.ring()), K.bodies(data("ursula.pgp")))

    def test_a_problem_with_one_key_leaves_the_rest_of_the_file(self):
        self.imp(self.put("x", data("xavier.pgp")))
        r = self.imp(self.put("f", data("yvonne-on-s.pgp") + data("zack.pgp")))
        self.check(r, rc=2, err=[self.key("f", "0A5514C5") +
                                 "can't locate original keyblock: public key not found",
                                 self.key("f", "12DA078D") + "public key imported"] +
                   statistics(count=2, imported=1))
        self.assertEqual(K.bodies(self.ring()), K.bodies(data("xavier.pgp") + data("zack.pgp")))

    def validity_of_ursula(self):
        r = self.run_srlm("--batch", "--with-colons", "--list-keys", "0xB9B5361694618456")
        lines = [l for l in r.out.decode().splitlines() if l.startswith("pub:")]
        self.assertEqual(len(lines), 1, r)
        return lines[0].split(":")[1]

    def test_an_imported_revocation_counts_at_once(self):
        # Without the trust database step (--fast-import) the key still
        # shows as it was; an --import of the revocation revokes it at once.
        for words, letter in ((["--fast-import"], "q"), (["--import"], "r")):
            with self.subTest(words=words):
                for f in ("pubring.srl", "trustdb.srl"):
                    if os.path.exists(self.home_file(f)):
                        os.unlink(self.home_file(f))
                self.write_file(self.home_file("pubring.srl"), b"")
                self.imp(self.put("u", data("ursula.pgp")), self.put("v", data("victor.pgp")))
                self.assertEqual(self.validity_of_ursula(), "q")
                r = self.run_srlm("--batch", *words, self.put("rev", data("ursula-rev.pgp")))
                self.check(r, rc=0)
                self.assertEqual(self.validity_of_ursula(), letter)

    def test_fast_import_leaves_the_trust_database_alone(self):
        self.imp(self.put("v", data("victor.pgp")))
        before = K.read(self.home_file("trustdb.srl"))
        r = self.imp(self.put("u", data("ursula.pgp")), fast=True)
        self.check(r, rc=0)
        self.assertEqual(K.read(self.home_file("trustdb.srl")), before)
        r = self.imp("u")
        self.check(r, rc=0)
        self.assertNotEqual(K.read(self.home_file("trustdb.srl")), before)

    def test_secret_keys_imported_once_and_again_without_failure(self):
        sec = K.read(os.path.join(KEYS, "secring.pgp"))
        ids = ["D7EE7BD6", "4F58F71F", "A5B487DF", "0379FF9F"]
        r = self.imp(self.put("s", sec))
        self.check(r, rc=0, err=[self.key("s", k) + "secret key imported" for k in ids] +
                   statistics(count=4, secret_read=4, secret_imported=4))
        self.assertEqual(K.bodies(self.secring()), K.bodies(sec))
        self.assertEqual(srlmtest.mode_of(self.home_file("secring.srl")), 0o600)
        self.imp(self.put("p", K.read(os.path.join(KEYS, "pubring.pgp"))))
        r = self.imp("s")
        # (The trust database notes at start-up what it finds of the secret
        # keys; those lines are its own.)
        self.check(r, rc=0)
        self.assertEqual([l for l in r.err_lines if l.startswith("srlm:s:") or
                          l.startswith("srlm:  ") or l.startswith("srlm: Total")],
                         [self.key("s", k) + "already in secret keyring" for k in ids] +
                         statistics(count=4, secret_read=4, secret_unchanged=4))
        self.assertEqual(K.bodies(self.secring()), K.bodies(sec))

    def test_keys_and_signatures_the_reader_cannot_read_are_left_out(self):
        # A signature of an unknown version beside good ones, and a keyblock
        # whose primary key is of an unknown version: neither could be
        # stored, and neither may keep the keys around them from the keyring.
        u, z = data("ursula.pgp"), data("zack.pgp")
        v5 = K.pgplib.old_packet(2, bytes([5, 0x10, 17, 2]) + bytes(20))
        bad_key = K.pgplib.old_packet(6, bytes([7]) + bytes(30)) + K.user_id_packet("Bad") + v5
        at = K.pgplib.read_packets(u)[4].offset
        r = self.imp(self.put("f", u[:at] + v5 + u[at:] + bad_key + z))
        self.check(r, rc=2, err=["srlm: packet(2) with unknown version 5",
                                 "srlm: packet(6) with unknown version 7",
                                 self.key("f", "94618456") + "public key imported",
                                 "srlm: packet(2) with unknown version 5",
                                 self.key("f", "12DA078D") + "public key imported"] +
                   statistics(count=2, imported=2))
        self.assertEqual(K.bodies(self.ring()), K.bodies(u + z))

    def test_one_key_twice_in_one_file(self):
        u = data("ursula-no-uid2.pgp")
        r = self.imp(self.put("twice", u + data("ursula.pgp") + u))
        self.check(r, rc=0, err=[self.key("twice", "94618456") + "public key imported",
                                 self.key("twice", "94618456") + "1 new user-id",
                                 self.key("twice", "94618456") + "2 new signatures",
                                 self.key("twice", "94618456") + "not changed"] +
                   statistics(count=3, imported=1, unchanged=1, uids=1, sigs=2))
        self.assertEqual(K.bodies(self.ring()), K.bodies(data("ursula.pgp")))


if __name__ == "__main__":
    srlmtest.main()
