// Key-pair generation of ElGamal and DSA through the registry, checked with
// GMP (primes, group structure, y = g^x) and by the independent script
// (signatures and encryptions made with the new keys).
#include "cipher/pubkey.h"
#include "cipher/progress_testutil.h"
#include "cipher/pubkey_testutil.h"
#include "mpi/mpi_testutil.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <unistd.h>

namespace
{

using mpitest::to_z;
using mpitest::Z;

// GMP answers 2 for a certain prime, 1 for a probable one and 0 for a composite, so both kinds of
// prime pass.
bool gmp_prime(const Z &z)
{
    return mpz_probab_prime_p(z, 40) > 0;
}

// The list ends with a null entry, and the caller owns the entries as well as the array. A null
// list is accepted.
void free_factors(MPI *factors)
{
    if (!factors) return;
    for (MPI *f = factors; *f; f++)
        mpi_free(*f);
    m_free(factors);
}

// Gives an MPI of exactly `bits` bits, which must be at least 1 because bit `bits - 1` is always
// set. Below that only every 31st bit is left to chance: for 160 bits these are 0, 31, 62, 93, 124
// and 155, with bit 159 certain.
MPI random_value(unsigned bits)
{
    MPI a = mpi_alloc(0);
    for (unsigned i = 0; i < bits; i += 31)
        if (std::rand() & 1) mpi_set_bit(a, i);
    mpi_set_bit(a, bits - 1);
    return a;
}

class ElgKeygen : public testing::TestWithParam<std::pair<int, unsigned>>
{
};

// skey comes back as p, g, y, x. The public key is the front part of it, which is why skey itself
// is later passed where a public key is wanted.
TEST_P(ElgKeygen, KeyHasTheStatedStructure)
{
    const int algo = GetParam().first;
    const unsigned nbits = GetParam().second;
    MPI skey[4] = {}, *factors = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pubkey_generate(algo, nbits, skey, &factors), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line;
    // split_lines has to run first because it fills `line`. At least one '^' must close the run:
    // ".+^^\n" would pass, ".+\n" would not.
    EXPECT_TRUE(progresstest::split_lines(err, 1, &line) &&
                progresstest::progress_line(line, ".:+!<>", '^', 1))
        << err;

    Z p = to_z(skey[0]), g = to_z(skey[1]), y = to_z(skey[2]), x = to_z(skey[3]);
    EXPECT_EQ(mpi_bit_count(skey[0]), nbits);
    EXPECT_TRUE(gmp_prime(p));
    EXPECT_TRUE(mpi_is_secure(skey[3]));
    EXPECT_FALSE(mpi_is_secure(skey[0]));
    // 0 < x < p - 1 and y = g^x mod p.
    Z pm1, r;
    mpz_sub_ui(pm1, p, 1);
    EXPECT_GT(mpz_sgn(x.z), 0);
    EXPECT_LT(mpz_cmp(x, pm1), 0);
    mpz_powm(r, g, x, p);
    EXPECT_EQ(mpz_cmp(r, y), 0);
    // The factors divide p - 1, and what is left is 2 q with q a prime.
    ASSERT_NE(factors, nullptr);
    // A copy, because p - 1 is needed again for the exponents below. Dividing the shrinking rest
    // means that a prime listed twice has to divide p - 1 twice.
    Z rest(pm1);
    int n = 0;
    for (MPI *f = factors; *f; f++, n++) {
        Z zf = to_z(*f);
        EXPECT_TRUE(gmp_prime(zf));
        EXPECT_TRUE(mpz_divisible_p(rest, zf));
        mpz_divexact(rest, rest, zf);
    }
    EXPECT_GE(n, 1);
    EXPECT_TRUE(mpz_divisible_ui_p(rest, 2));
    mpz_divexact_ui(rest, rest, 2);
    EXPECT_TRUE(gmp_prime(rest));
    // g generates the group: no prime factor f gives g^((p-1)/f) = 1.
    auto order_below = [&](const Z &f) {
        // True when the order of g divides (p - 1) / f. With p = 23, g = 5 gives 5^2 = 2 and 5^11
        // = 22, neither of them 1, so 5 generates the group; g = 2 gives 2^11 = 1 and does not.
        Z e;
        mpz_divexact(e, pm1, f);
        mpz_powm(r, g, e, p);
        return mpz_cmp_ui(r.z, 1) == 0;
    };
    for (MPI *f = factors; *f; f++)
        EXPECT_FALSE(order_below(to_z(*f)));
    // `rest` has been halved down to q by now; q and 2 are the prime factors of p - 1 that the
    // list leaves out.
    EXPECT_FALSE(order_below(rest));
    EXPECT_FALSE(order_below(Z(2L)));

    EXPECT_EQ(pubkey_check_secret_key(algo, skey), 0);
    EXPECT_EQ(pubkey_nbits(algo, skey), nbits);
    // Another x with the same p, g and y breaks y = g^x. The first three MPIs are borrowed from
    // skey, so only the last is freed here.
    MPI wrong[4] = {skey[0], skey[1], skey[2], mpi_new_ui(2)};
    EXPECT_EQ(pubkey_check_secret_key(algo, wrong), VEKERR_BAD_SECRET_KEY);
    mpi_free(wrong[3]);

    // A signature and an encryption with the new key, for the script.
    char path[] = "/tmp/srlm-keygen-XXXXXX";
    // mkstemp writes the chosen name into `path`, which the checker and unlink then use. fdopen
    // takes over the descriptor, so the one fclose ends both.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *out = fdopen(fd, "w");
    // Eight bits shorter than p and therefore below it: 376 bits for a 384-bit key.
    MPI data = random_value(nbits - 8);
    MPI enc[2] = {}, sig[2] = {};
    ASSERT_EQ(pubkey_encrypt(algo, enc, data, skey), 0);
    ASSERT_EQ(pubkey_sign(algo, sig, data, skey), 0);
    std::fprintf(out, "[ELG-ENC]\n");
    pktest::write_values(out, {{"P", skey[0]},
                               {"G", skey[1]},
                               {"Y", skey[2]},
                               {"X", skey[3]},
                               {"M", data},
                               {"A", enc[0]},
                               {"B", enc[1]}});
    std::fprintf(out, "\n[ELG-SIG]\n");
    pktest::write_values(out, {{"P", skey[0]},
                               {"G", skey[1]},
                               {"Y", skey[2]},
                               {"H", data},
                               {"A", sig[0]},
                               {"B", sig[1]}});
    // Closing flushes the buffered text, which must be in the file before the checker reads it.
    std::fclose(out);
    std::string report;
    EXPECT_EQ(pktest::run_checker(path, &report), 0) << report;
    // The count shows that the checker read both sections, which its exit code alone would not.
    EXPECT_NE(report.find("2 vectors"), std::string::npos) << report;
    unlink(path);
    for (MPI a : {data, enc[0], enc[1], sig[0], sig[1]})
        mpi_free(a);
    for (MPI a : skey)
        mpi_free(a);
    free_factors(factors);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ElgKeygen,
                         testing::Values(std::pair{20, 384u}, std::pair{16, 512u},
                                         std::pair{20, 768u}, std::pair{16, 1024u}));

class DsaKeygen : public testing::TestWithParam<unsigned>
{
};

TEST_P(DsaKeygen, KeyHasTheStatedStructure)
{
    const unsigned nbits = GetParam();
    MPI skey[5] = {}, *factors = nullptr;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pubkey_generate(17, nbits, skey, &factors), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string line;
    // No tail is passed here, so a '^' anywhere in the DSA run fails the check.
    EXPECT_TRUE(progresstest::split_lines(err, 1, &line) &&
                progresstest::progress_line(line, ".:+!<>"))
        << err;

    Z p = to_z(skey[0]), q = to_z(skey[1]), g = to_z(skey[2]), y = to_z(skey[3]);
    Z x = to_z(skey[4]), r, pm1;
    EXPECT_EQ(mpi_bit_count(skey[0]), nbits);
    EXPECT_EQ(mpi_bit_count(skey[1]), 160u);
    EXPECT_TRUE(gmp_prime(p));
    EXPECT_TRUE(gmp_prime(q));
    EXPECT_TRUE(mpi_is_secure(skey[4]));
    mpz_sub_ui(pm1, p, 1);
    EXPECT_TRUE(mpz_divisible_p(pm1, q));
    // g has order q: g != 1 and g^q = 1.
    EXPECT_NE(mpz_cmp_ui(g.z, 1), 0);
    // As q is prime, g^q = 1 with g != 1 leaves q as the only possible order. For p = 23, q = 11,
    // g = 2: 2^11 = 2048 = 89 * 23 + 1.
    mpz_powm(r, g, q, p);
    EXPECT_EQ(mpz_cmp_ui(r.z, 1), 0);
    // 0 < x < q - 1 and y = g^x mod p.
    Z qm1;
    mpz_sub_ui(qm1, q, 1);
    EXPECT_GT(mpz_sgn(x.z), 0);
    EXPECT_LT(mpz_cmp(x, qm1), 0);
    mpz_powm(r, g, x, p);
    EXPECT_EQ(mpz_cmp(r, y), 0);
    // The first factor handed out is q.
    ASSERT_NE(factors, nullptr);
    ASSERT_NE(factors[0], nullptr);
    EXPECT_EQ(mpi_cmp(factors[0], skey[1]), 0);

    EXPECT_EQ(pubkey_check_secret_key(17, skey), 0);
    EXPECT_EQ(pubkey_nbits(17, skey), nbits);

    char path[] = "/tmp/srlm-keygen-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *out = fdopen(fd, "w");
    std::fprintf(out, "[DSA]\n");
    // The public values are written once; the three signatures that follow, parted by blank lines,
    // share them.
    pktest::write_values(out, {{"P", skey[0]}, {"Q", skey[1]}, {"G", skey[2]}, {"Y", skey[3]}});
    std::fprintf(out, "\n");
    for (int i = 0; i < 3; i++) {
        MPI h = random_value(160), sig[2] = {};
        ASSERT_EQ(pubkey_sign(17, sig, h, skey), 0);
        pktest::write_values(out, {{"H", h}, {"R", sig[0]}, {"S", sig[1]}});
        std::fprintf(out, "\n");
        for (MPI a : {h, sig[0], sig[1]})
            mpi_free(a);
    }
    std::fclose(out);
    std::string report;
    EXPECT_EQ(pktest::run_checker(path, &report), 0) << report;
    EXPECT_NE(report.find("3 vectors"), std::string::npos) << report;
    unlink(path);
    for (MPI a : skey)
        mpi_free(a);
    free_factors(factors);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DsaKeygen, testing::Values(512u, 768u, 1024u));

TEST(KeygenDebug, ChoicesAreDumped)
{
    MPI skey[5] = {};
    // The flag is global to the process, so it is put back to 0 as soon as the output has been
    // taken.
    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pubkey_generate(17, 512, skey, nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;
    EXPECT_NE(err.find("DBG: gen prime: pbits=512 qbits=160 fbits=161/191 n=1\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(err, std::regex("DBG: choosing a random x \\.+\n")));
    const char *labels[] = {"dsa  p= ", "dsa  q= ", "dsa  g= ", "dsa  y= ", "dsa  x= "};
    // The dump must show the values of this very key, in upper-case digits and up to the end of
    // the line: 0x1af has to appear as 1AF.
    for (int i = 0; i < 5; i++) {
        std::string hex = to_z(skey[i]).hex();
        for (char &c : hex)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        EXPECT_NE(err.find(labels[i] + hex + "\n"), std::string::npos) << labels[i];
    }
    for (MPI a : skey)
        mpi_free(a);

    MPI ekey[4] = {};
    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(pubkey_generate(16, 384, ekey, nullptr), 0);
    err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;
    EXPECT_NE(err.find("DBG: gen prime: pbits=384 qbits=120 fbits=122/131 n=2\n"),
              std::string::npos);
    EXPECT_TRUE(std::regex_search(err, std::regex("DBG: choosing a random x \\.+\n")));
    for (const char *label : {"elg  p= ", "elg  g= ", "elg  y= ", "elg  x= "})
        EXPECT_NE(err.find(label), std::string::npos) << label;
    for (MPI a : ekey)
        mpi_free(a);
}

TEST(KeygenDeathTest, DsaSizesOutsideTheRange)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 511 and 1025 are the nearest sizes outside the range. The abort happens in a child process,
    // so skey stays empty here and nothing has to be freed.
    for (unsigned nbits : {511u, 1025u, 2048u, 0u}) {
        MPI skey[5] = {};
        EXPECT_DEATH(pubkey_generate(17, nbits, skey, nullptr),
                     "Ohhhh jeeee: Assertion \"nbits >= 512 && nbits <= 1024\" in generate_key "
                     "failed");
    }
}

} // namespace
