// Byte conversions, the OpenPGP wire form and the printed form of MPIs.
#include "mpi_testutil.h"

#include "util/memory.h"

#include <string>
#include <vector>

using namespace mpitest;

namespace
{

// Checks how MPIs turn into plain bytes, the counted wire form and printed text, by comparing with
// literal bytes and strings and with values that GMP builds. The two helpers copy what the library
// allocates or prints into C++ objects and free the original, so the tests compare values and own
// only their MPIs. The length given to mpi_decode_buffer works both ways: the bytes available go
// in, the bytes consumed come out. Tests that compare messages set the log name first, because it
// starts each expected line.
typedef std::vector<unsigned char> Bytes;

Bytes magnitude_bytes(MPI a, int *sign = nullptr)
{
    unsigned n = 0;
    // The result is not terminated; n alone gives its length, and the caller must release it with
    // m_free.
    unsigned char *p = mpi_to_bytes(a, &n, sign);
    Bytes b(p, p + n);
    m_free(p);
    return b;
}

std::string shown(MPI a, int mode)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    int n = mpi_show(f, a, mode);
    // Closing comes before the copy because buf and size are only certain to be current after a
    // flush or close. The stream's buffer belongs to the caller and comes from malloc, hence free
    // rather than m_free.
    std::fclose(f);
    std::string s(buf, size);
    std::free(buf);
    EXPECT_EQ(n, static_cast<int>(s.size()));
    return s;
}

// Wire bytes read back and written again (count, then magnitude).
TEST(MpiWire, DecodeBufferRoundTrips)
{
    struct Case {
        Bytes wire;
        const char *hex;
        unsigned nbits;
    } cases[] = {
        {{0x00, 0x01, 0x01}, "1", 1},
        {{0x00, 0x09, 0x01, 0xFF}, "1ff", 9},
        {{0x00, 0x00}, "0", 0},
        {{0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05}, "102030405", 33},
        {{0x00, 0x20, 0x80, 0x00, 0x00, 0x01}, "80000001", 32},
        {{0x00, 0x40, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}, "ffeeddccbbaa9988", 64},
    };
    for (const auto &c : cases) {
        Bytes in = c.wire;
        in.push_back(0xAB); // a following byte that must not be consumed
        unsigned len = static_cast<unsigned>(in.size());
        MPI a = mpi_decode_buffer(in.data(), &len, 0);
        ASSERT_NE(a, MPI_NULL) << c.hex;
        EXPECT_EQ(len, c.wire.size()) << c.hex;
        EXPECT_EQ(to_z(a).hex(), c.hex);
        EXPECT_EQ(a->nbits, c.nbits);
        EXPECT_FALSE(mpi_is_secure(a));
        // The count is rebuilt from the value, not from nbits, so this works only for cases whose
        // first magnitude byte has exactly the bits announced: 01 FF has 9 bits, giving 00 09
        // again.
        unsigned bits = mpi_bit_count(a);
        Bytes out = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
        Bytes mag = magnitude_bytes(a);
        out.insert(out.end(), mag.begin(), mag.end());
        EXPECT_EQ(out, c.wire) << c.hex;
        mpi_free(a);
    }
}

TEST(MpiWire, LimbFillingOfAShortTopGroup)
{
    // 33 bits round up to 5 bytes, one more than a limb holds. The odd byte 01 goes alone into
    // limbs[1], and the other four fill limbs[0], the least significant.
    const unsigned char wire[] = {0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05};
    unsigned len = sizeof wire;
    MPI a = mpi_decode_buffer(wire, &len, 1);
    ASSERT_NE(a, MPI_NULL);
    ASSERT_EQ(a->nlimbs, 2);
    EXPECT_EQ(a->limbs[1], 1u);
    EXPECT_EQ(a->limbs[0], 0x02030405u);
    EXPECT_TRUE(mpi_is_secure(a));
    mpi_free(a);
}

TEST(MpiWire, Limits)
{
    log_set_name("srlm");
    // 16384 bits are accepted.
    Bytes big(2 + 2048, 0xFF);
    // 0x4000 is 16384 bits, or 2048 bytes. The 0xFF fill sets the top bit, so the computed bit
    // count equals the announced one.
    big[0] = 0x40;
    big[1] = 0x00;
    unsigned len = static_cast<unsigned>(big.size());
    MPI a = mpi_decode_buffer(big.data(), &len, 0);
    ASSERT_NE(a, MPI_NULL);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(mpi_bit_count(a), 16384u);
    mpi_free(a);

    struct Case {
        Bytes wire;
        const char *err;
    } cases[] = {
        {{0x40, 0x01}, "srlm: mpi too large (16385 bits)\n"},
        {{0xFF, 0xFF, 0x01}, "srlm: mpi too large (65535 bits)\n"},
        {{0x00, 0x10, 0x01}, "srlm: mpi larger than buffer\n"},
        {{0x00, 0x09}, "srlm: mpi larger than buffer\n"},
        {{0x00}, ""},
        {{}, ""},
    };
    for (const auto &c : cases) {
        Bytes in = c.wire;
        // 16385 bits need 2051 bytes with the count, so 3000 leave the limit as the only reason to
        // refuse. 65535 bits would not fit in 3000 either, so there the message also shows that
        // the limit is tested before the length.
        if (std::string(c.err).find("too large") != std::string::npos) in.resize(3000, 0x11);
        unsigned n = static_cast<unsigned>(in.size());
        testing::internal::CaptureStderr();
        MPI b = mpi_decode_buffer(in.data(), &n, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(b, MPI_NULL);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(err, c.err);
    }
}

TEST(MpiBytes, ToBytes)
{
    MPI z = mpi_alloc(0);
    EXPECT_TRUE(magnitude_bytes(z).empty());
    mpi_free(z);
    // Leading zero limbs and bytes go.
    Z v("00abcdef");
    // One limb of value plus two zero limbs gives the three checked next; only three bytes may
    // come out.
    MPI a = new_mpi(v, 2);
    ASSERT_EQ(a->nlimbs, 3);
    EXPECT_EQ(magnitude_bytes(a), (Bytes{0xAB, 0xCD, 0xEF}));
    a->sign = 1;
    int sign = 0;
    magnitude_bytes(a, &sign);
    EXPECT_EQ(sign, 1);
    mpi_free(a);

    MPI s = mpi_alloc_secure(2);
    mpi_from_bytes(s, reinterpret_cast<const unsigned char *>("\x12\x34\x56\x78\x9A"), 5, 0);
    EXPECT_EQ(s->nlimbs, 2);
    EXPECT_EQ(to_z(s).hex(), "123456789a");
    unsigned n = 0;
    unsigned char *p = mpi_to_secure_bytes(s, &n, nullptr);
    EXPECT_EQ(Bytes(p, p + n), (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}));
    m_free(p);
    mpi_free(s);
}

TEST(MpiBytes, FromBytesDoesNotNormalise)
{
    MPI a = mpi_alloc(0);
    // Six bytes need two limbs, and the upper one receives just the two leading zeros. It stays
    // counted in nlimbs. The length is passed separately because the literal contains zero bytes.
    mpi_from_bytes(a, reinterpret_cast<const unsigned char *>("\x00\x00\x00\x00\x00\x01"), 6, 1);
    EXPECT_EQ(a->nlimbs, 2);
    EXPECT_EQ(a->limbs[1], 0u);
    EXPECT_EQ(a->limbs[0], 1u);
    EXPECT_EQ(a->sign, 1);
    mpi_free(a);
}

// A protected MPI holds enciphered bytes: their leading zeros are part of
// them and must survive the conversion.
TEST(MpiBytes, ProtectedKeepsItsWireLength)
{
    const unsigned char wire[] = {0x00, 0x18, 0x00, 0x00, 0x07};
    unsigned len = sizeof wire;
    MPI a = mpi_decode_buffer(wire, &len, 1);
    ASSERT_NE(a, MPI_NULL);
    // From here the stored count of 24 bits decides the length; the value 7 alone would have 3
    // bits and one byte.
    a->flags |= MPI_FLAG_PROTECTED;
    EXPECT_EQ(mpi_bit_count(a), 24u);
    EXPECT_EQ(magnitude_bytes(a), (Bytes{0x00, 0x00, 0x07}));
    // Without a stored count the length falls back to whole limbs: one limb, so 32 bits and four
    // bytes.
    a->nbits = 0;
    EXPECT_EQ(mpi_bit_count(a), 32u);
    EXPECT_EQ(magnitude_bytes(a), (Bytes{0x00, 0x00, 0x00, 0x07}));
    mpi_free(a);
}

TEST(MpiShow, Forms)
{
    EXPECT_EQ(shown(MPI_NULL, 0), "[MPI_NULL]");
    EXPECT_EQ(shown(MPI_NULL, 1), "[MPI_NULL]");
    // Mode 0 gives the real bit length and adds the stored count in parentheses only when it is
    // nonzero and different: 7 with nbits 8 shows 3 bits (8). Mode 1 prints hex, where limbs below
    // the top one keep their leading zeros, as in FFFFFFFF00000001.
    struct Case {
        const char *hex;
        unsigned nbits;
        const char *mode0, *mode1;
    } cases[] = {
        {"100000000", 0, "[33 bits]", "100000000"},
        {"-1ABCDEF0012345678", 0, "[65 bits]", "-1ABCDEF0012345678"},
        {"0", 0, "[0 bits]", "0"},
        {"7", 3, "[3 bits]", "7"},
        {"7", 8, "[3 bits (8)]", "7"},
        {"FFFFFFFF00000001", 0, "[64 bits]", "FFFFFFFF00000001"},
    };
    for (const auto &c : cases) {
        MPI a = hex_mpi(c.hex);
        a->nbits = c.nbits;
        EXPECT_EQ(shown(a, 1), c.mode1) << c.hex;
        EXPECT_EQ(shown(a, 0), c.mode0) << c.hex;
        mpi_free(a);
    }
}

TEST(MpiShow, LogMpidump)
{
    log_set_name("srlm");
    MPI a = hex_mpi("-10000000F");
    testing::internal::CaptureStderr();
    log_mpidump("value: ", a);
    log_mpidump("none: ", MPI_NULL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "srlm: value: -10000000F\nsrlm: none: [MPI_NULL]\n");
    mpi_free(a);
}

// Every decodable buffer of a few bytes: the value read is exactly the
// bytes given, and nothing beyond the count is touched.
TEST(MpiWire, ExhaustiveShortBuffers)
{
    log_set_name("srlm");
    for (unsigned bits = 0; bits <= 40; bits++) {
        unsigned nbytes = (bits + 7) / 8;
        // Runs from no magnitude at all through the exact length to one spare byte.
        for (unsigned have = 0; have <= nbytes + 1; have++) {
            // The fill 0x5A often has more bits than the count says: for bits = 1 the byte still
            // decodes as 0x5A, so the count sets how many bytes are read and masks nothing.
            Bytes in(2 + have, 0x5A);
            in[0] = 0;
            in[1] = static_cast<unsigned char>(bits);
            unsigned len = static_cast<unsigned>(in.size());
            testing::internal::CaptureStderr();
            MPI a = mpi_decode_buffer(in.data(), &len, 0);
            // The capture ends before the branch below, since the short case leaves the iteration
            // early and the next one starts a new capture.
            testing::internal::GetCapturedStderr();
            if (have < nbytes) {
                EXPECT_EQ(a, MPI_NULL) << bits << " " << have;
                continue;
            }
            ASSERT_NE(a, MPI_NULL) << bits << " " << have;
            EXPECT_EQ(len, 2 + nbytes);
            Z want;
            // With zero bits nothing is imported and want keeps its initial 0.
            if (nbytes) mpz_import(want, nbytes, 1, 1, 0, 0, in.data() + 2);
            EXPECT_EQ(mpz_cmp(to_z(a), want), 0) << bits;
            mpi_free(a);
        }
    }
}

} // namespace
