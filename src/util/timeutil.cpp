// Timestamps (unsigned 32-bit seconds since the epoch) and their printed
// forms.
#include "util/util.h"

#include <ctime>

namespace
{

char date_buf[40]; // "YYYY-MM-DD", with room for any int the compiler may fear
char asc_buf[50];
char value_buf[48];

} // namespace

uint32_t make_timestamp()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

uint32_t add_days_to_timestamp(uint32_t stamp, uint16_t days)
{
    return stamp + uint32_t(days) * 86400u;
}

const char *strtimestamp(uint32_t stamp)
{
    time_t t = stamp;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) {
        date_buf[0] = 0;
        return date_buf;
    }
    std::snprintf(date_buf, sizeof date_buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return date_buf;
}

const char *asctimestamp(uint32_t stamp)
{
    time_t t = stamp;
    struct tm tm;
    // The locale's own date and time form is what the user reads best.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
#endif
    // strftime leaves nothing defined when the result does not fit.
    if (!localtime_r(&t, &tm) || !std::strftime(asc_buf, sizeof asc_buf, "%c %Z", &tm))
        asc_buf[0] = 0;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    return asc_buf;
}

const char *strtimevalue(uint32_t value)
{
    unsigned years = value / (365u * 86400u);
    value %= 365u * 86400u;
    unsigned days = value / 86400u;
    value %= 86400u;
    unsigned hours = value / 3600u;
    unsigned minutes = value % 3600u / 60u;
    if (years)
        std::snprintf(value_buf, sizeof value_buf, "%uy%ud%uh%um", years, days, hours, minutes);
    else if (days)
        std::snprintf(value_buf, sizeof value_buf, "%ud%uh%um", days, hours, minutes);
    else
        std::snprintf(value_buf, sizeof value_buf, "%uh%um", hours, minutes);
    return value_buf;
}
