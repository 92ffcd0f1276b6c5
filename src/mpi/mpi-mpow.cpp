// Simultaneous exponentiation r = prod bases[i]^exps[i] mod m for up to nine
// pairs. Even moduli: one squaring per exponent bit and one multiplication
// by the product of the bases whose exponents have that bit set, taken from
// a table of all 2^k such products that is filled as entries are first
// needed. Odd moduli (Montgomery arithmetic): the squarings are shared the
// same way, but each exponent is taken in sliding windows of its own, and
// the tables of public bases that come back are kept between calls.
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

inline mpi_limb_t scan_limb(const window_scan *s, int i)
{
    return i >= 0 && i < s->esize ? s->ep[i] : 0;
}

// Finds the window whose top bit is the highest set bit at or below `from`,
// a limb at a time.
void next_window(window_scan *s, int from)
{
    if (from < 0 || !s->esize) {
        s->low = -1;
        return;
    }
    int l = from / BITS_PER_MPI_LIMB;
    mpi_limb_t x;
    if (l >= s->esize) {
        l = s->esize - 1;
        x = s->ep[l];
    } else {
        unsigned b = static_cast<unsigned>(from % BITS_PER_MPI_LIMB);
        x = s->ep[l] &
            (b == 31 ? ~static_cast<mpi_limb_t>(0) : (static_cast<mpi_limb_t>(2) << b) - 1);
    }
    while (!x) {
        if (--l < 0) {
            s->low = -1;
            return;
        }
        x = s->ep[l];
    }
    int top = l * BITS_PER_MPI_LIMB + (BITS_PER_MPI_LIMB - 1) - mpih_count_leading_zeros(x);
    int low = top - s->w + 1 > 0 ? top - s->w + 1 : 0;
    int ll = low / BITS_PER_MPI_LIMB;
    mpi_dlimb_t pair = scan_limb(s, ll) | static_cast<mpi_dlimb_t>(scan_limb(s, ll + 1)) << 32;
    unsigned val =
        static_cast<unsigned>(pair >> (low % BITS_PER_MPI_LIMB)) & ((1u << (top - low + 1)) - 1);
    // The window ends at its lowest set bit.
    int tz = __builtin_ctz(val);
    s->low = low + tz;
    s->val = val >> tz;
}

// Bases that come back: a signature check raises the generator of its key's
// group and the key's y, and the next check by the same key (or by a key
// of the same group) raises them again. Their tables of odd powers are
// kept with the Montgomery context of the modulus, for public values only
// (nothing secure is ever kept), the least recently used going first. A
// base that keeps coming back (a group's generator) gets the widest window:
// widening costs about as many products as three uses save.
// The results are the same with or without them.
constexpr int KEPT_MODULI = 2, KEPT_BASES = 4, KEPT_WINDOW = 6, WIDEN_AT_USE = 4;

struct kept_base {
    mpi_ptr_t limbs; // the base's magnitude, bsize limbs
    mpi_size_t bsize;
    int sign;
    int w;              // window of the table
    mpi_dlimb_t *table; // b, b^3, ... b^(2^w - 1) in Montgomery form
    mpi_ptr_t holder;
    unsigned long used;
    int uses;
};

struct kept_modulus {
    mpi_ptr_t limbs; // null: the slot is free
    mpi_size_t msize;
    int kernel; // the kernel override the context was made under
    mont_ctx ctx;
    kept_base bases[KEPT_BASES];
    unsigned long used;
};

kept_modulus kept[KEPT_MODULI];
unsigned long kept_clock;

bool same_limbs(const mpi_limb_t *a, mpi_size_t an, const mpi_limb_t *b, mpi_size_t bn)
{
    return an == bn && (an == 0 || std::memcmp(a, b, static_cast<size_t>(an) * sizeof *a) == 0);
}

void drop_base(kept_base *kb)
{
    if (!kb->limbs) return;
    mpi_free_limb_space(kb->limbs);
    mpi_free_limb_space(kb->holder);
    *kb = kept_base{};
}

void drop_modulus(kept_modulus *km)
{
    if (!km->limbs) return;
    for (kept_base &kb : km->bases)
        drop_base(&kb);
    mont_release(&km->ctx);
    mpi_free_limb_space(km->limbs);
    km->limbs = nullptr;
}

// The kept context of the modulus, made (in place of the least recently
// used) when it is not there.
kept_modulus *keep_modulus(const mpi_limb_t *mp, mpi_size_t msize)
{
    kept_modulus *victim = &kept[0];
    for (kept_modulus &km : kept) {
        if (km.limbs && km.kernel == mont_kernel_override &&
            same_limbs(km.limbs, km.msize, mp, msize)) {
            km.used = ++kept_clock;
            return &km;
        }
        if (!km.limbs || (victim->limbs && km.used < victim->used)) victim = &km;
    }
    drop_modulus(victim);
    victim->limbs = mpi_alloc_limb_space(static_cast<unsigned>(msize), 0);
    mpi_copy_limbs(victim->limbs, mp, msize);
    victim->msize = msize;
    victim->kernel = mont_kernel_override;
    mont_init(&victim->ctx, mp, msize, 0);
    victim->used = ++kept_clock;
    return victim;
}

// Fills table[0..2^(w-1)) with the odd powers of the base (tj[0] is set).
void odd_powers(const mont_ctx *ctx, mpi_dlimb_t *table, int from, int count, mpi_dlimb_t *sq)
{
    const int n = ctx->n;
    if (count > 1) mont_sqr(ctx, sq, table);
    for (int i = from; i < count; i++)
        mont_mul(ctx, table + i * n, table + (i - 1) * n, sq);
}

// The kept table of base b at window w or wider: found (and widened once it
// keeps coming back), or made in place of the least recently used one.
const kept_base *keep_base(kept_modulus *km, MPI b, int w, mpi_dlimb_t *sq)
{
    const mont_ctx *ctx = &km->ctx;
    const int n = ctx->n;
    mpi_size_t bsize = mpih_normalised_size(b->limbs, b->nlimbs);
    int sign = b->sign != 0;
    kept_base *victim = &km->bases[0];
    for (kept_base &kb : km->bases) {
        if (kb.limbs && kb.sign == sign && same_limbs(kb.limbs, kb.bsize, b->limbs, bsize)) {
            kb.used = ++kept_clock;
            if (++kb.uses >= WIDEN_AT_USE && kb.w < KEPT_WINDOW) {
                int have = 1 << (kb.w - 1), count = 1 << (KEPT_WINDOW - 1);
                mpi_ptr_t holder;
                mpi_dlimb_t *table = mont_alloc_values(ctx, count, &holder);
                std::memcpy(table, kb.table, static_cast<size_t>(have * n) * sizeof *table);
                odd_powers(ctx, table, have, count, sq);
                mpi_free_limb_space(kb.holder);
                kb.holder = holder;
                kb.table = table;
                kb.w = KEPT_WINDOW;
            }
            return &kb;
        }
        if (!kb.limbs || (victim->limbs && kb.used < victim->used)) victim = &kb;
    }
    drop_base(victim);
    victim->limbs = mpi_alloc_limb_space(static_cast<unsigned>(bsize ? bsize : 1), 0);
    mpi_copy_limbs(victim->limbs, b->limbs, bsize);
    victim->bsize = bsize;
    victim->sign = sign;
    victim->w = w;
    int count = 1 << (w - 1);
    victim->table = mont_alloc_values(ctx, count, &victim->holder);
    mont_from_limbs(ctx, victim->table, b->limbs, b->nlimbs);
    if (sign) mont_negate(ctx, victim->table);
    odd_powers(ctx, victim->table, 1, count, sq);
    victim->used = ++kept_clock;
    victim->uses = 1;
    return victim;
}

// Interleaved sliding windows: one squaring per exponent bit for all
// exponents together, and for each exponent one multiplication per window
// by an odd power of its base from a table of its own (b, b^3, ... b^(2^w-1)).
void multi_exp_montgomery(MPI res, MPI *bases, MPI *exps, int k, unsigned t, MPI m, int secure)
{
    mpi_size_t msize = mpih_normalised_size(m->limbs, m->nlimbs);
    mont_ctx local;
    // More bases than are kept would push out tables this call uses.
    kept_modulus *km = secure || k > KEPT_BASES ? nullptr : keep_modulus(m->limbs, msize);
    mont_ctx *ctx = km ? &km->ctx : &local;
    if (!km) mont_init(ctx, m->limbs, msize, secure);
    const int n = ctx->n;
    window_scan scan[9];
    const mpi_dlimb_t *tab[9];
    const kept_base *kbs[9] = {};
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
        if (bits && !km) entries += 1 << (s->w - 1);
    }
    // The tables made for this call, the accumulator, a square.
    mpi_ptr_t holder;
    mpi_dlimb_t *table = mont_alloc_values(ctx, entries + 2, &holder);
    mpi_dlimb_t *acc = table + entries * n, *sq = acc + n;
    for (int j = 0; j < k; j++) {
        if (!scan[j].esize) continue;
        if (km) {
            kbs[j] = keep_base(km, bases[j], scan[j].w, sq);
        } else {
            mpi_dlimb_t *tj = table + offset[j] * n;
            mont_from_limbs(ctx, tj, bases[j]->limbs, bases[j]->nlimbs);
            if (bases[j]->sign) mont_negate(ctx, tj);
            odd_powers(ctx, tj, 1, 1 << (scan[j].w - 1), sq);
            tab[j] = tj;
        }
    }
    // A kept table is taken once all are in place: a base given twice may
    // have had its table widened by the second call.
    for (int j = 0; j < k; j++) {
        if (!scan[j].esize) continue;
        if (kbs[j]) {
            tab[j] = kbs[j]->table;
            scan[j].w = kbs[j]->w;
        }
        next_window(&scan[j], static_cast<int>(t) - 1);
    }

    bool started = false; // acc is still one
    for (int i = static_cast<int>(t) - 1; i >= 0; i--) {
        if (started) mont_sqr(ctx, acc, acc);
        for (int j = 0; j < k; j++) {
            if (scan[j].low != i) continue;
            const mpi_dlimb_t *entry = tab[j] + (scan[j].val >> 1) * n;
            if (started) {
                mont_mul(ctx, acc, acc, entry);
            } else {
                std::memcpy(acc, entry, static_cast<size_t>(n) * sizeof(*acc));
                started = true;
            }
            next_window(&scan[j], i - 1);
        }
    }
    if (!started) {
        const mpi_limb_t one = 1;
        mont_from_limbs(ctx, acc, &one, 1);
    }

    mpi_ptr_t out = mpi_alloc_limb_space(static_cast<unsigned>(msize), secure);
    mont_to_limbs(ctx, out, acc);
    mpi_size_t rsize = mpih_normalised_size(out, msize);
    mpi_grow(res, static_cast<unsigned>(msize));
    mpi_copy_limbs(res->limbs, out, rsize);
    res->nlimbs = rsize;
    res->sign = 0;
    mpi_free_limb_space(out);
    mpi_free_limb_space(holder);
    if (!km) mont_release(ctx);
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
