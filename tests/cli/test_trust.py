"""Trust computation on a keyring with a known certification graph
(tests/data/trust/graph.pgp, made by scripts/fixtures/make_trust_graph.py,
whose docstring draws the graph): the validity letters of the colon
listing under the default and changed options, the certification paths of
--list-trust-path, the cached validities going stale when what they depend
on changes, the user's own keys from the secret keyring, and the ownertrust
export and import with every error. The expected letters are worked out by
hand from the counting rules (one full or three marginal certifications
by valid, trusted keys: full; fewer: marginal; none: undefined)."""

import json
import os
import re

import srlmtest
import trustdbreader as T

DATA = srlmtest.TEST_DATA
with open(os.path.join(DATA, "trust", "graph.json")) as f:
    G = json.load(f)
# Ownertrust the user gave: full, marginal, never, and one stored 6.
OWNERTRUST = {"A": 5, "E": 5, "I": 5, "J": 5, "B": 4, "C": 4, "D": 4, "K": 3, "R": 5, "S": 6,
              "Q": 5, "P": 5}

# (options, letters differing from DEFAULT, why)
DEFAULT = {
    "U": "u",  # the user's key
    "A": "f", "B": "f", "C": "f", "D": "f", "K": "f", "S": "f", "Q": "f",  # certified by U
    "E": "f",  # A (valid, trusted fully) certified it
    "I": "f",  # E -> I, a chain of three
    "J": "f",  # I -> J: U is reached in four hops
    "L": "q",  # J -> L: U would be the fifth hop, past the depth of 5
    "F": "m",  # two marginal certifications (B, C)
    "G": "f",  # three marginal certifications (B, C, D)
    "H": "q",  # only K, trusted never
    "M": "q",  # only R, whose key is revoked
    "R": "r",  # revoked (valid otherwise)
    "T": "f",  # S with ownertrust 6 counts as fully trusted
    "O": "f", "P": "f",  # Q (fully) certified them; P and Q certify each other
    "N": "q",  # U certified only its revoked user id
    "X": "e",  # expired
}
CASES = [
    ([], {}, "defaults"),
    (["--max-cert-depth", "1"],
     {k: "q" for k in "ABCDEFGIJKOPQST"} | {"R": "r"}, "only the user's own key"),
    (["--max-cert-depth", "4"], {"J": "q"}, "J needs four hops"),
    (["--marginals-needed", "2"], {"F": "f"}, "two marginals suffice"),
    (["--completes-needed", "2"],
     {"E": "m", "I": "m", "J": "m", "F": "m", "O": "m", "P": "m", "T": "m"},
     "one full certification is marginal; U's certifications still count"),
]


class TrustTest(srlmtest.TestCase):

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.sarlohome, "trustdb.srl")
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(DATA, "trust", "graph.pgp")))
        self.trusted = ["--trusted-key", "0x" + G["U"]["keyid"]]
        r = self.run_srlm("--batch", *self.trusted, "--update-trustdb")
        self.assertEqual(r.rc, 0, r)
        r = self.run_srlm("--batch", *self.trusted, "--import-ownertrust", stdin=self.ot_text())
        self.assertEqual(r.rc, 0, r)

    def ot_text(self, values=None):
        values = OWNERTRUST if values is None else values
        return "".join("%s:%d:\n" % (G[n]["fingerprint"], v) for n, v in values.items()).encode()

    def lid(self, name):
        return T.TrustDB.read(self.db).dir_of_fingerprint(G[name]["fingerprint"])

    def letters(self, *words):
        r = self.run_srlm("--batch", "--with-colons", *words, "--list-keys")
        self.assertEqual(r.rc, 0, r)
        by_keyid = {v["keyid"]: k for k, v in G.items()}
        got = {}
        for row in r.out.decode().splitlines():
            f = row.split(":")
            if f[0] == "pub":
                got[by_keyid[f[4]]] = f[1]
                # The LID and ownertrust letter come from the database.
                self.assertEqual(int(f[7]), self.lid(by_keyid[f[4]]), row)
                ot = OWNERTRUST.get(by_keyid[f[4]], 0)
                self.assertEqual(f[8], "-qnmfu"[ot - 1] if ot else "-", row)
        return got

    def test_validity_letters_of_the_graph(self):
        for words, changes, why in CASES:
            with self.subTest(options=words, why=why):
                self.assertEqual(self.letters(*self.trusted, *words), DEFAULT | changes)

    def test_trust_paths(self):
        def seg(name, ot, val):
            return "%s.%d:%s/%s  \"%s\"" % (G[name]["keyid"][8:], self.lid(name), ot, val,
                                            G[name]["uid"])
        # (key, paths shortest first; a key on the way shows its ownertrust
        # and "-", the user's key "u/u")
        cases = [
            ("U", [[seg("U", "u", "u")]]),
            ("J", [[seg("J", "f", "-"), seg("I", "f", "-"), seg("E", "f", "-"),
                    seg("A", "f", "-"), seg("U", "u", "u")]]),
            ("G", [[seg("G", "-", "-"), seg(k, "m", "-"), seg("U", "u", "u")] for k in "BCD"]),
            ("O", [[seg("O", "-", "-"), seg("Q", "f", "-"), seg("U", "u", "u")]]),
            ("M", [[seg("M", "-", "-"), seg("R", "f", "-"), seg("U", "u", "u")]]),
            ("L", []),
            # A stored ownertrust of 6 shows as "u"; 7 and more would be hex.
            ("T", [[seg("T", "-", "-"), seg("S", "u", "-"), seg("U", "u", "u")]]),
        ]
        for name, paths in cases:
            with self.subTest(key=name):
                r = self.run_srlm("--batch", *self.trusted, "--list-trust-path",
                                  "0x" + G[name]["keyid"])
                want = "\n".join("\n".join(p) + "\n" for p in paths)
                self.check(r, rc=0, out=want.encode(), err=[])

    def test_cached_validities_follow_what_they_depend_on(self):
        self.assertEqual(self.letters(*self.trusted), DEFAULT)
        # Without the trusted key nothing is certified by the user's key.
        alone = {k: "q" for k in G} | {"X": "e", "R": "r"}
        self.assertEqual(self.letters(), alone)
        self.assertEqual(self.letters(*self.trusted), DEFAULT)
        # A trusts never now: E, I and J lose their validity.
        r = self.run_srlm("--batch", *self.trusted, "--import-ownertrust",
                          stdin=self.ot_text({"A": 3}))
        self.check(r, rc=0, err=["srlm: LID %d: changing trust from 5 to 3" % self.lid("A")])
        OWNERTRUST["A"] = 3
        try:
            self.assertEqual(self.letters(*self.trusted), DEFAULT | {"E": "q", "I": "q", "J": "q"})
        finally:
            OWNERTRUST["A"] = 5

    def test_a_secret_key_makes_its_owner_ultimately_trusted(self):
        # The fixture's secret keyring holds the secret keys of all four
        # keys of its public ring (Alice's without a passphrase).
        sec = os.path.join(self.sarlohome, "secring.srl")
        pub = os.path.join(self.sarlohome, "pubring.srl")
        self.write_file(pub, self.read_file(os.path.join(DATA, "keys", "pubring.pgp")))
        self.write_file(sec, self.read_file(os.path.join(DATA, "keys", "secring.pgp")), 0o600)
        srlmtest.write_new_trustdb(self.db)
        r = self.run_srlm("--batch", "--with-colons", "--list-keys")
        self.assertEqual(r.rc, 0, r)
        got = [row.split(":")[1] for row in r.out.decode().splitlines() if row.startswith("pub")]
        # All four are the user's own: Carol's key expired, Dave's is
        # revoked.
        self.assertEqual(got, ["u", "u", "e", "r"])
        self.assertIn("srlm: NOTE: secret key D7EE7BD6 is NOT protected.", r.err_lines)
        # The secret keys gone: nothing is the user's any more.
        self.write_file(sec, b"", 0o600)
        r = self.run_srlm("--batch", "--with-colons", "--list-keys")
        got = [row.split(":")[1] for row in r.out.decode().splitlines() if row.startswith("pub")]
        self.assertEqual(got, ["q", "q", "e", "r"])

    # ---- ownertrust export and import ----

    def test_ownertrust_round_trip(self):
        r = self.run_srlm("--batch", "--export-ownertrust")
        self.assertEqual(r.rc, 0, r)
        lines = r.out.decode().splitlines()
        self.assertRegex(lines[0], r"^# List of assigned trustvalues, created \w{3} \w{3} .* UTC$")
        self.assertEqual(lines[1], "# (Use \"srlm --import-ownertrust\" to restore them)")
        self.assertEqual(sorted(lines[2:]), sorted(self.ot_text().decode().splitlines()))
        # Into a new home with the same ring: the keys come in from the ring.
        os.unlink(self.db)
        r2 = self.run_srlm("--batch", "--import-ownertrust", stdin=r.out)
        self.assertEqual(r2.rc, 0, r2)
        self.assertEqual(r2.err_lines.count("srlm:[stdin]: key not in trustdb, searching ring."),
                         len(OWNERTRUST))
        self.assertEqual(len([l for l in r2.err_lines if re.match(
            r"^srlm: LID \d+: setting trust to [3-6]$", l)]), len(OWNERTRUST))
        r3 = self.run_srlm("--batch", "--export-ownertrust")
        self.assertEqual(r3.out.splitlines()[2:], r.out.splitlines()[2:])

    def test_ownertrust_import_errors_and_limits(self):
        a, b = G["A"]["fingerprint"], G["B"]["fingerprint"]
        lid_a, lid_b = self.lid("A"), self.lid("B")
        gone = "0123456789ABCDEF0123456789ABCDEF01234567"
        text = ("# a comment\n"
                "%s:4:\n" % a +                      # changed
                "%s:4:\n" % b +                      # the same value again
                "%s\n" % a +                         # no colon
                "%s::\n" % a +                       # no value
                "%s:-1:\n" % a +                     # a sign is no value
                "%s:+5:\n" % a +
                "%s:5:\n" % a[:36] +                 # 36 digits
                "%s:0:\n" % a +                      # zero: nothing
                "\n"                                  # a blank line has no colon
                "%s:5:\n" % gone +                   # not in the ring
                "%s:%s:\n" % (b, "9" * 30) +         # too long for 32 bits: low 8 bits
                "%s:5:" % a)                          # no newline at the end
        r = self.run_srlm("--batch", "--import-ownertrust", stdin=text.encode())
        self.check(r, rc=2, out=b"", err=[
            "srlm: LID %d: changing trust from 5 to 4" % lid_a,
            "srlm: LID %d: changing trust from 4 to 4" % lid_b,
            "srlm:[stdin]: error: missing colon",
            "srlm:[stdin]: error: no ownertrust value",
            "srlm:[stdin]: error: no ownertrust value",
            "srlm:[stdin]: error: no ownertrust value",
            "srlm:[stdin]: error: invalid fingerprint",
            "srlm:[stdin]: error: missing colon",
            "srlm:[stdin]: key not in trustdb, searching ring.",
            "srlm:[stdin]: key not in ring: public key not found",
            # 10^30 - 1 modulo 256 is 255.
            "srlm: LID %d: changing trust from 4 to 255" % lid_b,
            "srlm:[stdin]: line too long"])
        db = T.TrustDB.read(self.db)
        self.assertEqual(db.records[lid_a]["ownertrust"], 4)
        self.assertEqual(db.records[lid_b]["ownertrust"], 255)
        # A line of 300 characters stops the import; what came before stays.
        long_line = "%s:5:%s\n" % (a, "x" * 300)
        r = self.run_srlm("--batch", "--import-ownertrust",
                          stdin=("%s:6:\n" % b + long_line + "%s:3:\n" % b).encode())
        self.check(r, rc=2, err=["srlm: LID %d: changing trust from 255 to 6" % lid_b,
                                 "srlm:[stdin]: line too long"])
        self.assertEqual(T.TrustDB.read(self.db).records[lid_b]["ownertrust"], 6)
        # A line of exactly 254 characters with its newline is read.
        padded = "%s:3:%s\n" % (b, " " * (254 - len(b) - 4))
        self.assertEqual(len(padded), 254)
        r = self.run_srlm("--batch", "--import-ownertrust", stdin=padded.encode())
        self.check(r, rc=0, err=["srlm: LID %d: changing trust from 6 to 3" % lid_b])
        r = self.run_srlm("--batch", "--import-ownertrust", "/nonexistent/file")
        self.check(r, rc=2, err=["srlm:/nonexistent/file: can't open file: "
                                 "No such file or directory"])

    def test_an_export_goes_on_past_a_damaged_record(self):
        data = bytearray(self.read_file(self.db))
        lid = self.lid("U")
        data[lid * 40 + 40] = 7  # the record after U's directory: no type
        self.write_file(self.db, bytes(data), 0o600)
        r = self.run_srlm("--batch", "--export-ownertrust")
        self.assertEqual(r.rc, 2, r)
        self.assertEqual(sorted(r.out.decode().splitlines()[2:]),
                         sorted(self.ot_text().decode().splitlines()))
        self.assertIn("srlm: %s: invalid record type 7 at recnum %d" % (self.db, lid + 1),
                      r.err_lines)


if __name__ == "__main__":
    srlmtest.main()
