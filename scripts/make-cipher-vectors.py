#!/usr/bin/python3
"""Writes the cipher known-answer files tests/data/cipher/ecb.txt and
tests/data/cipher/cfb.txt.

Every vector is checked against (or computed by) Python's `cryptography`
package (OpenSSL), an implementation independent of this program; published
vectors are additionally kept as published and must agree with it.

    /usr/bin/python3 scripts/make-cipher-vectors.py [output-directory]

The OpenPGP resynchronisation is modelled twice: generally (after a sync the
register is the last block of IV || ciphertext, so CFB restarts with that
as its IV) and, for a sync after the 10-byte prefix, by the literal
step-by-step procedure of RFC 4880 section 13.9; the two must agree.
"""

import os
import random
import sys
import warnings

warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "cipher")

ALGOS = {
    "3DES": (algorithms.TripleDES, 24),
    "CAST5": (algorithms.CAST5, 16),
    "BLOWFISH": (algorithms.Blowfish, 16),
    "BLOWFISH160": (algorithms.Blowfish, 20),
}


def blowfish_short_key(key, data):
    """Blowfish for keys below the 4 bytes `cryptography` accepts: OpenSSL's
    own BF_set_key / BF_ecb_encrypt through ctypes."""
    import ctypes
    lib = ctypes.CDLL("libcrypto.so.3")
    schedule = ctypes.create_string_buffer(4 * (18 + 1024))
    lib.BF_set_key(schedule, len(key), key)
    out = ctypes.create_string_buffer(8)
    lib.BF_ecb_encrypt(data, out, schedule, 1)
    return out.raw


def ecb(name, key, data, decrypt=False):
    if name == "BLOWFISH" and len(key) < 4 and not decrypt:
        return blowfish_short_key(key, data)
    c = Cipher(ALGOS[name][0](key), modes.ECB())
    op = c.decryptor() if decrypt else c.encryptor()
    return op.update(data) + op.finalize()


def cfb(name, key, iv, data):
    op = Cipher(ALGOS[name][0](key), modes.CFB(iv)).encryptor()
    return op.update(data) + op.finalize()


def cfb_with_syncs(name, key, iv, data, syncs):
    """CFB where after each offset in `syncs` the register becomes the last
    8 bytes of IV || ciphertext."""
    out = b""
    start = 0
    for end in list(syncs) + [len(data)]:
        reg = (iv + out)[-8:]
        out += cfb(name, key, reg, data[start:end])
        start = end
    return out


def openpgp_cfb_rfc4880(name, key, prefix, data):
    """RFC 4880 section 13.9, steps 1-11, with a zero IV: `prefix` is the
    10-byte random prefix (8 random bytes and a repeat of the last two)."""
    bs = 8
    fr = bytes(bs)                                      # 1
    fre = ecb(name, key, fr)                            # 2
    c = bytes(a ^ b for a, b in zip(fre, prefix[:bs]))  # 3
    fr = c[:bs]                                         # 4
    fre = ecb(name, key, fr)                            # 5
    c += bytes(a ^ b for a, b in zip(fre[:2], prefix[bs:bs + 2]))  # 6
    fr = c[2:2 + bs]                                    # 7
    fre = ecb(name, key, fr)                            # 8
    pos = 0
    while pos < len(data):                              # 9-11
        chunk = data[pos:pos + bs]
        cc = bytes(a ^ b for a, b in zip(fre, chunk))
        c += cc
        pos += bs
        if pos < len(data):
            fr = cc
            fre = ecb(name, key, fr)
    return c


def h(b):
    return b.hex().upper()


# --- published ECB vectors -------------------------------------------------

# Blowfish: Eric Young's test vectors as published by Bruce Schneier
# (vectors.txt): key, plaintext, ciphertext.
BLOWFISH_ECB = [
    ("0000000000000000", "0000000000000000", "4EF997456198DD78"),
    ("FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"),
    ("3000000000000000", "1000000000000001", "7D856F9A613063F2"),
    ("1111111111111111", "1111111111111111", "2466DD878B963C9D"),
    ("0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"),
    ("1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"),
    ("FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"),
    ("7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"),
    ("0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"),
    ("07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"),
    ("3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"),
    ("04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"),
    ("0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"),
    ("0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"),
    ("43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"),
    ("07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"),
    ("04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"),
    ("37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"),
    ("1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"),
    ("584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"),
    ("025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"),
    ("49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"),
    ("4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"),
    ("49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"),
    ("018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"),
    ("1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"),
    ("0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"),
    ("1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"),
    ("E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"),
    ("0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"),
    ("FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"),
    ("0123456789ABCDEF", "0000000000000000", "245946885754369A"),
    ("FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"),
]

# Blowfish, same source: the key F0E1...6677 cut to 1 ... 24 bytes, with
# the plaintext FEDCBA9876543210.
BLOWFISH_SETKEY_KEY = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677"
BLOWFISH_SETKEY = [
    "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
    "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
    "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
    "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
    "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
    "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
]

# DES: spot values of NIST SP 800-20 tables and FIPS 81; the full tables
# are computed by the oracle and must contain these.
DES_SPOT = {
    ("0101010101010101", "8000000000000000"): "95F8A5E5DD31D900",
    ("0101010101010101", "4000000000000000"): "DD7F121CA5015619",
    ("0101010101010101", "0000000000000001"): "166B40B44ABA4BD6",
    ("8001010101010101", "0000000000000000"): "95A8D72813DAA94D",
    ("7CA110454A1A6E57", "01A1D6D039776742"): "690F5B0D9A26939B",
}

# SP 800-20 table 4 (substitution table test): key and plaintext pairs.
DES_SUBST = [
    ("7CA110454A1A6E57", "01A1D6D039776742"), ("0131D9619DC1376E", "5CD54CA83DEF57DA"),
    ("07A1133E4A0B2686", "0248D43806F67172"), ("3849674C2602319E", "51454B582DDF440A"),
    ("04B915BA43FEB5B6", "42FD443059577FA2"), ("0113B970FD34F2CE", "059B5E0851CF143A"),
    ("0170F175468FB5E6", "0756D8E0774761D2"), ("43297FAD38E373FE", "762514B829BF486A"),
    ("07A7137045DA2A16", "3BDD119049372802"), ("04689104C2FD3B2F", "26955F6835AF609A"),
    ("37D06BB516CB7546", "164D5E404F275232"), ("1F08260D1AC2465E", "6B056E18759F5CCA"),
    ("584023641ABA6176", "004BD6EF09176062"), ("025816164629B007", "480D39006EE762F2"),
    ("49793EBC79B3258F", "437540C8698F3CFA"), ("4FB05E1515AB73A7", "072D43A077075292"),
    ("49E95D6D4CA229BF", "02FE55778117F12A"), ("018310DC409B26D6", "1D9D5C5018F728C2"),
    ("1C587F1C13924FEF", "305532286D6F295A"),
]


def check(name, key, pt, ct):
    got = ecb(name, bytes.fromhex(key), bytes.fromhex(pt))
    assert h(got) == ct.upper(), (name, key, pt, ct, h(got))


def write_ecb(f):
    f.write("# Block cipher known answers, one block each (Key / In / Out, hex).\n")
    f.write("# Made by scripts/make-cipher-vectors.py; every value agrees with Python's\n")
    f.write("# cryptography package.\n\n")

    f.write("[3DES]\n")
    f.write("# Single DES as Triple-DES with three equal keys.\n")
    f.write("# FIPS 81, appendix B: \"Now is the time for all \" under 0123456789ABCDEF.\n")
    k = "0123456789ABCDEF"
    pt = b"Now is the time for all "
    ct = ecb("3DES", bytes.fromhex(k * 3), pt)
    assert h(ct) == "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"
    for i in range(0, 24, 8):
        f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (k * 3, h(pt[i:i + 8]), h(ct[i:i + 8])))

    tables = []
    # SP 800-20 table 1: variable plaintext under the key 0101...01.
    tables.append(("NIST SP 800-20 table 1 (variable plaintext)",
                   [("0101010101010101", "%016X" % (1 << (63 - i))) for i in range(64)]))
    # Table 2: variable key (the 56 key bits in turn, parity bits odd).
    keys = []
    for i in range(64):
        if i % 8 == 7:
            continue
        kb = bytearray(8)
        kb[i // 8] = 0x80 >> (i % 8)
        for j in range(8):
            if bin(kb[j]).count("1") % 2 == 0:
                kb[j] |= 1
        keys.append((h(kb), "0000000000000000"))
    tables.append(("NIST SP 800-20 table 2 (variable key)", keys))
    tables.append(("NIST SP 800-20 table 4 (substitution table)", DES_SUBST))
    spots = dict(DES_SPOT)
    for title, rows in tables:
        f.write("# %s\n" % title)
        for key, pt in rows:
            out = h(ecb("3DES", bytes.fromhex(key * 3), bytes.fromhex(pt)))
            if (key, pt) in spots:
                assert spots.pop((key, pt)) == out, (key, pt)
            f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (key * 3, pt, out))
    assert not spots, spots

    f.write("# NIST SP 800-67, appendix B: three keys, \"The qufck brown fox jump\".\n")
    k = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"
    pt = b"The qufck brown fox jump"
    ct = ecb("3DES", bytes.fromhex(k), pt)
    assert h(ct) == "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"
    for i in range(0, 24, 8):
        f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (k, h(pt[i:i + 8]), h(ct[i:i + 8])))

    f.write("[CAST5]\n")
    f.write("# RFC 2144, appendix B.1, 128-bit key.\n")
    k, pt, ct = "0123456712345678234567893456789A", "0123456789ABCDEF", "238B4FE5847E44B2"
    check("CAST5", k, pt, ct)
    f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (k, pt, ct))
    f.write("# Random keys and blocks (seeded), computed by the oracle.\n")
    rng = random.Random(2144)
    for _ in range(16):
        key = bytes(rng.randrange(256) for _ in range(16))
        pt = bytes(rng.randrange(256) for _ in range(8))
        f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (h(key), h(pt), h(ecb("CAST5", key, pt))))

    f.write("[BLOWFISH]\n")
    f.write("# Eric Young's vectors as published by Bruce Schneier (vectors.txt).\n")
    for key, pt, ct in BLOWFISH_ECB:
        check("BLOWFISH", key, pt, ct)
        f.write("Key = %s\nIn = %s\nOut = %s\n\n" % (key, pt, ct))
    f.write("# Same source: variable key length (set_key test).\n")
    for n, ct in enumerate(BLOWFISH_SETKEY, 1):
        key = BLOWFISH_SETKEY_KEY[:2 * n]
        check("BLOWFISH", key, "FEDCBA9876543210", ct)
        f.write("Key = %s\nIn = FEDCBA9876543210\nOut = %s\n\n" % (key, ct))
    f.write("# Schneier's description (Dr. Dobb's Journal, 1994): a 26-byte key.\n")
    k = h(b"abcdefghijklmnopqrstuvwxyz")
    check("BLOWFISH", k, h(b"BLOWFISH"), "324ED0FEF413A203")
    f.write("Key = %s\nIn = %s\nOut = 324ED0FEF413A203\n\n" % (k, h(b"BLOWFISH")))


def write_cfb(f):
    f.write("# CFB known answers (Key / IV / In / Out, hex), made by\n")
    f.write("# scripts/make-cipher-vectors.py with Python's cryptography package in CFB\n")
    f.write("# mode. A Sync line lists the byte offsets after which the OpenPGP\n")
    f.write("# resynchronisation happens: the register becomes the last block of\n")
    f.write("# IV || ciphertext. Without Sync, every prefix of In encrypts to the same\n")
    f.write("# prefix of Out.\n")
    rng = random.Random(4880)
    for name, (_, klen) in ALGOS.items():
        f.write("\n[%s]\n" % name)
        for length in (257, 64):
            key = bytes(rng.randrange(256) for _ in range(klen))
            iv = bytes(rng.randrange(256) for _ in range(8))
            pt = bytes(rng.randrange(256) for _ in range(length))
            out = cfb(name, key, iv, pt)
            f.write("Key = %s\nIV = %s\nIn = %s\nOut = %s\n\n" % (h(key), h(iv), h(pt), h(out)))
        sync_lists = [[k] for k in (1, 2, 3, 5, 7, 8, 9, 10, 11, 15, 16, 17, 24, 63)]
        sync_lists += [[3, 10, 18, 40], [10, 11, 12], [8, 16, 24]]
        for syncs in sync_lists:
            key = bytes(rng.randrange(256) for _ in range(klen))
            iv = bytes(rng.randrange(256) for _ in range(8)) if syncs != [10] else bytes(8)
            pt = bytes(rng.randrange(256) for _ in range(70))
            if syncs == [10]:
                # The OpenPGP packet case: a zero IV and a 10-byte prefix
                # whose last two bytes repeat bytes 7 and 8.
                pt = pt[:8] + pt[6:8] + pt[10:]
            out = cfb_with_syncs(name, key, iv, pt, syncs)
            if syncs == [10]:
                assert out == openpgp_cfb_rfc4880(name, key, pt[:10], pt[10:]), name
            f.write("Key = %s\nIV = %s\nSync = %s\nIn = %s\nOut = %s\n\n" %
                    (h(key), h(iv), " ".join(map(str, syncs)), h(pt), h(out)))


os.makedirs(OUT, exist_ok=True)
with open(os.path.join(OUT, "ecb.txt"), "w") as f:
    write_ecb(f)
with open(os.path.join(OUT, "cfb.txt"), "w") as f:
    write_cfb(f)
