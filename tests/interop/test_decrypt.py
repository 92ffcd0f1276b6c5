"""Messages encrypted by other implementations decrypt to exactly what was
encrypted: the shared fixtures (made by independent OpenPGP programs) and
the messages of tests/data/decrypt (ElGamal on Python integers, the tag-9
CFB of Python's cryptography; secret keys also protected by pgpy). The
test driver (tests/tools/msgtool) reads each message with the system's
session-key, unprotection and decryption code, asking for passphrases on a
pseudo-terminal, and writes the decrypted contents; the literal data packet
in them must hold the plaintext file byte for byte."""

import json
import os
import struct

import ptyrun
import srlmtest

DATA = srlmtest.TEST_DATA
DEC = os.path.join(DATA, "decrypt")
SHARED = os.path.join(DATA, "shared")
TOOL = os.path.join(os.environ.get("SRLM_BUILD_DIR", os.path.join(srlmtest.SOURCE_DIR, "build")),
                    "tests", "msgtool")

with open(os.path.join(DEC, "facts.json")) as _f:
    FACTS = json.load(_f)


def literal_data(stream):
    """The data of the one literal packet (definite length) of a decrypted
    stream, read by the rules of RFC 4880 4.2 and 5.9."""
    ctb = stream[0]
    assert ctb & 0x80, stream[:4]
    if ctb & 0x40:
        tag = ctb & 0x3F
        c = stream[1]
        if c < 192:
            n, pos = c, 2
        elif c < 224:
            n, pos = ((c - 192) << 8) + stream[2] + 192, 3
        else:
            assert c == 255
            n, pos = struct.unpack(">I", stream[2:6])[0], 6
    else:
        tag = (ctb >> 2) & 15
        ll = (1, 2, 4)[ctb & 3]
        n, pos = int.from_bytes(stream[1:1 + ll], "big"), 1 + ll
    assert tag == 11, tag
    body = stream[pos:pos + n]
    assert len(body) == n and pos + n == len(stream), (len(body), n, pos, len(stream))
    namelen = body[1]
    return body[2 + namelen + 4:]


class DecryptInteropTest(srlmtest.TestCase):

    def use_keys(self, secring):
        path = secring if os.path.isabs(secring) else os.path.join(DEC, secring)
        self.write_file(os.path.join(self.sarlohome, "secring.srl"), self.read_file(path), 0o600)
        self.write_file(os.path.join(self.sarlohome, "pubring.srl"),
                        self.read_file(os.path.join(SHARED, "keys", "pubring.pgp")))

    def decrypt(self, name, answers=()):
        t = ptyrun.PtyRun(self, [TOOL, name], env=self.env())
        for a in answers:
            t.answer(b"Enter passphrase: ", a)
        rc, out, err = t.finish()
        return srlmtest.Result([name], rc, out, err), t

    def check_plaintext(self, name, plaintext, answers=(), ring=None):
        if ring:
            self.use_keys(ring)
        r, t = self.decrypt(name, answers)
        self.assertEqual(r.rc, 0, r)
        for line in r.err_lines:
            self.assertTrue(line.startswith("msgtool: NOTE: cipher algorithm ") or
                            line == "msgtool: NOTE: secret key D46EFDD2 is NOT protected." or
                            line.startswith("msgtool: WARNING: message was encrypted with a weak") or
                            line.startswith("msgtool: encrypted for key ") or
                            line.startswith("msgtool: anonymous receiver;") or
                            line == "msgtool: okay, we are the anonymous recipient.", r)
        self.assertEqual(literal_data(r.out), self.read_file(plaintext))
        for a in answers:
            self.assertNotIn(a, t.shown + r.out + r.err)

    def test_shared_fixtures(self):
        for ring in ("judy.pgp", os.path.join(SHARED, "keys", "judy.sec-usage254.pgp")):
            with self.subTest(ring=ring):
                self.check_plaintext(os.path.join(SHARED, "messages", "enc-pk-cast5-judy.pgp"),
                                     os.path.join(SHARED, "data", "for-judy.txt"),
                                     [b"judy secret"], ring)
        self.check_plaintext(os.path.join(SHARED, "messages", "enc-sk-s2k3-sha1-3des.pgp"),
                             os.path.join(SHARED, "data", "sesame.txt"), [b"open sesame"])

    def test_public_key_messages(self):
        for name, fact in sorted(FACTS["messages"].items()):
            if not name.startswith("pk-") or not fact.get("plaintext"):
                continue
            with self.subTest(name=name):
                answers = [fact["passphrase"].encode()] if "passphrase" in fact else []
                self.check_plaintext(os.path.join(DEC, name),
                                     os.path.join(DEC, "data", fact["plaintext"]), answers,
                                     fact["keyring"] + ".pgp")

    def test_passphrase_messages(self):
        names = [n for n in sorted(FACTS["messages"]) if n.startswith(("sk-", "conv-"))]
        self.assertEqual(len(names), 9)
        for name in names:
            fact = FACTS["messages"][name]
            with self.subTest(name=name):
                self.check_plaintext(os.path.join(DEC, name),
                                     os.path.join(DEC, "data", fact["plaintext"]),
                                     [fact["passphrase"].encode()])

    def test_keys_protected_by_pgpy_and_others(self):
        rings = [n for n in sorted(FACTS["keyrings"]) if "passphrase" in FACTS["keyrings"][n]
                 and "error" not in FACTS["keyrings"][n] and n.endswith(".pgp")
                 and n != "sec-255-short.pgp"]
        self.assertEqual(len(rings), 10)
        for ring in rings:
            with self.subTest(ring=ring):
                self.check_plaintext(os.path.join(DEC, "pk-ivan-3des.pgp"),
                                     os.path.join(DEC, "data", "note.txt"), [b"ivan secret"], ring)


if __name__ == "__main__":
    srlmtest.main()
