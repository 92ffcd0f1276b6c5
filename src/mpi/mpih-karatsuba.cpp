// Karatsuba multiplication and squaring of limb vectors, and the general
// multiplication that picks between them and the schoolbook method.
#include "mpi/mpi-internal.h"
#include "util/memory.h"

namespace
{

// With h = n/2, u = u1 B^h + u0 and v = v1 B^h + v0:
//   u v = u1 v1 B^2h + (u1 v1 + u0 v0 - (u1 - u0)(v1 - v0)) B^h + u0 v0.
// The differences are formed as magnitudes with their sign remembered.
// The recursion counts 64-bit words (n words are 2n limbs, so every half
// starts on a word). Scratch: tspace holds 4n limbs; its first half takes
// the middle product, its second the recursive calls' scratch and
// afterwards the sum of the outer products.
void mul_words(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
               mpi_ptr_t tspace)
{
    if (n < KARATSUBA_WORDS) {
        mpih_mul_words(prod, up, n, vp, n);
        return;
    }
    if (n & 1) {
        // The even part, then the last row and column.
        mpi_size_t h = n - 1;
        mul_words(prod, up, vp, h, tspace);
        mpih_store2(prod, 4 * h, mpih_addmul_words(prod + 2 * h, up, h, mpih_load2(vp, 2 * h)));
        mpih_store2(prod, 4 * h + 2, mpih_addmul_words(prod + 2 * h, vp, n, mpih_load2(up, 2 * h)));
        return;
    }
    const mpi_size_t l = 2 * n, h = n; // limbs of the operands and of their halves
    const mpi_limb_t *u0 = up, *u1 = up + h, *v0 = vp, *v1 = vp + h;
    int negative = 0;
    if (mpih_cmp(u1, u0, h) >= 0) {
        mpih_sub_n(prod, u1, u0, h);
    } else {
        mpih_sub_n(prod, u0, u1, h);
        negative ^= 1;
    }
    if (mpih_cmp(v1, v0, h) >= 0) {
        mpih_sub_n(prod + h, v1, v0, h);
    } else {
        mpih_sub_n(prod + h, v0, v1, h);
        negative ^= 1;
    }
    mpi_ptr_t mid = tspace, sum = tspace + l;
    mul_words(mid, prod, prod + h, n / 2, sum);
    mul_words(prod + l, u1, v1, n / 2, sum);
    mul_words(prod, u0, v0, n / 2, sum);
    long c = mpih_add_n(sum, prod, prod + l, l);
    if (negative)
        c += mpih_add_n(sum, sum, mid, l);
    else
        c -= mpih_sub_n(sum, sum, mid, l);
    c += mpih_add_n(prod + h, prod + h, sum, l);
    if (c) mpih_add_1(prod + h + l, prod + h + l, h, static_cast<mpi_limb_t>(c));
}

// u^2 = u1^2 B^2h + (u1^2 + u0^2 - (u1 - u0)^2) B^h + u0^2.
void sqr_words(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n, mpi_ptr_t tspace)
{
    if (n < KARATSUBA_SQR_WORDS) {
        mpih_sqr_words(prod, up, n);
        return;
    }
    if (n & 1) {
        // (U + t B^h)^2 = U^2 + 2 t U B^h + t^2 B^2h on words.
        mpi_size_t h = n - 1;
        mpi_dlimb_t t = mpih_load2(up, 2 * h);
        sqr_words(prod, up, h, tspace);
        mpi_dlimb_t c1 = mpih_addmul_words(prod + 2 * h, up, h, t);
        mpi_dlimb_t c2 = mpih_addmul_words(prod + 2 * h, up, h, t);
        mpi_qlimb_t top = static_cast<mpi_qlimb_t>(t) * t + c1 + c2;
        mpih_store2(prod, 4 * h, static_cast<mpi_dlimb_t>(top));
        mpih_store2(prod, 4 * h + 2, static_cast<mpi_dlimb_t>(top >> 64));
        return;
    }
    const mpi_size_t l = 2 * n, h = n;
    const mpi_limb_t *u0 = up, *u1 = up + h;
    if (mpih_cmp(u1, u0, h) >= 0)
        mpih_sub_n(prod, u1, u0, h);
    else
        mpih_sub_n(prod, u0, u1, h);
    mpi_ptr_t mid = tspace, sum = tspace + l;
    sqr_words(mid, prod, n / 2, sum);
    sqr_words(prod + l, u1, n / 2, sum);
    sqr_words(prod, u0, n / 2, sum);
    long c = mpih_add_n(sum, prod, prod + l, l);
    c -= mpih_sub_n(sum, sum, mid, l);
    c += mpih_add_n(prod + h, prod + h, sum, l);
    if (c) mpih_add_1(prod + h + l, prod + h + l, h, static_cast<mpi_limb_t>(c));
}

} // namespace

// An odd n: the even part by words, then the last limb's row and column.
void mpih_mul_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
                        mpi_ptr_t tspace)
{
    if (n < KARATSUBA_THRESHOLD) {
        mpih_mul_basecase(prod, up, n, vp, n);
        return;
    }
    mpi_size_t e = n & ~1;
    mul_words(prod, up, vp, e / 2, tspace);
    if (n & 1) {
        prod[2 * e] = mpih_addmul_1(prod + e, up, e, vp[e]);
        prod[2 * e + 1] = mpih_addmul_1(prod + e, vp, n, up[e]);
    }
}

void mpih_sqr_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n, mpi_ptr_t tspace)
{
    if (n < 2 * KARATSUBA_SQR_WORDS) {
        mpih_sqr_basecase(prod, up, n);
        return;
    }
    mpi_size_t e = n & ~1;
    sqr_words(prod, up, e / 2, tspace);
    if (n & 1) {
        mpi_limb_t t = up[e];
        mpi_dlimb_t c1 = mpih_addmul_1(prod + e, up, e, t);
        mpi_dlimb_t c2 = mpih_addmul_1(prod + e, up, e, t);
        mpih_store2(prod, 2 * e, static_cast<mpi_dlimb_t>(t) * t + c1 + c2);
    }
}

namespace
{

// Makes *space hold at least n limbs, of the kind the context asks for.
void reserve(const karatsuba_ctx *ctx, mpi_ptr_t *space, mpi_size_t *size, mpi_size_t n)
{
    if (*size >= n) return;
    mpi_free_limb_space(*space);
    *space = mpi_alloc_limb_space(static_cast<unsigned>(n), ctx->secure);
    *size = n;
}

} // namespace

void mpih_reserve_karatsuba_ctx(karatsuba_ctx *ctx, mpi_size_t n)
{
    reserve(ctx, &ctx->tspace, &ctx->tspace_size, 2 * n);
    reserve(ctx, &ctx->tp, &ctx->tp_size, 2 * n);
}

void mpih_release_karatsuba_ctx(karatsuba_ctx *ctx)
{
    karatsuba_ctx *top = ctx;
    while (ctx) {
        karatsuba_ctx *next = ctx->next;
        mpi_free_limb_space(ctx->tspace);
        mpi_free_limb_space(ctx->tp);
        ctx->tspace = ctx->tp = nullptr;
        ctx->tspace_size = ctx->tp_size = 0;
        ctx->next = nullptr;
        if (ctx != top) m_free(ctx);
        ctx = next;
    }
}

void mpih_mul_n(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
                karatsuba_ctx *ctx)
{
    if (up == vp ? n < 2 * KARATSUBA_SQR_WORDS : n < KARATSUBA_THRESHOLD) {
        if (up == vp)
            mpih_sqr_basecase(prod, up, n);
        else
            mpih_mul_basecase(prod, up, n, vp, n);
        return;
    }
    reserve(ctx, &ctx->tspace, &ctx->tspace_size, 2 * n);
    if (up == vp)
        mpih_sqr_karatsuba(prod, up, n, ctx->tspace);
    else
        mpih_mul_karatsuba(prod, up, vp, n, ctx->tspace);
}

mpi_limb_t mpih_mul(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
                    mpi_size_t vn, karatsuba_ctx *ctx)
{
    if (vn == 0) {
        mpi_zero_limbs(prod, un);
        return 0;
    }
    if (vn < KARATSUBA_THRESHOLD) {
        mpih_mul_basecase(prod, up, un, vp, vn);
        return prod[un + vn - 1];
    }
    // Pieces of u of v's length, each multiplied by Karatsuba's method and
    // added in; a shorter last piece recurses with the roles exchanged.
    mpih_mul_n(prod, up, vp, vn, ctx);
    reserve(ctx, &ctx->tp, &ctx->tp_size, 2 * vn);
    mpi_size_t pos = vn;
    for (; un - pos >= vn; pos += vn) {
        mpih_mul_n(ctx->tp, up + pos, vp, vn, ctx);
        mpi_limb_t c = mpih_add_n(prod + pos, prod + pos, ctx->tp, vn);
        mpi_copy_limbs(prod + pos + vn, ctx->tp + vn, vn);
        mpih_add_1(prod + pos + vn, prod + pos + vn, vn, c);
    }
    mpi_size_t rest = un - pos;
    if (rest) {
        mpi_ptr_t tp = ctx->tp;
        if (rest < KARATSUBA_THRESHOLD) {
            mpih_mul_basecase(tp, vp, vn, up + pos, rest);
        } else {
            if (!ctx->next) {
                ctx->next = static_cast<karatsuba_ctx *>(m_alloc_clear(sizeof(*ctx)));
                ctx->next->secure = ctx->secure;
            }
            mpih_mul(tp, vp, vn, up + pos, rest, ctx->next);
        }
        mpi_limb_t c = mpih_add_n(prod + pos, prod + pos, tp, vn);
        mpi_copy_limbs(prod + pos + vn, tp + vn, rest);
        mpih_add_1(prod + pos + vn, prod + pos + vn, rest, c);
    }
    return prod[un + vn - 1];
}
