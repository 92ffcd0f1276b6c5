// The limb-vector routines against GMP, the Montgomery column kernels
// against their portable form, and the allocation behaviour of the
// exponentiation loop.
#include "mpi/mpi-mont.h"
#include "mpi_testutil.h"

#include <vector>

using namespace mpitest;

namespace
{

// Limbs are held least significant first, 32 bits each, so the last element is the top limb.
typedef std::vector<mpi_limb_t> Limbs;

// The vector starts as n zero limbs, so a value shorter than n keeps zeros at its high end.
// mpz_export writes as many limbs as the value has and takes no bound, so n must be at least the
// value's size.
Limbs limbs_of(const Z &z, size_t n)
{
    Limbs v(n, 0);
    size_t count = 0;
    if (mpz_sgn(z.z)) mpz_export(v.data(), &count, -1, 4, 0, 0, z.z);
    return v;
}

// Reading back through GMP drops high zero limbs, so a padded result buffer can be compared with a
// GMP value directly: {5, 0} gives 5.
Z value_of(const mpi_limb_t *p, size_t n)
{
    Z r;
    if (n) mpz_import(r.z, n, -1, 4, 0, 0, p);
    return r;
}

// Runs body once with each word kernel the machine has (the assembly rows
// where the processor has them, and the portable loops).
template <class F> void for_each_kernel(F body)
{
    for (int kernel : {MPIH_KERNEL_BEST, MPIH_KERNEL_PORTABLE}) {
        SCOPED_TRACE(kernel == MPIH_KERNEL_BEST ? "best kernel" : "portable kernel");
        mpih_kernel_override = kernel;
        body();
        mpih_kernel_override = MPIH_KERNEL_BEST;
    }
}

TEST(Mpih, KaratsubaAndBasecaseAgreeWithGmp)
{
    // Up to two levels of Karatsuba's method for products and squares, odd
    // and even word counts, odd limb counts.
    const int top = 4 * KARATSUBA_SQR_WORDS + 9;
    for_each_kernel([&] {
        Rng rng(test_seed() + 10);
        for (int n = 1; n <= top; n++) {
            Z u = rng.magnitude(n), v = rng.magnitude(n), want, sq;
            mpz_mul(want, u, v);
            mpz_mul(sq, u, u);
            Limbs lu = limbs_of(u, static_cast<size_t>(n)),
                  lv = limbs_of(v, static_cast<size_t>(n));
            Limbs prod(static_cast<size_t>(2 * n)), ts(static_cast<size_t>(2 * n));
            mpih_mul_karatsuba(prod.data(), lu.data(), lv.data(), n, ts.data());
            EXPECT_EQ(mpz_cmp(value_of(prod.data(), prod.size()), want), 0) << "karatsuba " << n;
            mpih_sqr_karatsuba(prod.data(), lu.data(), n, ts.data());
            EXPECT_EQ(mpz_cmp(value_of(prod.data(), prod.size()), sq), 0) << "karatsuba sqr " << n;
            mpih_mul_basecase(prod.data(), lu.data(), n, lv.data(), n);
            EXPECT_EQ(mpz_cmp(value_of(prod.data(), prod.size()), want), 0) << "basecase " << n;
            mpih_sqr_basecase(prod.data(), lu.data(), n);
            EXPECT_EQ(mpz_cmp(value_of(prod.data(), prod.size()), sq), 0) << "basecase sqr " << n;
        }
    });
}

TEST(Mpih, UnbalancedProducts)
{
    for_each_kernel([] {
        Rng rng(test_seed() + 11);
        karatsuba_ctx ctx = {};
        for (int it = 0; it < iterations(300); it++) {
            int vn = 1 + rng.size(129);
            int un = vn + rng.size(130 - vn);
            Z u = rng.magnitude(un), v = rng.magnitude(vn), want;
            mpz_mul(want, u, v);
            Limbs lu = limbs_of(u, static_cast<size_t>(un)),
                  lv = limbs_of(v, static_cast<size_t>(vn));
            Limbs prod(static_cast<size_t>(un + vn));
            mpi_limb_t top = mpih_mul(prod.data(), lu.data(), un, lv.data(), vn, &ctx);
            EXPECT_EQ(top, prod.back());
            EXPECT_EQ(mpz_cmp(value_of(prod.data(), prod.size()), want), 0) << un << "x" << vn;
        }
        mpih_release_karatsuba_ctx(&ctx);
    });
}

// Checks mpih_divrem of n by the normalised d against GMP.
void check_divrem(const Z &n, const Z &d, int nn, int dn)
{
    Z q, r;
    mpz_tdiv_qr(q, r, n, d);
    Limbs ln = limbs_of(n, static_cast<size_t>(nn)), ld = limbs_of(d, static_cast<size_t>(dn));
    Limbs lq(static_cast<size_t>(nn - dn + 1));
    lq.back() = mpih_divrem(lq.data(), ln.data(), nn, ld.data(), dn);
    EXPECT_EQ(mpz_cmp(value_of(lq.data(), lq.size()), q), 0)
        << nn << "/" << dn << " n=" << n.hex() << " d=" << d.hex();
    EXPECT_EQ(mpz_cmp(value_of(ln.data(), static_cast<size_t>(dn)), r), 0)
        << nn << "/" << dn << " n=" << n.hex() << " d=" << d.hex();
}

TEST(Mpih, DivremAgreesWithGmp)
{
    for_each_kernel([] {
        Rng rng(test_seed() + 12);
        for (int it = 0; it < iterations(400); it++) {
            int dn = 1 + rng.size(60);
            int nn = dn + rng.size(70);
            Z d = rng.magnitude(dn), n = rng.magnitude(nn);
            mpz_setbit(d, static_cast<mp_bitcnt_t>(32 * dn - 1)); // normalised divisor
            check_divrem(n, d, nn, dn);
        }
    });
}

// The quotient-word steps where the estimate from the top words is not
// the quotient: n = q d - 1 with the divisor's lower words all ones (the
// estimate is q, one too large), and n = d B^2 - r, whose top two words
// are those of d (the quotient word is B - 1); divisors with extreme top
// words; an odd number of quotient limbs, so that a limb step comes first.
TEST(Mpih, DivremCorrectionSteps)
{
    for_each_kernel([] {
        Rng rng(test_seed() + 14);
        const char *tops[] = {"8000000000000000"
                              "0000000000000000",
                              "FFFFFFFFFFFFFFFF"
                              "FFFFFFFFFFFFFFFF",
                              "8000000000000000"
                              "FFFFFFFFFFFFFFFF",
                              "FFFFFFFFFFFFFFFF"
                              "0000000000000000",
                              nullptr};
        for (int dn : {4, 6, 8, 10, 32, 34}) {
            for (int it = 0; it < 12; it++) {
                // d: given or random top words, lower words all ones or random.
                Z d = rng.magnitude(dn);
                mpz_setbit(d, static_cast<mp_bitcnt_t>(32 * dn - 1));
                const char *t = tops[it % 5];
                if (t || it % 2) {
                    Z hi(t ? t
                           : "8000000000000001"
                             "0000000000000000"),
                        lo;
                    mpz_setbit(lo, static_cast<mp_bitcnt_t>(32 * (dn - 4)));
                    mpz_sub_ui(lo, lo, 1);
                    if (it % 3 == 0) mpz_tdiv_r_2exp(lo, rng.magnitude(dn - 4), 32 * (dn - 4));
                    mpz_mul_2exp(d, hi, static_cast<mp_bitcnt_t>(32 * (dn - 4)));
                    mpz_add(d, d, lo);
                }
                for (int extra : {2, 3, 5, 8}) {
                    int nn = dn + extra;
                    Z q = rng.magnitude(extra), n;
                    mpz_mul(n, q, d);
                    mpz_sub_ui(n, n, 1);
                    if (mpz_sizeinbase(n, 2) <= static_cast<size_t>(32 * nn))
                        check_divrem(n, d, nn, dn);
                    Z bb, r = rng.magnitude(1 + rng.below(2));
                    mpz_mul_2exp(bb, d, 64);
                    mpz_sub(n, bb, r);
                    check_divrem(n, d, nn, dn);
                }
            }
        }
    });
}

TEST(Mpih, ShiftsAndSingleLimbs)
{
    Rng rng(test_seed() + 13);
    for (int it = 0; it < iterations(200); it++) {
        int n = 1 + rng.below(40);
        unsigned cnt = 1 + static_cast<unsigned>(rng.below(31));
        Z u = rng.magnitude(n);
        Limbs lu = limbs_of(u, static_cast<size_t>(n)), out(static_cast<size_t>(n) + 1);
        out[static_cast<size_t>(n)] = mpih_lshift(out.data(), lu.data(), n, cnt);
        Z want;
        mpz_mul_2exp(want, u, cnt);
        EXPECT_EQ(mpz_cmp(value_of(out.data(), out.size()), want), 0);
        mpi_limb_t low = mpih_rshift(out.data(), lu.data(), n, cnt);
        mpz_tdiv_q_2exp(want, u, cnt);
        EXPECT_EQ(mpz_cmp(value_of(out.data(), static_cast<size_t>(n)), want), 0);
        EXPECT_EQ(low >> (32 - cnt), lu[0] & ((1u << cnt) - 1));

        mpi_limb_t d = rng.limb() | 1;
        Limbs q(static_cast<size_t>(n));
        mpi_limb_t rem = mpih_divmod_1(q.data(), lu.data(), n, d);
        EXPECT_EQ(rem, mpz_fdiv_ui(u, d));
        EXPECT_EQ(mpih_mod_1(lu.data(), n, d), rem);
        Z zq;
        mpz_fdiv_q_ui(zq, u, d);
        EXPECT_EQ(mpz_cmp(value_of(q.data(), q.size()), zq), 0);
    }
}

// The machine's column kernels and the portable ones give the same sums.
TEST(Mpih, MontgomeryColumnsMatchPortableCode)
{
    Rng rng(test_seed() + 14);
    for (int it = 0; it < 300; it++) {
        int count = rng.below(40);
        // b and m are passed from index 40, their last element, which leaves 40 elements below the
        // pointer; the vectors must stay longer than the largest count.
        std::vector<mpi_dlimb_t> a(41), b(41), q(41), m(41);
        // A 0 from below(3) gives an all-ones word, which makes for large products and many
        // carries.
        for (auto *v : {&a, &b, &q, &m})
            for (auto &x : *v)
                x = rng.below(3) ? rng.next() : ~static_cast<mpi_dlimb_t>(0);
        mpi_dlimb_t t1[3] = {rng.next(), rng.next(), rng.next() >> 8}, t2[3];
        // Both kernels need the same starting sum. The second pair of calls goes on from the sums
        // of the first.
        std::copy(t1, t1 + 3, t2);
        mont_column1(t1, a.data(), b.data() + 40, count);
        mont_column1_c(t2, a.data(), b.data() + 40, count);
        EXPECT_TRUE(std::equal(t1, t1 + 3, t2)) << count;
        mont_column2(t1, a.data(), b.data() + 40, q.data(), m.data() + 40, count);
        mont_column2_c(t2, a.data(), b.data() + 40, q.data(), m.data() + 40, count);
        EXPECT_TRUE(std::equal(t1, t1 + 3, t2)) << count;
    }
}

// Limb-space allocations of one exponentiation, for exponents of the given
// bit length (top and bottom bits set).
unsigned long allocations(int mlimbs, bool odd, unsigned ebits, bool binary)
{
    // The seed is fixed and the modulus and base are drawn before the exponent, so calls that
    // differ in ebits alone use the same modulus and base.
    Rng rng(77);
    Z m = rng.magnitude(mlimbs), b = rng.magnitude(mlimbs), e;
    mpz_setbit(m, static_cast<mp_bitcnt_t>(32 * mlimbs - 1));
    if (odd)
        mpz_setbit(m, 0);
    else
        mpz_clrbit(m, 0);
    for (unsigned i = 0; i < ebits; i++)
        if (i == 0 || i + 1 == ebits || rng.coin()) mpz_setbit(e, i);
    // The operands and the result are allocated before the counter is read, so they stay out of
    // the difference.
    MPI mb = new_mpi(b), me = new_mpi(e), mm = new_mpi(m),
        r = mpi_alloc(static_cast<unsigned>(mlimbs));
    unsigned long before = mpi_limb_alloc_count;
    if (binary)
        mpi_exp_mod_binary(r, mb, me, mm);
    else
        mpi_exp_mod(r, mb, me, mm);
    // The count is taken before the result is converted and checked.
    unsigned long n = mpi_limb_alloc_count - before;
    Z want;
    mpz_powm(want, b, e, m);
    EXPECT_EQ(mpz_cmp(to_z(r), want), 0);
    for (MPI x : {mb, me, mm, r})
        mpi_free(x);
    return n;
}

// The loop allocates nothing: the count does not grow with the exponent.
TEST(MpiExpAllocation, NothingInsideTheLoop)
{
    struct Case {
        int mlimbs;
        bool odd, binary;
    } cases[] = {{32, true, false},
                 {32, false, false},
                 {32, true, true},
                 {5, true, false},
                 {17, false, false}};
    for (const auto &c : cases) {
        // The two exponents have 40 and 1024 bits, so one allocation per exponent bit or limb
        // would make the counts differ.
        unsigned long small = allocations(c.mlimbs, c.odd, 40, c.binary);
        unsigned long large = allocations(c.mlimbs, c.odd, 1024, c.binary);
        EXPECT_EQ(small, large) << c.mlimbs << (c.odd ? " odd" : " even")
                                << (c.binary ? " binary" : "");
        // Equal counts could still both be high, so the total is bounded too.
        EXPECT_LT(large, 12u);
    }
}

} // namespace
