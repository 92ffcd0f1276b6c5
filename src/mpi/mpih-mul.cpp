// Multiplication of a limb vector by one limb, and the schoolbook
// multiplication and squaring of limb vectors. The inner loops take two
// limbs at a time as one 64-bit word and form 128-bit products.
#include "mpi/mpi-internal.h"

// Multiplies, accumulates and squares limb vectors stored least significant limb first. The
// one-limb routines return the final carry or borrow, which belongs to the limb just above the n
// they wrote. The two basecase routines cover the even-length part in 64-bit rows, then fold in an
// odd top limb with mpihelp_addmul_1. They read their inputs again after writing prod, so prod
// must not overlap them and needs un + vn limbs, or 2 * n for a square.
mpi_limb_t mpihelp_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_dlimb_t c = 0;
    mpi_size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) * v + c;
        mpih_store2(res, i, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    if (i < n) {
        mpi_dlimb_t p = static_cast<mpi_dlimb_t>(s1[i]) * v + c;
        res[i] = static_cast<mpi_limb_t>(p);
        c = p >> 32;
    }
    return static_cast<mpi_limb_t>(c);
}

// Adds s1 * v into res. A step reaches at most (2^64-1)(2^32-1) + (2^64-1) + (2^32-1) = 2^96-1, so
// the carry always fits the one limb returned.
mpi_limb_t mpihelp_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_dlimb_t c = 0;
    mpi_size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) * v + mpih_load2(res, i) + c;
        mpih_store2(res, i, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    if (i < n) {
        mpi_dlimb_t p = static_cast<mpi_dlimb_t>(s1[i]) * v + res[i] + c;
        res[i] = static_cast<mpi_limb_t>(p);
        c = p >> 32;
    }
    return static_cast<mpi_limb_t>(c);
}

mpi_limb_t mpihelp_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_dlimb_t c = 0;
    mpi_size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) * v + c;
        mpi_dlimb_t lo = static_cast<mpi_dlimb_t>(p);
        c = static_cast<mpi_dlimb_t>(p >> 64);
        mpi_dlimb_t r = mpih_load2(res, i);
        // The borrow joins the carry, to be subtracted from the next word. With res = {0}, s1 =
        // {1} and v = 1, the tail below does the same: it stores 0xffffffff and returns 1.
        c += r < lo;
        mpih_store2(res, i, r - lo);
    }
    if (i < n) {
        mpi_dlimb_t p = static_cast<mpi_dlimb_t>(s1[i]) * v + c;
        mpi_limb_t lo = static_cast<mpi_limb_t>(p);
        c = p >> 32;
        mpi_limb_t r = res[i];
        c += r < lo;
        res[i] = r - lo;
    }
    return static_cast<mpi_limb_t>(c);
}

namespace
{

// Word-wise routines: `wn` 64-bit words, each two limbs of the arrays.
mpi_dlimb_t mul_words(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t wn, mpi_dlimb_t v)
{
    mpi_dlimb_t c = 0;
    for (mpi_size_t j = 0; j < wn; j++) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(up, 2 * j)) * v + c;
        mpih_store2(res, 2 * j, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    return c;
}

// Adding both the old word and the carry cannot overflow: (2^64-1)^2 + 2(2^64-1) = 2^128-1.
mpi_dlimb_t addmul_words(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t wn, mpi_dlimb_t v)
{
    mpi_dlimb_t c = 0;
    for (mpi_size_t j = 0; j < wn; j++) {
        mpi_qlimb_t p =
            static_cast<mpi_qlimb_t>(mpih_load2(up, 2 * j)) * v + mpih_load2(res, 2 * j) + c;
        mpih_store2(res, 2 * j, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    return c;
}

} // namespace

void mpih_mul_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
                       mpi_size_t vn)
{
    // The even-length parts word by word, then the odd top limbs one row each.
    mpi_size_t uw = un / 2, vw = vn / 2, ue = 2 * uw, ve = 2 * vw;
    if (uw && vw) {
        // The first row stores rather than adds, so prod may start uninitialised; each row's carry
        // then sets the next untouched word.
        mpih_store2(prod, ue, mul_words(prod, up, uw, mpih_load2(vp, 0)));
        for (mpi_size_t j = 1; j < vw; j++)
            mpih_store2(prod, ue + 2 * j,
                        addmul_words(prod + 2 * j, up, uw, mpih_load2(vp, 2 * j)));
    } else {
        // Without a full word on both sides no row ran, yet the additions below need defined
        // limbs.
        mpi_zero_limbs(prod, ue + ve);
    }
    if (vn & 1) prod[ue + ve] = mpihelp_addmul_1(prod + ve, up, ue, vp[vn - 1]);
    // This row takes all vn limbs, the one above only ue, so the product of two odd top limbs
    // counts once. It also adds to prod[ue + ve], which the row above must have set.
    if (un & 1) prod[ue + vn] = mpihelp_addmul_1(prod + ue, vp, vn, up[un - 1]);
}

void mpih_sqr_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n)
{
    mpi_size_t w = n / 2, e = 2 * w;
    if (w) {
        // The products below the diagonal, doubled, then the squares on it.
        mpih_store2(prod, 0, 0);
        // The cross products fill only words 1 to 2w-2, but the doubling reads every word.
        mpih_store2(prod, 2 * (2 * w - 1), 0);
        if (w > 1) {
            mpih_store2(prod, 2 * w, mul_words(prod + 2, up + 2, w - 1, mpih_load2(up, 0)));
            for (mpi_size_t i = 1; i + 1 < w; i++)
                mpih_store2(prod, 2 * (i + w),
                            addmul_words(prod + 2 * (2 * i + 1), up + 2 * (i + 1), w - i - 1,
                                         mpih_load2(up, 2 * i)));
        } else {
            mpih_store2(prod, 2, 0);
        }
        // No bit is lost, since the doubled cross products never exceed the square itself.
        mpihelp_lshift(prod, prod, 2 * e, 1);
        mpi_qlimb_t c = 0;
        for (mpi_size_t i = 0; i < w; i++) {
            mpi_dlimb_t x = mpih_load2(up, 2 * i);
            mpi_qlimb_t sq = static_cast<mpi_qlimb_t>(x) * x;
            c += static_cast<mpi_qlimb_t>(mpih_load2(prod, 4 * i)) + static_cast<mpi_dlimb_t>(sq);
            mpih_store2(prod, 4 * i, static_cast<mpi_dlimb_t>(c));
            c >>= 64;
            c += static_cast<mpi_qlimb_t>(mpih_load2(prod, 4 * i + 2)) +
                 static_cast<mpi_dlimb_t>(sq >> 64);
            mpih_store2(prod, 4 * i + 2, static_cast<mpi_dlimb_t>(c));
            c >>= 64;
        }
    }
    if (n & 1) {
        // (U + t B^e)^2 = U^2 + 2 t U B^e + t^2 B^2e
        mpi_limb_t t = up[n - 1];
        mpi_dlimb_t c1 = mpihelp_addmul_1(prod + e, up, e, t);
        // Added twice because 2t may not fit a limb.
        mpi_dlimb_t c2 = mpihelp_addmul_1(prod + e, up, e, t);
        // At most (2^32-1)^2 + 2(2^32-1) = 2^64-1, so it fits the top word.
        mpih_store2(prod, 2 * e, static_cast<mpi_dlimb_t>(t) * t + c1 + c2);
    }
}
