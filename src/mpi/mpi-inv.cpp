// Modular inverse by the binary extended Euclidean algorithm (Knuth, TAOCP
// vol. 2, 4.5.2, Algorithm X with the binary method of exercise 35).
// An odd modulus (every one a signature check needs) is done on limb
// vectors of its own length, with the cofactors kept in [0, y); the MPI
// form below handles the rest.
#include "mpi/mpi-internal.h"

namespace
{

bool is_even(MPI a)
{
    return a->nlimbs == 0 || !(a->limbs[0] & 1);
}

// a = a / 2 for an even a, sign kept.
void halve(MPI a)
{
    mpi_shift_right(a, a, 1);
}

// Halves w = X x + Y y while it is even, keeping the equation: when X or Y
// is odd, X + y and Y - x are even. With an odd y only X is carried (Y is
// not needed, and X + y is even whenever X is odd).
void halve_while_even(MPI w, MPI X, MPI Y, MPI x, MPI y, bool odd)
{
    while (is_even(w)) {
        halve(w);
        if (odd) {
            if (!is_even(X)) mpi_add(X, X, y);
        } else if (!is_even(X) || !is_even(Y)) {
            mpi_add(X, X, y);
            mpi_sub(Y, Y, x);
        }
        halve(X);
        if (!odd) halve(Y);
    }
}

bool is_zero(const mpi_limb_t *p, mpi_size_t n)
{
    for (mpi_size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

// c = c / 2 mod y for c below the odd y: c or c + y (below 2y, one carry
// bit) halved.
void half_mod(mpi_ptr_t c, const mpi_limb_t *y, mpi_size_t n)
{
    mpi_limb_t carry = (c[0] & 1) ? mpihelp_add_n(c, c, y, n) : 0;
    mpihelp_rshift(c, c, n, 1);
    c[n - 1] |= carry << (BITS_PER_MPI_LIMB - 1);
}

// u = u / 2^k and c = c / 2^k mod y for the k low zero bits of a nonzero u.
void strip_twos(mpi_ptr_t u, mpi_ptr_t c, const mpi_limb_t *y, mpi_size_t n)
{
    while (!u[0]) { // a whole zero limb
        for (mpi_size_t i = 0; i + 1 < n; i++)
            u[i] = u[i + 1];
        u[n - 1] = 0;
        for (int b = 0; b < BITS_PER_MPI_LIMB; b++)
            half_mod(c, y, n);
    }
    unsigned k = 0;
    while (!(u[0] >> k & 1))
        k++;
    if (!k) return;
    mpihelp_rshift(u, u, n, k);
    for (unsigned b = 0; b < k; b++)
        half_mod(c, y, n);
}

// a = a - b mod y for a, b below y.
void sub_mod(mpi_ptr_t a, const mpi_limb_t *b, const mpi_limb_t *y, mpi_size_t n)
{
    if (mpihelp_sub_n(a, a, b, n)) mpihelp_add_n(a, a, y, n);
}

// xout = x^-1 mod y for 0 < x < y and an odd y, by the loop of
// mpi_inverse_mod on vectors of y's length (u = A x, v = C x mod y); false,
// with xout untouched, when gcd(x, y) is not 1.
bool inverse_odd(MPI xout, MPI x, MPI y, int secure)
{
    const mpi_size_t n = mpih_normalised_size(y->limbs, y->nlimbs);
    mpi_ptr_t space = mpi_alloc_limb_space(static_cast<unsigned>(4 * n), secure);
    mpi_ptr_t u = space, v = u + n, A = v + n, C = A + n;
    mpi_zero_limbs(space, 4 * n);
    mpi_copy_limbs(u, x->limbs, mpih_normalised_size(x->limbs, x->nlimbs));
    mpi_copy_limbs(v, y->limbs, n);
    A[0] = 1;
    do {
        strip_twos(u, A, y->limbs, n);
        strip_twos(v, C, y->limbs, n);
        if (mpihelp_cmp(u, v, n) >= 0) {
            mpihelp_sub_n(u, u, v, n);
            sub_mod(A, C, y->limbs, n);
        } else {
            mpihelp_sub_n(v, v, u, n);
            sub_mod(C, A, y->limbs, n);
        }
    } while (!is_zero(u, n));
    // v is the gcd; C x = v mod y.
    bool one = v[0] == 1 && is_zero(v + 1, n - 1);
    if (one) {
        mpi_size_t rn = mpih_normalised_size(C, n);
        mpi_grow(xout, static_cast<unsigned>(n));
        mpi_copy_limbs(xout->limbs, C, rn);
        xout->nlimbs = rn;
        xout->sign = 0;
    }
    mpi_free_limb_space(space);
    return one;
}

} // namespace

// With x = a mod n and y = n the loop keeps
//   u = A x + B y  and  v = C x + D y,
// halving u and v while they are even (adding y to A and subtracting x from
// B when A or B is odd keeps the cofactors integral) and subtracting the
// smaller from the larger, until u is 0; then v is the gcd and C the
// cofactor of x. When y is odd the B and D sequences are not needed: A + y
// is even whenever A is odd.
void mpi_inverse_mod(MPI xout, MPI a, MPI n)
{
    int secure = mpi_is_secure(a) || mpi_is_secure(n) || mpi_is_secure(xout);
    auto fresh = [secure]() { return secure ? mpi_alloc_secure(0) : mpi_alloc(0); };
    MPI y = fresh();
    mpi_assign(y, n);
    y->sign = 0;
    y->flags &= MPI_FLAG_SECURE;
    MPI x = fresh();
    if (mpi_cmp_ui(y, 0) != 0) mpi_mod(x, a, y);
    if (mpi_cmp_ui(x, 0) == 0) {
        // No inverse exists (or the modulus is 0 or 1): the result is 0.
        mpi_free(x);
        mpi_free(y);
        mpi_assign_ui(xout, 0);
        return;
    }
    if (!is_even(y) && inverse_odd(xout, x, y, secure)) {
        mpi_free(x);
        mpi_free(y);
        return;
    }
    // Common factors of two mean that no inverse exists; removing them keeps
    // the loop finite all the same.
    MPI x2 = fresh(), y2 = fresh();
    mpi_assign(x2, x);
    mpi_assign(y2, y);
    while (is_even(x2) && is_even(y2)) {
        halve(x2);
        halve(y2);
    }
    bool odd = !is_even(y2);
    MPI u = fresh(), v = fresh(), A = fresh(), B = fresh(), C = fresh(), D = fresh();
    mpi_assign(u, x2);
    mpi_assign(v, y2);
    mpi_assign_ui(A, 1);
    mpi_assign_ui(B, 0);
    mpi_assign_ui(C, 0);
    mpi_assign_ui(D, 1);
    do {
        halve_while_even(u, A, B, x2, y2, odd);
        halve_while_even(v, C, D, x2, y2, odd);
        if (mpi_cmp(u, v) >= 0) {
            mpi_sub(u, u, v);
            mpi_sub(A, A, C);
            if (!odd) mpi_sub(B, B, D);
        } else {
            mpi_sub(v, v, u);
            mpi_sub(C, C, A);
            if (!odd) mpi_sub(D, D, B);
        }
    } while (mpi_cmp_ui(u, 0) != 0);
    // C x2 = v (mod y2); with v = 1 the inverse of x modulo y is C mod y.
    mpi_mod(xout, C, y);
    MPI all[] = {x, y, x2, y2, u, v, A, B, C, D};
    for (MPI t : all)
        mpi_free(t);
}
