// Status lines go out with direct writes so that a reading program sees each
// line at once and in order with nothing held in a stream buffer.
#include "util/status.h"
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

// Write errors on the status descriptor are ignored.
void write_piece(const char *s, size_t n)
{
    write_all(status_fd, s, n);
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
    write_piece("[SARLO:] ", 9);
    const char *kw = status_keyword(code);
    write_piece(kw, std::strlen(kw));
    if (text) {
        write_piece(" ", 1);
        write_piece(text, std::strlen(text));
    }
    write_piece("\n", 1);
}
