// Terminal output and line input with and without echo.
#include "util/ttyio.h"
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{

bool initialized;
int ttyfd = -1; // the controlling terminal, or -1 when there is none
FILE *ttyfp;    // terminal output: on ttyfd, else standard error
int last_prompt_len;
// Set while `termsave` holds settings to put back; read by the signal
// handler, so `termsave` is complete before this is set.
volatile sig_atomic_t restore_termios;
struct termios termsave;

void cleanup()
{
    if (!restore_termios) return;
    restore_termios = 0;
    if (tcsetattr(ttyfd, TCSANOW, &termsave))
        log_error("tcsetattr() failed: %s\n", std::strerror(errno));
}

void init_ttyfp()
{
    if (initialized) return;
    initialized = true;
    ttyfd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ttyfd != -1) {
        ttyfp = fdopen(ttyfd, "w");
        if (!ttyfp) {
            close(ttyfd);
            ttyfd = -1;
        }
    }
    if (!ttyfp) ttyfp = stderr;
    std::atexit(cleanup);
}

// Control characters dropped from answers: C0, DEL and C1. A hidden answer
// is a passphrase, which may be UTF-8 text: its bytes from 0x80 on are
// parts of characters and are all kept.
bool is_dropped_control(unsigned char c, bool hidden)
{
    if (hidden) return c < 0x20 || c == 0x7F;
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

// Reads one byte from the terminal; false at end of input or on an error.
bool read_byte(unsigned char *c)
{
    for (;;) {
        ssize_t r = read(ttyfd, c, 1);
        if (r == 1) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

// Makes room for one more byte and the terminator. Hidden answers stay in
// secure memory: the old buffer is wiped before it is released.
unsigned char *grow(unsigned char *buf, size_t *size, bool hidden)
{
    size_t n = *size + 50;
    unsigned char *p = static_cast<unsigned char *>(hidden ? m_alloc_secure(n) : m_alloc(n));
    std::memcpy(p, buf, *size);
    if (hidden) wipe_memory(buf, *size);
    m_free(buf);
    *size = n;
    return p;
}

char *do_get(const char *prompt, bool hidden)
{
    init_ttyfp();
    last_prompt_len = 0;
    tty_printf("%s", prompt);
    size_t size = 50;
    unsigned char *buf =
        static_cast<unsigned char *>(hidden ? m_alloc_secure(size) : m_alloc(size));
    if (ttyfd == -1) {
        // No terminal to ask: the answer of an ended input.
        buf[0] = 4;
        buf[1] = 0;
        return reinterpret_cast<char *>(buf);
    }

    if (hidden) {
        if (tcgetattr(ttyfd, &termsave))
            log_fatal("tcgetattr() failed: %s\n", std::strerror(errno));
        restore_termios = 1;
        struct termios term = termsave;
        term.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL);
        if (tcsetattr(ttyfd, TCSAFLUSH, &term))
            log_fatal("tcsetattr() failed: %s\n", std::strerror(errno));
    }

    size_t i = 0;
    bool ended = false;
    unsigned char c;
    for (;;) {
        if (!read_byte(&c)) {
            ended = true;
            break;
        }
        if (c == '\n') break;
        if (!hidden) last_prompt_len++;
        if (c == 4) {
            log_info("control d found\n");
            continue;
        }
        if (c == '\t')
            c = ' ';
        else if (is_dropped_control(c, hidden))
            continue;
        if (i + 1 >= size) buf = grow(buf, &size, hidden);
        buf[i++] = c;
    }
    c = 0;
    if (ended) {
        // Tells the end of input apart from an empty line.
        if (hidden) wipe_memory(buf, i);
        i = 0;
        buf[i++] = 4;
    }
    buf[i] = 0;

    if (hidden) {
        if (tcsetattr(ttyfd, TCSANOW, &termsave))
            log_error("tcsetattr() failed: %s\n", std::strerror(errno));
        restore_termios = 0;
    }
    return reinterpret_cast<char *>(buf);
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

namespace
{

void print_escaped(const unsigned char *p, size_t n, bool c1)
{
    for (; n; n--, p++) {
        if (*p == '\n')
            tty_printf("\\n");
        else if (!*p)
            tty_printf("\\0");
        else if (*p < 0x20 || *p == 0x7F || (c1 && native_is_c1_control(*p)))
            tty_printf("\\x%02x", *p);
        else
            tty_printf("%c", *p);
    }
}

} // namespace

void tty_print_string(const unsigned char *p, size_t n)
{
    print_escaped(p, n, false);
}

void tty_print_name_string(const unsigned char *p, size_t n)
{
    print_escaped(p, n, true);
}

int tty_is_available()
{
    init_ttyfp();
    return ttyfd != -1;
}

char *tty_get(const char *prompt)
{
    return do_get(prompt, false);
}

char *tty_get_hidden(const char *prompt)
{
    return do_get(prompt, true);
}

void tty_kill_prompt()
{
    if (!last_prompt_len) return;
    init_ttyfp();
    std::fputc('\r', ttyfp);
    for (int i = 0; i < last_prompt_len; i++)
        std::fputc(' ', ttyfp);
    std::fputc('\r', ttyfp);
    std::fflush(ttyfp);
    last_prompt_len = 0;
}

int tty_get_answer_is_yes(const char *prompt)
{
    char *p = tty_get(prompt);
    tty_kill_prompt();
    int yes = answer_is_yes(p);
    m_free(p);
    return yes;
}

void tty_restore_after_signal()
{
    if (!restore_termios) return;
    restore_termios = 0;
    tcsetattr(ttyfd, TCSANOW, &termsave);
}
