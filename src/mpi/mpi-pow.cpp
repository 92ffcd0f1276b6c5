// Modular exponentiation r = b^e mod m.
//
// An odd modulus (every modulus of the public-key algorithms) goes through
// Montgomery reduction with a sliding window over the exponent; an even one
// through the same window with a division after each step.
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

// The left-to-right sliding window over the exponent, which has its top bit
// set: start(k) sets the accumulator to table entry k (b^(2k+1)), sqr()
// squares it and mul(k) multiplies it by entry k.
template <class Start, class Sqr, class Mul>
void sliding_window(const pow_args *a, unsigned ebits, int w, Start start, Sqr sqr, Mul mul)
{
    bool first = true;
    for (int i = static_cast<int>(ebits) - 1; i >= 0;) {
        if (!exp_bit(a->ep, static_cast<unsigned>(i))) {
            sqr();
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
        if (first) {
            start(val >> 1);
            first = false;
        } else {
            for (int k = i; k >= j; k--)
                sqr();
            mul(val >> 1);
        }
        i = j - 1;
    }
}

// Stores {p,n} (n <= msize) as the result, replaced by m - p when negating.
void install_result(MPI r, const pow_args *a, mpi_ptr_t p, mpi_size_t n)
{
    n = mpih_normalised_size(p, n);
    if (a->negate && n) {
        mpi_zero_limbs(p + n, a->msize - n);
        mpih_sub_n(p, a->mp, p, a->msize);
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

    sliding_window(
        a, ebits, w,
        [&](unsigned k) { std::memcpy(acc, table + k * n, static_cast<size_t>(n) * sizeof(*acc)); },
        [&] { mont_sqr(&ctx, acc, acc); },
        [&](unsigned k) { mont_mul(&ctx, acc, acc, table + k * n); });

    mpi_ptr_t out = mpi_alloc_limb_space(static_cast<unsigned>(a->msize), a->secure);
    mont_to_limbs(&ctx, out, acc);
    install_result(r, a, out, a->msize);
    mpi_free_limb_space(out);
    mpi_free_limb_space(holder);
    mont_release(&ctx);
}

// The exponentiation modulo any m (what an even modulus gets) with the same
// sliding window, each product and square reduced by a division. The
// working values are reduced modulo m' = m 2^t, t = s + 32 pad, whose top
// bit is set (s bits) and whose limb count is even (pad limbs of zeros
// below an odd-length m), so that each reduction is one division taking
// its quotient a word at a time; the final step reduces modulo m itself:
// x mod m = (x 2^t mod m') / 2^t.
void exp_mod_binary(MPI r, const pow_args *a)
{
    const mpi_size_t msize = a->msize, pad = msize & 1, ms = msize + pad;
    unsigned shift = static_cast<unsigned>(mpih_count_leading_zeros(a->mp[msize - 1]));
    unsigned ebits = exp_bits(a);
    int w = window_bits(ebits);
    int count = 1 << (w - 1);
    // m', the table b^(2k+1) mod m', the accumulator and the product (2 ms
    // limbs each, the low half holding a reduced value), the base and the
    // quotient of any of the divisions.
    mpi_size_t bspace = (a->bsize > ms ? a->bsize : ms) + 1;
    mpi_size_t qspace = (bspace > 2 * ms ? bspace - ms : ms) + 1;
    mpi_size_t total = ms + count * ms + 2 * (2 * ms) + bspace + qspace;
    mpi_ptr_t space = mpi_alloc_limb_space(static_cast<unsigned>(total), a->secure);
    mpi_ptr_t mp = space, table = mp + ms, acc = table + count * ms, prod = acc + 2 * ms,
              bp = prod + 2 * ms, qp = bp + bspace;
    mpi_zero_limbs(mp, pad);
    if (shift)
        mpih_lshift(mp + pad, a->mp, msize, shift);
    else
        mpi_copy_limbs(mp + pad, a->mp, msize);

    // The base modulo m' (congruent to it modulo m), as ms limbs.
    mpi_zero_limbs(bp, bspace);
    mpi_copy_limbs(bp, a->bp, a->bsize);
    if (a->bsize >= ms) mpih_divrem(qp, bp, a->bsize + 1, mp, ms);

    karatsuba_ctx ctx = {};
    if (ms >= KARATSUBA_THRESHOLD) mpih_reserve_karatsuba_ctx(&ctx, ms);
    // x = u v mod m' (or u^2 when u is v), x of ms limbs.
    auto mul_mod = [&](mpi_ptr_t x, const mpi_limb_t *u, const mpi_limb_t *v) {
        mpih_mul_n(prod, u, v, ms, &ctx);
        mpih_divrem(qp, prod, 2 * ms, mp, ms);
        mpi_copy_limbs(x, prod, ms);
    };
    mpi_copy_limbs(table, bp, ms);
    if (count > 1) {
        mpi_ptr_t b2 = acc;
        mul_mod(b2, bp, bp);
        for (int k = 1; k < count; k++)
            mul_mod(table + k * ms, table + (k - 1) * ms, b2);
    }

    sliding_window(
        a, ebits, w, [&](unsigned k) { mpi_copy_limbs(acc, table + k * ms, ms); },
        [&] { mul_mod(acc, acc, acc); }, [&](unsigned k) { mul_mod(acc, acc, table + k * ms); });
    mpih_release_karatsuba_ctx(&ctx);

    // x 2^t mod m', shifted back by t bits.
    mpi_zero_limbs(prod, pad);
    if (shift) {
        prod[pad + ms] = mpih_lshift(prod + pad, acc, ms, shift);
    } else {
        mpi_copy_limbs(prod + pad, acc, ms);
        prod[pad + ms] = 0;
    }
    mpih_divrem(qp, prod, ms + pad + 1, mp, ms);
    if (shift) mpih_rshift(prod + pad, prod + pad, msize, shift);
    install_result(r, a, prod + pad, msize);
    mpi_free_limb_space(space);
}

// {x, kl} keeps its low k bits (32 (kl - 1) < k <= 32 kl).
inline void keep_bits(mpi_ptr_t x, mpi_size_t kl, unsigned k)
{
    if (k % BITS_PER_MPI_LIMB)
        x[kl - 1] &= (static_cast<mpi_limb_t>(1) << (k % BITS_PER_MPI_LIMB)) - 1;
}

// An even modulus m = 2^k q with q odd, by the Chinese remainder theorem:
// x1 = b^e mod q through the Montgomery path, x2 = b^e mod 2^k with
// products cut to k bits, and then x = x1 + q ((x2 - x1) q^-1 mod 2^k),
// which is below q 2^k = m. So an even modulus costs about what an odd one
// of its size does.
void exp_mod_even(MPI r, const pow_args *a)
{
    const mpi_size_t msize = a->msize;
    unsigned k = 0;
    while (!a->mp[k / BITS_PER_MPI_LIMB])
        k += BITS_PER_MPI_LIMB;
    k += static_cast<unsigned>(mpih_count_trailing_zeros(a->mp[k / BITS_PER_MPI_LIMB]));
    const mpi_size_t kl = static_cast<mpi_size_t>((k + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB);
    unsigned ebits = exp_bits(a);
    int w = window_bits(ebits);
    int count = 1 << (w - 1);
    // q; the table of b^(2k+1) mod 2^k, the accumulator, x2, q^-1, a
    // scratch value (kl limbs each) and a product (2 kl); the result.
    mpi_size_t rsize = msize + kl + 1;
    mpi_size_t total = msize + (count + 5) * kl + 2 * kl + rsize;
    mpi_ptr_t space = mpi_alloc_limb_space(static_cast<unsigned>(total), a->secure);
    mpi_ptr_t qp = space, table = qp + msize, acc = table + count * kl, x2 = acc + kl,
              qinv = x2 + kl, t = qinv + kl, bk = t + kl, prod = bk + kl, res = prod + 2 * kl;
    mpi_size_t shift_limbs = static_cast<mpi_size_t>(k / BITS_PER_MPI_LIMB);
    unsigned shift_bits = k % BITS_PER_MPI_LIMB;
    mpi_size_t qsize = msize - shift_limbs;
    if (shift_bits)
        mpih_rshift(qp, a->mp + shift_limbs, qsize, shift_bits);
    else
        mpi_copy_limbs(qp, a->mp + shift_limbs, qsize);
    qsize = mpih_normalised_size(qp, qsize);

    // x1 = b^e mod q (0 when q is 1).
    MPI x1 = a->secure ? mpi_alloc_secure(0) : mpi_alloc(0);
    if (qsize > 1 || qp[0] != 1) {
        pow_args aq = *a;
        aq.mp = qp;
        aq.msize = qsize;
        aq.negate = false;
        exp_mod_montgomery(x1, &aq);
    }

    karatsuba_ctx ctx = {};
    if (kl >= KARATSUBA_THRESHOLD) mpih_reserve_karatsuba_ctx(&ctx, kl);
    // x = u v mod 2^k (u^2 when u is v), x of kl limbs.
    auto mul_mod = [&](mpi_ptr_t x, const mpi_limb_t *u, const mpi_limb_t *v) {
        mpih_mul_n(prod, u, v, kl, &ctx);
        mpi_copy_limbs(x, prod, kl);
        keep_bits(x, kl, k);
    };
    auto low_bits = [&](mpi_ptr_t x, const mpi_limb_t *p, mpi_size_t n) {
        mpi_zero_limbs(x, kl);
        mpi_copy_limbs(x, p, n < kl ? n : kl);
        keep_bits(x, kl, k);
    };

    // x2 = b^e mod 2^k: 0 when b is even and e >= k.
    low_bits(bk, a->bp, a->bsize);
    if (!(bk[0] & 1) && (ebits > BITS_PER_MPI_LIMB || a->ep[0] >= k)) {
        mpi_zero_limbs(x2, kl);
    } else {
        mpi_copy_limbs(table, bk, kl);
        if (count > 1) {
            mul_mod(t, bk, bk);
            for (int j = 1; j < count; j++)
                mul_mod(table + j * kl, table + (j - 1) * kl, t);
        }
        sliding_window(
            a, ebits, w, [&](unsigned j) { mpi_copy_limbs(acc, table + j * kl, kl); },
            [&] { mul_mod(acc, acc, acc); },
            [&](unsigned j) { mul_mod(acc, acc, table + j * kl); });
        mpi_copy_limbs(x2, acc, kl);
    }

    // q^-1 mod 2^k by Newton's iteration y = y (2 - q y), which doubles the
    // correct low bits, from the inverse modulo 2^64.
    mpi_dlimb_t q0 = qsize > 1 ? mpih_load2(qp, 0) : qp[0];
    mpi_dlimb_t y0 = 0 - mont_inverse_word(q0);
    mpi_zero_limbs(qinv, kl);
    qinv[0] = static_cast<mpi_limb_t>(y0);
    if (kl > 1) qinv[1] = static_cast<mpi_limb_t>(y0 >> 32);
    keep_bits(qinv, kl, k);
    low_bits(bk, qp, qsize);
    for (unsigned bits = 64; bits < k; bits *= 2) {
        mul_mod(t, bk, qinv);
        for (mpi_size_t j = 0; j < kl; j++)
            t[j] = ~t[j];
        mpih_add_1(t, t, kl, 3); // 2 - t = ~t + 3
        keep_bits(t, kl, k);
        mul_mod(qinv, qinv, t);
    }

    // h = (x2 - x1) q^-1 mod 2^k, then x = x1 + q h.
    mpi_size_t x1size = x1->nlimbs;
    low_bits(t, x1->limbs, x1size);
    mpih_sub_n(t, x2, t, kl);
    keep_bits(t, kl, k);
    mul_mod(t, t, qinv);
    // (After the last product modulo 2^k: released earlier, the context
    // was reserved again by that product and never given back.)
    mpih_release_karatsuba_ctx(&ctx);
    mpi_size_t hsize = mpih_normalised_size(t, kl);
    mpi_zero_limbs(res, rsize);
    if (hsize) {
        karatsuba_ctx pctx = {};
        pctx.secure = a->secure;
        if (qsize >= hsize)
            mpih_mul(res, qp, qsize, t, hsize, &pctx);
        else
            mpih_mul(res, t, hsize, qp, qsize, &pctx);
        mpih_release_karatsuba_ctx(&pctx);
    }
    if (x1size) mpih_add(res, res, rsize, x1->limbs, x1size);
    install_result(r, a, res, msize);
    mpi_free(x1);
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
        exp_mod_even(r, &a);
}

void mpi_exp_mod_binary(MPI r, MPI b, MPI e, MPI m)
{
    pow_args a;
    if (!prepare(&a, r, b, e, m)) return;
    exp_mod_binary(r, &a);
}
