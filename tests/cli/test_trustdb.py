"""The trust database file and its maintenance: the octets of a new file,
where the first tables, directories and keys land, the records that
--update-trustdb and --check-trustdb build for the fixture keyrings (read
back with the tests' own reader, tests/cli/trustdbreader.py), their
messages, the reuse of freed records and the record dump of
--list-trustdb. Expected flags and certifiers are the ones the fixture
README and pgpdump record for each key, not the program's."""

import os
import time

import keyringtest as K
import srlmtest
import trustdbreader as T

ALICE = "DD013A093B40E429621FBF6F1FE21B92D7EE7BD6"
ALICE_SUB1 = "CF165319D5A6BB49972E05EAB493A935DC45FA1B"   # revoked (0x28)
ALICE_SUB2 = "35A8112CCA66F28C7552EE8A2C1BCE9D2E668835"
BOB = "AF225068B1AE88F60CAAFBF65AA0D0EE4F58F71F"
BOB_SUB = "FEA64BD65E4E59AFCBE466945358D111413E2102"
CAROL = "385DAFCA9716C463A6CC35C7EF1055E3A5B487DF"
CAROL_SUB = "036B0054B11702F2A54E1A3A337856D1D07A1790"
DAVE = "80D53AD0461ED44BD618DADFE532A0380379FF9F"
DAVE_SUB = "0A13ECE4D6E5CFC7B4CE5B1AA8E7DF387FE0968E"
MALLORY_KEYID = "C6457827CA3DCD56"

# Preferences of every self-signature of the ring (pgpdump/pubring.pgp.txt):
# CAST5, Blowfish, 3DES; RIPEMD-160, SHA-1, MD5; ZLIB, ZIP.
PREFS = ((1, 3), (1, 4), (1, 2), (2, 3), (2, 2), (2, 1), (3, 2), (3, 1))
GOOD = 0x03       # checked and valid
REVOKED = 0x0B    # checked, valid and revoked
NOKEY = 0x80      # the certifier's key is missing
# Notes of the signature check (Carol's key expired) and of the packet
# parser (a critical notation in the tampered ring): theirs, not ours.
OTHER_NOTES = ("srlm: NOTE: signature key expired ", "srlm: subpacket of type 20 has critical")


def ours(r):
    return [l for l in r.err_lines if not l.startswith(OTHER_NOTES)]


def uid_hash(text):
    import hashlib
    return hashlib.new("ripemd160", text.encode()).hexdigest()


def fixture_records(tampered=False, foreign=False):
    """What the records of the fixture ring must say, by key: directory
    flags, the keys with their flags, the user ids with flags, preferences
    and certifiers (see tests/data/keys/README.md)."""
    alice_uid0_certs = sorted([(BOB, 0x01 if tampered else GOOD), (CAROL, GOOD)])
    bob_uid0 = (uid_hash("Bob Example <bob@example.org>"), 0x01, (), ()) if tampered else \
        (uid_hash("Bob Example <bob@example.org>"), GOOD, PREFS,
         tuple(sorted([(ALICE, GOOD), (DAVE, GOOD)] +
                      ([("sdir:" + MALLORY_KEYID, NOKEY)] if foreign else []))))
    return {
        ALICE: (0, 0x01, ((ALICE, GOOD), (ALICE_SUB1, REVOKED), (ALICE_SUB2, GOOD)), (
            (uid_hash("Alice Example <alice@example.org>"), GOOD, PREFS,
             tuple(alice_uid0_certs)),
            (uid_hash("Alice Example (work) <alice@work.example.org>"), GOOD, PREFS,
             ((DAVE, GOOD),)))),
        BOB: (0, 0x01, ((BOB, GOOD), (BOB_SUB, GOOD)), (
            bob_uid0,
            (uid_hash("Bob Old <bob@old.example.org>"), REVOKED, PREFS, ()))),
        CAROL: (0, 0x01, ((CAROL, GOOD), (CAROL_SUB, GOOD)), (
            (uid_hash("Carol Example <carol@example.org>"), GOOD, PREFS,
             tuple(sorted([(ALICE, GOOD), (DAVE, GOOD)]))),)),
        DAVE: (0, 0x09, ((DAVE, REVOKED), (DAVE_SUB, GOOD)), (
            (uid_hash("Dave Example <dave@example.org>"), GOOD, PREFS, ((ALICE, GOOD),)),)),
    }


class TrustdbTest(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.sarlohome, "trustdb.srl")

    def install(self, name="pubring.pgp"):
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"), K.fixture(name))

    def read_db(self):
        return T.TrustDB.read(self.db)

    # ---- a new file ----

    def test_a_new_database_is_one_version_record(self):
        cases = [([], (3, 1, 5)),
                 (["--marginals-needed", "2"], (2, 1, 5)),
                 (["--completes-needed", "4"], (3, 4, 5)),
                 (["--max-cert-depth", "9"], (3, 1, 9))]
        for words, options in cases:
            with self.subTest(words=words):
                os.unlink(self.db)
                before = int(time.time())
                r = self.run_srlm("--batch", *words, "--check-trustdb")
                after = int(time.time())
                self.check(r, rc=0, out=b"", err=["srlm: %s: trustdb created" % self.db,
                                                  "srlm: 0 keys processed"])
                data = self.read_file(self.db)
                self.assertEqual(len(data), 40)
                self.assertEqual(data[:8], b"\x01srl\x02" + bytes(options))
                self.assertEqual(data[8:12], bytes(4))
                self.assertTrue(before <= int.from_bytes(data[12:16], "big") <= after)
                self.assertEqual(data[16:], bytes(24))
                self.assertEqual(srlmtest.mode_of(self.db), 0o600)
                self.assertEqual(sorted(os.listdir(self.sarlohome)),
                                 ["pubring.srl", "secring.srl", "trustdb.srl", "trustdb.srl.lock"])

    def test_first_tables_directory_and_key_land_where_they_belong(self):
        self.install()
        r = self.run_srlm("--batch", "--check-trustdb", "Alice")
        self.check(r, rc=0, out=b"", err=["srlm: Alice: updated"])
        db = self.read_db()
        self.assertEqual(len(db.data) % 40, 0)
        ver = db.records[0]
        # The search made the key table (1-29), the insert the key-id table
        # (30-58); the first LID is 59 and its primary key record 60.
        self.assertEqual((ver["keyhash"], ver["sdirhash"]), (1, 30))
        self.assertEqual({r["type"] for r in db.records[1:59]}, {"htbl"})
        self.assertEqual(db.records[59]["type"], "dir")
        self.assertEqual(db.records[59]["keys"], 60)
        self.assertEqual(db.records[60]["fpr"], ALICE)
        self.assertEqual(db.dir_of_fingerprint(ALICE), 59)
        db.chains_whole()

    # ---- building and checking the records of the fixture rings ----

    def test_update_builds_the_records_of_each_ring(self):
        # The tampered ring: Bob's self-signature on his first user id and
        # his certification on Alice's (checked when Bob's key arrives)
        # are bad.
        cases = [("pubring.pgp", {}, []),
                 ("pubring-tampered.pgp", dict(tampered=True),
                  ["srlm: uid 4F58F71F/39DC: Invalid self-signature: bad signature",
                   "srlm: sig D7EE7BD6.59/D79E/4F58F71F: bad signature"]),
                 ("pubring-foreign-cert.pgp", dict(foreign=True), [])]
        for ring, facts, notes in cases:
            with self.subTest(ring=ring):
                srlmtest.write_new_trustdb(self.db)
                self.install(ring)
                r = self.run_srlm("--batch", "--update-trustdb")
                self.assertEqual(r.rc, 0, r)
                self.assertEqual(ours(r), notes + ["srlm: 4 keys processed",
                                                   "srlm: \t4 keys inserted"])
                db = self.read_db()
                db.chains_whole()
                self.assertEqual(db.summary(), fixture_records(**facts))
                self.assertEqual(len(db.lids()), 4)
                # Nothing changed: a check changes no record and says so
                # (each key with -vv).
                before = self.read_file(self.db)
                r = self.run_srlm("--batch", "--check-trustdb")
                self.assertEqual((r.rc, r.out, ours(r)), (0, b"", ["srlm: 4 keys processed"]))
                self.assertEqual(self.read_file(self.db), before)
                r = self.run_srlm("--batch", "-vv", "--check-trustdb")
                okay = ["srlm: lid %d: okay" % lid for lid in sorted(db.lids())]
                self.assertEqual([l for l in r.err_lines if l.startswith("srlm: lid")], okay)
                self.assertEqual(self.read_file(self.db), before)

    def test_a_signer_that_arrives_later_is_checked_then(self):
        # Mallory certified Bob; with Mallory's key on the ring the shadow
        # directory becomes Mallory's directory, under the same number, and
        # the certification is checked at once.
        self.install("pubring-foreign-cert.pgp")
        self.check(self.run_srlm("--batch", "--update-trustdb"), rc=0)
        sdir = [s["num"] for s in self.read_db().of_type("sdir") if s["keyid"] == MALLORY_KEYID]
        self.assertEqual(len(sdir), 1)
        mallory = os.path.join(K.KEYS, "mallory.pub.pgp")
        r = self.run_srlm("--batch", "--keyring", mallory, "--check-trustdb", "Mallory")
        self.check(r, rc=0, out=b"", err=["srlm: Mallory: updated"])
        db = self.read_db()
        mallory_fpr = "99A478AC3E33C92987E7DD7FC6457827CA3DCD56"
        self.assertEqual(db.dir_of_fingerprint(mallory_fpr), sdir[0])
        bob = db.summary()[BOB]
        self.assertIn((mallory_fpr, GOOD), bob[3][0][3])
        self.assertEqual(db.of_type("sdir"), [])
        db.chains_whole()

    def test_a_user_id_that_left_is_freed_and_its_records_used_again(self):
        self.install()
        self.check(self.run_srlm("--batch", "--update-trustdb"), rc=0)
        db = self.read_db()
        bob = db.dir_of_fingerprint(BOB)
        old_uid = db.uids_of(bob)[1]
        gone = {old_uid["num"]} | {r["num"] for r in db.chain(old_uid["prefs"], "pref")}
        free_before = db.free_list()
        # Bob's keyblock without its second user id (and the signatures on it).
        blocks = K.keyblocks(K.fixture("pubring.pgp"))
        pkts = K.packets(blocks[1])
        uid_at = [i for i, (tag, _) in enumerate(pkts) if tag == 13][1]
        end = next(i for i in range(uid_at + 1, len(pkts)) if pkts[i][0] != 2)
        bob_short = b"".join(raw for _, raw in pkts[:uid_at] + pkts[end:])
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        blocks[0] + bob_short + b"".join(blocks[2:]))
        r = self.run_srlm("--batch", "--check-trustdb", "Bob")
        self.check(r, rc=0, out=b"", err=["srlm: Bob: updated"])
        db = self.read_db()
        self.assertEqual(len(db.uids_of(bob)), 1)
        self.assertEqual(set(db.free_list()) - set(free_before), gone)
        db.chains_whole()
        # Back again: the new records take the freed numbers.
        self.install()
        r = self.run_srlm("--batch", "--check-trustdb", "Bob")
        self.check(r, rc=0, out=b"", err=["srlm: Bob: updated"])
        db = self.read_db()
        self.assertEqual(db.free_list(), free_before)
        self.assertEqual({db.uids_of(bob)[1]["num"]} |
                         {r["num"] for r in db.chain(db.uids_of(bob)[1]["prefs"], "pref")}, gone)
        self.assertEqual(db.summary(), fixture_records())

    def test_check_of_names_and_their_messages(self):
        self.install()
        cases = [("Carol", ["srlm: Carol: updated"]),
                 ("Carol", ["srlm: Carol: okay"]),
                 ("nobody", ["srlm: nobody: keyblock read problem: public key not found"])]
        for name, err in cases:
            with self.subTest(name=name):
                r = self.run_srlm("--batch", "--check-trustdb", name)
                self.assertEqual((r.rc, r.out, ours(r)), (2 if "problem" in err[-1] else 0, b"", err))
        # The update counts what it did.
        r = self.run_srlm("--batch", "-v", "--update-trustdb")
        lids = {db_fpr: lid for db_fpr, lid in
                ((f, self.read_db().dir_of_fingerprint(f)) for f in (ALICE, BOB, CAROL, DAVE))}
        inserted = [l for l in r.err_lines if l.endswith(": inserted")]
        self.assertEqual(inserted, ["srlm: lid %d: inserted" % lids[f] for f in (ALICE, BOB, DAVE)])
        self.assertEqual(r.err_lines[-2:], ["srlm: 4 keys processed", "srlm: \t3 keys inserted"])

    def test_dump_of_a_new_database(self):
        r = self.run_srlm("--batch", "--list-trustdb")
        head = "TrustDB: %s" % self.db
        self.check(r, rc=0, err=[], out=("%s\n%s\nrec     0, version, kd=0, sd=0, free=0, "
                                         "m/c/d=3/1/5\n" % (head, "-" * len(head))).encode())

    def test_dump_of_one_key(self):
        self.install()
        self.check(self.run_srlm("--batch", "--update-trustdb"), rc=0)
        db = self.read_db()
        lid = db.dir_of_fingerprint(DAVE)
        r = self.run_srlm("--batch", "--list-trustdb", "#%d" % lid)
        dave = db.records[lid]
        key, sub = db.keys_of(lid)
        uid = db.uids_of(lid)[0]
        pref = db.records[uid["prefs"]]
        sig = db.records[uid["sigs"]]
        alice = db.dir_of_fingerprint(ALICE)
        want = [
            "rec %5d, dir %d, keys=%d, uids=%d, t=00, revoked" % (lid, lid, key["num"], uid["num"]),
            "rec %5d, key %d, n=%d a=17 %s, valid, revoked" % (key["num"], lid, sub["num"], DAVE),
            "rec %5d, key %d, n=0 a=16 %s, valid" % (sub["num"], lid, DAVE_SUB),
            "rec %5d, uid %d, next=0, pref=%d, sig=%d, hash=%s, valid" % (
                uid["num"], lid, pref["num"], sig["num"], uid["namehash"][18:].hex().upper()),
            "rec %5d, pref %d, next=0, S3 S4 S2 H3 H2 H1 Z2 Z1" % (pref["num"], lid),
            "rec %5d, sig %d, next=0, %d:V--" % (sig["num"], lid, alice),
            "Signatures of 0379FF9F.%d \"Dave Example <dave@example.org>\"" % lid,
            "----------------------",
            "     1: D7EE7BD6.%d:V-- \"Alice Example <alice@example.org>\"" % alice,
        ]
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(r.out.decode().splitlines()[:len(want)], want)


if __name__ == "__main__":
    srlmtest.main()
