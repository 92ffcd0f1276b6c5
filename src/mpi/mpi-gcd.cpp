// Greatest common divisor by Euclid's algorithm.
#include "mpi/mpi-internal.h"

bool mpi_gcd(MPI g, MPI a, MPI b)
{
    int secure = mpi_is_secure(a) || mpi_is_secure(b) || mpi_is_secure(g);
    MPI x = secure ? mpi_alloc_secure(0) : mpi_alloc(0);
    MPI y = secure ? mpi_alloc_secure(0) : mpi_alloc(0);
    mpi_assign(x, a);
    mpi_assign(y, b);
    x->sign = y->sign = 0;
    // Only the secure flag stays, since mpi_normalise passes over protected and opaque MPIs.
    x->flags &= MPI_FLAG_SECURE;
    y->flags &= MPI_FLAG_SECURE;
    mpi_normalise(x);
    mpi_normalise(y);
    // Each round turns (x, y) into (y, x mod y): 12 and 18 go through (18, 12) and (12, 6) to (6,
    // 0).
    while (mpi_cmp_ui(y, 0)) {
        mpi_mod(x, x, y);
        mpi_exchange(x, y);
    }
    mpi_assign(g, x);
    g->nbits = 0;
    mpi_free(x);
    mpi_free(y);
    return mpi_cmp_ui(g, 1) == 0;
}
