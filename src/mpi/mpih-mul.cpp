// Multiplication of a limb vector by one limb, and the schoolbook
// multiplication and squaring of limb vectors. The inner loops take two
// limbs at a time as one 64-bit word and form 128-bit products; on x86-64
// processors with BMI2 and ADX the word rows are MULX/ADCX/ADOX assembly.
#include "mpi/mpi-internal.h"
#include "mpi/mpi-mont.h"
#include "mpi/mpih-adx.h"

// The setting is read anew on each call of mpih_adx_words, so a change takes effect from the next
// operation. MPIH_KERNEL_PORTABLE is the one value tested here, and it forces the C rows.
int mpih_kernel_override = 0;

// The processor is asked once and the answer kept in a static. The override is tested outside that
// cache, so lifting it brings the assembly back.
bool mpih_adx_words()
{
#if defined(__x86_64__)
    static int have = -1;
    if (have < 0) have = mont_adx_supported() ? 1 : 0;
    return have && mpih_kernel_override != MPIH_KERNEL_PORTABLE;
#else
    return false;
#endif
}

// Returns the limb carried out above res[n - 1]. The carry is held in 64 bits but stays below
// 2^32, because a 64-bit by 32-bit product plus such a carry is below 2^96. Each pair is loaded
// before it is stored, so res may equal s1, and n of 0 returns 0.
mpi_limb_t mpih_mul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_dlimb_t c = 0;
    mpi_size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) * v + c;
        mpih_store2(res, i, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    // An odd n leaves one limb, which takes a 32-bit step with the same carry.
    if (i < n) {
        mpi_dlimb_t p = static_cast<mpi_dlimb_t>(s1[i]) * v + c;
        res[i] = static_cast<mpi_limb_t>(p);
        c = p >> 32;
    }
    return static_cast<mpi_limb_t>(c);
}

// The largest step, (2^64-1)(2^32-1) + (2^64-1) + (2^32-1), is exactly 2^96-1, so the carry still
// fits one limb with the old res value added in.
mpi_limb_t mpih_addmul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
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

mpi_limb_t mpih_submul_1(mpi_ptr_t res, const mpi_limb_t *s1, mpi_size_t n, mpi_limb_t v)
{
    mpi_dlimb_t c = 0;
    mpi_size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(s1, i)) * v + c;
        mpi_dlimb_t lo = static_cast<mpi_dlimb_t>(p);
        c = static_cast<mpi_dlimb_t>(p >> 64);
        mpi_dlimb_t r = mpih_load2(res, i);
        // An unsigned wrap shows as r < lo: with r = 3 and lo = 5 the stored pair is 2^64-2 and
        // one is borrowed from the next. The borrow cannot push c past a limb, since the high part
        // reaches 2^32-1 only when lo is 0, and then nothing is borrowed.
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

// The portable word rows.
mpi_dlimb_t mul_words_c(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t wn, mpi_dlimb_t v)
{
    mpi_dlimb_t c = 0;
    for (mpi_size_t j = 0; j < wn; j++) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(up, 2 * j)) * v + c;
        mpih_store2(res, 2 * j, static_cast<mpi_dlimb_t>(p));
        c = static_cast<mpi_dlimb_t>(p >> 64);
    }
    return c;
}

// Product, old word and carry together are at most (2^64-1)^2 + 2(2^64-1) = 2^128-1, so one
// 128-bit sum holds them. A further addend would overflow it.
mpi_dlimb_t addmul_words_c(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t wn, mpi_dlimb_t v)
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

mpi_dlimb_t submul_words_c(mpi_ptr_t res, const mpi_limb_t *up, mpi_size_t wn, mpi_dlimb_t v)
{
    mpi_dlimb_t c = 0;
    for (mpi_size_t j = 0; j < wn; j++) {
        mpi_qlimb_t p = static_cast<mpi_qlimb_t>(mpih_load2(up, 2 * j)) * v + c;
        mpi_dlimb_t lo = static_cast<mpi_dlimb_t>(p);
        c = static_cast<mpi_dlimb_t>(p >> 64);
        mpi_dlimb_t r = mpih_load2(res, 2 * j);
        c += r < lo;
        mpih_store2(res, 2 * j, r - lo);
    }
    return c;
}

#if defined(__x86_64__)
using mpih_adx::word;

// Viewing limb pairs in place as words works because limbs lie least significant first and x86-64
// is little-endian.
inline word *as_words(mpi_ptr_t p)
{
    return reinterpret_cast<word *>(p);
}
inline const word *as_words(const mpi_limb_t *p)
{
    return reinterpret_cast<const word *>(p);
}

// prod[0..2(uw+vw)) limbs = u v, one row per word of v.
void mul_words_adx(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t uw, const mpi_limb_t *vp,
                   mpi_size_t vw)
{
    // Only the low uw words need clearing. Row j adds into words j to j+uw-1, and the topmost of
    // these was stored as the carry of row j-1.
    mpi_zero_limbs(prod, 2 * uw);
    for (mpi_size_t j = 0; j < vw; j++)
        mpih_store2(prod, 2 * (uw + j),
                    mpih_adx::addmul_words(as_words(prod + 2 * j), as_words(up),
                                           mpih_load2(vp, 2 * j), uw));
}

// prod[0..4w) limbs = u^2: the products below the diagonal once, by rows,
// then doubled with the squares added, the doubling in the carry flag's
// chain and the squares in the overflow flag's.
void sqr_words_adx(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t w)
{
    // No row writes the lowest or the highest word, yet the doubling pass reads both, so the whole
    // product is cleared.
    mpi_zero_limbs(prod, 4 * w);
    for (mpi_size_t i = 0; i + 1 < w; i++)
        mpih_store2(prod, 2 * (i + w),
                    mpih_adx::addmul_words(as_words(prod + 2 * (2 * i + 1)),
                                           as_words(up + 2 * (i + 1)), mpih_load2(up, 2 * i),
                                           w - 1 - i));
    word *t = as_words(prod);
    const word *a = as_words(up);
    // Counts up from -w to 0 in rcx. The loop steps with lea and jrcxz because these leave the
    // flags alone; an add would destroy both carry chains between rounds. The test comes after the
    // body, so w must be at least 1.
    long count = -static_cast<long>(w);
    // clang-format off
    __asm__ volatile("xorl %%r11d, %%r11d\n\t"
            "1:\n\t"
            "movq (%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%r8, %%r9\n\t"
            "movq (%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r8, %%r10\n\t"
            "movq %%r10, (%[t])\n\t"
            "movq 8(%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 8(%[t])\n\t"
            "leaq 8(%[a]), %[a]\n\t"
            "leaq 16(%[t]), %[t]\n\t"
            "leaq 1(%%rcx), %%rcx\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            : [a] "+r"(a), [t] "+r"(t), "+c"(count)
            :
            : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}
#endif

// The first row stores instead of adding, so prod needs no clearing, but vw must be at least 1.
// Later rows read up and vp again, so prod must not overlap them.
void mul_words_portable(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t uw, const mpi_limb_t *vp,
                        mpi_size_t vw)
{
    mpih_store2(prod, 2 * uw, mul_words_c(prod, up, uw, mpih_load2(vp, 0)));
    for (mpi_size_t j = 1; j < vw; j++)
        mpih_store2(prod, 2 * (uw + j),
                    addmul_words_c(prod + 2 * j, up, uw, mpih_load2(vp, 2 * j)));
}

void sqr_words_portable(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t w)
{
    // The products below the diagonal, doubled, then the squares on it.
    mpih_store2(prod, 0, 0);
    // The rows reach words 1 to 2w-2 only. With w = 3, row 0 fills words 1 and 2 with its carry in
    // 3, row 1 adds at 3 with its carry in 4, and words 0 and 5 are the ones zeroed here.
    mpih_store2(prod, 2 * (2 * w - 1), 0);
    if (w > 1) {
        mpih_store2(prod, 2 * w, mul_words_c(prod + 2, up + 2, w - 1, mpih_load2(up, 0)));
        for (mpi_size_t i = 1; i + 1 < w; i++)
            mpih_store2(prod, 2 * (i + w),
                        addmul_words_c(prod + 2 * (2 * i + 1), up + 2 * (i + 1), w - i - 1,
                                       mpih_load2(up, 2 * i)));
    } else {
        mpih_store2(prod, 2, 0);
    }
    // The bit shifted out can be ignored, as the top word is still zero.
    mpih_lshift(prod, prod, 4 * w, 1);
    mpi_qlimb_t c = 0;
    for (mpi_size_t i = 0; i < w; i++) {
        mpi_dlimb_t x = mpih_load2(up, 2 * i);
        mpi_qlimb_t sq = static_cast<mpi_qlimb_t>(x) * x;
        // Two words and a carry sum to at most 2^65-1, so c is 0 or 1 after each shift. Widening
        // the first operand keeps that carry from being lost.
        c += static_cast<mpi_qlimb_t>(mpih_load2(prod, 4 * i)) + static_cast<mpi_dlimb_t>(sq);
        mpih_store2(prod, 4 * i, static_cast<mpi_dlimb_t>(c));
        c >>= 64;
        c += static_cast<mpi_qlimb_t>(mpih_load2(prod, 4 * i + 2)) +
             static_cast<mpi_dlimb_t>(sq >> 64);
        mpih_store2(prod, 4 * i + 2, static_cast<mpi_dlimb_t>(c));
        c >>= 64;
    }
}

} // namespace

// The carry word is returned, not stored; the caller must add it at word wn of res.
mpi_dlimb_t mpih_addmul_words(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t wn, mpi_dlimb_t v)
{
#if defined(__x86_64__)
    if (mpih_adx_words()) return mpih_adx::addmul_words(as_words(res), as_words(s), v, wn);
#endif
    return addmul_words_c(res, s, wn, v);
}

mpi_dlimb_t mpih_submul_words(mpi_ptr_t res, const mpi_limb_t *s, mpi_size_t wn, mpi_dlimb_t v)
{
#if defined(__x86_64__)
    if (mpih_adx_words()) return mpih_adx::submul_words(as_words(res), as_words(s), v, wn);
#endif
    return submul_words_c(res, s, wn, v);
}

void mpih_mul_words(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t uw, const mpi_limb_t *vp,
                    mpi_size_t vw)
{
#if defined(__x86_64__)
    if (mpih_adx_words()) {
        // 512 and 1024 bits (and the pieces of Karatsuba's method at 2048
        // and 4096) have their rows written out; others go along the
        // longer operand.
        if (uw == vw && uw == 16)
            mpih_adx::mul_full<16>(as_words(prod), as_words(up), as_words(vp));
        else if (uw == vw && uw == 8)
            mpih_adx::mul_full<8>(as_words(prod), as_words(up), as_words(vp));
        else if (uw >= vw)
            mul_words_adx(prod, up, uw, vp, vw);
        else
            mul_words_adx(prod, vp, vw, up, uw);
        return;
    }
#endif
    mul_words_portable(prod, up, uw, vp, vw);
}

// Needs w of at least 1, and prod must have room for 4w limbs.
void mpih_sqr_words(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t w)
{
#if defined(__x86_64__)
    if (mpih_adx_words()) {
        if (w == 16)
            mpih_adx::sqr_full<16>(as_words(prod), as_words(up));
        else if (w == 8)
            mpih_adx::sqr_full<8>(as_words(prod), as_words(up));
        else
            sqr_words_adx(prod, up, w);
        return;
    }
#endif
    sqr_words_portable(prod, up, w);
}

// With un = 5 and vn = 3, the even parts fill limbs 0 to 5, the row for vp[2] adds at limb 2 and
// sets limb 6, and the row for up[4] adds at limb 4 and sets limb 7. The order matters, since the
// last row reads the limb the one before it set.
void mpih_mul_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t un, const mpi_limb_t *vp,
                       mpi_size_t vn)
{
    // The even-length parts word by word, then the odd top limbs one row each.
    mpi_size_t uw = un / 2, vw = vn / 2, ue = 2 * uw, ve = 2 * vw;
    if (uw && vw)
        mpih_mul_words(prod, up, uw, vp, vw);
    else
        mpi_zero_limbs(prod, ue + ve);
    // If un is 1 this row has length 0 and returns 0, which clears the limb the next row adds
    // into.
    if (vn & 1) prod[ue + ve] = mpih_addmul_1(prod + ve, up, ue, vp[vn - 1]);
    if (un & 1) prod[ue + vn] = mpih_addmul_1(prod + ue, vp, vn, up[un - 1]);
}

void mpih_sqr_basecase(mpi_ptr_t prod, const mpi_limb_t *up, mpi_size_t n)
{
    mpi_size_t w = n / 2, e = 2 * w;
    if (w) mpih_sqr_words(prod, up, w);
    if (n & 1) {
        // (U + t B^e)^2 = U^2 + 2 t U B^e + t^2 B^2e
        mpi_limb_t t = up[n - 1];
        // Adding t U twice avoids the multiplier 2t, which may need 33 bits.
        mpi_dlimb_t c1 = mpih_addmul_1(prod + e, up, e, t);
        mpi_dlimb_t c2 = mpih_addmul_1(prod + e, up, e, t);
        // This cannot overflow: (2^32-1)^2 + 2(2^32-1) is 2^64-1. For n = 1 both carries are 0 and
        // the product is just t squared.
        mpih_store2(prod, 2 * e, static_cast<mpi_dlimb_t>(t) * t + c1 + c2);
    }
}
