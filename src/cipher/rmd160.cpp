// RIPEMD-160 (Dobbertin, Bosselaers, Preneel, 1996): two parallel lines of
// five 16-step rounds over each 64-byte block, five 32-bit chaining words,
// little-endian word order throughout.
#include "cipher/rmd160.h"
#include "cipher/md-block64.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstring>

namespace
{

// The five boolean functions, in forms that need fewer operations.
#define F1(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise choice: where x is 1 the result is z ^ (y ^ z) = y, where x is 0 it is z.
#define F2(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The complement works on 32-bit words. For single bits x 0, y 1, z 1 this gives (0 | 0) ^ 1 = 1.
#define F3(x, y, z) (((x) | ~(y)) ^ (z))
// The choice of F2 with the roles moved: z picks x where it is 1 and y where it is 0, so F4(x, y,
// z) equals F2(z, x, y).
#define F4(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
// F3 with the roles moved: F5(x, y, z) equals F3(y, z, x).
#define F5(x, y, z) ((x) ^ ((y) | ~(z)))

// One step; the caller rotates the roles of the five words.
#define STEP(f, a, b, c, d, e, x, k, s)                                                            \
    do {                                                                                           \
        a += f(b, c, d) + (x) + (k);                                                               \
        a = rol(a, s) + e;                                                                         \
        c = rol(c, 10);                                                                            \
    } while (0)

// Compresses `nblocks` 64-byte blocks into the chaining words.
void transform(rmd160_state *ctx, const unsigned char *data, size_t nblocks)
{
    // The chaining words live in locals during the loop and go back to ctx only at the end. With
    // nblocks 0 they are stored back unchanged.
    uint32_t h0 = ctx->h0, h1 = ctx->h1, h2 = ctx->h2, h3 = ctx->h3, h4 = ctx->h4;
    // The current block as sixteen words. Bytes 01 02 03 04 load as 0x04030201 on any host.
    uint32_t x[16];
    // Reads exactly nblocks * 64 bytes from data; padding a short last block is left to the
    // callers.
    for (; nblocks; nblocks--, data += 64) {
        for (int i = 0; i < 16; i++)
            x[i] = load_le32(data + 4 * i);

        // Both lines start from the same chaining words and run independently until the final
        // addition, which still needs h0 to h4 as they were; hence the copies.
        uint32_t al = h0, bl = h1, cl = h2, dl = h3, el = h4;
        uint32_t ar = h0, br = h1, cr = h2, dr = h3, er = h4;

        // round 1
        STEP(F1, al, bl, cl, dl, el, x[0], 0x00000000, 11);
        // Instead of moving five values after each step, the names shift by one place: al, bl, cl,
        // dl, el is followed by el, al, bl, cl, dl. A step changes only its first word and the
        // rotated third, so a wrong name order in one line spoils all that follow.
        STEP(F1, el, al, bl, cl, dl, x[1], 0x00000000, 14);
        STEP(F1, dl, el, al, bl, cl, x[2], 0x00000000, 15);
        STEP(F1, cl, dl, el, al, bl, x[3], 0x00000000, 12);
        STEP(F1, bl, cl, dl, el, al, x[4], 0x00000000, 5);
        STEP(F1, al, bl, cl, dl, el, x[5], 0x00000000, 8);
        STEP(F1, el, al, bl, cl, dl, x[6], 0x00000000, 7);
        STEP(F1, dl, el, al, bl, cl, x[7], 0x00000000, 9);
        STEP(F1, cl, dl, el, al, bl, x[8], 0x00000000, 11);
        STEP(F1, bl, cl, dl, el, al, x[9], 0x00000000, 13);
        STEP(F1, al, bl, cl, dl, el, x[10], 0x00000000, 14);
        STEP(F1, el, al, bl, cl, dl, x[11], 0x00000000, 15);
        STEP(F1, dl, el, al, bl, cl, x[12], 0x00000000, 6);
        STEP(F1, cl, dl, el, al, bl, x[13], 0x00000000, 7);
        STEP(F1, bl, cl, dl, el, al, x[14], 0x00000000, 9);
        STEP(F1, al, bl, cl, dl, el, x[15], 0x00000000, 8);
        // round 2
        STEP(F2, el, al, bl, cl, dl, x[7], 0x5A827999, 7);
        // Each round uses each of the sixteen words once. This round's order, 7, 4, 13, 1 and so
        // on, also serves as a map for the later rounds: position 0 holds 7, so a 0 in one round
        // becomes a 7 in the next.
        STEP(F2, dl, el, al, bl, cl, x[4], 0x5A827999, 6);
        STEP(F2, cl, dl, el, al, bl, x[13], 0x5A827999, 8);
        STEP(F2, bl, cl, dl, el, al, x[1], 0x5A827999, 13);
        STEP(F2, al, bl, cl, dl, el, x[10], 0x5A827999, 11);
        STEP(F2, el, al, bl, cl, dl, x[6], 0x5A827999, 9);
        STEP(F2, dl, el, al, bl, cl, x[15], 0x5A827999, 7);
        STEP(F2, cl, dl, el, al, bl, x[3], 0x5A827999, 15);
        STEP(F2, bl, cl, dl, el, al, x[12], 0x5A827999, 7);
        STEP(F2, al, bl, cl, dl, el, x[0], 0x5A827999, 12);
        STEP(F2, el, al, bl, cl, dl, x[9], 0x5A827999, 15);
        STEP(F2, dl, el, al, bl, cl, x[5], 0x5A827999, 9);
        STEP(F2, cl, dl, el, al, bl, x[2], 0x5A827999, 11);
        STEP(F2, bl, cl, dl, el, al, x[14], 0x5A827999, 7);
        STEP(F2, al, bl, cl, dl, el, x[11], 0x5A827999, 13);
        STEP(F2, el, al, bl, cl, dl, x[8], 0x5A827999, 12);
        // round 3
        STEP(F3, dl, el, al, bl, cl, x[3], 0x6ED9EBA1, 11);
        // The order comes from sending round 2 through that map: 7 becomes 3, 4 becomes 10, 13
        // becomes 14. This is a quick way to check the indices here and in rounds 4 and 5.
        STEP(F3, cl, dl, el, al, bl, x[10], 0x6ED9EBA1, 13);
        STEP(F3, bl, cl, dl, el, al, x[14], 0x6ED9EBA1, 6);
        STEP(F3, al, bl, cl, dl, el, x[4], 0x6ED9EBA1, 7);
        STEP(F3, el, al, bl, cl, dl, x[9], 0x6ED9EBA1, 14);
        STEP(F3, dl, el, al, bl, cl, x[15], 0x6ED9EBA1, 9);
        STEP(F3, cl, dl, el, al, bl, x[8], 0x6ED9EBA1, 13);
        STEP(F3, bl, cl, dl, el, al, x[1], 0x6ED9EBA1, 15);
        STEP(F3, al, bl, cl, dl, el, x[2], 0x6ED9EBA1, 14);
        STEP(F3, el, al, bl, cl, dl, x[7], 0x6ED9EBA1, 8);
        STEP(F3, dl, el, al, bl, cl, x[0], 0x6ED9EBA1, 13);
        STEP(F3, cl, dl, el, al, bl, x[6], 0x6ED9EBA1, 6);
        STEP(F3, bl, cl, dl, el, al, x[13], 0x6ED9EBA1, 5);
        STEP(F3, al, bl, cl, dl, el, x[11], 0x6ED9EBA1, 12);
        STEP(F3, el, al, bl, cl, dl, x[5], 0x6ED9EBA1, 7);
        STEP(F3, dl, el, al, bl, cl, x[12], 0x6ED9EBA1, 5);
        // round 4
        STEP(F4, cl, dl, el, al, bl, x[1], 0x8F1BBCDC, 11);
        // Sixteen steps are three full turns of the five names plus one step, so each round starts
        // one name further on: round 1 at al, round 2 at el, round 3 at dl, this one at cl.
        STEP(F4, bl, cl, dl, el, al, x[9], 0x8F1BBCDC, 12);
        STEP(F4, al, bl, cl, dl, el, x[11], 0x8F1BBCDC, 14);
        STEP(F4, el, al, bl, cl, dl, x[10], 0x8F1BBCDC, 15);
        STEP(F4, dl, el, al, bl, cl, x[0], 0x8F1BBCDC, 14);
        STEP(F4, cl, dl, el, al, bl, x[8], 0x8F1BBCDC, 15);
        STEP(F4, bl, cl, dl, el, al, x[12], 0x8F1BBCDC, 9);
        STEP(F4, al, bl, cl, dl, el, x[4], 0x8F1BBCDC, 8);
        STEP(F4, el, al, bl, cl, dl, x[13], 0x8F1BBCDC, 9);
        STEP(F4, dl, el, al, bl, cl, x[3], 0x8F1BBCDC, 14);
        STEP(F4, cl, dl, el, al, bl, x[7], 0x8F1BBCDC, 5);
        STEP(F4, bl, cl, dl, el, al, x[15], 0x8F1BBCDC, 6);
        STEP(F4, al, bl, cl, dl, el, x[14], 0x8F1BBCDC, 8);
        STEP(F4, el, al, bl, cl, dl, x[5], 0x8F1BBCDC, 6);
        STEP(F4, dl, el, al, bl, cl, x[6], 0x8F1BBCDC, 5);
        STEP(F4, cl, dl, el, al, bl, x[2], 0x8F1BBCDC, 12);
        // round 5
        STEP(F5, bl, cl, dl, el, al, x[4], 0xA953FD4E, 9);
        // After this round 80 steps have been made, sixteen full turns of the names, so al to el
        // are back in their starting roles for the final addition.
        STEP(F5, al, bl, cl, dl, el, x[0], 0xA953FD4E, 15);
        STEP(F5, el, al, bl, cl, dl, x[5], 0xA953FD4E, 5);
        STEP(F5, dl, el, al, bl, cl, x[9], 0xA953FD4E, 11);
        STEP(F5, cl, dl, el, al, bl, x[7], 0xA953FD4E, 6);
        STEP(F5, bl, cl, dl, el, al, x[12], 0xA953FD4E, 8);
        STEP(F5, al, bl, cl, dl, el, x[2], 0xA953FD4E, 13);
        STEP(F5, el, al, bl, cl, dl, x[10], 0xA953FD4E, 12);
        STEP(F5, dl, el, al, bl, cl, x[14], 0xA953FD4E, 5);
        STEP(F5, cl, dl, el, al, bl, x[1], 0xA953FD4E, 12);
        STEP(F5, bl, cl, dl, el, al, x[3], 0xA953FD4E, 13);
        STEP(F5, al, bl, cl, dl, el, x[8], 0xA953FD4E, 14);
        STEP(F5, el, al, bl, cl, dl, x[11], 0xA953FD4E, 11);
        STEP(F5, dl, el, al, bl, cl, x[6], 0xA953FD4E, 8);
        STEP(F5, cl, dl, el, al, bl, x[15], 0xA953FD4E, 5);
        STEP(F5, bl, cl, dl, el, al, x[13], 0xA953FD4E, 6);

        // round 1
        STEP(F5, ar, br, cr, dr, er, x[5], 0x50A28BE6, 8);
        // The right line takes the functions in reverse, F5 down to F1. Its first word order goes
        // up by 9 modulo 16: 5, 14, 23 - 16 = 7, 0, 9 and so on.
        STEP(F5, er, ar, br, cr, dr, x[14], 0x50A28BE6, 9);
        STEP(F5, dr, er, ar, br, cr, x[7], 0x50A28BE6, 9);
        STEP(F5, cr, dr, er, ar, br, x[0], 0x50A28BE6, 11);
        STEP(F5, br, cr, dr, er, ar, x[9], 0x50A28BE6, 13);
        STEP(F5, ar, br, cr, dr, er, x[2], 0x50A28BE6, 15);
        STEP(F5, er, ar, br, cr, dr, x[11], 0x50A28BE6, 15);
        STEP(F5, dr, er, ar, br, cr, x[4], 0x50A28BE6, 5);
        STEP(F5, cr, dr, er, ar, br, x[13], 0x50A28BE6, 7);
        STEP(F5, br, cr, dr, er, ar, x[6], 0x50A28BE6, 7);
        STEP(F5, ar, br, cr, dr, er, x[15], 0x50A28BE6, 8);
        STEP(F5, er, ar, br, cr, dr, x[8], 0x50A28BE6, 11);
        STEP(F5, dr, er, ar, br, cr, x[1], 0x50A28BE6, 14);
        STEP(F5, cr, dr, er, ar, br, x[10], 0x50A28BE6, 14);
        STEP(F5, br, cr, dr, er, ar, x[3], 0x50A28BE6, 12);
        STEP(F5, ar, br, cr, dr, er, x[12], 0x50A28BE6, 6);
        // round 2
        STEP(F4, er, ar, br, cr, dr, x[6], 0x5C4DD124, 9);
        // The right line's later orders follow the same map as the left's: 5 becomes 6, 14 becomes
        // 11, 7 becomes 3.
        STEP(F4, dr, er, ar, br, cr, x[11], 0x5C4DD124, 13);
        STEP(F4, cr, dr, er, ar, br, x[3], 0x5C4DD124, 15);
        STEP(F4, br, cr, dr, er, ar, x[7], 0x5C4DD124, 7);
        STEP(F4, ar, br, cr, dr, er, x[0], 0x5C4DD124, 12);
        STEP(F4, er, ar, br, cr, dr, x[13], 0x5C4DD124, 8);
        STEP(F4, dr, er, ar, br, cr, x[5], 0x5C4DD124, 9);
        STEP(F4, cr, dr, er, ar, br, x[10], 0x5C4DD124, 11);
        STEP(F4, br, cr, dr, er, ar, x[14], 0x5C4DD124, 7);
        STEP(F4, ar, br, cr, dr, er, x[15], 0x5C4DD124, 7);
        STEP(F4, er, ar, br, cr, dr, x[8], 0x5C4DD124, 12);
        STEP(F4, dr, er, ar, br, cr, x[12], 0x5C4DD124, 7);
        STEP(F4, cr, dr, er, ar, br, x[4], 0x5C4DD124, 6);
        STEP(F4, br, cr, dr, er, ar, x[9], 0x5C4DD124, 15);
        STEP(F4, ar, br, cr, dr, er, x[1], 0x5C4DD124, 13);
        STEP(F4, er, ar, br, cr, dr, x[2], 0x5C4DD124, 11);
        // round 3
        STEP(F3, dr, er, ar, br, cr, x[15], 0x6D703EF3, 9);
        // Within a round a word is rotated by the same amount in both lines, whatever its
        // position: x[5] by 7 and x[15] by 9 in both third rounds. A changed amount on one side
        // only breaks that match.
        STEP(F3, cr, dr, er, ar, br, x[5], 0x6D703EF3, 7);
        STEP(F3, br, cr, dr, er, ar, x[1], 0x6D703EF3, 15);
        STEP(F3, ar, br, cr, dr, er, x[3], 0x6D703EF3, 11);
        STEP(F3, er, ar, br, cr, dr, x[7], 0x6D703EF3, 8);
        STEP(F3, dr, er, ar, br, cr, x[14], 0x6D703EF3, 6);
        STEP(F3, cr, dr, er, ar, br, x[6], 0x6D703EF3, 6);
        STEP(F3, br, cr, dr, er, ar, x[9], 0x6D703EF3, 14);
        STEP(F3, ar, br, cr, dr, er, x[11], 0x6D703EF3, 12);
        STEP(F3, er, ar, br, cr, dr, x[8], 0x6D703EF3, 13);
        STEP(F3, dr, er, ar, br, cr, x[12], 0x6D703EF3, 5);
        STEP(F3, cr, dr, er, ar, br, x[2], 0x6D703EF3, 14);
        STEP(F3, br, cr, dr, er, ar, x[10], 0x6D703EF3, 13);
        STEP(F3, ar, br, cr, dr, er, x[0], 0x6D703EF3, 13);
        STEP(F3, er, ar, br, cr, dr, x[4], 0x6D703EF3, 7);
        STEP(F3, dr, er, ar, br, cr, x[13], 0x6D703EF3, 5);
        // round 4
        STEP(F2, cr, dr, er, ar, br, x[8], 0x7A6D76E9, 15);
        // The functions mirror the left line's: F2 serves its second round and this line's fourth,
        // and F3 is the middle round of both.
        STEP(F2, br, cr, dr, er, ar, x[6], 0x7A6D76E9, 5);
        STEP(F2, ar, br, cr, dr, er, x[4], 0x7A6D76E9, 8);
        STEP(F2, er, ar, br, cr, dr, x[1], 0x7A6D76E9, 11);
        STEP(F2, dr, er, ar, br, cr, x[3], 0x7A6D76E9, 14);
        STEP(F2, cr, dr, er, ar, br, x[11], 0x7A6D76E9, 14);
        STEP(F2, br, cr, dr, er, ar, x[15], 0x7A6D76E9, 6);
        STEP(F2, ar, br, cr, dr, er, x[0], 0x7A6D76E9, 14);
        STEP(F2, er, ar, br, cr, dr, x[5], 0x7A6D76E9, 6);
        STEP(F2, dr, er, ar, br, cr, x[12], 0x7A6D76E9, 9);
        STEP(F2, cr, dr, er, ar, br, x[2], 0x7A6D76E9, 12);
        STEP(F2, br, cr, dr, er, ar, x[13], 0x7A6D76E9, 9);
        STEP(F2, ar, br, cr, dr, er, x[9], 0x7A6D76E9, 12);
        STEP(F2, er, ar, br, cr, dr, x[7], 0x7A6D76E9, 5);
        STEP(F2, dr, er, ar, br, cr, x[10], 0x7A6D76E9, 15);
        STEP(F2, cr, dr, er, ar, br, x[14], 0x7A6D76E9, 8);
        // round 5
        STEP(F1, br, cr, dr, er, ar, x[12], 0x00000000, 8);
        // The additive constant is zero in this round as in the left line's first, the two rounds
        // that use F1.
        STEP(F1, ar, br, cr, dr, er, x[15], 0x00000000, 5);
        STEP(F1, er, ar, br, cr, dr, x[10], 0x00000000, 12);
        STEP(F1, dr, er, ar, br, cr, x[4], 0x00000000, 9);
        STEP(F1, cr, dr, er, ar, br, x[1], 0x00000000, 12);
        STEP(F1, br, cr, dr, er, ar, x[5], 0x00000000, 5);
        STEP(F1, ar, br, cr, dr, er, x[8], 0x00000000, 14);
        STEP(F1, er, ar, br, cr, dr, x[7], 0x00000000, 6);
        STEP(F1, dr, er, ar, br, cr, x[6], 0x00000000, 8);
        STEP(F1, cr, dr, er, ar, br, x[2], 0x00000000, 13);
        STEP(F1, br, cr, dr, er, ar, x[13], 0x00000000, 6);
        STEP(F1, ar, br, cr, dr, er, x[14], 0x00000000, 5);
        STEP(F1, er, ar, br, cr, dr, x[0], 0x00000000, 15);
        STEP(F1, dr, er, ar, br, cr, x[3], 0x00000000, 13);
        STEP(F1, cr, dr, er, ar, br, x[9], 0x00000000, 11);
        STEP(F1, br, cr, dr, er, ar, x[11], 0x00000000, 11);

        // Each new chaining word is the old next word plus one word from each line, modulo 2^32.
        // The new h0 waits in t because the sum for h4 still needs the old h0; the others can be
        // overwritten in order, since each reads only the word after it.
        uint32_t t = h1 + cl + dr;
        h1 = h2 + dl + er;
        h2 = h3 + el + ar;
        h3 = h4 + al + br;
        h4 = h0 + bl + cr;
        h0 = t;
    }
    // The message words of a secret (a passphrase, the random pool) must not
    // stay on the stack.
    wipe_memory(x, sizeof x);
    // Stored once after the last block, so the next call goes on from here and a message can be
    // compressed in several pieces.
    ctx->h0 = h0;
    ctx->h1 = h1;
    ctx->h2 = h2;
    ctx->h3 = h3;
    ctx->h4 = h4;
}

#undef STEP
#undef F1
#undef F2
#undef F3
#undef F4
#undef F5

// DigestInfo prefix for OID 1.3.36.3.2.1 with a NULL parameter.
const unsigned char asn[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
                               0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};

} // namespace

// Has to come before the first write or mix, since transform starts from whatever chaining words
// the context holds.
void rmd160_init(rmd160_state *ctx)
{
    md_block64_init(ctx);
}

void rmd160_write(rmd160_state *ctx, const unsigned char *buf, size_t nbytes)
{
    // transform is a template argument, so the shared block code handles the buffering while the
    // compression stays in this file.
    md_block64_write<rmd160_state, transform>(ctx, buf, nbytes);
}

// The length and the digest words are stored little-endian.
void rmd160_finish(rmd160_state *ctx)
{
    md_block64_finish<rmd160_state, transform, false>(ctx);
}

// Returns a pointer into the context, not a copy: the 20 digest bytes are there after
// rmd160_finish and last only as long as the context is neither reused nor freed.
unsigned char *rmd160_read(rmd160_state *ctx)
{
    return ctx->data;
}

// One-shot digest with a context on the stack; out must have room for 20 bytes.
void rmd160_hash(unsigned char *out, const unsigned char *buffer, size_t length)
{
    rmd160_state ctx;
    rmd160_init(&ctx);
    rmd160_write(&ctx, buffer, length);
    rmd160_finish(&ctx);
    // The digest is read from data only after the finish call, which puts it there; before that
    // data serves the block code.
    std::memcpy(out, ctx.data, 20);
}

// Runs the bare compression on one 64-byte block, with no padding or length, then overwrites the
// block's first 20 bytes with the new chaining words; bytes 20 to 63 stay as they were. The
// context is not reset, so each result also depends on the blocks mixed before it.
void rmd160_mix(rmd160_state *ctx, unsigned char *block)
{
    // Must come before the stores, because the block is both input and output.
    transform(ctx, block, 1);
    store_le32(block, ctx->h0);
    store_le32(block + 4, ctx->h1);
    store_le32(block + 8, ctx->h2);
    store_le32(block + 12, ctx->h3);
    store_le32(block + 16, ctx->h4);
}

// Describes the digest to the registry: sizes, DER prefix and the four operations, with the name
// as the result. For another algorithm number it returns null and leaves the outputs untouched, so
// the caller must test the name first.
const char *rmd160_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                        int *digest_len, md_init_func *init, md_write_func *write,
                        md_finish_func *finish, md_read_func *read)
{
    if (algo != DIGEST_ALGO_RMD160) return nullptr;
    // The functions are passed as template arguments so that md_describe can offer them under the
    // general md_* pointer types, which do not know rmd160_state.
    md_describe<rmd160_state, rmd160_init, rmd160_write, rmd160_finish, rmd160_read>(
        ctx_size, init, write, finish, read);
    *der_prefix = asn;
    *der_len = sizeof asn;
    *digest_len = 20;
    // A string literal, so the caller may keep the pointer and must not free it.
    return "RIPEMD160";
}
