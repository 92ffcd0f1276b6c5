// Division of limb vectors: by one limb, and by a normalised vector with
// Knuth's Algorithm D (TAOCP vol. 2, 4.3.1), with its own paths for one- and
// two-limb divisors.
#include "mpi/mpi-internal.h"

mpi_limb_t mpihelp_mod_1(const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d)
{
    mpi_dlimb_t r = 0;
    for (mpi_size_t i = n - 1; i >= 0; i--)
        r = ((r << 32) | up[i]) % d;
    return static_cast<mpi_limb_t>(r);
}

mpi_limb_t mpihelp_divmod_1(mpi_ptr_t qp, const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d)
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

} // namespace

mpi_limb_t mpihelp_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nn, const mpi_limb_t *dp,
                          mpi_size_t dn)
{
    if (dn == 1) return divrem_1(qp, np, nn, dp[0]);
    if (dn == 2) return divrem_2(qp, np, nn, dp);

    mpi_limb_t qhigh = 0;
    mpi_ptr_t top = np + nn - dn;
    if (mpihelp_cmp(top, dp, dn) >= 0) {
        mpihelp_sub_n(top, top, dp, dn);
        qhigh = 1;
    }
    const mpi_dlimb_t base = static_cast<mpi_dlimb_t>(1) << 32;
    mpi_limb_t d1 = dp[dn - 1], d0 = dp[dn - 2];
    for (mpi_size_t j = nn - dn - 1; j >= 0; j--) {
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
        mpi_limb_t borrow = mpihelp_submul_1(np + j, dp, dn, static_cast<mpi_limb_t>(qhat));
        if (n2 < borrow) {
            mpihelp_add_n(np + j, np + j, dp, dn);
            qhat--;
        }
        np[j + dn] = 0;
        qp[j] = static_cast<mpi_limb_t>(qhat);
    }
    return qhigh;
}
