// Division of MPIs with truncating and with floor semantics, reduction by a
// small number, and the shared magnitude division beneath them.
//
// A zero divisor gives a zero quotient and a zero remainder: it can only come
// from malformed key material, and callers do not test for it.
#include "mpi/mpi-internal.h"

namespace
{

void set_zero(MPI a)
{
    if (!a) return;
    a->nlimbs = 0;
    a->sign = 0;
}

// Copies {p,n} into a, growing it.
void install(MPI a, const mpi_limb_t *p, mpi_size_t n)
{
    mpi_grow(a, static_cast<unsigned>(n));
    mpi_copy_limbs(a->limbs, p, n);
    a->nlimbs = mpih_normalised_size(a->limbs, n);
    a->sign = 0;
}

bool is_zero(MPI a)
{
    return mpih_normalised_size(a->limbs, a->nlimbs) == 0;
}

} // namespace

void mpi_tdiv_qr_abs(MPI q, MPI r, MPI u, MPI d)
{
    mpi_size_t un = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_size_t dn = mpih_normalised_size(d->limbs, d->nlimbs);
    SRL_ASSERT(dn > 0);
    if (un < dn) {
        if (r && r != u) install(r, u->limbs, un);
        if (r) {
            r->nlimbs = un;
            r->sign = 0;
        }
        set_zero(q);
        return;
    }
    int secure = mpi_is_secure(u) || mpi_is_secure(d) || mpi_is_secure(q) || mpi_is_secure(r);
    if (dn == 1) {
        mpi_ptr_t qp = mpi_alloc_limb_space(static_cast<unsigned>(un), secure);
        mpi_limb_t rem = mpih_divmod_1(qp, u->limbs, un, d->limbs[0]);
        if (q) install(q, qp, un);
        if (r) install(r, &rem, 1);
        mpi_free_limb_space(qp);
        return;
    }
    // Shift divisor and dividend so that the divisor's top bit is set; the
    // remainder is shifted back at the end. An odd divisor of three or more
    // limbs gets a zero limb below it (and below the dividend), so that the
    // division can take the quotient a word at a time.
    unsigned shift = static_cast<unsigned>(mpih_count_leading_zeros(d->limbs[dn - 1]));
    mpi_size_t pad = dn & 1;
    mpi_size_t nn = un + 1 + pad, dn2 = dn + pad;
    // Numbers of public keys and signatures (nothing secure) are divided
    // on the stack up to a size that covers them.
    mpi_size_t total = nn + dn2 + (nn - dn2 + 1);
    mpi_limb_t local[600];
    bool on_stack = !secure && total <= static_cast<mpi_size_t>(sizeof local / sizeof local[0]);
    mpi_ptr_t space = on_stack ? local : mpi_alloc_limb_space(static_cast<unsigned>(total), secure);
    mpi_ptr_t np = space, dp = space + nn, qp = space + nn + dn2;
    if (pad) {
        np[0] = 0;
        dp[0] = 0;
    }
    if (shift) {
        np[pad + un] = mpih_lshift(np + pad, u->limbs, un, shift);
        mpih_lshift(dp + pad, d->limbs, dn, shift);
    } else {
        mpi_copy_limbs(np + pad, u->limbs, un);
        np[pad + un] = 0;
        mpi_copy_limbs(dp + pad, d->limbs, dn);
    }
    qp[nn - dn2] = mpih_divrem(qp, np, nn, dp, dn2);
    if (shift) mpih_rshift(np + pad, np + pad, dn, shift);
    if (q) install(q, qp, nn - dn2 + 1);
    if (r) install(r, np + pad, dn);
    if (!on_stack) mpi_free_limb_space(space);
}

void mpi_divmod(MPI q, MPI r, MPI u, MPI d)
{
    if (is_zero(d)) {
        set_zero(q);
        set_zero(r);
        return;
    }
    int usign = u->sign != 0, dsign = d->sign != 0;
    mpi_tdiv_qr_abs(q, r, u, d);
    if (q) q->sign = q->nlimbs ? usign ^ dsign : 0;
    if (r) r->sign = r->nlimbs ? usign : 0;
}

void mpi_rem(MPI r, MPI u, MPI d)
{
    mpi_divmod(MPI_NULL, r, u, d);
}

void mpi_divmod_floor(MPI q, MPI r, MPI u, MPI d)
{
    if (is_zero(d)) {
        set_zero(q);
        set_zero(r);
        return;
    }
    int usign = u->sign != 0 && !is_zero(u), dsign = d->sign != 0;
    // The adjustment below needs |d| after q and r have been written.
    MPI dcopy = (d == q || d == r) ? mpi_dup(d) : MPI_NULL;
    MPI dd = dcopy ? dcopy : d;
    MPI rr = r ? r : (mpi_is_secure(u) ? mpi_alloc_secure(0) : mpi_alloc(0));
    mpi_tdiv_qr_abs(q, rr, u, dd);
    bool inexact = rr->nlimbs != 0;
    if (usign != dsign && inexact) {
        // floor(u/d) = -(|u| div |d|) - 1 and r = |d| - (|u| mod |d|), sign of d.
        if (q) mpi_add_ui(q, q, 1);
        if (r) {
            int s = dd->sign;
            dd->sign = 0;
            mpi_sub(r, dd, r);
            dd->sign = s;
        }
    }
    if (q) q->sign = q->nlimbs ? usign ^ dsign : 0;
    if (r) r->sign = r->nlimbs ? dsign : 0;
    if (rr != r) mpi_free(rr);
    mpi_free(dcopy);
}

void mpi_div_floor(MPI q, MPI u, MPI d)
{
    mpi_divmod_floor(q, MPI_NULL, u, d);
}

void mpi_mod(MPI r, MPI u, MPI d)
{
    mpi_divmod_floor(MPI_NULL, r, u, d);
}

uint32_t mpi_mod_ui(MPI r, MPI u, uint32_t v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_limb_t rem = 0;
    if (v && usize) {
        rem = mpih_mod_1(u->limbs, usize, v);
        if (rem && u->sign) rem = v - rem;
    }
    if (r) {
        mpi_grow(r, 1);
        r->limbs[0] = rem;
        r->nlimbs = rem ? 1 : 0;
        r->sign = 0;
    }
    return rem;
}

bool mpi_divisible_ui(MPI u, uint32_t v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    if (v == 0) return usize == 0;
    return usize == 0 || mpih_mod_1(u->limbs, usize, v) == 0;
}
