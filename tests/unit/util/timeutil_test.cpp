/*
 * Checks the time helpers against fixed instants and durations, including both ends of the
 * unsigned 32-bit range. The current time can only be bracketed between two clock readings. The
 * local time test changes the process-wide TZ variable and restores it before it ends.
 */
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

TEST(Time, StrTimestamp)
{
    // Dates of well-known instants (POSIX time, UTC).
    struct Case {
        uint32_t stamp;
        const char *date;
    } cases[] = {
        {0, "1970-01-01"},           {86399, "1970-01-01"},
        {86400, "1970-01-02"},       {951782400, "2000-02-29"},   // leap day of a century leap year
        {1000000000, "2001-09-09"},                               // 01:46:40 UTC
        {2147483647, "2038-01-19"},                               // the end of signed 32-bit time
        {2147483648u, "2038-01-19"}, {4294967295u, "2106-02-07"}, // the last unsigned 32-bit second
    };
    for (const Case &c : cases)
        EXPECT_STREQ(strtimestamp(c.stamp), c.date) << c.stamp;
}

TEST(Time, StrTimeValue)
{
    // Years are 365 days and leftover seconds are dropped: 90061 is 86400 + 3600 + 60 + 1, giving
    // 1d1h1m. Leading zero years and days are omitted, but zero days stay once a year is shown.
    struct Case {
        uint32_t seconds;
        const char *text;
    } cases[] = {
        {0, "0h0m"},
        {59, "0h0m"},
        {300, "0h5m"},
        {3600, "1h0m"},
        {86400, "1d0h0m"},
        {90061, "1d1h1m"},
        {31535999, "364d23h59m"},
        {31536000, "1y0d0h0m"},
        {31536000u * 2 + 86400 * 3 + 7200 + 120, "2y3d2h2m"},
        {4294967295u, "136y70d6h28m"}, // checked with divmod in Python
    };
    for (const Case &c : cases)
        EXPECT_STREQ(strtimevalue(c.seconds), c.text) << c.seconds;
}

TEST(Time, AddDaysAndNow)
{
    EXPECT_EQ(add_days_to_timestamp(1000, 0), 1000u);
    EXPECT_EQ(add_days_to_timestamp(0, 1), 86400u);
    // The product 5662224000 exceeds 32 bits, so the expected sum wraps to 1367256804.
    EXPECT_EQ(add_days_to_timestamp(100, 65535), 100u + 65535u * 86400u);

    time_t before = std::time(nullptr);
    uint32_t now = make_timestamp();
    time_t after = std::time(nullptr);
    EXPECT_GE(now, static_cast<uint32_t>(before));
    EXPECT_LE(now, static_cast<uint32_t>(after));
}

TEST(Time, AscTimestampUsesLocalTime)
{
    const char *old = std::getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned; afterwards old serves only
    // as a was-set flag.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // The C locale's "%c" form, then the zone name.
    EXPECT_STREQ(asctimestamp(0), "Thu Jan  1 00:00:00 1970 UTC");
    EXPECT_STREQ(asctimestamp(1000000000), "Sun Sep  9 01:46:40 2001 UTC");
    // EST5 is five hours behind UTC, which moves second 0 to the previous evening.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_STREQ(asctimestamp(0), "Wed Dec 31 19:00:00 1969 EST");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace
