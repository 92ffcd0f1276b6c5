// Montgomery arithmetic for the exponentiations modulo an odd number. The
// values are arrays of n 64-bit words (each word two limbs, low limb first)
// below m, standing for x R^-1 mod m with R = 2^(64n).
#pragma once

#include "mpi/mpi-internal.h"

struct mont_ctx {
    int n;            // words of the modulus
    mpi_size_t msize; // limbs of the modulus
    mpi_dlimb_t minv; // -m^-1 mod 2^64
    mpi_dlimb_t *m;   // the modulus, n words
    mpi_dlimb_t *t;   // product scratch, 2n words
    mpi_dlimb_t *u;   // a value of n words for conversions
    mpi_ptr_t mnorm;  // the modulus shifted to have its top bit set, msize limbs
    unsigned mshift;  // that shift
    int secure;       // scratch and values live in secure memory
    mpi_ptr_t space;  // the limb space holding all of the above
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
// r = a b R^-1 mod m and r = a^2 R^-1 mod m; r may be a or b.
void mont_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b);
void mont_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
// r = a R^-1 mod m.
void mont_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a);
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
