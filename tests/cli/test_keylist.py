"""Key listing (--list-keys, --list-sigs, --fingerprint, --list-secret-keys)
of crafted keyrings: the human layout and the colon records line by line,
as the listing formats define them, for the awkward cases (user ids with
':' and control characters, keys without user ids, a revocation or a
binding signature straight after the key, signature classes the listing
does not expect, expiry dates) and the failures with their messages.
Listings of keyrings made by independent tools are in
tests/interop/test_keylist.py."""

import os
import stat
import subprocess
import sys

import srlmtest
import trustdbreader

sys.path.insert(0, os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures"))
import pgplib as pb  # noqa: E402

DATA = srlmtest.TEST_DATA

T0 = 1105347600          # 2005-01-10 09:00:00 UTC
T1 = T0 + 40 * 86400     # 2005-02-19
DAY = "2005-01-10"
DAY1 = "2005-02-19"
# The key lookup's complaint when it finds a key without any user id.
NO_USERID = "srlm: No userid for key"

anna = pb.MadeUpKey(17, 1024, T0, 1)
anna_sub = pb.MadeUpKey(16, 2048, T0, 2, subkey=True)
bare = pb.MadeUpKey(17, 1024, T0, 3)
only_sub = pb.MadeUpKey(17, 1024, T0, 4)
only_sub_sub = pb.MadeUpKey(20, 1024, T1, 5, subkey=True)
dave = pb.MadeUpKey(17, 1024, T0, 6)
emil = pb.MadeUpKey(17, 1024, T0, 7)
emil_sub = pb.MadeUpKey(16, 1024, T0, 8, subkey=True)
finn = pb.MadeUpKey(17, 1024, T0, 9)
stranger = "0123456789ABCDEF"  # signs with a key that is on no keyring

# Control characters are escaped in both layouts; the ':' is not.
# Control characters are escaped in both layouts, a ':' is not.
ODD_UID = b"Odd: name\n\x1b\x7f"
ODD_HUMAN = b"Odd: name\\n\\x1b\\x7f"

RING = b"".join([
    anna.packet(), pb.user_id_packet("Anna Test <anna@test>"),
    pb.made_up_v4_signature(0x13, T0, anna.keyid),
    pb.made_up_v3_signature(0x10, T1, stranger),
    pb.user_id_packet(ODD_UID), pb.made_up_v4_signature(0x13, T0, anna.keyid),
    anna_sub.packet(), pb.made_up_v4_signature(0x18, T0, anna.keyid),
    bare.packet(),
    only_sub.packet(), only_sub_sub.packet(), pb.made_up_v4_signature(0x18, T1, only_sub.keyid),
    dave.packet(), pb.made_up_v4_signature(0x20, T1, dave.keyid),
    pb.user_id_packet("Dave Test <dave@test>"), pb.made_up_v4_signature(0x30, T1, anna.keyid),
    emil.packet(), pb.made_up_v4_signature(0x18, T0, emil.keyid),
    pb.user_id_packet("Emil Test <emil@test>"),
    # Newer than the binding signature before it: its expiry is the key's.
    pb.made_up_v4_signature(0x13, T0 + 3600, emil.keyid, hashed=pb.key_expiry_subpacket(10 * 86400)),
    emil_sub.packet(),
    pb.made_up_v4_signature(0x18, T0, emil.keyid, hashed=pb.key_expiry_subpacket(3 * 86400)),
    finn.packet(), pb.made_up_v4_signature(0x1F, T0, finn.keyid), pb.user_id_packet("Finn Test <finn@test>"),
    pb.made_up_v4_signature(0x28, T0, finn.keyid),
])


def fpr_human(hexfpr):
    """The human fingerprint line: groups of four hex digits, an extra blank
    in the middle (20 octets), or blank-separated octets (16 octets)."""
    if len(hexfpr) == 40:
        groups = [hexfpr[i:i + 4] for i in range(0, 40, 4)]
        return "     Key fingerprint = %s  %s" % (" ".join(groups[:5]), " ".join(groups[5:]))
    octets = [hexfpr[i:i + 2] for i in range(0, 32, 2)]
    return "     Key fingerprint = %s  %s" % (" ".join(octets[:8]), " ".join(octets[8:]))


def lines(*items):
    return b"".join((i if isinstance(i, bytes) else i.encode()) + b"\n" for i in items)


KEYS = {k.keyid: k for k in (anna, bare, only_sub, dave, emil, finn)}
# The validity letters of the ring's keys, worked out by hand: the made-up
# signatures never verify, so no user id is valid and nothing certifies a
# key (undefined, "q"); Emil's key expired ten days after it was made
# ("e"); Bare and Only-sub have no user id, so their validity cannot be
# computed ("?", with the trust database's complaint).
LETTERS = {anna.keyid: "q", bare.keyid: "?", only_sub.keyid: "?", dave.keyid: "q",
           emil.keyid: "e", finn.keyid: "q"}
EMIL_EXPIRED = "srlm: key %s.%%d: expired at Thu Jan 20 09:00:00 2005 UTC" % emil.keyid[8:]
NO_UIDS = ["srlm: Ooops, no user ids",
           "srlm: key %s.%d: trust check failed: trust database error"]


def with_trust(out, db):
    """The colon rows with the trust fields filled in: the validity letter
    (of the primary key on "sub" rows), the LID of the key's directory in
    the trust database (read from the file) and the ownertrust letter "-"
    (none assigned)."""
    rows, lid, letter = [], None, None
    for row in out.split(b"\n"):
        f = row.split(b":")
        if f[0] == b"pub":
            kid = f[4].decode()
            lid = db.dir_of_fingerprint(KEYS[kid].fingerprint)
            letter = LETTERS[kid]
            f[1], f[7], f[8] = letter.encode(), b"%d" % lid, b"-"
        elif f[0] == b"sub":
            f[1], f[7] = letter.encode(), b"%d" % lid
        rows.append(b":".join(f))
    return b"\n".join(rows)


def trust_complaints(keyids, db):
    """The lines the validity queries of a listing of these keys add."""
    err = []
    for kid in keyids:
        lid = db.dir_of_fingerprint(KEYS[kid].fingerprint)
        if kid == emil.keyid:
            err.append(EMIL_EXPIRED % lid)
        elif LETTERS[kid] == "?":
            err += [NO_UIDS[0], NO_UIDS[1] % (kid[8:], lid)]
    return err


class KeylistTest(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        self.ring = os.path.join(self.sarlohome, "pubring.srl")
        self.write_file(self.ring, RING)

    def update_trustdb(self):
        """Brings every key into the trust database beforehand, so that a
        colon listing finds them there."""
        r = self.run_srlm("--batch", "--update-trustdb")
        self.assertEqual(r.rc, 0, r)

    def check_colons(self, r, rc, out, err_items):
        """err_items: key ids (for the lines their validity query adds) and
        other lines of standard error, in order."""
        db = trustdbreader.TrustDB.read(os.path.join(self.sarlohome, "trustdb.srl"))
        err = []
        for item in err_items:
            err += trust_complaints([item], db) if item in KEYS else [item]
        self.check(r, rc=rc, out=with_trust(out, db), err=err)

    def heading(self, path=None):
        path = path or self.ring
        return [path, "-" * len(path)]

    def test_human_listing_of_all_keys(self):
        want = lines(
            *self.heading(),
            "pub  1024D/%s %s Anna Test <anna@test>" % (anna.short, DAY),
            b"uid                            " + ODD_HUMAN,
            "sub  2048g/%s %s" % (anna_sub.short, DAY),
            "pub  1024D/%s %s " % (bare.short, DAY),
            "pub  1024D/%s %s " % (only_sub.short, DAY),
            "sub  1024G/%s %s" % (only_sub_sub.short, DAY1),
            "pub  1024D/%s %s Dave Test <dave@test>" % (dave.short, DAY),
            "pub  1024D/%s %s Emil Test <emil@test>" % (emil.short, DAY),
            "sub  1024g/%s %s" % (emil_sub.short, DAY),
            "pub  1024D/%s %s Finn Test <finn@test>" % (finn.short, DAY),
        )
        r = self.run_srlm("--batch", "--list-keys")
        self.check(r, rc=0, out=want, err=[])
        # The command's aliases and -k style abbreviation give the same.
        self.check(self.run_srlm("--batch", "--list-key"), rc=0, out=want, err=[])

    def test_human_listing_with_signatures(self):
        nouid = "[User id not found]"
        want = lines(
            *self.heading(),
            "pub  1024D/%s %s Anna Test <anna@test>" % (anna.short, DAY),
            "sig        %s %s  Anna Test <anna@test>" % (anna.short, DAY),
            "sig        %s %s  %s" % (stranger[8:], DAY1, nouid),
            b"uid                            " + ODD_HUMAN,
            "sig        %s %s  Anna Test <anna@test>" % (anna.short, DAY),
            "sub  2048g/%s %s" % (anna_sub.short, DAY),
            "sig        %s %s  Anna Test <anna@test>" % (anna.short, DAY),
            "pub  1024D/%s %s " % (bare.short, DAY),
            "pub  1024D/%s %s " % (only_sub.short, DAY),
            "sub  1024G/%s %s" % (only_sub_sub.short, DAY1),
            "sig        %s %s  %s" % (only_sub.short, DAY1, nouid),
            "pub  1024D/%s %s [revoked]" % (dave.short, DAY),
            "rev        %s %s  Dave Test <dave@test>" % (dave.short, DAY1),
            "uid                            Dave Test <dave@test>",
            "rev        %s %s  Anna Test <anna@test>" % (anna.short, DAY1),
            "pub  1024D/%s %s [key binding]" % (emil.short, DAY),
            "sig        %s %s  Emil Test <emil@test>" % (emil.short, DAY),
            "uid                            Emil Test <emil@test>",
            "sig        %s %s  Emil Test <emil@test>" % (emil.short, DAY),
            "sub  1024g/%s %s" % (emil_sub.short, DAY),
            "sig        %s %s  Emil Test <emil@test>" % (emil.short, DAY),
            "pub  1024D/%s %s " % (finn.short, DAY),
            "sig                             [unexpected signature class 0x1f]",
            "uid                            Finn Test <finn@test>",
            "sig                             [unexpected signature class 0x28]",
        )
        # The signer of the subkey binding is a key without user ids.
        r = self.run_srlm("--batch", "--list-sigs")
        self.check(r, rc=2, out=want, err=[NO_USERID])
        # -v turns the signature listing on as well.
        self.check(self.run_srlm("--batch", "-v", "--list-keys"), rc=2, out=want, err=[NO_USERID])

    def test_notes_of_a_check_follow_the_line_begun_when_both_outputs_are_one(self):
        # With standard output and error in one pipe, what a signature check
        # says (here the parser's note on a critical notation, and the
        # verdict on it) comes right after the "sig" its line began with;
        # with two pipes the listing itself is the same.
        ring = os.path.join(DATA, "keys", "pubring-tampered.pgp")
        self.write_file(self.ring, open(ring, "rb").read())
        argv = [srlmtest.SRLM, "--batch", "--check-sigs"]
        one = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             env=self.env(None), cwd=self.tmp, timeout=120).stdout
        self.assertIn(b"\nsigsrlm: subpacket of type 20 has critical bit set\n", one)
        self.assertIn(b"\nsigsrlm: NOTE: signature key expired", one)
        r = self.run_srlm("--batch", "--check-sigs")
        notes = r.err.splitlines(keepends=True)
        self.assertTrue(notes, r)
        rest = one
        for note in notes:
            at = rest.find(note)
            self.assertGreaterEqual(at, 0, note)
            rest = rest[:at] + rest[at + len(note):]
        self.assertEqual(rest, r.out)

    def test_a_second_verbose_lists_every_packet_read(self):
        # A second -v switches the packet listing on: the packets read from
        # the keyring are shown among the lines of the key listing, which
        # stays as it is.
        once = self.run_srlm("--batch", "-v", "--list-keys")
        twice = self.run_srlm("--batch", "-v", "-v", "--list-keys")
        self.assertEqual(twice.rc, once.rc, twice)
        self.assertEqual(twice.err, once.err, twice)
        out = twice.out.splitlines(True)
        packets = [line for line in out if line.startswith((b":", b"\t"))]
        self.assertEqual(b"".join(line for line in out if line not in packets), once.out)
        self.assertNotIn(b":public key packet:", once.out)
        for line in (b":public key packet:\n", b':user id packet: "Anna Test <anna@test>"\n',
                     b":signature packet: algo 17, keyid %s\n" % anna.keyid.encode()):
            self.assertIn(line, packets)

    def colon_listing(self, sigs):
        emil_exp = "2005-01-20"  # ten days after creation
        sub_exp = "2005-01-13"   # three days, from the binding signature
        rows = self.heading() + [
            "pub:?:1024:17:%s:%s::::Anna Test <anna@test>:" % (anna.keyid, DAY)]
        if sigs:
            rows += ["sig::::%s:%s::::Anna Test <anna@test>:13:" % (anna.keyid, DAY),
                     "sig::::%s:%s::::[User id not found]:10:" % (stranger, DAY1)]
        rows += [b"uid:::::::::" + ODD_HUMAN + b":"]
        if sigs:
            rows += ["sig::::%s:%s::::Anna Test <anna@test>:13:" % (anna.keyid, DAY)]
        rows += ["sub:?:2048:16:%s:%s::::" % (anna_sub.keyid, DAY)]
        if sigs:
            rows += ["sig::::%s:%s::::Anna Test <anna@test>:18:" % (anna.keyid, DAY)]
        rows += ["pub:?:1024:17:%s:%s:::::" % (bare.keyid, DAY),
                 "pub:?:1024:17:%s:%s::::" % (only_sub.keyid, DAY),
                 "sub:?:1024:20:%s:%s::::" % (only_sub_sub.keyid, DAY1)]
        if sigs:
            rows += ["sig::::%s:%s::::[User id not found]:18:" % (only_sub.keyid, DAY1),
                     "pub:?:1024:17:%s:%s::::[revoked]" % (dave.keyid, DAY),
                     "rev::::%s:%s::::Dave Test <dave@test>:20:" % (dave.keyid, DAY1),
                     "uid:::::::::Dave Test <dave@test>:",
                     "rev::::%s:%s::::Anna Test <anna@test>:30:" % (anna.keyid, DAY1),
                     "pub:?:1024:17:%s:%s:%s:::[key binding]" % (emil.keyid, DAY, emil_exp),
                     "sig::::%s:%s::::Emil Test <emil@test>:18:" % (emil.keyid, DAY),
                     "uid:::::::::Emil Test <emil@test>:",
                     "sig::::%s:%s::::Emil Test <emil@test>:13:" % (emil.keyid, DAY),
                     "sub:?:1024:16:%s:%s:%s:::" % (emil_sub.keyid, DAY, sub_exp),
                     "sig::::%s:%s::::Emil Test <emil@test>:18:" % (emil.keyid, DAY),
                     "pub:?:1024:17:%s:%s::::" % (finn.keyid, DAY),
                     "sig::::::::::1f:",
                     "uid:::::::::Finn Test <finn@test>:",
                     "sig::::::::::28:"]
        else:
            rows += ["pub:?:1024:17:%s:%s::::Dave Test <dave@test>:" % (dave.keyid, DAY),
                     "pub:?:1024:17:%s:%s:%s:::Emil Test <emil@test>:" % (emil.keyid, DAY, emil_exp),
                     "sub:?:1024:16:%s:%s:%s:::" % (emil_sub.keyid, DAY, sub_exp),
                     "pub:?:1024:17:%s:%s::::Finn Test <finn@test>:" % (finn.keyid, DAY)]
        return lines(*rows)

    def test_colon_listing_with_trust_values(self):
        # The keys without user ids cannot get a validity: the run says so,
        # shows "?" for them, fills every other field, and ends with exit
        # code 2.
        self.update_trustdb()
        order = [anna.keyid, bare.keyid, only_sub.keyid, dave.keyid, emil.keyid, finn.keyid]
        for command, sigs in (("--list-keys", False), ("--list-sigs", True)):
            with self.subTest(command=command):
                r = self.run_srlm("--batch", "--with-colons", command)
                err = order[:3] + ([NO_USERID] if sigs else []) + order[3:]
                self.check_colons(r, 2, self.colon_listing(sigs), err)

    def test_fingerprints_once_and_twice(self):
        once = lines(
            "pub  1024D/%s %s Anna Test <anna@test>" % (anna.short, DAY),
            fpr_human(anna.fingerprint),
            b"uid                            " + ODD_HUMAN,
            "sub  2048g/%s %s" % (anna_sub.short, DAY),
        )
        twice = once + lines(fpr_human(anna_sub.fingerprint))
        r = self.run_srlm("--batch", "--fingerprint", "0x" + anna.keyid)
        self.check(r, rc=0, out=once, err=[])
        r = self.run_srlm("--batch", "--fingerprint", "--fingerprint", "0x" + anna.keyid)
        self.check(r, rc=0, out=twice, err=[])
        self.update_trustdb()
        r = self.run_srlm("--batch", "--with-colons", "--fingerprint", "--fingerprint", "0x" + anna.keyid)
        self.check_colons(r, 0, lines(
            "pub:?:1024:17:%s:%s::::Anna Test <anna@test>:" % (anna.keyid, DAY),
            "fpr:::::::::%s:" % anna.fingerprint,
            b"uid:::::::::" + ODD_HUMAN + b":",
            "sub:?:2048:16:%s:%s::::" % (anna_sub.keyid, DAY),
            "fpr:::::::::%s:" % anna_sub.fingerprint), [anna.keyid])

    def test_fingerprint_ends_whatever_ends_the_key_line(self):
        # After a subkey, a signature, or nothing at all. Looking up a key
        # without user ids draws the lookup's complaint.
        cases = [
            (["--fingerprint", "0x" + only_sub.keyid], lines(
                "pub  1024D/%s %s " % (only_sub.short, DAY), fpr_human(only_sub.fingerprint),
                "sub  1024G/%s %s" % (only_sub_sub.short, DAY1)), [NO_USERID]),
            (["--fingerprint", "--list-sigs", "0x" + dave.keyid], lines(
                "pub  1024D/%s %s [revoked]" % (dave.short, DAY), fpr_human(dave.fingerprint),
                "rev        %s %s  Dave Test <dave@test>" % (dave.short, DAY1),
                "uid                            Dave Test <dave@test>",
                "rev        %s %s  Anna Test <anna@test>" % (anna.short, DAY1)), []),
            (["--fingerprint", "0x" + bare.keyid], lines(
                "pub  1024D/%s %s " % (bare.short, DAY), fpr_human(bare.fingerprint)), [NO_USERID]),
        ]
        for words, want, err in cases:
            with self.subTest(words=words):
                r = self.run_srlm("--batch", *words)
                self.check(r, rc=2 if err else 0, out=want, err=err)
        self.update_trustdb()
        r = self.run_srlm("--batch", "--with-colons", "--fingerprint", "0x" + bare.keyid)
        self.check_colons(r, 2, lines(
            "pub:?:1024:17:%s:%s:::::" % (bare.keyid, DAY),
            "fpr:::::::::%s:" % bare.fingerprint), [NO_USERID, bare.keyid])

    def test_sixteen_octet_fingerprint(self):
        # Oscar's v3 RSA key: MD5 fingerprint and the low 64 bits of n as
        # key id (both recorded by the fixture tools).
        oscar = os.path.join(DATA, "keys", "v3-rsa-oscar.pgp")
        r = self.run_srlm("--batch", "--no-default-keyring", "--keyring", oscar, "--fingerprint")
        self.check(r, rc=0, out=lines(
            oscar, "-" * len(oscar),
            "pub  1024R/28DBAC91 1996-05-01 Oscar Oldtimer <oscar@example.com>",
            "     Key fingerprint = 57 08 6E E2 6E 72 89 23  4C 30 4B 8B E2 A5 E6 59"), err=[])

    def test_a_name_lists_every_keyblock_it_matches(self):
        # "Test" is in four keyblocks' user ids; the expiry of the primary
        # key is merged on this path, that of a subkey is not.
        self.update_trustdb()
        r = self.run_srlm("--batch", "--with-colons", "--list-keys", "Test")
        self.check_colons(r, 0, lines(
            "pub:?:1024:17:%s:%s::::Anna Test <anna@test>:" % (anna.keyid, DAY),
            b"uid:::::::::" + ODD_HUMAN + b":",
            "sub:?:2048:16:%s:%s::::" % (anna_sub.keyid, DAY),
            "pub:?:1024:17:%s:%s::::Dave Test <dave@test>:" % (dave.keyid, DAY),
            "pub:?:1024:17:%s:%s:2005-01-20:::Emil Test <emil@test>:" % (emil.keyid, DAY),
            "sub:?:1024:16:%s:%s::::" % (emil_sub.keyid, DAY),
            "pub:?:1024:17:%s:%s::::Finn Test <finn@test>:" % (finn.keyid, DAY)),
            [anna.keyid, dave.keyid, emil.keyid, finn.keyid])

    def test_names_are_listed_in_turn(self):
        r = self.run_srlm("--batch", "--list-keys", "<dave@test>", "nobody", "#x", "finn")
        self.check(r, rc=2, out=lines(
            "pub  1024D/%s %s Dave Test <dave@test>" % (dave.short, DAY),
            "pub  1024D/%s %s Finn Test <finn@test>" % (finn.short, DAY)), err=[
            "srlm: nobody: public key not found",
            "srlm: #x: malformed user id"])

    def test_every_keyring_gets_its_heading(self):
        extra = self.write_file("extra.srl", bare.packet() + pb.user_id_packet("Extra <x@y>"))
        empty = self.write_file("empty.srl", b"")
        r = self.run_srlm("--batch", "--keyring", empty, "--keyring", extra, "--list-keys")
        self.check(r, rc=0, out=self.run_srlm("--batch", "--list-keys").out + lines(
            *self.heading(extra), "pub  1024D/%s %s Extra <x@y>" % (bare.short, DAY)), err=[])

    def test_no_keyring_lists_nothing(self):
        self.write_file(self.ring, b"")
        for words in (["--list-keys"], ["--list-secret-keys"], ["--list-sigs"]):
            with self.subTest(words=words):
                self.check(self.run_srlm("--batch", *words), rc=0, out=b"", err=[])

    def test_no_keyring_of_the_kind_lists_nothing(self):
        # Only a keyring of the other kind is registered: the listing finds
        # no resource to enumerate and says nothing more than registration.
        missing = os.path.join(self.sarlohome, "none", "ring")
        for words in (["--keyring", missing, "--list-keys"],
                      ["--secret-keyring", missing, "--list-secret-keys"]):
            with self.subTest(words=words):
                r = self.run_srlm("--batch", "--no-default-keyring", *words)
                self.check(r, rc=2, out=b"",
                           err=["srlm: keyblock resource `%s': file open error" % missing])

    def test_a_damaged_keyring_ends_the_listing(self):
        # The second keyblock's user id claims more octets than are left.
        self.write_file(self.ring, anna.packet() + pb.user_id_packet("Anna") + bare.packet() +
                        b"\xb4\x40short")
        r = self.run_srlm("--batch", "--list-keys")
        self.assertEqual(r.rc, 2, r)
        self.assertTrue(r.out.startswith(lines(
            *self.heading(), "pub  1024D/%s %s Anna" % (anna.short, DAY))), r)
        self.assertEqual(r.err_lines[-1],
                         "srlm: enum_keyblocks(read) failed: invalid keyring", r)

    def test_a_listing_that_cannot_be_written_fails(self):
        if not os.path.exists("/dev/full") or not stat.S_ISCHR(os.stat("/dev/full").st_mode):
            self.skipTest("no /dev/full device")
        with open("/dev/full", "r+b") as full:  # never creates a file
            r = self.run_srlm("--batch", "--list-keys", stdout=full)
        self.check(r, rc=2, err=["srlm: [stdout]: write error: No space left on device"])

    def test_secret_keys(self):
        sec = os.path.join(self.sarlohome, "secring.srl")
        with open(os.path.join(DATA, "keys", "secring.pgp"), "rb") as f:
            self.write_file(sec, f.read(), 0o600)
        # The values recorded for the fixture's secret keyring.
        r = self.run_srlm("--batch", "--list-secret-keys", "Carol", "nobody")
        self.check(r, rc=2, out=lines(
            "sec  1024D/A5B487DF 2005-03-01 Carol Example <carol@example.org>",
            "ssb  1024G/D07A1790 2005-03-01"), err=["srlm: nobody: user not found"])
        # Opening the trust database looks for the user's own keys: the
        # fixture's secret keys have no public keys in this test's ring
        # (Alice's is stored without a passphrase).
        r = self.run_srlm("--batch", "--with-colons", "--fingerprint", "--list-secret-keys",
                          "0xEF1055E3A5B487DF")
        skipped = ["srlm: key %s: secret key without public key - skipped" % k
                   for k in ("D7EE7BD6", "4F58F71F", "A5B487DF", "0379FF9F")]
        self.check(r, rc=0, out=lines(
            "sec::1024:17:EF1055E3A5B487DF:2005-03-01:2006-03-01:::"
            "Carol Example <carol@example.org>:",
            "fpr:::::::::385DAFCA9716C463A6CC35C7EF1055E3A5B487DF:",
            "ssb::1024:20:337856D1D07A1790:2005-03-01::::"),
            err=["srlm: NOTE: secret key D7EE7BD6 is NOT protected."] + skipped)


if __name__ == "__main__":
    srlmtest.main()
