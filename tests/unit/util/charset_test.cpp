// The whole KOI8-R table is compared with Python's codec by
// tests/cli/test_charset.py; here are the documented cases and spot checks.
#include "util/memory.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string to_utf8(const std::string &in)
{
    char *p = native_to_utf8(in.c_str());
    std::string out = p;
    m_free(p);
    return out;
}

TEST(Charset, Latin1)
{
    ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"plain ASCII ~\x7f", "plain ASCII ~\x7f"},
        {"\xe9", "\xc3\xa9"},
        {"\x80", "\xc2\x80"},
        {"\xbf", "\xc2\xbf"},
        {"\xc0", "\xc3\x80"},
        {"\xff", "\xc3\xbf"},
        {"Jos\xe9 M\xfcller", "Jos\xc3\xa9 M\xc3\xbcller"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_utf8(c.in), c.out) << c.in;
}

TEST(Charset, Koi8r)
{
    ASSERT_EQ(set_native_charset("koi8-r"), 0);
    // Values from RFC 1489, with their UTF-8 forms.
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"\xc1", "\xd0\xb0"},     // U+0430 CYRILLIC SMALL LETTER A
        {"\xe1", "\xd0\x90"},     // U+0410 CAPITAL A
        {"\xa3", "\xd1\x91"},     // U+0451 SMALL IO
        {"\xb3", "\xd0\x81"},     // U+0401 CAPITAL IO
        {"\xff", "\xd0\xaa"},     // U+042A CAPITAL HARD SIGN
        {"\x9a", "\xc2\xa0"},     // U+00A0 NO-BREAK SPACE
        {"\xbf", "\xc2\xa9"},     // U+00A9 COPYRIGHT SIGN
        {"\x80", "\xe2\x94\x80"}, // U+2500 BOX DRAWINGS LIGHT HORIZONTAL
        {"\x95", "\xe2\x88\x99"}, // U+2219 BULLET OPERATOR
        {"\x93", "\xe2\x8c\xa0"}, // U+2320 TOP HALF INTEGRAL
        {"ok \xf0\xd2\xc9\xd7\xc5\xd4", "ok \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(to_utf8(c.in), c.out);
    ASSERT_EQ(set_native_charset("iso-8859-1"), 0);
}

TEST(Charset, Names)
{
    ASSERT_EQ(set_native_charset("KOI8-R"), 0);
    EXPECT_EQ(to_utf8("\xc1"), "\xd0\xb0");
    // A rejected name changes nothing.
    for (const char *bad : {"utf-8", "koi8", "iso-8859-15", "", "iso-8859-1 "})
        EXPECT_NE(set_native_charset(bad), 0) << bad;
    EXPECT_EQ(to_utf8("\xc1"), "\xd0\xb0");
    ASSERT_EQ(set_native_charset("ISO-8859-1"), 0);
    EXPECT_EQ(to_utf8("\xc1"), "\xc3\x81");
}

} // namespace
