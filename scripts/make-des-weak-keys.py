#!/usr/bin/python3
"""Prints the 64 weak, semi-weak and possibly weak DES keys with their parity
bits cleared, in ascending order, as the table of src/cipher/des.cpp.

A DES key is weak, semi-weak or possibly weak when both 28-bit halves that
permuted choice 1 (FIPS 46-3) makes of it repeat with a period of 1, 2 or 4
bits: rotating such halves yields at most four distinct round keys.  There
are 8 such halves, hence 8 x 8 = 64 keys (4 weak, 12 semi-weak, 48 possibly
weak).
"""

PC1 = [57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18, 10, 2, 59, 51, 43, 35, 27, 19, 11, 3,
       60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22, 14, 6, 61, 53, 45,
       37, 29, 21, 13, 5, 28, 20, 12, 4]

halves = [(p * 28)[:28] for p in ("0", "1", "01", "10", "0011", "0110", "1100", "1001")]
keys = []
for c in halves:
    for d in halves:
        bits = [0] * 64
        for j, src in enumerate(PC1):
            bits[src - 1] = int((c + d)[j])
        keys.append(int("".join(map(str, bits)), 2))
keys.sort()
assert len(set(keys)) == 64
for k in keys:
    b = k.to_bytes(8, "big")
    print("    {" + ", ".join("0x%02X" % x for x in b) + "},")
