// Radix-64 groups. The tables are computed at compile time, so there is
// nothing to set up at run time and nothing that could race.
#include "io/radix64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RADIX64_SSSE3 1
#include <immintrin.h>
#endif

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

} // namespace

// Filled at compile time (constinit): no constructor runs at start-up.
constinit const std::array<unsigned char, 256> radix64_asctobin = make_asctobin();

namespace
{

void encode_groups_scalar(char *out, const unsigned char *in, size_t ngroups)
{
    for (size_t g = 0; g < ngroups; g++, in += 3, out += 4) {
        uint32_t v = (uint32_t(in[0]) << 16) | (uint32_t(in[1]) << 8) | in[2];
        std::memcpy(out, pair_table[v >> 12].data(), 2);
        std::memcpy(out + 2, pair_table[v & 0xFFF].data(), 2);
    }
}

#if RADIX64_SSSE3

// Four groups at a time: 12 bytes (of a 16-byte load) become 16 characters.
// Each 32-bit lane gets the bytes s1 s0 s2 s1 of its group s0 s1 s2, so that
// its low 16-bit word holds the first two six-bit values and its high word
// the last two; a multiply moves each value into a byte of its own. The
// values then become characters by adding an offset chosen per range (A-Z,
// a-z, 0-9, "+", "/") through a byte shuffle.
__attribute__((target("ssse3"))) size_t encode_groups_ssse3(char *out, const unsigned char *in,
                                                            size_t ngroups)
{
    const __m128i spread = _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m128i offsets =
        _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    size_t g = 0;
    // the load takes 16 bytes: 4 past the 12 of these groups must exist
    for (; g + 4 <= ngroups && (ngroups - g) * 3 >= 16; g += 4, in += 12, out += 16) {
        __m128i v =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in)), spread);
        __m128i first = _mm_mulhi_epu16(_mm_and_si128(v, _mm_set1_epi32(0x0FC0FC00)),
                                        _mm_set1_epi32(0x04000040));
        __m128i second = _mm_mullo_epi16(_mm_and_si128(v, _mm_set1_epi32(0x003F03F0)),
                                         _mm_set1_epi32(0x01000010));
        __m128i values = _mm_or_si128(first, second);
        __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
        __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), values);
        range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
        __m128i text = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), text);
    }
    return g;
}

bool have_ssse3()
{
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

#endif

} // namespace

void radix64_encode_groups(char *out, const unsigned char *in, size_t ngroups)
{
    size_t done = 0;
#if RADIX64_SSSE3
    if (ngroups >= 8 && have_ssse3()) done = encode_groups_ssse3(out, in, ngroups);
#endif
    encode_groups_scalar(out + done * 4, in + done * 3, ngroups - done);
}

namespace
{

size_t decode_groups_scalar(unsigned char *out, const unsigned char *in, size_t n)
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

#if RADIX64_SSSE3

// 1 in every byte of x that lies in lo..hi (signed compares: bytes from
// 0x80 up are below every range and so are never in one).
__attribute__((target("ssse3"))) inline __m128i in_range(__m128i x, char lo, char hi)
{
    return _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(static_cast<char>(lo - 1))),
                         _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi + 1)), x));
}

// Sixteen characters (four groups) at a time while all of them are in the
// alphabet: each gets the offset of its range, then multiply-adds gather
// the four six-bit values of a group into 24 bits and a shuffle puts the
// three bytes in order. Returns the characters used.
__attribute__((target("ssse3"))) size_t decode_groups_ssse3(unsigned char *out,
                                                            const unsigned char *in, size_t n)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t used = 0;
    for (; n - used >= 16; used += 16, in += 16, out += 12) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        __m128i upper = in_range(c, 'A', 'Z');
        __m128i lower = in_range(c, 'a', 'z');
        __m128i digit = in_range(c, '0', '9');
        __m128i plus = _mm_cmpeq_epi8(c, _mm_set1_epi8('+'));
        __m128i slash = _mm_cmpeq_epi8(c, _mm_set1_epi8('/'));
        __m128i valid = _mm_or_si128(_mm_or_si128(upper, lower),
                                     _mm_or_si128(digit, _mm_or_si128(plus, slash)));
        if (_mm_movemask_epi8(valid) != 0xFFFF) break;
        __m128i offset =
            _mm_or_si128(_mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-65)),
                                      _mm_and_si128(lower, _mm_set1_epi8(-71))),
                         _mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(4)),
                                      _mm_or_si128(_mm_and_si128(plus, _mm_set1_epi8(19)),
                                                   _mm_and_si128(slash, _mm_set1_epi8(16)))));
        __m128i values = _mm_add_epi8(c, offset);
        __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        __m128i bytes = _mm_shuffle_epi8(groups, order);
        // twelve bytes: nothing is written past the groups
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out), bytes);
        uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8)));
        std::memcpy(out + 8, &last, 4);
    }
    return used;
}

#endif

} // namespace

size_t radix64_decode_groups(unsigned char *out, const unsigned char *in, size_t n)
{
    size_t done = 0;
#if RADIX64_SSSE3
    if (n >= 16 && have_ssse3()) done = decode_groups_ssse3(out, in, n);
#endif
    return done + decode_groups_scalar(out + done / 4 * 3, in + done, n - done);
}
