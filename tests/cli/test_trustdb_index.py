"""The indexes of the trust step change nothing: the certification entries
of a user id indexed by certifier, and the hash lists of the database
mirrored in memory, must give every run the same records, octet for octet,
the same messages and the same exit code as the walks they replace (the
whole chain of entries for every certification, the whole hash list for
every search and entry), which tests/tools/trusttool runs with
--walk-certs --scan-hash-lists. Each case runs the same commands in two
homes, one with the indexes and one with the walks, and compares after
every command.

The keys of tests/data/trust/certs.pgp (scripts/fixtures/make_trust_certs.py,
whose docstring lists them) bring certifications of every kind: good, bad,
repeated, revoked, by unknown keys, one key id under two algorithms, a
known key id on a signature of another algorithm, a subkey as issuer; they
arrive before and after their certifiers, in parts, and after a certifier
was deleted. A key flooded with certifications (scripts/fixtures/floodring.py)
brings long chains and hash lists. Damaged records (a duplicated entry, an
entry not marked, entries and links to records of the wrong type, a hash
list naming a record that reads aloud or lies past the end) must be met in
both the same way."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import keyringtest as K
import srlmtest
import trustdbreader as T

TRUSTTOOL = os.path.join(K.BUILD_DIR, "tests", "trusttool")
DATA = os.path.join(srlmtest.TEST_DATA, "trust")
FLOODRING = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures", "floodring.py")
WALKS = ("--walk-certs", "--scan-hash-lists")
GOOD, BAD, REVOKED, NOKEY, NOKEY_REVOKED = 0x03, 0x01, 0x0B, 0x80, 0x88
FLOOD = 2000
_flood = {}


def flood_ring():
    """The key flooded with FLOOD certifications (made once)."""
    if not _flood:
        out = tempfile.mkdtemp(prefix="srlm-trust-flood-")
        try:
            subprocess.run([sys.executable, FLOODRING, out, "--sigs", str(FLOOD)], check=True,
                           stdout=subprocess.DEVNULL)
            _flood["ring"] = K.read(os.path.join(out, "sigs-%d.pgp" % FLOOD))
        finally:
            shutil.rmtree(out, ignore_errors=True)
    return _flood["ring"]


def facts():
    with open(os.path.join(DATA, "certs.json")) as f:
        return json.load(f)


def blocks():
    """name -> keyblock of the fixture ring (S1 ... S8, T)."""
    f = facts()
    by_keyid = {v["keyid"]: k for k, v in f.items() if "keyid" in v}
    return {by_keyid[K.keyid(b)]: b for b in K.keyblocks(K.read(os.path.join(DATA, "certs.pgp")))}


def without_certifications(block, keep):
    """The keyblock with only the first `keep` certifications of its first
    user id (by other keys), and nothing after that user id's signatures."""
    out, uids, certs = b"", 0, 0
    for tag, raw in K.packets(block):
        if tag == 13:
            uids += 1
            if uids > 1:
                break
        if tag == 2 and uids == 1:
            certs += 1
            if certs > keep + 1:    # the self-signature comes first
                continue
        out += raw
    return out


class IndexedAndWalked(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        # A second home, made as the first, for the runs with the walks.
        self.homes = {"index": (self.home, self.sarlohome)}
        home, sarlo = self.path("home-walks"), self.path("sarlo-walks")
        os.mkdir(home)
        os.mkdir(sarlo, 0o700)
        for name in ("pubring.srl", "secring.srl", "trustdb.srl"):
            shutil.copy2(os.path.join(self.sarlohome, name), os.path.join(sarlo, name))
        self.homes["walks"] = (home, sarlo)

    def db_path(self, which):
        return os.path.join(self.homes[which][1], "trustdb.srl")

    def one(self, which, words):
        home, sarlo = self.homes[which]
        env = self.env({"HOME": home, "SARLOHOME": sarlo})
        argv = [TRUSTTOOL] + list(WALKS if which == "walks" else ()) + ["--", "--batch"] + words
        p = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, cwd=self.tmp, timeout=600)
        err = p.stderr.replace(sarlo.encode(), b"SARLO").replace(home.encode(), b"HOME")
        return p.returncode, p.stdout, err

    def run_both(self, *words, rc=0):
        """Runs the command in both homes; the results and databases must be
        equal. Returns the messages."""
        words = [str(w) for w in words]
        a, b = self.one("index", words), self.one("walks", words)
        self.assertEqual(a, b, words)
        self.assertEqual(self.read_file(self.db_path("index")),
                         self.read_file(self.db_path("walks")), words)
        if rc is not None:
            self.assertEqual(a[0], rc, (words, a[2].decode(errors="replace")[-2000:]))
        return a[2].decode(errors="replace")

    def import_both(self, *named, rc=0, verbose="-v"):
        data = b"".join(self.blocks[n] if isinstance(n, str) else n for n in named)
        f = self.write_file("import-%d.pgp" % len(os.listdir(self.tmp)), data)
        return self.run_both(verbose, "--import", f, rc=rc)

    def checks(self):
        """The maintenance commands, each after the other."""
        for words in (["--check-trustdb"], ["-v", "--update-trustdb"],
                      ["-vv", "--check-trustdb", "*"], ["-v", "--check-trustdb", "T Certs"],
                      ["-vv", "--check-trustdb"]):
            self.run_both(*words)

    def damage_both(self, change):
        """Applies change(bytearray, TrustDB) to both databases."""
        for which in self.homes:
            path = self.db_path(which)
            data = bytearray(self.read_file(path))
            change(data, T.TrustDB(bytes(data)))
            self.write_file(path, bytes(data), mode=0o600)

    @property
    def blocks(self):
        if not hasattr(self, "_blocks"):
            self._blocks = blocks()
        return self._blocks

    def signers(self):
        return ["S%d" % i for i in range(1, 9)]

    # ---- the fixture's certifications ----

    def test_certifiers_before_the_key(self):
        self.import_both(*self.signers())
        self.import_both("T")
        self.checks()
        # What the records say, from the fixture's design (not from either run).
        f = facts()
        fpr = {n: f[n]["fingerprint"] for n in self.signers()}
        sd = {n: "sdir:" + f[n]["keyid"] for n in self.signers()}
        db = T.TrustDB.read(self.db_path("index"))
        db.chains_whole()
        t = db.summary()[f["T"]["fingerprint"]]
        uid1_known = {(fpr["S1"], GOOD), (fpr["S2"], REVOKED), (fpr["S3"], GOOD), (fpr["S4"], BAD),
                      (fpr["S5"], GOOD), (fpr["S6"], GOOD), (fpr["S7"], REVOKED), (fpr["S8"], BAD | 0x08)}
        uid1, uid2 = t[3]
        got_known = {c for c in uid1[3] if not c[0].startswith("sdir:")}
        self.assertEqual(got_known, uid1_known)
        shadows = [c for c in uid1[3] if c[0].startswith("sdir:")]
        # 40 unknown key ids (U03 twice), U30 under two algorithms.
        self.assertEqual(len(shadows), 41)
        self.assertEqual({c[1] for c in shadows}, {NOKEY})
        self.assertEqual(len({c[0] for c in shadows}), 40)
        self.assertNotIn(sd["S6"], {c[0] for c in shadows})
        self.assertEqual(sorted(c[1] for c in uid2[3]), [GOOD, GOOD, NOKEY, NOKEY, NOKEY_REVOKED])
        self.assertEqual((uid1[1], uid2[1]), (GOOD, GOOD))

    def test_certifiers_after_the_key(self):
        # Shadow directories first; each signer takes over its own and its
        # certifications are checked then. The signature by S6's key id
        # claiming RSA and the one naming S8's subkey keep shadow
        # directories of their own, which the refreshes then meet beside
        # the signers' directories.
        self.import_both("T")
        self.import_both("S1", "S2", "S3", "S4")
        self.import_both("S5", "S6", "S7", "S8")
        self.checks()
        f = facts()
        db = T.TrustDB.read(self.db_path("index"))
        names = {c[0] for u in db.summary()[f["T"]["fingerprint"]][3] for c in u[3]}
        self.assertIn("sdir:" + f["S6"]["keyid"], names)
        self.assertIn("sdir:" + f["S8"]["subkey_keyid"], names)

        # Entries of shadow directories that are not marked (as a damaged
        # file may hold them) are marked again, those beside a signer's
        # directory too.
        def unmark_all(d, db):
            for u in range(2):
                for r in self.t_uid_chain(db, u):
                    for i, (lid, flag) in enumerate(r["entries"]):
                        if lid and db.records[lid]["type"] == "sdir":
                            d[r["num"] * 40 + 14 + 5 * i] = 0

        self.damage_both(unmark_all)
        err = self.run_both("-v", "--check-trustdb", "*")
        for name in ("sdir:" + f["S6"]["keyid"], "sdir:" + f["S8"]["subkey_keyid"]):
            lid = [r["num"] for r in db.of_type("sdir") if "sdir:" + r["keyid"] == name]
            self.assertIn("has shadow dir %d but is not yet marked." % lid[0], err)
        self.checks()

    def test_certifications_arriving_in_parts(self):
        self.import_both("S1", "S3", "S5")
        self.import_both(without_certifications(self.blocks["T"], 8))
        self.run_both("-v", "--check-trustdb")
        self.import_both(without_certifications(self.blocks["T"], 30))
        self.import_both("T")
        self.import_both("S2", "S4", "S6", "S7", "S8")
        self.checks()

    def test_a_deleted_certifier_and_its_return(self):
        self.import_both(*self.signers(), "T")
        self.run_both("--yes", "--delete-key", facts()["S2"]["uid"])
        self.run_both("--yes", "--delete-key", facts()["S6"]["uid"])
        self.checks()
        self.import_both("S2")
        self.checks()
        self.import_both("S6")
        self.checks()

    # ---- damaged records ----

    def t_uid_chain(self, db, n=0):
        t = db.dir_of_fingerprint(facts()["T"]["fingerprint"])
        return db.chain(db.uids_of(t)[n]["sigs"], "sig")

    def test_damaged_entries_and_chains(self):
        self.import_both(*self.signers(), "T")
        s1 = None

        def duplicate(d, db):
            nonlocal s1
            s1 = db.dir_of_fingerprint(facts()["S1"]["fingerprint"])
            for r in self.t_uid_chain(db):
                for i, (lid, _) in enumerate(r["entries"]):
                    if not lid:
                        off = r["num"] * 40 + 10 + 5 * i
                        d[off:off + 5] = s1.to_bytes(4, "big") + bytes([GOOD])
                        return
            self.fail("no empty entry")

        self.damage_both(duplicate)
        err = self.run_both("-v", "--check-trustdb", "*")
        self.assertIn("Duplicated certificate - deleted", err)
        self.checks()

        def unmark(d, db):
            for r in self.t_uid_chain(db):
                for i, (lid, flag) in enumerate(r["entries"]):
                    if lid and db.records[lid]["type"] == "sdir":
                        d[r["num"] * 40 + 14 + 5 * i] = 0
                        return

        self.damage_both(unmark)
        err = self.run_both("--check-trustdb")
        self.assertIn("but is not yet marked.", err)
        self.checks()

        saved = {w: self.read_file(self.db_path(w)) for w in self.homes}

        def restore():
            for w, data in saved.items():
                self.write_file(self.db_path(w), data, mode=0o600)

        def entry_to_key_record(d, db):
            key = db.of_type("key")[0]["num"]
            r = self.t_uid_chain(db)[-1]
            d[r["num"] * 40 + 10:r["num"] * 40 + 14] = key.to_bytes(4, "big")

        def chain_into_a_dir(d, db):
            r = self.t_uid_chain(db)[1]
            d[r["num"] * 40 + 6:r["num"] * 40 + 10] = s1.to_bytes(4, "big")

        def chain_cycle(d, db):
            r = self.t_uid_chain(db)[2]
            d[r["num"] * 40 + 6:r["num"] * 40 + 10] = r["num"].to_bytes(4, "big")

        def entry_past_the_end(d, db):
            r = self.t_uid_chain(db, 1)[0]
            d[r["num"] * 40 + 10:r["num"] * 40 + 14] = (len(d) // 40 + 3).to_bytes(4, "big")

        for change in (entry_to_key_record, chain_into_a_dir, chain_cycle, entry_past_the_end):
            with self.subTest(change.__name__):
                restore()
                self.damage_both(change)
                self.run_both("-v", "--check-trustdb", "*", rc=2)
                restore()
                self.damage_both(change)
                self.run_both("--check-trustdb", rc=None)
                self.run_both("-v", "--update-trustdb", rc=None)

    # ---- long chains and hash lists ----

    def test_a_flooded_key(self):
        ring = flood_ring()
        self.import_both(without_certifications(ring, FLOOD // 2), verbose="-q")
        self.import_both(ring, verbose="-q")
        for words in (["--check-trustdb"], ["--update-trustdb"], ["--check-trustdb", "*"]):
            self.run_both(*words)
        db = T.TrustDB.read(self.db_path("index"))
        db.chains_whole()
        # The shadow directories' hash lists run over several records.
        table = db.records[0]["sdirhash"]
        heads = [db.records[table + b // 9]["slots"][b % 9] for b in range(256)]
        self.assertGreater(max(len(db.chain(h, "hlst")) for h in heads
                              if h and db.records[h]["type"] == "hlst"), 1)
        self.import_both(*self.signers(), "T")
        self.checks()

    def test_hash_lists_that_read_aloud_or_lead_nowhere(self):
        self.import_both(flood_ring(), verbose="-q")
        self.import_both("S1", "S2")

        def list_record(db):
            # The last record of the list that the search for T's unknown
            # certifier U00 walks.
            b = int(facts()["unknown"]["U00"][:2], 16)
            table = db.records[0]["sdirhash"]
            slot = db.records[table + b // 9]["slots"][b % 9]
            self.assertEqual(db.records[slot]["type"], "hlst")
            return db.chain(slot, "hlst")[-1]

        def dir_with_invalid_validity(d, db):
            r = list_record(db)
            i = r["slots"].index(0) if 0 in r["slots"] else 5
            lid = db.dir_of_fingerprint(facts()["S1"]["fingerprint"])
            d[r["num"] * 40 + 6 + 4 * i:r["num"] * 40 + 10 + 4 * i] = lid.to_bytes(4, "big")
            d[lid * 40 + 20] = 7

        def item_past_the_end(d, db):
            r = list_record(db)
            d[r["num"] * 40 + 6:r["num"] * 40 + 10] = (len(d) // 40 + 9).to_bytes(4, "big")

        saved = {w: self.read_file(self.db_path(w)) for w in self.homes}
        for change, rc in ((dir_with_invalid_validity, 0), (item_past_the_end, None)):
            with self.subTest(change.__name__):
                for w, data in saved.items():
                    self.write_file(self.db_path(w), data, mode=0o600)
                self.damage_both(change)
                self.import_both("S3", "S4", "T", rc=rc)
                self.run_both("-v", "--update-trustdb", rc=rc)
                self.run_both("--check-trustdb", "*", rc=rc)


if __name__ == "__main__":
    srlmtest.main()
