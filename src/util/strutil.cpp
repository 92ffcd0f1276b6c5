// Text helpers: trimming, printing with escapes, case-insensitive search,
// bounded copies and the yes/no answer rule.
#include "util/memory.h"
#include "util/util.h"

#include <cctype>
#include <cstring>

namespace
{

// Control characters of the C locale, decided on the byte value so that
// bytes above 0x7F are never taken for controls.
bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

unsigned char ascii_lower(unsigned char c)
{
    // Only A to Z change ('A' 65 becomes 97); bytes above 0x7F pass through in any locale.
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

} // namespace

char *trim_spaces(char *s)
{
    char *p = s;
    while (*p && std::isspace(static_cast<unsigned char>(*p)))
        p++;
    size_t n = std::strlen(p);
    while (n && std::isspace(static_cast<unsigned char>(p[n - 1])))
        n--;
    // The ranges may overlap, hence memmove. For "  ab " p starts at the 'a' and n drops from 3 to
    // 2; a string of white space only ends up empty.
    std::memmove(s, p, n);
    s[n] = 0;
    return s;
}

unsigned trim_trailing_ws(unsigned char *line, unsigned n)
{
    unsigned m = n;
    while (m && (line[m - 1] == ' ' || line[m - 1] == '\t' || line[m - 1] == '\r' ||
                 line[m - 1] == '\n'))
        m--;
    // Without this return the zero byte would go to line[n], which may lie outside the caller's
    // buffer.
    if (m == n) return n;
    line[m] = 0;
    return m;
}

namespace
{

// Writes c to out as it is shown: itself, or an escape ("\n", "\xNN"...)
// for a control character, the delimiter and, with c1, a C1 control of the
// native character set. Returns the number of characters (at most 4).
size_t escape_octet(unsigned char c, int delim, bool c1, char *out)
{
    if (!is_control(c) && c != delim && !(c1 && native_is_c1_control(c))) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    out[0] = '\\';
    switch (c) {
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\v': out[1] = 'v'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case 0: out[1] = '0'; return 2;
    default: {
        static const char hex[] = "0123456789abcdef";
        out[1] = 'x';
        out[2] = hex[c >> 4];
        out[3] = hex[c & 15];
        return 4;
    }
    }
}

void print_escaped(FILE *fp, const unsigned char *p, size_t n, int delim, bool c1)
{
    char esc[4];
    for (; n; n--, p++) {
        size_t k = escape_octet(*p, delim, c1, esc);
        if (k == 1)
            std::putc(esc[0], fp);
        else
            std::fwrite(esc, 1, k, fp);
    }
}

} // namespace

void print_string(FILE *fp, const unsigned char *p, size_t n, int delim)
{
    print_escaped(fp, p, n, delim, false);
}

void print_name_string(FILE *fp, const unsigned char *p, size_t n, int delim)
{
    print_escaped(fp, p, n, delim, true);
}

char *make_printable_name(const void *p, size_t n, int delim)
{
    const unsigned char *s = static_cast<const unsigned char *>(p);
    char *buf = static_cast<char *>(m_alloc(4 * n + 1));
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        k += escape_octet(s[i], delim, true, buf + k);
    buf[k] = 0;
    return buf;
}

const char *memistr(const char *buf, size_t n, const char *s)
{
    size_t m = std::strlen(s);
    // An s longer than the buffer cannot match. An empty s matches at once and gives buf, even
    // when n is 0.
    if (m > n) return nullptr;
    for (size_t i = 0; i + m <= n; i++) {
        size_t k = 0;
        while (k < m && ascii_lower(static_cast<unsigned char>(buf[i + k])) ==
                            ascii_lower(static_cast<unsigned char>(s[k])))
            k++;
        if (k == m) return buf + i;
    }
    return nullptr;
}

char *mem2str(char *dest, const void *src, size_t n)
{
    if (!n) return dest;
    if (!dest) dest = static_cast<char *>(m_alloc(n));
    const char *s = static_cast<const char *>(src);
    size_t i = 0;
    // The bound is tested before s[i], so src needs no terminator within its first n - 1 bytes.
    // With n 4, "abcdef" becomes "abc".
    for (; i + 1 < n && s[i]; i++)
        dest[i] = s[i];
    dest[i] = 0;
    return dest;
}

int ascii_strcasecmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        int d = ascii_lower(static_cast<unsigned char>(*a)) -
                ascii_lower(static_cast<unsigned char>(*b));
        // If only one string has ended, d is already non-zero, so a zero *a here means both ended
        // together. "a" against "B" gives 97 - 98 = -1.
        if (d || !*a) return d;
    }
}

int answer_is_yes(const char *s)
{
    if (!ascii_strcasecmp(s, "yes")) return 1;
    // s[1] is read only after a 'y' or 'Y', so an empty answer is not read past its terminator;
    // "yep" counts as no.
    return (s[0] == 'y' || s[0] == 'Y') && !s[1];
}

uint32_t buffer_to_u32(const unsigned char *buf)
{
    // Each byte is widened before its shift, because a plain unsigned char would become a signed
    // int and 0x80 << 24 would not fit. Bytes 0, 0, 1, 2 give 258.
    return (uint32_t(buf[0]) << 24) | (uint32_t(buf[1]) << 16) | (uint32_t(buf[2]) << 8) |
           uint32_t(buf[3]);
}
