// Modular exponentiation r = b^e mod m.
//
// An odd modulus (every modulus of the public-key algorithms) goes through
// Montgomery reduction with a sliding window over the exponent; an even one
// through the left-to-right binary method with a division after each step.
// Both give the same result. All working values live in limb spaces that are
// allocated before the exponent loop starts, from secure memory when any of
// the four MPIs is secure; the result MPI is written only at the end, so it
// may be any of the inputs.
#include "mpi/mpi-mont.h"

namespace
{

struct pow_args {
    const mpi_limb_t *bp, *ep, *mp;
    mpi_size_t bsize, esize, msize;
    int secure;
    bool negate; // negative base, odd exponent
};

inline bool exp_bit(const mpi_limb_t *ep, unsigned i)
{
    return (ep[i / BITS_PER_MPI_LIMB] >> (i % BITS_PER_MPI_LIMB)) & 1;
}

unsigned exp_bits(const pow_args *a)
{
    return static_cast<unsigned>(a->esize) * BITS_PER_MPI_LIMB -
           static_cast<unsigned>(mpih_count_leading_zeros(a->ep[a->esize - 1]));
}

// Window width minimising squarings plus multiplications for this exponent.
int window_bits(unsigned ebits)
{
    static const unsigned limits[] = {6, 24, 80, 240, 672, 1792};
    int w = 1;
    for (unsigned limit : limits) {
        if (ebits <= limit) break;
        w++;
    }
    return w;
}

// Stores {p,n} (n <= msize) as the result, replaced by m - p when negating.
void install_result(MPI r, const pow_args *a, mpi_ptr_t p, mpi_size_t n)
{
    n = mpih_normalised_size(p, n);
    if (a->negate && n) {
        mpi_zero_limbs(p + n, a->msize - n);
        mpihelp_sub_n(p, a->mp, p, a->msize);
        n = mpih_normalised_size(p, a->msize);
    }
    mpi_grow(r, static_cast<unsigned>(a->msize));
    mpi_copy_limbs(r->limbs, p, n);
    r->nlimbs = n;
    r->sign = 0;
}

void exp_mod_montgomery(MPI r, const pow_args *a)
{
    mont_ctx ctx;
    mont_init(&ctx, a->mp, a->msize, a->secure);
    const int n = ctx.n;
    unsigned ebits = exp_bits(a);
    int w = window_bits(ebits);
    int count = 1 << (w - 1);
    // table[k] = b^(2k+1) R mod m, then the accumulator, then b^2 R.
    mpi_ptr_t holder;
    mpi_dlimb_t *table = mont_alloc_values(&ctx, count + 2, &holder);
    mpi_dlimb_t *acc = table + count * n, *b2 = acc + n;
    mont_from_limbs(&ctx, table, a->bp, a->bsize);
    if (count > 1) {
        mont_sqr(&ctx, b2, table);
        for (int k = 1; k < count; k++)
            mont_mul(&ctx, table + k * n, table + (k - 1) * n, b2);
    }

    bool first = true;
    for (int i = static_cast<int>(ebits) - 1; i >= 0;) {
        if (!exp_bit(a->ep, static_cast<unsigned>(i))) {
            mont_sqr(&ctx, acc, acc);
            i--;
            continue;
        }
        // The window runs from bit i down to the lowest set bit j >= i-w+1.
        int j = i - w + 1 > 0 ? i - w + 1 : 0;
        while (!exp_bit(a->ep, static_cast<unsigned>(j)))
            j++;
        unsigned val = 0;
        for (int k = i; k >= j; k--)
            val = (val << 1) | exp_bit(a->ep, static_cast<unsigned>(k));
        const mpi_dlimb_t *entry = table + (val >> 1) * static_cast<unsigned>(n);
        if (first) {
            std::memcpy(acc, entry, static_cast<size_t>(n) * sizeof(*acc));
            first = false;
        } else {
            for (int k = i; k >= j; k--)
                mont_sqr(&ctx, acc, acc);
            mont_mul(&ctx, acc, acc, entry);
        }
        i = j - 1;
    }

    mpi_ptr_t out = mpi_alloc_limb_space(static_cast<unsigned>(a->msize), a->secure);
    mont_to_limbs(&ctx, out, acc);
    install_result(r, a, out, a->msize);
    mpi_free_limb_space(out);
    mpi_free_limb_space(holder);
    mont_release(&ctx);
}

// {xp,*xsize} mod the normalised modulus, in place; qp takes the quotient.
void reduce(mpi_ptr_t xp, mpi_size_t *xsize, mpi_ptr_t qp, const mpi_limb_t *mp, mpi_size_t msize)
{
    if (*xsize >= msize) {
        mpihelp_divrem(qp, xp, *xsize, mp, msize);
        *xsize = msize;
    }
    *xsize = mpih_normalised_size(xp, *xsize);
}

void exp_mod_binary(MPI r, const pow_args *a)
{
    const mpi_size_t msize = a->msize;
    // The working values are reduced modulo m' = m 2^s, whose top bit is
    // set, so that each reduction is one division; the final step reduces
    // modulo m itself.
    unsigned shift = static_cast<unsigned>(mpih_count_leading_zeros(a->mp[msize - 1]));
    mpi_size_t bspace = (a->bsize > msize ? a->bsize : msize) + 1;
    mpi_size_t xspace = 2 * msize + 1;
    mpi_ptr_t space = mpi_alloc_limb_space(
        static_cast<unsigned>(msize + bspace + 2 * xspace + bspace), a->secure);
    mpi_ptr_t mp = space, bp = mp + msize, rp = bp + bspace, xp = rp + xspace, qp = xp + xspace;
    if (shift)
        mpihelp_lshift(mp, a->mp, msize, shift);
    else
        mpi_copy_limbs(mp, a->mp, msize);

    // The base, reduced modulo m when it is not shorter.
    mpi_size_t bsize = a->bsize;
    if (bsize >= msize) {
        if (shift) {
            bp[bsize] = mpihelp_lshift(bp, a->bp, bsize, shift);
        } else {
            mpi_copy_limbs(bp, a->bp, bsize);
            bp[bsize] = 0;
        }
        mpihelp_divrem(qp, bp, bsize + 1, mp, msize);
        if (shift) mpihelp_rshift(bp, bp, msize, shift);
        bsize = mpih_normalised_size(bp, msize);
    } else {
        mpi_copy_limbs(bp, a->bp, bsize);
    }

    karatsuba_ctx ctx = {};
    if (msize >= KARATSUBA_THRESHOLD) mpihelp_reserve_karatsuba_ctx(&ctx, msize);
    mpi_copy_limbs(rp, bp, bsize);
    mpi_size_t rsize = bsize;
    for (int i = static_cast<int>(exp_bits(a)) - 2; i >= 0 && rsize; i--) {
        mpih_mul_n(xp, rp, rp, rsize, &ctx);
        mpi_size_t xsize = 2 * rsize;
        reduce(xp, &xsize, qp, mp, msize);
        std::swap(rp, xp);
        rsize = xsize;
        if (exp_bit(a->ep, static_cast<unsigned>(i)) && rsize) {
            if (rsize >= bsize)
                mpihelp_mul(xp, rp, rsize, bp, bsize, &ctx);
            else
                mpihelp_mul(xp, bp, bsize, rp, rsize, &ctx);
            xsize = rsize + bsize;
            reduce(xp, &xsize, qp, mp, msize);
            std::swap(rp, xp);
            rsize = xsize;
        }
    }
    mpihelp_release_karatsuba_ctx(&ctx);

    // Reduce modulo m: (x 2^s mod m 2^s) / 2^s.
    if (rsize && shift) {
        rp[rsize] = mpihelp_lshift(rp, rp, rsize, shift);
        rsize++;
        reduce(rp, &rsize, qp, mp, msize);
        if (rsize) mpihelp_rshift(rp, rp, rsize, shift);
    } else {
        reduce(rp, &rsize, qp, mp, msize);
    }
    install_result(r, a, rp, rsize);
    mpi_free_limb_space(space);
}

// r = v, keeping r's flags (a secure result stays secure).
void set_small(MPI r, mpi_limb_t v)
{
    mpi_grow(r, 1);
    r->limbs[0] = v;
    r->nlimbs = v ? 1 : 0;
    r->sign = 0;
}

// Fills args from the MPIs; false when the result is fixed already (and
// stored in r): zero modulus, zero exponent, zero base.
bool prepare(pow_args *a, MPI r, MPI b, MPI e, MPI m)
{
    a->msize = mpih_normalised_size(m->limbs, m->nlimbs);
    a->esize = mpih_normalised_size(e->limbs, e->nlimbs);
    a->bsize = mpih_normalised_size(b->limbs, b->nlimbs);
    a->mp = m->limbs;
    a->ep = e->limbs;
    a->bp = b->limbs;
    a->secure = mpi_is_secure(r) || mpi_is_secure(b) || mpi_is_secure(e) || mpi_is_secure(m);
    a->negate = b->sign && a->esize && (e->limbs[0] & 1);
    if (a->msize == 0) {
        // Only malformed key material has a zero modulus: answer 0, which no
        // signature or decryption check accepts.
        set_small(r, 0);
        return false;
    }
    if (a->esize == 0) {
        set_small(r, a->msize == 1 && a->mp[0] == 1 ? 0 : 1);
        return false;
    }
    if (a->bsize == 0) {
        set_small(r, 0);
        return false;
    }
    return true;
}

} // namespace

void mpi_exp_mod(MPI r, MPI b, MPI e, MPI m)
{
    pow_args a;
    if (!prepare(&a, r, b, e, m)) return;
    if (a.mp[0] & 1)
        exp_mod_montgomery(r, &a);
    else
        exp_mod_binary(r, &a);
}

void mpi_exp_mod_binary(MPI r, MPI b, MPI e, MPI m)
{
    pow_args a;
    if (!prepare(&a, r, b, e, m)) return;
    exp_mod_binary(r, &a);
}
