#!/usr/bin/python3
"""Prints the initial Blowfish subkeys and S-boxes of src/cipher/blowfish.cpp:
the first 1042 32-bit words of the fractional part of pi in hexadecimal
(18 for the P-array, then 4 x 256 for the S-boxes), computed here with
Machin's formula pi = 16 atan(1/5) - 4 atan(1/239) in integer arithmetic."""

WORDS = 18 + 4 * 256
GUARD = 16  # extra hex digits against truncation error


def atan_inv(x, one):
    """atan(1/x) * one, by its alternating series."""
    total = term = one // x
    x2 = x * x
    n = 1
    while term:
        term //= x2
        n += 2
        total += -(term // n) if n % 4 == 3 else term // n
    return total


one = 1 << (4 * (8 * WORDS + GUARD))
pi = 16 * atan_inv(5, one) - 4 * atan_inv(239, one)
frac = (pi - 3 * one) >> (4 * GUARD)
words = [(frac >> (32 * (WORDS - 1 - i))) & 0xFFFFFFFF for i in range(WORDS)]
assert words[0] == 0x243F6A88 and words[1] == 0x85A308D3


def emit(name, ws):
    print("constexpr u32 %s = {" % name)
    for i in range(0, len(ws), 6):
        print("    " + ", ".join("0x%08X" % w for w in ws[i:i + 6]) + ",")
    print("};")


emit("initial_p[18]", words[:18])
print("constexpr u32 initial_s[4][256] = {")
for b in range(4):
    print("    {")
    ws = words[18 + 256 * b:18 + 256 * (b + 1)]
    for i in range(0, 256, 6):
        print("        " + ", ".join("0x%08X" % w for w in ws[i:i + 6]) + ",")
    print("    },")
print("};")
