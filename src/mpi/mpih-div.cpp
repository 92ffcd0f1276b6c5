// Division of limb vectors: by one limb, and by a normalised vector with
// Knuth's Algorithm D (TAOCP vol. 2, 4.3.1), with its own paths for one- and
// two-limb divisors.
#include "mpi/mpi-internal.h"

mpi_limb_t mpih_mod_1(const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d)
{
    mpi_dlimb_t r = 0;
    for (mpi_size_t i = n - 1; i >= 0; i--)
        r = ((r << 32) | up[i]) % d;
    return static_cast<mpi_limb_t>(r);
}

mpi_limb_t mpih_divmod_1(mpi_ptr_t qp, const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d)
{
    mpi_dlimb_t r = 0;
    for (mpi_size_t i = n - 1; i >= 0; i--) {
        mpi_dlimb_t x = (r << 32) | up[i];
        qp[i] = static_cast<mpi_limb_t>(x / d);
        r = x % d;
    }
    return static_cast<mpi_limb_t>(r);
}

namespace
{

mpi_limb_t divrem_1(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nn, mpi_limb_t d)
{
    mpi_limb_t qhigh = 0;
    mpi_dlimb_t r = np[nn - 1];
    if (r >= d) {
        r -= d;
        qhigh = 1;
    }
    for (mpi_size_t i = nn - 2; i >= 0; i--) {
        mpi_dlimb_t x = (r << 32) | np[i];
        qp[i] = static_cast<mpi_limb_t>(x / d);
        r = x % d;
    }
    np[0] = static_cast<mpi_limb_t>(r);
    return qhigh;
}

// The divisor as one 64-bit word: each quotient limb is one 96-by-64-bit
// division.
mpi_limb_t divrem_2(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nn, const mpi_limb_t *dp)
{
    mpi_dlimb_t d = mpih_load2(dp, 0);
    mpi_limb_t qhigh = 0;
    mpi_dlimb_t r = mpih_load2(np, nn - 2);
    if (r >= d) {
        r -= d;
        qhigh = 1;
    }
    for (mpi_size_t i = nn - 3; i >= 0; i--) {
        mpi_qlimb_t x = (static_cast<mpi_qlimb_t>(r) << 32) | np[i];
        mpi_dlimb_t q = static_cast<mpi_dlimb_t>(x / d);
        qp[i] = static_cast<mpi_limb_t>(q);
        r = static_cast<mpi_dlimb_t>(x - static_cast<mpi_qlimb_t>(q) * d);
    }
    mpih_store2(np, 0, r);
    return qhigh;
}

// One step of Algorithm D with a quotient limb: the partial remainder
// {np+j, dn+1} (below d B) becomes {np+j, dn} (below d); returns the limb.
mpi_limb_t limb_step(mpi_ptr_t np, mpi_size_t j, const mpi_limb_t *dp, mpi_size_t dn)
{
    const mpi_dlimb_t base = static_cast<mpi_dlimb_t>(1) << 32;
    mpi_limb_t d1 = dp[dn - 1], d0 = dp[dn - 2];
    // The partial remainder {np+j, dn+1} is below d B, so n2 <= d1.
    mpi_limb_t n2 = np[j + dn], n1 = np[j + dn - 1], n0 = np[j + dn - 2];
    mpi_dlimb_t num = (static_cast<mpi_dlimb_t>(n2) << 32) | n1;
    mpi_dlimb_t qhat, rhat;
    if (n2 >= d1) {
        qhat = base - 1;
        rhat = num - qhat * d1;
    } else {
        qhat = num / d1;
        rhat = num % d1;
    }
    // Two divisor limbs make qhat at most one too large.
    while (rhat < base && qhat * d0 > ((rhat << 32) | n0)) {
        qhat--;
        rhat += d1;
    }
    mpi_limb_t borrow = mpih_submul_1(np + j, dp, dn, static_cast<mpi_limb_t>(qhat));
    if (n2 < borrow) {
        mpih_add_n(np + j, np + j, dp, dn);
        qhat--;
    }
    np[j + dn] = 0;
    return static_cast<mpi_limb_t>(qhat);
}

// (hi:lo) / d for hi < d: the quotient, and the remainder in *r.
inline mpi_dlimb_t div_words(mpi_dlimb_t hi, mpi_dlimb_t lo, mpi_dlimb_t d, mpi_dlimb_t *r)
{
#if defined(__x86_64__)
    mpi_dlimb_t q, rem;
    __asm__("divq %[d]" : "=a"(q), "=d"(rem) : "a"(lo), "d"(hi), [d] "r"(d) : "cc");
    *r = rem;
    return q;
#else
    mpi_qlimb_t n = (static_cast<mpi_qlimb_t>(hi) << 64) | lo;
    *r = static_cast<mpi_dlimb_t>(n % d);
    return static_cast<mpi_dlimb_t>(n / d);
#endif
}

// The quotient words come from three words of the partial remainder and
// the top two of the divisor by multiplication with a precomputed
// reciprocal (Moller and Granlund, "Improved division by invariant
// integers", 2011), which saves a hardware division per word.
// v = floor((B^3 - 1) / (d1:d0)) - B for d1 with its top bit set.
mpi_dlimb_t reciprocal_3by2(mpi_dlimb_t d1, mpi_dlimb_t d0)
{
    mpi_dlimb_t r;
    mpi_dlimb_t v = div_words(~d1, ~static_cast<mpi_dlimb_t>(0), d1, &r);
    mpi_dlimb_t p = d1 * v + d0;
    if (p < d0) {
        v--;
        if (p >= d1) {
            v--;
            p -= d1;
        }
        p -= d1;
    }
    mpi_qlimb_t t = static_cast<mpi_qlimb_t>(v) * d0;
    mpi_dlimb_t t1 = static_cast<mpi_dlimb_t>(t >> 64), t0 = static_cast<mpi_dlimb_t>(t);
    p += t1;
    if (p < t1) {
        v--;
        if (p > d1 || (p == d1 && t0 >= d0)) v--;
    }
    return v;
}

// (u2:u1:u0) / (d1:d0) for (u2:u1) < (d1:d0): the quotient word, and the
// remainder in (*r1:*r0).
inline mpi_dlimb_t div_3by2(mpi_dlimb_t u2, mpi_dlimb_t u1, mpi_dlimb_t u0, mpi_dlimb_t d1,
                            mpi_dlimb_t d0, mpi_dlimb_t v, mpi_dlimb_t *r1, mpi_dlimb_t *r0)
{
    typedef mpi_qlimb_t dw;
    dw q = static_cast<dw>(v) * u2 + ((static_cast<dw>(u2) << 64) | u1);
    mpi_dlimb_t q1 = static_cast<mpi_dlimb_t>(q >> 64), q0 = static_cast<mpi_dlimb_t>(q);
    mpi_dlimb_t rh = u1 - q1 * d1;
    dw d = (static_cast<dw>(d1) << 64) | d0;
    dw r = ((static_cast<dw>(rh) << 64) | u0) - static_cast<dw>(d0) * q1 - d;
    q1++;
    if (static_cast<mpi_dlimb_t>(r >> 64) >= q0) {
        q1--;
        r += d;
    }
    if (r >= d) {
        q1++;
        r -= d;
    }
    *r1 = static_cast<mpi_dlimb_t>(r >> 64);
    *r0 = static_cast<mpi_dlimb_t>(r);
    return q1;
}

// The same step with a quotient word, for a divisor of dn = 2 dw limbs
// (dw >= 2) whose top words are d1:d0 with reciprocal v: {np+j, dn+2}
// (below d B^2) becomes {np+j, dn}; returns the word.
mpi_dlimb_t word_step(mpi_ptr_t np, mpi_size_t j, const mpi_limb_t *dp, mpi_size_t dn,
                      mpi_dlimb_t d1, mpi_dlimb_t d0, mpi_dlimb_t v)
{
    mpi_dlimb_t n2 = mpih_load2(np, j + dn), n1 = mpih_load2(np, j + dn - 2),
                n0 = mpih_load2(np, j + dn - 4);
    if (n2 == d1 && n1 == d0) {
        // The partial remainder is below d B, so with its top two words
        // those of d the quotient word is B - 1 exactly.
        mpih_submul_words(np + j, dp, dn / 2, ~static_cast<mpi_dlimb_t>(0));
        mpih_store2(np, j + dn, 0);
        return ~static_cast<mpi_dlimb_t>(0);
    }
    mpi_dlimb_t r1, r0;
    mpi_dlimb_t q = div_3by2(n2, n1, n0, d1, d0, v, &r1, &r0);
    // (r1:r0) less what q times the lower words of d takes from above them.
    mpi_dlimb_t cy = dn > 4 ? mpih_submul_words(np + j, dp, dn / 2 - 2, q) : 0;
    mpi_dlimb_t b0 = r0 < cy;
    r0 -= cy;
    mpi_dlimb_t b1 = r1 < b0;
    r1 -= b0;
    mpih_store2(np, j + dn - 4, r0);
    mpih_store2(np, j + dn - 2, r1);
    if (b1) {
        // q was one too large: add d back (its carry cancels the borrow).
        mpih_add_n(np + j, np + j, dp, dn);
        q--;
    }
    mpih_store2(np, j + dn, 0);
    return q;
}

} // namespace

mpi_limb_t mpih_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nn, const mpi_limb_t *dp,
                       mpi_size_t dn)
{
    if (dn == 1) return divrem_1(qp, np, nn, dp[0]);
    if (dn == 2) return divrem_2(qp, np, nn, dp);

    mpi_limb_t qhigh = 0;
    mpi_ptr_t top = np + nn - dn;
    if (mpih_cmp(top, dp, dn) >= 0) {
        mpih_sub_n(top, top, dp, dn);
        qhigh = 1;
    }
    mpi_size_t j = nn - dn; // the quotient limbs below j are still to come
    if (dn & 1) {
        while (j > 0) {
            j--;
            qp[j] = limb_step(np, j, dp, dn);
        }
        return qhigh;
    }
    // An even divisor is taken a word at a time: a limb first when the
    // number of quotient limbs is odd, then a word per step.
    if (j & 1) {
        j--;
        qp[j] = limb_step(np, j, dp, dn);
    }
    mpi_dlimb_t d1 = mpih_load2(dp, dn - 2), d0 = mpih_load2(dp, dn - 4);
    mpi_dlimb_t v = reciprocal_3by2(d1, d0);
    while (j > 0) {
        j -= 2;
        mpih_store2(qp, j, word_step(np, j, dp, dn, d1, d0, v));
    }
    return qhigh;
}
