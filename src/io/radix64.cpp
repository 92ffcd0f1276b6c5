// Radix-64 and CRC-24. The tables are computed at compile time, so there is
// nothing to set up at run time and nothing that could race.
#include "io/radix64.h"

#include <array>
#include <cstring>

constexpr char radix64_alphabet[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace
{

constexpr std::array<unsigned char, 256> make_asctobin()
{
    std::array<unsigned char, 256> t{};
    for (auto &v : t)
        v = 0xFF;
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(radix64_alphabet[i])] = static_cast<unsigned char>(i);
    return t;
}

// Eight tables for the CRC taken eight bytes at a time ("slicing by 8").
// The 24-bit register is kept in the top three bytes of a 32-bit word so
// that the usual most-significant-bit-first method applies; table k gives
// the effect of a byte followed by k zero bytes.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr crc_tables make_crc_tables()
{
    crc_tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b << 16;
        for (int k = 0; k < 8; k++) {
            c <<= 1;
            if (c & 0x1000000) c ^= CRC24_POLY;
        }
        t[0][b] = (c & 0xFFFFFF) << 8;
    }
    for (int k = 1; k < 8; k++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t prev = t[k - 1][b];
            t[k][b] = (prev << 8) ^ t[0][prev >> 24];
        }
    return t;
}

constexpr crc_tables crc_table = make_crc_tables();

// Two characters for every 12-bit value: the encoder then needs two lookups
// per group instead of four.
using char_pair = std::array<char, 2>;

constexpr std::array<char_pair, 4096> make_pair_table()
{
    std::array<char_pair, 4096> t{};
    for (int v = 0; v < 4096; v++)
        t[v] = {radix64_alphabet[v >> 6], radix64_alphabet[v & 63]};
    return t;
}

constexpr std::array<char_pair, 4096> pair_table = make_pair_table();

inline uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

} // namespace

// Filled at compile time (constinit): no constructor runs at start-up.
constinit const std::array<unsigned char, 256> radix64_asctobin = make_asctobin();

uint32_t crc24_update(uint32_t crc, const unsigned char *buf, size_t n)
{
    const auto &t = crc_table;
    uint32_t c = (crc & 0xFFFFFF) << 8;
    for (; n >= 8; n -= 8, buf += 8) {
        uint32_t a = c ^ load_be32(buf);
        uint32_t b = load_be32(buf + 4);
        c = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
            t[3][b >> 24] ^ t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
    }
    for (; n; n--, buf++)
        c = (c << 8) ^ t[0][(c >> 24) ^ *buf];
    return c >> 8;
}

void radix64_encode_groups(char *out, const unsigned char *in, size_t ngroups)
{
    for (size_t g = 0; g < ngroups; g++, in += 3, out += 4) {
        uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        std::memcpy(out, pair_table[v >> 12].data(), 2);
        std::memcpy(out + 2, pair_table[v & 0xFFF].data(), 2);
    }
}

size_t radix64_decode_groups(unsigned char *out, const unsigned char *in, size_t n)
{
    const unsigned char *start = in;
    for (; n >= 4; n -= 4, in += 4, out += 3) {
        uint32_t a = radix64_asctobin[in[0]], b = radix64_asctobin[in[1]];
        uint32_t c = radix64_asctobin[in[2]], d = radix64_asctobin[in[3]];
        if ((a | b | c | d) & 0x80) break;
        uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    return static_cast<size_t>(in - start);
}
