// The block filter: OpenPGP partial body lengths and the two-byte block
// format, read and written, with the exact chunk bytes.
#include "testutil.h"

#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace
{

// The bytes depend on the seed alone, and a shorter pattern of the same seed is a prefix of a
// longer one.
bytes pattern(size_t n, unsigned seed)
{
    bytes v(n);
    std::mt19937 rng(seed);
    for (auto &b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// The third argument is a count, not an end position; from + n must not exceed the size of v.
bytes slice(const bytes &v, size_t from, size_t n)
{
    return bytes(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
}

// Returns a copy, so the bytes outlive iobuf_close.
bytes temp_bytes(iobuf *t)
{
    const uint8_t *p = iobuf_get_temp_buffer(t);
    return bytes(p, p + iobuf_get_temp_length(t));
}

// Reads a partial-mode body the way the packet parser starts it: the
// first length byte is taken from the stream and handed to the filter.
struct body_read {
    bytes body;
    bytes after; // what the stream gives after the body's one -1
    std::string err;
    // Errors logged during this read, as the difference of two readings of the running log count.
    unsigned errors;
};

body_read read_partial_body(const bytes &stream)
{
    iobuf *a = iobuf_temp_from(stream.data(), stream.size());
    body_read r;
    unsigned before = log_get_errorcount(0);
    ::testing::internal::CaptureStderr();
    // The length byte has to leave the stream before the filter is pushed. Otherwise the filter
    // would meet it again as the first byte of the body.
    int c = iobuf_get(a);
    iobuf_set_partial_block_mode(a, c);
    EXPECT_TRUE(iobuf_in_block_mode(a));
    r.body = read_all(a);
    // Asked between the two reads: by now the end of the body has been reported, and the second
    // read shows what the stream gives from there on.
    bool still_there = iobuf_in_block_mode(a);
    r.after = read_all(a);
    iobuf_close(a);
    r.err = ::testing::internal::GetCapturedStderr();
    r.errors = log_get_errorcount(0) - before;
    // An ended filter removes itself; after an error it stays, and the
    // stream gives nothing more.
    EXPECT_EQ(still_there, r.errors != 0);
    return r;
}

TEST(BlockFilter, ReadsPartialChunks)
{
    // A byte from 0xE0 to 0xFE announces 2^(byte - 224) bytes, so 0xE9 means 2^9 = 512. The
    // two-byte form is (first - 192) * 256 + second + 192, so C0 28 gives 0 + 40 + 192 = 232.
    // Together 512 + 256 + 232 = 1000.
    bytes d = pattern(1000, 1);
    bytes tail = {'N', 'E', 'X', 'T'};
    // 0xE9: 512 bytes, 0xE8: 256 bytes, then the two-byte length C0 28 for
    // the last 232 bytes.
    bytes s = cat({{0xE9},
                   slice(d, 0, 512),
                   {0xE8},
                   slice(d, 512, 256),
                   {0xC0, 0x28},
                   slice(d, 768, 232),
                   tail});
    body_read r = read_partial_body(s);
    EXPECT_EQ(r.body, d);
    EXPECT_EQ(r.after, tail);
    EXPECT_EQ(r.errors, 0u) << r.err;
}

TEST(BlockFilter, LastChunkForms)
{
    // Has to cover the longest body below, 4 + 65536 = 65540 bytes.
    bytes d = pattern(70000, 2);
    // Each stream opens with a partial chunk, since read_partial_body hands its first byte to the
    // filter, and the form under test follows. 0xBF is 191, the largest one-byte length. DF FF is
    // 31 * 256 + 255 + 192 = 8383. FF starts a big-endian four-byte length, here 0x00010000 =
    // 65536. 0xEF is 2^15 = 32768.
    struct Case {
        const char *what;
        bytes stream;
        bytes body;
    } cases[] = {
        {"zero length after partial chunks ends at once",
         cat({{0xE9}, slice(d, 0, 512), {0x00}, {'T'}}), slice(d, 0, 512)},
        {"one-byte length", cat({{0xE0}, slice(d, 0, 1), {0xBF}, slice(d, 1, 191), {'T'}}),
         slice(d, 0, 192)},
        {"two-byte maximum 8383",
         cat({{0xE1}, slice(d, 0, 2), {0xDF, 0xFF}, slice(d, 2, 8383), {'T'}}), slice(d, 0, 8385)},
        {"four-byte length",
         cat({{0xE2}, slice(d, 0, 4), {0xFF, 0x00, 0x01, 0x00, 0x00}, slice(d, 4, 65536), {'T'}}),
         slice(d, 0, 65540)},
        {"largest exponent read so far",
         cat({{0xEF}, slice(d, 0, 32768), {0x05}, slice(d, 32768, 5), {'T'}}), slice(d, 0, 32773)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        body_read r = read_partial_body(c.stream);
        EXPECT_EQ(r.body, c.body);
        // The marker byte shows that the filter stopped exactly at the end of the body, having
        // taken neither too few nor too many bytes from the stream below.
        EXPECT_EQ(r.after, bytes{'T'});
        EXPECT_EQ(r.errors, 0u) << r.err;
    }
}

TEST(BlockFilter, ReadErrors)
{
    bytes d = pattern(600, 3);
    struct Case {
        const char *what;
        bytes stream;
        size_t body_len;
        const char *message;
    } cases[] = {
        {"1st length byte missing", cat({{0xE9}, slice(d, 0, 512)}), 512,
         "block_filter: 1st length byte missing\n"},
        {"2nd length byte missing", cat({{0xE9}, slice(d, 0, 512), {0xC5}}), 512,
         "block_filter: 2nd length byte missing\n"},
        {"four-byte length cut", cat({{0xE9}, slice(d, 0, 512), {0xFF, 0, 0}}), 512,
         "block_filter: invalid 4 byte length\n"},
        // Named by the stream below, a memory buffer here: no address.
        {"chunk cut short", cat({{0xE9}, slice(d, 0, 500)}), 500, "block_filter iobuf-"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        body_read r = read_partial_body(c.stream);
        EXPECT_EQ(r.body, slice(d, 0, c.body_len));
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_GE(r.errors, 1u);
        EXPECT_TRUE(r.after.empty());
    }
    // The chunk that ends early names the bytes still requested and left.
    body_read r = read_partial_body(cat({{0xE9}, slice(d, 0, 500)}));
    EXPECT_NE(r.err.find(": read error (size=7692,a->size=12)\n"), std::string::npos) << r.err;
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("block_filter iobuf-[0-9]+\\.[0-9]+: read error")))
        << r.err;
}

TEST(BlockFilter, PendingBytesAtClose)
{
    bytes s = cat({{0xE9}, pattern(512, 4), {0x00}});
    iobuf *a = iobuf_temp_from(s.data(), s.size());
    // The argument is evaluated before the call, so the length byte has been taken from the stream
    // when the filter is set up.
    iobuf_set_partial_block_mode(a, iobuf_get(a));
    uint8_t buf[10];
    // The element holds the whole chunk now; the filter has none left over.
    EXPECT_EQ(iobuf_read(a, buf, sizeof buf), 10);
    ::testing::internal::CaptureStderr();
    iobuf_close(a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("pending"), std::string::npos);

    // A chunk the filter has only partly delivered is reported.
    bytes big = cat({{0xEE}, pattern(16384, 5)});
    // 0xEE announces 2^14 = 16384 bytes, twice the 8192-byte buffer. Filling the buffer once for
    // the 10 bytes read below leaves part of the chunk with the filter.
    iobuf *b = iobuf_temp_from(big.data(), big.size());
    iobuf_set_partial_block_mode(b, iobuf_get(b));
    EXPECT_EQ(iobuf_read(b, buf, sizeof buf), 10);
    ::testing::internal::CaptureStderr();
    iobuf_close(b);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("block_filter: pending bytes!\n"),
              std::string::npos);
}

// Writes the pieces through partial mode into a temporary stream, each
// piece followed by a flush when `flush_each` is set.
bytes write_partial(const std::vector<bytes> &pieces, bool flush_each)
{
    iobuf *t = iobuf_temp();
    // Written ahead of the mode switch, so it must come out first and unframed; the expected bytes
    // therefore start with 'H'.
    iobuf_writestr(t, "H");
    iobuf_set_partial_block_mode(t, 512);
    for (const auto &p : pieces) {
        EXPECT_EQ(iobuf_write(t, p.data(), p.size()), 0);
        if (flush_each) {
            EXPECT_EQ(iobuf_flush(t), 0);
        }
    }
    // Ending the mode writes the last definite chunk, so the bytes are fetched after it, and
    // before the close that gives up the buffer.
    iobuf_set_partial_block_mode(t, 0);
    bytes out = temp_bytes(t);
    iobuf_close(t);
    return out;
}

TEST(BlockFilter, WritesPartialChunks)
{
    bytes d = pattern(20000, 6);
    // Whole powers of two from 512 up go out as partial chunks, and the rest waits for the
    // definite last one. For 1000 bytes: 512 as E9, then 488 = 1 * 256 + 40 + 192 as C1 28. For
    // 300 + 300: the first flush emits no chunk, the second has 600 at hand and sends 512, and the
    // remaining 88 is 0x58. A remainder of 0 still needs its 00 byte, or the reader would look for
    // another length.
    struct Case {
        const char *what;
        std::vector<bytes> pieces;
        bool flush_each;
        bytes want;
    } cases[] = {
        {"1000 bytes in one flush",
         {slice(d, 0, 1000)},
         false,
         cat({{'H', 0xE9}, slice(d, 0, 512), {0xC1, 0x28}, slice(d, 512, 488)})},
        {"fewer than 512: only the definite last chunk",
         {slice(d, 0, 100)},
         false,
         cat({{'H', 0x64}, slice(d, 0, 100)})},
        {"nothing at all", {}, false, {'H', 0x00}},
        {"exactly 512", {slice(d, 0, 512)}, false, cat({{'H', 0xE9}, slice(d, 0, 512), {0x00}})},
        {"191 and 192 at the one/two-byte edge",
         {slice(d, 0, 192)},
         false,
         cat({{'H', 0xC0, 0x00}, slice(d, 0, 192)})},
        // 10000 = 8192 + 1024 + 512 + 272 pending.
        {"10000 bytes: several powers of two",
         {slice(d, 0, 10000)},
         false,
         cat({{'H', 0xED},
              slice(d, 0, 8192),
              {0xEA},
              slice(d, 8192, 1024),
              {0xE9},
              slice(d, 9216, 512),
              {0xC0, 0x50},
              slice(d, 9728, 272)})},
        // Pending bytes of one flush lead the next chunk.
        {"300 then 300 flushed separately",
         {slice(d, 0, 300), slice(d, 300, 300)},
         true,
         cat({{'H', 0xE9}, slice(d, 0, 512), {0x58}, slice(d, 512, 88)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(write_partial(c.pieces, c.flush_each), c.want);
    }
}

TEST(BlockFilter, TwoByteBlocksWritten)
{
    bytes d = pattern(1000, 7);
    // Block size 100, 250 bytes in one flush: two full blocks, one of 50,
    // and the zero length at the end.
    iobuf *t = iobuf_temp();
    // Each block starts with its length as two big-endian bytes: 100 is 00 64, 50 is 00 32.
    iobuf_set_block_mode(t, 100);
    iobuf_write(t, d.data(), 250);
    // Leaving block mode flushes the 250 buffered bytes through the filter and then adds the zero
    // length that tells a reader where the body ends.
    iobuf_set_block_mode(t, 0);
    EXPECT_EQ(temp_bytes(t), cat({{0x00, 0x64},
                                  slice(d, 0, 100),
                                  {0x00, 0x64},
                                  slice(d, 100, 100),
                                  {0x00, 0x32},
                                  slice(d, 200, 50),
                                  {0x00, 0x00}}));
    iobuf_close(t);

    // A flush shorter than the block size announces a short block, which
    // then counts as full: the next flush starts a new block.
    iobuf *u = iobuf_temp();
    iobuf_set_block_mode(u, 100);
    iobuf_write(u, d.data(), 30);
    iobuf_flush(u);
    // These 150 bytes do not top up the 30-byte block: its length, 00 1E, has already been
    // written. They give a block of 100 and one of 50.
    iobuf_write(u, d.data() + 30, 150);
    iobuf_set_block_mode(u, 0);
    EXPECT_EQ(temp_bytes(u), cat({{0x00, 0x1E},
                                  slice(d, 0, 30),
                                  {0x00, 0x64},
                                  slice(d, 30, 100),
                                  {0x00, 0x32},
                                  slice(d, 130, 50),
                                  {0x00, 0x00}}));
    iobuf_close(u);

    // The packet writer's block size 8196 with 20000 bytes (three flushes of
    // the 8192-byte buffer: 8192, 8192, 3616).
    bytes e = pattern(20000, 8);
    iobuf *w = iobuf_temp();
    // The block size is larger than the buffer, so the flushes decide the lengths and none reaches
    // 8196: 8192 is 20 00, and 3616 = 14 * 256 + 32 is 0E 20.
    iobuf_set_block_mode(w, 8196);
    iobuf_write(w, e.data(), e.size());
    iobuf_set_block_mode(w, 0);
    EXPECT_EQ(temp_bytes(w), cat({{0x20, 0x00},
                                  slice(e, 0, 8192),
                                  {0x20, 0x00},
                                  slice(e, 8192, 8192),
                                  {0x0E, 0x20},
                                  slice(e, 16384, 3616),
                                  {0x00, 0x00}}));
    iobuf_close(w);
}

TEST(BlockFilter, TwoByteBlocksRead)
{
    bytes d = pattern(5000, 9);
    bytes s = cat({{0x00, 0x03},
                   slice(d, 0, 3),
                   {0x10, 0x00},
                   slice(d, 3, 4096),
                   {0x00, 0x01},
                   slice(d, 4099, 1),
                   {0x00, 0x00},
                   {'T', 'U'}});
    iobuf *a = iobuf_temp_from(s.data(), s.size());
    // The 1 turns the mode on and does not limit the blocks: their lengths come from the stream,
    // here 3, 4096 (10 00) and 1, and the zero length ends the body.
    iobuf_set_block_mode(a, 1);
    EXPECT_EQ(read_all(a), slice(d, 0, 4100));
    // After the zero length the filter is gone, so the bytes below it arrive as they are.
    EXPECT_EQ(read_all(a), (bytes{'T', 'U'}));
    iobuf_close(a);

    // The lone 00 at the end is half of a two-byte length. The three bytes of the block before it
    // are still delivered.
    bytes bad = cat({{0x00, 0x03}, slice(d, 0, 3), {0x00}});
    iobuf *b = iobuf_temp_from(bad.data(), bad.size());
    iobuf_set_block_mode(b, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_all(b), slice(d, 0, 3));
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("block_filter: error reading length info\n"),
        std::string::npos);
    iobuf_close(b);
}

TEST(BlockFilter, RandomRoundTrips)
{
    // Random pieces written in both modes read back unchanged; the writer's
    // partial chunks are each a power of two of at least 512.
    std::mt19937 rng(20240601);
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        // Even rounds use partial lengths, odd rounds two-byte blocks.
        bool partial = round % 2 == 0;
        // (Partial bodies of at least one chunk: a shorter one has only a
        // definite length, which the packet parser reads itself.)
        size_t total = (partial ? 512 : 0) + rng() % 50000;
        bytes d = pattern(total, static_cast<unsigned>(round));
        iobuf *t = iobuf_temp();
        if (partial)
            iobuf_set_partial_block_mode(t, 512);
        else
            iobuf_set_block_mode(t, 1 + rng() % 9000);
        for (size_t pos = 0; pos < total;) {
            // k can be 0. Such a turn writes nothing and leaves pos alone, though it may still
            // flush, and the next turn draws a new size.
            size_t k = std::min<size_t>(total - pos, rng() % 3000);
            // About one piece in four goes byte by byte, so that iobuf_writebyte and iobuf_write
            // are mixed in one stream.
            if (rng() % 4 == 0) {
                for (size_t i = 0; i < k; i++)
                    iobuf_writebyte(t, d[pos + i]);
            } else {
                iobuf_write(t, d.data() + pos, k);
            }
            if (rng() % 3 == 0) iobuf_flush(t);
            pos += k;
        }
        if (partial)
            iobuf_set_partial_block_mode(t, 0);
        else
            iobuf_set_block_mode(t, 0);
        bytes enc = temp_bytes(t);
        iobuf_close(t);

        if (partial) {
            // Walk the framing independently of the reader.
            size_t i = 0, body = 0;
            for (;;) {
                ASSERT_LT(i, enc.size());
                unsigned c = enc[i++];
                // 224 to 254 are partial lengths; 255 would start a four-byte length, which the
                // check on c below rules out.
                if (c >= 224 && c < 255) {
                    // 224 + 9 stands for 2^9 = 512, the smallest chunk the writer may emit.
                    ASSERT_GE(c, 224u + 9);
                    size_t n = size_t(1) << (c - 224);
                    body += n;
                    i += n;
                    continue;
                }
                // The definite length that ends the body. C0 50, for example, is 0 * 256 + 80 +
                // 192 = 272. The second byte is part of the length from 192 up, and i steps over
                // it below.
                size_t n = c < 192 ? c : (c - 192) * 256 + enc[i] + 192;
                ASSERT_LT(c, 224u);
                if (c >= 192) i++;
                // A remainder of 512 or more would have gone out as a further partial chunk.
                ASSERT_LT(n, 512u);
                body += n;
                i += n;
                break;
            }
            // Nothing may follow the last chunk, and the chunk lengths must add up to the bytes
            // written.
            EXPECT_EQ(i, enc.size());
            EXPECT_EQ(body, total);
        }

        // A marker behind the body, to show where the reader stops.
        enc.push_back('Z');
        iobuf *r = iobuf_temp_from(enc.data(), enc.size());
        if (partial)
            iobuf_set_partial_block_mode(r, iobuf_get(r));
        else
            iobuf_set_block_mode(r, 1);
        // The 100 spare bytes let the read run into the end of the body, and would catch surplus
        // bytes if the filter gave more than was written.
        bytes got(total + 100);
        int n = iobuf_read(r, got.data(), got.size());
        // An empty body makes the read return -1, which is counted as no bytes. This can happen in
        // block mode, where total may be 0.
        got.resize(n < 0 ? 0 : static_cast<size_t>(n));
        EXPECT_EQ(got, d);
        // The short read above has already used up the end of the body, so the next byte comes
        // from the stream below the filter.
        EXPECT_EQ(iobuf_get(r), 'Z');
        iobuf_close(r);
    }
}

TEST(BlockFilter, DebugTraceNamesTheContext)
{
    iobuf_debug_mode = 1;
    ::testing::internal::CaptureStderr();
    iobuf *t = iobuf_temp();
    iobuf_set_partial_block_mode(t, 512);
    // Taken while the filter is installed, because ending the mode below frees the context.
    // Afterwards the pointer is just printed for comparison, not followed.
    void *ctx = t->filter_ov;
    iobuf_set_partial_block_mode(t, 0);
    iobuf_close(t);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The flag is global; it is reset before the checks so that later tests log no trace lines.
    iobuf_debug_mode = 0;
    char want[64];
    // %p formats the address for the comparison, so the init and free lines must both name this
    // one context.
    std::snprintf(want, sizeof want, "DBG: init block_filter %p\n", ctx);
    EXPECT_NE(err.find(want), std::string::npos) << err;
    std::snprintf(want, sizeof want, "DBG: free block_filter %p\n", ctx);
    EXPECT_NE(err.find(want), std::string::npos) << err;
}

} // namespace
