// Prime generation against GMP: every prime has exactly the size asked for
// and passes mpz_probab_prime_p; Lim-Lee primes have the stated structure
// and generator; the sizes that cannot work end the program; the
// combinations of the factor pool are all visited.
#include "cipher/primegen.h"
#include "cipher/progress_testutil.h"
#include "cipher/pubkey.h"
#include "mpi/mpi_testutil.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using mpitest::new_mpi;
using mpitest::to_z;
using mpitest::Z;

bool gmp_prime(MPI a)
{
    Z z = to_z(a);
    return mpz_probab_prime_p(z, 40) > 0;
}

// A random prime of `bits` bits from GMP (top bit set).
Z gmp_random_prime(gmp_randstate_t state, unsigned bits)
{
    Z z;
    mpz_urandomb(z, state, bits);
    mpz_setbit(z, bits - 1);
    mpz_nextprime(z, z);
    return z;
}

std::string upper_hex(const Z &z)
{
    std::string s = z.hex();
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return std::toupper(c); });
    return s;
}

bool only_progress(const std::string &s, const char *allowed)
{
    return s.find_first_not_of(allowed) == std::string::npos;
}

TEST(Primegen, RandomPrimesHaveTheSizeAskedFor)
{
    const struct {
        unsigned nbits;
        int reps;
    } sizes[] = {{2, 10},  {3, 10},  {4, 10},  {5, 10},  {8, 20},  {12, 20},  {13, 20},
                 {14, 20}, {16, 10}, {17, 10}, {31, 10}, {32, 10}, {33, 10},  {64, 5},
                 {100, 5}, {160, 5}, {255, 3}, {256, 3}, {512, 2}, {1024, 1}, {1025, 1}};
    for (const auto &s : sizes) {
        for (int i = 0; i < s.reps; i++) {
            SCOPED_TRACE(s.nbits);
            int secret = i % 2;
            testing::internal::CaptureStderr();
            MPI p = random_prime(s.nbits, secret, i % 3 == 2 ? 2 : 1);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(mpi_bit_count(p), s.nbits);
            EXPECT_TRUE(gmp_prime(p)) << to_z(p).hex();
            EXPECT_EQ(mpi_is_secure(p), secret != 0);
            EXPECT_TRUE(only_progress(err, ".:+")) << err;
            mpi_free(p);
        }
    }
}

TEST(Primegen, SmallSizesReachEveryPrime)
{
    // 3 bits: 5 and 7; 4 bits: 11 and 13. Each is found from about half of
    // the start values, so 60 draws miss one with probability 2^-59.
    for (unsigned nbits : {3u, 4u}) {
        std::set<unsigned long> seen;
        for (int i = 0; i < 60; i++) {
            testing::internal::CaptureStderr();
            MPI p = random_prime(nbits, 0, 0);
            testing::internal::GetCapturedStderr();
            seen.insert(p->limbs[0]);
            mpi_free(p);
        }
        std::set<unsigned long> want =
            nbits == 3 ? std::set<unsigned long>{5, 7} : std::set<unsigned long>{11, 13};
        EXPECT_EQ(seen, want);
    }
}

TEST(Primegen, PublicAndSecretPrimesEndTheLine)
{
    testing::internal::CaptureStderr();
    MPI a = make_public_prime(256);
    MPI b = make_secret_prime(256);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(mpi_is_secure(a));
    EXPECT_TRUE(mpi_is_secure(b));
    EXPECT_TRUE(gmp_prime(a) && gmp_prime(b));
    EXPECT_EQ(mpi_bit_count(a), 256u);
    EXPECT_EQ(mpi_bit_count(b), 256u);
    // Five "+" for the prime found, then the newline, for each.
    std::string lines[2];
    EXPECT_TRUE(progresstest::split_lines(err, 2, lines) &&
                progresstest::progress_line(lines[0], ".:+", '+', 5) &&
                progresstest::progress_line(lines[1], ".:+", '+', 5))
        << err;
    mpi_free(a);
    mpi_free(b);
}

// Base-2 strong pseudoprimes (OEIS A001262) and a Carmichael number
// 13537 * 27073 * 40609 that is one as well; only the random bases can
// tell them from primes.
const unsigned long strong_pseudoprimes[] = {2047, 3277, 4033, 4681, 8321, 15841, 29341};
const char *const carmichael = "D8924C7A941"; // 14882678745409

TEST(Primegen, RabinMillerAgreesWithGmp)
{
    std::string progress;
    testing::internal::CaptureStderr();
    for (unsigned long n = 5; n < 30000; n += 2) {
        if (std::find(std::begin(strong_pseudoprimes), std::end(strong_pseudoprimes), n) !=
            std::end(strong_pseudoprimes))
            continue;
        MPI a = mpi_new_ui(static_cast<uint32_t>(n));
        int count = 0;
        bool prime = probable_prime_test(a, 5, &count);
        Z z(static_cast<long>(n));
        bool want = mpz_probab_prime_p(z, 40) > 0;
        EXPECT_EQ(prime, want) << n;
        // A prime passes all five rounds; these composites fail the first.
        EXPECT_EQ(count, want ? 5 : 1) << n;
        if (want) progress += "+++++";
        mpi_free(a);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), progress);
}

// How often `what` stands in `text` (the MPI allocation trace names each
// allocation by kind).
int trace_lines(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

TEST(Primegen, TestOfASecretCandidateWorksInSecureMemory)
{
    // n - 1 and its odd part are as secret as n itself: with a secure n the
    // test makes no MPI in ordinary memory; with an ordinary n it may.
    Z z;
    mpz_ui_pow_ui(z, 2, 521);
    mpz_sub_ui(z, z, 1); // the Mersenne prime 2^521 - 1
    for (int secure : {1, 0}) {
        SCOPED_TRACE(secure);
        MPI n = new_mpi(z);
        if (secure) mpi_make_secure(n);
        int count = 0;
        mpi_debug_mode = 1;
        testing::internal::CaptureStderr();
        bool prime = probable_prime_test(n, 5, &count);
        std::string err = testing::internal::GetCapturedStderr();
        mpi_debug_mode = 0;
        EXPECT_TRUE(prime);
        EXPECT_EQ(count, 5);
        EXPECT_EQ(trace_lines(err, "mpi_alloc(") == 0, secure == 1) << err;
        EXPECT_EQ(trace_lines(err, "mpi_alloc_secure(") > 0, secure == 1) << err;
        mpi_free(n);
    }
}

TEST(Primegen, RandomBasesCatchStrongPseudoprimes)
{
    std::vector<MPI> cases;
    for (unsigned long n : strong_pseudoprimes)
        cases.push_back(mpi_new_ui(static_cast<uint32_t>(n)));
    cases.push_back(new_mpi(Z(carmichael)));
    for (MPI a : cases) {
        SCOPED_TRACE(to_z(a).hex());
        int rejected = 0, count = 0;
        for (int i = 0; i < 20; i++) {
            testing::internal::CaptureStderr();
            rejected += !probable_prime_test(a, 5, &count);
            std::string err = testing::internal::GetCapturedStderr();
            ASSERT_EQ(err.substr(0, 1), "+"); // base 2 is fooled
        }
        // At most a quarter of the bases lie: all 80 random rounds lying
        // has probability below 2^-160.
        EXPECT_GE(rejected, 1);
        mpi_free(a);
    }
}

TEST(Primegen, AssembledPrimesAreChecked)
{
    gmp_randstate_t state;
    gmp_randinit_default(state);
    gmp_randseed_ui(state, 8);
    for (unsigned bits : {64u, 512u, 1024u}) {
        Z p = gmp_random_prime(state, bits), q = gmp_random_prime(state, bits);
        MPI mp = new_mpi(p);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(check_assembled_prime(mp));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "+++++");
        // A product of two large primes fails Rabin-Miller, which shows ".".
        Z pq;
        mpz_mul(pq, p, q);
        MPI mpq = new_mpi(pq);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(check_assembled_prime(mpq));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), ".");
        // A small factor is found by trial division, silently.
        for (unsigned long f : {3ul, 4999ul}) {
            Z pf;
            mpz_mul_ui(pf, p, f);
            mpz_add_ui(pf, pf, 0);
            MPI mpf = new_mpi(pf);
            testing::internal::CaptureStderr();
            EXPECT_FALSE(check_assembled_prime(mpf));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            mpi_free(mpf);
        }
        mpi_free(mp);
        mpi_free(mpq);
    }
    MPI c = new_mpi(Z(carmichael));
    int rejected = 0;
    for (int i = 0; i < 5; i++) {
        testing::internal::CaptureStderr();
        rejected += !check_assembled_prime(c);
        testing::internal::GetCapturedStderr();
    }
    EXPECT_GE(rejected, 1);
    mpi_free(c);
    gmp_randclear(state);
}

std::string flags_text(const std::vector<char> &f)
{
    std::string s;
    for (char c : f)
        s += c ? '1' : '0';
    return s;
}

TEST(Primegen, OneOutOfThreeCycles)
{
    std::vector<char> f = {1, 0, 0};
    std::vector<std::string> seen;
    for (int i = 0; i < 3; i++) {
        m_out_of_n(f.data(), 1, 3);
        seen.push_back(flags_text(f));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"010", "001", "100"}));
}

unsigned long binomial(int m, int k)
{
    unsigned long r = 1;
    for (int i = 1; i <= k; i++)
        r = r * static_cast<unsigned long>(m - k + i) / static_cast<unsigned long>(i);
    return r;
}

TEST(Primegen, EveryCombinationOnceThenTheFirstAgain)
{
    const struct {
        int k, m;
    } cases[] = {{1, 2},  {1, 5},  {1, 25}, {2, 3},   {2, 4},  {2, 5},  {3, 5},
                 {3, 6},  {3, 7},  {4, 7},  {4, 9},   {2, 25}, {3, 25}, {5, 12},
                 {6, 12}, {7, 13}, {9, 10}, {24, 25}, {4, 26}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << " of " << c.m);
        std::vector<char> f(static_cast<size_t>(c.m));
        for (int i = 0; i < c.k; i++)
            f[static_cast<size_t>(i)] = 1;
        const std::string first = flags_text(f);
        std::set<std::string> seen = {first};
        const unsigned long total = binomial(c.m, c.k);
        for (unsigned long step = 1; step <= total; step++) {
            std::vector<char> before = f;
            m_out_of_n(f.data(), c.k, c.m);
            int cleared = 0, set = 0, count = 0;
            for (size_t i = 0; i < f.size(); i++) {
                cleared += before[i] && !f[i];
                set += !before[i] && f[i];
                count += f[i] != 0;
            }
            ASSERT_EQ(count, c.k) << flags_text(f);
            ASSERT_EQ(cleared, 1) << flags_text(before) << " -> " << flags_text(f);
            ASSERT_EQ(set, 1) << flags_text(before) << " -> " << flags_text(f);
            if (step < total) {
                ASSERT_TRUE(seen.insert(flags_text(f)).second) << "again: " << flags_text(f);
            }
        }
        EXPECT_EQ(seen.size(), total);
        EXPECT_EQ(flags_text(f), first);
    }
}

TEST(Primegen, NoCombinationToMove)
{
    for (auto [k, m] : {std::pair{0, 4}, {4, 4}, {5, 4}, {0, 0}}) {
        std::vector<char> f = {1, 0, 1, 1};
        m_out_of_n(f.data(), k, m);
        EXPECT_EQ(flags_text(f), "1011");
    }
}

TEST(PrimegenDeathTest, SelectionWithoutItsFlags)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<char> none(5), two = {1, 1, 0, 0, 0};
    EXPECT_DEATH(m_out_of_n(none.data(), 1, 5), "Ohhhh jeeee: .*m_out_of_n");
    EXPECT_DEATH(m_out_of_n(two.data(), 3, 5), "Ohhhh jeeee: .*m_out_of_n");
}

// The values of the debug dumps "<label><hex>" by label, in order.
std::vector<std::string> dumped(const std::string &err, const std::string &label)
{
    std::vector<std::string> out;
    std::regex re(": " + label + "([0-9A-F]+)\n");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back((*it)[1]);
    return out;
}

struct elg_prime_case {
    int mode;
    unsigned pbits, qbits;
    int n;         // factors after the first one (q)
    unsigned qlen; // the size of q at the start
    unsigned fbits;
    bool generator;
};

class ElgPrime : public testing::TestWithParam<elg_prime_case>
{
};

// p - 1 = 2 q (q0) p1 ... pn with every factor a prime of its size; the
// first factor q, which the debug dump shows, starts at qlen bits and
// changes by one bit after 20 tries in a row of the wrong length.
TEST_P(ElgPrime, StructureAndGenerator)
{
    const elg_prime_case c = GetParam();
    MPI g = c.generator ? mpi_alloc(1) : MPI_NULL;
    MPI *factors = nullptr;
    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    MPI p = generate_elg_prime(c.mode, c.pbits, c.qbits, g, &factors);
    std::string err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;

    char line[128];
    std::snprintf(line, sizeof line, "DBG: gen prime: pbits=%u qbits=%u fbits=%u/%u n=%d\n",
                  c.pbits, c.qbits, c.qlen, c.fbits, c.n);
    EXPECT_NE(err.find(line), std::string::npos) << err.substr(0, 300);

    EXPECT_EQ(mpi_bit_count(p), c.pbits);
    EXPECT_TRUE(gmp_prime(p));
    std::vector<std::string> q = dumped(err, "factor  q: ");
    std::vector<std::string> q0 = dumped(err, "factor q0: ");
    std::vector<std::string> pi = dumped(err, "factor pi: ");
    ASSERT_EQ(dumped(err, "prime    : "), std::vector<std::string>{upper_hex(to_z(p))});
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(q0.size(), c.mode == 1 ? 1u : 0u);
    ASSERT_EQ(pi.size(), static_cast<size_t>(c.n));

    // The handed-out factors are copies of the dumped ones: the pool
    // factors (mode 0), or q0 followed by them (mode 1); then none.
    std::vector<std::string> want = q0;
    want.insert(want.end(), pi.begin(), pi.end());
    ASSERT_NE(factors, nullptr);
    size_t nf = 0;
    while (factors[nf])
        nf++;
    ASSERT_EQ(nf, want.size());
    Z product(2L);
    std::vector<Z> primes = {Z(2L), Z(q[0].c_str())};
    for (size_t i = 0; i < nf; i++) {
        Z f = to_z(factors[i]);
        EXPECT_EQ(upper_hex(f), want[i]);
        EXPECT_TRUE(mpz_probab_prime_p(f, 40));
        EXPECT_EQ(mpi_bit_count(factors[i]), c.mode == 1 && i == 0 ? c.qbits : c.fbits);
        mpz_mul(product, product, f);
        primes.push_back(f);
    }
    Z zq(q[0].c_str());
    EXPECT_TRUE(mpz_probab_prime_p(zq, 40));
    // Each ">" made q one bit longer, each "<" one bit shorter.
    long longer = std::count(err.begin(), err.end(), '>');
    long shorter = std::count(err.begin(), err.end(), '<');
    EXPECT_EQ(static_cast<long>(mpz_sizeinbase(zq, 2)),
              static_cast<long>(c.qlen) + longer - shorter);
    mpz_mul(product, product, zq);
    mpz_add_ui(product, product, 1);
    EXPECT_EQ(mpz_cmp(product, to_z(p)), 0) << "p - 1 is not 2 q (q0) p1 ... pn";

    if (g) {
        // g generates the whole group: g^((p-1)/f) != 1 for each prime f of
        // p - 1; and every candidate from 3 up to g fails that test.
        Z zp = to_z(p), pm1, e, r;
        mpz_sub_ui(pm1, zp, 1);
        auto is_generator = [&](unsigned long cand) {
            Z zc(static_cast<long>(cand));
            for (Z &f : primes) {
                mpz_divexact(e, pm1, f);
                mpz_powm(r, zc, e, zp);
                if (!mpz_cmp_ui(r.z, 1)) return false;
            }
            return true;
        };
        ASSERT_EQ(g->nlimbs, 1);
        unsigned long zg = g->limbs[0];
        EXPECT_TRUE(is_generator(zg));
        for (unsigned long cand = 3; cand < zg; cand++)
            EXPECT_FALSE(is_generator(cand)) << cand;
        EXPECT_NE(err.find("DBG: checking g: " + upper_hex(to_z(g)) + "\n"), std::string::npos);
    }
    for (size_t i = 0; i < nf; i++)
        mpi_free(factors[i]);
    m_free(factors);
    mpi_free(p);
    mpi_free(g);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ElgPrime,
                         testing::Values(elg_prime_case{0, 512, 160, 2, 162, 175, false},
                                         elg_prime_case{0, 512, 160, 2, 162, 175, true},
                                         elg_prime_case{1, 512, 160, 1, 161, 191, false},
                                         elg_prime_case{1, 1024, 160, 4, 164, 175, false},
                                         elg_prime_case{0, 1024, 160, 5, 164, 172, true},
                                         elg_prime_case{1, 481, 160, 1, 161, 160, false},
                                         elg_prime_case{0, 321, 160, 1, 161, 160, true},
                                         elg_prime_case{0, 200, 16, 11, 24, 16, true}));

TEST(Primegen, ProgressWithoutDebugging)
{
    MPI g = mpi_alloc(1);
    testing::internal::CaptureStderr();
    MPI p = generate_elg_prime(0, 384, 120, g, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mpi_bit_count(p), 384u);
    // Progress characters, at least one "^" per generator candidate from 3
    // up to g, and the newline at the end.
    std::string line;
    EXPECT_TRUE(progresstest::split_lines(err, 1, &line) &&
                progresstest::progress_line(line, ".:+!<>", '^', 1))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '^'), static_cast<long>(g->limbs[0] - 2));
    mpi_free(p);
    mpi_free(g);
}

TEST(PrimegenDeathTest, SizesThatCannotWork)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int mode;
        unsigned pbits, qbits;
    } cases[] = {
        {1, 400, 160}, // one factor before lowering
        {1, 480, 160}, {0, 320, 160}, {0, 160, 512}, {0, 512, 0}, {0, 512, 1}, {1, 0, 0},
    };
    for (const auto &c : cases) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "fatal: can't gen prime with pbits=%u qbits=%u\n", c.pbits,
                      c.qbits);
        EXPECT_EXIT(generate_elg_prime(c.mode, c.pbits, c.qbits, MPI_NULL, nullptr),
                    testing::ExitedWithCode(2), msg);
    }
    MPI g = mpi_alloc(1);
    EXPECT_DEATH(generate_elg_prime(1, 512, 160, g, nullptr), "Ohhhh jeeee: .*this is a bug");
    mpi_free(g);
}

} // namespace
