// Simultaneous exponentiation r = prod bases[i]^exps[i] mod m for up to nine
// pairs. Even moduli: one squaring per exponent bit and one multiplication
// by the product of the bases whose exponents have that bit set, taken from
// a table of all 2^k such products that is filled as entries are first
// needed. Odd moduli (Montgomery arithmetic): the squarings are shared the
// same way, but each exponent is taken in sliding windows of its own.
#include "mpi/mpi-mont.h"

namespace
{

int table_index(MPI *exps, int k, unsigned pos)
{
    int idx = 0;
    for (int j = k - 1; j >= 0; j--)
        idx = (idx << 1) | (mpi_test_bit(exps[j], pos) ? 1 : 0);
    return idx;
}

// Window width for an exponent of `bits` bits: each base's table of odd
// powers costs 2^(w-1) - 1 products and saves about bits/(w+1) of them.
int window_bits(unsigned bits)
{
    static const unsigned limits[] = {6, 24, 80, 240, 672};
    int w = 1;
    for (unsigned limit : limits) {
        if (bits <= limit) break;
        w++;
    }
    return w;
}

// One exponent's sliding windows, taken from the top: the current window
// ends at bit `low` (a set bit; -1 when no window is left) and has the odd
// value `val`, so that its base's power enters the product at that bit.
struct window_scan {
    const mpi_limb_t *ep;
    mpi_size_t esize;
    int w;
    int low;
    unsigned val;
};

inline bool scan_bit(const window_scan *s, int i)
{
    return i / BITS_PER_MPI_LIMB < s->esize &&
           ((s->ep[i / BITS_PER_MPI_LIMB] >> (i % BITS_PER_MPI_LIMB)) & 1);
}

// Finds the window whose top bit is the highest set bit at or below `from`.
void next_window(window_scan *s, int from)
{
    while (from >= 0 && !scan_bit(s, from))
        from--;
    if (from < 0) {
        s->low = -1;
        return;
    }
    int low = from - s->w + 1 > 0 ? from - s->w + 1 : 0;
    while (!scan_bit(s, low))
        low++;
    unsigned val = 0;
    for (int i = from; i >= low; i--)
        val = (val << 1) | (scan_bit(s, i) ? 1u : 0u);
    s->low = low;
    s->val = val;
}

// Interleaved sliding windows: one squaring per exponent bit for all
// exponents together, and for each exponent one multiplication per window
// by an odd power of its base from a table of its own (b, b^3, ... b^(2^w-1)).
void multi_exp_montgomery(MPI res, MPI *bases, MPI *exps, int k, unsigned t, MPI m, int secure)
{
    mpi_size_t msize = mpih_normalised_size(m->limbs, m->nlimbs);
    mont_ctx ctx;
    mont_init(&ctx, m->limbs, msize, secure);
    const int n = ctx.n;
    window_scan scan[9];
    int offset[9], entries = 0;
    for (int j = 0; j < k; j++) {
        window_scan *s = &scan[j];
        s->ep = exps[j]->limbs;
        s->esize = mpih_normalised_size(exps[j]->limbs, exps[j]->nlimbs);
        unsigned bits =
            s->esize ? static_cast<unsigned>(s->esize) * BITS_PER_MPI_LIMB -
                           static_cast<unsigned>(mpih_count_leading_zeros(s->ep[s->esize - 1]))
                     : 0;
        s->w = window_bits(bits);
        s->low = -1;
        offset[j] = entries;
        if (bits) entries += 1 << (s->w - 1);
    }
    // The tables, the accumulator, a square.
    mpi_ptr_t holder;
    mpi_dlimb_t *table = mont_alloc_values(&ctx, entries + 2, &holder);
    mpi_dlimb_t *acc = table + entries * n, *sq = acc + n;
    for (int j = 0; j < k; j++) {
        if (!scan[j].esize) continue;
        mpi_dlimb_t *tj = table + offset[j] * n;
        mont_from_limbs(&ctx, tj, bases[j]->limbs, bases[j]->nlimbs);
        if (bases[j]->sign) mont_negate(&ctx, tj);
        int count = 1 << (scan[j].w - 1);
        if (count > 1) mont_sqr(&ctx, sq, tj);
        for (int i = 1; i < count; i++)
            mont_mul(&ctx, tj + i * n, tj + (i - 1) * n, sq);
        next_window(&scan[j], static_cast<int>(t) - 1);
    }

    bool started = false; // acc is still one
    for (int i = static_cast<int>(t) - 1; i >= 0; i--) {
        if (started) mont_sqr(&ctx, acc, acc);
        for (int j = 0; j < k; j++) {
            if (scan[j].low != i) continue;
            const mpi_dlimb_t *entry = table + (offset[j] + (scan[j].val >> 1)) * n;
            if (started) {
                mont_mul(&ctx, acc, acc, entry);
            } else {
                std::memcpy(acc, entry, static_cast<size_t>(n) * sizeof(*acc));
                started = true;
            }
            next_window(&scan[j], i - 1);
        }
    }
    if (!started) {
        const mpi_limb_t one = 1;
        mont_from_limbs(&ctx, acc, &one, 1);
    }

    mpi_ptr_t out = mpi_alloc_limb_space(static_cast<unsigned>(msize), secure);
    mont_to_limbs(&ctx, out, acc);
    mpi_size_t rsize = mpih_normalised_size(out, msize);
    mpi_grow(res, static_cast<unsigned>(msize));
    mpi_copy_limbs(res->limbs, out, rsize);
    res->nlimbs = rsize;
    res->sign = 0;
    mpi_free_limb_space(out);
    mpi_free_limb_space(holder);
    mont_release(&ctx);
}

void multi_exp_division(MPI res, MPI *bases, MPI *exps, int k, unsigned t, MPI m, int secure)
{
    auto fresh = [secure]() { return secure ? mpi_alloc_secure(0) : mpi_alloc(0); };
    MPI table[1 << 9] = {};
    const int entries = 1 << k;
    table[0] = fresh();
    mpi_set_bit(table[0], 0);
    MPI r = fresh(), tmp = fresh();
    mpi_assign(r, table[0]);
    for (unsigned pos = t; pos-- > 0;) {
        mpi_mul(tmp, r, r);
        mpi_mod(r, tmp, m);
        int idx = table_index(exps, k, pos);
        // clang-format off
        SRL_ASSERT(idx >= 0 && idx < (1<<k));
        // clang-format on
        if (!table[idx]) {
            MPI e = fresh();
            mpi_set_bit(e, 0);
            for (int j = 0; j < k; j++) {
                if (!(idx >> j & 1)) continue;
                mpi_mul(tmp, e, bases[j]);
                mpi_mod(e, tmp, m);
            }
            table[idx] = e;
        }
        mpi_mul(tmp, r, table[idx]);
        mpi_mod(r, tmp, m);
    }
    mpi_assign(res, r);
    res->nbits = 0;
    for (int i = 0; i < entries; i++)
        mpi_free(table[i]);
    mpi_free(r);
    mpi_free(tmp);
}

} // namespace

void mpi_multi_exp_mod(MPI res, MPI *bases, MPI *exps, MPI m)
{
    int k = 0;
    while (bases[k])
        k++;
    SRL_ASSERT(k);
    int i = 0;
    while (exps[i])
        i++;
    // clang-format off
    SRL_ASSERT(i==k);
    // clang-format on
    unsigned t = 0;
    for (i = 0; i < k; i++) {
        unsigned bits = mpi_bit_count(exps[i]);
        if (bits > t) t = bits;
    }
    SRL_ASSERT(t);
    SRL_ASSERT(k < 10);

    int secure = mpi_is_secure(res) || mpi_is_secure(m);
    for (i = 0; i < k; i++)
        secure = secure || mpi_is_secure(bases[i]) || mpi_is_secure(exps[i]);
    mpi_size_t msize = mpih_normalised_size(m->limbs, m->nlimbs);
    if (msize == 0) {
        // As for mpi_exp_mod: a zero modulus gives 0.
        mpi_grow(res, 1);
        res->nlimbs = 0;
        res->sign = 0;
        return;
    }
    if (m->limbs[0] & 1)
        multi_exp_montgomery(res, bases, exps, k, t, m, secure);
    else
        multi_exp_division(res, bases, exps, k, t, m, secure);
}
