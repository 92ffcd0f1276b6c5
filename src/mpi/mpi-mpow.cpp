// Simultaneous exponentiation r = prod bases[i]^exps[i] mod m for up to nine
// pairs: one squaring per exponent bit and one multiplication by the product
// of the bases whose exponents have that bit set, taken from a table of all
// 2^k such products that is filled as entries are first needed. For odd
// moduli (Montgomery arithmetic) a few exponents are taken two or four bits
// at a time, with the table holding the products of powers.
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

// The exponent bits of window `win` (w bits each) of every exponent, exps[j]
// in bits w*j and up of the index.
int window_index(MPI *exps, int k, int w, unsigned win)
{
    int idx = 0;
    for (int j = k - 1; j >= 0; j--)
        for (int b = w - 1; b >= 0; b--)
            idx = (idx << 1) |
                  (mpi_test_bit(exps[j], win * static_cast<unsigned>(w) + static_cast<unsigned>(b))
                       ? 1
                       : 0);
    return idx;
}

struct mont_table {
    const mont_ctx *ctx;
    int k, w;
    const mpi_dlimb_t *conv; // the bases in Montgomery form
    mpi_dlimb_t *entries;    // entry idx: the product of bases[j]^(digit j of idx)
    bool *filled;
};

// The entry for idx (nonzero), made from the entry with one less in its
// lowest nonzero digit times that digit's base.
const mpi_dlimb_t *table_entry(mont_table *tb, int idx)
{
    const int n = tb->ctx->n;
    mpi_dlimb_t *entry = tb->entries + idx * n;
    if (tb->filled[idx]) return entry;
    int j = 0;
    while (!(idx >> (tb->w * j) & ((1 << tb->w) - 1)))
        j++;
    int prev = idx - (1 << (tb->w * j));
    if (prev)
        mont_mul(tb->ctx, entry, table_entry(tb, prev), tb->conv + j * n);
    else
        std::memcpy(entry, tb->conv + j * n, static_cast<size_t>(n) * sizeof(*entry));
    tb->filled[idx] = true;
    return entry;
}

// The bits of all exponents are taken w at a time: w squarings, then one
// multiplication by the table entry of the window's digits (none for a
// window of zeros). With one bit per window this is the method of one
// squaring and one multiplication per bit; two bits halve the
// multiplications for up to three exponents at the price of a table of
// 2^(2k) entries.
void multi_exp_montgomery(MPI res, MPI *bases, MPI *exps, int k, unsigned t, MPI m, int secure)
{
    mpi_size_t msize = mpih_normalised_size(m->limbs, m->nlimbs);
    mont_ctx ctx;
    mont_init(&ctx, m->limbs, msize, secure);
    const int n = ctx.n;
    const int w = k == 1 ? 4 : k <= 3 ? 2 : 1;
    const int entries = 1 << (k * w);
    // The k bases in Montgomery form, the table, the accumulator.
    mpi_ptr_t holder;
    mpi_dlimb_t *conv = mont_alloc_values(&ctx, k + entries + 1, &holder);
    mpi_dlimb_t *table = conv + k * n, *acc = table + entries * n;
    bool filled[1 << 9] = {};
    for (int j = 0; j < k; j++) {
        mpi_dlimb_t *bj = conv + j * n;
        mont_from_limbs(&ctx, bj, bases[j]->limbs, bases[j]->nlimbs);
        if (bases[j]->sign) mont_negate(&ctx, bj);
    }
    mont_table tb = {&ctx, k, w, conv, table, filled};

    bool started = false; // acc is still one
    for (unsigned win = (t + static_cast<unsigned>(w) - 1) / static_cast<unsigned>(w); win-- > 0;) {
        if (started)
            for (int b = 0; b < w; b++)
                mont_sqr(&ctx, acc, acc);
        int idx = window_index(exps, k, w, win);
        // clang-format off
        SRL_ASSERT(idx >= 0 && idx < (1<<(k*w)));
        // clang-format on
        if (!idx) continue;
        const mpi_dlimb_t *entry = table_entry(&tb, idx);
        if (started) {
            mont_mul(&ctx, acc, acc, entry);
        } else {
            std::memcpy(acc, entry, static_cast<size_t>(n) * sizeof(*acc));
            started = true;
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
