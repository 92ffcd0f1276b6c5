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
//
// Under a modulus that keeps coming back (a group several keys share), a
// kept base may also get b^(2^h) for h half the exponents' length, with a
// table of its own: an exponent e = e_hi 2^h + e_lo is then taken as two
// of half the length, b^e = (b^(2^h))^e_hi b^e_lo, and when every base of
// a call has one, the squarings shared by all exponents are halved. Making
// b^(2^h) costs h squarings: a base that keeps coming back (the generator)
// gets it at once, another only when it is the last one of its call
// without, where it costs what the halving saves; every later call with
// it (the subkey binding after the self-signature) saves them.
// The results are the same with or without any of this.
constexpr int KEPT_MODULI = 2, KEPT_BASES = 4, KEPT_WINDOW = 6, WIDEN_AT_USE = 4;
constexpr int SPLIT_AT_USE = 4, SPLIT_MIN_BITS = 64, SPLIT_MAX_LIMBS = 64;

struct kept_base {
    mpi_ptr_t limbs; // the base's magnitude, bsize limbs
    mpi_size_t bsize;
    int sign;
    int w;              // window of the table
    mpi_dlimb_t *table; // b, b^3, ... b^(2^w - 1) in Montgomery form
    mpi_ptr_t holder;
    unsigned long used;
    int uses;
    int split;           // h when table2 holds the odd powers of b^(2^h), else 0
    int w2;              // window of table2
    mpi_dlimb_t *table2; // b', b'^3, ... for b' = b^(2^h)
    mpi_ptr_t holder2;
};

struct kept_modulus {
    mpi_ptr_t limbs; // null: the slot is free
    mpi_size_t msize;
    int kernel; // the kernel override the context was made under
    mont_ctx ctx;
    kept_base bases[KEPT_BASES];
    unsigned long used;
    int uses;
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
    if (kb->holder2) mpi_free_limb_space(kb->holder2);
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
            km.uses++;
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
    victim->uses = 1;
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

// Where exponents of up to t bits are split: half of t rounded up to whole
// limbs, so that the exponents of the group (all below its order, whose
// length t about is) fit however many top bits they happen to have.
int split_bits(unsigned t)
{
    unsigned whole = (t + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB * BITS_PER_MPI_LIMB;
    return static_cast<int>((whole + 1) / 2);
}

// Widens a kept table of odd powers to KEPT_WINDOW bits.
void widen(const mont_ctx *ctx, mpi_dlimb_t **table, mpi_ptr_t *holder, int *w, mpi_dlimb_t *sq)
{
    if (*w >= KEPT_WINDOW) return;
    const int n = ctx->n;
    int have = 1 << (*w - 1), count = 1 << (KEPT_WINDOW - 1);
    mpi_ptr_t h;
    mpi_dlimb_t *t = mont_alloc_values(ctx, count, &h);
    std::memcpy(t, *table, static_cast<size_t>(have * n) * sizeof *t);
    odd_powers(ctx, t, have, count, sq);
    mpi_free_limb_space(*holder);
    *holder = h;
    *table = t;
    *w = KEPT_WINDOW;
}

// Gives the kept base b^(2^h) and its table (as wide as the base's own
// when that was widened, else the width for h-bit exponents).
void make_split(const mont_ctx *ctx, kept_base *kb, int h, mpi_dlimb_t *sq)
{
    const int n = ctx->n;
    kb->w2 = kb->w >= KEPT_WINDOW ? KEPT_WINDOW : window_bits(static_cast<unsigned>(h));
    int count = 1 << (kb->w2 - 1);
    kb->table2 = mont_alloc_values(ctx, count, &kb->holder2);
    std::memcpy(kb->table2, kb->table, static_cast<size_t>(n) * sizeof *kb->table2);
    for (int i = 0; i < h; i++)
        mont_sqr(ctx, kb->table2, kb->table2);
    odd_powers(ctx, kb->table2, 1, count, sq);
    kb->split = h;
}

// The kept table of base b at window w or wider: found (and widened once it
// keeps coming back), or made in place of the least recently used one.
kept_base *keep_base(kept_modulus *km, MPI b, int w, mpi_dlimb_t *sq)
{
    const mont_ctx *ctx = &km->ctx;
    mpi_size_t bsize = mpih_normalised_size(b->limbs, b->nlimbs);
    int sign = b->sign != 0;
    kept_base *victim = &km->bases[0];
    for (kept_base &kb : km->bases) {
        if (kb.limbs && kb.sign == sign && same_limbs(kb.limbs, kb.bsize, b->limbs, bsize)) {
            kb.used = ++kept_clock;
            if (++kb.uses >= WIDEN_AT_USE) {
                widen(ctx, &kb.table, &kb.holder, &kb.w, sq);
                if (kb.split) widen(ctx, &kb.table2, &kb.holder2, &kb.w2, sq);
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
// Bits of {p, n} (normalised).
unsigned limb_bits(const mpi_limb_t *p, mpi_size_t n)
{
    return n ? static_cast<unsigned>(n) * BITS_PER_MPI_LIMB -
                   static_cast<unsigned>(mpih_count_leading_zeros(p[n - 1]))
             : 0;
}

// The low h bits of {ep, esize} into lo and the rest, shifted down, into
// hi (both normalised, sizes in *lon and *hin).
void split_exponent(const mpi_limb_t *ep, mpi_size_t esize, int h, mpi_ptr_t lo, mpi_size_t *lon,
                    mpi_ptr_t hi, mpi_size_t *hin)
{
    mpi_size_t hl = h / BITS_PER_MPI_LIMB;
    unsigned hb = static_cast<unsigned>(h % BITS_PER_MPI_LIMB);
    mpi_size_t n = esize < hl + (hb ? 1 : 0) ? esize : hl + (hb ? 1 : 0);
    mpi_copy_limbs(lo, ep, n);
    if (hb && n == hl + 1) lo[hl] &= (static_cast<mpi_limb_t>(1) << hb) - 1;
    *lon = mpih_normalised_size(lo, n);
    mpi_size_t m = esize > hl ? esize - hl : 0;
    if (m) {
        if (hb)
            mpih_rshift(hi, ep + hl, m, hb);
        else
            mpi_copy_limbs(hi, ep + hl, m);
    }
    *hin = mpih_normalised_size(hi, m);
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
    // The exponents as taken: one per base, or two for a kept base whose
    // table of b^(2^h) is there.
    window_scan scan[2 * 9];
    const mpi_dlimb_t *tab[2 * 9];
    kept_base *kbs[9] = {};
    mpi_limb_t halves[KEPT_BASES][2][SPLIT_MAX_LIMBS];
    int offset[9], wj[9], entries = 0;
    for (int j = 0; j < k; j++) {
        mpi_size_t esize = mpih_normalised_size(exps[j]->limbs, exps[j]->nlimbs);
        wj[j] = window_bits(limb_bits(exps[j]->limbs, esize));
        offset[j] = entries;
        if (esize && !km) entries += 1 << (wj[j] - 1);
    }
    // The tables made for this call, the accumulator, a square (on the
    // stack when all tables are kept: nothing is secure then).
    mpi_ptr_t holder = nullptr;
    mpi_dlimb_t local_values[2 * 72];
    mpi_dlimb_t *table = km && !entries && 2 * n <= 2 * 72
                             ? local_values
                             : mont_alloc_values(ctx, entries + 2, &holder);
    mpi_dlimb_t *acc = table + entries * n, *sq = acc + n;
    for (int j = 0; j < k; j++) {
        if (!mpih_normalised_size(exps[j]->limbs, exps[j]->nlimbs)) continue;
        if (km) {
            kbs[j] = keep_base(km, bases[j], wj[j], sq);
        } else {
            mpi_dlimb_t *tj = table + offset[j] * n;
            mont_from_limbs(ctx, tj, bases[j]->limbs, bases[j]->nlimbs);
            if (bases[j]->sign) mont_negate(ctx, tj);
            odd_powers(ctx, tj, 1, 1 << (wj[j] - 1), sq);
        }
    }
    // The splits: a base that keeps coming back gets one at once (its uses
    // pay for it); another only when it is the last base of the call
    // without one, so that making it costs what halving this call's
    // squarings saves.
    if (km && km->uses >= SPLIT_AT_USE && t >= SPLIT_MIN_BITS) {
        int unsplit = 0;
        for (int j = 0; j < k; j++) {
            kept_base *kb = kbs[j];
            if (!kb || kb->split) continue;
            if (kb->uses >= SPLIT_AT_USE) {
                make_split(ctx, kb, split_bits(t), sq);
                continue;
            }
            bool seen = false;
            for (int i = 0; i < j; i++)
                seen = seen || kbs[i] == kb;
            unsplit += !seen;
        }
        for (int j = 0; j < k && unsplit == 1; j++)
            if (kbs[j] && !kbs[j]->split) make_split(ctx, kbs[j], split_bits(t), sq);
    }
    // A kept table is taken once all are in place: a base given twice may
    // have had its table widened by the second call.
    int nv = 0;
    unsigned tv = 0;
    auto add_scan = [&](const mpi_limb_t *ep, mpi_size_t esize, int w, const mpi_dlimb_t *tb) {
        scan[nv] = {ep, esize, w, -1, 0};
        tab[nv] = tb;
        unsigned bits = limb_bits(ep, esize);
        if (bits > tv) tv = bits;
        nv++;
    };
    for (int j = 0; j < k; j++) {
        const mpi_limb_t *ep = exps[j]->limbs;
        mpi_size_t esize = mpih_normalised_size(ep, exps[j]->nlimbs);
        if (!esize) continue;
        const kept_base *kb = kbs[j];
        if (kb && kb->split && limb_bits(ep, esize) <= 2u * static_cast<unsigned>(kb->split) &&
            esize <= SPLIT_MAX_LIMBS) {
            mpi_size_t lon, hin;
            split_exponent(ep, esize, kb->split, halves[j][0], &lon, halves[j][1], &hin);
            add_scan(halves[j][0], lon, kb->w, kb->table);
            add_scan(halves[j][1], hin, kb->w2, kb->table2);
        } else {
            add_scan(ep, esize, kb ? kb->w : wj[j], kb ? kb->table : table + offset[j] * n);
        }
    }
    for (int v = 0; v < nv; v++)
        next_window(&scan[v], static_cast<int>(tv) - 1);

    bool started = false; // acc is still one
    for (int i = static_cast<int>(tv) - 1; i >= 0; i--) {
        if (started) mont_sqr(ctx, acc, acc);
        for (int j = 0; j < nv; j++) {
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

    mpi_limb_t local_out[2 * 72];
    mpi_ptr_t out = table == local_values && msize <= 2 * 72
                        ? local_out
                        : mpi_alloc_limb_space(static_cast<unsigned>(msize), secure);
    mont_to_limbs(ctx, out, acc);
    mpi_size_t rsize = mpih_normalised_size(out, msize);
    mpi_grow(res, static_cast<unsigned>(msize));
    mpi_copy_limbs(res->limbs, out, rsize);
    res->nlimbs = rsize;
    res->sign = 0;
    if (out != local_out) mpi_free_limb_space(out);
    if (holder) mpi_free_limb_space(holder);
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
