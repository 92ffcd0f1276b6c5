// Bit counts, single bits and right shifts of MPIs.
#include "mpi/mpi-internal.h"

// Bit operations work directly on the limbs, least significant first, splitting a bit number into
// a limb index and an offset within that limb. nlimbs is the length they share: setting a bit
// beyond it grows the number and zeroes the new limbs, while normalising drops zero limbs from the
// top. Protected and opaque values are left as they are, since their limbs are not a plain
// magnitude.
void mpi_normalise(MPI a)
{
    if (a->flags & (MPI_FLAG_PROTECTED | MPI_FLAG_OPAQUE)) return;
    a->nlimbs = mpih_normalised_size(a->limbs, a->nlimbs);
}

unsigned mpi_bit_count(MPI a)
{
    // The limbs of a protected value do not show its size, so the recorded count is used, or the
    // full limb width when none was recorded.
    if (a->flags & MPI_FLAG_PROTECTED)
        return a->nbits ? a->nbits : static_cast<unsigned>(a->nlimbs) * BITS_PER_MPI_LIMB;
    mpi_normalise(a);
    if (a->nlimbs <= 0) return 0;
    mpi_limb_t top = a->limbs[a->nlimbs - 1];
    return static_cast<unsigned>(a->nlimbs) * BITS_PER_MPI_LIMB -
           static_cast<unsigned>(mpih_count_leading_zeros(top));
}

bool mpi_test_bit(MPI a, unsigned n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB;
    if (limbno >= static_cast<unsigned>(a->nlimbs)) return false;
    return (a->limbs[limbno] >> (n % BITS_PER_MPI_LIMB)) & 1;
}

void mpi_set_bit(MPI a, unsigned n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB;
    if (limbno >= static_cast<unsigned>(a->nlimbs)) {
        mpi_grow(a, limbno + 1);
        mpi_zero_limbs(a->limbs + a->nlimbs, static_cast<mpi_size_t>(limbno + 1) - a->nlimbs);
        a->nlimbs = static_cast<int>(limbno + 1);
    }
    a->limbs[limbno] |= static_cast<mpi_limb_t>(1) << (n % BITS_PER_MPI_LIMB);
}

void mpi_clear_bit(MPI a, unsigned n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB;
    if (limbno >= static_cast<unsigned>(a->nlimbs)) return;
    a->limbs[limbno] &= ~(static_cast<mpi_limb_t>(1) << (n % BITS_PER_MPI_LIMB));
    mpi_normalise(a);
}

// Makes bit n the highest one: lower bits stay, higher ones go. With n = 5, 0xFF becomes 0x3F.
void mpi_set_top_bit(MPI a, unsigned n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB;
    if (limbno >= static_cast<unsigned>(a->nlimbs)) {
        mpi_grow(a, limbno + 1);
        mpi_zero_limbs(a->limbs + a->nlimbs, static_cast<mpi_size_t>(limbno + 1) - a->nlimbs);
    }
    unsigned bit = n % BITS_PER_MPI_LIMB;
    mpi_limb_t keep = bit ? (static_cast<mpi_limb_t>(1) << bit) - 1 : 0;
    a->limbs[limbno] = (a->limbs[limbno] & keep) | (static_cast<mpi_limb_t>(1) << bit);
    a->nlimbs = static_cast<int>(limbno + 1);
}

// Clears bit n and everything above it, so 0xFF with n = 5 becomes 0x1F.
void mpi_clear_top_bit(MPI a, unsigned n)
{
    unsigned limbno = n / BITS_PER_MPI_LIMB;
    if (limbno >= static_cast<unsigned>(a->nlimbs)) return;
    unsigned bit = n % BITS_PER_MPI_LIMB;
    a->limbs[limbno] &= bit ? (static_cast<mpi_limb_t>(1) << bit) - 1 : 0;
    a->nlimbs = static_cast<int>(limbno + 1);
}

void mpi_shift_right(MPI w, MPI u, unsigned cnt)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    int sign = u->sign;
    unsigned limbcnt = cnt / BITS_PER_MPI_LIMB, bitcnt = cnt % BITS_PER_MPI_LIMB;
    if (static_cast<unsigned>(usize) <= limbcnt) {
        w->nlimbs = 0;
        w->sign = 0;
        return;
    }
    mpi_size_t wsize = usize - static_cast<mpi_size_t>(limbcnt);
    mpi_grow(w, static_cast<unsigned>(wsize));
    // Taken only after w has grown, because w may be u and growing may move its limbs.
    const mpi_limb_t *up = u->limbs + limbcnt;
    if (bitcnt)
        mpih_rshift(w->limbs, up, wsize, bitcnt);
    else
        mpi_copy_limbs(w->limbs, up, wsize);
    w->nlimbs = mpih_normalised_size(w->limbs, wsize);
    w->sign = w->nlimbs ? sign : 0;
}

// The magnitude is shifted and the sign kept, so the quotient rounds toward zero: -5 shifted by 1
// gives -2.
void mpi_shift_div(MPI w, MPI u, unsigned cnt)
{
    mpi_shift_right(w, u, cnt);
}

unsigned mpi_low_zero_bits(MPI a)
{
    for (int i = 0; i < a->nlimbs; i++) {
        if (a->limbs[i])
            return static_cast<unsigned>(i) * BITS_PER_MPI_LIMB +
                   static_cast<unsigned>(mpih_count_trailing_zeros(a->limbs[i]));
    }
    // Zero has no set bit and yields 0, the same answer as an odd number.
    return 0;
}
