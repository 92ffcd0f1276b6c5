// Prime generation: a sieve over the small primes in front of Rabin-Miller
// for random primes, and the Lim-Lee search that assembles p = 2 q p1 ... + 1
// from a pool of smaller primes.
#include "cipher/primegen.h"
#include "cipher/pubkey.h"
#include "cipher/random.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// The odd primes below 5000, ending with 0, computed by the compiler.
constexpr int NUM_SMALL_PRIMES = 668;
struct small_prime_table {
    uint16_t v[NUM_SMALL_PRIMES + 1];
};

constexpr small_prime_table make_small_primes()
{
    small_prime_table t{};
    int n = 0;
    for (int c = 3; c < 5000; c += 2) {
        bool prime = true;
        for (int d = 3; d * d <= c; d += 2)
            if (c % d == 0) {
                prime = false;
                break;
            }
        if (prime && n < NUM_SMALL_PRIMES) t.v[n++] = static_cast<uint16_t>(c);
    }
    t.v[n] = 0;
    return t;
}

constexpr small_prime_table small_primes = make_small_primes();
static_assert(small_primes.v[0] == 3 && small_primes.v[NUM_SMALL_PRIMES - 1] == 4999 &&
              small_primes.v[NUM_SMALL_PRIMES] == 0);

// The search steps from one start value before a new one is drawn.
constexpr int MAX_STEP = 20000;

void progress(int c)
{
    std::fputc(c, stderr);
}

// Fills `a` with nbits random bits at `level` (secure bytes when `secure`).
void randomize_mpi(MPI a, unsigned nbits, int level, int secure)
{
    unsigned nbytes = (nbits + 7) / 8;
    unsigned char *p = random_bits(nbits, level, secure);
    mpi_from_bytes(a, p, nbytes, 0);
    m_free(p);
    mpi_normalise(a);
}

// Whether a candidate of at most 13 bits is itself one of the small
// primes, which the sieve would otherwise throw away as their own multiple.
bool is_small_prime(uint32_t v)
{
    for (const uint16_t *p = small_primes.v; *p; p++)
        if (*p == v) return true;
    return false;
}

// The first selection: the first k of m flags.
void first_selection(char *flags, int k, int m)
{
    for (int i = 0; i < m; i++)
        flags[i] = i < k;
}

bool is_first_selection(const char *flags, int k, int m)
{
    for (int i = 0; i < m; i++)
        if ((flags[i] != 0) != (i < k)) return false;
    return true;
}

// Sets flags 0 ... n-1 to the last selection of t among n in the order of
// m_out_of_n: 0 ... t-2 and n-1.
void last_selection(char *flags, int n, int t)
{
    for (int i = 0; i < n; i++)
        flags[i] = 0;
    if (t == 0) return;
    if (t == n) {
        for (int i = 0; i < n; i++)
            flags[i] = 1;
        return;
    }
    for (int i = 0; i < t - 1; i++)
        flags[i] = 1;
    flags[n - 1] = 1;
}

MPI product_plus_one(MPI q, MPI q0, MPI *factors, int n)
{
    MPI p = mpi_alloc(0);
    mpi_mul_ui(p, q, 2);
    if (q0) mpi_mul(p, p, q0);
    for (int i = 0; i < n; i++)
        mpi_mul(p, p, factors[i]);
    mpi_add_ui(p, p, 1);
    return p;
}

} // namespace

bool probable_prime_test(MPI n, int rounds, int *counter)
{
    unsigned nbits = mpi_bit_count(n);
    // n - 1 and its odd part give n away: they live where n lives.
    auto alloc_like_n = [n]() { return mpi_is_secure(n) ? mpi_alloc_secure(0) : mpi_alloc(0); };
    MPI nminus1 = alloc_like_n(), q = alloc_like_n(), x = alloc_like_n(), y = alloc_like_n();
    mpi_sub_ui(nminus1, n, 1);
    unsigned k = mpi_low_zero_bits(nminus1);
    mpi_shift_right(q, nminus1, k);
    bool prime = true;
    for (int i = 0; i < rounds && prime; i++) {
        ++*counter;
        if (!i) {
            mpi_assign_ui(x, 2);
        } else {
            // Bits up to nbits - 2 keep x below n - 1. A draw of 0 or 1
            // (likely only for small n) is no base: draw again.
            do {
                randomize_mpi(x, nbits, 0, 0);
                mpi_clear_top_bit(x, nbits - 1);
                mpi_normalise(x);
            } while (mpi_cmp_ui(x, 1) <= 0);
        }
        if (!(mpi_cmp(x, nminus1) < 0 && mpi_cmp_ui(x, 1) > 0))
            log_assert_failed("mpi_cmp( x, nminus1 ) < 0 && mpi_cmp_ui( x, 1 ) > 0", __FILE__,
                              __LINE__, __func__);
        mpi_exp_mod(y, x, q, n);
        if (mpi_cmp_ui(y, 1) && mpi_cmp(y, nminus1)) {
            for (unsigned j = 1; j < k && mpi_cmp(y, nminus1); j++) {
                mpi_mul_mod(y, y, y, n);
                if (!mpi_cmp_ui(y, 1)) break; // a square root of 1 other than -1
            }
            if (mpi_cmp(y, nminus1)) prime = false;
        }
        if (prime) progress('+');
    }
    mpi_free(nminus1);
    mpi_free(q);
    mpi_free(x);
    mpi_free(y);
    return prime;
}

bool check_assembled_prime(MPI prime)
{
    for (const uint16_t *p = small_primes.v; *p; p++)
        if (mpi_divisible_ui(prime, *p)) return false;
    int count = 0;
    if (probable_prime_test(prime, 5, &count)) return true;
    progress('.');
    return false;
}

MPI random_prime(unsigned nbits, int secret, int level)
{
    if (nbits < 2) log_bug("random_prime: no prime has %u bits\n", nbits);
    unsigned nlimbs = (nbits + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB;
    // Candidates at or below 4999 may be small primes themselves.
    bool small = nbits <= 13;
    // The remainders by the small primes determine a candidate: they are as
    // secret as it is.
    size_t mods_size = NUM_SMALL_PRIMES * sizeof(int);
    int *mods = static_cast<int *>(secret ? m_alloc_secure(mods_size) : m_alloc(mods_size));
    MPI prime = secret ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
    MPI ptest = secret ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
    int count = 0, failed = 0;
    for (;;) {
        randomize_mpi(prime, nbits, level, secret);
        mpi_set_top_bit(prime, nbits - 1);
        mpi_set_bit(prime, 0);

        for (int i = 0; i < NUM_SMALL_PRIMES; i++)
            mods[i] = static_cast<int>(mpi_mod_ui(MPI_NULL, prime, small_primes.v[i]));

        bool found = false, carried = false;
        for (int step = 0; step < MAX_STEP && !found && !carried; step += 2) {
            // mods[i] is kept so that mods[i] + step is the remainder of
            // prime + step, which makes each test one comparison.
            bool divisible = false, known = false;
            for (int i = 0; i < NUM_SMALL_PRIMES; i++) {
                int x = small_primes.v[i];
                while (mods[i] + step >= x)
                    mods[i] -= x;
                if (!(mods[i] + step)) {
                    divisible = true;
                    break;
                }
            }
            if (divisible && small && prime->nlimbs == 1)
                known = is_small_prime(prime->limbs[0] + static_cast<uint32_t>(step));
            if (divisible && !known) continue;
            mpi_add_ui(ptest, prime, static_cast<uint32_t>(step));
            if (known || probable_prime_test(ptest, 5, &count)) {
                if (mpi_bit_count(ptest) == nbits)
                    found = true;
                else
                    carried = true; // past the size: draw a new start value
            } else if (!(++failed % 10)) {
                progress('.');
            }
        }
        if (found) break;
        if (!carried) progress(':');
    }
    mpi_free(prime);
    m_free(mods);
    return ptest;
}

MPI make_secret_prime(unsigned nbits)
{
    MPI prime = random_prime(nbits, 1, 2);
    progress('\n');
    return prime;
}

MPI make_public_prime(unsigned nbits)
{
    MPI prime = random_prime(nbits, 0, 2);
    progress('\n');
    return prime;
}

MPI generate_secret_x(unsigned nbits, MPI limit)
{
    unsigned nbytes = (nbits + 7) / 8;
    MPI x = mpi_alloc_secure((nbits + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB);
    unsigned char *rnd = nullptr;
    if (cipher_debug_mode) log_debug("choosing a random x ");
    do {
        if (cipher_debug_mode) progress('.');
        if (rnd) {
            // Only the top 16 bits are drawn again.
            unsigned char *r = random_bits(16, 2, 1);
            std::memcpy(rnd, r, nbytes < 2 ? nbytes : 2);
            m_free(r);
        } else {
            rnd = random_bits(nbits, 2, 1);
        }
        mpi_from_bytes(x, rnd, nbytes, 0);
        mpi_clear_top_bit(x, nbits + 1);
        mpi_normalise(x);
    } while (!(mpi_cmp_ui(x, 0) > 0 && mpi_cmp(x, limit) < 0));
    m_free(rnd);
    if (cipher_debug_mode) progress('\n');
    return x;
}

// The revolving-door order of combinations (Knuth, TAOCP 4A, 7.2.1.3): the
// k-subsets of {0 ... m-1} in the order G(m, k) = G(m-1, k) followed by
// G(m-1, k-1) reversed, each with m-1 added. Two neighbours differ by one
// element, and so do the last (0 ... k-2, m-1) and the first (0 ... k-1).
// The successor is found by walking down from the top element: at each
// level the search continues in the sublist that holds the selection, and
// the deepest level at which leaving that sublist still stays inside the
// list decides the step.
void m_out_of_n(char *flags, int k, int m)
{
    if (!k || k >= m) return;
    if (k == 1) {
        for (int i = 0; i < m; i++)
            if (flags[i]) {
                flags[i] = 0;
                flags[(i + 1) % m] = 1;
                return;
            }
        BUG();
    }
    int set = 0;
    for (int i = 0; i < m; i++)
        set += flags[i] != 0;
    if (set != k) BUG();

    bool forward = true; // the successor, or (inside a reversed part) the predecessor
    int n = m, t = k;
    bool have_step = false, step_forward = false;
    int step_n = 0, step_t = 0;
    while (t != 0 && t != n) {
        bool top = flags[n - 1] != 0;
        if (forward != top) {
            // Leaving the current sublist at its end would enter the other
            // part of this level (the successor without n-1, or the
            // predecessor with it).
            have_step = true;
            step_forward = forward;
            step_n = n;
            step_t = t;
        }
        if (top) {
            forward = !forward;
            t--;
        }
        n--;
    }
    if (!have_step) {
        first_selection(flags, k, m);
        return;
    }
    if (step_forward) {
        // From the end of the first part to the start of the reversed
        // second part: the last (k-1)-subset below n-1, plus n-1.
        last_selection(flags, step_n - 1, step_t - 1);
        flags[step_n - 1] = 1;
    } else {
        flags[step_n - 1] = 0;
        last_selection(flags, step_n - 1, step_t);
    }
}

MPI generate_elg_prime(int mode, unsigned pbits, unsigned qbits, MPI g, MPI **factors_out)
{
    const unsigned req_qbits = qbits;
    // The number of factors: the largest n with (pbits - qbits - 1) / n >=
    // qbits. Factors of fewer than 2 bits do not exist.
    int n = 0;
    if (qbits >= 2 && pbits > qbits)
        while ((pbits - qbits - 1) / static_cast<unsigned>(n + 1) >= qbits)
            n++;
    if (!n || (mode == 1 && n < 2))
        log_fatal("can't gen prime with pbits=%u qbits=%u\n", pbits, qbits);
    unsigned fbits;
    if (mode == 1) {
        n--;
        fbits = (pbits - 2 * req_qbits - 1) / static_cast<unsigned>(n);
        qbits = pbits - req_qbits - static_cast<unsigned>(n) * fbits;
    } else {
        fbits = (pbits - qbits - 1) / static_cast<unsigned>(n);
        qbits = pbits - static_cast<unsigned>(n) * fbits;
    }
    if (cipher_debug_mode)
        log_debug("gen prime: pbits=%u qbits=%u fbits=%u/%u n=%d\n", pbits, req_qbits, qbits, fbits,
                  n);

    MPI q_factor = mode == 1 ? random_prime(req_qbits, 0, 1) : MPI_NULL;
    MPI q = random_prime(qbits, 0, 1);
    int m = n * 3 + (mode == 1 ? 10 : 5);
    if (m < 25) m = 25;
    MPI *pool = static_cast<MPI *>(m_alloc_clear(static_cast<size_t>(m) * sizeof *pool));
    MPI *factors = static_cast<MPI *>(m_alloc_clear(static_cast<size_t>(n) * sizeof *factors));
    char *perms = nullptr;
    int count1 = 0, count2 = 0; // tries in a row that came out short / long
    MPI prime = MPI_NULL;
    for (;;) {
        if (!perms) {
            for (int i = 0; i < m; i++) {
                mpi_free(pool[i]);
                pool[i] = MPI_NULL;
            }
            perms = static_cast<char *>(m_alloc_clear(static_cast<size_t>(m)));
            first_selection(perms, n, m);
            for (int i = 0; i < n; i++) {
                pool[i] = random_prime(fbits, 0, 1);
                factors[i] = pool[i];
            }
        } else {
            m_out_of_n(perms, n, m);
            if (is_first_selection(perms, n, m)) {
                // Every combination of the pool has been tried.
                m_free(perms);
                perms = nullptr;
                progress('!');
                continue;
            }
            int j = 0;
            for (int i = 0; i < m && j < n; i++) {
                if (!perms[i]) continue;
                if (!pool[i]) pool[i] = random_prime(fbits, 0, 1);
                factors[j++] = pool[i];
            }
            if (j != n) BUG();
        }

        mpi_free(prime);
        prime = product_plus_one(q, q_factor, factors, n);
        unsigned nprime = mpi_bit_count(prime);
        if (nprime < pbits) {
            if (++count1 > 20) {
                count1 = 0;
                qbits++;
                progress('>');
                mpi_free(q);
                q = random_prime(qbits, 0, 1);
                continue;
            }
        } else {
            count1 = 0;
        }
        if (nprime > pbits) {
            if (++count2 > 20) {
                count2 = 0;
                qbits--;
                progress('<');
                mpi_free(q);
                q = random_prime(qbits, 0, 1);
                continue;
            }
        } else {
            count2 = 0;
        }
        if (nprime == pbits && check_assembled_prime(prime)) break;
    }

    if (cipher_debug_mode) {
        progress('\n');
        log_mpidump("prime    : ", prime);
        log_mpidump("factor  q: ", q);
        if (mode == 1) log_mpidump("factor q0: ", q_factor);
        for (int i = 0; i < n; i++)
            log_mpidump("factor pi: ", factors[i]);
        log_debug("bit sizes: prime=%u, q=%u", mpi_bit_count(prime), mpi_bit_count(q));
        if (mode == 1) std::fprintf(stderr, ", q0=%u", mpi_bit_count(q_factor));
        for (int i = 0; i < n; i++)
            std::fprintf(stderr, ", p%d=%u", i, mpi_bit_count(factors[i]));
        progress('\n');
    }

    if (factors_out) {
        MPI *out = static_cast<MPI *>(m_alloc_clear(static_cast<size_t>(n + 2) * sizeof *out));
        int j = 0;
        if (mode == 1) out[j++] = mpi_dup(q_factor);
        for (int i = 0; i < n; i++)
            out[j++] = mpi_dup(factors[i]);
        *factors_out = out;
    }

    if (g) {
        if (mode == 1) BUG();
        // The distinct prime factors of p - 1: the pool factors, q and 2.
        MPI *list = static_cast<MPI *>(m_alloc(static_cast<size_t>(n + 2) * sizeof *list));
        for (int i = 0; i < n; i++)
            list[i] = factors[i];
        list[n] = q;
        list[n + 1] = mpi_new_ui(2);
        MPI pmin1 = mpi_alloc(0), e = mpi_alloc(0), b = mpi_alloc(0);
        mpi_sub_ui(pmin1, prime, 1);
        mpi_assign_ui(g, 2);
        bool generator;
        do {
            mpi_add_ui(g, g, 1);
            if (cipher_debug_mode) {
                log_debug("checking g: ");
                mpi_show(stderr, g, 1);
                progress('\n');
            } else {
                progress('^');
            }
            generator = true;
            for (int i = 0; i < n + 2 && generator; i++) {
                mpi_div_floor(e, pmin1, list[i]);
                mpi_exp_mod(b, g, e, prime);
                if (!mpi_cmp_ui(b, 1)) generator = false;
            }
        } while (!generator);
        mpi_free(list[n + 1]);
        m_free(list);
        mpi_free(pmin1);
        mpi_free(e);
        mpi_free(b);
    }

    if (!cipher_debug_mode) progress('\n');

    for (int i = 0; i < m; i++)
        mpi_free(pool[i]);
    m_free(pool);
    m_free(factors);
    m_free(perms);
    mpi_free(q);
    mpi_free(q_factor);
    return prime;
}
