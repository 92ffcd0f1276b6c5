// Modular inverse. Whenever the inverse exists it comes from the extended
// Euclidean algorithm with Lehmer's method on 64-bit words (any modulus,
// odd or even). When it does not (gcd(a, n) > 1, which callers rule out)
// the binary extended Euclidean algorithm on MPIs (Knuth, TAOCP vol. 2,
// 4.5.2, Algorithm X with the binary method of exercise 35) gives the
// result it has always given.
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

typedef mpi_dlimb_t word;
typedef mpi_qlimb_t dword;

// Words of {p, 2n limbs} without zero top words.
mpi_size_t used_words(const mpi_limb_t *p, mpi_size_t n)
{
    while (n > 0 && mpih_load2(p, 2 * (n - 1)) == 0)
        n--;
    return n;
}

// The Euclidean remainder sequence r_0 = y, r_1 = x, r_(i+1) = r_(i-1) -
// q_i r_i runs with cofactors s_i (r_i = s_i x mod y): s_0 = 0, s_1 = 1,
// s_(i+1) = s_(i-1) - q_i s_i. Their signs alternate, so only magnitudes
// are kept: |s_(i+1)| = |s_(i-1)| + q_i |s_i|, and s_i has the sign of
// (-1)^(i+1). Lehmer's method finds runs of quotients from the top 64 bits
// of the two current remainders and applies them to the full numbers as one
// matrix.
//
// A run on the top parts a_j (a_0 = top of U, a_1 = top of V, both shifted
// right by the same h bits) with cofactors a_j = u_j a_0 + v_j a_1 gives the
// quotients of U and V as long as, for every step j -> j+1,
//   a_(j+1) >= |w_(j+1)|  and  a_j - a_(j+1) >= |c_j| + |c_(j+1)|,
// where w is the cofactor sequence that is negative at j+1 and c the one
// negative at j (u_j has the sign of (-1)^j, v_j that of (-1)^(j+1)). The
// true remainders are A_j = 2^h a_j + e_j with e_j = u_j U' + v_j V' for the
// dropped low parts U', V' < 2^h, so |e_j| < 2^h times the magnitude of the
// negative cofactor; the two conditions then give 0 <= A_(j+1) < A_j, which
// is what makes q_j the quotient of A_(j-1) by A_j.
struct run {
    word u0, v0, u1, v1; // |u|, |v| of the last two remainders of the run
    unsigned steps;
    word last; // the last nonzero remainder of an exact run (the gcd)
};

// The run for the top parts x0 >= x1; exact (no conditions) when the parts
// are the whole numbers.
void find_run(word x0, word x1, bool exact, run *r)
{
    word u0 = 1, v0 = 0, u1 = 0, v1 = 1;
    unsigned j = 1; // index of x1
    while (x1) {
        word q = x0 / x1;
        word x2 = x0 - q * x1;
        dword u2 = static_cast<dword>(q) * u1 + u0, v2 = static_cast<dword>(q) * v1 + v0;
        if (!exact) {
            dword gap = x1 - x2;
            bool ok = (j & 1) ? x2 >= v2 && gap >= u1 + u2 : x2 >= u2 && gap >= v1 + v2;
            if (!ok) break;
        }
        x0 = x1;
        x1 = x2;
        u0 = u1;
        v0 = v1;
        u1 = static_cast<word>(u2);
        v1 = static_cast<word>(v2);
        j++;
    }
    *r = {u0, v0, u1, v1, j - 1, x0};
}

// {t, n words} = a {p, n words} - b {q, n words}, known not to be negative.
void combine_sub(mpi_ptr_t t, const mpi_limb_t *p, word a, const mpi_limb_t *q, word b,
                 mpi_size_t n)
{
    mpi_zero_limbs(t, 2 * n);
    mpih_addmul_words(t, p, n, a);
    mpih_submul_words(t, q, n, b);
}

// {t, n+1 words} = a {p, n words} + b {q, n words}.
void combine_add(mpi_ptr_t t, const mpi_limb_t *p, word a, const mpi_limb_t *q, word b,
                 mpi_size_t n)
{
    mpi_zero_limbs(t, 2 * n);
    word c = mpih_addmul_words(t, p, n, a);
    c += mpih_addmul_words(t, q, n, b);
    mpih_store2(t, 2 * n, c);
}

// Wraps {p, n words} as an MPI of the given kind for the rare steps done
// with MPI operations.
MPI mpi_of_words(const mpi_limb_t *p, mpi_size_t n, int secure)
{
    MPI a = secure ? mpi_alloc_secure(static_cast<unsigned>(2 * n + 1))
                   : mpi_alloc(static_cast<unsigned>(2 * n + 1));
    mpi_copy_limbs(a->limbs, p, 2 * n);
    a->nlimbs = mpih_normalised_size(a->limbs, 2 * n);
    return a;
}

// {p, n words} = a (a below B^n).
void words_of_mpi(mpi_ptr_t p, mpi_size_t n, MPI a)
{
    mpi_zero_limbs(p, 2 * n);
    mpi_copy_limbs(p, a->limbs, a->nlimbs);
}

// xout = x^-1 mod y for 0 < x < y (limb vectors), by Lehmer's method; false,
// with xout untouched, when gcd(x, y) is not 1. The inputs are copied
// before xout is written, so xout may be either of their MPIs.
bool inverse_lehmer(MPI xout, const mpi_limb_t *xp, mpi_size_t xsize, const mpi_limb_t *yp,
                    mpi_size_t ysize, int secure)
{
    const mpi_size_t n = (ysize + 1) / 2; // words of y
    // U, V, two scratch values, the cofactors |s| of U and V and a scratch
    // cofactor, each n+1 words (two limbs each).
    const mpi_size_t stride = 2 * (n + 1), total = 7 * stride;
    mpi_limb_t local[7 * 2 * 20];
    bool on_stack = !secure && total <= static_cast<mpi_size_t>(sizeof local / sizeof local[0]);
    mpi_ptr_t space = on_stack ? local : mpi_alloc_limb_space(static_cast<unsigned>(total), secure);
    mpi_zero_limbs(space, total);
    mpi_ptr_t U = space, V = U + stride, T1 = V + stride, T2 = T1 + stride;
    mpi_ptr_t CU = T2 + stride, CV = CU + stride, CT = CV + stride;
    mpi_copy_limbs(U, yp, ysize);
    mpi_copy_limbs(V, xp, xsize);
    CV[0] = 1;
    mpi_size_t un = used_words(U, n), cn = 1; // words in use of U (V is shorter) and cofactors
    unsigned long k = 0;                      // index of U in the remainder sequence
    while (un > 0) {
        mpi_size_t vn = used_words(V, un);
        if (vn == 0) break;
        run r;
        word x0, x1;
        bool exact = un == 1;
        if (exact) {
            x0 = mpih_load2(U, 0);
            x1 = mpih_load2(V, 0);
        } else {
            // The top 64 bits of U, and the same bits of V.
            word hi = mpih_load2(U, 2 * (un - 1)), lo = mpih_load2(U, 2 * (un - 2));
            int lz = __builtin_clzll(hi);
            word vhi = mpih_load2(V, 2 * (un - 1)), vlo = mpih_load2(V, 2 * (un - 2));
            x0 = lz ? (hi << lz) | (lo >> (64 - lz)) : hi;
            x1 = lz ? (vhi << lz) | (vlo >> (64 - lz)) : vhi;
        }
        find_run(x0, x1, exact, &r);
        if (exact) {
            // The run went to the end: x0 is the gcd.
            mpih_store2(U, 0, r.last);
            mpih_store2(V, 0, 0);
            combine_add(CT, CU, r.u0, CV, r.v0, cn);
            std::swap(CU, CT);
            cn = cn < n ? cn + 1 : n;
            un = 1;
            k += r.steps;
            break;
        }
        if (r.steps == 0) {
            // A quotient too large for the top parts: one division step.
            MPI mu = mpi_of_words(U, un, secure), mv = mpi_of_words(V, un, secure);
            MPI mq = secure ? mpi_alloc_secure(0) : mpi_alloc(0);
            MPI mr = secure ? mpi_alloc_secure(0) : mpi_alloc(0);
            mpi_tdiv_qr_abs(mq, mr, mu, mv);
            MPI mcu = mpi_of_words(CU, cn, secure), mcv = mpi_of_words(CV, cn, secure);
            mpi_mul(mq, mq, mcv);
            mpi_add(mq, mq, mcu);
            std::swap(U, V);
            words_of_mpi(V, n, mr);
            std::swap(CU, CV);
            words_of_mpi(CV, n, mq);
            cn = used_words(CV, n);
            k++;
            for (MPI t : {mu, mv, mq, mr, mcu, mcv})
                mpi_free(t);
            un = used_words(U, un);
            continue;
        }
        // U' = (-1)^(j-1) (u0 U - v0 V), V' = (-1)^j (u1 U - v1 V) for the
        // run's last index j = steps + 1.
        if (r.steps & 1) {
            combine_sub(T1, V, r.v0, U, r.u0, un);
            combine_sub(T2, U, r.u1, V, r.v1, un);
        } else {
            combine_sub(T1, U, r.u0, V, r.v0, un);
            combine_sub(T2, V, r.v1, U, r.u1, un);
        }
        std::swap(U, T1);
        std::swap(V, T2);
        combine_add(T1, CU, r.u0, CV, r.v0, cn);
        combine_add(CT, CU, r.u1, CV, r.v1, cn);
        std::swap(CU, T1);
        std::swap(CV, CT);
        cn = cn < n ? cn + 1 : n;
        cn = used_words(CU, cn) > used_words(CV, cn) ? used_words(CU, cn) : used_words(CV, cn);
        un = used_words(U, un);
        k += r.steps;
    }
    // U is the gcd; with gcd 1, s_k = (-1)^(k+1) |CU| is the inverse. Only
    // the words in use are valid (the scratch rotates through the buffers).
    bool one = un == 1 && mpih_load2(U, 0) == 1;
    if (one) {
        mpi_zero_limbs(CU + 2 * cn, stride - 2 * cn);
        if (!(k & 1)) mpih_sub_n(CU, yp, CU, ysize); // y - |s_k|
        mpi_size_t rn = mpih_normalised_size(CU, ysize);
        mpi_grow(xout, static_cast<unsigned>(ysize));
        mpi_copy_limbs(xout->limbs, CU, rn);
        xout->nlimbs = rn;
        xout->sign = 0;
    }
    if (!on_stack) mpi_free_limb_space(space);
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
    mpi_size_t asize = mpih_normalised_size(a->limbs, a->nlimbs);
    mpi_size_t nsize = mpih_normalised_size(n->limbs, n->nlimbs);
    // The usual case, 0 < a < n, needs no copies: an inverse (gcd 1) comes
    // straight from Lehmer's method.
    if (!a->sign && asize > 0 &&
        (asize < nsize || (asize == nsize && mpih_cmp(a->limbs, n->limbs, asize) < 0))) {
        if (inverse_lehmer(xout, a->limbs, asize, n->limbs, nsize, secure)) return;
    }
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
    if (inverse_lehmer(xout, x->limbs, mpih_normalised_size(x->limbs, x->nlimbs), y->limbs,
                       mpih_normalised_size(y->limbs, y->nlimbs), secure)) {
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
