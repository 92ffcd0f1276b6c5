// CRC-24 of ASCII armor. The 24-bit register is kept in the top three bytes
// of a 32-bit word, which turns it into an ordinary most-significant-bit-
// first CRC with the 33-bit generator x^8 * CRC24_POLY: tables for eight
// bytes at a time everywhere, and carry-less multiplication folding 16 bytes
// at a time where the processor has it. Both give the same value for every
// input (the unit tests compare them with the bitwise definition).
#include "io/radix64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CRC24_CLMUL 1
#include <immintrin.h>
#endif

namespace
{

constexpr uint64_t POLY32 = uint64_t(CRC24_POLY) << 8;

// Table k gives the effect of a byte followed by k zero bytes.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_crc_tables()
{
    crc_tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint64_t c = uint64_t(b) << 24;
        for (int k = 0; k < 8; k++) {
            c <<= 1;
            if (c & (uint64_t(1) << 32)) c ^= POLY32;
        }
        t[0][b] = static_cast<uint32_t>(c);
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t prev = t[k - 1][b];
            t[k][b] = (prev << 8) ^ t[0][prev >> 24];
        }
    return t;
}

constexpr crc_tables crc_table = make_crc_tables();

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The register c (24 bits in the top of 32) after the n bytes of buf.
uint32_t crc_by_table(uint32_t c, const unsigned char *buf, size_t n)
{
    const auto &t = crc_table;
    for (; n >= 8; n -= 8, buf += 8) {
        uint32_t a = c ^ load_be32(buf);
        uint32_t b = load_be32(buf + 4);
        c = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
            t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    }
    for (; n; n--, buf++)
        c = (c << 8) ^ t[0][(c >> 24) ^ *buf];
    return c;
}

#if CRC24_CLMUL

// x^n mod the 33-bit generator.
constexpr uint64_t xpow_mod(unsigned n)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < n; i++) {
        r <<= 1;
        if (r & (uint64_t(1) << 32)) r ^= POLY32;
    }
    return r;
}

// With the first byte as the highest coefficients, 16 bytes are a
// polynomial of degree below 128. An accumulator A = H x^64 + L that stands
// for all data so far takes the next 16 bytes D as
//   A x^128 + D = H x^192 + L x^128 + D == H (x^192 mod P) + L (x^128 mod P) + D,
// which again has degree below 128. At the end the CRC of the 16 bytes of A
// (from a zero register) continues with the bytes that are left.
__attribute__((target("pclmul,ssse3"))) uint32_t crc_by_clmul(uint32_t c, const unsigned char *p,
                                                              size_t n)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i k = _mm_set_epi64x(static_cast<long long>(xpow_mod(192)),
                                     static_cast<long long>(xpow_mod(128)));
    __m128i a = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
    // the register goes into the first four bytes of the data
    a = _mm_xor_si128(a, _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
    p += 16;
    n -= 16;
    for (; n >= 16; p += 16, n -= 16) {
        __m128i d =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), reverse);
        __m128i hi = _mm_clmulepi64_si128(a, k, 0x11);
        __m128i lo = _mm_clmulepi64_si128(a, k, 0x00);
        a = _mm_xor_si128(_mm_xor_si128(hi, lo), d);
    }
    unsigned char folded[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(folded), _mm_shuffle_epi8(a, reverse));
    return crc_by_table(crc_by_table(0, folded, 16), p, n);
}

bool have_clmul()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return yes;
}

#endif

} // namespace

uint32_t crc24_update(uint32_t crc, const unsigned char *buf, size_t n)
{
    uint32_t c = (crc & 0xFFFFFF) << 8;
#if CRC24_CLMUL
    if (n >= 64 && have_clmul()) return crc_by_clmul(c, buf, n) >> 8;
#endif
    return crc_by_table(c, buf, n) >> 8;
}

// Only the table method, for checking the fast one.
uint32_t crc24_update_by_table(uint32_t crc, const unsigned char *buf, size_t n)
{
    return crc_by_table((crc & 0xFFFFFF) << 8, buf, n) >> 8;
}
