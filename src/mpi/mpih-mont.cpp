// Montgomery arithmetic modulo an odd m of n 64-bit words (R = 2^(64n)):
// the context, the conversions, and the product-scanning kernels (products
// and squares with the reduction folded into the same column pass), in C++
// and with x86-64 assembly column sums. The faster operand-scanning kernels
// for processors with MULX and ADX are in mpih-mont-adx.cpp. Values are kept
// fully reduced (below m).
#include "mpi/mpi-mont.h"

namespace
{

typedef mpi_dlimb_t word;

// (t2:t1:t0) += a b
inline void mac(word &t0, word &t1, word &t2, word a, word b)
{
    mpi_qlimb_t p = static_cast<mpi_qlimb_t>(a) * b;
    mpi_qlimb_t s = ((static_cast<mpi_qlimb_t>(t1) << 64) | t0) + p;
    t2 += s < p;
    t0 = static_cast<word>(s);
    t1 = static_cast<word>(s >> 64);
}

} // namespace

mpi_dlimb_t mont_inverse_word(mpi_dlimb_t m0)
{
    // Newton's iteration x = x (2 - m0 x) doubles the correct low bits; m0
    // itself is right in its low three bits for an odd m0.
    word x = m0;
    for (int i = 0; i < 5; i++)
        x *= 2 - m0 * x;
    return ~x + 1; // -m0^-1 mod 2^64
}

// The column sums: (t2:t1:t0) += sum over 0 <= j < count of a[j] b[-j]
// (and of q[j] m[-j] for the two-product form).
void mont_column1_c(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, int count)
{
    word t0 = t[0], t1 = t[1], t2 = t[2];
    for (int j = 0; j < count; j++)
        mac(t0, t1, t2, a[j], b[-j]);
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
}

void mont_column2_c(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b,
                    const mpi_dlimb_t *q, const mpi_dlimb_t *m, int count)
{
    word t0 = t[0], t1 = t[1], t2 = t[2];
    for (int j = 0; j < count; j++) {
        mac(t0, t1, t2, a[j], b[-j]);
        mac(t0, t1, t2, q[j], m[-j]);
    }
    t[0] = t0;
    t[1] = t1;
    t[2] = t2;
}

namespace
{

#if defined(__x86_64__)
// The same loops in x86-64 assembly, two steps per round: the compiler's
// code for the 192-bit accumulator takes about twice the instructions.
#define MONT_MAC(A, B)                                                                             \
    "movq " A ", %%rax\n\t"                                                                        \
    "mulq " B "\n\t"                                                                               \
    "addq %%rax, %[t0]\n\t"                                                                        \
    "adcq %%rdx, %[t1]\n\t"                                                                        \
    "adcq $0, %[t2]\n\t"

inline void col1_asm(word &t0, word &t1, word &t2, const word *a, const word *b, int count)
{
    if (count & 1) {
        mac(t0, t1, t2, a[0], b[0]);
        a++;
        b--;
    }
    long pairs = count >> 1;
    if (pairs <= 0) return;
    // clang-format off
    __asm__("1:\n\t"
            MONT_MAC("(%[a])", "(%[b])")
            MONT_MAC("8(%[a])", "-8(%[b])")
            "addq $16, %[a]\n\t"
            "subq $16, %[b]\n\t"
            "decq %[k]\n\t"
            "jnz 1b\n\t"
            : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [a] "+r"(a), [b] "+r"(b), [k] "+r"(pairs)
            :
            : "rax", "rdx", "cc", "memory");
    // clang-format on
}

inline void col2_asm(word &t0, word &t1, word &t2, const word *a, const word *b, const word *q,
                     const word *m, int count)
{
    if (count & 1) {
        mac(t0, t1, t2, a[0], b[0]);
        mac(t0, t1, t2, q[0], m[0]);
        a++;
        q++;
        b--;
        m--;
    }
    long pairs = count >> 1;
    if (pairs <= 0) return;
    // clang-format off
    __asm__("1:\n\t"
            MONT_MAC("(%[a])", "(%[b])")
            MONT_MAC("(%[q])", "(%[m])")
            MONT_MAC("8(%[a])", "-8(%[b])")
            MONT_MAC("8(%[q])", "-8(%[m])")
            "addq $16, %[a]\n\t"
            "addq $16, %[q]\n\t"
            "subq $16, %[b]\n\t"
            "subq $16, %[m]\n\t"
            "decq %[k]\n\t"
            "jnz 1b\n\t"
            : [t0] "+r"(t0), [t1] "+r"(t1), [t2] "+r"(t2), [a] "+r"(a), [b] "+r"(b), [q] "+r"(q),
              [m] "+r"(m), [k] "+r"(pairs)
            :
            : "rax", "rdx", "cc", "memory");
    // clang-format on
}
#undef MONT_MAC
#define MONT_HAVE_X86_COLUMNS 1
#else
#define MONT_HAVE_X86_COLUMNS 0
#endif

inline void col1_c(word &t0, word &t1, word &t2, const word *a, const word *b, int count)
{
    for (int j = 0; j < count; j++)
        mac(t0, t1, t2, a[j], b[-j]);
}
inline void col2_c(word &t0, word &t1, word &t2, const word *a, const word *b, const word *q,
                   const word *m, int count)
{
    for (int j = 0; j < count; j++) {
        mac(t0, t1, t2, a[j], b[-j]);
        mac(t0, t1, t2, q[j], m[-j]);
    }
}

// The column sums of the kernel: the assembly ones or the C++ ones.
template <bool Asm>
inline void col1(word &t0, word &t1, word &t2, const word *a, const word *b, int count)
{
#if MONT_HAVE_X86_COLUMNS
    if constexpr (Asm) {
        col1_asm(t0, t1, t2, a, b, count);
        return;
    }
#endif
    col1_c(t0, t1, t2, a, b, count);
}
template <bool Asm>
inline void col2(word &t0, word &t1, word &t2, const word *a, const word *b, const word *q,
                 const word *m, int count)
{
#if MONT_HAVE_X86_COLUMNS
    if constexpr (Asm) {
        col2_asm(t0, t1, t2, a, b, q, m, count);
        return;
    }
#endif
    col2_c(t0, t1, t2, a, b, q, m, count);
}

} // namespace

void mont_column1(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, int count)
{
    col1<true>(t[0], t[1], t[2], a, b, count);
}

void mont_column2(mpi_dlimb_t *t, const mpi_dlimb_t *a, const mpi_dlimb_t *b, const mpi_dlimb_t *q,
                  const mpi_dlimb_t *m, int count)
{
    col2<true>(t[0], t[1], t[2], a, b, q, m, count);
}

namespace
{

// r = {r,n} + top R, reduced below m (the sum is below 2m).
void final_subtract(const mont_ctx *ctx, word *r, word top)
{
    const int n = ctx->n;
    const word *m = ctx->m;
    bool ge = top != 0;
    if (!ge) {
        ge = true;
        for (int j = n - 1; j >= 0; j--) {
            if (r[j] != m[j]) {
                ge = r[j] > m[j];
                break;
            }
        }
    }
    if (!ge) return;
    word borrow = 0;
    for (int j = 0; j < n; j++) {
        word x = r[j], y = m[j];
        word d = x - y;
        word b1 = d > x;
        r[j] = d - borrow;
        borrow = b1 | (r[j] > d);
    }
}

// Product scanning with the reduction folded into the same columns: column
// k sums a_j b_(k-j) and q_j m_(k-j); in the low n columns q_k is chosen to
// clear the column's low word, the high n columns are the result.
template <bool Asm>
void ps_mul(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a, const mpi_dlimb_t *b)
{
    const int n = ctx->n;
    const word *m = ctx->m;
    const word minv = ctx->minv;
    word *q = ctx->t;
    word t0 = 0, t1 = 0, t2 = 0;
    for (int k = 0; k < n; k++) {
        col2<Asm>(t0, t1, t2, a, b + k, q, m + k, k);
        mac(t0, t1, t2, a[k], b[0]);
        q[k] = t0 * minv;
        mac(t0, t1, t2, q[k], m[0]);
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    word *out = q + n;
    for (int k = n; k < 2 * n - 1; k++) {
        col2<Asm>(t0, t1, t2, a + k - n + 1, b + n - 1, q + k - n + 1, m + n - 1, 2 * n - 1 - k);
        out[k - n] = t0;
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    out[n - 1] = t0;
    final_subtract(ctx, out, t1);
    for (int j = 0; j < n; j++)
        r[j] = out[j];
}

// As ps_mul, with each column's products a_i a_j (i < j) summed once and
// doubled, and the square a_i^2 on even columns.
template <bool Asm> void ps_sqr(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    const int n = ctx->n;
    const word *m = ctx->m;
    const word minv = ctx->minv;
    word *q = ctx->t;
    word t0 = 0, t1 = 0, t2 = 0;
    for (int k = 0; k < 2 * n - 1; k++) {
        int lo = k < n ? 0 : k - n + 1;
        word s0 = 0, s1 = 0, s2 = 0;
        col1<Asm>(s0, s1, s2, a + lo, a + k - lo, (k + 1) / 2 - lo);
        s2 = (s2 << 1) | (s1 >> 63);
        s1 = (s1 << 1) | (s0 >> 63);
        s0 <<= 1;
        if (!(k & 1)) mac(s0, s1, s2, a[k / 2], a[k / 2]);
        mpi_qlimb_t c = static_cast<mpi_qlimb_t>(t0) + s0;
        t0 = static_cast<word>(c);
        c = (c >> 64) + t1 + s1;
        t1 = static_cast<word>(c);
        t2 += s2 + static_cast<word>(c >> 64);
        if (k < n) {
            col1<Asm>(t0, t1, t2, q, m + k, k);
            q[k] = t0 * minv;
            mac(t0, t1, t2, q[k], m[0]);
        } else {
            col1<Asm>(t0, t1, t2, q + lo, m + n - 1, n - lo);
            q[k] = t0;
        }
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    q[2 * n - 1] = t0;
    word *out = q + n;
    final_subtract(ctx, out, t1);
    for (int j = 0; j < n; j++)
        r[j] = out[j];
}

template <bool Asm> void ps_reduce(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_dlimb_t *a)
{
    // The columns of ps_mul with b = 1: a_k enters column k alone.
    const int n = ctx->n;
    const word *m = ctx->m;
    word *q = ctx->t;
    word t0 = 0, t1 = 0, t2 = 0;
    for (int k = 0; k < n; k++) {
        col1<Asm>(t0, t1, t2, q, m + k, k);
        mpi_qlimb_t c = static_cast<mpi_qlimb_t>(t0) + a[k];
        t0 = static_cast<word>(c);
        c = (c >> 64) + t1;
        t1 = static_cast<word>(c);
        t2 += static_cast<word>(c >> 64);
        q[k] = t0 * ctx->minv;
        mac(t0, t1, t2, q[k], m[0]);
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    word *out = q + n;
    for (int k = n; k < 2 * n - 1; k++) {
        col1<Asm>(t0, t1, t2, q + k - n + 1, m + n - 1, 2 * n - 1 - k);
        out[k - n] = t0;
        t0 = t1;
        t1 = t2;
        t2 = 0;
    }
    out[n - 1] = t0;
    final_subtract(ctx, out, t1);
    for (int j = 0; j < n; j++)
        r[j] = out[j];
}

mpi_dlimb_t *align_words(mpi_ptr_t p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<mpi_dlimb_t *>((a + 7) & ~static_cast<uintptr_t>(7));
}

// The best kernel of this machine, found on first use.
int best_kernel()
{
    static int best = 0;
    if (!best) {
        best = mont_adx_supported()    ? MONT_KERNEL_ADX
               : MONT_HAVE_X86_COLUMNS ? MONT_KERNEL_X86
                                       : MONT_KERNEL_PORTABLE;
    }
    return best;
}

// Words of the values for a modulus of msize limbs under the kernel.
int value_words(int kernel, mpi_size_t msize)
{
    int n = static_cast<int>((msize + 1) / 2);
    return kernel == MONT_KERNEL_ADX ? (n + 3) & ~3 : n;
}

void set_kernel(mont_ctx *ctx, int kernel)
{
    ctx->kernel = kernel;
    switch (kernel) {
    case MONT_KERNEL_ADX:
        ctx->mul = ctx->n == 16 ? mont_adx_mul16 : ctx->n == 8 ? mont_adx_mul8 : mont_adx_mul;
        ctx->sqr = ctx->n == 16 ? mont_adx_sqr16 : ctx->n == 8 ? mont_adx_sqr8 : mont_adx_sqr;
        ctx->reduce = mont_adx_reduce;
        break;
    case MONT_KERNEL_X86:
        ctx->mul = ps_mul<true>;
        ctx->sqr = ps_sqr<true>;
        ctx->reduce = ps_reduce<true>;
        break;
    default:
        ctx->mul = ps_mul<false>;
        ctx->sqr = ps_sqr<false>;
        ctx->reduce = ps_reduce<false>;
        break;
    }
}

// {rp, 2n limbs} as n words into r.
void pack_words(mpi_dlimb_t *r, int n, const mpi_limb_t *xp, mpi_size_t xn)
{
    for (int j = 0; j < n; j++) {
        mpi_limb_t lo = 2 * j < xn ? xp[2 * j] : 0;
        mpi_limb_t hi = 2 * j + 1 < xn ? xp[2 * j + 1] : 0;
        r[j] = lo | (static_cast<mpi_dlimb_t>(hi) << 32);
    }
}

// ctx->r2 = R^2 mod m = 2^(128n) mod m by one division: 2^(128n) 2^s by
// the normalised modulus m 2^s, the remainder shifted back. The dividend
// (4n+1 limbs) and the quotient (at most 4n limbs) take t, u, r2 and the
// word after them, which follow each other.
void compute_r2(mont_ctx *ctx)
{
    const int n = ctx->n;
    const mpi_size_t msize = ctx->msize;
    mpi_ptr_t np = reinterpret_cast<mpi_ptr_t>(ctx->t);
    mpi_size_t nn = 4 * n + 1;
    mpi_ptr_t qp = np + nn;
    mpi_zero_limbs(np, nn);
    np[4 * n] = static_cast<mpi_limb_t>(1) << ctx->mshift;
    mpih_divrem(qp, np, nn, ctx->mnorm, msize);
    if (ctx->mshift) mpih_rshift(np, np, msize, ctx->mshift);
    pack_words(ctx->r2, n, np, msize);
}

} // namespace

int mont_kernel_override = 0;

bool mont_kernel_available(int kernel)
{
    switch (kernel) {
    case MONT_KERNEL_BEST:
    case MONT_KERNEL_PORTABLE: return true;
    case MONT_KERNEL_X86: return MONT_HAVE_X86_COLUMNS;
    case MONT_KERNEL_ADX: return mont_adx_supported();
    default: return false;
    }
}

void mont_init(mont_ctx *ctx, const mpi_limb_t *mp, mpi_size_t msize, int secure)
{
    int kernel = mont_kernel_override;
    if (kernel == MONT_KERNEL_BEST || !mont_kernel_available(kernel)) kernel = best_kernel();
    int n = value_words(kernel, msize);
    ctx->n = n;
    ctx->msize = msize;
    ctx->secure = secure;
    // m (n words), the normalised modulus (msize limbs, in words), t (2n
    // words), u (n words), r2 (n words) and a word for the division that
    // makes r2 (compute_r2).
    mpi_size_t mwords = (msize + 1) / 2;
    mpi_size_t limbs = 2 * (5 * n + mwords + 1) + 1;
    ctx->space = mpi_alloc_limb_space(static_cast<unsigned>(limbs), secure);
    ctx->m = align_words(ctx->space);
    ctx->mnorm = reinterpret_cast<mpi_ptr_t>(ctx->m + n);
    ctx->t = ctx->m + n + mwords;
    ctx->u = ctx->t + 2 * n;
    ctx->r2 = ctx->u + n;
    pack_words(ctx->m, n, mp, msize);
    ctx->minv = mont_inverse_word(ctx->m[0]);
    set_kernel(ctx, kernel);
    ctx->mshift = static_cast<unsigned>(mpih_count_leading_zeros(mp[msize - 1]));
    if (ctx->mshift)
        mpih_lshift(ctx->mnorm, mp, msize, ctx->mshift);
    else
        mpi_copy_limbs(ctx->mnorm, mp, msize);
    compute_r2(ctx);
}

void mont_release(mont_ctx *ctx)
{
    mpi_free_limb_space(ctx->space);
    ctx->space = nullptr;
}

mpi_dlimb_t *mont_alloc_values(const mont_ctx *ctx, int count, mpi_ptr_t *holder)
{
    *holder = mpi_alloc_limb_space(static_cast<unsigned>(2 * ctx->n * count + 1), ctx->secure);
    return align_words(*holder);
}

void mont_from_limbs(const mont_ctx *ctx, mpi_dlimb_t *r, const mpi_limb_t *xp, mpi_size_t xn)
{
    // x R mod m = (x R^2) R^-1, one product once x fits in n words; a longer
    // x is first reduced modulo m by a division (by the normalised modulus,
    // the remainder shifted back).
    const int n = ctx->n;
    const mpi_size_t msize = ctx->msize;
    xn = mpih_normalised_size(xp, xn);
    if (xn <= 2 * n) {
        pack_words(ctx->u, n, xp, xn);
    } else {
        mpi_size_t nn = xn + 1;
        mpi_ptr_t space = mpi_alloc_limb_space(static_cast<unsigned>(2 * nn), ctx->secure);
        mpi_ptr_t np = space, qp = space + nn;
        if (ctx->mshift) {
            np[xn] = mpih_lshift(np, xp, xn, ctx->mshift);
        } else {
            mpi_copy_limbs(np, xp, xn);
            np[xn] = 0;
        }
        mpih_divrem(qp, np, nn, ctx->mnorm, msize);
        if (ctx->mshift) mpih_rshift(np, np, msize, ctx->mshift);
        pack_words(ctx->u, n, np, msize);
        mpi_free_limb_space(space);
    }
    mont_mul(ctx, r, ctx->u, ctx->r2);
}

void mont_to_limbs(const mont_ctx *ctx, mpi_ptr_t rp, const mpi_dlimb_t *a)
{
    mont_reduce(ctx, ctx->u, a);
    for (mpi_size_t i = 0; i < ctx->msize; i++)
        rp[i] = static_cast<mpi_limb_t>(ctx->u[i / 2] >> (32 * (i % 2)));
}

void mont_negate(const mont_ctx *ctx, mpi_dlimb_t *a)
{
    const int n = ctx->n;
    bool zero = true;
    for (int j = 0; j < n; j++)
        zero = zero && a[j] == 0;
    if (zero) return;
    mpi_dlimb_t borrow = 0;
    for (int j = 0; j < n; j++) {
        mpi_dlimb_t x = ctx->m[j], y = a[j];
        mpi_dlimb_t d = x - y;
        mpi_dlimb_t b1 = d > x;
        a[j] = d - borrow;
        borrow = b1 | (a[j] > d);
    }
}
