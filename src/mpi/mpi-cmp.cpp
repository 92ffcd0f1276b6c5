// Comparison of MPIs, signs respected.
#include "mpi/mpi-internal.h"

int mpi_cmp(MPI u, MPI v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_size_t vsize = mpih_normalised_size(v->limbs, v->nlimbs);
    // Zero counts as non-negative whatever its sign field holds, so 0 and -0 compare equal.
    int usign = usize ? u->sign != 0 : 0, vsign = vsize ? v->sign != 0 : 0;
    if (usign != vsign) return usign ? -1 : 1;
    int c;
    if (usize != vsize)
        c = usize > vsize ? 1 : -1;
    else
        c = mpih_cmp(u->limbs, v->limbs, usize);
    // Magnitude order reverses for two negatives: -5 against -3 has a positive c and gives a
    // negative result.
    return usign ? -c : c;
}

int mpi_cmp_ui(MPI u, uint32_t v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    if (usize && u->sign) return -1;
    // Two or more normalised limbs mean at least 2^32, above any v.
    if (usize > 1) return 1;
    mpi_limb_t x = usize ? u->limbs[0] : 0;
    return x == v ? 0 : (x > v ? 1 : -1);
}
