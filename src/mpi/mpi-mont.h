// Montgomery arithmetic for the exponentiations modulo an odd number. The
// values are arrays of n 64-bit words (each word two limbs, low limb first)
// below m, standing for x R^-1 mod m with R = 2^(64n). n is the number of
// words of the modulus, rounded up to a multiple of four for the code that
// works in rows of four words (the extra words of m are zero).
#pragma once

#include "mpi/mpi-internal.h"

// The code that forms the products and reductions, chosen per context.
enum mont_kernel_id {
    MONT_KERNEL_BEST = 0, // the fastest the machine has
    MONT_KERNEL_PORTABLE, // product scanning in C++ with 128-bit products
    MONT_KERNEL_X86,      // product scanning with x86-64 assembly column sums
    MONT_KERNEL_ADX,      // operand scanning with MULX/ADCX/ADOX (x86-64, BMI2 and ADX)
};
#define MONT_KERNEL_COUNT 4

// Test seam: when nonzero, contexts set up from now on use this kernel if
// the machine has it (else the best one). Results never depend on it.
extern int mont_kernel_override;
bool mont_kernel_available(int kernel);

struct mont_ctx;
typedef void (*mont_mul_func)(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a,
                              const mpi_dlimb_t *b);
typedef void (*mont_sqr_func)(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);

struct mont_ctx {
    int n;            // words of every value
    mpi_size_t msize; // limbs of the modulus
    mpi_dlimb_t minv; // -m^-1 mod 2^64
    int kernel;       // the mont_kernel_id in use
    mont_mul_func mul;
    mont_sqr_func sqr, reduce;
    mpi_dlimb_t *m;  // the modulus, n words
    mpi_dlimb_t *t;  // product scratch, 2n words
    mpi_dlimb_t *u;  // a value of n words for conversions
    mpi_dlimb_t *r2; // R^2 mod m, n words
    mpi_ptr_t mnorm; // the modulus shifted to have its top bit set, msize limbs
    unsigned mshift; // that shift
    int secure;      // scratch and values live in secure memory
    mpi_ptr_t space; // the limb space holding all of the above
};

// Sets up ctx for the odd modulus {mp,msize}; everything it needs is
// allocated here, secure when `secure` is set.
void mont_init(mont_ctx *ctx, const mpi_limb_t *mp, mpi_size_t msize, int secure);
void mont_release(mont_ctx *ctx);
// An array of `count` values of n words each (8-byte aligned); *holder
// receives the limb space to free with mpi_free_limb_space.
mpi_dlimb_t *mont_alloc_values(const mont_ctx *ctx, int count, mpi_ptr_t *holder);
// r = x R mod m for the limb vector {xp,xn} of any size.
void mont_from_limbs(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_limb_t *xp, mpi_size_t xn);
// {rp,msize} = a R^-1 mod m, the plain value of a.
void mont_to_limbs(const mont_ctx *ctx, mpi_ptr_t rp, const mpi_dlimb_t *a);

mpi_dlimb_t mont_inverse_word(mpi_dlimb_t m0);
// r = a b R^-1 mod m and r = a^2 R^-1 mod m, fully reduced, for a b below
// R m (both below m, or one of them any n words: mont_from_limbs multiplies
// an unreduced x by R^2 mod m); r may be a or b. The reduction adds q m with
// q < R to a b and divides by R, so the sum before the last subtraction is
// below (R m + R m) / R = 2m.
inline void mont_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a,
                     const mpi_dlimb_t *b)
{
    ctx->mul(ctx, r, a, b);
}
inline void mont_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    ctx->sqr(ctx, r, a);
}
// r = a R^-1 mod m for any a of n words; r may be a.
inline void mont_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    ctx->reduce(ctx, r, a);
}
// a = m - a for a nonzero a (the Montgomery form of the negated value).
void mont_negate(const mont_ctx *ctx, mpi_dlimb_t *a);

// Column sums of the product scanning: (t[2]:t[1]:t[0]) += sum over
// 0 <= j < count of a[j] b[-j] (plus q[j] m[-j]). The _c forms are the
// portable code, the others the fastest available for the machine.
void mont_column1(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, int count);
void mont_column2(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, const mpi_dlimb_t *q,
                  const mpi_dlimb_t *m, int count);
void mont_column1_c(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, int count);
void mont_column2_c(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b,
                    const mpi_dlimb_t *q, const mpi_dlimb_t *m, int count);

// The operand-scanning kernels (mpih-mont-adx.cpp), for n a multiple of
// four; only to be used when mont_adx_supported() says so.
bool mont_adx_supported();
void mont_adx_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b);
void mont_adx_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
void mont_adx_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
// The same with the loops unrolled for 8 and 16 words (512- and 1024-bit moduli).
void mont_adx_mul8(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b);
void mont_adx_sqr8(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
void mont_adx_mul16(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a,
                    const mpi_dlimb_t *b);
void mont_adx_sqr16(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
