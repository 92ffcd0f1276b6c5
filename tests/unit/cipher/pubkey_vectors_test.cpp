// ElGamal and DSA against independent implementations: vectors made by
// Python's `cryptography` and by plain modular arithmetic in Python
// (tests/data/pubkey/make_vectors.py) must verify and decrypt, altered ones
// must fail, and what pubkey_encrypt and pubkey_sign produce is checked by
// the independent script tests/data/pubkey/check_vectors.py.
#include "cipher/pubkey.h"
#include "cipher/pubkey_testutil.h"
#include "cipher/random.h"
#include "mpi/mpi_testutil.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using pktest::mpi_from_hex;
using pktest::mpi_to_hex;
using pktest::vector_rec;

// Each call parses the file again and returns the records by value. A loop over the result keeps
// the temporary alive for its whole run, but a pointer to a record needs a named copy of the
// vector, as in DebugDumps.
std::vector<vector_rec> all_vectors()
{
    return pktest::read_vectors(pktest::data_path("vectors.txt"));
}

// The MPIs of a vector by name, freed together.
struct mpis {
    // Every MPI handed out below is also stored here, so tests only borrow them and must not call
    // mpi_free on them. Results made by the pubkey functions are not in this list and are freed by
    // hand.
    std::vector<MPI> owned;
    // A name that the record lacks makes at() throw, which fails the test instead of passing an
    // empty number on.
    MPI get(const vector_rec &v, const char *name)
    {
        MPI a = mpi_from_hex(v.values.at(name));
        owned.push_back(a);
        return a;
    }
    // The sum goes into a new MPI, so `a` keeps its value for the other rows of a table that use
    // it.
    MPI add(MPI a, uint32_t n)
    {
        MPI r = mpi_alloc(0);
        mpi_add_ui(r, a, n);
        owned.push_back(r);
        return r;
    }
    MPI sum(MPI a, MPI b)
    {
        MPI r = mpi_alloc(0);
        mpi_add(r, a, b);
        owned.push_back(r);
        return r;
    }
    MPI num(uint32_t n)
    {
        owned.push_back(mpi_new_ui(n));
        return owned.back();
    }
    // Runs on the early return of a failed ASSERT as well, so the numbers are released on that
    // path too.
    ~mpis()
    {
        for (MPI a : owned)
            mpi_free(a);
    }
};

TEST(PubkeyVectors, FileHasEveryKind)
{
    // The other tests skip records of foreign sections, so a file without a section would let
    // their loops pass with nothing checked. The minimums below guard against that.
    int counts[3] = {};
    for (const vector_rec &v : all_vectors()) {
        if (v.section == "DSA") counts[0]++;
        if (v.section == "ELG-ENC") counts[1]++;
        if (v.section == "ELG-SIG") counts[2]++;
    }
    EXPECT_GE(counts[0], 10);
    EXPECT_GE(counts[1], 10);
    EXPECT_GE(counts[2], 8);
}

TEST(PubkeyVectors, DsaSignaturesOfCryptographyVerify)
{
    int n = 0;
    for (const vector_rec &v : all_vectors()) {
        if (v.section != "DSA") continue;
        SCOPED_TRACE(v.line);
        n++;
        mpis m;
        MPI p = m.get(v, "P"), q = m.get(v, "Q"), g = m.get(v, "G"), y = m.get(v, "Y");
        MPI h = m.get(v, "H"), r = m.get(v, "R"), s = m.get(v, "S"), x = m.get(v, "X");
        // The order of the elements is part of the interface: p, q, g, y, and for the secret key
        // the same four followed by x.
        MPI pkey[4] = {p, q, g, y};
        MPI skey[5] = {p, q, g, y, x};
        MPI sig[2] = {r, s};
        EXPECT_EQ(pubkey_verify(17, h, sig, pkey, nullptr, nullptr), 0);
        EXPECT_EQ(pubkey_check_secret_key(17, skey), 0);
        // With x + 1 the key no longer satisfies y = g^x mod p, so the public and secret halves do
        // not belong together.
        MPI skey_bad[5] = {p, q, g, y, m.add(x, 1)};
        EXPECT_EQ(pubkey_check_secret_key(17, skey_bad), VEKERR_BAD_SECRET_KEY);

        // Altered signatures, hashes and keys; those out of (0, q) are
        // refused before any arithmetic.
        const struct {
            // The first three rows change one number by one and the fourth swaps r and s. Zero and
            // q are the excluded ends of the range. The row with s + q matters most: it is the
            // same residue as s, as 15 and 4 are modulo 11, so the verification equation would
            // still hold and only the range check can refuse it.
            MPI h, r, s;
        } bad[] = {
            {m.add(h, 1), r, s}, {h, m.add(r, 1), s}, {h, r, m.add(s, 1)}, {h, s, r},
            {h, m.num(0), s},    {h, r, m.num(0)},    {h, q, s},           {h, r, q},
            {h, m.sum(r, q), s}, {h, r, m.sum(s, q)},
        };
        for (const auto &b : bad) {
            MPI sig2[2] = {b.r, b.s};
            EXPECT_EQ(pubkey_verify(17, b.h, sig2, pkey, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        }
        MPI pkey2[4] = {p, q, g, m.add(y, 1)};
        EXPECT_EQ(pubkey_verify(17, h, sig, pkey2, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        // An ElGamal key of the same numbers is another algorithm.
        MPI elg[3] = {p, g, y};
        // The array leaves q out, since an ElGamal public key is p, g, y. The mismatch must come
        // back as a bad signature, not as some other error.
        EXPECT_EQ(pubkey_verify(20, h, sig, elg, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
    }
    EXPECT_GE(n, 10);
}

TEST(PubkeyVectors, ElgamalEncryptionsOfPythonDecrypt)
{
    int n = 0;
    for (const vector_rec &v : all_vectors()) {
        if (v.section != "ELG-ENC") continue;
        SCOPED_TRACE(v.line);
        n++;
        mpis m;
        MPI p = m.get(v, "P"), g = m.get(v, "G"), y = m.get(v, "Y"), x = m.get(v, "X");
        MPI a = m.get(v, "A"), b = m.get(v, "B");
        const std::string want = v.values.at("M");
        MPI skey[4] = {p, g, y, x};
        EXPECT_EQ(pubkey_check_secret_key(16, skey), 0);
        // Both ElGamal algorithm numbers take the same key layout and must give the same
        // plaintext.
        for (int algo : {16, 20}) {
            MPI enc[2] = {a, b};
            MPI plain = MPI_NULL;
            // The call creates `plain` and the test frees it. ASSERT stops here on failure, before
            // the result is used.
            ASSERT_EQ(pubkey_decrypt(algo, &plain, enc, skey), 0);
            EXPECT_EQ(mpi_to_hex(plain), want);
            // The plaintext is secret, so it has to be held in secure memory.
            EXPECT_TRUE(mpi_is_secure(plain));
            mpi_free(plain);
            // Plain ElGamal has no integrity check, so an altered b still decrypts with result 0,
            // but to another number. The plaintext is b times the inverse of a^x mod p: with p =
            // 23 and an inverse of 3, b = 5 gives 15 and b = 6 gives 18.
            MPI enc2[2] = {a, m.add(b, 1)};
            ASSERT_EQ(pubkey_decrypt(algo, &plain, enc2, skey), 0);
            EXPECT_NE(mpi_to_hex(plain), want);
            mpi_free(plain);
        }
    }
    EXPECT_GE(n, 10);
}

// How many limbs of `a`'s whole limb space equal one of the nonzero 32-bit
// limbs of `product` above those of a number the size of `modulus`.
int limbs_of_product_in(MPI a, const mpitest::Z &product, const mpitest::Z &modulus)
{
    // The modulus size in 32-bit limbs, rounded up: 160 bits give 5, 161 bits give 6. A reduced
    // result fits in that many, so product limbs from this index on can only come from the
    // unreduced value.
    size_t low = (mpz_sizeinbase(modulus, 2) + 31) / 32;
    // Two 32-bit words for each GMP limb are enough where those have 64 bits, and more than enough
    // where they have 32. The extra one keeps the vector from being empty.
    std::vector<uint32_t> limbs(mpz_size(product) * 2 + 1);
    size_t count = 0;
    // Least significant word first, 4 bytes a word, native byte order. `count` receives the number
    // of words written, which can be less than the size of the vector.
    mpz_export(limbs.data(), &count, -1, 4, 0, 0, product);
    int hits = 0;
    // The search covers alloc_limbs, not just the limbs in use, because leftovers would sit beyond
    // the end of the value. Zero limbs are skipped, as unused space may well hold zeros.
    for (size_t j = low; j < count; j++)
        for (int i = 0; i < a->alloc_limbs; i++)
            if (limbs[j] && a->limbs[i] == limbs[j]) hits++;
    return hits;
}

// A signature or ciphertext holds its value and nothing more: the
// unreduced products of secrets must not stay in its limb space. Those are
// k^-1 (h + x r) of a DSA signature, whose factors give the key away, and
// y^k M of an ElGamal encryption, whose factor y^k gives M back.
TEST(PubkeyVectors, ResultsHoldNoUnreducedProducts)
{
    using mpitest::to_z;
    using mpitest::Z;
    // Three vectors of each kind are tried, and the exact counts at the end show that neither kind
    // was missing.
    int dsa = 0, elg = 0;
    for (const vector_rec &v : all_vectors()) {
        SCOPED_TRACE(v.line);
        mpis m;
        if (v.section == "DSA" && dsa < 3) {
            dsa++;
            MPI p = m.get(v, "P"), q = m.get(v, "Q"), g = m.get(v, "G"), y = m.get(v, "Y");
            MPI h = m.get(v, "H"), x = m.get(v, "X");
            MPI skey[5] = {p, q, g, y, x};
            MPI sig[2];
            ASSERT_EQ(pubkey_sign(17, sig, h, skey), 0);
            // T = h + x r, k^-1 = s T^-1 mod q, and the product k^-1 T.
            Z t, kinv, prod, zq = to_z(q);
            // T is left unreduced on purpose, because its full-size product is what must not
            // remain. For q = 11, x = 3, r = 5 and h = 4, T is 19. With s = 2 and 19^-1 = 7, k^-1
            // is 14 mod 11 = 3, and the product is 57, which reduces to 2 again. The new r and s
            // must be used here, since k differs from that of the file's signature.
            mpz_mul(t, to_z(x), to_z(sig[0]));
            mpz_add(t, t, to_z(h));
            ASSERT_NE(mpz_invert(kinv, t, zq), 0);
            mpz_mul(kinv, kinv, to_z(sig[1]));
            mpz_mod(kinv, kinv, zq);
            mpz_mul(prod, kinv, t);
            EXPECT_EQ(limbs_of_product_in(sig[1], prod, zq), 0);
            mpi_free(sig[0]);
            mpi_free(sig[1]);
        }
        if (v.section == "ELG-ENC" && elg < 3) {
            elg++;
            MPI p = m.get(v, "P"), g = m.get(v, "G"), y = m.get(v, "Y"), msg = m.get(v, "M");
            MPI pkey[3] = {p, g, y};
            MPI enc[2];
            ASSERT_EQ(pubkey_encrypt(16, enc, msg, pkey), 0);
            // y^k = b M^-1 mod p, and the product y^k M.
            Z yk, prod, zp = to_z(p);
            // Dividing M out of b recovers the factor without knowing k. For p = 23, M = 5 and b =
            // 12, the inverse of 5 is 14 and 12 * 14 mod 23 is 7, so the product to look for is
            // 35.
            ASSERT_NE(mpz_invert(yk, to_z(msg), zp), 0);
            mpz_mul(yk, yk, to_z(enc[1]));
            mpz_mod(yk, yk, zp);
            mpz_mul(prod, yk, to_z(msg));
            EXPECT_EQ(limbs_of_product_in(enc[1], prod, zp), 0);
            mpi_free(enc[0]);
            mpi_free(enc[1]);
        }
    }
    EXPECT_EQ(dsa, 3);
    EXPECT_EQ(elg, 3);
}

TEST(PubkeyVectors, ElgamalSignaturesOfPythonVerify)
{
    int n = 0;
    for (const vector_rec &v : all_vectors()) {
        if (v.section != "ELG-SIG") continue;
        SCOPED_TRACE(v.line);
        n++;
        mpis m;
        MPI p = m.get(v, "P"), g = m.get(v, "G"), y = m.get(v, "Y");
        MPI h = m.get(v, "H"), a = m.get(v, "A"), b = m.get(v, "B");
        MPI pkey[3] = {p, g, y};
        MPI sig[2] = {a, b};
        EXPECT_EQ(pubkey_verify(20, h, sig, pkey, nullptr, nullptr), 0);
        // Verification must accept the signature under either ElGamal number.
        EXPECT_EQ(pubkey_verify(16, h, sig, pkey, nullptr, nullptr), 0);
        // a is only accepted in (0, p); a + p is the same residue.
        const struct {
            // The first three rows change one number by one; 0 and p are the excluded ends of the
            // range for a.
            MPI h, a, b;
        } bad[] = {
            {m.add(h, 1), a, b}, {h, m.add(a, 1), b}, {h, a, m.add(b, 1)},
            {h, m.num(0), b},    {h, p, b},           {h, m.sum(a, p), b},
        };
        for (const auto &c : bad) {
            MPI sig2[2] = {c.a, c.b};
            EXPECT_EQ(pubkey_verify(20, c.h, sig2, pkey, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        }
        MPI pkey2[3] = {p, g, m.add(y, 1)};
        EXPECT_EQ(pubkey_verify(20, h, sig, pkey2, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
    }
    EXPECT_GE(n, 8);
}

// Returns a nonzero number that the caller frees. Without a positive `bits` it takes one bit less
// than the limit has: a limit of 23 has 5 bits, so at most 4 are used and the result is 15 or
// less. A positive `bits` is not compared with the limit, so it must be smaller than the limit's
// bit count.
MPI random_below(MPI limit, int bits)
{
    unsigned nbits = bits > 0 ? static_cast<unsigned>(bits) : mpi_bit_count(limit) - 1;
    unsigned char *p = random_bits(nbits, 0, 0);
    MPI a = mpi_alloc(0);
    mpi_from_bytes(a, p, (nbits + 7) / 8, 0);
    m_free(p);
    // The buffer holds whole bytes, so 1023 bits come in 128 bytes with one bit too many, which
    // could push the number past the limit.
    mpi_clear_top_bit(a, nbits);
    mpi_normalise(a);
    if (!mpi_cmp_ui(a, 0)) mpi_assign_ui(a, 1);
    return a;
}

// Encrypts and signs with the keys of the vector file and has the
// independent script check the results; the script must also catch one
// result that was altered afterwards.
TEST(PubkeyVectors, ResultsCheckedByTheIndependentScript)
{
    // mkstemp writes the final name into this array, so it has to be writable and is used as the
    // path from then on.
    char path[] = "/tmp/srlm-pubkey-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *f = fdopen(fd, "w");
    int written = 0;
    std::string last_sig; // the last ElGamal signature written
    for (const vector_rec &v : all_vectors()) {
        mpis m;
        if (v.section == "DSA") {
            MPI p = m.get(v, "P"), q = m.get(v, "Q"), g = m.get(v, "G"), y = m.get(v, "Y");
            MPI x = m.get(v, "X"), h = m.get(v, "H");
            MPI skey[5] = {p, q, g, y, x};
            MPI sig[2] = {};
            ASSERT_EQ(pubkey_sign(17, sig, h, skey), 0);
            MPI pkey[4] = {p, q, g, y};
            EXPECT_EQ(pubkey_verify(17, h, sig, pkey, nullptr, nullptr), 0);
            // A record is its section name, its values and an empty line. X is left out here
            // because checking a signature takes only public numbers, while the encryption records
            // below include it.
            std::fprintf(f, "[DSA]\n");
            pktest::write_values(
                f,
                {{"P", p}, {"Q", q}, {"G", g}, {"Y", y}, {"H", h}, {"R", sig[0]}, {"S", sig[1]}});
            std::fprintf(f, "\n");
            written++;
            mpi_free(sig[0]);
            mpi_free(sig[1]);
        } else if (v.section == "ELG-ENC") {
            MPI p = m.get(v, "P"), g = m.get(v, "G"), y = m.get(v, "Y"), x = m.get(v, "X");
            MPI pkey[3] = {p, g, y};
            MPI skey[4] = {p, g, y, x};
            // The messages are of 8 bits, 160 bits and one bit less than p. Each also serves as
            // the hash that is signed with the same key.
            for (int bits : {8, 160, -1}) {
                MPI data = random_below(p, bits);
                MPI enc[2] = {}, sig[2] = {}, plain = MPI_NULL;
                ASSERT_EQ(pubkey_encrypt(16, enc, data, pkey), 0);
                ASSERT_EQ(pubkey_decrypt(16, &plain, enc, skey), 0);
                EXPECT_EQ(mpi_cmp(plain, data), 0);
                std::fprintf(f, "[ELG-ENC]\n");
                pktest::write_values(f, {{"P", p},
                                         {"G", g},
                                         {"Y", y},
                                         {"X", x},
                                         {"M", data},
                                         {"A", enc[0]},
                                         {"B", enc[1]}});
                std::fprintf(f, "\n");
                ASSERT_EQ(pubkey_sign(20, sig, data, skey), 0);
                EXPECT_EQ(pubkey_verify(20, data, sig, pkey, nullptr, nullptr), 0);
                std::fprintf(f, "[ELG-SIG]\n");
                pktest::write_values(
                    f, {{"P", p}, {"G", g}, {"Y", y}, {"H", data}, {"A", sig[0]}, {"B", sig[1]}});
                std::fprintf(f, "\n");
                MPI b1 = mpi_alloc(0);
                mpi_add_ui(b1, sig[1], 1);
                // Overwritten in each round, so the final one remains. It is kept as text because
                // the numbers are freed at the end of the round.
                last_sig = "P = " + mpi_to_hex(p) + "\nG = " + mpi_to_hex(g) +
                           "\nY = " + mpi_to_hex(y) + "\nH = " + mpi_to_hex(data) +
                           "\nA = " + mpi_to_hex(sig[0]) + "\nB = " + mpi_to_hex(b1) + "\n";
                mpi_free(b1);
                written += 2;
                for (MPI a : {data, enc[0], enc[1], sig[0], sig[1], plain})
                    mpi_free(a);
            }
        }
    }
    // Closing flushes the records to disk before the script reads them, and also closes the
    // descriptor from mkstemp.
    std::fclose(f);
    ASSERT_GE(written, 20);
    std::string report;
    EXPECT_EQ(pktest::run_checker(path, &report), 0) << report;
    // The script must report as many vectors as were written, so skipped records do not pass
    // unnoticed.
    EXPECT_NE(report.find(std::to_string(written) + " vectors"), std::string::npos) << report;
    // The comma and space make the match exact: ", 10 failed" does not contain this text.
    EXPECT_NE(report.find(", 0 failed"), std::string::npos) << report;

    // The last signature once more with b changed by one: the script must
    // refuse it.
    f = std::fopen(path, "a");
    std::fprintf(f, "[ELG-SIG]\n%s\n", last_sig.c_str());
    std::fclose(f);
    // The script reads the whole file again, so exactly one failure means that the earlier records
    // still pass.
    EXPECT_EQ(pktest::run_checker(path, &report), 1) << report;
    EXPECT_NE(report.find(", 1 failed"), std::string::npos) << report;
    unlink(path);
}

// With the cipher trace on, the three operations dump what they were given
// and, on success, what they made.
TEST(PubkeyVectors, DebugDumps)
{
    const vector_rec *enc = nullptr, *dsa = nullptr;
    // `enc` and `dsa` point into this vector, so it must stay alive and unchanged until the end of
    // the test.
    std::vector<vector_rec> vs = all_vectors();
    for (const vector_rec &v : vs) {
        if (v.section == "ELG-ENC" && !enc) enc = &v;
        if (v.section == "DSA" && !dsa) dsa = &v;
    }
    ASSERT_TRUE(enc && dsa);
    mpis m;
    MPI p = m.get(*enc, "P"), g = m.get(*enc, "G"), y = m.get(*enc, "Y"), x = m.get(*enc, "X");
    MPI data = m.num(0x1234);
    MPI pkey[3] = {p, g, y}, skey[4] = {p, g, y, x};
    MPI res[2] = {}, plain = MPI_NULL;

    // Splits at newlines and keeps a last line without one. A final newline adds no empty entry,
    // so "a\nb\n" gives two lines, which the exact counts below depend on.
    auto lines_of = [](const std::string &s) {
        std::vector<std::string> out;
        size_t start = 0;
        for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(s.substr(start, nl - start));
        if (start < s.size()) out.push_back(s.substr(start));
        return out;
    };
    // Cuts the log prefix at the first ": " only, so "name: DBG: text" keeps its "DBG: ". The
    // dumped numbers have no space after their colon and stay whole even without a prefix.
    auto strip_prefix = [](const std::string &line) {
        size_t colon = line.find(": ");
        return colon == std::string::npos ? line : line.substr(colon + 2);
    };

    // The flag is global. It is on for the one call only and off again before the first ASSERT, so
    // a failure does not leave the trace running for later tests.
    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    int rc = pubkey_encrypt(16, res, data, pkey);
    std::string err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;
    ASSERT_EQ(rc, 0);
    std::vector<std::string> lines = lines_of(err);
    // One header, three key numbers, the data, the line about k and two results make eight.
    ASSERT_EQ(lines.size(), 8u) << err;
    EXPECT_EQ(strip_prefix(lines[0]), "DBG: pubkey_encrypt: algo=16");
    EXPECT_EQ(strip_prefix(lines[1]), "  pkey:" + enc->values.at("P"));
    EXPECT_EQ(strip_prefix(lines[2]), "  pkey:" + enc->values.at("G"));
    EXPECT_EQ(strip_prefix(lines[3]), "  pkey:" + enc->values.at("Y"));
    EXPECT_EQ(strip_prefix(lines[4]), "  data:1234");
    // The number of dots can vary from run to run, so the pattern asks only for at least one.
    EXPECT_TRUE(
        std::regex_match(strip_prefix(lines[5]), std::regex("DBG: choosing a random k \\.+")))
        << lines[5];
    EXPECT_EQ(strip_prefix(lines[6]), "  encr:" + mpi_to_hex(res[0]));
    EXPECT_EQ(strip_prefix(lines[7]), "  encr:" + mpi_to_hex(res[1]));

    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    rc = pubkey_decrypt(16, &plain, res, skey);
    err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;
    ASSERT_EQ(rc, 0);
    lines = lines_of(err);
    // Again eight: the header, four secret key numbers, the two halves of the ciphertext and the
    // plaintext. This puts x at index 4.
    ASSERT_EQ(lines.size(), 8u) << err;
    EXPECT_EQ(strip_prefix(lines[0]), "DBG: pubkey_decrypt: algo=16");
    EXPECT_EQ(strip_prefix(lines[4]), "  skey:" + enc->values.at("X"));
    EXPECT_EQ(strip_prefix(lines[5]), "  data:" + mpi_to_hex(res[0]));
    EXPECT_EQ(strip_prefix(lines[6]), "  data:" + mpi_to_hex(res[1]));
    EXPECT_EQ(strip_prefix(lines[7]), " plain:1234");
    // `res` is used again for the signature below, so the ciphertext has to be freed first.
    mpi_free(res[0]);
    mpi_free(res[1]);
    mpi_free(plain);

    MPI dp = m.get(*dsa, "P"), dq = m.get(*dsa, "Q"), dg = m.get(*dsa, "G"), dy = m.get(*dsa, "Y");
    MPI dskey[5] = {dp, dq, dg, dy, m.get(*dsa, "X")};
    cipher_debug_mode = 1;
    testing::internal::CaptureStderr();
    rc = pubkey_sign(17, res, data, dskey);
    err = testing::internal::GetCapturedStderr();
    cipher_debug_mode = 0;
    ASSERT_EQ(rc, 0);
    lines = lines_of(err);
    // Ten lines: the header, five key numbers, the data, the line about k and two results. Q is
    // therefore at index 2 and the data at index 6.
    ASSERT_EQ(lines.size(), 10u) << err;
    EXPECT_EQ(strip_prefix(lines[0]), "DBG: pubkey_sign: algo=17");
    EXPECT_EQ(strip_prefix(lines[2]), "  skey:" + dsa->values.at("Q"));
    EXPECT_EQ(strip_prefix(lines[6]), "  data:1234");
    EXPECT_TRUE(
        std::regex_match(strip_prefix(lines[7]), std::regex("DBG: choosing a random k \\.+")));
    EXPECT_EQ(strip_prefix(lines[8]), "   sig:" + mpi_to_hex(res[0]));
    EXPECT_EQ(strip_prefix(lines[9]), "   sig:" + mpi_to_hex(res[1]));
    mpi_free(res[0]);
    mpi_free(res[1]);

    // Without the trace the operations are silent.
    testing::internal::CaptureStderr();
    // The same key and data as in the traced call, so the flag is the only difference that could
    // account for the silence.
    rc = pubkey_sign(17, res, data, dskey);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rc, 0);
    mpi_free(res[0]);
    mpi_free(res[1]);
}

} // namespace
