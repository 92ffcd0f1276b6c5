// The names a user may give for a key: how they are classified, and how a
// name in one of the text modes is matched against a user id.
#include "keyring/getkey.h"

#include "util/util.h"

#include <cstring>

namespace
{

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint32_t hex_word(const char *s)
{
    uint32_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 4 | static_cast<uint32_t>(hex_value(s[i]));
    return v;
}

// The address part of a user id: what stands between the first '<' and the
// next '>'. False when there is none.
bool mail_part(const char *uid, size_t uidlen, const char **addr, size_t *addrlen)
{
    const char *lt = static_cast<const char *>(std::memchr(uid, '<', uidlen));
    if (!lt) return false;
    const char *start = lt + 1;
    size_t rest = uidlen - static_cast<size_t>(start - uid);
    const char *gt = static_cast<const char *>(std::memchr(start, '>', rest));
    if (!gt) return false;
    *addr = start;
    *addrlen = static_cast<size_t>(gt - start);
    return true;
}

} // namespace

int classify_name(const char *name, uint32_t *keyid, uint8_t *fprint, const char **ret_text)
{
    const char *s = name;
    while (is_space(static_cast<unsigned char>(*s)))
        s++;
    if (ret_text) *ret_text = s;
    if (!*s || *s == '#') return 0;

    if (is_digit(static_cast<unsigned char>(*s))) {
        // Key ids and fingerprints. A key id that begins with a letter needs
        // the "0x", or it is taken as text.
        if (s[0] == '0' && s[1] == 'x' && hex_value(static_cast<unsigned char>(s[2])) >= 0) s += 2;
        size_t n = 0;
        while (hex_value(static_cast<unsigned char>(s[n])) >= 0)
            n++;
        if (s[n] && !is_space(static_cast<unsigned char>(s[n]))) return 0;
        if ((n == 9 || n == 17 || n == 33 || n == 41) && *s == '0') {
            s++;
            n--;
        }
        switch (n) {
        case 8:
            if (keyid) {
                keyid[0] = 0;
                keyid[1] = hex_word(s);
            }
            return LKUP_SHORT_KID;
        case 16:
            if (keyid) {
                keyid[0] = hex_word(s);
                keyid[1] = hex_word(s + 8);
            }
            return LKUP_LONG_KID;
        case 32:
        case 40:
            if (fprint)
                for (size_t i = 0; i < n / 2; i++)
                    fprint[i] =
                        static_cast<uint8_t>(hex_value(s[2 * i]) << 4 | hex_value(s[2 * i + 1]));
            return n == 32 ? LKUP_FPR16 : LKUP_FPR20;
        default: return 0;
        }
    }

    switch (*s) {
    case '=':
        if (ret_text) *ret_text = s + 1;
        return LKUP_EXACT;
    case '*':
        if (ret_text) *ret_text = s + 1;
        return LKUP_SUBSTR;
    case '<':
        // Matched with its brackets removed, so the text keeps them.
        return LKUP_MAIL;
    case '@':
        if (ret_text) *ret_text = s + 1;
        return LKUP_MAIL_PART;
    case '.':
        if (ret_text) *ret_text = s + 1;
        return LKUP_MAIL_END;
    default: return LKUP_SUBSTR;
    }
}

int compare_name(const char *uid, size_t uidlen, const char *name, int mode)
{
    size_t n = std::strlen(name);
    const char *addr;
    size_t addrlen;
    switch (mode) {
    case LKUP_EXACT: return !(n == uidlen && !std::memcmp(uid, name, n));
    case LKUP_SUBSTR: return !memistr(uid, uidlen, name);
    case LKUP_MAIL:
        // name is "<address>": compare what is between its brackets.
        if (n < 2 || !mail_part(uid, uidlen, &addr, &addrlen)) return -1;
        return !(addrlen == n - 2 && !std::memcmp(addr, name + 1, addrlen));
    case LKUP_MAIL_PART:
        if (!mail_part(uid, uidlen, &addr, &addrlen)) return -1;
        return !memistr(addr, addrlen, name);
    case LKUP_MAIL_END:
    default: return -1;
    }
}
