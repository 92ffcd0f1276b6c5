// Addition, subtraction and comparison of limb vectors. The loops take two
// limbs at a time as one 64-bit word; results may overwrite either source.
#include "mpi/mpi-internal.h"
#include "mpi/mpih-adx.h"

// Works on raw limb arrays whose lengths the caller supplies; nothing here allocates or
// normalises. Equal-length addition and subtraction let the assembly take the even part when the
// processor supports it, and the portable loops finish whatever is left. The mixed-length forms
// run the equal-length routine over the low limbs, then pass its carry or borrow to the
// single-limb routine for the rest. Callers must handle the returned carry or borrow.
int mpih_cmp(const mpi_limb_t *a, const mpi_limb_t *b, mpi_size_t n)
{
    for (mpi_size_t i = n - 1; i >= 0; i--) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

#if defined(__x86_64__)
namespace
{
// The even part of {s1,n} +/- {s2,n} by the carry chain of the assembly
// loop (two limbs a word); the odd top limb is left to the caller.
mpi_dlimb_t add_sub_asm(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n,
                        bool sub)
{
    return mpih_adx::add_sub_words(reinterpret_cast<mpih_adx::word *>(res),
                                   reinterpret_cast<const mpih_adx::word *>(s1),
                                   reinterpret_cast<const mpih_adx::word *>(s2), n / 2, sub);
}
} // namespace
#endif

mpi_limb_t mpih_add_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
    mpi_qlimb_t c = 0;
    mpi_size_t i = 0;
#if defined(__x86_64__)
    if (n >= 2 && mpih_adx_words()) {
        c = add_sub_asm(res, s1, s2, n, false);
        // The assembly consumed n / 2 whole words, so the pair loop is skipped and at most one
        // limb remains.
        i = n & ~1;
    }
#endif
    for (; i + 2 <= n; i += 2) {
        c += static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) + mpih_load2(s2, i);
        mpih_store2(res, i, static_cast<mpi_dlimb_t>(c));
        c >>= 64;
    }
    if (i < n) {
        c += static_cast<mpi_qlimb_t>(s1[i]) + s2[i];
        res[i] = static_cast<mpi_limb_t>(c);
        c >>= 32;
    }
    return static_cast<mpi_limb_t>(c);
}

mpi_limb_t mpih_sub_n(mpi_ptr_t res, const mpi_limb_t *s1, const mpi_limb_t *s2, mpi_size_t n)
{
    mpi_dlimb_t borrow = 0;
    mpi_size_t i = 0;
#if defined(__x86_64__)
    if (n >= 2 && mpih_adx_words()) {
        borrow = add_sub_asm(res, s1, s2, n, true);
        i = n & ~1;
    }
#endif
    for (; i + 2 <= n; i += 2) {
        mpi_dlimb_t x = mpih_load2(s1, i), y = mpih_load2(s2, i);
        mpi_dlimb_t d = x - y;
        // The two borrows never coincide: if x - y wraps, d is nonzero, so taking off the earlier
        // borrow cannot wrap again.
        mpi_dlimb_t b1 = d > x;
        mpi_dlimb_t r = d - borrow;
        borrow = b1 | (r > d);
        mpih_store2(res, i, r);
    }
    if (i < n) {
        mpi_dlimb_t d = static_cast<mpi_dlimb_t>(s1[i]) - s2[i] - borrow;
        res[i] = static_cast<mpi_limb_t>(d);
        // A negative difference wraps in 64 bits and sets bit 32: 0 - 1 stores 0xFFFFFFFF and
        // borrows 1.
        borrow = (d >> 32) & 1;
    }
    return static_cast<mpi_limb_t>(borrow);
}

mpi_limb_t mpih_add_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_limb_t c = v;
    mpi_size_t i = 0;
    // Stops once the carry dies: {0xFFFFFFFF, 5} plus 1 gives {0, 6} after two limbs. With n = 0,
    // v itself is returned.
    for (; i < n && c; i++) {
        mpi_limb_t x = s1[i] + c;
        c = x < c;
        res[i] = x;
    }
    // In place, the untouched upper limbs are already right; otherwise they must be copied.
    if (res != s1)
        for (; i < n; i++)
            res[i] = s1[i];
    return c;
}

mpi_limb_t mpih_sub_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_limb_t b = v;
    mpi_size_t i = 0;
    for (; i < n && b; i++) {
        // Saved before the store, since res may be s1 and the borrow test needs the old limb.
        mpi_limb_t x = s1[i];
        res[i] = x - b;
        b = x < b;
    }
    if (res != s1)
        for (; i < n; i++)
            res[i] = s1[i];
    return b;
}

mpi_limb_t mpih_add(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
                    mpi_size_t n2)
{
    mpi_limb_t c = n2 ? mpih_add_n(res, s1, s2, n2) : 0;
    // Needs n1 >= n2; when they are equal this just returns c.
    return mpih_add_1(res + n2, s1 + n2, n1 - n2, c);
}

mpi_limb_t mpih_sub(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n1, const mpi_limb_t *s2,
                    mpi_size_t n2)
{
    mpi_limb_t b = n2 ? mpih_sub_n(res, s1, s2, n2) : 0;
    return mpih_sub_1(res + n2, s1 + n2, n1 - n2, b);
}
