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
BUILD = os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build"))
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


# A clear-signed text whose armor header names a hash the armor reader
# does not know (SHA-512) is refused there, by the armor rules, before any
# signature is seen; the modules do not change that.
NOT_READ = {("sq", "sq-memo.rsa.asc"), ("modules", "sq-memo.rsa4k.asc")}


def signed_files():
    """(set, file name, facts) of every message or detached signature."""
    for s in SETS:
        for name, f in sorted(facts(s).items()):
            if (s, name) in NOT_READ:
                continue
            sigs = f.get("signatures")
            if not sigs or f["packet_sequence"][0] in (5, 6):
                continue
            if any(sig["class"] not in ("0x00", "0x01") for sig in sigs):
                continue  # a key revocation, no message
            yield s, name, f


class PeerMessagesTest(srlmtest.TestCase):
    def install_ring(self, ring):
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(DATA, ring)))

    def module_words(self):
        d = self.path("modules")
        if not os.path.isdir(d):
            os.mkdir(d, 0o755)
            for name in ("sha2", "rsa"):
                shutil.copyfile(os.path.join(BUILD, name), os.path.join(d, name))
                os.chmod(os.path.join(d, name), 0o755)
        return ["--load-extension", os.path.join(d, "sha2"),
                "--load-extension", os.path.join(d, "rsa")]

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
        words = self.module_words() if modules else []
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
        for setname, name, f in signed_files():
            with self.subTest(set=setname, file=name):
                self.check_file(setname, name, f, modules=False)

    def test_with_the_extension_modules(self):
        for setname, name, f in signed_files():
            with self.subTest(set=setname, file=name):
                self.check_file(setname, name, f, modules=True)

    def test_clear_signed_with_an_unknown_hash_header(self):
        for setname, name in sorted(NOT_READ):
            with self.subTest(name):
                self.install_ring(facts(setname)[name]["checked_against"])
                r = self.run_srlm("--batch", os.path.join(DATA, setname, name))
                self.check(r, rc=1, err=["srlm: invalid clearsig header"])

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
                r = self.run_srlm("--batch", *self.module_words(), "-o", os.path.join(d, "o-" + name),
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

    def test_sq_message_altered(self):
        v = os.path.join(DATA, "verify")
        words = PeerMessagesTest.module_words(self)
        self.check_altered(os.path.join(v, "ring.pgp"), os.path.join(v, "sq-note.frank.pgp"),
                           words=words, sq_cert=os.path.join(v, "ring.pgp"))


if __name__ == "__main__":
    srlmtest.main()
