// Montgomery products by operand scanning on x86-64 with BMI2 and ADX. A row
// adds one word times a vector of words into the running sum: MULX forms
// each product without touching the flags, ADCX adds the low halves in the
// carry flag's chain and ADOX the high halves in the overflow flag's chain,
// so a product costs two additions (product scanning needs three). The
// product or square is formed in full (2n words) and then reduced row by
// row; the carry out of each reduction row is kept in the word the row has
// just cleared and all of them are added back in one pass at the end.
//
// The general code works on n a multiple of four (rows in groups of four
// words); 512- and 1024-bit moduli get the rows written out in full by the
// assembler (.rept), which saves the loop and call overhead of 16 short rows.
#include "mpi/mpi-mont.h"

#if defined(__x86_64__)

#include "mpi/mpih-adx.h"

#include <cpuid.h>

namespace
{

using namespace mpih_adx;

// r = t[n..2n) + t[0..n) (the deferred row carries), less m when that is
// not below m; the sum is below 2m (see mont_mul). Chooses without a branch.
inline void finish(const mont_ctx *ctx, word *r, int n)
{
    word *t = ctx->t;
    word carry = add_quads(t + n, t + n, t, n / 4);
    word borrow = sub_quads(t, t + n, ctx->m, n / 4);
    // Keep the sum when it borrowed and had no carry of its own (sum < m).
    word keep = static_cast<word>(0) - (borrow & (carry ^ 1));
    for (int j = 0; j < n; j++)
        r[j] = (t[n + j] & keep) | (t[j] & ~keep);
}

// t[0..2n) = a b.
void mul_rows(word *t, const word *a, const word *b, int n)
{
    for (int j = 0; j < n; j++)
        t[j] = 0;
    for (int i = 0; i < n; i++)
        t[i + n] = addmul_row<0>(t + i, b, a[i], n / 4);
}

// t[0..2n) = a^2: the products a_i a_j (i < j) once, by rows of n-1-i
// words, then doubled with the squares a_i^2 added in one pass.
void sqr_rows(word *t, const word *a, int n)
{
    for (int j = 0; j < 2 * n; j++)
        t[j] = 0;
    for (int i = 0; i + 1 < n; i++) {
        int len = n - 1 - i;
        word *ti = t + 2 * i + 1;
        const word *ai = a + i + 1;
        long quads = len / 4;
        word c;
        switch (len % 4) {
        case 0: c = addmul_row<0>(ti, ai, a[i], quads); break;
        case 1: c = addmul_row<1>(ti, ai, a[i], quads); break;
        case 2: c = addmul_row<2>(ti, ai, a[i], quads); break;
        default: c = addmul_row<3>(ti, ai, a[i], quads); break;
        }
        t[i + n] = c;
    }
    // t = 2t + the squares: doubling in the carry chain, squares in the
    // overflow chain; both end with no carry as a^2 fits in 2n words.
    long count = -(n / 2);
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
            "movq 8(%[a]), %%rdx\n\t"
            "mulxq %%rdx, %%r8, %%r9\n\t"
            "movq 16(%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r8, %%r10\n\t"
            "movq %%r10, 16(%[t])\n\t"
            "movq 24(%[t]), %%r10\n\t"
            "adcxq %%r10, %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 24(%[t])\n\t"
            "leaq 16(%[a]), %[a]\n\t"
            "leaq 32(%[t]), %[t]\n\t"
            "leaq 1(%%rcx), %%rcx\n\t"
            "jrcxz 2f\n\t"
            "jmp 1b\n\t"
            "2:\n\t"
            : [a] "+r"(a), [t] "+r"(t), "+c"(count)
            :
            : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// t[0..2n) = t R^-1 before the final addition: row i clears t[i] with
// q = t[i] (-m^-1) and leaves its carry there. The carry belongs at word
// i+n; leaving it out until finish changes no later q, which each row takes
// from a word below n, and its row's sum t[i..i+n) + q m stays below
// 2^(64(n+1)), so the carry is one word.
void reduce_rows(const mont_ctx *ctx, int n)
{
    word *t = ctx->t;
    for (int i = 0; i < n; i++)
        t[i] = addmul_row<0>(t + i, ctx->m, t[i] * ctx->minv, n / 4);
}

// The reduction rows of reduce_rows for N words.
template <int N> inline void reduce_full(word *t, const word *m, word minv)
{
    // clang-format off
    __asm__ volatile(".set .Li, 0\n\t"
            ".rept %c[n]\n\t"
            "movq 8*.Li(%[t]), %%rdx\n\t"
            "imulq %[minv], %%rdx\n\t"
            "xorl %%r11d, %%r11d\n\t"
            ".set .Lj, 0\n\t"
            ".rept %c[n]/2\n\t"
            "mulxq 8*.Lj(%[m]), %%r8, %%r9\n\t"
            "adcxq 8*(.Li+.Lj)(%[t]), %%r8\n\t"
            "adoxq %%r11, %%r8\n\t"
            "movq %%r8, 8*(.Li+.Lj)(%[t])\n\t"
            "mulxq 8*.Lj+8(%[m]), %%r10, %%r11\n\t"
            "adcxq 8*(.Li+.Lj+1)(%[t]), %%r10\n\t"
            "adoxq %%r9, %%r10\n\t"
            "movq %%r10, 8*(.Li+.Lj+1)(%[t])\n\t"
            ".set .Lj, .Lj+2\n\t"
            ".endr\n\t"
            "movl $0, %%r8d\n\t"
            "adcxq %%r8, %%r11\n\t"
            "adoxq %%r8, %%r11\n\t"
            "movq %%r11, 8*.Li(%[t])\n\t"
            ".set .Li, .Li+1\n\t"
            ".endr\n\t"
            :
            : [t] "r"(t), [m] "r"(m), [minv] "r"(minv), [n] "i"(N)
            : "rdx", "r8", "r9", "r10", "r11", "cc", "memory");
    // clang-format on
}

// finish() for N words, written out.
template <int N> inline void finish_full(const mont_ctx *ctx, word *r)
{
    word *t = ctx->t;
    word keep;
    // clang-format off
    __asm__ volatile(// t[N..2N) += t[0..N)
                     "xorl %k[keep], %k[keep]\n\t"
                     ".set .Lj, 0\n\t"
                     ".rept %c[n]\n\t"
                     "movq 8*(%c[n]+.Lj)(%[t]), %%r8\n\t"
                     "adcq 8*.Lj(%[t]), %%r8\n\t"
                     "movq %%r8, 8*(%c[n]+.Lj)(%[t])\n\t"
                     ".set .Lj, .Lj+1\n\t"
                     ".endr\n\t"
                     "adcq $0, %[keep]\n\t"
                     // t[0..N) = t[N..2N) - m
                     "movq 8*%c[n](%[t]), %%r8\n\t"
                     "subq (%[m]), %%r8\n\t"
                     "movq %%r8, (%[t])\n\t"
                     ".set .Lj, 1\n\t"
                     ".rept %c[n]-1\n\t"
                     "movq 8*(%c[n]+.Lj)(%[t]), %%r8\n\t"
                     "sbbq 8*.Lj(%[m]), %%r8\n\t"
                     "movq %%r8, 8*.Lj(%[t])\n\t"
                     ".set .Lj, .Lj+1\n\t"
                     ".endr\n\t"
                     // carry - borrow is -1 exactly when the sum is below m
                     "sbbq $0, %[keep]\n\t"
                     ".set .Lj, 0\n\t"
                     ".rept %c[n]\n\t"
                     "movq 8*.Lj(%[t]), %%r8\n\t"
                     "testq %[keep], %[keep]\n\t"
                     "cmovnzq 8*(%c[n]+.Lj)(%[t]), %%r8\n\t"
                     "movq %%r8, 8*.Lj(%[r])\n\t"
                     ".set .Lj, .Lj+1\n\t"
                     ".endr\n\t"
                     : [keep] "=&r"(keep)
                     : [t] "r"(t), [r] "r"(r), [m] "r"(ctx->m), [n] "i"(N)
                     : "r8", "cc", "memory");
    // clang-format on
}

} // namespace

bool mont_adx_supported()
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 8)) && (b & (1u << 19)); // BMI2 (MULX), ADX
}

void mont_adx_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b)
{
    mul_rows(ctx->t, a, b, ctx->n);
    reduce_rows(ctx, ctx->n);
    finish(ctx, r, ctx->n);
}

void mont_adx_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    sqr_rows(ctx->t, a, ctx->n);
    reduce_rows(ctx, ctx->n);
    finish(ctx, r, ctx->n);
}

void mont_adx_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    const int n = ctx->n;
    for (int j = 0; j < n; j++) {
        ctx->t[j] = a[j];
        ctx->t[n + j] = 0;
    }
    reduce_rows(ctx, n);
    finish(ctx, r, n);
}

void mont_adx_mul8(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b)
{
    mul_full<8>(ctx->t, a, b);
    reduce_full<8>(ctx->t, ctx->m, ctx->minv);
    finish_full<8>(ctx, r);
}

void mont_adx_sqr8(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    sqr_full<8>(ctx->t, a);
    reduce_full<8>(ctx->t, ctx->m, ctx->minv);
    finish_full<8>(ctx, r);
}

void mont_adx_mul16(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b)
{
    mul_full<16>(ctx->t, a, b);
    reduce_full<16>(ctx->t, ctx->m, ctx->minv);
    finish_full<16>(ctx, r);
}

void mont_adx_sqr16(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    sqr_full<16>(ctx->t, a);
    reduce_full<16>(ctx->t, ctx->m, ctx->minv);
    finish_full<16>(ctx, r);
}

#else // not x86-64: never chosen

bool mont_adx_supported()
{
    return false;
}

#define MONT_ADX_ABSENT SRL_ASSERT(!"the MULX/ADX kernels exist on x86-64 only")
void mont_adx_mul(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_sqr(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_reduce(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_mul8(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_sqr8(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_mul16(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}
void mont_adx_sqr16(const mont_ctx *, mpi_dlimb_t *, const mpi_dlimb_t *)
{
    MONT_ADX_ABSENT;
}

#endif
