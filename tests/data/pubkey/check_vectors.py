#!/usr/bin/python3
"""Checks public-key results independently of the program's code.

  /usr/bin/python3 tests/data/pubkey/check_vectors.py FILE

FILE has the format of vectors.txt (see make_vectors.py): [DSA] vectors
(P, Q, G, Y; H, R, S) are verified with Python's `cryptography` (OpenSSL)
as signatures on the SHA-1 digest H (keys of sizes OpenSSL does not take,
such as p of 512 bits, by the FIPS 186 formulas with Python's pow); [ELG-ENC] vectors (P, G, Y, X; M, A,
B) are decrypted with x and must give M; [ELG-SIG] vectors (P, G, Y; H, A,
B) must satisfy 0 < A < P and g^H = y^A A^B (mod p), computed with Python's
pow. Prints one line per failing vector and a summary; the exit code is 0
when every vector passed and there was at least one.
"""
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives.asymmetric.utils import Prehashed, encode_dss_signature


def read_vectors(path):
    """Yields (section, values, line number) for each vector of the file."""
    section, values, fields, start = None, {}, set(), 0
    with open(path) as f:
        lines = f.read().split("\n") + [""]
    for number, line in enumerate(lines, 1):
        line = line.strip()
        if line.startswith("#"):
            continue
        if line.startswith("["):
            section, values, fields = line.strip("[]"), {}, set()
        elif "=" in line:
            name, value = (part.strip() for part in line.split("=", 1))
            values[name] = int(value, 16)
            fields.add(name)
            start = start or number
        elif fields & {"S", "B"}:
            yield section, dict(values), start
            fields, start = set(), 0
        else:
            fields, start = set(), 0


def check_dsa(v):
    p, q, g, y, h, r, s = (v[n] for n in "PQGYHRS")
    if p.bit_length() not in (1024, 2048, 3072, 4096) or q.bit_length() != 160:
        # Sizes OpenSSL refuses (DSA keys of 512 to 1023 bits): FIPS 186
        # verification written out.
        if not (0 < r < q and 0 < s < q):
            return False
        w = pow(s, -1, q)
        return pow(g, h * w % q, p) * pow(y, r * w % q, p) % p % q == r
    key = dsa.DSAPublicNumbers(y, dsa.DSAParameterNumbers(p, q, g)).public_key()
    try:
        key.verify(encode_dss_signature(r, s), h.to_bytes(20, "big"), Prehashed(hashes.SHA1()))
        return True
    except InvalidSignature:
        return False


def check_elg_enc(v):
    p, a, b = v["P"], v["A"], v["B"]
    return 0 < a < p and b * pow(pow(a, v["X"], p), -1, p) % p == v["M"]


def check_elg_sig(v):
    p, a, b = v["P"], v["A"], v["B"]
    return 0 < a < p and pow(v["G"], v["H"], p) == pow(v["Y"], a, p) * pow(a, b, p) % p


CHECKS = {"DSA": check_dsa, "ELG-ENC": check_elg_enc, "ELG-SIG": check_elg_sig}


def main(path):
    counts = {name: 0 for name in CHECKS}
    failed = 0
    for section, values, line in read_vectors(path):
        counts[section] += 1
        if not CHECKS[section](values):
            print("%s:%d: %s vector fails" % (path, line, section))
            failed += 1
    total = sum(counts.values())
    print("%d vectors (%s), %d failed" % (
        total, ", ".join("%s %d" % item for item in counts.items()), failed))
    return 0 if total and not failed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
