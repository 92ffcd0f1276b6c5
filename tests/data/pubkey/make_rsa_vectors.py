#!/usr/bin/python3
"""Writes the RSA known-answer vectors of this folder.

  /usr/bin/python3 tests/data/pubkey/make_rsa_vectors.py > tests/data/pubkey/rsa_vectors.txt

Keys, PKCS #1 v1.5 signatures and PKCS #1 v1.5 encryptions are all made by
Python's `cryptography` (OpenSSL): keys of 1024, 2048, 3072, 4096 and 8192
bits with e = 65537 and one of 2048 bits with e = 3; signatures with MD5,
SHA-1 and the four SHA-2 digests (keys from 4096 bits on: SHA-256 and
SHA-512). Each run draws new keys; the committed output is one such run.

Format (that of vectors.txt): `[RSA]` starts a key, `N`, `E`, `D`, `P`, `Q`,
`U` its values in the OpenPGP form (p < q, u = p^-1 mod q), which stay in
force for the vectors after them. A signature vector has `MD` (the OpenPGP
digest algorithm number), `M` (the message) and `S`; an encryption vector
`M` (the plain value) and `C`. Values are hexadecimal; a blank line ends a
vector.
"""

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

DIGESTS = [(1, hashes.MD5()), (2, hashes.SHA1()), (8, hashes.SHA256()), (9, hashes.SHA384()),
           (10, hashes.SHA512()), (11, hashes.SHA224())]


def h(x):
    if isinstance(x, bytes):
        return x.hex().upper()
    return "%X" % x


def main():
    print(__doc__.strip().replace("\n", "\n# ").join(["# ", ""]))
    for bits, e in ((1024, 65537), (2048, 65537), (2048, 3), (3072, 65537), (4096, 65537),
                    (8192, 65537)):
        key = rsa.generate_private_key(public_exponent=e, key_size=bits)
        nums = key.private_numbers()
        p, q = sorted((nums.p, nums.q))
        print("\n[RSA]\n# %d bits, e = %d" % (bits, e))
        print("N = %s\nE = %s\nD = %s\nP = %s\nQ = %s\nU = %s" % (
            h(nums.public_numbers.n), h(e), h(nums.d), h(p), h(q), h(pow(p, -1, q))))
        # The large keys with the two digests of today's signatures only.
        digests = DIGESTS if bits < 4096 else [d for d in DIGESTS if d[0] in (8, 10)]
        for number, (md, algo) in enumerate(digests):
            message = ("message %d for a %d-bit key" % (number, bits)).encode()
            sig = key.sign(message, padding.PKCS1v15(), algo)
            print("\nMD = %02X\nM = %s\nS = %s" % (md, h(message), h(sig)))
        for size in (16, 32) if bits < 4096 else (32,):
            plain = bytes(range(1, size + 1))
            ct = key.public_key().encrypt(plain, padding.PKCS1v15())
            print("\nM = %s\nC = %s" % (h(plain), h(ct)))


main()
