// The limb-vector layer beneath the MPI operations: raw little-endian arrays
// of 32-bit limbs with explicit sizes. Nothing here allocates except the
// Karatsuba context, and nothing looks at signs.
#pragma once

#include "mpi/mpi.h"
#include "util/errors.h"

#include <cstring>
#include <utility>

typedef uint64_t mpi_dlimb_t; // a limb pair, or a double-limb product
__extension__ typedef unsigned __int128 mpi_qlimb_t;

// Products and squares of n by n 64-bit words switch from the schoolbook
// method to Karatsuba's at these sizes; KARATSUBA_THRESHOLD is the product's
// size in limbs.
#define KARATSUBA_WORDS 28
#define KARATSUBA_SQR_WORDS 32
#define KARATSUBA_THRESHOLD (2 * KARATSUBA_WORDS)

// Counts every limb-space allocation and reallocation of this layer, so that
// tests can show that a loop allocates nothing.
extern unsigned long mpi_limb_alloc_count;
// Of those, the ones in secure memory.
extern unsigned long mpi_secure_limb_alloc_count;

inline void mpi_copy_limbs(mpi_ptr_t d, const mpi_limb_t *s, mpi_size_t n)
{
    if (n > 0) std::memmove(d, s, static_cast<size_t>(n) * sizeof(mpi_limb_t));
}
inline void mpi_zero_limbs(mpi_ptr_t d, mpi_size_t n)
{
    if (n > 0) std::memset(d, 0, static_cast<size_t>(n) * sizeof(mpi_limb_t));
}
// Limbs i and i+1 as one 64-bit word.
inline mpi_dlimb_t mpih_load2(const mpi_limb_t *p, mpi_size_t i)
{
    return static_cast<mpi_dlimb_t>(p[i]) | (static_cast<mpi_dlimb_t>(p[i + 1]) << 32);
}
inline void mpih_store2(mpi_limb_t *p, mpi_size_t i, mpi_dlimb_t w)
{
    p[i] = static_cast<mpi_limb_t>(w);
    p[i + 1] = static_cast<mpi_limb_t>(w >> 32);
}
// Number of leading zero bits of a nonzero limb.
inline int mpih_count_leading_zeros(mpi_limb_t x)
{
    return __builtin_clz(x);
}
inline int mpih_count_trailing_zeros(mpi_limb_t x)
{
    return __builtin_ctz(x);
}

// Sign of {a,n} - {b,n}.
int mpih_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n);
// Number of limbs of {a,n} without zero top limbs.
inline mpi_size_t mpih_normalised_size(const mpi_limb_t *a, mpi_size_t n)
{
    while (n > 0 && a[n - 1] == 0)
        n--;
    return n;
}

// {res,n} = {s1,n} +/- {s2,n}; returns the carry / borrow (0 or 1).
mpi_limb_t mpih_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
mpi_limb_t mpih_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n);
// {res,n} = {s1,n} +/- limb.
mpi_limb_t mpih_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpih_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
// {res,n1} = {s1,n1} +/- {s2,n2} with n1 >= n2.
mpi_limb_t mpih_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
                    mpi_size_t n2);
mpi_limb_t mpih_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
                    mpi_size_t n2);

// {res,n} = {s1,n} * v, += {s1,n} * v, -= {s1,n} * v; each returns the carry limb.
mpi_limb_t mpih_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpih_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);
mpi_limb_t mpih_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v);

// Shifts {up,n} (n >= 1) by 1..31 bits into {res,n}; returns the bits shifted
// out (in the low bits for a left shift, the high bits for a right shift).
// res may equal up; a left shift may also write above up, a right shift below.
mpi_limb_t mpih_lshift(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t n, unsigned cnt);
mpi_limb_t mpih_rshift(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t n, unsigned cnt);

// Remainder of {up,n} by a nonzero limb; the second also stores the quotient
// (n limbs; qp may equal up).
mpi_limb_t mpih_mod_1(const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d);
mpi_limb_t mpih_divmod_1(mpi_ptr_t qp, const mpi_limb_t *up, mpi_size_t n, mpi_limb_t d);
// Divides {np,nn} by {dp,dn} whose top bit is set, nn >= dn >= 1: stores the
// low nn-dn quotient limbs in qp, returns the top quotient limb (0 or 1) and
// leaves the remainder in {np,dn}. qp must not overlap np or dp.
mpi_limb_t mpih_divrem(mpi_ptr_t qp, mpi_ptr_t np, mpi_size_t nn, const mpi_limb_t *dp,
                       mpi_size_t dn);

// The word kernels beneath the products and divisions: the portable C++
// loops, or MULX/ADCX/ADOX assembly where the processor has BMI2 and ADX.
// mpih_kernel_override is a test seam (results never depend on it).
enum mpih_kernel_id { MPIH_KERNEL_BEST = 0, MPIH_KERNEL_PORTABLE = 1 };
extern int mpih_kernel_override;
bool mpih_adx_words();
// Rows on 64-bit words (two limbs each, at any limb offset): {res,2wn} +=
// or -= {s,2wn} * v; each returns the word that belongs above the row
// (the carry, or the amount still to be subtracted).
mpi_dlimb_t mpih_addmul_words(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t wn, mpi_dlimb_t v);
mpi_dlimb_t mpih_submul_words(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t wn, mpi_dlimb_t v);
// {prod,2(uw+vw)} = {up,2uw} * {vp,2vw} and {prod,4w} = {up,2w}^2 by the
// schoolbook method on words (uw, vw, w >= 1).
void mpih_mul_words(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t uw, const mpi_limb_t *vp,
                    mpi_size_t vw);
void mpih_sqr_words(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t w);

// {prod,un+vn} = {up,un} * {vp,vn} by the schoolbook method, and the
// squaring {prod,2n} = {up,n}^2.
void mpih_mul_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
                       mpi_size_t vn);
void mpih_sqr_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n);
// Karatsuba multiplication and squaring of n limbs; `tspace` holds 2n limbs.
// prod must not overlap the operands.
void mpih_mul_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
                        mpi_ptr_t tspace);
void mpih_sqr_karatsuba(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n, mpi_ptr_t tspace);

// Reusable scratch for multiplications (kept by repeated callers such as the
// exponentiation); release with mpih_release_karatsuba_ctx. The scratch
// holds partial products: it is secure memory when `secure` is set.
struct karatsuba_ctx {
    mpi_ptr_t tspace;
    mpi_size_t tspace_size;
    mpi_ptr_t tp;
    mpi_size_t tp_size;
    struct karatsuba_ctx *next; // for the shorter last piece of an unbalanced product
    int secure;
};
void mpih_release_karatsuba_ctx(karatsuba_ctx *ctx);
// Sizes the scratch for products of up to n by n limbs in advance.
void mpih_reserve_karatsuba_ctx(karatsuba_ctx *ctx, mpi_size_t n);
// {prod,n} = {up,n} * {vp,n} (squaring when up == vp); prod must not overlap.
void mpih_mul_n(mpi_ptr_t prod, const mpi_limb_t *up, const mpi_limb_t *vp, mpi_size_t n,
                karatsuba_ctx *ctx);
// {prod,un+vn} = {up,un} * {vp,vn} with un >= vn >= 0; returns the top limb.
mpi_limb_t mpih_mul(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
                    mpi_size_t vn, karatsuba_ctx *ctx);

// MPI-level helpers shared by the operation files.
// Truncating division of |u| by |d| (d nonzero): quotient and remainder
// magnitudes into q and r (either may be MPI_NULL); signs left to the caller.
void mpi_tdiv_qr_abs(MPI q, MPI r, MPI u, MPI d);
// The left-to-right binary exponentiation with divisions (any modulus).
void mpi_exp_mod_binary(MPI r, MPI b, MPI e, MPI m);
