/*
 * Table-driven tests for the text helpers: escaped printing, trimming, case-blind search, bounded
 * copying, yes/no answers and small conversions. Most tests walk an array of inputs with expected
 * results and stream the input into the failure message, so a broken row can be told from its
 * neighbours. Printed output is caught in a memory stream and compared as a string with an
 * explicit length. The native character set is state shared by the whole process, so the test that
 * changes it sets ISO 8859-1 again at the end.
 */
#include "util/memory.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// The input is passed with its size, so zero bytes inside it reach the printer as well.
std::string printed(const std::string &in, int delim)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    print_string(fp, reinterpret_cast<const unsigned char *>(in.data()), in.size(), delim);
    // Closing flushes the stream; until then buf and len need not describe the whole output. The
    // buffer comes from malloc and is the caller's to free.
    std::fclose(fp);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

TEST(Text, PrintStringEscapes)
{
    // A delim of 0 means no extra character is escaped, so the colon changes only in the row that
    // names it. Tab has no short form here and comes out as \x09.
    struct Case {
        std::string in;
        int delim;
        std::string out;
    } cases[] = {
        {"plain text", 0, "plain text"},
        {"a\nb", 0, "a\\nb"},
        {"\r\f\v\b", 0, "\\r\\f\\v\\b"},
        {std::string("x\0y", 3), 0, "x\\0y"},
        {"\x1b[m", 0, "\\x1b[m"},
        {"\t", 0, "\\x09"},
        {"\x7f", 0, "\\x7f"},
        {"a:b", ':', "a\\x3ab"},
        {"a:b", 0, "a:b"},
        {"\xe9t\xe9", ':', "\xe9t\xe9"}, // bytes above 0x7F are printed as they are
    };
    for (const Case &c : cases)
        EXPECT_EQ(printed(c.in, c.delim), c.out) << c.in;
}

// Names from data: C1 controls (0x80 to 0x9F) are escaped too while the
// native character set is ISO 8859-1; in KOI8-R they are letters.
TEST(Text, NamesFromDataEscapeC1Controls)
{
    // The literals are split after \x9b because a hex escape takes every hex digit that follows:
    // the "1" would become part of it.
    struct Case {
        std::string in;
        const char *charset;
        std::string out;
    } cases[] = {
        {"plain", "iso-8859-1", "plain"},
        {"a\x9b" "1m b", "iso-8859-1", "a\\x9b1m b"},
        {"\x80\x9f\xa0\xe9", "iso-8859-1", "\\x80\\x9f\xa0\xe9"},
        {"\x1b[31m\n", "iso-8859-1", "\\x1b[31m\\n"},
        {"a\x9b" "1m b", "koi8-r", "a\x9b" "1m b"},
        {"\x1b", "koi8-r", "\\x1b"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(set_native_charset(c.charset), 0);
        char *buf = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&buf, &len);
        print_name_string(fp, reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size(),
                          0);
        std::fclose(fp);
        EXPECT_EQ(std::string(buf, len), c.out) << c.in;
        std::free(buf);
        char *s = make_printable_name(c.in.data(), c.in.size(), 0);
        EXPECT_EQ(std::string(s), c.out) << c.in;
        m_free(s);
        // The plain printer leaves the C1 range alone in either set.
        EXPECT_EQ(printed("\x9b", 0), "\x9b");
    }
    // The last row leaves KOI8-R selected, which later tests in the same process would inherit.
    set_native_charset("iso-8859-1");
}

TEST(Text, TrimSpaces)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"\vx\f", "x"},
    };
    for (const Case &c : cases) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        // The result is the start of the buffer even when leading blanks go, so the remaining text
        // has to move down in place.
        EXPECT_EQ(trim_spaces(buf), buf);
        EXPECT_STREQ(buf, c.out) << '"' << c.in << '"';
    }
}

TEST(Text, TrimTrailingWhiteSpace)
{
    struct Case {
        const char *in;
        unsigned n, len;
        const char *out;
    } cases[] = {
        {"abc \t\r\n", 7, 3, "abc"},
        {"abc", 3, 3, "abc"},
        {"abc  xyz", 5, 3, "abc"}, // only the first n bytes count
        {"   ", 3, 0, ""},
        {"a\fb\v", 4, 4, "a\fb\v"}, // form feed and vertical tab are not trimmed
        {"", 0, 0, ""},
    };
    for (const Case &c : cases) {
        unsigned char buf[32];
        std::snprintf(reinterpret_cast<char *>(buf), sizeof buf, "%s", c.in);
        EXPECT_EQ(trim_trailing_ws(buf, c.n), c.len) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), c.len), c.out);
        // When nothing is trimmed, buf[n] lies beyond the counted bytes, so a terminator is
        // required only after a cut: "abc  xyz" with n of 5 gives 3 and a zero in buf[3].
        if (c.len != c.n) {
            EXPECT_EQ(buf[c.len], 0);
        }
    }
}

TEST(Text, Memistr)
{
    // The text has 28 characters, with "PGP" at 25 to 27. A length of 27 cuts off the last P, so
    // the same search must fail.
    const char buf[] = "Hello, World! -----BEGIN PGP";
    struct Case {
        size_t n;
        const char *s;
        long pos; // -1: absent
    } cases[] = {
        {sizeof buf - 1, "world", 7},
        {sizeof buf - 1, "HELLO", 0},
        {sizeof buf - 1, "pgp", 25},
        {sizeof buf - 2, "pgp", -1},
        {5, "hello", 0},
        {4, "hello", -1},
        {sizeof buf - 1, "begin pgp", 19},
        {sizeof buf - 1, "xyz", -1},
    };
    for (const Case &c : cases) {
        const char *p = memistr(buf, c.n, c.s);
        EXPECT_EQ(p ? p - buf : -1, c.pos) << c.s << " in " << c.n;
    }
    // The buffer need not be terminated and may hold zero bytes.
    const char bin[] = {'a', 0, 'X', 'y'};
    EXPECT_EQ(memistr(bin, 4, "xY"), bin + 2);
}

TEST(Text, Mem2str)
{
    // The size includes the terminator: 8 bytes hold seven characters and the zero.
    char dest[8];
    EXPECT_EQ(mem2str(dest, "abcdefghij", sizeof dest), dest);
    EXPECT_STREQ(dest, "abcdefg");
    EXPECT_STREQ(mem2str(dest, "ab\0cd", sizeof dest), "ab");
    std::memset(dest, 'z', sizeof dest);
    EXPECT_EQ(mem2str(dest, "abc", 0), dest);
    EXPECT_EQ(dest[0], 'z'); // n of 0: nothing written
    EXPECT_STREQ(mem2str(dest, "abc", 1), "");
    // With a null destination the copy is allocated, under the same limit, and must be released
    // with m_free.
    char *p = mem2str(nullptr, "abcdef", 4);
    EXPECT_STREQ(p, "abc");
    m_free(p);
}

TEST(Text, AnswerIsYes)
{
    struct Case {
        const char *s;
        int yes;
    } cases[] = {
        {"yes", 1}, {"YES", 1}, {"yEs", 1}, {"y", 1},    {"Y", 1},  {"ye", 0}, {"yes please", 0},
        {"", 0},    {"n", 0},   {"no", 0},  {"\x04", 0}, {" y", 0}, {"yy", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(answer_is_yes(c.s), c.yes) << '"' << c.s << '"';
}

TEST(Text, CopiesAndNumbers)
{
    char buf[16];
    // The returned pointer is at the terminator, so the next copy starting there appends.
    char *end = stpcpy(buf, "abc");
    EXPECT_EQ(end, buf + 3);
    EXPECT_EQ(*end, 0);
    stpcpy(end, "de");
    EXPECT_STREQ(buf, "abcde");

    const unsigned char be[] = {0x12, 0x34, 0x56, 0x78, 0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(buffer_to_u32(be), 0x12345678u);
    EXPECT_EQ(buffer_to_u32(be + 4), 0xFFFEFDFCu);

    EXPECT_EQ(ascii_strcasecmp("KOI8-R", "koi8-r"), 0);
    // Holds only after folding: as raw bytes 'a' (0x61) sorts after 'B' (0x42).
    EXPECT_LT(ascii_strcasecmp("a", "B"), 0);
    EXPECT_GT(ascii_strcasecmp("abc", "AB"), 0);
    EXPECT_NE(ascii_strcasecmp("\xc9", "\xe9"), 0); // only ASCII letters fold
}

} // namespace
