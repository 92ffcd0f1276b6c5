// The compression filter: inflating streams made by Python's zlib module
// (tests/data/compress, see make-fixtures.py there) and by pgpy, deflating
// into a compressed-data packet that zlib's own uncompress reads back, the
// level setting, corrupt and truncated input, and constant memory while a
// small input expands enormously.
#include "testutil.h"

#include "packet/compress.h"
#include "io/iobuf.h"
#include "util/errors.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>
#include <zlib.h>

namespace
{

struct inflated {
    bytes data;  // what the filter delivered up to its end
    bytes after; // what the stream gives after that
};

// Pushes the filter on a stream holding `input` and reads to its end.
inflated inflate_stream(const bytes &input, int algo)
{
    iobuf *a = iobuf_temp_from(input.data(), input.size());
    compress_filter_context zfx;
    std::memset(&zfx, 0, sizeof zfx);
    zfx.algo = algo;
    iobuf_push_filter(a, compress_filter, &zfx);
    inflated r;
    r.data = read_all(a);
    r.after = read_all(a);
    iobuf_close(a);
    return r;
}

bytes cat(const bytes &a, const bytes &b)
{
    bytes v = a;
    v.insert(v.end(), b.begin(), b.end());
    return v;
}

TEST(CompressFilter, InflatesStreamsOfBothFramings)
{
    struct {
        const char *compressed, *plain;
        int algo;
    } cases[] = {
        {"compress/text.raw13.z", "compress/text.plain", 1},
        {"compress/text.zlib.z", "compress/text.plain", 2},
        // Matches 9216 octets back: a 2^13 window would not reach them.
        {"compress/far.raw15.z", "compress/far.plain", 1},
        {"compress/far.zlib.z", "compress/far.plain", 2},
    };
    for (const auto &c : cases) {
        inflated r = inflate_stream(read_test_data(c.compressed), c.algo);
        EXPECT_EQ(r.data, read_test_data(c.plain)) << c.compressed;
        EXPECT_TRUE(r.after.empty()) << c.compressed;
    }
}

// pgpy's ZIP packet (new format, one-octet length): the raw stream ends
// right after its last block. What it holds begins with the one-pass
// signature packet (tag 4, new format, length 13: 0xc4 0x0d).
TEST(CompressFilter, InflatesPacketOfAnotherImplementation)
{
    bytes pkt = read_test_data("pgpy/pgpy-note.dsa-zip.pgp");
    ASSERT_GE(pkt.size(), 4u);
    ASSERT_EQ(pkt[0], 0xc8); // new-format tag 8
    ASSERT_LT(pkt[1], 192);  // one-octet length
    ASSERT_EQ(pkt.size(), 2u + pkt[1]);
    ASSERT_EQ(pkt[2], 1); // ZIP
    bytes body(pkt.begin() + 3, pkt.end());
    inflated r = inflate_stream(body, 1);
    ASSERT_GE(r.data.size(), 2u);
    EXPECT_EQ(r.data[0], 0xc4);
    EXPECT_EQ(r.data[1], 0x0d);
    std::string text(r.data.begin(), r.data.end());
    bytes note = read_test_data("pgpy/data/pgpy-note.txt");
    EXPECT_NE(text.find(std::string(note.begin(), note.end())), std::string::npos);
    EXPECT_TRUE(r.after.empty());
}

// The filter ends at the end of the compressed stream and removes itself:
// what follows in the stream below is read as it is.
TEST(CompressFilter, ReadingGoesOnAfterTheCompressedData)
{
    bytes trailer = {0xb4, 0x03, 'a', 'b', 'c'};
    for (int algo : {1, 2}) {
        bytes z = read_test_data(algo == 1 ? "compress/text.raw13.z" : "compress/text.zlib.z");
        inflated r = inflate_stream(cat(z, trailer), algo);
        EXPECT_EQ(r.data, read_test_data("compress/text.plain")) << algo;
        EXPECT_EQ(r.after, trailer) << algo;
    }
}

// Partial-length body bytes: 512-octet chunks, then a last chunk.
bytes partial_body(const bytes &data)
{
    bytes out;
    size_t i = 0;
    while (data.size() - i >= 512) {
        out.push_back(0xe9);
        out.insert(out.end(), data.begin() + static_cast<long>(i),
                   data.begin() + static_cast<long>(i + 512));
        i += 512;
    }
    size_t n = data.size() - i;
    if (n < 192) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        out.push_back(static_cast<uint8_t>((n - 192) / 256 + 192));
        out.push_back(static_cast<uint8_t>((n - 192) % 256));
    }
    out.insert(out.end(), data.begin() + static_cast<long>(i), data.end());
    return out;
}

// A compressed stream that fills a partial-length body exactly: one end of
// data for the compressed data and its body together, then the bytes after
// the packet.
TEST(CompressFilter, StreamInPartialBodyThenMorePackets)
{
    bytes trailer = {0xb4, 0x01, 'x'};
    for (int algo : {1, 2}) {
        bytes z = read_test_data(algo == 1 ? "compress/far.raw15.z" : "compress/far.zlib.z");
        bytes input = cat(partial_body(z), trailer);
        iobuf *a = iobuf_temp_from(input.data(), input.size());
        iobuf_set_partial_block_mode(a, iobuf_get(a));
        compress_filter_context zfx;
        std::memset(&zfx, 0, sizeof zfx);
        zfx.algo = algo;
        iobuf_push_filter(a, compress_filter, &zfx);
        EXPECT_EQ(read_all(a), read_test_data("compress/far.plain")) << algo;
        EXPECT_FALSE(iobuf_in_block_mode(a));
        EXPECT_EQ(read_all(a), trailer) << algo;
        iobuf_close(a);
    }
}

// A compressed body in partial lengths whose compressed stream is cut
// short: the bytes after the body are not taken as compressed input.
TEST(CompressFilter, TruncatedStreamInsideBlockStopsAtTheBody)
{
    bytes z = read_test_data("compress/far.zlib.z");
    bytes cut(z.begin(), z.begin() + 600);
    bytes input = {0xe9}; // 512 octets, then a last chunk of 88
    input.insert(input.end(), cut.begin(), cut.begin() + 512);
    input.push_back(88);
    input.insert(input.end(), cut.begin() + 512, cut.end());
    bytes trailer = {0xb4, 0x01, 'x'};
    input.insert(input.end(), trailer.begin(), trailer.end());

    iobuf *a = iobuf_temp_from(input.data(), input.size());
    iobuf_get(a);
    iobuf_set_partial_block_mode(a, 0xe9);
    compress_filter_context zfx;
    std::memset(&zfx, 0, sizeof zfx);
    zfx.algo = 2;
    iobuf_push_filter(a, compress_filter, &zfx);
    bytes got = read_all(a);
    bytes plain = read_test_data("compress/far.plain");
    ASSERT_LE(got.size(), plain.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));
    EXPECT_FALSE(got.empty());
    // The cut stream ended the filter; the block filter has gone too, and
    // what follows the body is read as it is.
    EXPECT_EQ(read_all(a), trailer);
    EXPECT_FALSE(iobuf_in_block_mode(a));
    iobuf_close(a);
}

void keep_going(int) {}

TEST(CompressFilter, CorruptDataIsFatal)
{
    bytes junk = {0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EXIT(inflate_stream(junk, 1), ::testing::ExitedWithCode(2),
                "fatal: zlib inflate problem: ");
    bytes badhdr = {0x78, 0x00, 0x01};
    EXPECT_EXIT(inflate_stream(badhdr, 2), ::testing::ExitedWithCode(2),
                "fatal: zlib inflate problem: incorrect header check");
}

TEST(CompressFilter, CorruptDataWithHookFailsTheStream)
{
    compress_fatal_exit = keep_going;
    unsigned before = log_get_errorcount(0);
    ::testing::internal::CaptureStderr();
    bytes badhdr = {0x78, 0x00, 0x01, 0x02};
    inflated r = inflate_stream(badhdr, 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    compress_fatal_exit = nullptr;
    EXPECT_TRUE(r.data.empty());
    EXPECT_NE(err.find("zlib inflate problem: incorrect header check\n"), std::string::npos);
    EXPECT_EQ(log_get_errorcount(0), before + 1);
}

// Writing: the packet header (old format, unknown length, then the
// algorithm octet), then deflated data that zlib reads back.
struct written {
    bytes out;
    std::string err;
};

written compress_to_packet(const bytes &data, int algo, int level, size_t piece)
{
    int saved_algo = settings.compress_algo, saved_level = settings.compress_level;
    settings.compress_algo = algo;
    settings.compress_level = level;
    ::testing::internal::CaptureStderr();
    iobuf *a = iobuf_temp();
    compress_filter_context zfx;
    std::memset(&zfx, 0, sizeof zfx);
    iobuf_push_filter(a, compress_filter, &zfx);
    for (size_t i = 0; i < data.size(); i += piece)
        iobuf_write(a, data.data() + i, std::min(piece, data.size() - i));
    iobuf_flush_temp(a);
    written w;
    const uint8_t *p = iobuf_get_temp_buffer(a);
    w.out.assign(p, p + iobuf_get_temp_length(a));
    iobuf_close(a);
    w.err = ::testing::internal::GetCapturedStderr();
    settings.compress_algo = saved_algo;
    settings.compress_level = saved_level;
    return w;
}

bytes zlib_inflate(const bytes &z, int wbits)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    EXPECT_EQ(inflateInit2(&zs, wbits), Z_OK);
    bytes out(1 << 20);
    zs.next_in = const_cast<uint8_t *>(z.data());
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(CompressFilter, WritesCompressedPacketOfEitherAlgorithm)
{
    bytes data = read_test_data("compress/far.plain");
    for (int algo : {1, 2}) {
        for (size_t piece : {size_t(1), size_t(777), data.size()}) {
            written w = compress_to_packet(data, algo, -1, piece);
            ASSERT_GE(w.out.size(), 4u);
            EXPECT_EQ(w.out[0], 0xa3) << algo; // tag 8, old format, unknown length
            EXPECT_EQ(w.out[1], algo);
            bytes body(w.out.begin() + 2, w.out.end());
            if (algo == 2) {
                EXPECT_EQ(body[0], 0x78); // zlib header: deflate, 2^15 window
                EXPECT_EQ((body[0] << 8 | body[1]) % 31, 0);
            }
            EXPECT_EQ(zlib_inflate(body, algo == 1 ? -13 : 15), data) << algo << " " << piece;
            // And the reading side of the filter takes it back.
            EXPECT_EQ(inflate_stream(body, algo).data, data);
            EXPECT_EQ(w.err, "");
        }
    }
}

TEST(CompressFilter, CompressionLevelSetting)
{
    bytes data = read_test_data("compress/text.plain");
    // Level 10 stores (level 0): zlib's header says "fastest" (0x78 0x01)
    // and the data is in a stored block, so it is not smaller.
    written stored = compress_to_packet(data, 2, 10, data.size());
    EXPECT_EQ(stored.out[2], 0x78);
    EXPECT_EQ(stored.out[3], 0x01);
    EXPECT_GT(stored.out.size(), data.size());
    EXPECT_EQ(stored.err, "");

    written bad = compress_to_packet(data, 2, 11, data.size());
    EXPECT_EQ(bad.out[2], 0x78);
    EXPECT_EQ(bad.out[3], 0x9c); // the default level
    EXPECT_LT(bad.out.size(), data.size());
    EXPECT_NE(bad.err.find("invalid compression level; using default level\n"), std::string::npos);
    EXPECT_EQ(zlib_inflate(bytes(bad.out.begin() + 2, bad.out.end()), 15), data);

    written nine = compress_to_packet(data, 2, 9, data.size());
    EXPECT_EQ(nine.out[3], 0xda); // best compression
}

TEST(CompressFilter, EmptyDataStillMakesAPacket)
{
    written w = compress_to_packet({}, 1, -1, 1);
    ASSERT_GE(w.out.size(), 3u);
    EXPECT_EQ(w.out[0], 0xa3);
    EXPECT_EQ(w.out[1], 1);
    EXPECT_TRUE(zlib_inflate(bytes(w.out.begin() + 2, w.out.end()), -13).empty());
}

long max_rss_kb()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// A decompression bomb: 256 MiB of zeros in about 250 KB of zlib data. The
// filter hands it out request by request, so reading it all takes no more
// memory than reading a few kilobytes.
TEST(CompressFilter, BombStreamsInConstantMemory)
{
    const size_t expanded = size_t(256) << 20;
    bytes z;
    {
        z_stream zs;
        std::memset(&zs, 0, sizeof zs);
        ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
        bytes zeros(1 << 20, 0);
        uint8_t out[1 << 16];
        for (size_t done = 0; done < expanded; done += zeros.size()) {
            zs.next_in = zeros.data();
            zs.avail_in = static_cast<uInt>(zeros.size());
            int flush = done + zeros.size() == expanded ? Z_FINISH : Z_NO_FLUSH;
            do {
                zs.next_out = out;
                zs.avail_out = sizeof out;
                deflate(&zs, flush);
                z.insert(z.end(), out, out + (sizeof out - zs.avail_out));
            } while (zs.avail_out == 0);
        }
        deflateEnd(&zs);
    }
    ASSERT_LT(z.size(), size_t(512) << 10);

    long before = max_rss_kb();
    iobuf *a = iobuf_temp_from(z.data(), z.size());
    compress_filter_context zfx;
    std::memset(&zfx, 0, sizeof zfx);
    zfx.algo = 2;
    iobuf_push_filter(a, compress_filter, &zfx);
    static const uint8_t zero[IOBUF_BUFFER_SIZE] = {};
    uint8_t buf[IOBUF_BUFFER_SIZE];
    size_t total = 0;
    bool all_zero = true;
    int n;
    while ((n = iobuf_read(a, buf, sizeof buf)) != -1) {
        total += static_cast<size_t>(n);
        all_zero = all_zero && !std::memcmp(buf, zero, static_cast<size_t>(n));
    }
    iobuf_close(a);
    EXPECT_EQ(total, expanded);
    EXPECT_TRUE(all_zero);
    // Peak memory grew by less than 16 MiB while 256 MiB went through.
    EXPECT_LT(max_rss_kb() - before, 16 * 1024);
}

} // namespace
