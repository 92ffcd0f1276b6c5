// DES as a table-driven Feistel network: the eight S-boxes are merged with
// the permutation P into eight tables of 64 words, and the two halves are
// kept rotated left by one bit during the rounds so that the expansion E
// becomes two masks. Triple-DES runs three such DES passes back to back
// (encrypt, decrypt, encrypt) without the permutations in between.
#include "cipher/des.h"
#include "cipher/wordops.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

typedef uint32_t u32;
typedef uint64_t u64;

// The tables of FIPS 46-3. Bits are numbered from 1 at the most
// significant end; S-box entries are listed row by row.
// clang-format off
constexpr unsigned char sbox[8][64] = {
    {14,  4, 13,  1,  2, 15, 11,  8,  3, 10,  6, 12,  5,  9,  0,  7,
      0, 15,  7,  4, 14,  2, 13,  1, 10,  6, 12, 11,  9,  5,  3,  8,
      4,  1, 14,  8, 13,  6,  2, 11, 15, 12,  9,  7,  3, 10,  5,  0,
     15, 12,  8,  2,  4,  9,  1,  7,  5, 11,  3, 14, 10,  0,  6, 13},
    {15,  1,  8, 14,  6, 11,  3,  4,  9,  7,  2, 13, 12,  0,  5, 10,
      3, 13,  4,  7, 15,  2,  8, 14, 12,  0,  1, 10,  6,  9, 11,  5,
      0, 14,  7, 11, 10,  4, 13,  1,  5,  8, 12,  6,  9,  3,  2, 15,
     13,  8, 10,  1,  3, 15,  4,  2, 11,  6,  7, 12,  0,  5, 14,  9},
    {10,  0,  9, 14,  6,  3, 15,  5,  1, 13, 12,  7, 11,  4,  2,  8,
     13,  7,  0,  9,  3,  4,  6, 10,  2,  8,  5, 14, 12, 11, 15,  1,
     13,  6,  4,  9,  8, 15,  3,  0, 11,  1,  2, 12,  5, 10, 14,  7,
      1, 10, 13,  0,  6,  9,  8,  7,  4, 15, 14,  3, 11,  5,  2, 12},
    { 7, 13, 14,  3,  0,  6,  9, 10,  1,  2,  8,  5, 11, 12,  4, 15,
     13,  8, 11,  5,  6, 15,  0,  3,  4,  7,  2, 12,  1, 10, 14,  9,
     10,  6,  9,  0, 12, 11,  7, 13, 15,  1,  3, 14,  5,  2,  8,  4,
      3, 15,  0,  6, 10,  1, 13,  8,  9,  4,  5, 11, 12,  7,  2, 14},
    { 2, 12,  4,  1,  7, 10, 11,  6,  8,  5,  3, 15, 13,  0, 14,  9,
     14, 11,  2, 12,  4,  7, 13,  1,  5,  0, 15, 10,  3,  9,  8,  6,
      4,  2,  1, 11, 10, 13,  7,  8, 15,  9, 12,  5,  6,  3,  0, 14,
     11,  8, 12,  7,  1, 14,  2, 13,  6, 15,  0,  9, 10,  4,  5,  3},
    {12,  1, 10, 15,  9,  2,  6,  8,  0, 13,  3,  4, 14,  7,  5, 11,
     10, 15,  4,  2,  7, 12,  9,  5,  6,  1, 13, 14,  0, 11,  3,  8,
      9, 14, 15,  5,  2,  8, 12,  3,  7,  0,  4, 10,  1, 13, 11,  6,
      4,  3,  2, 12,  9,  5, 15, 10, 11, 14,  1,  7,  6,  0,  8, 13},
    { 4, 11,  2, 14, 15,  0,  8, 13,  3, 12,  9,  7,  5, 10,  6,  1,
     13,  0, 11,  7,  4,  9,  1, 10, 14,  3,  5, 12,  2, 15,  8,  6,
      1,  4, 11, 13, 12,  3,  7, 14, 10, 15,  6,  8,  0,  5,  9,  2,
      6, 11, 13,  8,  1,  4, 10,  7,  9,  5,  0, 15, 14,  2,  3, 12},
    {13,  2,  8,  4,  6, 15, 11,  1, 10,  9,  3, 14,  5,  0, 12,  7,
      1, 15, 13,  8, 10,  3,  7,  4, 12,  5,  6, 11,  0, 14,  9,  2,
      7, 11,  4,  1,  9, 12, 14,  2,  0,  6, 10, 13, 15,  3,  5,  8,
      2,  1, 14,  7,  4, 10,  8, 13, 15, 12,  9,  0,  3,  5,  6, 11},
};
// clang-format on

constexpr unsigned char perm_p[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                      26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                      3,  9, 19, 13, 30, 6,  22, 11, 4,  25};

constexpr unsigned char perm_ip[64] = {
    58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
    14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
    27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};

constexpr unsigned char pc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr unsigned char pc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr unsigned char key_shifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr u32 rol(u32 x, int n)
{
    return (x << n) | (x >> (32 - n));
}
constexpr u32 ror(u32 x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// sp[i][x]: S-box i+1 applied to the 6 bits x, placed at its nibble and
// sent through P, then rotated left by one (the rounds work on rotated
// halves).
struct sp_tables {
    u32 t[8][64];
};

constexpr sp_tables make_sp_tables()
{
    sp_tables sp{};
    for (int i = 0; i < 8; i++) {
        for (int x = 0; x < 64; x++) {
            int row = ((x >> 4) & 2) | (x & 1);
            int col = (x >> 1) & 15;
            u32 s = static_cast<u32>(sbox[i][row * 16 + col]) << (28 - 4 * i);
            u32 p = 0;
            for (int j = 0; j < 32; j++)
                if ((s >> (32 - perm_p[j])) & 1) p |= 1u << (31 - j);
            sp.t[i][x] = rol(p, 1);
        }
    }
    return sp;
}

constexpr sp_tables sp = make_sp_tables();

// The initial permutation as five exchanges of bit groups between the two
// halves (l: block bytes 0-3, r: bytes 4-7, both big-endian); the result is
// (l, r) = (L0, R0). The final permutation runs the same exchanges backwards.
constexpr void swap_bits(u32 &a, u32 &b, int shift, u32 mask)
{
    u32 t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

constexpr void initial_permutation(u32 &l, u32 &r)
{
    swap_bits(l, r, 4, 0x0f0f0f0f);
    swap_bits(l, r, 16, 0x0000ffff);
    swap_bits(r, l, 2, 0x33333333);
    swap_bits(r, l, 8, 0x00ff00ff);
    swap_bits(l, r, 1, 0x55555555);
}

constexpr void final_permutation(u32 &l, u32 &r)
{
    swap_bits(l, r, 1, 0x55555555);
    swap_bits(r, l, 8, 0x00ff00ff);
    swap_bits(r, l, 2, 0x33333333);
    swap_bits(l, r, 16, 0x0000ffff);
    swap_bits(l, r, 4, 0x0f0f0f0f);
}

// Checks the exchange network against the table, one input bit at a time
// (the permutation is linear, so that covers every input).
constexpr bool permutations_match_table()
{
    for (int bit = 1; bit <= 64; bit++) {
        u64 in = u64{1} << (64 - bit);
        u32 l = static_cast<u32>(in >> 32), r = static_cast<u32>(in);
        initial_permutation(l, r);
        u64 expect = 0;
        for (int j = 0; j < 64; j++)
            if (perm_ip[j] == bit) expect = u64{1} << (63 - j);
        if (((u64{l} << 32) | r) != expect) return false;
        final_permutation(l, r);
        if (((u64{l} << 32) | r) != in) return false;
    }
    return true;
}
static_assert(permutations_match_table(), "DES initial permutation");

// One round key is two words: the 6-bit groups 2, 4, 6, 8 of the 48-bit
// key in the low six bits of bytes 3..0 of the first word, the groups 1, 3,
// 5, 7 likewise in the second. They line up with the expansion of the
// rotated right half: groups 2, 4, 6, 8 are `w` itself, groups 1, 3, 5, 7 are
// `w` rotated right by four, each masked with 0x3f3f3f3f.
inline u32 feistel(u32 w, const u32 *k)
{
    u32 t = (w ^ k[0]) & 0x3f3f3f3f;
    u32 u = (ror(w, 4) ^ k[1]) & 0x3f3f3f3f;
    // Combined as a tree: the round's latency is one level of XOR per pair.
    u32 a = sp.t[1][t >> 24] ^ sp.t[3][(t >> 16) & 0xff];
    u32 b = sp.t[5][(t >> 8) & 0xff] ^ sp.t[7][t & 0xff];
    u32 c = sp.t[0][u >> 24] ^ sp.t[2][(u >> 16) & 0xff];
    u32 d = sp.t[4][(u >> 8) & 0xff] ^ sp.t[6][u & 0xff];
    return (a ^ b) ^ (c ^ d);
}

// The 16 round keys of one DES key, in encryption order.
void des_key_schedule(const unsigned char *key, u32 *subkeys)
{
    u64 k = (u64{load_be32(key)} << 32) | load_be32(key + 4);
    u32 c = 0, d = 0;
    for (int j = 0; j < 28; j++) {
        c = (c << 1) | static_cast<u32>((k >> (64 - pc1[j])) & 1);
        d = (d << 1) | static_cast<u32>((k >> (64 - pc1[28 + j])) & 1);
    }
    for (int round = 0; round < 16; round++) {
        int s = key_shifts[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        u64 cd = (u64{c} << 28) | d;
        u64 rk = 0;
        for (int j = 0; j < 48; j++)
            rk = (rk << 1) | ((cd >> (56 - pc2[j])) & 1);
        u32 even = 0, odd = 0;
        for (int g = 0; g < 8; g++) {
            u32 group = static_cast<u32>(rk >> (42 - 6 * g)) & 63;
            if (g & 1)
                even |= group << (24 - 8 * (g / 2));
            else
                odd |= group << (24 - 8 * (g / 2));
        }
        subkeys[2 * round] = even;
        subkeys[2 * round + 1] = odd;
    }
}

// The same round keys in decryption order.
void reverse_schedule(const u32 *enc, u32 *dec)
{
    for (int round = 0; round < 16; round++) {
        dec[2 * round] = enc[2 * (15 - round)];
        dec[2 * round + 1] = enc[2 * (15 - round) + 1];
    }
}

// Runs `passes` DES passes (16 rounds each, 32 key words per pass) over one
// block; between passes the halves swap, which is what the final and the
// next initial permutation amount to.
inline void des_passes(const u32 *keys, int passes, unsigned char *out, const unsigned char *in)
{
    u32 l = load_be32(in), r = load_be32(in + 4);
    initial_permutation(l, r);
    l = rol(l, 1);
    r = rol(r, 1);
    for (int pass = 0; pass < passes; pass++) {
        if (pass) {
            u32 t = l;
            l = r;
            r = t;
        }
        const u32 *k = keys + 32 * pass;
        for (int i = 0; i < 32; i += 4) {
            l ^= feistel(r, k + i);
            r ^= feistel(l, k + i + 2);
        }
    }
    l = ror(l, 1);
    r = ror(r, 1);
    final_permutation(r, l);
    store_be32(out, r);
    store_be32(out + 4, l);
}

// The weak, semi-weak and possibly weak keys with their parity bits
// cleared, in ascending order (made by scripts/make-des-weak-keys.py).
constexpr unsigned char weak_keys[64][8] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x1E, 0x1E, 0x00, 0x00, 0x0E, 0x0E},
    {0x00, 0x00, 0xE0, 0xE0, 0x00, 0x00, 0xF0, 0xF0},
    {0x00, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0xFE, 0xFE},
    {0x00, 0x1E, 0x00, 0x1E, 0x00, 0x0E, 0x00, 0x0E},
    {0x00, 0x1E, 0x1E, 0x00, 0x00, 0x0E, 0x0E, 0x00},
    {0x00, 0x1E, 0xE0, 0xFE, 0x00, 0x0E, 0xF0, 0xFE},
    {0x00, 0x1E, 0xFE, 0xE0, 0x00, 0x0E, 0xFE, 0xF0},
    {0x00, 0xE0, 0x00, 0xE0, 0x00, 0xF0, 0x00, 0xF0},
    {0x00, 0xE0, 0x1E, 0xFE, 0x00, 0xF0, 0x0E, 0xFE},
    {0x00, 0xE0, 0xE0, 0x00, 0x00, 0xF0, 0xF0, 0x00},
    {0x00, 0xE0, 0xFE, 0x1E, 0x00, 0xF0, 0xFE, 0x0E},
    {0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE},
    {0x00, 0xFE, 0x1E, 0xE0, 0x00, 0xFE, 0x0E, 0xF0},
    {0x00, 0xFE, 0xE0, 0x1E, 0x00, 0xFE, 0xF0, 0x0E},
    {0x00, 0xFE, 0xFE, 0x00, 0x00, 0xFE, 0xFE, 0x00},
    {0x1E, 0x00, 0x00, 0x1E, 0x0E, 0x00, 0x00, 0x0E},
    {0x1E, 0x00, 0x1E, 0x00, 0x0E, 0x00, 0x0E, 0x00},
    {0x1E, 0x00, 0xE0, 0xFE, 0x0E, 0x00, 0xF0, 0xFE},
    {0x1E, 0x00, 0xFE, 0xE0, 0x0E, 0x00, 0xFE, 0xF0},
    {0x1E, 0x1E, 0x00, 0x00, 0x0E, 0x0E, 0x00, 0x00},
    {0x1E, 0x1E, 0x1E, 0x1E, 0x0E, 0x0E, 0x0E, 0x0E},
    {0x1E, 0x1E, 0xE0, 0xE0, 0x0E, 0x0E, 0xF0, 0xF0},
    {0x1E, 0x1E, 0xFE, 0xFE, 0x0E, 0x0E, 0xFE, 0xFE},
    {0x1E, 0xE0, 0x00, 0xFE, 0x0E, 0xF0, 0x00, 0xFE},
    {0x1E, 0xE0, 0x1E, 0xE0, 0x0E, 0xF0, 0x0E, 0xF0},
    {0x1E, 0xE0, 0xE0, 0x1E, 0x0E, 0xF0, 0xF0, 0x0E},
    {0x1E, 0xE0, 0xFE, 0x00, 0x0E, 0xF0, 0xFE, 0x00},
    {0x1E, 0xFE, 0x00, 0xE0, 0x0E, 0xFE, 0x00, 0xF0},
    {0x1E, 0xFE, 0x1E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0x1E, 0xFE, 0xE0, 0x00, 0x0E, 0xFE, 0xF0, 0x00},
    {0x1E, 0xFE, 0xFE, 0x1E, 0x0E, 0xFE, 0xFE, 0x0E},
    {0xE0, 0x00, 0x00, 0xE0, 0xF0, 0x00, 0x00, 0xF0},
    {0xE0, 0x00, 0x1E, 0xFE, 0xF0, 0x00, 0x0E, 0xFE},
    {0xE0, 0x00, 0xE0, 0x00, 0xF0, 0x00, 0xF0, 0x00},
    {0xE0, 0x00, 0xFE, 0x1E, 0xF0, 0x00, 0xFE, 0x0E},
    {0xE0, 0x1E, 0x00, 0xFE, 0xF0, 0x0E, 0x00, 0xFE},
    {0xE0, 0x1E, 0x1E, 0xE0, 0xF0, 0x0E, 0x0E, 0xF0},
    {0xE0, 0x1E, 0xE0, 0x1E, 0xF0, 0x0E, 0xF0, 0x0E},
    {0xE0, 0x1E, 0xFE, 0x00, 0xF0, 0x0E, 0xFE, 0x00},
    {0xE0, 0xE0, 0x00, 0x00, 0xF0, 0xF0, 0x00, 0x00},
    {0xE0, 0xE0, 0x1E, 0x1E, 0xF0, 0xF0, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF0, 0xF0, 0xF0, 0xF0},
    {0xE0, 0xE0, 0xFE, 0xFE, 0xF0, 0xF0, 0xFE, 0xFE},
    {0xE0, 0xFE, 0x00, 0x1E, 0xF0, 0xFE, 0x00, 0x0E},
    {0xE0, 0xFE, 0x1E, 0x00, 0xF0, 0xFE, 0x0E, 0x00},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF0, 0xFE, 0xF0, 0xFE},
    {0xE0, 0xFE, 0xFE, 0xE0, 0xF0, 0xFE, 0xFE, 0xF0},
    {0xFE, 0x00, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0xFE},
    {0xFE, 0x00, 0x1E, 0xE0, 0xFE, 0x00, 0x0E, 0xF0},
    {0xFE, 0x00, 0xE0, 0x1E, 0xFE, 0x00, 0xF0, 0x0E},
    {0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00, 0xFE, 0x00},
    {0xFE, 0x1E, 0x00, 0xE0, 0xFE, 0x0E, 0x00, 0xF0},
    {0xFE, 0x1E, 0x1E, 0xFE, 0xFE, 0x0E, 0x0E, 0xFE},
    {0xFE, 0x1E, 0xE0, 0x00, 0xFE, 0x0E, 0xF0, 0x00},
    {0xFE, 0x1E, 0xFE, 0x1E, 0xFE, 0x0E, 0xFE, 0x0E},
    {0xFE, 0xE0, 0x00, 0x1E, 0xFE, 0xF0, 0x00, 0x0E},
    {0xFE, 0xE0, 0x1E, 0x00, 0xFE, 0xF0, 0x0E, 0x00},
    {0xFE, 0xE0, 0xE0, 0xFE, 0xFE, 0xF0, 0xF0, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF0, 0xFE, 0xF0},
    {0xFE, 0xFE, 0x00, 0x00, 0xFE, 0xFE, 0x00, 0x00},
    {0xFE, 0xFE, 0x1E, 0x1E, 0xFE, 0xFE, 0x0E, 0x0E},
    {0xFE, 0xFE, 0xE0, 0xE0, 0xFE, 0xFE, 0xF0, 0xF0},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
};

bool is_weak_key(const unsigned char *key)
{
    unsigned char work[8];
    for (int i = 0; i < 8; i++)
        work[i] = key[i] & 0xfe;
    bool weak = false;
    int lo = 0, hi = 63;
    while (lo <= hi && !weak) {
        int mid = (lo + hi) / 2;
        int cmp = std::memcmp(work, weak_keys[mid], 8);
        if (!cmp)
            weak = true;
        else if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    wipe_memory(work, sizeof work); // most of a key
    return weak;
}

// Key schedules of Triple-DES EDE: encryption runs E(k1) D(k2) E(k3),
// decryption D(k3) E(k2) D(k1), each as 96 consecutive key words.
struct tripledes_ctx {
    u32 encrypt_subkeys[96];
    u32 decrypt_subkeys[96];
};
static_assert(sizeof(tripledes_ctx) == 768);

void tripledes_schedule(tripledes_ctx *ctx, const unsigned char *key)
{
    u32 k1[32], k2[32], k3[32];
    des_key_schedule(key, k1);
    des_key_schedule(key + 8, k2);
    des_key_schedule(key + 16, k3);
    std::memcpy(ctx->encrypt_subkeys, k1, sizeof k1);
    reverse_schedule(k2, ctx->encrypt_subkeys + 32);
    std::memcpy(ctx->encrypt_subkeys + 64, k3, sizeof k3);
    reverse_schedule(k3, ctx->decrypt_subkeys);
    std::memcpy(ctx->decrypt_subkeys + 32, k2, sizeof k2);
    reverse_schedule(k1, ctx->decrypt_subkeys + 64);
    wipe_memory(k1, sizeof k1);
    wipe_memory(k2, sizeof k2);
    wipe_memory(k3, sizeof k3);
}

void tripledes_encrypt(tripledes_ctx *ctx, unsigned char *out, const unsigned char *in)
{
    des_passes(ctx->encrypt_subkeys, 3, out, in);
}

void tripledes_decrypt(tripledes_ctx *ctx, unsigned char *out, const unsigned char *in)
{
    des_passes(ctx->decrypt_subkeys, 3, out, in);
}

// Ciphertexts of the single-bit plaintexts 80..00 down to 00..01 under the
// key 01 01 01 01 01 01 01 01: the Variable Plaintext Known Answer Test of
// NIST SP 800-20, table 1.
constexpr unsigned char variable_plaintext_kat[64][8] = {
    {0x95, 0xF8, 0xA5, 0xE5, 0xDD, 0x31, 0xD9, 0x00},
    {0xDD, 0x7F, 0x12, 0x1C, 0xA5, 0x01, 0x56, 0x19},
    {0x2E, 0x86, 0x53, 0x10, 0x4F, 0x38, 0x34, 0xEA},
    {0x4B, 0xD3, 0x88, 0xFF, 0x6C, 0xD8, 0x1D, 0x4F},
    {0x20, 0xB9, 0xE7, 0x67, 0xB2, 0xFB, 0x14, 0x56},
    {0x55, 0x57, 0x93, 0x80, 0xD7, 0x71, 0x38, 0xEF},
    {0x6C, 0xC5, 0xDE, 0xFA, 0xAF, 0x04, 0x51, 0x2F},
    {0x0D, 0x9F, 0x27, 0x9B, 0xA5, 0xD8, 0x72, 0x60},
    {0xD9, 0x03, 0x1B, 0x02, 0x71, 0xBD, 0x5A, 0x0A},
    {0x42, 0x42, 0x50, 0xB3, 0x7C, 0x3D, 0xD9, 0x51},
    {0xB8, 0x06, 0x1B, 0x7E, 0xCD, 0x9A, 0x21, 0xE5},
    {0xF1, 0x5D, 0x0F, 0x28, 0x6B, 0x65, 0xBD, 0x28},
    {0xAD, 0xD0, 0xCC, 0x8D, 0x6E, 0x5D, 0xEB, 0xA1},
    {0xE6, 0xD5, 0xF8, 0x27, 0x52, 0xAD, 0x63, 0xD1},
    {0xEC, 0xBF, 0xE3, 0xBD, 0x3F, 0x59, 0x1A, 0x5E},
    {0xF3, 0x56, 0x83, 0x43, 0x79, 0xD1, 0x65, 0xCD},
    {0x2B, 0x9F, 0x98, 0x2F, 0x20, 0x03, 0x7F, 0xA9},
    {0x88, 0x9D, 0xE0, 0x68, 0xA1, 0x6F, 0x0B, 0xE6},
    {0xE1, 0x9E, 0x27, 0x5D, 0x84, 0x6A, 0x12, 0x98},
    {0x32, 0x9A, 0x8E, 0xD5, 0x23, 0xD7, 0x1A, 0xEC},
    {0xE7, 0xFC, 0xE2, 0x25, 0x57, 0xD2, 0x3C, 0x97},
    {0x12, 0xA9, 0xF5, 0x81, 0x7F, 0xF2, 0xD6, 0x5D},
    {0xA4, 0x84, 0xC3, 0xAD, 0x38, 0xDC, 0x9C, 0x19},
    {0xFB, 0xE0, 0x0A, 0x8A, 0x1E, 0xF8, 0xAD, 0x72},
    {0x75, 0x0D, 0x07, 0x94, 0x07, 0x52, 0x13, 0x63},
    {0x64, 0xFE, 0xED, 0x9C, 0x72, 0x4C, 0x2F, 0xAF},
    {0xF0, 0x2B, 0x26, 0x3B, 0x32, 0x8E, 0x2B, 0x60},
    {0x9D, 0x64, 0x55, 0x5A, 0x9A, 0x10, 0xB8, 0x52},
    {0xD1, 0x06, 0xFF, 0x0B, 0xED, 0x52, 0x55, 0xD7},
    {0xE1, 0x65, 0x2C, 0x6B, 0x13, 0x8C, 0x64, 0xA5},
    {0xE4, 0x28, 0x58, 0x11, 0x86, 0xEC, 0x8F, 0x46},
    {0xAE, 0xB5, 0xF5, 0xED, 0xE2, 0x2D, 0x1A, 0x36},
    {0xE9, 0x43, 0xD7, 0x56, 0x8A, 0xEC, 0x0C, 0x5C},
    {0xDF, 0x98, 0xC8, 0x27, 0x6F, 0x54, 0xB0, 0x4B},
    {0xB1, 0x60, 0xE4, 0x68, 0x0F, 0x6C, 0x69, 0x6F},
    {0xFA, 0x07, 0x52, 0xB0, 0x7D, 0x9C, 0x4A, 0xB8},
    {0xCA, 0x3A, 0x2B, 0x03, 0x6D, 0xBC, 0x85, 0x02},
    {0x5E, 0x09, 0x05, 0x51, 0x7B, 0xB5, 0x9B, 0xCF},
    {0x81, 0x4E, 0xEB, 0x3B, 0x91, 0xD9, 0x07, 0x26},
    {0x4D, 0x49, 0xDB, 0x15, 0x32, 0x91, 0x9C, 0x9F},
    {0x25, 0xEB, 0x5F, 0xC3, 0xF8, 0xCF, 0x06, 0x21},
    {0xAB, 0x6A, 0x20, 0xC0, 0x62, 0x0D, 0x1C, 0x6F},
    {0x79, 0xE9, 0x0D, 0xBC, 0x98, 0xF9, 0x2C, 0xCA},
    {0x86, 0x6E, 0xCE, 0xDD, 0x80, 0x72, 0xBB, 0x0E},
    {0x8B, 0x54, 0x53, 0x6F, 0x2F, 0x3E, 0x64, 0xA8},
    {0xEA, 0x51, 0xD3, 0x97, 0x55, 0x95, 0xB8, 0x6B},
    {0xCA, 0xFF, 0xC6, 0xAC, 0x45, 0x42, 0xDE, 0x31},
    {0x8D, 0xD4, 0x5A, 0x2D, 0xDF, 0x90, 0x79, 0x6C},
    {0x10, 0x29, 0xD5, 0x5E, 0x88, 0x0E, 0xC2, 0xD0},
    {0x5D, 0x86, 0xCB, 0x23, 0x63, 0x9D, 0xBE, 0xA9},
    {0x1D, 0x1C, 0xA8, 0x53, 0xAE, 0x7C, 0x0C, 0x5F},
    {0xCE, 0x33, 0x23, 0x29, 0x24, 0x8F, 0x32, 0x28},
    {0x84, 0x05, 0xD1, 0xAB, 0xE2, 0x4F, 0xB9, 0x42},
    {0xE6, 0x43, 0xD7, 0x80, 0x90, 0xCA, 0x42, 0x07},
    {0x48, 0x22, 0x1B, 0x99, 0x37, 0x74, 0x8A, 0x23},
    {0xDD, 0x7C, 0x0B, 0xBD, 0x61, 0xFA, 0xFD, 0x54},
    {0x2F, 0xBC, 0x29, 0x1A, 0x57, 0x0D, 0xB5, 0xC4},
    {0xE0, 0x7C, 0x30, 0xD7, 0xE4, 0xE2, 0x6E, 0x12},
    {0x09, 0x53, 0xE2, 0x25, 0x8E, 0x8E, 0x90, 0xA1},
    {0x5B, 0x71, 0x1B, 0xC4, 0xCE, 0xEB, 0xF2, 0xEE},
    {0xCC, 0x08, 0x3F, 0x1E, 0x6D, 0x9E, 0x85, 0xF6},
    {0xD2, 0xFD, 0x88, 0x67, 0xD5, 0x0D, 0x2D, 0xFE},
    {0x06, 0xE7, 0xEA, 0x22, 0xCE, 0x92, 0x70, 0x8F},
    {0x16, 0x6B, 0x40, 0xB4, 0x4A, 0xBA, 0x4B, 0xD6},
};

// A DES key schedule used once (a single pass of the network).
void single_des(const unsigned char *key, int decrypt, unsigned char *out, const unsigned char *in)
{
    u32 enc[32], dec[32];
    des_key_schedule(key, enc);
    if (decrypt) reverse_schedule(enc, dec);
    des_passes(decrypt ? dec : enc, 1, out, in);
}

const char *selftest()
{
    if (sizeof(u32) != 4) return "Wrong word size for DES configured.";

    // The maintenance test: 64 published single-DES encryptions, each
    // decrypted back.
    static const unsigned char kat_key[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < 64; i++) {
        unsigned char pt[8] = {0}, ct[8], back[8];
        pt[i / 8] = static_cast<unsigned char>(0x80 >> (i % 8));
        single_des(kat_key, 0, ct, pt);
        single_des(kat_key, 1, back, ct);
        if (std::memcmp(ct, variable_plaintext_kat[i], 8) || std::memcmp(back, pt, 8))
            return "DES maintenance test failed.";
    }

    // Triple-DES: Rivest's 16-step DES test ("Testing implementations of
    // DES", 1985: X0 = 94 74 B8 E8 C7 3B CA 7D, X(i+1) = E(Xi, Xi) for even
    // i and D(Xi, Xi) for odd i, X16 = 1B 1A 2D DB 4C 64 24 38) run through
    // Triple-DES with three equal keys, then the three-key example of NIST
    // SP 800-67 (appendix B).
    {
        unsigned char x[8] = {0x94, 0x74, 0xB8, 0xE8, 0xC7, 0x3B, 0xCA, 0x7D};
        static const unsigned char x16[8] = {0x1B, 0x1A, 0x2D, 0xDB, 0x4C, 0x64, 0x24, 0x38};
        tripledes_ctx ctx;
        for (int i = 0; i < 16; i++) {
            unsigned char key[24];
            for (int j = 0; j < 3; j++)
                std::memcpy(key + 8 * j, x, 8);
            tripledes_schedule(&ctx, key);
            if (i % 2)
                tripledes_decrypt(&ctx, x, x);
            else
                tripledes_encrypt(&ctx, x, x);
        }
        if (std::memcmp(x, x16, 8)) return "TRIPLE-DES test failed.";

        static const unsigned char key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                              0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01,
                                              0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
        static const unsigned char plain[25] = "The qufck brown fox jump";
        static const unsigned char cipher[24] = {0xA8, 0x26, 0xFD, 0x8C, 0xE5, 0x3B, 0x85, 0x5F,
                                                 0xCC, 0xE2, 0x1C, 0x81, 0x12, 0x25, 0x6F, 0xE6,
                                                 0x68, 0xD5, 0xC0, 0x5D, 0xD9, 0xB6, 0xB9, 0x00};
        tripledes_schedule(&ctx, key);
        for (int i = 0; i < 24; i += 8) {
            unsigned char ct[8], back[8];
            tripledes_encrypt(&ctx, ct, plain + i);
            tripledes_decrypt(&ctx, back, ct);
            if (std::memcmp(ct, cipher + i, 8) || std::memcmp(back, plain + i, 8))
                return "TRIPLE-DES test failed.";
        }
    }

    // The weak-key test must find every table entry, with the parity bits
    // set as well as clear, and must pass a key next to one.
    for (const auto &w : weak_keys) {
        unsigned char key[8];
        for (int i = 0; i < 8; i++) {
            unsigned char b = w[i];
            key[i] = static_cast<unsigned char>(b | !__builtin_parity(b));
        }
        if (!is_weak_key(w) || !is_weak_key(key)) return "DES weak key detection failed";
        key[7] ^= 0x02;
        if (is_weak_key(key)) return "DES weak key detection failed";
    }
    return nullptr;
}

int selftest_failed;

int do_tripledes_setkey(void *context, const unsigned char *key, unsigned keylen)
{
    if (selftest_failed) return VEKERR_SELFTEST_FAILED;
    if (keylen != 24) return VEKERR_KEY_LENGTH;
    tripledes_schedule(static_cast<tripledes_ctx *>(context), key);
    if (is_weak_key(key) || is_weak_key(key + 8) || is_weak_key(key + 16)) return VEKERR_WEAK_KEY;
    return 0;
}

void do_tripledes_encrypt(void *context, unsigned char *out, const unsigned char *in)
{
    tripledes_encrypt(static_cast<tripledes_ctx *>(context), out, in);
}

void do_tripledes_decrypt(void *context, unsigned char *out, const unsigned char *in)
{
    tripledes_decrypt(static_cast<tripledes_ctx *>(context), out, in);
}

} // namespace

const char *des_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *ctx_size,
                         cipher_setkey_func *setkey, cipher_block_func *encrypt,
                         cipher_block_func *decrypt)
{
    static int did_selftest;
    if (!did_selftest) {
        did_selftest = 1;
        if (const char *failure = selftest()) {
            std::fprintf(stderr, "%s\n", failure);
            selftest_failed = 1;
        }
    }
    if (selftest_failed || algo != CIPHER_ALGO_3DES) return nullptr;
    *keylen = 192;
    *blocksize = 8;
    *ctx_size = sizeof(tripledes_ctx);
    *setkey = do_tripledes_setkey;
    *encrypt = do_tripledes_encrypt;
    *decrypt = do_tripledes_decrypt;
    return "3DES";
}
