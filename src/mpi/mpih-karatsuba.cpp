// Karatsuba multiplication and squaring of limb vectors, and the general
// multiplication that picks between them and the schoolbook method.
#include "mpi/mpi-internal.h"
#include "util/memory.h"

// With h = n/2, u = u1 B^h + u0 and v = v1 B^h + v0:
//   u v = u1 v1 B^2h + (u1 v1 + u0 v0 - (u1 - u0)(v1 - v0)) B^h + u0 v0.
// The differences are formed as magnitudes with their sign remembered.
// Scratch: tspace[0..n) holds the middle product, tspace[n..2n) the recursive
// calls' scratch and afterwards the sum of the outer products.
void mpih_mul_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
                        mpi_ptr_t tspace)
{
    if (n < KARATSUBA_THRESHOLD) {
        mpih_mul_basecase(prod, up, n, vp, n);
        return;
    }
    if (n & 1) {
        // The even part, then the last row and column.
        mpi_size_t h = n - 1;
        mpih_mul_karatsuba(prod, up, vp, h, tspace);
        prod[2 * h] = mpihelp_addmul_1(prod + h, up, h, vp[h]);
        prod[2 * h + 1] = mpihelp_addmul_1(prod + h, vp, n, up[h]);
        return;
    }
    mpi_size_t h = n / 2;
    const mpi_limb_t *u0 = up, *u1 = up + h, *v0 = vp, *v1 = vp + h;
    int negative = 0;
    if (mpihelp_cmp(u1, u0, h) >= 0) {
        mpihelp_sub_n(prod, u1, u0, h);
    } else {
        mpihelp_sub_n(prod, u0, u1, h);
        negative ^= 1;
    }
    if (mpihelp_cmp(v1, v0, h) >= 0) {
        mpihelp_sub_n(prod + h, v1, v0, h);
    } else {
        mpihelp_sub_n(prod + h, v0, v1, h);
        negative ^= 1;
    }
    mpi_ptr_t mid = tspace, sum = tspace + n;
    mpih_mul_karatsuba(mid, prod, prod + h, h, sum);
    mpih_mul_karatsuba(prod + n, u1, v1, h, sum);
    mpih_mul_karatsuba(prod, u0, v0, h, sum);
    long c = mpihelp_add_n(sum, prod, prod + n, n);
    if (negative)
        c += mpihelp_add_n(sum, sum, mid, n);
    else
        c -= mpihelp_sub_n(sum, sum, mid, n);
    c += mpihelp_add_n(prod + h, prod + h, sum, n);
    if (c) mpihelp_add_1(prod + h + n, prod + h + n, h, static_cast<mpi_limb_t>(c));
}

// u^2 = u1^2 B^2h + (u1^2 + u0^2 - (u1 - u0)^2) B^h + u0^2.
void mpih_sqr_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n, mpi_ptr_t tspace)
{
    if (n < KARATSUBA_THRESHOLD) {
        mpih_sqr_basecase(prod, up, n);
        return;
    }
    if (n & 1) {
        mpi_size_t h = n - 1;
        mpi_limb_t t = up[h];
        mpih_sqr_karatsuba(prod, up, h, tspace);
        mpi_dlimb_t c1 = mpihelp_addmul_1(prod + h, up, h, t);
        mpi_dlimb_t c2 = mpihelp_addmul_1(prod + h, up, h, t);
        mpih_store2(prod, 2 * h, static_cast<mpi_dlimb_t>(t) * t + c1 + c2);
        return;
    }
    mpi_size_t h = n / 2;
    const mpi_limb_t *u0 = up, *u1 = up + h;
    if (mpihelp_cmp(u1, u0, h) >= 0)
        mpihelp_sub_n(prod, u1, u0, h);
    else
        mpihelp_sub_n(prod, u0, u1, h);
    mpi_ptr_t mid = tspace, sum = tspace + n;
    mpih_sqr_karatsuba(mid, prod, h, sum);
    mpih_sqr_karatsuba(prod + n, u1, h, sum);
    mpih_sqr_karatsuba(prod, u0, h, sum);
    long c = mpihelp_add_n(sum, prod, prod + n, n);
    c -= mpihelp_sub_n(sum, sum, mid, n);
    c += mpihelp_add_n(prod + h, prod + h, sum, n);
    if (c) mpihelp_add_1(prod + h + n, prod + h + n, h, static_cast<mpi_limb_t>(c));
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

void mpihelp_reserve_karatsuba_ctx(karatsuba_ctx *ctx, mpi_size_t n)
{
    reserve(ctx, &ctx->tspace, &ctx->tspace_size, 2 * n);
    reserve(ctx, &ctx->tp, &ctx->tp_size, 2 * n);
}

void mpihelp_release_karatsuba_ctx(karatsuba_ctx *ctx)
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
    if (n < KARATSUBA_THRESHOLD) {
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

mpi_limb_t mpihelp_mul(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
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
        mpi_limb_t c = mpihelp_add_n(prod + pos, prod + pos, ctx->tp, vn);
        mpi_copy_limbs(prod + pos + vn, ctx->tp + vn, vn);
        mpihelp_add_1(prod + pos + vn, prod + pos + vn, vn, c);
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
            mpihelp_mul(tp, vp, vn, up + pos, rest, ctx->next);
        }
        mpi_limb_t c = mpihelp_add_n(prod + pos, prod + pos, tp, vn);
        mpi_copy_limbs(prod + pos + vn, tp + vn, rest);
        mpihelp_add_1(prod + pos + vn, prod + pos + vn, rest, c);
    }
    return prod[un + vn - 1];
}
