// The logger: every diagnostic goes to standard error with the program's
// prefix; errors are counted because the exit code depends on them.
#include "util/errors.h"
#include "util/memory.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

char *program_name;
unsigned error_count;
unsigned message_count;
int muted;

void write_prefix(const char *text)
{
    message_count++;
    if (program_name)
        std::fprintf(stderr, "%s: %s", program_name, text);
    else
        std::fprintf(stderr, "?: %s", text);
}

void write_file_prefix(const char *fname)
{
    message_count++;
    std::fprintf(stderr, "%s:%s: ", program_name ? program_name : "?", fname);
}

} // namespace

void log_set_name(const char *name)
{
    std::free(program_name);
    program_name = name ? strdup(name) : nullptr;
}

const char *log_get_name()
{
    return program_name ? program_name : "";
}

unsigned log_get_message_count()
{
    return message_count;
}

void log_set_muted(int on)
{
    muted = on;
}

unsigned log_get_errorcount(int clear)
{
    unsigned n = error_count;
    if (clear) error_count = 0;
    return n;
}

void log_info(const char *fmt, ...)
{
    if (muted) {
        message_count++;
        return;
    }
    write_prefix("");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void log_info_f(const char *fname, const char *fmt, ...)
{
    if (muted) {
        message_count++;
        return;
    }
    write_file_prefix(fname);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void log_error(const char *fmt, ...)
{
    if (muted) {
        message_count++;
        return;
    }
    write_prefix("");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    error_count++;
}

void log_error_f(const char *fname, const char *fmt, ...)
{
    if (muted) {
        message_count++;
        return;
    }
    write_file_prefix(fname);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    error_count++;
}

void log_debug(const char *fmt, ...)
{
    if (muted) {
        message_count++;
        return;
    }
    write_prefix("DBG: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void log_fatal(const char *fmt, ...)
{
    write_prefix("fatal: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    secmem_dump_stats();
    std::exit(2);
}

void log_bug(const char *fmt, ...)
{
    std::fputc('\n', stderr);
    write_prefix("Ohhhh jeeee: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
    secmem_dump_stats();
    std::abort();
}

void log_bug0(const char *file, int line, const char *func)
{
    log_bug("... this is a bug (%s:%d:%s)\n", file, line, func);
}

void log_assert_failed(const char *expr, const char *file, int line, const char *func)
{
    log_bug("Assertion \"%s\" in %s failed (%s:%d)\n", expr, func, file, line);
}

void log_hexdump(const char *text, const void *buf, size_t len)
{
    if (muted) {
        message_count++;
        return;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    write_prefix(text);
    for (size_t i = 0; i < len; i++)
        std::fprintf(stderr, " %02X", p[i]);
    std::fputc('\n', stderr);
}
