#include "util/ttyio.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool initialized;
FILE *ttyfp;
int last_prompt_len;

void init_ttyfp()
{
    if (initialized) return;
    initialized = true;
    ttyfp = std::fopen("/dev/tty", "r+");
    if (!ttyfp) ttyfp = stderr;
}

} // namespace

void tty_printf(const char *fmt, ...)
{
    init_ttyfp();
    va_list ap;
    va_start(ap, fmt);
    int n = std::vfprintf(ttyfp, fmt, ap);
    va_end(ap);
    if (n > 0) last_prompt_len += n;
    std::fflush(ttyfp);
}
