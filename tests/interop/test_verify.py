"""Signed messages made by other implementations, verified by the program:
every message and detached signature of the fixture sets (sq, pgpy, the
shared set, this project's own scripts, and sq signing with a key of the
verification set) is reported with the signer, date and verdict the peers
found (facts.json, checked by sq, pgpy, cryptography and the fixture
library; for the files made here sq and sqv are asked in this run); with
the sha2 and rsa modules loaded, today's RSA and SHA-2 signatures get the
peers' verdicts too. Copies altered in one bit of the data, of the hashed
area and of an MPI are bad, for the program as for sq."""

import hashlib
import json
import os
import shutil
import subprocess
import time

import srlmtest
from msgbuild import P

DATA = srlmtest.TEST_DATA
SETS = ("messages", "pgpy", "sq", "modules")
PK_NAMES = {16: "ELG-E", 17: "DSA", 20: "ELG"}
MODULE_PK_NAMES = {1: "RSA", 2: "RSA-E", 3: "RSA-S"}
KNOWN_DIGESTS = (1, 2, 3)
MODULE_DIGESTS = (8, 9, 10, 11)
FAKETIME = ["faketime", "2010-06-01 12:00:00"]


def facts(setname):
    with open(os.path.join(DATA, setname, "facts.json")) as f:
        return json.load(f)["files"]


def when(t):
    return time.strftime("%c", time.gmtime(t)) + " UTC"


needs_module_digest = srlmtest.needs_sha2_module


def signed_files(modules):
    """(set, file name, facts) of every message or detached signature the
    program reads through (with the modules loaded or not)."""
    for s in SETS:
        for name, f in sorted(facts(s).items()):
            if not modules and needs_module_digest(f):
                continue
            sigs = f.get("signatures")
            if not sigs or f["packet_sequence"][0] in (5, 6):
                continue
            if any(sig["class"] not in ("0x00", "0x01") for sig in sigs):
                continue  # a key revocation, no message
            yield s, name, f


# Today's signatures with the modules loaded, by form: (set, file, form,
# public-key algorithm, digests, verdict). The facts must say the same
# (so a row cannot silently change its meaning), and the program reports
# every signature of the file Good or BAD.
TODAYS_MESSAGES = [
    ("modules", "sq-note.rsa4k.pgp", "one-pass", 1, (10,), "Good"),
    ("modules", "pgpy-note.rsa2k.pgp", "one-pass", 1, (10,), "Good"),
    ("modules", "pgpy-note.rsa2k-sha384.pgp", "one-pass", 1, (9,), "Good"),
    ("pgpy", "pgpy-note.rsa-zlib.pgp", "one-pass", 1, (8,), "Good"),
    ("modules", "pgpy-note.dsa1k.pgp", "one-pass", 17, (8,), "Good"),
    ("modules", "sq-note.rsa4k-tampered.pgp", "one-pass", 1, (10,), "BAD"),
    ("modules", "note.txt.sq-rsa4k.sig", "detached", 1, (10,), "Good"),
    ("modules", "note.txt.pgpy-rsa3k.sig", "detached", 1, (8,), "Good"),
    ("modules", "note.txt.pgpy-rsa2k-sha224.sig", "detached", 1, (11,), "Good"),
    ("sq", "sq-note.txt.rsa.sig", "detached", 1, (10,), "Good"),
    ("modules", "note.txt.pgpy-dsa2k.sig", "detached", 17, (10,), "Good"),
    ("pgpy", "pgpy-note.txt.dsa-sha256.sig", "detached", 17, (8,), "Good"),
    ("modules", "sq-memo.rsa4k.asc", "clear", 1, (10,), "Good"),
    ("sq", "sq-memo.rsa.asc", "clear", 1, (10,), "Good"),
    ("modules", "pgpy-memo.rsa2k-sha256.asc", "clear", 1, (8,), "Good"),
    ("modules", "pgpy-memo.rsa2k-sha224-sha384.asc", "clear", 1, (9, 11), "Good"),
    ("pgpy", "pgpy-clear.dsa-sha256.asc", "clear", 17, (8,), "Good"),
    ("modules", "sq-memo.rsa4k-tampered.asc", "clear", 1, (10,), "BAD"),
    ("modules", "pgpy-memo.rsa2k-sha256-tampered.asc", "clear", 1, (8,), "BAD"),
]


class PeerMessagesTest(srlmtest.TestCase):
    def install_ring(self, ring):
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(DATA, ring)))

    def run_on(self, setname, name, f, words):
        """Runs the program on the fixture as a user would: a detached
        signature beside its data file, a message with -o."""
        d = self.path("run-%s-%s" % (setname, name))
        os.mkdir(d)
        src = os.path.join(DATA, setname, name)
        over = f["signatures"][0].get("over") or ""
        if not f.get("literal") and "/data/" in over:
            data = os.path.join(DATA, over)
            base = os.path.basename(data)
            shutil.copyfile(data, os.path.join(d, base))
            target = os.path.join(d, base + ".sig")
            shutil.copyfile(src, target)
            args = [target]
        else:
            args = ["-o", os.path.join(d, "out"), src]
        rfd, wfd = os.pipe()
        try:
            r = self.run_srlm("--no-greeting", "--status-fd", wfd, *words, *args, cwd=d,
                              pass_fds=(wfd,))
        finally:
            os.close(wfd)
        with os.fdopen(rfd, "rb") as fh:
            r.status = fh.read().decode("latin-1").splitlines()
        r.dir = d
        return r

    def expected(self, sig, modules):
        """(verdict, text of the line after "Signature made", algorithm
        name) as the program must report the signature."""
        digests = KNOWN_DIGESTS + (MODULE_DIGESTS if modules else ())
        names = dict(PK_NAMES)
        if modules:
            names.update(MODULE_PK_NAMES)
        verdict = sig["verdict"]
        if verdict == "unsupported":
            if sig["digest_algo"] not in digests:
                verdict = "unknown digest algorithm"
            elif sig["pk_algo"] not in names:
                verdict = "unknown pubkey algorithm"
            else:
                verdict = sig["peers"]
        return verdict, names.get(sig["pk_algo"], "?")

    def check_file(self, setname, name, f, modules):
        words = self.extension_words() if modules else []
        self.install_ring(f["checked_against"])
        r = self.run_on(setname, name, f, words)
        lines = r.err_lines
        rcs = []
        for sig in f["signatures"]:
            verdict, algo = self.expected(sig, modules)
            issuer = sig["issuer"]
            head = "srlm: Signature made %s using %s key ID %s" % (when(sig["created"]), algo,
                                                                  issuer[8:])
            self.assertIn(head, lines, r)
            # Notes about the key may come between (an expired key, a
            # subpacket of its self-signatures).
            after = next(l for l in lines[lines.index(head) + 1:]
                         if l.startswith(("srlm: Good signature", "srlm: BAD signature",
                                          "srlm: Can't check signature")))
            if verdict in ("good", "bad"):
                word = "Good" if verdict == "good" else "BAD"
                self.assertTrue(after.startswith('srlm: %s signature from "' % word), r)
                self.assertTrue(any(s.startswith("[SARLO:] %s %s " % (
                    "GOODSIG" if verdict == "good" else "BADSIG", issuer)) for s in r.status), r)
                rcs.append(0 if verdict == "good" else 1)
            else:
                text = "public key not found" if verdict == "no key" else verdict
                self.assertEqual(after, "srlm: Can't check signature: %s" % text, r)
                self.assertIn("[SARLO:] ERRSIG", r.status, r)
                rcs.append(2)
        worst = 2 if 2 in rcs else 1 if 1 in rcs else 0
        self.assertEqual(r.rc, worst, r)
        lit = f.get("literal")
        if lit and worst < 2 and f.get("form") == "binary":
            out = self.read_file(os.path.join(r.dir, "out"))
            self.assertEqual(hashlib.sha256(out).hexdigest(), lit["sha256"], name)

    def test_every_message_of_the_fixture_sets(self):
        for setname, name, f in signed_files(modules=False):
            with self.subTest(set=setname, file=name):
                self.check_file(setname, name, f, modules=False)

    def test_with_the_extension_modules(self):
        for setname, name, f in signed_files(modules=True):
            with self.subTest(set=setname, file=name):
                self.check_file(setname, name, f, modules=True)

    def test_clear_signed_with_a_sha2_hash_header_without_the_module(self):
        # Without the sha2 module "Hash: SHA256" and the like are unknown
        # names: the armor reader ends the run before any signature is seen,
        # also when only the rsa module is loaded.
        cases = [(s, n) for s in SETS for n, f in sorted(facts(s).items()) if needs_module_digest(f)]
        self.assertGreaterEqual(len(cases), 6)
        for words in ([], self.extension_words(("rsa",))):
            for setname, name in cases:
                with self.subTest(file=name, words=words):
                    self.install_ring(facts(setname)[name]["checked_against"])
                    r = self.run_srlm("--batch", "--status-fd", "1", *words, "-o", self.path("out"),
                                      os.path.join(DATA, setname, name))
                    self.check(r, rc=1, out=b"[SARLO:] BADARMOR\n",
                               err=["srlm: invalid clearsig header"])
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_todays_messages_by_form(self):
        words = self.extension_words()
        for setname, name, form, pk_algo, digests, word in TODAYS_MESSAGES:
            with self.subTest(file=name):
                f = facts(setname)[name]
                sigs = f["signatures"]
                self.assertEqual(sorted(s["digest_algo"] for s in sigs), sorted(digests))
                self.assertTrue(all(s["pk_algo"] == pk_algo for s in sigs))
                self.assertEqual(set(s["peers"] for s in sigs), {"good" if word == "Good" else "bad"})
                self.assertEqual(form == "clear", bool(f.get("cleartext")))
                self.assertEqual(form == "detached", not f.get("literal") and not f.get("cleartext"))
                self.install_ring(f["checked_against"])
                r = self.run_on(setname, name, f, words)
                said = [l for l in r.err_lines if l.startswith("srlm: %s signature from " % word)]
                self.assertEqual(len(said), len(sigs), r)
                self.assertFalse([l for l in r.err_lines
                                  if l.startswith(("srlm: Can't check", "srlm: invalid"))], r)
                self.assertEqual(r.rc, 0 if word == "Good" else 1, r)
                if form == "clear":
                    # The text as signed, each line ended by CR LF.
                    out = self.read_file(os.path.join(r.dir, "out"))
                    self.assertTrue(out.endswith(b"\r\n"))
                    self.assertEqual(hashlib.sha256(out[:-2]).hexdigest(),
                                     sigs[0]["signed_text_sha256"])

    def test_the_shared_fixtures(self):
        # The shared set's README: Ivan's note (one-pass, zip), Judy's
        # detached signatures over blob.bin, Ivan's clear-signed memo.
        self.install_ring("shared/keys/pubring.pgp")
        shared = os.path.join(DATA, "shared")
        d = self.path("shared")
        os.mkdir(d)
        shutil.copyfile(os.path.join(shared, "data", "blob.bin"), os.path.join(d, "blob.bin"))
        cases = [
            ("messages/ivan-note-sha1-zip.pgp", 1078221600, "D46EFDD2", "Ivan Example <ivan@example.net>"),
            ("messages/blob.bin.judy-sha1.sig", 1078225200, "88E894C8", "Judy Example <judy@example.net>"),
            ("messages/blob.bin.judy-sha1.asc", 1078225260, "88E894C8", "Judy Example <judy@example.net>"),
            ("messages/memo-ivan-sha1-clear.asc", 1078228800, "D46EFDD2", "Ivan Example <ivan@example.net>"),
        ]
        for name, created, kid, uid in cases:
            with self.subTest(name):
                src = os.path.join(shared, name)
                if "blob.bin" in name:
                    target = os.path.join(d, "blob.bin" + name[-4:])
                    shutil.copyfile(src, target)
                else:
                    target = src
                r = self.run_srlm("--batch", "-o", os.path.join(d, "out-" + os.path.basename(name)),
                                  target, cwd=d)
                self.assertEqual(r.rc, 0, r)
                self.assertIn("srlm: Signature made %s using DSA key ID %s" % (when(created), kid),
                              r.err_lines, r)
                self.assertIn('srlm: Good signature from "%s"' % uid, r.err_lines, r)
        note = self.read_file(os.path.join(d, "out-ivan-note-sha1-zip.pgp"))
        self.assertEqual(hashlib.sha256(note).hexdigest(),
                         "d1beba9765b582b4504253afaf21a867112bc8d9855cb91468c20a209b8a1e35")

    def test_messages_signed_by_sq_here(self):
        # sq signed with Frank's DSA key (SHA-512): sq and sqv say good in
        # this run; the program agrees with the sha2 module and says it
        # cannot check the digest without it.
        v = os.path.join(DATA, "verify")
        ring = os.path.join(v, "ring.pgp")
        data = os.path.join(v, "data", "sq-note.txt")
        self.install_ring("verify/ring.pgp")
        sqv = subprocess.run(FAKETIME + ["sqv", "--keyring", ring,
                                         os.path.join(v, "sq-note.txt.frank.sig"), data],
                             capture_output=True)
        self.assertEqual(sqv.returncode, 0, sqv)
        d = self.path("sq")
        os.mkdir(d)
        shutil.copyfile(data, os.path.join(d, "sq-note.txt"))
        shutil.copyfile(os.path.join(v, "sq-note.txt.frank.sig"), os.path.join(d, "sq-note.txt.sig"))
        for name in ("sq-note.frank.pgp", "sq-note.frank.asc", "sq-note.txt.sig"):
            with self.subTest(name):
                path = os.path.join(d if name == "sq-note.txt.sig" else v, name)
                sq = subprocess.run(FAKETIME + ["sq", "verify", "--signer-cert", ring] +
                                    (["--detached", path, data] if name.endswith(".sig")
                                     else [path]), capture_output=True)
                self.assertEqual(sq.returncode, 0, sq)
                r = self.run_srlm("--batch", *self.extension_words(), "-o", os.path.join(d, "o-" + name),
                                  path, cwd=d)
                self.assertEqual(r.rc, 0, r)
                self.assertIn('srlm: Good signature from "Frank Full <frank@example.org>"',
                              r.err_lines, r)
                if not name.endswith(".sig") and "clear" not in name:
                    self.assertEqual(self.read_file(os.path.join(d, "o-" + name)), sq.stdout)
                r = self.run_srlm("--batch", "-o", os.path.join(d, "p-" + name), path, cwd=d)
                self.assertEqual(r.rc, 2, r)
                self.assertIn("srlm: Can't check signature: unknown digest algorithm",
                              r.err_lines, r)


def alter(data, kind):
    """A copy of the one-pass message or detached signature with one bit
    changed: in the literal data, in the signature's hashed area, or in its
    last MPI."""
    packets = P.read_packets(data)
    if kind == "data":
        lit = [p for p in packets if p.tag == 11][0]
        off = lit.offset + len(lit.hdr) + 6 + lit.body[1] + 2
        return data[:off] + bytes([data[off] ^ 0x04]) + data[off + 1:]
    sig = [p for p in packets if p.tag == 2][-1]
    start = sig.offset + len(sig.hdr)
    if kind == "hashed":
        hlen = int.from_bytes(sig.body[4:6], "big")
        off = start + 6 + hlen - 1
    else:
        off = start + len(sig.body) - 1
    return data[:off] + bytes([data[off] ^ 0x01]) + data[off + 1:]


class AlteredTest(srlmtest.TestCase):
    def check_altered(self, ring, msg, data=None, words=(), sq_cert=None):
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"), self.read_file(ring))
        original = self.read_file(msg)
        for kind in ("data", "hashed", "mpi"):
            with self.subTest(msg=os.path.basename(msg), kind=kind):
                d = self.path("alt-%s-%s" % (os.path.basename(msg), kind))
                os.mkdir(d)
                if data is None:
                    altered = alter(original, kind)
                    target = self.write_file(os.path.join(d, "m.pgp"), altered)
                    sq_args = [target]
                else:
                    content = self.read_file(data)
                    sig = original
                    if kind == "data":
                        content = content[:10] + bytes([content[10] ^ 0x04]) + content[11:]
                    else:
                        sig = alter(original, kind)
                    self.write_file(os.path.join(d, "d"), content)
                    target = self.write_file(os.path.join(d, "d.sig"), sig)
                    sq_args = ["--detached", target, os.path.join(d, "d")]
                r = self.run_srlm("--batch", *words, "-o", os.path.join(d, "out"), target, cwd=d)
                self.assertEqual(r.rc, 1, r)
                self.assertTrue(any(l.startswith('srlm: BAD signature from "') for l in r.err_lines), r)
                if sq_cert:
                    sq = subprocess.run(FAKETIME + ["sq", "verify", "--signer-cert", sq_cert] + sq_args,
                                        capture_output=True)
                    self.assertNotEqual(sq.returncode, 0, sq)

    def test_peers_messages_altered(self):
        pgpy = os.path.join(DATA, "pgpy")
        self.check_altered(os.path.join(pgpy, "pgpy-ring.pgp"), os.path.join(pgpy, "pgpy-note.dsa.pgp"),
                           sq_cert=os.path.join(pgpy, "pgpy-dsa.pub.pgp"))
        self.check_altered(os.path.join(pgpy, "pgpy-ring.pgp"),
                           os.path.join(pgpy, "pgpy-note.txt.dsa.sig"),
                           data=os.path.join(pgpy, "data", "pgpy-note.txt"),
                           sq_cert=os.path.join(pgpy, "pgpy-dsa.pub.pgp"))
        shared = os.path.join(DATA, "shared")
        self.check_altered(os.path.join(shared, "keys", "pubring.pgp"),
                           os.path.join(shared, "messages", "blob.bin.judy-sha1.sig"),
                           data=os.path.join(shared, "data", "blob.bin"))

    def test_todays_messages_altered(self):
        # RSA with SHA-512 one-pass and SHA-256 detached, DSA with SHA-256
        # detached: with the modules every altered copy is BAD.
        words = self.extension_words()
        m = os.path.join(DATA, "modules")
        pgpy = os.path.join(DATA, "pgpy")
        cases = [
            (os.path.join(m, "modules-ring.pgp"), os.path.join(m, "sq-note.rsa4k.pgp"), None, None),
            (os.path.join(m, "modules-ring.pgp"), os.path.join(m, "note.txt.pgpy-rsa3k.sig"),
             os.path.join(m, "data", "note.txt"), None),
            (os.path.join(pgpy, "pgpy-ring.pgp"), os.path.join(pgpy, "pgpy-note.txt.dsa-sha256.sig"),
             os.path.join(pgpy, "data", "pgpy-note.txt"), os.path.join(pgpy, "pgpy-dsa.pub.pgp")),
        ]
        for ring, msg, data, cert in cases:
            self.check_altered(ring, msg, data=data, words=words, sq_cert=cert)

    def test_sq_message_altered(self):
        v = os.path.join(DATA, "verify")
        words = self.extension_words()
        self.check_altered(os.path.join(v, "ring.pgp"), os.path.join(v, "sq-note.frank.pgp"),
                           words=words, sq_cert=os.path.join(v, "ring.pgp"))


if __name__ == "__main__":
    srlmtest.main()
