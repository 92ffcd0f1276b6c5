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

// While output is held: the memory stream it goes to.
FILE *hold_fp;
char *hold_buf;
size_t hold_len;

// Chosen anew at each write, so output moves to the hold and back without the log functions
// knowing which is active.
FILE *target()
{
    return hold_fp ? hold_fp : stderr;
}

// Counts the message as well as starting it, so callers that write a prefix must not raise
// message_count themselves; the muted paths, which skip this call, do so instead.
void write_prefix(const char *text)
{
    message_count++;
    if (program_name)
        std::fprintf(target(), "%s: %s", program_name, text);
    else
        std::fprintf(target(), "?: %s", text);
}

void write_file_prefix(const char *fname)
{
    message_count++;
    std::fprintf(target(), "%s:%s: ", program_name ? program_name : "?", fname);
}

// Ends a hold: writes what it kept, except the ranges given.
void write_held(const size_t *skip, size_t nskip)
{
    if (!hold_fp) return;
    // Closing the stream brings hold_buf and hold_len up to date, and clearing hold_fp sends later
    // messages straight to standard error.
    std::fclose(hold_fp);
    hold_fp = nullptr;
    size_t pos = 0;
    for (size_t i = 0; i < nskip; i++) {
        size_t b = skip[2 * i], e = skip[2 * i + 1];
        // A range that overlaps an earlier one, runs backwards or ends past the text is ignored,
        // so its text is printed. With 10 bytes held, the range 3 to 6 prints bytes 0 to 2 here
        // and 6 to 9 after the loop.
        if (b < pos || e < b || e > hold_len) continue;
        std::fwrite(hold_buf + pos, 1, b - pos, stderr);
        pos = e;
    }
    std::fwrite(hold_buf + pos, 1, hold_len - pos, stderr);
    std::fflush(stderr);
    // open_memstream leaves the buffer to its user, who must free it after closing the stream.
    std::free(hold_buf);
    hold_buf = nullptr;
    hold_len = 0;
}

} // namespace

// Keeps its own copy of the name, so the caller's string may go away; a pointer obtained earlier
// from log_get_name becomes invalid.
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

int log_set_muted(int on)
{
    int was = muted;
    muted = on;
    return was;
}

// The pointer must not be kept across the start or end of a hold, because ending one closes the
// stream it refers to.
FILE *log_stream()
{
    return target();
}

void log_hold_begin()
{
    // Holds do not nest: a second begin ends the program through log_bug, which first prints what
    // was held.
    if (hold_fp) BUG();
    std::fflush(stderr);
    hold_fp = open_memstream(&hold_buf, &hold_len);
    if (!hold_fp) log_fatal("out of core\n");
}

size_t log_hold_mark()
{
    if (!hold_fp) return 0;
    // The stream updates hold_len only when flushed or closed, so without this the mark could lag
    // behind the text already logged.
    std::fflush(hold_fp);
    return hold_len;
}

void log_hold_end(const size_t *skip, size_t nskip)
{
    write_held(skip, nskip);
}

unsigned log_get_errorcount(int clear)
{
    unsigned n = error_count;
    if (clear) error_count = 0;
    return n;
}

void log_info(const char *fmt, ...)
{
    // Muting still counts the message, which lets a caller compare log_get_message_count before
    // and after a trial to see whether it had anything to say.
    if (muted) {
        message_count++;
        return;
    }
    write_prefix("");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(target(), fmt, ap);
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
    std::vfprintf(target(), fmt, ap);
    va_end(ap);
}

void log_error(const char *fmt, ...)
{
    // Returns before error_count is raised, so an error in a muted trial shows only in the message
    // count.
    if (muted) {
        message_count++;
        return;
    }
    write_prefix("");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(target(), fmt, ap);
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
    std::vfprintf(target(), fmt, ap);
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
    std::vfprintf(target(), fmt, ap);
    va_end(ap);
}

// Ignores muting and releases held text first, so the fatal message comes after everything logged
// before it. Leaving through exit runs the registered exit handlers, including the one that wipes
// secure memory.
void log_fatal(const char *fmt, ...)
{
    write_held(nullptr, 0);
    write_prefix("fatal: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(target(), fmt, ap);
    va_end(ap);
    secmem_dump_stats();
    std::exit(2);
}

void log_bug(const char *fmt, ...)
{
    write_held(nullptr, 0);
    // Starts a new line in case earlier output stopped in the middle of one.
    std::fputc('\n', stderr);
    write_prefix("Ohhhh jeeee: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(target(), fmt, ap);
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

// The whole dump counts as one message, and a length of zero prints just the text and a newline.
// Text "x:" with bytes 0A and FF ends in "x: 0A FF".
void log_hexdump(const char *text, const void *buf, size_t len)
{
    if (muted) {
        message_count++;
        return;
    }
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    write_prefix(text);
    for (size_t i = 0; i < len; i++)
        std::fprintf(target(), " %02X", p[i]);
    std::fputc('\n', target());
}
