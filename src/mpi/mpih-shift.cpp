// Shifting limb vectors by 1 to 31 bits.
#include "mpi/mpi-internal.h"

mpi_limb_t mpih_lshift(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t n, unsigned cnt)
{
    // From the top down, so that res may lie above up.
    unsigned back = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t high = up[n - 1];
    mpi_limb_t out = high >> back;
    for (mpi_size_t i = n - 1; i > 0; i--) {
        mpi_limb_t low = up[i - 1];
        res[i] = (high << cnt) | (low >> back);
        high = low;
    }
    res[0] = high << cnt;
    return out;
}

mpi_limb_t mpih_rshift(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t n, unsigned cnt)
{
    // From the bottom up, so that res may lie below up.
    unsigned back = BITS_PER_MPI_LIMB - cnt;
    mpi_limb_t low = up[0];
    mpi_limb_t out = low << back;
    for (mpi_size_t i = 0; i + 1 < n; i++) {
        mpi_limb_t high = up[i + 1];
        res[i] = (low >> cnt) | (high << back);
        low = high;
    }
    res[n - 1] = low >> cnt;
    return out;
}
