#!/usr/bin/python3
"""Prints the constants of SHA-224/256/384/512 (FIPS 180-4, sections 4.2.2,
4.2.3, 5.3.2 to 5.3.5) from their definitions, with exact integer roots:
the round constants are the first 32 (64) bits of the fractional parts of
the cube roots of the first 64 (80) primes, the initial values of SHA-256
and SHA-512 those of the square roots of the first 8 primes, SHA-384's
those of the square roots of the 9th to 16th primes, and SHA-224's the
second 32 bits of the same.  modules/sha2-consts.h holds this output.

    /usr/bin/python3 scripts/make-sha2-constants.py > modules/sha2-consts.h
"""


def primes(n):
    out, k = [], 2
    while len(out) < n:
        if all(k % p for p in out):
            out.append(k)
        k += 1
    return out


def iroot(x, k):
    """floor(x ** (1/k)) for an integer x."""
    lo, hi = 0, 1 << (x.bit_length() // k + 1)
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if mid ** k <= x:
            lo = mid
        else:
            hi = mid - 1
    return lo


def frac_bits(p, k, bits):
    """The first `bits` bits of the fractional part of p ** (1/k)."""
    r = iroot(p << (k * bits), k)
    return r & ((1 << bits) - 1)


def array(ctype, name, values, width, per_line):
    lines = ["const %s %s[%d] = {" % (ctype, name, len(values))]
    suffix = "ull" if width == 16 else "u"
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join("0x%0*x%s," % (width, v, suffix)
                                      for v in values[i:i + per_line]))
    lines.append("};")
    return "\n".join(lines)


P = primes(80)
print("// The constants of SHA-224/256/384/512, made by scripts/make-sha2-constants.py")
print("// from their definitions (FIPS 180-4); do not edit.")
print("#pragma once\n\n#include <cstdint>\n\nnamespace sha2_consts\n{\n")
print(array("uint32_t", "k256", [frac_bits(p, 3, 32) for p in P[:64]], 8, 4) + "\n")
print(array("uint64_t", "k512", [frac_bits(p, 3, 64) for p in P], 16, 2) + "\n")
print(array("uint32_t", "iv256", [frac_bits(p, 2, 32) for p in P[:8]], 8, 4) + "\n")
print(array("uint32_t", "iv224", [frac_bits(p, 2, 64) & 0xffffffff for p in P[8:16]], 8, 4) + "\n")
print(array("uint64_t", "iv512", [frac_bits(p, 2, 64) for p in P[:8]], 16, 2) + "\n")
print(array("uint64_t", "iv384", [frac_bits(p, 2, 64) for p in P[8:16]], 16, 2) + "\n")
print("} // namespace sha2_consts")
