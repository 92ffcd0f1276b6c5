// Status lines go out with direct writes so that a reading program sees each
// line at once and in order with nothing held in a stream buffer.
#include "util/status.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstring>

namespace
{

int status_fd = -1;

const char *status_keyword(int code)
{
    static const char *const keywords[] = {
        nullptr,           "ENTER",           "LEAVE",       "ABORT",          "GOODSIG",
        "BADSIG",          "ERRSIG",          "BADARMOR",    "RSA_OR_IDEA",    "SIGEXPIRED",
        "KEYREVOKED",      "TRUST_UNDEFINED", "TRUST_NEVER", "TRUST_MARGINAL", "TRUST_FULLY",
        "TRUST_ULTIMATE",  "SHM_INFO",        "SHM_GET",     "SHM_GET_BOOL",   "SHM_GET_HIDDEN",
        "NEED_PASSPHRASE", "VALIDSIG",
    };
    if (code < 1 || code >= static_cast<int>(sizeof keywords / sizeof *keywords)) return "?";
    return keywords[code];
}

// A reading program splits the status output at newlines: a text that
// carries one (a user id can hold any octet) would make up a line of its
// own. Octets below 0x20, DEL and the escape character itself are sent as
// "%XX"; everything else, and so every ordinary user id, goes unchanged.
bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == 0x7F || c == '%';
}

} // namespace

void status_set_fd(int fd)
{
    status_fd = fd;
}

int is_status_enabled()
{
    return status_fd != -1;
}

void write_status(int code)
{
    write_status_text(code, nullptr);
}

void write_status_text(int code, const char *text)
{
    if (status_fd == -1) return;
    static const char prefix[] = "[SARLO:] ";
    static const char hex[] = "0123456789ABCDEF";
    const char *kw = status_keyword(code);
    size_t n = sizeof prefix - 1 + std::strlen(kw) + 2;
    if (text)
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++)
            n += needs_escape(*p) ? 3 : 1;
    // The whole line in one write, so that it reaches the reader in one
    // piece; write errors are ignored.
    char *line = static_cast<char *>(m_alloc(n));
    char *d = stpcpy(stpcpy(line, prefix), kw);
    if (text) {
        *d++ = ' ';
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
            if (needs_escape(*p)) {
                *d++ = '%';
                *d++ = hex[*p >> 4];
                *d++ = hex[*p & 15];
            } else {
                *d++ = static_cast<char>(*p);
            }
        }
    }
    *d++ = '\n';
    write_all(status_fd, line, static_cast<size_t>(d - line));
    m_free(line);
}
