"""Keeps the committed OpenPGP fixtures and their facts true.

For every set under tests/data (keys, messages, sq, pgpy): the files are
the ones facts.json describes (size, SHA-256), their packets read back as
recorded, pgpdump still lists them as in pgpdump/<file>.txt and with the
recorded packet tags and lengths, sq inspect reports the recorded
fingerprints and subkeys, key IDs follow from the fingerprints (and the v3
rules), and a fresh run of the fact maker over a copy of the data, with all
its independent checks (own arithmetic, cryptography, pgpy, sq under
faketime), gives the committed facts.json again.  The deterministic sets are
also regenerated and compared octet for octet.
"""

import filecmp
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import srlmtest

SCRIPTS = os.path.join(srlmtest.SOURCE_DIR, "scripts", "fixtures")
sys.path.insert(0, SCRIPTS)

import pgplib  # noqa: E402
import rmd160  # noqa: E402

PY = "/usr/bin/python3"
SETS = ("keys", "messages", "sq", "pgpy", "modules")
DATA = srlmtest.TEST_DATA


def facts(setname):
    with open(os.path.join(DATA, setname, "facts.json")) as f:
        return json.load(f)["files"]


def have(tool):
    return shutil.which(tool) is not None


def load_packets(path):
    with open(path, "rb") as f:
        raw = f.read()
    if raw.lstrip().startswith(b"-----BEGIN PGP"):
        raw = pgplib.dearmor(raw)[1]
    return pgplib.read_packets(raw)


def pgpdump_seq(text):
    out = []
    for line in text.splitlines():
        m = re.match(r"^(Old|New): .*\(tag (\d+)\)(?:\((\d+) bytes\))?", line)
        if m:
            out.append((int(m.group(2)), int(m.group(3)) if m.group(3) else None))
    return out


class FixtureFacts(srlmtest.TestCase):

    def test_files_are_those_described(self):
        import hashlib
        for s in SETS:
            described = facts(s)
            on_disk = sorted(n for n in os.listdir(os.path.join(DATA, s))
                             if os.path.isfile(os.path.join(DATA, s, n)) and not n.endswith((".md", ".json")))
            self.assertEqual(sorted(described), on_disk, s)
            for name, f in described.items():
                with open(os.path.join(DATA, s, name), "rb") as fp:
                    raw = fp.read()
                self.assertEqual(len(raw), f["size"], name)
                self.assertEqual(hashlib.sha256(raw).hexdigest(), f["sha256"], name)
                self.assertLess(len(raw), 8 * 1024, "%s is not small" % name)

    def test_packets_read_back_as_recorded(self):
        for s in SETS:
            for name, f in facts(s).items():
                got = [(p.tag, p.depth, None if (p.partial or p.indeterminate) else len(p.body))
                       for p in pgplib.walk(load_packets(os.path.join(DATA, s, name)))]
                want = [(e["tag"], e["depth"], e["length"]) for e in f["packets"]]
                self.assertEqual(got, want, name)

    @unittest.skipUnless(have("pgpdump"), "pgpdump is not installed")
    def test_pgpdump_agrees(self):
        for s in SETS:
            for name, f in facts(s).items():
                path = os.path.join(DATA, s, name)
                out = subprocess.run(["pgpdump", path], capture_output=True, env={"TZ": "UTC", "PATH": "/usr/bin:/bin"}).stdout
                with open(os.path.join(DATA, s, "pgpdump", name + ".txt"), "rb") as fp:
                    self.assertEqual(out, fp.read(), name)
                if "pgpdump_note" in f:
                    continue
                seq = pgpdump_seq(out.decode("utf-8", "replace"))
                # pgpdump does not descend into compressed data inside compressed data.
                ours = [e for e in f["packets"] if e["depth"] <= 1]
                self.assertEqual([t for t, _ in seq], [e["tag"] for e in ours], name)
                for (tag, length), e in zip(seq, ours):
                    if length is None:  # pgpdump prints no length for compressed packets
                        self.assertEqual(tag, 8, name)
                    elif e["length"] is not None:
                        self.assertEqual(length, e["length"], "%s tag %d" % (name, tag))
                    elif e.get("partial_chunks"):
                        self.assertEqual(length, e["partial_chunks"][0], name)

    @unittest.skipUnless(have("sq"), "sq is not installed")
    def test_sq_reports_the_fingerprints(self):
        checked = 0
        for s in SETS:
            for name, f in facts(s).items():
                v4 = [k for k in f.get("keys", []) if k["version"] == 4]
                if not v4:
                    continue
                # sq hides subkeys whose binding its policy rejects at the
                # time it runs, so run it at the time the facts were taken.
                when = f["sq_inspect"]["time"]
                argv = ["sq", "inspect", os.path.join(DATA, s, name)]
                if when != "now":
                    if not have("faketime"):
                        continue
                    argv = ["faketime", when] + argv
                out = subprocess.run(argv, capture_output=True).stdout.decode()
                primaries = re.findall(r"^\s*Fingerprint: ([0-9A-F]{40})", out, re.M)
                subkeys = re.findall(r"^\s*Subkey: ([0-9A-F]{40})", out, re.M)
                self.assertEqual(sorted(primaries), sorted(k["fingerprint"] for k in v4), name)
                self.assertEqual(sorted(subkeys), sorted(sk["fingerprint"] for k in v4 for sk in k["subkeys"]), name)
                checked += 1
        self.assertGreater(checked, 10)

    def test_key_ids_follow_from_the_key_packets(self):
        """Key IDs recomputed here, with pure-Python RIPEMD-160 for v3 DSA/ElGamal."""
        for s in SETS:
            for name, f in facts(s).items():
                keys = [p for p in pgplib.walk(load_packets(os.path.join(DATA, s, name))) if p.tag in (5, 6, 7, 14)]
                recorded = []
                for k in f.get("keys", []):
                    recorded.append(k)
                    recorded.extend(k["subkeys"])
                self.assertEqual(len(keys), len(recorded), name)
                for p, k in zip(keys, recorded):
                    key = pgplib.parse_key(p.body)
                    body = key.pub_body
                    self.assertEqual(k["keyid"][-8:], k["short_keyid"])
                    if key.version == 4:
                        self.assertEqual(k["keyid"], k["fingerprint"][-16:], name)
                    elif key.algo in (1, 2, 3):
                        self.assertEqual(int(k["keyid"], 16), key.pub[0] & (2**64 - 1), name)
                    else:
                        h = rmd160.PurePythonRipemd160(b"\x99" + len(body).to_bytes(2, "big") + b"\x03" + body[1:])
                        self.assertEqual(k["fingerprint"], h.hexdigest().upper(), name)
                        self.assertEqual(k["keyid"], k["fingerprint"][-16:], name)

    def test_verdicts_cover_every_kind(self):
        seen = set()
        for s in SETS:
            for name, f in facts(s).items():
                sigs = list(f.get("signatures", []))
                for k in f.get("keys", []):
                    sigs += k["signatures"] + [x for sk in k["subkeys"] for x in sk["signatures"]]
                for sig in sigs:
                    seen.add(sig["verdict"])
                    if sig["verdict"] in ("good", "bad"):
                        # at least two independent checks behind every verdict the system can reach
                        definite = [v for v in sig["checks"].values() if v in ("good", "bad")]
                        self.assertGreaterEqual(len(definite), 2, (name, sig))
        self.assertEqual(seen, {"good", "bad", "no key", "unsupported"})

    def test_ripemd160_vectors(self):
        self.assertEqual(rmd160.selftest(), [])

    @unittest.skipUnless(have("sq") and have("pgpdump") and have("faketime"), "sq, pgpdump and faketime are needed")
    def test_facts_are_made_again(self):
        """The fact maker, rerun on a copy, finds the same facts with all its peers."""
        tmp = self.path("data")
        for s in SETS:
            shutil.copytree(os.path.join(DATA, s), os.path.join(tmp, s))
        r = subprocess.run([PY, os.path.join(SCRIPTS, "make_facts.py"), tmp], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr.decode()[-3000:])
        for s in SETS:
            with open(os.path.join(tmp, s, "facts.json")) as a:
                self.assertEqual(json.load(a), json.load(open(os.path.join(DATA, s, "facts.json"))), s)
        r = subprocess.run([PY, os.path.join(SCRIPTS, "write_readmes.py"), tmp], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for s in SETS:
            self.assertTrue(filecmp.cmp(os.path.join(tmp, s, "README.md"), os.path.join(DATA, s, "README.md"),
                                        shallow=False), s)

    def test_own_sets_regenerate_identically(self):
        tmp = self.path("regen")
        r = subprocess.run([PY, os.path.join(SCRIPTS, "make_ring.py"), tmp], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        for s in ("keys", "messages"):
            made = []
            for root, _, files in os.walk(os.path.join(tmp, s)):
                made += [os.path.relpath(os.path.join(root, n), tmp) for n in files]
            self.assertTrue(made)
            for rel in made:
                self.assertTrue(filecmp.cmp(os.path.join(tmp, rel), os.path.join(DATA, rel), shallow=False), rel)

    def test_bench_generator_is_deterministic(self):
        out = self.path("bench")
        runs = []
        for _ in range(2):
            r = subprocess.run([PY, os.path.join(SCRIPTS, "benchring.py"), out, "--keys", "20", "--certs", "30"],
                               capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            runs.append(json.loads(r.stdout))
        a, b = runs
        a.pop("seconds")
        b.pop("seconds")
        self.assertEqual(a, b)
        packets = pgplib.read_packets(open(os.path.join(out, "certring-20.pgp"), "rb").read())
        self.assertEqual(len(packets), a["certring_packets"])
        self.assertEqual(sum(1 for p in packets if p.tag == 2), a["certring_signatures"])


if __name__ == "__main__":
    srlmtest.main()
