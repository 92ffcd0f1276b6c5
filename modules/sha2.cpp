// SHA-224/256/384/512 (FIPS 180-4). Each block size has a portable
// compression function and faster ones for x86 processors, chosen at run
// time on first use: SHA-256 on the SHA instructions, SHA-512 with its
// message schedule in vector registers (AVX, or AVX-512).
#include "sha2.h"
#include "sha2-consts.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define SHA2_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA2_X86 0
#endif

namespace
{

using sha2_consts::k256;
using sha2_consts::k512;

inline uint32_t ror32(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

inline uint64_t ror64(uint64_t x, unsigned n)
{
    return (x >> n) | (x << (64 - n));
}

inline uint32_t load_be32(const unsigned char *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

inline uint64_t load_be64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void store_be32(unsigned char *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void store_be64(unsigned char *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// ---- SHA-256, portable ----

#define S256_0(x) (ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22))
#define S256_1(x) (ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25))
#define s256_0(x) (ror32(x, 7) ^ ror32(x, 18) ^ ((x) >> 3))
#define s256_1(x) (ror32(x, 17) ^ ror32(x, 19) ^ ((x) >> 10))

// Ch(e, f, g) as a sum (its two terms have no bit in common), so that it
// merges with the other additions.
#define CH(x, y, z) (((x) & (y)) + (~(x) & (z)))

// One round; the eight working variables rotate through the arguments
// instead of being moved. Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and b ^ c
// is the a ^ b of the round before: `ab` and `bc` take turns.
#define ROUND(a, b, c, d, e, f, g, h, k, w, ab, bc)                                                \
    do {                                                                                           \
        h += S1(e) + CH(e, f, g) + (k) + (w);                                                      \
        d += h;                                                                                    \
        ab = a ^ b;                                                                                \
        h += S0(a) + (b ^ (ab & bc));                                                              \
    } while (0)

// Eight rounds from round i on, with the schedule word for each.
#define ROUNDS8(K, W, i)                                                                           \
    do {                                                                                           \
        ROUND(a, b, c, d, e, f, g, h, K[(i) + 0], W(i + 0), x, y);                                 \
        ROUND(h, a, b, c, d, e, f, g, K[(i) + 1], W(i + 1), y, x);                                 \
        ROUND(g, h, a, b, c, d, e, f, K[(i) + 2], W(i + 2), x, y);                                 \
        ROUND(f, g, h, a, b, c, d, e, K[(i) + 3], W(i + 3), y, x);                                 \
        ROUND(e, f, g, h, a, b, c, d, K[(i) + 4], W(i + 4), x, y);                                 \
        ROUND(d, e, f, g, h, a, b, c, K[(i) + 5], W(i + 5), y, x);                                 \
        ROUND(c, d, e, f, g, h, a, b, K[(i) + 6], W(i + 6), x, y);                                 \
        ROUND(b, c, d, e, f, g, h, a, K[(i) + 7], W(i + 7), y, x);                                 \
    } while (0)

// The message schedule in a rolling window of 16 words.
#define W256_LOAD(t) (w[t] = load_be32(data + 4 * (t)))
#define W256_NEXT(t)                                                                               \
    (w[(t)&15] +=                                                                                  \
     s256_1(w[((t)-2) & 15]) + w[((t)-7) & 15] + s256_0(w[((t)-15) & 15]))

#define S0 S256_0
#define S1 S256_1

void transform256_portable(uint32_t *state, const unsigned char *data, size_t nblocks)
{
    uint32_t w[16];
    for (; nblocks; nblocks--, data += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint32_t x, y = b ^ c;
        ROUNDS8(k256, W256_LOAD, 0);
        ROUNDS8(k256, W256_LOAD, 8);
        for (int i = 16; i < 64; i += 16) {
            ROUNDS8(k256, W256_NEXT, i);
            ROUNDS8(k256, W256_NEXT, i + 8);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef S0
#undef S1

// ---- SHA-512, portable ----

#define S512_0(x) (ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39))
#define S512_1(x) (ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41))
#define s512_0(x) (ror64(x, 1) ^ ror64(x, 8) ^ ((x) >> 7))
#define s512_1(x) (ror64(x, 19) ^ ror64(x, 61) ^ ((x) >> 6))

#define W512_LOAD(t) (w[t] = load_be64(data + 8 * (t)))
#define W512_NEXT(t)                                                                               \
    (w[(t)&15] +=                                                                                  \
     s512_1(w[((t)-2) & 15]) + w[((t)-7) & 15] + s512_0(w[((t)-15) & 15]))

#define S0 S512_0
#define S1 S512_1

__attribute__((always_inline)) inline void transform512_body(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    uint64_t w[16];
    for (; nblocks; nblocks--, data += 128) {
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        uint64_t x, y = b ^ c;
        ROUNDS8(k512, W512_LOAD, 0);
        ROUNDS8(k512, W512_LOAD, 8);
        for (int i = 16; i < 80; i += 16) {
            ROUNDS8(k512, W512_NEXT, i);
            ROUNDS8(k512, W512_NEXT, i + 8);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef S0
#undef S1

void transform512_portable(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    transform512_body(state, data, nblocks);
}

#if SHA2_X86

// Where the processor has AVX and BMI2: the message schedule runs two words
// at a time in vector registers, interleaved with the rounds, which stay in
// the general registers and use the rotate instruction of BMI2 that leaves
// its source alone.
// The next e is summed so that the terms known early come first and the
// sigma of e, the slowest, last: the chain from e to the next e is the
// round's critical path.
#define ROUNDW(a, b, c, d, e, f, g, h, wk, ab, bc)                                                 \
    do {                                                                                           \
        uint64_t t1 = h + (wk), ch = CH(e, f, g), s1 = S512_1(e);                                  \
        d = ((d + t1) + ch) + s1;                                                                  \
        h = (t1 + ch) + s1;                                                                        \
        ab = a ^ b;                                                                                \
        h += S512_0(a) + (b ^ (ab & bc));                                                          \
    } while (0)

__attribute__((target("avx,bmi,bmi2"), always_inline)) inline __m128i v_ror(__m128i v, int n)
{
    return _mm_or_si128(_mm_srli_epi64(v, n), _mm_slli_epi64(v, 64 - n));
}

__attribute__((target("avx,bmi,bmi2"), always_inline)) inline __m128i v_sigma0(__m128i v)
{
    return _mm_xor_si128(_mm_xor_si128(v_ror(v, 1), v_ror(v, 8)), _mm_srli_epi64(v, 7));
}

__attribute__((target("avx,bmi,bmi2"), always_inline)) inline __m128i v_sigma1(__m128i v)
{
    return _mm_xor_si128(_mm_xor_si128(v_ror(v, 19), v_ror(v, 61)), _mm_srli_epi64(v, 6));
}

// x[s] holds words t and t+1 of the schedule (s = t/2 mod 8); this replaces
// them by words t+16 and t+17 and stores those plus their constants.
#define SCHED(t)                                                                                   \
    do {                                                                                           \
        const int s = ((t) / 2) & 7;                                                               \
        __m128i n = _mm_add_epi64(VSIGMA1(xw[(s + 7) & 7]),                                       \
                                  _mm_alignr_epi8(xw[(s + 5) & 7], xw[(s + 4) & 7], 8));           \
        n = _mm_add_epi64(n, _mm_add_epi64(VSIGMA0(_mm_alignr_epi8(xw[(s + 1) & 7], xw[s], 8)),   \
                                           xw[s]));                                                \
        xw[s] = n;                                                                                 \
        _mm_store_si128(reinterpret_cast<__m128i *>(wk + (t) + 16),                               \
                        _mm_add_epi64(n, _mm_loadu_si128(                                          \
                                             reinterpret_cast<const __m128i *>(k512 + (t) + 16)))); \
    } while (0)

// Eight rounds from round i on; with `sched`, the schedule words 16 ahead.
#define ROUNDS8W(i, sched)                                                                         \
    do {                                                                                           \
        ROUNDW(a, b, c, d, e, f, g, h, wk[(i) + 0], x, y);                                         \
        ROUNDW(h, a, b, c, d, e, f, g, wk[(i) + 1], y, x);                                         \
        if (sched) SCHED(i);                                                                       \
        ROUNDW(g, h, a, b, c, d, e, f, wk[(i) + 2], x, y);                                         \
        ROUNDW(f, g, h, a, b, c, d, e, wk[(i) + 3], y, x);                                         \
        if (sched) SCHED((i) + 2);                                                                 \
        ROUNDW(e, f, g, h, a, b, c, d, wk[(i) + 4], x, y);                                         \
        ROUNDW(d, e, f, g, h, a, b, c, wk[(i) + 5], y, x);                                         \
        if (sched) SCHED((i) + 4);                                                                 \
        ROUNDW(c, d, e, f, g, h, a, b, wk[(i) + 6], x, y);                                         \
        ROUNDW(b, c, d, e, f, g, h, a, wk[(i) + 7], y, x);                                         \
        if (sched) SCHED((i) + 6);                                                                 \
    } while (0)

// The block function for one instruction set: NAME with TARGET, whose
// helpers VSIGMA0 and VSIGMA1 compute the small sigmas on two words.
#define TRANSFORM512_VECTOR(NAME, TARGET)                                                          \
    __attribute__((target(TARGET))) void NAME(uint64_t *state, const unsigned char *data,          \
                                              size_t nblocks)                                      \
{                                                                                                  \
    const __m128i bswap = _mm_set_epi64x(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);            \
    alignas(16) uint64_t wk[80];                                                                   \
    for (; nblocks; nblocks--, data += 128) {                                                      \
        __m128i xw[8];                                                                             \
        for (int i = 0; i < 8; i++) {                                                              \
            xw[i] = _mm_shuffle_epi8(                                                              \
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);         \
            _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i),                               \
                            _mm_add_epi64(xw[i], _mm_loadu_si128(                                  \
                                                     reinterpret_cast<const __m128i *>(k512 + 2 * i))));\
        }                                                                                          \
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];                           \
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];                           \
        uint64_t x, y = b ^ c;                                                                     \
        ROUNDS8W(0, true);                                                                         \
        ROUNDS8W(8, true);                                                                         \
        ROUNDS8W(16, true);                                                                        \
        ROUNDS8W(24, true);                                                                        \
        ROUNDS8W(32, true);                                                                        \
        ROUNDS8W(40, true);                                                                        \
        ROUNDS8W(48, true);                                                                        \
        ROUNDS8W(56, true);                                                                        \
        ROUNDS8W(64, false);                                                                       \
        ROUNDS8W(72, false);                                                                       \
        state[0] += a;                                                                             \
        state[1] += b;                                                                             \
        state[2] += c;                                                                             \
        state[3] += d;                                                                             \
        state[4] += e;                                                                             \
        state[5] += f;                                                                             \
        state[6] += g;                                                                             \
        state[7] += h;                                                                             \
    }                                                                                              \
}

#define VSIGMA0 v_sigma0
#define VSIGMA1 v_sigma1
TRANSFORM512_VECTOR(transform512_avx, "avx,bmi,bmi2")
#undef VSIGMA0
#undef VSIGMA1

// With AVX-512 the vector unit rotates in one instruction and combines
// three values in one more.
#define AVX512 "avx,avx2,bmi,bmi2,avx512f,avx512vl"

__attribute__((target(AVX512), always_inline)) inline __m128i v512_sigma0(__m128i v)
{
    return _mm_ternarylogic_epi64(_mm_ror_epi64(v, 1), _mm_ror_epi64(v, 8), _mm_srli_epi64(v, 7),
                                  0x96);
}

__attribute__((target(AVX512), always_inline)) inline __m128i v512_sigma1(__m128i v)
{
    return _mm_ternarylogic_epi64(_mm_ror_epi64(v, 19), _mm_ror_epi64(v, 61), _mm_srli_epi64(v, 6),
                                  0x96);
}

#define VSIGMA0 v512_sigma0
#define VSIGMA1 v512_sigma1
TRANSFORM512_VECTOR(transform512_avx512, AVX512)
#undef VSIGMA0
#undef VSIGMA1

#undef SCHED
#undef ROUNDS8W
#undef ROUNDW

#endif

// ---- SHA-256 on the SHA instructions ----

#if SHA2_X86

// The instructions keep the eight words in two registers, one holding A, B,
// E, F and the other C, D, G, H (from the highest lane down), and do two
// rounds per instruction with the sums of schedule words and constants in
// the low half of a third register.
__attribute__((target("sha,sse4.1,ssse3"))) void
transform256_shani(uint32_t *state, const unsigned char *data, size_t nblocks)
{
    // Byte order of the message words: big-endian within each word.
    const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; nblocks; nblocks--, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; i++)
            m[i] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), bswap);

        // Group g does rounds 4g to 4g+3 with m[g % 4]; while it runs, the
        // schedule words of group g+4 replace those of group g.
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            __m128i wk = _mm_add_epi32(
                m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i *>(k256 + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            if (g < 12) {
                __m128i t = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
            }
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), hgfe);
}

// What the processor (and the operating system, for the vector
// registers it must save) offers.
struct cpu_features {
    bool shani, avx_bmi2, avx512;
};

cpu_features probe_cpu()
{
    cpu_features f{};
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    bool ssse3_sse41 = (c & (1u << 9)) && (c & (1u << 19));
    bool avx = (c & (1u << 28)) && (c & (1u << 27)); // AVX, OSXSAVE
    if (__get_cpuid_max(0, nullptr) < 7) return f;
    __cpuid_count(7, 0, a, b, c, d);
    f.shani = ssse3_sse41 && (b & (1u << 29));
    if (!avx) return f;
    unsigned xlo, xhi;
    asm("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
    bool ymm = (xlo & 6) == 6, zmm = (xlo & 0xe6) == 0xe6;
    bool bmi = (b & (1u << 3)) && (b & (1u << 8)) && (b & (1u << 5)); // BMI1, BMI2, AVX2
    f.avx_bmi2 = ymm && bmi;
    f.avx512 = f.avx_bmi2 && zmm && (b & (1u << 16)) && (b & (1u << 31)); // AVX512F, VL
    return f;
}

const cpu_features &cpu()
{
    static const cpu_features f = probe_cpu();
    return f;
}

#else

struct cpu_features {
    bool shani, avx_bmi2, avx512;
};

const cpu_features &cpu()
{
    static const cpu_features f{};
    return f;
}

void transform256_shani(uint32_t *state, const unsigned char *data, size_t nblocks)
{
    transform256_portable(state, data, nblocks);
}

void transform512_avx(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    transform512_portable(state, data, nblocks);
}

void transform512_avx512(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    transform512_portable(state, data, nblocks);
}

#endif

typedef void (*transform256_func)(uint32_t *, const unsigned char *, size_t);

void transform256_first(uint32_t *state, const unsigned char *data, size_t nblocks);

// The SHA-256 compression function in use; decided on the first call.
transform256_func transform256 = transform256_first;
int current_impl;

void transform256_first(uint32_t *state, const unsigned char *data, size_t nblocks)
{
    sha256_select_impl(SHA256_IMPL_AUTO);
    transform256(state, data, nblocks);
}

typedef void (*transform512_func)(uint64_t *, const unsigned char *, size_t);

void transform512_first(uint64_t *state, const unsigned char *data, size_t nblocks);

// The SHA-512 compression function in use; decided on the first call.
transform512_func transform512 = transform512_first;
int current_impl512;

void transform512_first(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    sha512_select_impl(SHA512_IMPL_AUTO);
    transform512(state, data, nblocks);
}

void transform512_current(uint64_t *state, const unsigned char *data, size_t nblocks)
{
    transform512(state, data, nblocks);
}

// ---- buffering and padding, shared by both block sizes ----

// Starts a hash state at its initial value `iv`.
template <class State, class Iv> void block_init(State *ctx, const Iv &iv)
{
    static_assert(sizeof iv == sizeof ctx->h, "an initial value fills the chaining state");
    std::memcpy(ctx->h, iv, sizeof ctx->h);
    ctx->blocks = 0;
    ctx->used = 0;
}

// Word is the state word; a block is 16 words, the length field 2 words.
template <class State, class Word, void (*Transform)(Word *, const unsigned char *, size_t)>
void block_write(State *ctx, const unsigned char *buf, size_t nbytes)
{
    constexpr int bsize = sizeof ctx->data;
    if (!nbytes) return;
    if (ctx->used) {
        size_t n = static_cast<size_t>(bsize - ctx->used);
        if (n > nbytes) n = nbytes;
        std::memcpy(ctx->data + ctx->used, buf, n);
        ctx->used += static_cast<int>(n);
        buf += n;
        nbytes -= n;
        if (ctx->used < bsize) return;
        Transform(ctx->h, ctx->data, 1);
        ctx->blocks++;
        ctx->used = 0;
    }
    if (nbytes >= static_cast<size_t>(bsize)) { // whole blocks from the caller's memory
        size_t n = nbytes / bsize;
        Transform(ctx->h, buf, n);
        ctx->blocks += n;
        buf += n * bsize;
        nbytes -= n * bsize;
    }
    std::memcpy(ctx->data, buf, nbytes);
    ctx->used = static_cast<int>(nbytes);
}

// Appends the 0x80 byte, zeros and the message length in bits as a
// big-endian number of 8 (SHA-256) or 16 (SHA-512) bytes, then stores the
// state words big-endian in `data`.
template <class State, class Word, void (*Transform)(Word *, const unsigned char *, size_t)>
void block_finish(State *ctx)
{
    constexpr int bsize = sizeof ctx->data;
    constexpr int lensize = 2 * sizeof(Word);
    unsigned __int128 bits =
        (static_cast<unsigned __int128>(ctx->blocks) * bsize + static_cast<unsigned>(ctx->used)) *
        8;
    ctx->data[ctx->used++] = 0x80;
    if (ctx->used > bsize - lensize) {
        std::memset(ctx->data + ctx->used, 0, static_cast<size_t>(bsize - ctx->used));
        Transform(ctx->h, ctx->data, 1);
        ctx->used = 0;
    }
    std::memset(ctx->data + ctx->used, 0, static_cast<size_t>(bsize - lensize - ctx->used));
    for (int i = 0; i < lensize; i++)
        ctx->data[bsize - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    Transform(ctx->h, ctx->data, 1);
    for (int i = 0; i < 8; i++) {
        if constexpr (sizeof(Word) == 4)
            store_be32(ctx->data + 4 * i, ctx->h[i]);
        else
            store_be64(ctx->data + 8 * i, ctx->h[i]);
    }
    ctx->used = 0;
}

void transform256_current(uint32_t *state, const unsigned char *data, size_t nblocks)
{
    transform256(state, data, nblocks);
}

} // namespace

int sha256_select_impl(int impl)
{
    switch (impl) {
    case SHA256_IMPL_AUTO: impl = cpu().shani ? SHA256_IMPL_SHANI : SHA256_IMPL_PORTABLE; break;
    case SHA256_IMPL_PORTABLE: break;
    case SHA256_IMPL_SHANI:
        if (!cpu().shani) return -1;
        break;
    default: return -1;
    }
    transform256 = impl == SHA256_IMPL_SHANI ? transform256_shani : transform256_portable;
    current_impl = impl;
    return 0;
}

int sha256_current_impl()
{
    if (!current_impl) sha256_select_impl(SHA256_IMPL_AUTO);
    return current_impl;
}

int sha512_select_impl(int impl)
{
    switch (impl) {
    case SHA512_IMPL_AUTO:
        impl = cpu().avx512 ? SHA512_IMPL_AVX512
               : cpu().avx_bmi2 ? SHA512_IMPL_AVX
                                : SHA512_IMPL_PORTABLE;
        break;
    case SHA512_IMPL_PORTABLE: break;
    case SHA512_IMPL_AVX:
        if (!cpu().avx_bmi2) return -1;
        break;
    case SHA512_IMPL_AVX512:
        if (!cpu().avx512) return -1;
        break;
    default: return -1;
    }
    transform512 = impl == SHA512_IMPL_AVX512 ? transform512_avx512
                   : impl == SHA512_IMPL_AVX  ? transform512_avx
                                              : transform512_portable;
    current_impl512 = impl;
    return 0;
}

int sha512_current_impl()
{
    if (!current_impl512) sha512_select_impl(SHA512_IMPL_AUTO);
    return current_impl512;
}

void sha256_init(sha256_state *ctx)
{
    block_init(ctx, sha2_consts::iv256);
}

void sha224_init(sha256_state *ctx)
{
    block_init(ctx, sha2_consts::iv224);
}

void sha256_write(sha256_state *ctx, const unsigned char *buf, size_t nbytes)
{
    block_write<sha256_state, uint32_t, transform256_current>(ctx, buf, nbytes);
}

void sha256_finish(sha256_state *ctx)
{
    block_finish<sha256_state, uint32_t, transform256_current>(ctx);
}

unsigned char *sha256_read(sha256_state *ctx)
{
    return ctx->data;
}

void sha512_init(sha512_state *ctx)
{
    block_init(ctx, sha2_consts::iv512);
}

void sha384_init(sha512_state *ctx)
{
    block_init(ctx, sha2_consts::iv384);
}

void sha512_write(sha512_state *ctx, const unsigned char *buf, size_t nbytes)
{
    block_write<sha512_state, uint64_t, transform512_current>(ctx, buf, nbytes);
}

void sha512_finish(sha512_state *ctx)
{
    block_finish<sha512_state, uint64_t, transform512_current>(ctx);
}

unsigned char *sha512_read(sha512_state *ctx)
{
    return ctx->data;
}
