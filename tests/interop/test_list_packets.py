"""--list-packets against independent readers of the same files: the packet
sequence and lengths equal those pgpdump reports (run here on each file)
and those recorded in the fixtures' facts (read by the fixture tools and
checked against sq, pgpy and pgpdump); the fields of every key, user id,
signature and literal packet equal the recorded facts."""

import json
import os
import re
import shutil
import subprocess
import unittest

import srlmtest

DATA = srlmtest.TEST_DATA
SETS = ("keys", "messages", "pgpy", "sq", "modules")
KNOWN_ALGOS = (1, 2, 3, 16, 17, 20)

# A clear-signed text whose armor header names a SHA-2 digest is read with
# the sha2 module loaded (without it the armor reader refuses the header:
# test_verify.py); it is not a packet question.

# pgpdump 0.34 faults the fixture notes record: it reads every v3 key
# packet as RSA (a v3 DSA key lists as garbage after its first packet), it
# stops after sq's unprotected EdDSA secret key, and it does not descend
# into compressed data inside compressed data. For these files only the
# packets it reads before going wrong are compared with it; the facts
# cover the rest.
PGPDUMP_PREFIX_ONLY = {
    "keys/v3-dsa-vera.pgp": 1,
    "sq/sq-cv25519.sec.pgp": 1,
    "messages/nested-compressed.pgp": 2,
}

# The shared fixture set has no facts file; its README gives each packet
# sequence (a list after tag 8 or 9 is what the packet holds).
SHARED_SEQUENCES = {
    "keys/pubring.pgp": [6, 13, 2, 2, 2, 14, 2, 6, 13, 2, 14, 2, 6, 13, 2, 13, 2, 14, 2],
    "keys/ivan.pub.asc": [6, 13, 2, 2, 2, 14, 2],
    "keys/judy.pub.asc": [6, 13, 2, 14, 2],
    "keys/ken.pub.asc": [6, 13, 2, 13, 2, 14, 2],
    "keys/secring.pgp": [5, 13, 2, 7, 2, 5, 13, 2, 7, 2],
    "keys/judy.sec-usage254.pgp": [5, 13, 2, 7, 2],
    "messages/ivan-note-sha1-zip.pgp": [8, 4, 11, 2],
    "messages/blob.bin.judy-sha1.sig": [2],
    "messages/blob.bin.judy-sha1.asc": [2],
    "messages/memo-ivan-sha1-clear.asc": [2],
    "messages/enc-pk-cast5-judy.pgp": [1, 9],
    "messages/enc-sk-s2k3-sha1-3des.pgp": [3, 9],
}

# Encrypted messages are listed here without the recipient's secret key
# (the home directory is empty) and, in batch mode, without asking for a
# passphrase: the listing shows the outer packets, and the run ends with
# the error of the one that could not be opened (decryption: test_decrypt.py).
ENCRYPTED = {
    "shared/messages/enc-pk-cast5-judy.pgp": (2, [
        "srlm: encrypted for key 4477BF9E, not available",
        "srlm: decryption failed: secret key not available"]),
    "shared/messages/enc-sk-s2k3-sha1-3des.pgp": (2, [
        "srlm: fatal: Can't query password in batchmode"]),
    "sq/sq-note.enc-zip.pgp": (2, ["srlm: public key decryption failed: unknown pubkey algorithm"]),
}

DEBUG_LINE = re.compile(rb"parse_packet\(iob=\d+\): type=(\d+) length=(\d+)")
PGPDUMP_HEAD = re.compile(r"^(Old|New): .*\(tag (\d+)\)(?:\((\d+) bytes\))?( partial start)?")
PGPDUMP_PART = re.compile(r"^New: \t\((\d+) bytes\) partial (continue|end)")


def pgpdump_packets(path):
    """(tag, length) per packet as pgpdump lists them; partial bodies are
    summed and marked with a negative length, tag 8 has no length (None)."""
    out = subprocess.run(["pgpdump", path], capture_output=True, check=False).stdout
    packets = []
    for line in out.decode("utf-8", "replace").splitlines():
        m = PGPDUMP_HEAD.match(line)
        if m:
            length = int(m.group(3)) if m.group(3) else None
            if m.group(4):
                length = -length
            packets.append([int(m.group(2)), length])
            continue
        m = PGPDUMP_PART.match(line)
        if m and packets:
            packets[-1][1] -= int(m.group(1))
    return [tuple(p) for p in packets]


def all_fixtures():
    for s in SETS:
        with open(os.path.join(DATA, s, "facts.json")) as f:
            facts = json.load(f)["files"]
        for name, fact in sorted(facts.items()):
            yield s + "/" + name, fact
    for name in sorted(SHARED_SEQUENCES):
        yield "shared/" + name, None


class ListPacketsInteropTest(srlmtest.TestCase):
    def run_listing(self, rel, fact=None):
        words = self.extension_words(("sha2",)) if srlmtest.needs_sha2_module(fact) else []
        r = self.run_srlm("--batch", "--no-options", *words, "--debug", "1", "--list-packets",
                          os.path.join(DATA, rel))
        rc, errors = ENCRYPTED.get(rel, (0, []))
        self.assertEqual(r.rc, rc, r)
        self.assertEqual([line for line in r.err_lines if line in errors], errors, r)
        # Information is allowed (sq marks subpackets critical that this
        # system does not handle); errors are not.
        for line in r.err_lines:
            self.assertTrue(line.startswith("srlm: DBG: ") or line in errors or
                            re.match(r"srlm: subpacket of type \d+ has critical bit set$", line),
                            (rel, line))
        seq = [(int(t), int(n)) for t, n in DEBUG_LINE.findall(r.err)]
        return r.out, seq

    @staticmethod
    def without_cleartext_frame(rel, seq, fact):
        # The armor filter hands a clear-signed text on as one-pass
        # signatures and a literal packet, which other readers do not show.
        cleartext = (fact or {}).get("cleartext") or rel.endswith("-clear.asc") or \
            rel.endswith("clear.dsa.asc")
        # One one-pass packet for each digest the "Hash:" header names.
        n = 0
        while n < len(seq) and seq[n][0] == 4:
            n += 1
        if cleartext and n and n < len(seq) and seq[n][0] == 11:
            return seq[n + 1:]
        return seq

    def test_sequence_and_lengths_match_pgpdump(self):
        if not shutil.which("pgpdump"):
            self.skipTest("pgpdump is not installed")
        for rel, fact in all_fixtures():
            with self.subTest(file=rel):
                _, seq = self.run_listing(rel, fact)
                seq = self.without_cleartext_frame(rel, seq, fact)
                theirs = pgpdump_packets(os.path.join(DATA, rel))
                n = PGPDUMP_PREFIX_ONLY.get(rel)
                if n:
                    theirs = theirs[:n]
                    ours = seq[:n]
                else:
                    ours = seq
                self.assertEqual(len(ours), len(theirs), (seq, theirs))
                for (t, n_ours), (tag, n_theirs) in zip(ours, theirs):
                    self.assertEqual(t, tag, (seq, theirs))
                    if n_theirs is None:        # pgpdump gives no length for tag 8
                        continue
                    if n_theirs < 0:            # a partial body: its length is not known
                        self.assertEqual(n_ours, 0)
                    else:
                        self.assertEqual(n_ours, n_theirs, (seq, theirs))

    def test_sequence_and_lengths_match_the_facts(self):
        for rel, fact in all_fixtures():
            with self.subTest(file=rel):
                _, seq = self.run_listing(rel, fact)
                seq = self.without_cleartext_frame(rel, seq, fact)
                if fact is None:
                    self.assertEqual([t for t, _ in seq], SHARED_SEQUENCES[rel[len("shared/"):]])
                    continue
                expected = [(p["tag"], p["length"] or 0) for p in fact["packets"]]
                self.assertEqual(seq, expected)

    def test_fields_match_the_facts(self):
        for rel, fact in all_fixtures():
            if fact is None:
                continue
            with self.subTest(file=rel):
                out, _ = self.run_listing(rel, fact)
                listed = parse_listing(out.decode("latin-1"))
                self.check_signatures(listed, fact)
                self.check_keys(listed, fact)
                if "literal" in fact:
                    lits = [p for p in listed if p["kind"] == "literal"]
                    self.assertEqual(len(lits), 1)
                    lit = fact["literal"]
                    self.assertEqual((lits[0]["mode"], lits[0]["created"], lits[0]["name"]),
                                     (lit["mode"], lit["date"], lit["name"]))
                    if lits[0]["length"]:
                        self.assertEqual(lits[0]["length"], lit["length"])

    def check_signatures(self, listed, fact):
        def key(s):
            return (s["version"], int(s["class"], 16), s["pk_algo"], s["digest_algo"],
                    s["created"], s["issuer"], s["digest_start"],
                    tuple(s.get("hashed") or ()), tuple(s.get("unhashed") or ()))
        expected = [key(s) for s in fact_signatures(fact)]
        ours = []
        for p in listed:
            if p["kind"] != "signature":
                continue
            ours.append((p["version"], p["class"], p["algo"], p["digest"], p["created"],
                         p["keyid"], p["digest_start"],
                         tuple(p["hashed"]) if p["version"] == 4 else (),
                         tuple(p["unhashed"]) if p["version"] == 4 else ()))
        self.assertEqual(sorted(ours), sorted(expected))

    def check_keys(self, listed, fact):
        names = {"public key": "public", "secret key": "secret",
                 "public subkey": "public sub", "secret subkey": "secret sub"}
        mode_names = {0: "simple", 1: "salted", 3: "iter+salt"}

        def protection(algo, prot):
            # Keys of algorithms the system does not know keep their body
            # whole, protection included.
            if not prot or algo not in KNOWN_ALGOS:
                return None
            if prot["usage"] == 0:
                return ("clear",)
            self.assertIn(prot["usage"], (254, 255))
            return ("s2k", mode_names[prot["s2k_mode"]], prot["cipher"], prot["s2k_hash"],
                    prot.get("salt"), prot.get("coded_count"), prot["iv"])

        expected, uids = [], []
        for k in fact.get("keys", []):
            for key in [k] + k.get("subkeys", []):
                expires = (key.get("expires") or 0) if key["version"] < 4 else 0
                expected.append((names[key["packet"]], key["version"], key["algo"],
                                 key["created"], expires,
                                 protection(key["algo"], key.get("protection"))))
            uids += k.get("user_ids", [])
        ours = []
        for p in (p for p in listed if p["kind"] == "key"):
            if "s2k" in p:
                self.assertTrue(p.get("encrypted"))
                prot = ("s2k",) + p["s2k"] + (p.get("count"), p.get("iv"))
            elif "checksum" in p:
                prot = ("clear",)
            else:
                prot = None
            ours.append((p["which"], p["version"], p["algo"], p["created"], p["expires"], prot))
        self.assertEqual(sorted(ours, key=repr), sorted(expected, key=repr))
        ours_uids = [p["name"] for p in listed if p["kind"] == "user id"]
        self.assertEqual(sorted(ours_uids), sorted(uids))


def fact_signatures(fact):
    sigs = list(fact.get("signatures", []))
    for k in fact.get("keys", []):
        sigs += k.get("signatures", [])
        for sub in k.get("subkeys", []):
            sigs += sub.get("signatures", [])
    return sigs


def parse_listing(text):
    """The packets of a listing as dictionaries of the fields shown."""
    packets = []
    cur = None
    for line in text.splitlines():
        if line.startswith(":"):
            cur = {"head": line}
            packets.append(cur)
            m = re.match(r":(public|secret|public sub|secret sub) key packet:$", line)
            if m:
                cur.update(kind="key", which=m.group(1))
                continue
            m = re.match(r":signature packet: algo (\d+), keyid ([0-9A-F]{16})$", line)
            if m:
                cur.update(kind="signature", algo=int(m.group(1)), keyid=m.group(2),
                           hashed=[], unhashed=[])
                continue
            m = re.match(r':user id packet: "(.*)"$', line)
            if m:
                cur.update(kind="user id", name=unescape(m.group(1)))
                continue
            if line == ":literal data packet:":
                cur.update(kind="literal")
                continue
            cur["kind"] = "other"
            continue
        if cur is None:
            continue
        kind = cur.get("kind")
        if kind == "key":
            m = re.match(r"\tversion (\d+), algo (\d+), created (\d+), expires (\d+)$", line)
            if m:
                cur.update(version=int(m.group(1)), algo=int(m.group(2)),
                           created=int(m.group(3)), expires=int(m.group(4)))
            m = re.match(r"\t(simple|salted|iter\+salt) S2K, algo: (\d+), hash: (\d+)"
                         r"(?:, salt: ([0-9a-f]{16}))?$", line)
            if m:
                cur["s2k"] = (m.group(1), int(m.group(2)), int(m.group(3)), m.group(4))
            m = re.match(r"\tprotect count: (\d+)$", line)
            if m:
                cur["count"] = int(m.group(1))
            m = re.match(r"\tprotect IV:  ((?:[0-9a-f]{2} ?){8})$", line)
            if m:
                cur["iv"] = m.group(1).replace(" ", "")
            if line == "\tencrypted stuff follows":
                cur["encrypted"] = True
            if line.startswith("\tchecksum: "):
                cur["checksum"] = line.split(": ")[1]
        elif kind == "signature":
            m = re.match(r"\tversion (\d+), created (\d+), md5len (\d+), sigclass ([0-9a-f]{2})$",
                         line)
            if m:
                cur.update(version=int(m.group(1)), created=int(m.group(2)),
                           **{"class": int(m.group(4), 16)})
            m = re.match(r"\tdigest algo (\d+), begin of digest ([0-9a-f]{2}) ([0-9a-f]{2})$",
                         line)
            if m:
                cur.update(digest=int(m.group(1)), digest_start=m.group(2) + m.group(3))
            m = re.match(r"\t(critical )?(hashed )?subpkt (\d+) len", line)
            if m:
                cur["hashed" if m.group(2) else "unhashed"].append(int(m.group(3)))
        elif kind == "literal":
            m = re.match(r'\tmode (.), created (\d+), name="(.*)",$', line)
            if m:
                cur.update(mode=m.group(1), created=int(m.group(2)), name=unescape(m.group(3)))
            m = re.match(r"\traw data: (\d+) bytes$", line)
            if m:
                cur["length"] = int(m.group(1))
    return packets


def unescape(s):
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: chr(int(m.group(1), 16)), s)


if __name__ == "__main__":
    srlmtest.main()
