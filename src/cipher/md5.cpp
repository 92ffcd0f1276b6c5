// MD5 (RFC 1321). Input is buffered in a 128-byte area so that the final
// padding always fits; large writes are compressed straight from the
// caller's memory.
#include "cipher/md5.h"
#include "cipher/wordops.h"
#include "util/memory.h"

#include <cstring>

namespace
{

// A single 0x80 byte, then zeros: the padding appended by md5_finish.
const unsigned char fillbuf[64] = {0x80};

// Three of the four auxiliary functions, in forms that need fewer
// operations; G is folded into its own step below.
#define FF(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define FH(x, y, z) ((x) ^ (y) ^ (z))
#define FI(x, y, z) ((y) ^ ((x) | ~(z)))

// Updates only a. The calls rotate the register names instead of moving values, so four steps in a
// row update a, d, c and b once each. The arguments a and b are expanded more than once and must
// be plain variables.
#define STEP(f, a, b, c, d, x, t, s)                                                               \
    do {                                                                                           \
        a += (x) + (t);                                                                            \
        a += f(b, c, d);                                                                           \
        a = rol(a, s) + b;                                                                         \
    } while (0)
// G as a sum of two disjoint terms: the term without b, the newest word,
// is added first, which shortens the chain between steps.
#define STEPG(a, b, c, d, x, t, s)                                                                 \
    do {                                                                                           \
        a += (x) + (t);                                                                            \
        a += (c) & ~(d);                                                                           \
        a += (b) & (d);                                                                            \
        a = rol(a, s) + b;                                                                         \
    } while (0)

// Compresses `nblocks` 64-byte blocks into the chaining words. The step
// constants are the integer parts of 2^32 * |sin(i)|, i = 1..64.
void transform(md5_state *ctx, const unsigned char *data, size_t nblocks)
{
    // The chaining words stay in locals across all blocks and go back to ctx once after the loop,
    // so a call with nblocks 0 leaves the state as it was.
    uint32_t A = ctx->A, B = ctx->B, C = ctx->C, D = ctx->D;
    uint32_t x[16];
    for (; nblocks; nblocks--, data += 64) {
        for (int i = 0; i < 16; i++)
            x[i] = load_le32(data + 4 * i);
        // The round registers start from the chaining words, while A to D keep their old values
        // for the additions at the end of the block.
        uint32_t a = A, b = B, c = C, d = D;

        // round 1
        STEP(FF, a, b, c, d, x[0], 0xD76AA478, 7);
        STEP(FF, d, a, b, c, x[1], 0xE8C7B756, 12);
        STEP(FF, c, d, a, b, x[2], 0x242070DB, 17);
        STEP(FF, b, c, d, a, x[3], 0xC1BDCEEE, 22);
        STEP(FF, a, b, c, d, x[4], 0xF57C0FAF, 7);
        STEP(FF, d, a, b, c, x[5], 0x4787C62A, 12);
        STEP(FF, c, d, a, b, x[6], 0xA8304613, 17);
        STEP(FF, b, c, d, a, x[7], 0xFD469501, 22);
        STEP(FF, a, b, c, d, x[8], 0x698098D8, 7);
        STEP(FF, d, a, b, c, x[9], 0x8B44F7AF, 12);
        STEP(FF, c, d, a, b, x[10], 0xFFFF5BB1, 17);
        STEP(FF, b, c, d, a, x[11], 0x895CD7BE, 22);
        STEP(FF, a, b, c, d, x[12], 0x6B901122, 7);
        STEP(FF, d, a, b, c, x[13], 0xFD987193, 12);
        STEP(FF, c, d, a, b, x[14], 0xA679438E, 17);
        STEP(FF, b, c, d, a, x[15], 0x49B40821, 22);
        // round 2
        STEPG(a, b, c, d, x[1], 0xF61E2562, 5);
        // In this round the message index advances by 5 modulo 16: 1, 6, 11, then 16 mod 16 = 0.
        STEPG(d, a, b, c, x[6], 0xC040B340, 9);
        STEPG(c, d, a, b, x[11], 0x265E5A51, 14);
        STEPG(b, c, d, a, x[0], 0xE9B6C7AA, 20);
        STEPG(a, b, c, d, x[5], 0xD62F105D, 5);
        STEPG(d, a, b, c, x[10], 0x02441453, 9);
        STEPG(c, d, a, b, x[15], 0xD8A1E681, 14);
        STEPG(b, c, d, a, x[4], 0xE7D3FBC8, 20);
        STEPG(a, b, c, d, x[9], 0x21E1CDE6, 5);
        STEPG(d, a, b, c, x[14], 0xC33707D6, 9);
        STEPG(c, d, a, b, x[3], 0xF4D50D87, 14);
        STEPG(b, c, d, a, x[8], 0x455A14ED, 20);
        STEPG(a, b, c, d, x[13], 0xA9E3E905, 5);
        STEPG(d, a, b, c, x[2], 0xFCEFA3F8, 9);
        STEPG(c, d, a, b, x[7], 0x676F02D9, 14);
        STEPG(b, c, d, a, x[12], 0x8D2A4C8A, 20);
        // round 3
        STEP(FH, a, b, c, d, x[5], 0xFFFA3942, 4);
        // Here the index advances by 3 modulo 16: 5, 8, 11, 14, then 17 mod 16 = 1.
        STEP(FH, d, a, b, c, x[8], 0x8771F681, 11);
        STEP(FH, c, d, a, b, x[11], 0x6D9D6122, 16);
        STEP(FH, b, c, d, a, x[14], 0xFDE5380C, 23);
        STEP(FH, a, b, c, d, x[1], 0xA4BEEA44, 4);
        STEP(FH, d, a, b, c, x[4], 0x4BDECFA9, 11);
        STEP(FH, c, d, a, b, x[7], 0xF6BB4B60, 16);
        STEP(FH, b, c, d, a, x[10], 0xBEBFBC70, 23);
        STEP(FH, a, b, c, d, x[13], 0x289B7EC6, 4);
        STEP(FH, d, a, b, c, x[0], 0xEAA127FA, 11);
        STEP(FH, c, d, a, b, x[3], 0xD4EF3085, 16);
        STEP(FH, b, c, d, a, x[6], 0x04881D05, 23);
        STEP(FH, a, b, c, d, x[9], 0xD9D4D039, 4);
        STEP(FH, d, a, b, c, x[12], 0xE6DB99E5, 11);
        STEP(FH, c, d, a, b, x[15], 0x1FA27CF8, 16);
        STEP(FH, b, c, d, a, x[2], 0xC4AC5665, 23);
        // round 4
        STEP(FI, a, b, c, d, x[0], 0xF4292244, 6);
        // Here the index advances by 7 modulo 16: 0, 7, 14, then 21 mod 16 = 5.
        STEP(FI, d, a, b, c, x[7], 0x432AFF97, 10);
        STEP(FI, c, d, a, b, x[14], 0xAB9423A7, 15);
        STEP(FI, b, c, d, a, x[5], 0xFC93A039, 21);
        STEP(FI, a, b, c, d, x[12], 0x655B59C3, 6);
        STEP(FI, d, a, b, c, x[3], 0x8F0CCC92, 10);
        STEP(FI, c, d, a, b, x[10], 0xFFEFF47D, 15);
        STEP(FI, b, c, d, a, x[1], 0x85845DD1, 21);
        STEP(FI, a, b, c, d, x[8], 0x6FA87E4F, 6);
        STEP(FI, d, a, b, c, x[15], 0xFE2CE6E0, 10);
        STEP(FI, c, d, a, b, x[6], 0xA3014314, 15);
        STEP(FI, b, c, d, a, x[13], 0x4E0811A1, 21);
        STEP(FI, a, b, c, d, x[4], 0xF7537E82, 6);
        STEP(FI, d, a, b, c, x[11], 0xBD3AF235, 10);
        STEP(FI, c, d, a, b, x[2], 0x2AD7D2BB, 15);
        STEP(FI, b, c, d, a, x[9], 0xEB86D391, 21);

        // Adding the values from before the block makes the compression one-way; without it the
        // steps could be run backwards from the result.
        A += a;
        B += b;
        C += c;
        D += d;
    }
    // The message words of a secret (a passphrase) must not stay on the stack.
    wipe_memory(x, sizeof x);
    ctx->A = A;
    ctx->B = B;
    ctx->C = C;
    ctx->D = D;
}

#undef STEP
#undef FF
#undef FH
#undef FI

// Joins the two halves into 64 bits so that the carry reaches the high word: a low word of
// 0xFFFFFFC0 plus 64 gives low 0 and high 1.
void count_bytes(md5_state *ctx, size_t n)
{
    uint64_t total = (static_cast<uint64_t>(ctx->bytes_done[1]) << 32 | ctx->bytes_done[0]) + n;
    ctx->bytes_done[0] = static_cast<uint32_t>(total);
    ctx->bytes_done[1] = static_cast<uint32_t>(total >> 32);
}

// Compresses whole blocks and counts their bytes.
void compress(md5_state *ctx, const unsigned char *data, size_t nbytes)
{
    // nbytes must be a multiple of 64: a remainder would be counted here but not compressed.
    transform(ctx, data, nbytes / 64);
    count_bytes(ctx, nbytes);
}

// DigestInfo prefix for OID 1.2.840.113549.2.5 with a NULL parameter.
const unsigned char asn[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                               0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

} // namespace

// Needed before each new message, also after md5_finish, which leaves the chaining words and the
// byte count of the old one in place. The data buffer needs no clearing because used = 0 marks it
// empty.
void md5_init(md5_state *ctx)
{
    ctx->A = 0x67452301;
    ctx->B = 0xefcdab89;
    ctx->C = 0x98badcfe;
    ctx->D = 0x10325476;
    ctx->bytes_done[0] = 0;
    ctx->bytes_done[1] = 0;
    ctx->used = 0;
}

// Tops up a partly filled buffer first, then compresses whole blocks straight from buf, then
// stores the rest. On return at most 64 bytes are buffered, and md5_finish relies on this to fit
// its padding into the 128-byte area.
void md5_write(md5_state *ctx, const unsigned char *buf, size_t nbytes)
{
    if (!buf || !nbytes) return;
    if (ctx->used) {
        // With used at most 64 on entry, there is room for at least 64 more bytes.
        size_t take = 128 - ctx->used;
        if (take > nbytes) take = nbytes;
        std::memcpy(ctx->data + ctx->used, buf, take);
        ctx->used += static_cast<uint32_t>(take);
        buf += take;
        nbytes -= take;
        if (ctx->used > 64) {
            // Rounds down to whole blocks: with 100 bytes held, 64 are compressed and 36 move to
            // the front; with 128 held, nothing is left.
            size_t whole = ctx->used & ~63u;
            compress(ctx, ctx->data, whole);
            ctx->used -= static_cast<uint32_t>(whole);
            std::memmove(ctx->data, ctx->data + whole, ctx->used);
        }
    }
    // The buffer is now empty or holds all the input; a remainder of
    // exactly 64 bytes stays buffered.
    if (nbytes > 64) {
        // For 200 remaining bytes this takes 192 and leaves 8 for the buffer.
        size_t whole = nbytes & ~static_cast<size_t>(63);
        compress(ctx, buf, whole);
        buf += whole;
        nbytes -= whole;
    }
    // Bytes are left here only if the buffer was empty on entry or was filled to 128 and
    // compressed, so used is 0 and at most 64 bytes are copied.
    if (nbytes) {
        std::memcpy(ctx->data + ctx->used, buf, nbytes);
        ctx->used += static_cast<uint32_t>(nbytes);
    }
}

void md5_finish(md5_state *ctx)
{
    // Counts the buffered tail before padding is added. The last blocks go to transform directly,
    // not through compress, so the padding stays out of the message length.
    count_bytes(ctx, ctx->used);
    uint64_t bits = (static_cast<uint64_t>(ctx->bytes_done[1]) << 32 | ctx->bytes_done[0]) << 3;

    // Pads to 56 bytes, or to 120 when the length field no longer fits the first block. 55 bytes
    // held give a pad of 1, 56 give 64 and 64 give 56, so pad stays within 1 to 64 and fillbuf is
    // long enough.
    size_t pad = ctx->used < 56 ? 56 - ctx->used : 120 - ctx->used;
    std::memcpy(ctx->data + ctx->used, fillbuf, pad);
    size_t n = ctx->used + pad;
    // The 64-bit bit count goes in low word first and ends the block: n is 56 or 120, so n + 8
    // makes exactly one or two blocks.
    store_le32(ctx->data + n, static_cast<uint32_t>(bits));
    store_le32(ctx->data + n + 4, static_cast<uint32_t>(bits >> 32));
    transform(ctx, ctx->data, (n + 8) / 64);

    // The digest replaces the start of the input buffer, which is only possible once the final
    // blocks have been compressed.
    store_le32(ctx->data, ctx->A);
    store_le32(ctx->data + 4, ctx->B);
    store_le32(ctx->data + 8, ctx->C);
    store_le32(ctx->data + 12, ctx->D);
    ctx->used = 0;
}

// Gives the 16 digest bytes only after md5_finish; before that the buffer holds input. The pointer
// leads into the context, so it lives no longer than the context, and buffering new input
// overwrites the digest.
unsigned char *md5_read(md5_state *ctx)
{
    return ctx->data;
}

// Answers for one algorithm id. Any other id returns null before an output is written, so callers
// must check the result before using them.
const char *md5_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                     int *digest_len, md_init_func *init, md_write_func *write,
                     md_finish_func *finish, md_read_func *read)
{
    if (algo != DIGEST_ALGO_MD5) return nullptr;
    md_describe<md5_state, md5_init, md5_write, md5_finish, md5_read>(ctx_size, init, write, finish,
                                                                      read);
    *der_prefix = asn;
    *der_len = sizeof asn;
    *digest_len = 16;
    return "MD5";
}
