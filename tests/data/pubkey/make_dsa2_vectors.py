#!/usr/bin/python3
"""Writes the vectors of DSA signatures on digests longer than q.

  /usr/bin/python3 tests/data/pubkey/make_dsa2_vectors.py > tests/data/pubkey/dsa2_vectors.txt

Keys and signatures are made by Python's `cryptography` (OpenSSL), which
signs the leftmost bits of the digest, as many as q has (FIPS 186-4,
section 4.6): DSA 1024/160 with SHA-224, SHA-256 and SHA-512, and 2048 and
3072 bits (q as OpenSSL chooses it) with SHA-256 and SHA-512. Each run
draws new keys; the committed output is one such run.

Format (that of vectors.txt): `[DSA2]` starts a key, `P`, `Q`, `G`, `Y`;
then per vector `MD` (the OpenPGP digest number), `M` (the message), `R`
and `S`. Values are hexadecimal; a blank line ends a vector.
"""

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import dsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

DIGESTS = {8: hashes.SHA256, 10: hashes.SHA512, 11: hashes.SHA224}


def main():
    print(__doc__.strip().replace("\n", "\n# ").join(["# ", ""]).replace("# \n", "#\n"))
    for bits, mds in ((1024, (11, 8, 10)), (2048, (8, 10)), (3072, (8, 10))):
        key = dsa.generate_private_key(key_size=bits)
        pub = key.public_key().public_numbers()
        par = pub.parameter_numbers
        print("\n[DSA2]\n# %d bits, q of %d bits" % (bits, par.q.bit_length()))
        print("P = %X\nQ = %X\nG = %X\nY = %X" % (par.p, par.q, par.g, pub.y))
        for md in mds:
            message = ("a message signed with digest %d" % md).encode()
            r, s = decode_dss_signature(key.sign(message, DIGESTS[md]()))
            print("\nMD = %02X\nM = %s\nR = %X\nS = %X" % (md, message.hex().upper(), r, s))


main()
