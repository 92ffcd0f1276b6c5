// The native character set of the terminal and conversion to UTF-8.
#include "util/memory.h"
#include "util/util.h"

namespace
{

// Turns text in the terminal's one-byte character set into UTF-8. The set chosen through
// set_native_charset is kept here for the whole process, and both the C1 test and the conversion
// read it at each call, so it must be set before any text is converted. Until then it is 0, ISO
// 8859-1.
int native_charset; // 0 ISO 8859-1, 1 KOI8-R

// Unicode values of the KOI8-R bytes 0x80 to 0xFF (RFC 1489; the same
// values as the Unicode Consortium's KOI8-R.TXT mapping).
const uint16_t koi8_unicode[128] = {
    0x2500, 0x2502, 0x250C, 0x2510, 0x2514, 0x2518, 0x251C, 0x2524, //
    0x252C, 0x2534, 0x253C, 0x2580, 0x2584, 0x2588, 0x258C, 0x2590, //
    0x2591, 0x2592, 0x2593, 0x2320, 0x25A0, 0x2219, 0x221A, 0x2248, //
    0x2264, 0x2265, 0x00A0, 0x2321, 0x00B0, 0x00B2, 0x00B7, 0x00F7, //
    0x2550, 0x2551, 0x2552, 0x0451, 0x2553, 0x2554, 0x2555, 0x2556, //
    0x2557, 0x2558, 0x2559, 0x255A, 0x255B, 0x255C, 0x255D, 0x255E, //
    0x255F, 0x2560, 0x2561, 0x0401, 0x2562, 0x2563, 0x2564, 0x2565, //
    0x2566, 0x2567, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x00A9, //
    0x044E, 0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433, //
    0x0445, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, //
    0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436, 0x0432, //
    0x044C, 0x044B, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044A, //
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, //
    0x0425, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, //
    0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0416, 0x0412, //
    0x042C, 0x042B, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042A, //
};

} // namespace

// Returns 0 on success, or 1 for a null or unknown name, which leaves the earlier choice in force.
int set_native_charset(const char *name)
{
    if (!name) return 1;
    if (!ascii_strcasecmp(name, "iso-8859-1"))
        native_charset = 0;
    else if (!ascii_strcasecmp(name, "koi8-r"))
        native_charset = 1;
    else
        return 1;
    return 0;
}

int native_is_c1_control(unsigned char c)
{
    // KOI8-R has printable characters at 0x80 to 0x9F, so there the answer is 0.
    return native_charset == 0 && c >= 0x80 && c < 0xA0;
}

// Returns a new buffer that the caller releases with m_free, as cpr_get_utf8 does; string must not
// be null.
char *native_to_utf8(const char *string)
{
    // Plain char may be signed; bytes from 0x80 up must stay positive for the comparisons and the
    // table index.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(string);
    // Every byte takes at most three bytes in UTF-8.
    size_t n = 1;
    for (const unsigned char *p = s; *p; p++)
        n += *p < 0x80 ? 1 : 3;
    unsigned char *buf = static_cast<unsigned char *>(m_alloc(n));
    unsigned char *d = buf;
    for (; *s; s++) {
        unsigned c = *s;
        if (c < 0x80) {
            *d++ = static_cast<unsigned char>(c);
            continue;
        }
        // An ISO 8859-1 byte already equals its Unicode value, so only KOI8-R needs the table:
        // 0xC1 gives entry 0x41, U+0430, written as D0 B0.
        if (native_charset == 1) c = koi8_unicode[c - 0x80];
        // Table values are 16 bits wide, so three bytes suffice: U+2500 becomes E2 94 80.
        if (c < 0x800) {
            *d++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *d++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *d++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *d++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    *d = 0;
    return reinterpret_cast<char *>(buf);
}
