// SHA-1 (FIPS 180-1). Two compression functions: the portable one, and one
// built on the x86 SHA instructions that runs when the processor has them
// (chosen at run time, on first use).
#include "cipher/sha1.h"
#include "cipher/md-block64.h"
#include "util/memory.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
// Tells only that the SHA-instruction code can be compiled for this target; whether the processor
// at hand can run it is asked at run time by cpu_has_shani().
#define SHA1_HAVE_SHANI 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA1_HAVE_SHANI 0
#endif

namespace
{

// Takes the bit of y where x is 1 and the bit of z where x is 0. With x=1100, y=1010, z=0110: y^z
// is 1100, masked by x still 1100, and xor z gives 1010.
#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Parity of the three words; rounds 20 to 39 and 60 to 79 share it and differ in the constant.
#define F2(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority: a result bit is 1 when at least two of the inputs have it. For 1100, 1010 and
// 0110 that gives 1110.
#define F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// The message schedule lives in a rolling window of 16 words.
#define W0(t) (w[t] = load_be32(data + 4 * (t)))
// Slot t&15 still holds word t-16 when it is read, and is then overwritten with word t. WX(16)
// reads slots 13, 8, 2 and 0 and stores into slot 0. The macro must therefore be evaluated exactly
// once per round, in rising order of t.
#define WX(t) (w[(t)&15] = rol(w[((t)-3) & 15] ^ w[((t)-8) & 15] ^ w[((t)-14) & 15] ^ w[(t)&15], 1))

// One round without moving the five variables: only e and b change, and the next call passes the
// names shifted by one place, so after five rounds they line up again. e must be updated before b
// is rotated, because f reads the old b. wt appears once in the body since W0 and WX store into
// the window.
#define STEP(f, a, b, c, d, e, k, wt)                                                              \
    do {                                                                                           \
        e += rol(a, 5) + f(b, c, d) + (k) + (wt);                                                  \
        b = rol(b, 30);                                                                            \
    } while (0)

// Compresses nblocks consecutive 64-byte blocks into the chaining words. The data may have any
// alignment, as it is read through load_be32; with nblocks 0 the chaining words keep their values.
void transform_portable(sha1_state *ctx, const unsigned char *data, size_t nblocks)
{
    // The chaining words stay in locals across all blocks and go back to the context only after
    // the last one.
    uint32_t h0 = ctx->h0, h1 = ctx->h1, h2 = ctx->h2, h3 = ctx->h3, h4 = ctx->h4;
    uint32_t w[16];
    for (; nblocks; nblocks--, data += 64) {
        uint32_t a = h0, b = h1, c = h2, d = h3, e = h4;

        // rounds 0 to 19
        STEP(F1, a, b, c, d, e, 0x5A827999, W0(0));
        STEP(F1, e, a, b, c, d, 0x5A827999, W0(1));
        STEP(F1, d, e, a, b, c, 0x5A827999, W0(2));
        STEP(F1, c, d, e, a, b, 0x5A827999, W0(3));
        STEP(F1, b, c, d, e, a, 0x5A827999, W0(4));
        STEP(F1, a, b, c, d, e, 0x5A827999, W0(5));
        STEP(F1, e, a, b, c, d, 0x5A827999, W0(6));
        STEP(F1, d, e, a, b, c, 0x5A827999, W0(7));
        STEP(F1, c, d, e, a, b, 0x5A827999, W0(8));
        STEP(F1, b, c, d, e, a, 0x5A827999, W0(9));
        STEP(F1, a, b, c, d, e, 0x5A827999, W0(10));
        STEP(F1, e, a, b, c, d, 0x5A827999, W0(11));
        STEP(F1, d, e, a, b, c, 0x5A827999, W0(12));
        STEP(F1, c, d, e, a, b, 0x5A827999, W0(13));
        STEP(F1, b, c, d, e, a, 0x5A827999, W0(14));
        STEP(F1, a, b, c, d, e, 0x5A827999, W0(15));
        // All 16 message words are loaded by now, so from here on each word is derived from the
        // window, while function and constant stay the same up to round 19.
        STEP(F1, e, a, b, c, d, 0x5A827999, WX(16));
        STEP(F1, d, e, a, b, c, 0x5A827999, WX(17));
        STEP(F1, c, d, e, a, b, 0x5A827999, WX(18));
        STEP(F1, b, c, d, e, a, 0x5A827999, WX(19));
        // rounds 20 to 39
        STEP(F2, a, b, c, d, e, 0x6ED9EBA1, WX(20));
        STEP(F2, e, a, b, c, d, 0x6ED9EBA1, WX(21));
        STEP(F2, d, e, a, b, c, 0x6ED9EBA1, WX(22));
        STEP(F2, c, d, e, a, b, 0x6ED9EBA1, WX(23));
        STEP(F2, b, c, d, e, a, 0x6ED9EBA1, WX(24));
        STEP(F2, a, b, c, d, e, 0x6ED9EBA1, WX(25));
        STEP(F2, e, a, b, c, d, 0x6ED9EBA1, WX(26));
        STEP(F2, d, e, a, b, c, 0x6ED9EBA1, WX(27));
        STEP(F2, c, d, e, a, b, 0x6ED9EBA1, WX(28));
        STEP(F2, b, c, d, e, a, 0x6ED9EBA1, WX(29));
        STEP(F2, a, b, c, d, e, 0x6ED9EBA1, WX(30));
        STEP(F2, e, a, b, c, d, 0x6ED9EBA1, WX(31));
        STEP(F2, d, e, a, b, c, 0x6ED9EBA1, WX(32));
        STEP(F2, c, d, e, a, b, 0x6ED9EBA1, WX(33));
        STEP(F2, b, c, d, e, a, 0x6ED9EBA1, WX(34));
        STEP(F2, a, b, c, d, e, 0x6ED9EBA1, WX(35));
        STEP(F2, e, a, b, c, d, 0x6ED9EBA1, WX(36));
        STEP(F2, d, e, a, b, c, 0x6ED9EBA1, WX(37));
        STEP(F2, c, d, e, a, b, 0x6ED9EBA1, WX(38));
        STEP(F2, b, c, d, e, a, 0x6ED9EBA1, WX(39));
        // rounds 40 to 59
        STEP(F3, a, b, c, d, e, 0x8F1BBCDC, WX(40));
        STEP(F3, e, a, b, c, d, 0x8F1BBCDC, WX(41));
        STEP(F3, d, e, a, b, c, 0x8F1BBCDC, WX(42));
        STEP(F3, c, d, e, a, b, 0x8F1BBCDC, WX(43));
        STEP(F3, b, c, d, e, a, 0x8F1BBCDC, WX(44));
        STEP(F3, a, b, c, d, e, 0x8F1BBCDC, WX(45));
        STEP(F3, e, a, b, c, d, 0x8F1BBCDC, WX(46));
        STEP(F3, d, e, a, b, c, 0x8F1BBCDC, WX(47));
        STEP(F3, c, d, e, a, b, 0x8F1BBCDC, WX(48));
        STEP(F3, b, c, d, e, a, 0x8F1BBCDC, WX(49));
        STEP(F3, a, b, c, d, e, 0x8F1BBCDC, WX(50));
        STEP(F3, e, a, b, c, d, 0x8F1BBCDC, WX(51));
        STEP(F3, d, e, a, b, c, 0x8F1BBCDC, WX(52));
        STEP(F3, c, d, e, a, b, 0x8F1BBCDC, WX(53));
        STEP(F3, b, c, d, e, a, 0x8F1BBCDC, WX(54));
        STEP(F3, a, b, c, d, e, 0x8F1BBCDC, WX(55));
        STEP(F3, e, a, b, c, d, 0x8F1BBCDC, WX(56));
        STEP(F3, d, e, a, b, c, 0x8F1BBCDC, WX(57));
        STEP(F3, c, d, e, a, b, 0x8F1BBCDC, WX(58));
        STEP(F3, b, c, d, e, a, 0x8F1BBCDC, WX(59));
        // rounds 60 to 79
        STEP(F2, a, b, c, d, e, 0xCA62C1D6, WX(60));
        STEP(F2, e, a, b, c, d, 0xCA62C1D6, WX(61));
        STEP(F2, d, e, a, b, c, 0xCA62C1D6, WX(62));
        STEP(F2, c, d, e, a, b, 0xCA62C1D6, WX(63));
        STEP(F2, b, c, d, e, a, 0xCA62C1D6, WX(64));
        STEP(F2, a, b, c, d, e, 0xCA62C1D6, WX(65));
        STEP(F2, e, a, b, c, d, 0xCA62C1D6, WX(66));
        STEP(F2, d, e, a, b, c, 0xCA62C1D6, WX(67));
        STEP(F2, c, d, e, a, b, 0xCA62C1D6, WX(68));
        STEP(F2, b, c, d, e, a, 0xCA62C1D6, WX(69));
        STEP(F2, a, b, c, d, e, 0xCA62C1D6, WX(70));
        STEP(F2, e, a, b, c, d, 0xCA62C1D6, WX(71));
        STEP(F2, d, e, a, b, c, 0xCA62C1D6, WX(72));
        STEP(F2, c, d, e, a, b, 0xCA62C1D6, WX(73));
        STEP(F2, b, c, d, e, a, 0xCA62C1D6, WX(74));
        STEP(F2, a, b, c, d, e, 0xCA62C1D6, WX(75));
        STEP(F2, e, a, b, c, d, 0xCA62C1D6, WX(76));
        STEP(F2, d, e, a, b, c, 0xCA62C1D6, WX(77));
        STEP(F2, c, d, e, a, b, 0xCA62C1D6, WX(78));
        STEP(F2, b, c, d, e, a, 0xCA62C1D6, WX(79));

        // Eighty rounds are a multiple of five, so a to e are back in their own roles and can be
        // added to the matching chaining words, modulo 2^32.
        h0 += a;
        h1 += b;
        h2 += c;
        h3 += d;
        h4 += e;
    }
    // The schedule words give the message back (a passphrase, say): they
    // must not stay on the stack.
    wipe_memory(w, sizeof w);
    ctx->h0 = h0;
    ctx->h1 = h1;
    ctx->h2 = h2;
    ctx->h3 = h3;
    ctx->h4 = h4;
}

#undef STEP
#undef WX
#undef W0
#undef F1
#undef F2
#undef F3

#if SHA1_HAVE_SHANI

// The SHA instructions keep A..D in one register (A in the top lane) and E
// in the top lane of another; four rounds per sha1rnds4, the schedule in
// four registers of four words each (W_{g+4} from W_g .. W_{g+3}).
#define GROUP(w, f)                                                                                \
    do {                                                                                           \
        e = _mm_sha1nexte_epu32(prev, w);                                                          \
        prev = abcd;                                                                               \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                    \
    } while (0)
// Replaces the four oldest schedule words, in wa, by the four that follow those in wd. The old
// content of wa is lost, so the rounds that consume it must come first.
#define NEXTW(wa, wb, wc, wd)                                                                      \
    (wa = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(wa, wb), wc), wd))

// The target attribute enables these instructions for this function alone, so the rest of the
// program can be built for plain processors. It may run only after cpu_has_shani() has returned
// true; otherwise it faults on an illegal instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void
transform_shani(sha1_state *ctx, const unsigned char *data, size_t nblocks)
{
    // Reverses the 16 bytes: big-endian words, first word in the top lane.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // _mm_set_epi32 takes the top lane first, which puts h0 (A) where the SHA instructions expect
    // it.
    __m128i abcd = _mm_set_epi32(static_cast<int>(ctx->h0), static_cast<int>(ctx->h1),
                                 static_cast<int>(ctx->h2), static_cast<int>(ctx->h3));
    // The three lower lanes must be zero, since the register is added to four schedule words and
    // only the top one may receive E.
    __m128i e0 = _mm_set_epi32(static_cast<int>(ctx->h4), 0, 0, 0);

    for (; nblocks; nblocks--, data += 64) {
        // Kept for the addition at the end of the block, as the rounds overwrite both registers.
        const __m128i abcd_save = abcd, e_save = e0;
        const __m128i *p = reinterpret_cast<const __m128i *>(data);
        // Unaligned loads, so data needs no particular alignment here either.
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(p), bswap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(p + 1), bswap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(p + 2), bswap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(p + 3), bswap);

        // The first group has E at hand and adds it directly. Later groups get E from sha1nexte,
        // which rotates the A of four rounds earlier by 30 bits; prev keeps that earlier state for
        // them.
        __m128i e = _mm_add_epi32(e0, w0);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        // Rounds 0 to 3 have used w0, so its register can now take words 16 to 19. The same
        // pattern of use first, then replace, runs through the whole block.
        NEXTW(w0, w1, w2, w3);
        GROUP(w1, 0);
        NEXTW(w1, w2, w3, w0);
        GROUP(w2, 0);
        NEXTW(w2, w3, w0, w1);
        GROUP(w3, 0);
        NEXTW(w3, w0, w1, w2);
        GROUP(w0, 0);
        NEXTW(w0, w1, w2, w3);

        // Rounds 20 to 39. The second argument selects both the round function and its constant
        // inside sha1rnds4, so it must change after every five groups of four rounds.
        GROUP(w1, 1);
        NEXTW(w1, w2, w3, w0);
        GROUP(w2, 1);
        NEXTW(w2, w3, w0, w1);
        GROUP(w3, 1);
        NEXTW(w3, w0, w1, w2);
        GROUP(w0, 1);
        NEXTW(w0, w1, w2, w3);
        GROUP(w1, 1);
        NEXTW(w1, w2, w3, w0);

        GROUP(w2, 2);
        NEXTW(w2, w3, w0, w1);
        GROUP(w3, 2);
        NEXTW(w3, w0, w1, w2);
        GROUP(w0, 2);
        NEXTW(w0, w1, w2, w3);
        GROUP(w1, 2);
        NEXTW(w1, w2, w3, w0);
        GROUP(w2, 2);
        NEXTW(w2, w3, w0, w1);

        GROUP(w3, 3);
        // Produces words 76 to 79, the last ones. Words 64 to 75 are already in w0, w1 and w2, so
        // the remaining groups need no further schedule step.
        NEXTW(w3, w0, w1, w2);
        GROUP(w0, 3);
        GROUP(w1, 3);
        GROUP(w2, 3);
        GROUP(w3, 3);

        // Rotates the A from before the last group into the final E and adds the saved E in the
        // same instruction. The lower lanes come from e_save and so stay zero for the next block.
        e0 = _mm_sha1nexte_epu32(prev, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
    }
    // Lane 3 is the top one, so the words come out in the reverse of the lane numbering, mirroring
    // the load above.
    ctx->h0 = static_cast<uint32_t>(_mm_extract_epi32(abcd, 3));
    ctx->h1 = static_cast<uint32_t>(_mm_extract_epi32(abcd, 2));
    ctx->h2 = static_cast<uint32_t>(_mm_extract_epi32(abcd, 1));
    ctx->h3 = static_cast<uint32_t>(_mm_extract_epi32(abcd, 0));
    ctx->h4 = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef GROUP
#undef NEXTW

// True only if the processor has every extension transform_shani is compiled for: SHA itself,
// SSSE3 for the byte shuffle and SSE4.1 for the lane extraction.
bool cpu_has_shani()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & (1u << 9)) || !(c & (1u << 19))) return false; // SSSE3, SSE4.1
    // The SHA bit is in leaf 7. A processor with fewer leaves may answer such a query with
    // unrelated data, so the maximum is checked before the bit is read.
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0; // SHA
}

#else

bool cpu_has_shani()
{
    return false;
}
// Lets sha1_select_impl() name both functions on every target. With cpu_has_shani() false here,
// that function does not choose this one.
void transform_shani(sha1_state *ctx, const unsigned char *data, size_t nblocks)
{
    transform_portable(ctx, data, nblocks);
}

#endif

typedef void (*transform_func)(sha1_state *, const unsigned char *, size_t);

// Declared ahead because the pointer below starts out with it, while its body needs that pointer.
void transform_first(sha1_state *ctx, const unsigned char *data, size_t nblocks);

// The compression function in use; decided on the first call.
transform_func transform = transform_first;
// 0 until a choice is made. SHA1_IMPL_AUTO has the same value but is resolved before it is stored,
// so a made choice is nonzero.
int current_impl;

// Runs when data is compressed before any choice was made. Automatic selection cannot fail and
// repoints transform, so the call below reaches a real compression function and does not come back
// here.
void transform_first(sha1_state *ctx, const unsigned char *data, size_t nblocks)
{
    sha1_select_impl(SHA1_IMPL_AUTO);
    transform(ctx, data, nblocks);
}

// The compression function chosen for this processor, as the shared
// buffering calls it.
void transform_current(sha1_state *ctx, const unsigned char *data, size_t nblocks)
{
    // The buffering templates take a function fixed at compile time, so the pointer is read here
    // on each call. A later sha1_select_impl() thus affects contexts already in progress, which
    // works because both functions keep their state in h0 to h4 alone.
    transform(ctx, data, nblocks);
}

// DigestInfo prefix for OID 1.3.14.3.2.26 with a NULL parameter.
const unsigned char asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                               0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

} // namespace

// Sets the choice for the whole process, not for one context. Both rejections return before the
// assignments, so transform and current_impl change together or not at all.
int sha1_select_impl(int impl)
{
    switch (impl) {
    case SHA1_IMPL_AUTO: impl = cpu_has_shani() ? SHA1_IMPL_SHANI : SHA1_IMPL_PORTABLE; break;
    case SHA1_IMPL_PORTABLE: break;
    case SHA1_IMPL_SHANI:
        if (!cpu_has_shani()) return -1;
        break;
    default: return -1;
    }
    transform = impl == SHA1_IMPL_SHANI ? transform_shani : transform_portable;
    current_impl = impl;
    return 0;
}

// Makes the automatic choice if none was made yet, so callers do not see 0.
int sha1_current_impl()
{
    if (!current_impl) sha1_select_impl(SHA1_IMPL_AUTO);
    return current_impl;
}

void sha1_init(sha1_state *ctx)
{
    md_block64_init(ctx);
}

void sha1_write(sha1_state *ctx, const unsigned char *buf, size_t nbytes)
{
    md_block64_write<sha1_state, transform_current>(ctx, buf, nbytes);
}

// The length and the digest words are stored big-endian.
void sha1_finish(sha1_state *ctx)
{
    md_block64_finish<sha1_state, transform_current, true>(ctx);
}

// Hands out a pointer into the context, not a copy: the digest is there only after sha1_finish()
// and lasts no longer than the context.
unsigned char *sha1_read(sha1_state *ctx)
{
    return ctx->data;
}

// For another algorithm it returns null before touching the output parameters, so a caller can
// tell from the result whether they were filled in.
const char *sha1_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                      int *digest_len, md_init_func *init, md_write_func *write,
                      md_finish_func *finish, md_read_func *read)
{
    if (algo != DIGEST_ALGO_SHA1) return nullptr;
    md_describe<sha1_state, sha1_init, sha1_write, sha1_finish, sha1_read>(ctx_size, init, write,
                                                                           finish, read);
    *der_prefix = asn;
    *der_len = sizeof asn;
    *digest_len = 20;
    return "SHA1";
}
