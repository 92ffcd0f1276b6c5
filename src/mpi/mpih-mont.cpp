// Montgomery arithmetic modulo an odd m of n 64-bit words (R = 2^(64n)):
// products and squares followed by Montgomery reduction. Values are kept
// fully reduced (below m).
#include "mpi/mpi-mont.h"

namespace
{

typedef mpi_dlimb_t word;

inline word addmul_row(word *rp, const word *up, int n, word v)
{
    word c = 0;
    for (int j = 0; j < n; j++) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(up[j]) * v + rp[j] + c;
        rp[j] = static_cast<word>(p);
        c = static_cast<word>(p >> 64);
    }
    return c;
}

inline word mul_row(word *rp, const word *up, int n, word v)
{
    word c = 0;
    for (int j = 0; j < n; j++) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(up[j]) * v + c;
        rp[j] = static_cast<word>(p);
        c = static_cast<word>(p >> 64);
    }
    return c;
}

// r = {t,2n} R^-1 mod m for t < m R; t is destroyed.
void redc(const mont_ctx *ctx, word *r, word *t)
{
    const int n = ctx->n;
    const word *m = ctx->m;
    word carry = 0;
    for (int i = 0; i < n; i++) {
        word q = t[i] * ctx->minv;
        word c = addmul_row(t + i, m, n, q);
        mpi_qlimb_t s = static_cast<mpi_qlimb_t>(t[i + n]) + c + carry;
        t[i + n] = static_cast<word>(s);
        carry = static_cast<word>(s >> 64);
    }
    // The sum is below 2m: one conditional subtraction.
    word *hi = t + n;
    bool ge = carry != 0;
    if (!ge) {
        ge = true;
        for (int j = n - 1; j >= 0; j--) {
            if (hi[j] != m[j]) {
                ge = hi[j] > m[j];
                break;
            }
        }
    }
    if (ge) {
        word borrow = 0;
        for (int j = 0; j < n; j++) {
            word x = hi[j], y = m[j];
            word d = x - y;
            word b1 = d > x;
            r[j] = d - borrow;
            borrow = b1 | (r[j] > d);
        }
    } else {
        for (int j = 0; j < n; j++)
            r[j] = hi[j];
    }
}

} // namespace

mpi_dlimb_t mont_inverse_word(mpi_dlimb_t m0)
{
    // Newton's iteration x = x (2 - m0 x) doubles the correct low bits; m0
    // itself is right in its low three bits for an odd m0.
    word x = m0;
    for (int i = 0; i < 5; i++)
        x *= 2 - m0 * x;
    return ~x + 1; // -m0^-1 mod 2^64
}

void mont_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b)
{
    const int n = ctx->n;
    word *t = ctx->t;
    t[n] = mul_row(t, a, n, b[0]);
    for (int i = 1; i < n; i++)
        t[i + n] = addmul_row(t + i, a, n, b[i]);
    redc(ctx, r, t);
}

void mont_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    const int n = ctx->n;
    word *t = ctx->t;
    // The products below the diagonal, doubled, then the squares on it.
    t[0] = 0;
    t[2 * n - 1] = 0;
    if (n > 1) {
        t[n] = mul_row(t + 1, a + 1, n - 1, a[0]);
        for (int i = 1; i + 1 < n; i++)
            t[i + n] = addmul_row(t + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
    }
    word top = 0;
    for (int j = 0; j < 2 * n; j++) {
        word x = t[j];
        t[j] = (x << 1) | top;
        top = x >> 63;
    }
    mpi_qlimb_t c = 0;
    for (int i = 0; i < n; i++) {
        mpi_qlimb_t sq = static_cast<mpi_qlimb_t>(a[i]) * a[i];
        c += static_cast<mpi_qlimb_t>(t[2 * i]) + static_cast<word>(sq);
        t[2 * i] = static_cast<word>(c);
        c >>= 64;
        c += static_cast<mpi_qlimb_t>(t[2 * i + 1]) + static_cast<word>(sq >> 64);
        t[2 * i + 1] = static_cast<word>(c);
        c >>= 64;
    }
    redc(ctx, r, t);
}

void mont_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    const int n = ctx->n;
    word *t = ctx->t;
    for (int j = 0; j < n; j++) {
        t[j] = a[j];
        t[j + n] = 0;
    }
    redc(ctx, r, t);
}

namespace
{

mpi_dlimb_t *align_words(mpi_ptr_t p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<mpi_dlimb_t *>((a + 7) & ~static_cast<uintptr_t>(7));
}

} // namespace

void mont_init(mont_ctx *ctx, const mpi_limb_t *mp, mpi_size_t msize, int secure)
{
    int n = static_cast<int>((msize + 1) / 2);
    ctx->n = n;
    ctx->msize = msize;
    ctx->secure = secure;
    // m (n words), t (2n words), u (n words), then the normalised modulus.
    mpi_size_t limbs = 2 * (4 * n) + 1 + msize;
    ctx->space = mpi_alloc_limb_space(static_cast<unsigned>(limbs), secure);
    ctx->m = align_words(ctx->space);
    ctx->t = ctx->m + n;
    ctx->u = ctx->t + 2 * n;
    ctx->mnorm = reinterpret_cast<mpi_ptr_t>(ctx->u + n);
    for (int j = 0; j < n; j++) {
        mpi_limb_t lo = mp[2 * j];
        mpi_limb_t hi = 2 * j + 1 < msize ? mp[2 * j + 1] : 0;
        ctx->m[j] = lo | (static_cast<mpi_dlimb_t>(hi) << 32);
    }
    ctx->minv = mont_inverse_word(ctx->m[0]);
    ctx->mshift = static_cast<unsigned>(mpih_count_leading_zeros(mp[msize - 1]));
    if (ctx->mshift)
        mpihelp_lshift(ctx->mnorm, mp, msize, ctx->mshift);
    else
        mpi_copy_limbs(ctx->mnorm, mp, msize);
}

void mont_release(mont_ctx *ctx)
{
    mpi_free_limb_space(ctx->space);
    ctx->space = nullptr;
}

mpi_dlimb_t *mont_alloc_values(const mont_ctx *ctx, int count, mpi_ptr_t *holder)
{
    *holder = mpi_alloc_limb_space(static_cast<unsigned>(2 * ctx->n * count + 1), ctx->secure);
    return align_words(*holder);
}

void mont_from_limbs(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_limb_t *xp, mpi_size_t xn)
{
    // x R mod m: x shifted up by 2n limbs (and by the normalising shift),
    // divided by the normalised modulus, the remainder shifted back.
    const int n = ctx->n;
    const mpi_size_t msize = ctx->msize;
    xn = mpih_normalised_size(xp, xn);
    mpi_size_t nn = 2 * n + xn + 1;
    if (nn < msize) nn = msize;
    mpi_ptr_t space = mpi_alloc_limb_space(static_cast<unsigned>(2 * nn), ctx->secure);
    mpi_ptr_t np = space, qp = space + nn;
    mpi_zero_limbs(np, nn);
    if (xn) {
        if (ctx->mshift)
            np[2 * n + xn] = mpihelp_lshift(np + 2 * n, xp, xn, ctx->mshift);
        else
            mpi_copy_limbs(np + 2 * n, xp, xn);
    }
    mpihelp_divrem(qp, np, nn, ctx->mnorm, msize);
    if (ctx->mshift) mpihelp_rshift(np, np, msize, ctx->mshift);
    for (int j = 0; j < n; j++) {
        mpi_limb_t hi = 2 * j + 1 < msize ? np[2 * j + 1] : 0;
        r[j] = np[2 * j] | (static_cast<mpi_dlimb_t>(hi) << 32);
    }
    mpi_free_limb_space(space);
}

void mont_to_limbs(const mont_ctx *ctx, mpi_ptr_t rp, const mpi_dlimb_t *a)
{
    mont_reduce(ctx, ctx->u, a);
    for (mpi_size_t i = 0; i < ctx->msize; i++)
        rp[i] = static_cast<mpi_limb_t>(ctx->u[i / 2] >> (32 * (i % 2)));
}

void mont_negate(const mont_ctx *ctx, mpi_dlimb_t *a)
{
    const int n = ctx->n;
    bool zero = true;
    for (int j = 0; j < n; j++)
        zero = zero && a[j] == 0;
    if (zero) return;
    mpi_dlimb_t borrow = 0;
    for (int j = 0; j < n; j++) {
        mpi_dlimb_t x = ctx->m[j], y = a[j];
        mpi_dlimb_t d = x - y;
        mpi_dlimb_t b1 = d > x;
        a[j] = d - borrow;
        borrow = b1 | (a[j] > d);
    }
}
