"""Key listings of keyrings made by independent implementations.

The expected listings are built here from the fixtures' facts (key IDs,
fingerprints, sizes, dates, user IDs and the verdict of every signature,
established with sq, pgpy, cryptography and pgpdump; see
tests/data/*/README.md) and the listing formats, never from a run of the
program: --list-keys, --list-sigs, --check-sigs and --fingerprint (once and
twice), public and secret, human and colon layout, over all keyrings and by
name. The shared fixtures' keyrings are compared with the listing their
README gives. Finally sq itself is run on the same keyrings and what it
reports (fingerprints, sizes, dates, user IDs, third-party certifications)
must be in the program's listing.
"""

import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import time
import unittest

import srlmtest

DATA = srlmtest.TEST_DATA
# The trust fields of the colon rows (validity letter, LID, ownertrust
# letter) and the notes of the validity queries are the trust database's;
# they are checked on rings with known certification graphs in
# tests/cli/test_trust*.py, and set aside here.
TRUST_NOTE = re.compile(r"^srlm: (key [0-9A-F]{8}\.\d+: (expired at .*|trust check failed: .*)"
                        r"|Ooops, no user ids|NOTE: secret key [0-9A-F]{8} is NOT protected\."
                        r"|key [0-9A-F]{8}: secret key without public key - skipped)$")


def without_trust_fields(out):
    rows = []
    for row in out.split(b"\n"):
        f = row.split(b":")
        if f[0] in (b"pub", b"sub") and len(f) > 9:
            f[1], f[7] = b"?", b""
            if f[0] == b"pub":
                f[8] = b""
        rows.append(b":".join(f))
    return b"\n".join(rows)
LETTERS = {1: "R", 2: "r", 3: "s", 16: "g", 17: "D", 20: "G"}
PUBKEY_ALGOS = (16, 17, 20)  # what the system can verify with
KNOWN_ALGOS = (1, 2, 3, 16, 17, 20)  # what the packet parser has MPI counts for
DIGEST_ALGOS = (1, 2, 3)
# What the sha2 and rsa extension modules add.
MODULE_PUBKEY_ALGOS = (1, 2, 3)
MODULE_DIGEST_ALGOS = (8, 9, 10, 11)
BUILD = os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build"))
LISTED_CLASSES = (0x10, 0x11, 0x12, 0x13, 0x18, 0x20, 0x30)

# Public keyrings and, for secret ones, the public keyring that holds the
# same keys (the signers' user ids come from the public side).
PUBLIC_RINGS = [
    ("keys", "pubring.pgp"), ("keys", "pubring-tampered.pgp"),
    ("keys", "pubring-foreign-cert.pgp"), ("keys", "mallory.pub.pgp"),
    ("keys", "v3-rsa-oscar.pgp"), ("keys", "v3-dsa-vera.pgp"),
    ("sq", "sq-ring.pgp"), ("sq", "sq-rsa3k.pub.pgp"), ("sq", "sq-cv25519.pub.pgp"),
    ("pgpy", "pgpy-ring.pgp"), ("pgpy", "pgpy-dsa.pub.pgp"), ("pgpy", "pgpy-rsa.pub.pgp"),
    ("modules", "modules-ring.pgp"), ("modules", "pgpy-rsa2k-tampered.pub.pgp"),
    ("modules", "sq-rsa4k.pub.pgp"), ("modules", "pgpy-dsa.pub.pgp"),
]
# The keyrings with signatures that only the extension modules can check.
MODULE_RINGS = [
    ("keys", "v3-rsa-oscar.pgp"), ("sq", "sq-rsa3k.pub.pgp"), ("pgpy", "pgpy-ring.pgp"), ("pgpy", "pgpy-rsa.pub.pgp"),
    ("modules", "modules-ring.pgp"), ("modules", "pgpy-rsa2k-tampered.pub.pgp"),
    ("modules", "sq-rsa4k.pub.pgp"), ("modules", "pgpy-dsa.pub.pgp"),
]
SECRET_RINGS = [
    ("keys", "secring.pgp", "pubring.pgp"),
    ("sq", "sq-rsa3k.sec.pgp", "sq-rsa3k.pub.pgp"),
    ("sq", "sq-cv25519.sec.pgp", "sq-cv25519.pub.pgp"),
    ("pgpy", "pgpy-dsa.sec.pgp", "pgpy-dsa.pub.pgp"),
    ("pgpy", "pgpy-rsa.sec.pgp", "pgpy-rsa.pub.pgp"),
    ("modules", "pgpy-rsa2k.sec.pgp", "pgpy-rsa2k.pub.pgp"),
]


def facts(setname, name):
    with open(os.path.join(DATA, setname, "facts.json")) as f:
        return json.load(f)["files"][name]


def all_facts(setname):
    with open(os.path.join(DATA, setname, "facts.json")) as f:
        return json.load(f)["files"]


def day(stamp):
    return time.strftime("%Y-%m-%d", time.gmtime(stamp))


def asctime_utc(stamp):
    # The C locale's "%c %Z" with TZ=UTC, as the harness runs the program.
    t = time.gmtime(stamp)
    return time.strftime("%a %b ", t) + "%2d" % t.tm_mday + time.strftime(" %H:%M:%S %Y UTC", t)


def escaped(text):
    """User id octets with control characters escaped as the listing does."""
    out = []
    names = {0x0A: "n", 0x0D: "r", 0x0C: "f", 0x0B: "v", 0x08: "b", 0x00: "0"}
    for b in text.encode():
        if b < 0x20 or b == 0x7F:
            out.append("\\" + names.get(b, "x%02x" % b))
        else:
            out.append(chr(b))
    return "".join(out)


def unknown_secret_key_id(key):
    """Key ID and fingerprint of a secret key of an algorithm the system
    does not know: with no MPI counts for it, the fingerprint covers the
    v4 header fields alone."""
    body = bytes([4]) + struct.pack(">I", key["created"]) + bytes([key["algo"]])
    fpr = hashlib.sha1(b"\x99" + struct.pack(">H", len(body)) + body).hexdigest().upper()
    return fpr[-16:], fpr


def merged_expiry(k, sigs, primary_keyid):
    """The expiry a key gets from its self-signatures: for a v4 key the key
    expiry subpacket of the newest signature of class 0x10 to 0x30 by the
    primary key among those that follow it (up to the next subkey); a v3
    key keeps the validity period of its packet."""
    if k["version"] < 4:
        return k.get("expires")
    best = None
    for s in sigs:
        if 0x10 <= int(s["class"], 16) <= 0x30 and s["version"] >= 4 and \
                s["issuer"] == primary_keyid and (best is None or s["created"] > best["created"]):
            best = s
    if best is None:
        return None
    after = best.get("key_expires_after")
    return k["created"] + after if after is not None else None


class Key:
    """What the listing shows of a primary key or subkey, from its facts."""

    def __init__(self, f, secret, primary=None):
        self.algo = f["algo"]
        self.bits = f["bits"] or 0  # no size for an algorithm without MPI counts
        self.created = f["created"]
        if secret and self.algo not in LETTERS:
            self.keyid, self.fpr = unknown_secret_key_id(f)
        else:
            self.keyid, self.fpr = f["keyid"], f["fingerprint"]
        # Self-signatures are told by the primary key's id as computed here
        # (which for a secret key of an unknown algorithm is not the one in
        # its signatures).
        self.expires = merged_expiry(f, f["signatures"], (primary or self).keyid)
        self.letter = LETTERS.get(self.algo, "?")


def keyblock_nodes(key):
    """The nodes of a keyblock in keyring order: signatures on the primary
    key, each user id with its signatures, each subkey with its own."""
    sigs = key["signatures"]
    nodes = [("key", key)] + [("sig", s) for s in sigs if s["on"] == "primary key"]
    for u in key["user_ids"]:
        nodes.append(("uid", u))
        nodes += [("sig", s) for s in sigs if s["on"] == "user ID " + u]
    for sk in key["subkeys"]:
        nodes.append(("sub", sk))
        nodes += [("sig", s) for s in sk["signatures"]]
    return nodes


class Ring:
    """The keys of one or more fixture files, for signer lookups."""

    def __init__(self, files):
        self.keys = [k for f in files for k in f["keys"]]

    def by_keyid(self, keyid):
        for k in self.keys:
            if k["keyid"] == keyid or any(sk["keyid"] == keyid for sk in k["subkeys"]):
                return k
        return None


def fpr_line(hexfpr, colons):
    if colons:
        return "fpr:::::::::%s:" % hexfpr
    if len(hexfpr) == 40:
        g = [hexfpr[i:i + 4] for i in range(0, 40, 4)]
        return "     Key fingerprint = %s  %s" % (" ".join(g[:5]), " ".join(g[5:]))
    o = [hexfpr[i:i + 2] for i in range(0, 32, 2)]
    return "     Key fingerprint = %s  %s" % (" ".join(o[:8]), " ".join(o[8:]))


def signature_status(sig, key, ring, now, modules=False):
    """(status character, error text or None, stderr lines of the check);
    with `modules`, as with the sha2 and rsa modules loaded."""
    digest, algo = sig["digest_algo"], sig["pk_algo"]
    digests = DIGEST_ALGOS + (MODULE_DIGEST_ALGOS if modules else ())
    pubkeys = PUBKEY_ALGOS + (MODULE_PUBKEY_ALGOS if modules else ())
    if digest not in digests:
        return "%", "unknown digest algorithm", []
    selfsig = sig["issuer"] == key["keyid"]
    signer = key if selfsig else ring.by_keyid(sig["issuer"])
    if signer is None:
        assert sig["verdict"] == "no key", sig
        return "?", None, []
    notes = []
    expires = merged_expiry(signer, signer["signatures"], signer["keyid"])
    if expires and expires < now:
        notes.append("srlm: NOTE: signature key expired %s" % asctime_utc(expires))
    if algo not in pubkeys:
        assert sig["verdict"] == "unsupported", sig
        return "%", "unknown pubkey algorithm", notes
    verdict = sig["verdict"]
    if verdict == "unsupported":
        # What the modules make checkable gets the peers' verdict, by the
        # same rule as the rest: an unknown critical subpacket makes it bad.
        assert modules and sig["peers"] in ("good", "bad"), sig
        critical = set(sig.get("critical", [])) - HANDLED_SUBPACKETS
        verdict = "bad" if critical else sig["peers"]
    if sig.get("critical") and sig["peers"] == "good" and verdict == "bad":
        # Valid, but with a critical subpacket the system does not know.
        return "-", None, notes + ["srlm: assuming bad signature due to an unknown critical bit"]
    return {"good": "!", "bad": "-"}[verdict], None, notes


def first_uid(ring, keyid):
    k = ring.by_keyid(keyid)
    return k["user_ids"][0] if k and k["user_ids"] else "[User id not found]"


def expected_keyblock(key, secret, ring, colons, sigs, check, nfpr, now, merged=True,
                      modules=False):
    """Lines of stdout and stderr for one keyblock, from the listing formats."""
    out, err = [], []
    pk = Key(key, secret)
    tl = "" if secret else "?"  # no trust database: the letter of an error

    def expiry(k):
        return day(k.expires) if k.expires else ""

    if colons:
        if secret:
            line = "sec::%d:%d:%s:%s:%s:::" % (pk.bits, pk.algo, pk.keyid, day(pk.created), expiry(pk))
        else:
            line = "pub:%s:%d:%d:%s:%s:%s:::" % (tl, pk.bits, pk.algo, pk.keyid, day(pk.created),
                                                expiry(pk))
    else:
        line = "%s  %4d%s/%s %s " % ("sec" if secret else "pub", pk.bits, pk.letter,
                                     pk.keyid[8:], day(pk.created))
    done = False

    def end_line(tail):
        nonlocal line, done
        if not done:
            out.append(line + tail)
            if nfpr:
                out.append(fpr_line(pk.fpr, colons))
            done = True

    for kind, item in keyblock_nodes(key)[1:]:
        if kind == "uid":
            text = escaped(item) + (":" if colons else "")
            if done:
                out.append(("uid:::::::::" if colons else "uid" + " " * 28) + text)
            else:
                end_line(text)
        elif kind == "sub":
            end_line("")
            sk = Key(item, secret, pk)
            if not merged and not secret and item["version"] >= 4:
                sk.expires = None  # a lookup by name merges the primary key only
            if colons:
                if secret:
                    out.append("ssb::%d:%d:%s:%s:%s:::" % (sk.bits, sk.algo, sk.keyid,
                                                          day(sk.created), expiry(sk)))
                else:
                    out.append("sub:%s:%d:%d:%s:%s:%s:::" % (tl, sk.bits, sk.algo, sk.keyid,
                                                            day(sk.created), expiry(sk)))
            else:
                out.append("%s  %4d%s/%s %s" % ("ssb" if secret else "sub", sk.bits, sk.letter,
                                                sk.keyid[8:], day(sk.created)))
            if nfpr > 1:
                out.append(fpr_line(sk.fpr, colons))
        elif kind == "sig" and sigs:
            cls = int(item["class"], 16)
            end_line({0x20: "[revoked]", 0x18: "[key binding]"}.get(cls, ""))
            if cls not in LISTED_CLASSES:
                out.append("sig::::::::::%02x:" % cls if colons else
                           "sig" + " " * 29 + "[unexpected signature class 0x%02x]" % cls)
                continue
            word = "rev" if cls in (0x20, 0x30) else "sig"
            status, text, notes = " ", None, []
            if check and not secret:
                status, text, notes = signature_status(item, key, ring, now, modules)
            err += notes
            if status == "%":
                who = "[%s] " % text
            elif status == "?":
                who = ""
            else:
                who = escaped(first_uid(ring, item["issuer"]))
            date = day(item["created"])
            if colons:
                out.append("%s:%s:::%s:%s::::%s:%02x:" % (word, status.strip(), item["issuer"],
                                                          date, who, cls))
            else:
                out.append("%s%s       %s %s  %s" % (word, status, item["issuer"][8:], date, who))
    if not done:
        end_line(":" if colons else "")
    return out, err


# The listing runs compared for every keyring: words, and what they ask for.
RUNS = [
    (["--list-keys"], dict(sigs=False, check=False, nfpr=0)),
    (["--list-sigs"], dict(sigs=True, check=False, nfpr=0)),
    (["--check-sigs"], dict(sigs=True, check=True, nfpr=0)),
    (["--fingerprint"], dict(sigs=False, check=False, nfpr=1)),
    (["--fingerprint", "--fingerprint", "--check-sigs"], dict(sigs=True, check=True, nfpr=2)),
]


# The packet parser's note on each reading of a signature with a critical
# subpacket it does not know. How often a keyring's packets are read
# depends on the key lookups, so only its presence is compared.
PARSER_NOTE = re.compile(r"^srlm: subpacket of type \d+ has critical bit set$")


HANDLED_SUBPACKETS = {2, 3, 4, 9, 11, 16, 21, 22}


def has_unknown_critical(keys):
    return any(set(s.get("critical", [])) - HANDLED_SUBPACKETS
               for k in keys for s in k["signatures"] + [x for sk in k["subkeys"]
                                                         for x in sk["signatures"]])


def unknown_algo_notes(files):
    """With -v the parser notes once per algorithm that it cannot handle
    it, at the first packet (key or signature) that uses it."""
    seen = []
    for f in files:
        for key in f["keys"]:
            for kind, item in keyblock_nodes(key):
                algo = item.get("algo", item.get("pk_algo")) if isinstance(item, dict) else None
                if algo is not None and algo not in KNOWN_ALGOS and algo not in seen:
                    seen.append(algo)
    return ["srlm: can't handle public key algorithm %d" % a for a in seen]


def text(lines):
    return "".join(l + "\n" for l in lines).encode()


class FixtureListingTest(srlmtest.TestCase):

    def check_listing(self, r, rc, out, err, keys, colons=False):
        if colons:
            trust = [l for l in r.err_lines if TRUST_NOTE.match(l)]
            rc = 2 if any("trust check failed" in l for l in trust) else rc
            r.out = without_trust_fields(r.out)
            r.err = "".join(l + "\n" for l in r.err_lines if not TRUST_NOTE.match(l)).encode()
        self.check(r, rc=rc, out=out)
        notes = [l for l in r.err_lines if PARSER_NOTE.match(l)]
        self.assertEqual([l for l in r.err_lines if not PARSER_NOTE.match(l)], err, r)
        self.assertEqual(bool(notes), has_unknown_critical(keys), r)

    def install(self, setname, name, secret=False):
        dest = os.path.join(self.sarlohome, "secring.srl" if secret else "pubring.srl")
        shutil.copyfile(os.path.join(DATA, setname, name), dest)
        return dest

    def expect_all(self, paths_and_files, ring, colons, secret=False, modules=False, **what):
        out, err = [], []
        now = time.time()
        for path, f in paths_and_files:
            if f["keys"]:
                out += [path, "-" * len(path)]
            for key in f["keys"]:
                o, e = expected_keyblock(key, secret, ring, colons, now=now, modules=modules,
                                         **what)
                out += o
                err += e
        return text(out), err

    def check_runs(self, label, words_extra, paths_and_files, ring, runs=RUNS, secret=False,
                   modules=False):
        for words, what in runs:
            for colons in (False, True):
                with self.subTest(ring=label, words=words, colons=colons):
                    out, err = self.expect_all(paths_and_files, ring, colons, secret=secret,
                                               modules=modules, **what)
                    if "-v" in words:
                        err[0:0] = unknown_algo_notes([f for _, f in paths_and_files])
                    if colons:
                        # The keys are in the trust database beforehand.
                        u = self.run_srlm("--batch", *words_extra, "--update-trustdb")
                        self.assertIn(u.rc, (0, 2), u)
                    r = self.run_srlm("--batch", *(["--with-colons"] if colons else []),
                                      *words_extra, *words)
                    self.check_listing(r, 0, out, err,
                                       [k for _, f in paths_and_files for k in f["keys"]],
                                       colons=colons)

    def test_public_keyrings(self):
        for setname, name in PUBLIC_RINGS:
            f = facts(setname, name)
            path = self.install(setname, name)
            self.check_runs(name, [], [(path, f)], Ring([f]))

    def module_words(self):
        """--load-extension for private copies of the built sha2 and rsa
        modules (the loader refuses a build tree that others may write)."""
        d = self.path("modules")
        os.mkdir(d, 0o755)
        words = []
        for name in ("sha2", "rsa"):
            shutil.copyfile(os.path.join(BUILD, name), os.path.join(d, name))
            os.chmod(os.path.join(d, name), 0o755)
            words += ["--load-extension", os.path.join(d, name)]
        return words

    def test_public_keyrings_with_the_extension_modules(self):
        # RSA keys and SHA-2 signatures of sq and pgpy check "!" (or "-" where
        # the peers found them bad or a critical subpacket is unknown).
        words = self.module_words()
        for setname, name in MODULE_RINGS:
            f = facts(setname, name)
            path = self.install(setname, name)
            self.check_runs(name, words, [(path, f)], Ring([f]), runs=RUNS[1:3], modules=True)

    def test_a_second_keyring_holds_the_missing_signer(self):
        # Mallory's certification shows "?" until Mallory's key is on a
        # keyring; then it verifies.
        f = facts("keys", "pubring-foreign-cert.pgp")
        m = facts("keys", "mallory.pub.pgp")
        path = self.install("keys", "pubring-foreign-cert.pgp")
        mallory = self.path("mallory.srl")
        shutil.copyfile(os.path.join(DATA, "keys", "mallory.pub.pgp"), mallory)
        f = json.loads(json.dumps(f))
        changed = 0
        for s in f["keys"][1]["signatures"]:
            if s["issuer"] == m["keys"][0]["keyid"]:
                s["verdict"] = "good"  # "good with keys/mallory.pub.pgp"
                changed += 1
        self.assertEqual(changed, 1)
        self.check_runs("foreign+mallory", ["--keyring", mallory], [(path, f), (mallory, m)],
                        Ring([f, m]), runs=RUNS[2:3])

    def test_secret_keyrings(self):
        runs = [(["--list-secret-keys"], dict(sigs=False, check=False, nfpr=0)),
                (["--list-secret-keys", "-v"], dict(sigs=True, check=False, nfpr=0)),
                (["--list-secret-keys", "--fingerprint", "--fingerprint"],
                 dict(sigs=False, check=False, nfpr=2))]
        for setname, name, pubname in SECRET_RINGS:
            f = facts(setname, name)
            path = self.install(setname, name, secret=True)
            self.install(setname, pubname)
            self.check_runs(name, [], [(path, f)], Ring([facts(setname, pubname)]), runs=runs,
                            secret=True)

    def test_by_name(self):
        # Each key by its long key id, by fingerprint and by its first user
        # id alone; the keyblock prints without a keyring heading.
        for setname, name in PUBLIC_RINGS:
            f = facts(setname, name)
            self.install(setname, name)
            ring = Ring([f])
            now = time.time()
            for key in f["keys"]:
                names = ["0x" + key["keyid"], "0x" + key["fingerprint"]]
                if len(key["fingerprint"]) == 32:
                    names = ["0x" + key["fingerprint"]]  # a v3 RSA key id is not in its fingerprint
                for n in names:
                    with self.subTest(ring=name, name=n):
                        o, e = expected_keyblock(key, False, ring, False, True, True, 1, now,
                                                 merged=False)
                        r = self.run_srlm("--batch", "--fingerprint", "--check-sigs", n)
                        self.check_listing(r, 0, text(o), e, f["keys"])
                    if key["user_ids"]:
                        uid = "=" + key["user_ids"][0]
                        with self.subTest(ring=name, name=uid):
                            o, e = expected_keyblock(key, False, ring, False, False, False, 0,
                                                     now, merged=False)
                            r = self.run_srlm("--batch", "--list-keys", uid)
                            self.check_listing(r, 0, text(o), e, f["keys"])

    def test_facts_give_the_packet_order(self):
        # The order the expectations assume is the file's packet order.
        tags = {"key": 6, "sub": 14, "uid": 13, "sig": 2}
        for setname, name in PUBLIC_RINGS + [(s, n) for s, n, _ in SECRET_RINGS]:
            f = facts(setname, name)
            secret = f["keys"][0]["packet"] == "secret key"
            seq = []
            for key in f["keys"]:
                for kind, _ in keyblock_nodes(key):
                    t = tags[kind]
                    seq.append({6: 5, 14: 7}.get(t, t) if secret else t)
            self.assertEqual(seq, f["packet_sequence"], name)


# The shared fixtures (tests/data/shared, a copy of the development
# fixtures): the listing their README describes, key by key.
SHARED_CHECK = """\
pub  1024D/D46EFDD2 2004-01-10 Ivan Example <ivan@example.net>
     Key fingerprint = A390 2513 DD88 6E35 D773  9046 389F 5391 D46E FDD2
sig!       D46EFDD2 2004-01-10  Ivan Example <ivan@example.net>
sig!       88E894C8 2004-02-05  Judy Example <judy@example.net>
sig!       5A763B61 2004-02-06  Ken Example <ken@example.net>
sub  1024g/97DDC2C7 2004-01-10
     Key fingerprint = D77D 17C2 AD0A 9E6F 2A8A  5593 C812 0090 97DD C2C7
sig!       D46EFDD2 2004-01-10  Ivan Example <ivan@example.net>
pub  1024D/88E894C8 2004-01-11 Judy Example <judy@example.net>
     Key fingerprint = B6DC 913E 9A19 FF0B 26F0  BD9A C90F B4AC 88E8 94C8
sig!       88E894C8 2004-01-11  Judy Example <judy@example.net>
sub  1024g/4477BF9E 2004-01-11
     Key fingerprint = A634 7657 CE78 1F13 AC82  1602 D787 D9DA 4477 BF9E
sig!       88E894C8 2004-01-11  Judy Example <judy@example.net>
pub  1024D/5A763B61 2004-01-12 Ken Example <ken@example.net>
     Key fingerprint = AEA8 0AFA 33A4 FC92 D549  3218 5B65 04F0 5A76 3B61
sig!       5A763B61 2004-01-12  Ken Example <ken@example.net>
uid                            Ken Example (office) <ken@office.example.net>
sig!       5A763B61 2004-02-01  Ken Example <ken@example.net>
sub  1024g/8B59C9AC 2004-01-12
     Key fingerprint = 95AE 1CA5 448E A42D 9EBE  396A 9A81 A96B 8B59 C9AC
sig!       5A763B61 2004-01-12  Ken Example <ken@example.net>
"""

SHARED_SECRET_COLONS = """\
sec::1024:17:389F5391D46EFDD2:2004-01-10::::Ivan Example <ivan@example.net>:
ssb::1024:16:C812009097DDC2C7:2004-01-10::::
sec::1024:17:C90FB4AC88E894C8:2004-01-11::::Judy Example <judy@example.net>:
ssb::1024:16:D787D9DA4477BF9E:2004-01-11::::
"""


class SharedFixtureTest(srlmtest.TestCase):

    def test_public_keyring_checks_as_described(self):
        path = os.path.join(self.sarlohome, "pubring.srl")
        shutil.copyfile(os.path.join(DATA, "shared", "keys", "pubring.pgp"), path)
        r = self.run_srlm("--batch", "--check-sigs", "--fingerprint", "--fingerprint")
        self.check(r, rc=0, out=("%s\n%s\n" % (path, "-" * len(path))).encode() +
                   SHARED_CHECK.encode(), err=[])

    def test_secret_keyring_lists_as_described(self):
        path = os.path.join(self.sarlohome, "secring.srl")
        shutil.copyfile(os.path.join(DATA, "shared", "keys", "secring.pgp"), path)
        r = self.run_srlm("--batch", "--with-colons", "--list-secret-keys")
        # Opening the trust database looks for the user's own keys; their
        # public keys are not on this test's (empty) public keyring.
        self.check(r, rc=0, out=("%s\n%s\n" % (path, "-" * len(path))).encode() +
                   SHARED_SECRET_COLONS.encode(), err=[
                       "srlm: NOTE: secret key D46EFDD2 is NOT protected.",
                       "srlm: key D46EFDD2: secret key without public key - skipped",
                       "srlm: key 88E894C8: secret key without public key - skipped"])


def have(tool):
    return shutil.which(tool) is not None


def sq_inspect(path, when):
    """What `sq inspect --certifications` reports per certificate:
    fingerprint, size and creation date of the primary key, subkeys with
    theirs, and per user id the (certifier key id, date) pairs."""
    argv = ["sq", "inspect", "--certifications", path]
    if when != "now":
        argv = ["faketime", when] + argv
    out = subprocess.run(argv, capture_output=True, check=True).stdout.decode()
    certs = []
    for block in out.split("OpenPGP Certificate.")[1:]:
        cert = {"keys": [], "uids": {}}
        uid = None
        key = None
        for line in block.splitlines():
            m = re.match(r"\s*(Fingerprint|Subkey): ([0-9A-F]{40})$", line)
            if m:
                key = {"fpr": m.group(2)}
                cert["keys"].append(key)
                uid = None
                continue
            m = re.match(r"\s*Public-key size: (\d+) bits", line)
            if m and key is not None:
                key["bits"] = int(m.group(1))
            m = re.match(r"\s*Creation time: (\d{4}-\d\d-\d\d)", line)
            if m and key is not None and uid is None and "date" not in key:
                key["date"] = m.group(1)
            m = re.match(r"\s*UserID: (.*)$", line)
            if m:
                uid = m.group(1)
                cert["uids"][uid] = []
                key = None
                continue
            m = re.match(r"\s*Certification: Creation time: (\d{4}-\d\d-\d\d)", line)
            if m and uid is not None:
                cert["uids"][uid].append([m.group(1), None])
            m = re.match(r"\s*Alleged certifier: ([0-9A-F]{16})", line)
            if m and uid is not None and cert["uids"][uid]:
                cert["uids"][uid][-1][1] = m.group(1)
        certs.append(cert)
    return certs


def srlm_colons(records):
    """The same facts from the program's colon listing with signatures and
    all fingerprints."""
    certs = []
    for rec in records:
        f = rec.split(":")
        if f[0] == "pub":
            cert = {"keys": [], "uids": {}}
            certs.append(cert)
            cert["keys"].append({"bits": int(f[2]), "date": f[5]})
            uid = f[9] if f[9] not in ("", "[revoked]", "[key binding]") else None
            if uid:
                cert["uids"][uid] = []
        elif f[0] == "sub":
            certs[-1]["keys"].append({"bits": int(f[2]), "date": f[5]})
            uid = None
        elif f[0] == "fpr":
            certs[-1]["keys"][-1]["fpr"] = f[9]
        elif f[0] == "uid":
            uid = f[9]
            certs[-1]["uids"][uid] = []
        elif f[0] in ("sig", "rev") and uid is not None and f[4]:
            certs[-1]["uids"][uid].append([f[5], f[4]])
    return certs


class PeerListingTest(srlmtest.TestCase):

    @unittest.skipUnless(have("sq") and have("faketime"), "sq and faketime are needed")
    def test_sq_reports_nothing_the_listing_lacks(self):
        for setname, name in PUBLIC_RINGS:
            f = facts(setname, name)
            if any(k["version"] < 4 for k in f["keys"]):
                continue  # sq does not read version 3 keys
            with self.subTest(ring=name):
                src = os.path.join(DATA, setname, name)
                peer = sq_inspect(src, f["sq_inspect"]["time"])
                shutil.copyfile(src, os.path.join(self.sarlohome, "pubring.srl"))
                r = self.run_srlm("--batch", "--with-colons", "--list-sigs", "--fingerprint",
                                  "--fingerprint")
                self.assertIn(r.rc, (0, 2), r)
                ours = srlm_colons(r.out.decode().splitlines()[2:])
                self.assertEqual(len(ours), len(peer))
                ours_by_fpr = {c["keys"][0]["fpr"]: c for c in ours}
                fpr_prefixes = {k["fingerprint"][:16]: k["keyid"] for s2 in ("keys", "sq", "pgpy", "modules")
                                for f2 in all_facts(s2).values() for k in f2.get("keys", [])}
                for cert in peer:
                    mine = ours_by_fpr[cert["keys"][0]["fpr"]]
                    by_fpr = {k["fpr"]: k for k in mine["keys"]}
                    # sq hides subkeys its policy rejects; every one it
                    # shows is ours, with the same size and date (sq gives
                    # no size for curves: the system has 0 bits for them).
                    for k in cert["keys"]:
                        self.assertIn(k["fpr"], by_fpr)
                        self.assertEqual(k["date"], by_fpr[k["fpr"]]["date"])
                        if "bits" in k and by_fpr[k["fpr"]]["bits"]:
                            self.assertEqual(k["bits"], by_fpr[k["fpr"]]["bits"])
                    self.assertEqual(sorted(cert["uids"]), sorted(mine["uids"]))
                    for uid, pairs in cert["uids"].items():
                        for date, certifier in pairs:
                            # sq 0.27 names a certifier given by an issuer
                            # fingerprint subpacket by the first 16 digits
                            # of that fingerprint.
                            certifier = fpr_prefixes.get(certifier, certifier)
                            self.assertIn([date, certifier], mine["uids"][uid], (name, uid))


if __name__ == "__main__":
    srlmtest.main()
