// The text filter (canonical text: no trailing blanks, CR LF line ends)
// and the digest filter (hashes what is read through it).
#include "testutil.h"

#include "cipher/md.h"
#include "cipher/mdfilter.h"
#include "io/filter.h"
#include "io/iobuf.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

struct text_result {
    std::string out;
    std::string err;
    unsigned errors;
};

// Reads `in` through the text filter, `piece` bytes per read.
text_result canonical(const std::string &in, size_t piece = 4096)
{
    unsigned before = log_get_errorcount(0);
    ::testing::internal::CaptureStderr();
    iobuf *a = iobuf_temp_from(in.data(), in.size());
    text_filter_context tfx;
    std::memset(&tfx, 0, sizeof tfx);
    iobuf_push_filter(a, text_filter, &tfx);
    text_result r;
    std::string buf(piece, '\0');
    int n;
    while ((n = iobuf_read(a, buf.data(), piece)) != -1)
        r.out.append(buf.data(), static_cast<size_t>(n));
    iobuf_close(a);
    r.err = ::testing::internal::GetCapturedStderr();
    r.errors = log_get_errorcount(0) - before;
    return r;
}

TEST(TextFilter, CanonicalLines)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"a \r\nb\t\n", "a\r\nb\r\n"},
        {"c", "c"},
        {"", ""},
        {"\n\n", "\r\n\r\n"},
        {"x \t \r\r\n", "x\r\n"},
        {"last line  ", "last line"},
        {"  lead\n", "  lead\r\n"},
        {"mid \t dle\r\n", "mid \t dle\r\n"},
        {" \t\n", "\r\n"},
        {"no\rnewline\r", "no\rnewline"},
    };
    for (const auto &c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            text_result r = canonical(c.in, piece);
            EXPECT_EQ(r.out, c.out) << "input: " << c.in << " piece " << piece;
            EXPECT_EQ(r.err, "");
        }
    }
}

// Lines longer than the limit are cut with a newline, and the filter
// reports it when it is removed.
TEST(TextFilter, OverlongLineIsCutAndReported)
{
    std::string longline(30000, 'x');
    text_result r = canonical(longline + "\nshort\n");
    ASSERT_GE(r.out.size(), 2u);
    size_t cut = r.out.find("\r\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_GE(cut, size_t(TEXT_FILTER_MAX_LINE));
    EXPECT_LT(cut, longline.size());
    EXPECT_EQ(r.out.substr(cut), "\r\nshort\r\n");
    EXPECT_EQ(r.err.substr(r.err.find(':') + 2),
              "can't handle text lines longer than 19995 characters\n");
    EXPECT_EQ(r.errors, 1u);

    text_result ok = canonical(std::string(TEXT_FILTER_MAX_LINE, 'y') + "\n");
    EXPECT_EQ(ok.out, std::string(TEXT_FILTER_MAX_LINE, 'y') + "\r\n");
    EXPECT_EQ(ok.errors, 0u);
}

// The filter keeps two bytes of every request free; a request of 10 bytes
// or less is a caller's mistake.
TEST(TextFilter, SmallRequestIsAnInternalError)
{
    text_filter_context tfx;
    std::memset(&tfx, 0, sizeof tfx);
    iobuf *a = iobuf_temp_from("abc\n", 4);
    uint8_t buf[10];
    size_t len = sizeof buf;
    EXPECT_DEATH(text_filter(&tfx, IOBUFCTRL_UNDERFLOW, a, buf, &len), "Ohhhh jeeee");
    len = 11;
    uint8_t big[11];
    EXPECT_EQ(text_filter(&tfx, IOBUFCTRL_UNDERFLOW, a, big, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(big), len), "abc\r\n");
    EXPECT_EQ(text_filter(&tfx, IOBUFCTRL_FREE, a, nullptr, nullptr), 0);
    iobuf_close(a);
}

// The data passes unchanged, and the digest is that of everything read.
// SHA-1 of "abc" and of the 56-octet message: FIPS 180-2, appendix A.
TEST(MdFilter, HashesWhatIsRead)
{
    struct {
        std::string in, sha1;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto &c : cases) {
        for (size_t maxbuf : {size_t(0), size_t(1), size_t(7)}) {
            iobuf *a = iobuf_temp_from(c.in.data(), c.in.size());
            md_filter_context mfx;
            std::memset(&mfx, 0, sizeof mfx);
            mfx.md = md_new(DIGEST_ALGO_SHA1, 0);
            mfx.maxbuf_size = maxbuf;
            iobuf_push_filter(a, md_filter, &mfx);
            std::string got;
            int ch;
            while ((ch = iobuf_get(a)) != -1) {
                got += static_cast<char>(ch);
                // Each underflow hands out at most maxbuf_size bytes.
                if (maxbuf) {
                    EXPECT_LE(a->d.len, maxbuf);
                }
            }
            iobuf_close(a);
            EXPECT_EQ(got, c.in);
            md_finish(mfx.md);
            EXPECT_EQ(hex(md_read(mfx.md, DIGEST_ALGO_SHA1), 20, true), c.sha1) << c.in;
            free_md_filter_context(&mfx);
            EXPECT_EQ(mfx.md, nullptr);
            EXPECT_EQ(mfx.maxbuf_size, 0u);
        }
    }
}

TEST(MdFilter, Descriptions)
{
    const char *d = nullptr;
    EXPECT_EQ(md_filter(nullptr, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&d), nullptr),
              0);
    EXPECT_STREQ(d, "md_filter");
    EXPECT_EQ(
        text_filter(nullptr, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&d), nullptr), 0);
    EXPECT_STREQ(d, "text_filter");
}

} // namespace
