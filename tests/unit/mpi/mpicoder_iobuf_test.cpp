// The wire form of MPIs on I/O buffers: reading never goes past the packet,
// writing gives back the bytes read.
#include "io/iobuf.h"
#include "mpi_testutil.h"
#include "util/memory.h"

#include <string>
#include <vector>

using namespace mpitest;

namespace
{

typedef std::vector<unsigned char> Bytes;

struct Read {
    MPI a;
    unsigned nread;
    int next; // the byte after the read, -1 at end
    std::string err;
};

Read decode(const Bytes &in, unsigned left, int secure = 0)
{
    log_set_name("srlm");
    iobuf *s = iobuf_temp_from(in.data(), in.size());
    Read r;
    r.nread = left;
    testing::internal::CaptureStderr();
    r.a = mpi_decode(s, &r.nread, secure);
    r.err = testing::internal::GetCapturedStderr();
    r.next = iobuf_get(s);
    iobuf_close(s);
    return r;
}

Bytes encode(MPI a)
{
    iobuf *s = iobuf_temp();
    EXPECT_EQ(mpi_encode(s, a), 0);
    iobuf_flush_temp(s);
    Bytes b(iobuf_get_temp_buffer(s), iobuf_get_temp_buffer(s) + iobuf_get_temp_length(s));
    iobuf_close(s);
    return b;
}

TEST(MpiIobuf, RoundTrips)
{
    const Bytes cases[] = {
        {0x00, 0x01, 0x01},
        {0x00, 0x09, 0x01, 0xFF},
        {0x00, 0x00},
        {0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05},
        {0x00, 0x40, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88},
    };
    for (const auto &wire : cases) {
        Bytes in = wire;
        in.push_back(0xAB);
        for (unsigned left : {static_cast<unsigned>(wire.size()), 1000u}) {
            Read r = decode(in, left, left == 1000);
            ASSERT_NE(r.a, MPI_NULL);
            EXPECT_EQ(r.nread, wire.size());
            EXPECT_EQ(r.next, 0xAB);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.a->nbits, (static_cast<unsigned>(wire[0]) << 8) | wire[1]);
            EXPECT_EQ(mpi_is_secure(r.a), left == 1000);
            EXPECT_EQ(encode(r.a), wire);
            mpi_free(r.a);
        }
    }
}

TEST(MpiIobuf, LimitOfBits)
{
    Bytes in(2 + 2048 + 1, 0x80);
    in[0] = 0x40;
    in[1] = 0x00;
    Read r = decode(in, 5000);
    ASSERT_NE(r.a, MPI_NULL);
    EXPECT_EQ(r.nread, 2050u);
    EXPECT_EQ(mpi_bit_count(r.a), 16384u);
    Bytes wire(in.begin(), in.end() - 1);
    EXPECT_EQ(encode(r.a), wire);
    mpi_free(r.a);
}

TEST(MpiIobuf, FailuresReadNothingBeyondThePacket)
{
    struct Case {
        Bytes in;
        unsigned left;
        unsigned nread;
        int next;
        const char *err;
    } cases[] = {
        // The count asks for more than the packet holds: the magnitude is not read.
        {{0x00, 0x10, 0x01, 0x02, 0x03}, 3, 2, 0x01, "srlm: mpi crosses packet border\n"},
        {{0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 0x05},
         6,
         2,
         0x01,
         "srlm: mpi crosses packet border\n"},
        // The input ends inside the magnitude.
        {{0x00, 0x20, 0x01, 0x02}, 100, 4, -1, "srlm: mpi crosses packet border\n"},
        // Too many bits: the count bytes are consumed, nothing more.
        {{0x40, 0x01, 0x07}, 100, 2, 0x07, "srlm: mpi too large (16385 bits)\n"},
        // End of input before the count.
        {{}, 100, 0, -1, ""},
        {{0x00}, 100, 1, -1, ""},
        // Not even the count fits in the packet.
        {{0x00, 0x01, 0x01}, 1, 0, 0x00, "srlm: mpi crosses packet border\n"},
        {{0x00, 0x01, 0x01}, 0, 0, 0x00, "srlm: mpi crosses packet border\n"},
    };
    for (const auto &c : cases) {
        Read r = decode(c.in, c.left);
        EXPECT_EQ(r.a, MPI_NULL);
        EXPECT_EQ(r.nread, c.nread) << c.err;
        EXPECT_EQ(r.next, c.next) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// A protected MPI is written with its stored count and all of its bytes.
TEST(MpiIobuf, ProtectedWrite)
{
    Bytes wire = {0x00, 0x11, 0x00, 0x00, 0x5A};
    Read r = decode(wire, 100);
    ASSERT_NE(r.a, MPI_NULL);
    r.a->flags |= MPI_FLAG_PROTECTED;
    EXPECT_EQ(encode(r.a), wire);
    mpi_free(r.a);
}

// A filter whose every flush fails.
int failing_filter(void *, int control, iobuf *, uint8_t *buf, size_t *len)
{
    if (control == IOBUFCTRL_DESC) *reinterpret_cast<const char **>(buf) = "failing_filter";
    if (control == IOBUFCTRL_FLUSH) {
        *len = 0;
        return VEKERR_FILE_WRITE;
    }
    return 0;
}

TEST(MpiIobuf, WriteFailure)
{
    iobuf *out = iobuf_temp();
    ASSERT_EQ(iobuf_push_filter(out, failing_filter, nullptr), 0);
    // A nearly full buffer, so that the MPI's bytes need a flush.
    Bytes filler(out->d.size - 4, 0x55);
    ASSERT_EQ(iobuf_write(out, filler.data(), filler.size()), 0);
    MPI a = hex_mpi("123456789ABCDEF0");
    EXPECT_EQ(mpi_encode(out, a), VEKERR_FILE_WRITE);
    mpi_free(a);
    testing::internal::CaptureStderr();
    iobuf_close(out);
    testing::internal::GetCapturedStderr();
    log_get_errorcount(1);
}

TEST(MpiIobufDeath, EncodingTooLargeEndsTheProgram)
{
    EXPECT_DEATH(
        {
            MPI a = mpi_alloc(0);
            mpi_set_bit(a, 16384);
            iobuf *s = iobuf_temp();
            mpi_encode(s, a);
        },
        "mpi_encode: mpi too large \\(16385 bits\\)");
}

} // namespace
