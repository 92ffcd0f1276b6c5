/*
 * Checks the 16-bit checksums taken over raw bytes, over a 16-bit number and over an MPI, whose
 * sum covers its bit count and its magnitude bytes. A scope guard switches the global
 * settings.bug_emulation, which decides whether the two bytes of a number are added or ORed.
 * Tables worked out by hand come first, then random numbers for which GMP supplies the expected
 * parts.
 */
#include "mpi/mpi.h"
#include "util/settings.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <gmp.h>
#include <random>
#include <vector>

namespace
{

struct BugEmulation {
    // The old flags are saved in the initializer, before the body overwrites them, so the
    // destructor can put them back even when an assertion leaves the scope early.
    explicit BugEmulation(unsigned flags) : saved(settings.bug_emulation)
    {
        settings.bug_emulation = flags;
    }
    ~BugEmulation() { settings.bug_emulation = saved; }
    unsigned saved;
};

TEST(Checksum, SumOfBytesModulo65536)
{
    EXPECT_EQ(checksum(nullptr, 0), 0);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(checksum(abc, 3), 0x61 + 0x62 + 0x63);
    std::vector<unsigned char> ff(257, 0xFF);
    EXPECT_EQ(checksum(ff.data(), 257), 0xFFFF); // 257 * 255 = 65535
    ff.push_back(0xFF);
    EXPECT_EQ(checksum(ff.data(), 258), 254); // 65790 - 65536
}

TEST(Checksum, U16WithAndWithoutTheBug)
{
    // For 0x0404 the correct sum is 4 + 4 = 8, while the emulated result is 4 | 4 = 4. The two
    // agree only when the bytes share no set bit, as in 0x0102.
    struct Case {
        unsigned v;
        uint16_t sum, ored;
    } cases[] = {
        {0x0301, 4, 3}, {0x0102, 3, 3}, {0x0000, 0, 0},       {0xFFFF, 0x1FE, 0xFF},
        {0x0800, 8, 8}, {0x0404, 8, 4}, {0x00FF, 0xFF, 0xFF},
    };
    for (const Case &c : cases) {
        {
            BugEmulation none(0);
            EXPECT_EQ(checksum_u16(c.v), c.sum) << c.v;
            EXPECT_EQ(checksum_u16_nobug(c.v), c.sum);
        }
        {
            BugEmulation bug(EMULATE_CHECKSUM_BUG);
            testing::internal::CaptureStderr();
            EXPECT_EQ(checksum_u16(c.v), c.ored) << c.v;
            EXPECT_EQ(checksum_u16_nobug(c.v), c.sum);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("DBG: csum_u16 emulated for n=" + std::to_string(c.v) + "\n"),
                      std::string::npos)
                << err;
        }
    }
}

MPI mpi_of(const std::vector<unsigned char> &bytes, unsigned nbit_info)
{
    // The bytes are read most significant first: {0x01, 0xFF} is 511, which has 9 bits. The caller
    // must free the result.
    MPI a = mpi_alloc_secure(1);
    mpi_from_bytes(a, bytes.data(), static_cast<unsigned>(bytes.size()), 0);
    mpi_set_nbit_info(a, nbit_info);
    return a;
}

TEST(Checksum, MpiCases)
{
    std::vector<unsigned char> two_768(97, 0);
    two_768[0] = 1; // 2^768: 769 bits = 0x0301
    // For two_768 the count 0x0301 gives 3 + 1 = 4, or 3 | 1 = 3 under the emulation, and the
    // single nonzero data byte adds 1.
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned cached;
        uint16_t plain, bug, counted;
    } cases[] = {
        {{0x01, 0xFF}, 0, 9 + 0x100, 9 + 0x100, 9 + 0x100},
        {two_768, 0, 4 + 1, 3 + 1, 4 + 1},
        // A cached count is used as it is, except under the bug emulation.
        {{0x01}, 0x0102, 3 + 1, 1 + 1, 1 + 1},
        {{0x00, 0x00, 0x80}, 0, 8 + 0x80, 8 + 0x80, 8 + 0x80}, // leading zero bytes do not count
        {{}, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        MPI a = mpi_of(c.bytes, c.cached);
        {
            BugEmulation none(0);
            EXPECT_EQ(checksum_mpi(a), c.plain) << c.bytes.size();
        }
        {
            BugEmulation bug(EMULATE_CHECKSUM_BUG);
            testing::internal::CaptureStderr();
            EXPECT_EQ(checksum_mpi(a), c.bug) << c.bytes.size();
            testing::internal::GetCapturedStderr();
        }
        EXPECT_EQ(mpi_get_nbit_info(a), c.cached); // checksum_mpi leaves the cache alone
        {
            BugEmulation bug(EMULATE_CHECKSUM_BUG); // the counted form never emulates
            EXPECT_EQ(checksum_mpi_counted_nbits(a), c.counted);
        }
        // This must follow the check above, because the counted form replaces the cached value:
        // the row that started with 0x0102 now holds 1.
        EXPECT_EQ(mpi_get_nbit_info(a), mpi_bit_count(a));
        mpi_free(a);
    }
}

// GMP gives the bit count and the magnitude bytes independently.
TEST(Checksum, MpiAgainstGmp)
{
    std::mt19937 rng(20240603);
    std::printf("seed 20240603\n");
    BugEmulation none(0);
    for (unsigned nbytes : {1u, 2u, 3u, 4u, 5u, 31u, 64u, 128u, 257u, 512u}) {
        std::vector<unsigned char> bytes(nbytes);
        for (auto &b : bytes)
            b = static_cast<unsigned char>(rng());
        mpz_t z;
        mpz_init(z);
        mpz_import(z, nbytes, 1, 1, 1, 0, bytes.data());
        // mpz_sizeinbase returns 1 for zero, but a zero MPI has to count 0 bits.
        unsigned bits = mpz_sgn(z) ? static_cast<unsigned>(mpz_sizeinbase(z, 2)) : 0;
        std::vector<unsigned char> mag(nbytes + 1);
        size_t n = 0;
        // The export drops leading zero bytes, so n can be smaller than nbytes.
        mpz_export(mag.data(), &n, 1, 1, 1, 0, z);
        unsigned expect = ((bits >> 8) & 0xFF) + (bits & 0xFF);
        for (size_t i = 0; i < n; i++)
            expect += mag[i];
        mpz_clear(z);

        MPI a = mpi_of(bytes, 0);
        // The mask matters for long inputs: 512 bytes of 0xFF would add up to 130560, beyond 16
        // bits.
        EXPECT_EQ(checksum_mpi(a), expect & 0xFFFF) << nbytes;
        EXPECT_EQ(checksum_mpi_counted_nbits(a), expect & 0xFFFF) << nbytes;
        EXPECT_EQ(mpi_get_nbit_info(a), bits);
        mpi_free(a);
    }
}

} // namespace
