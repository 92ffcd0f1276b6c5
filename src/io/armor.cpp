// The armor filter's entry point and its reading side: find an armor
// header, check the header lines, decode radix-64 up to the checksum and
// verify it, then look for the next armored block; input that is not
// armored passes through unchanged. Clear-signed text is in
// armor-clearsig.cpp, writing in armor-write.cpp.
#include "io/armor.h"
#include "io/armor-internal.h"

#include "io/radix64.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const armor_head_strings[ARMOR_N_KINDS] = {
    "BEGIN PGP MESSAGE",          "BEGIN PGP PUBLIC KEY BLOCK", "BEGIN PGP SIGNATURE",
    "BEGIN PGP SIGNED MESSAGE",   "BEGIN PGP ARMORED FILE",     "BEGIN PGP PRIVATE KEY BLOCK",
    "BEGIN PGP SECRET KEY BLOCK",
};
const char *const armor_tail_strings[ARMOR_N_KINDS] = {
    "END PGP MESSAGE",      "END PGP PUBLIC KEY BLOCK",  "END PGP SIGNATURE",        "END dummy",
    "END PGP ARMORED FILE", "END PGP PRIVATE KEY BLOCK", "END PGP SECRET KEY BLOCK",
};
const armor_hash_name armor_hash_names[ARMOR_N_HASH_NAMES] = {
    {"RIPEMD160", 1, 3, false}, {"SHA1", 2, 2, false},     {"MD5", 4, 1, false},
    {"TIGER", 8, 6, false},     {"SHA256", 16, 8, true},   {"SHA384", 32, 9, true},
    {"SHA512", 64, 10, true},   {"SHA224", 128, 11, true},
};
// The smallest buffer an underflow may hand us: it must hold the one-pass
// signature packets for the reader's own four digests and the literal
// packet header of a clear-signed text (module digests need more room,
// which is checked where those packets are made).
static constexpr size_t min_underflow_size = 75;

// The program installs its own exit path (which also wipes the secure
// memory) at start-up; a library user that installs none simply exits.
static void armor_exit_default(int code)
{
    std::exit(code);
}

// ---- Input lines ---------------------------------------------------------

// The line buffer holds a line of ARMOR_MAX_LINE bytes, its newline, room
// for a carriage return and newline written behind a trimmed text line, and
// a terminator.
static void ensure_line_buffer(armor_context *afx)
{
    if (afx->buffer) return;
    afx->buffer_size = ARMOR_MAX_LINE + 4;
    afx->buffer = static_cast<uint8_t *>(m_alloc(afx->buffer_size));
}

// Takes the bytes of the line that are in the buffer of the stream below
// (at most room): it is searched for the newline where it lies, and the
// bytes are then taken by iobuf_read, which copies them once.
static unsigned take_line_bytes(iobuf *a, uint8_t *dst, unsigned room, int *got_newline)
{
    const uint8_t *p = a->d.buf + a->d.start;
    size_t avail = a->d.len - a->d.start;
    if (avail > room) avail = room;
    const void *nl = std::memchr(p, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - p) + 1 : avail;
    iobuf_read(a, dst, take);
    *got_newline = nl != nullptr;
    return static_cast<unsigned>(take);
}

// Reads the next line, through its newline, into the line buffer. At most
// ARMOR_MAX_LINE bytes come before the newline; when the line is longer,
// *cut is set and the rest of it stays unread in the stream. Returns the
// length, 0 at end of data.
static unsigned read_raw_line(armor_context *afx, iobuf *a, int *cut)
{
    ensure_line_buffer(afx);
    uint8_t *line = afx->buffer;
    unsigned n = 0;
    int got_newline = 0;
    *cut = 0;
    while (n < ARMOR_MAX_LINE && !got_newline) {
        if (a->d.start < a->d.len) {
            n += take_line_bytes(a, line + n, ARMOR_MAX_LINE - n, &got_newline);
        } else {
            int c = iobuf_readbyte(a);
            if (c == -1) break;
            line[n++] = static_cast<uint8_t>(c);
            got_newline = c == '\n';
        }
    }
    if (n == ARMOR_MAX_LINE && !got_newline) {
        // A full line is cut only when something other than its newline
        // follows.
        uint8_t next;
        if (iobuf_peek(a, &next, 1) == 1) {
            if (next == '\n') {
                iobuf_get(a);
                line[n++] = '\n';
            } else {
                *cut = 1;
            }
        }
    }
    line[n] = 0;
    afx->buffer_len = n;
    afx->buffer_pos = 0;
    return n;
}

// Drops the rest of a cut line, through its newline.
static void skip_rest_of_line(iobuf *a)
{
    uint8_t scratch[1024];
    for (;;) {
        if (a->d.start < a->d.len) {
            int got_newline;
            take_line_bytes(a, scratch, sizeof scratch, &got_newline);
            if (got_newline) return;
        } else {
            int c = iobuf_readbyte(a);
            if (c == -1 || c == '\n') return;
        }
    }
}

// A line of the armor itself: a cut line keeps its first ARMOR_MAX_LINE
// bytes and a newline, and is counted.
unsigned armor_read_line(armor_context *afx, iobuf *a)
{
    int cut;
    unsigned n = read_raw_line(afx, a, &cut);
    if (cut) {
        skip_rest_of_line(a);
        afx->truncated++;
        afx->buffer[n++] = '\n';
        afx->buffer[n] = 0;
        afx->buffer_len = n;
    }
    return n;
}

static bool is_empty_line(const uint8_t *line, unsigned len)
{
    return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

bool armor_is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

static unsigned length_sans_trailing_ws(const uint8_t *line, unsigned len)
{
    while (len && armor_is_blank(line[len - 1]))
        len--;
    return len;
}

// "text" then the line, escaped and without its trailing white space, on
// standard error.
void armor_log_line(bool is_error, const char *text, const uint8_t *line, unsigned len)
{
    if (is_error)
        log_error("%s", text);
    else
        log_info("%s", text);
    print_string(stderr, line, length_sans_trailing_ws(line, len), 0);
    std::putc('\n', stderr);
}

// ---- Header lines --------------------------------------------------------

// The table index of an armor header line, or -1: five dashes, a table
// text, five dashes, and nothing but an optional CR and LF after them.
int armor_header_index(const uint8_t *line, unsigned len)
{
    if (len < 15 || std::memcmp(line, "-----", 5)) return -1;
    const uint8_t *end = line + len;
    const uint8_t *p = line + 5;
    for (; p + 5 <= end; p++)
        if (!std::memcmp(p, "-----", 5)) break;
    if (p + 5 > end) return -1;
    const uint8_t *q = p + 5;
    if (q < end && *q == '\r') q++;
    if (q < end && *q == '\n') q++;
    if (q != end) return -1;
    size_t textlen = static_cast<size_t>(p - (line + 5));
    for (int i = 0; i < ARMOR_N_KINDS; i++)
        if (std::strlen(armor_head_strings[i]) == textlen &&
            !std::memcmp(line + 5, armor_head_strings[i], textlen))
            return i;
    return -1;
}

// The digest bit of one name of a "Hash:" line, or 0 when it names none
// that can be used.
static int hash_name_bit(const uint8_t *name, size_t n)
{
    for (const auto &k : armor_hash_names) {
        size_t len = std::strlen(k.name);
        if (!k.from_module) {
            if (n <= len && !std::memcmp(name, k.name, n)) return k.bit;
        } else if (n == len && !std::memcmp(name, k.name, n)) {
            return armor_digest_check && !armor_digest_check(k.algo) ? k.bit : 0;
        }
    }
    return 0;
}

// The digest bits named by a "Hash:" line (without trailing white space),
// or -1 when the line is not a valid one.
static int parse_hash_header(const uint8_t *line, unsigned len)
{
    if (len < 6 || len > 60 || std::memcmp(line, "Hash:", 5)) return -1;
    int found = 0;
    const uint8_t *s = line + 5, *end = line + len;
    while (s < end) {
        while (s < end && (*s == ' ' || *s == '\t'))
            s++;
        const uint8_t *name = s;
        while (s < end && *s != ',' && *s != ' ' && *s != '\t')
            s++;
        size_t n = static_cast<size_t>(s - name);
        while (s < end && (*s == ' ' || *s == '\t'))
            s++;
        if (s < end) {
            if (*s != ',') return -1;
            s++;
        }
        if (!n) continue; // an empty entry names nothing
        int bit = hash_name_bit(name, n);
        if (!bit) return -1;
        found |= bit;
    }
    return found;
}

// One header line. Inside a clear-signed message only "Hash:" and
// "NotDashEscaped:" are allowed. 0, or -1 after the error was logged.
static int parse_header_line(armor_context *afx, const uint8_t *line, unsigned len, bool clearsig)
{
    unsigned n = length_sans_trailing_ws(line, len);
    const void *colon = std::memchr(line, ':', n);
    if (!colon || static_cast<const uint8_t *>(colon) + 1 >= line + n) {
        armor_log_line(true, "invalid armor header: ", line, len);
        return -1;
    }
    if (settings.verbose) armor_log_line(false, "armor header: ", line, len);
    if (!clearsig) return 0;

    if (n >= 5 && !std::memcmp(line, "Hash:", 5)) {
        int bits = parse_hash_header(line, n);
        if (bits < 0) {
            log_error("invalid clearsig header\n");
            return -1;
        }
        afx->hashes |= bits;
    } else if (n > 15 && !std::memcmp(line, "NotDashEscaped:", 15)) {
        afx->not_dash_escaped = 1;
    } else {
        log_error("invalid clearsig header\n");
        return -1;
    }
    return 0;
}

// The header lines up to the first empty line (or the end of data). 0, or
// -1 after an invalid one was reported.
int armor_parse_header_lines(armor_context *afx, iobuf *a, bool clearsig)
{
    for (;;) {
        unsigned len = armor_read_line(afx, a);
        if (!len || is_empty_line(afx->buffer, len)) break;
        if (parse_header_line(afx, afx->buffer, len, clearsig)) return -1;
    }
    afx->buffer_pos = afx->buffer_len;
    return 0;
}

// A malformed armor header ends the run.
int armor_bad_header()
{
    write_status(STATUS_BADARMOR);
    armor_fatal_exit(1);
    return VEKERR_INVALID_ARMOR;
}

void armor_start_radix64(armor_context *afx)
{
    afx->inp_checked = 1;
    afx->crc = CRC24_INIT;
    afx->idx = 0;
    afx->radbuf[0] = 0;
}

// Looks for the next armor header and parses its header lines. 0 when the
// state says what follows (bypass, radix-64 or clear text), -1 when the
// data ended first, or VEKERR_INVALID_ARMOR.
static int find_header(armor_context *afx, iobuf *a)
{
    int cut;
    unsigned len = read_raw_line(afx, a, &cut);
    if (!len) return -1;
    // Only the very start of the input decides whether it is armored at
    // all; a cut line there cannot be armor, and it stays whole.
    if (!afx->any_data && (cut || !is_armored(afx->buffer[0]))) {
        afx->inp_checked = 1;
        afx->inp_bypass = 1;
        return 0;
    }

    int idx;
    for (;;) {
        if (cut) {
            afx->truncated++;
            skip_rest_of_line(a);
        } else if ((idx = armor_header_index(afx->buffer, len)) >= 0 &&
                   (!afx->only_keyblocks || idx == ARMOR_PUBLIC_KEY_BLOCK ||
                    idx == ARMOR_PRIVATE_KEY_BLOCK || idx == ARMOR_SECRET_KEY_BLOCK)) {
            break;
        }
        len = read_raw_line(afx, a, &cut);
        if (!len) return -1;
    }
    if (settings.verbose > 1) log_info("armor: %s\n", armor_head_strings[idx]);

    if (idx == ARMOR_SIGNED_MESSAGE) {
        if (afx->in_cleartext) {
            log_error("nested clear text signatures\n");
            return armor_bad_header();
        }
        afx->in_cleartext = 1;
        // Only this message's own headers name its digests and escapes; a
        // message read before it in the same stream must not leave its own.
        afx->hashes = 0;
        afx->not_dash_escaped = 0;
    }
    afx->buffer_pos = afx->buffer_len;
    if (armor_parse_header_lines(afx, a, afx->in_cleartext)) return armor_bad_header();

    if (afx->in_cleartext)
        afx->faked = 1;
    else
        armor_start_radix64(afx);
    return 0;
}

// ---- Pass-through --------------------------------------------------------

static int pass_through(armor_context *afx, iobuf *a, uint8_t *buf, size_t size, size_t *ret_len)
{
    size_t n = 0;
    if (afx->buffer_pos < afx->buffer_len) {
        n = afx->buffer_len - afx->buffer_pos;
        if (n > size) n = size;
        std::memcpy(buf, afx->buffer + afx->buffer_pos, n);
        afx->buffer_pos += static_cast<unsigned>(n);
    }
    if (n < size) {
        int k = iobuf_read(a, buf + n, size - n);
        if (k > 0) n += static_cast<size_t>(k);
    }
    *ret_len = n;
    return n ? 0 : -1;
}

// ---- Radix-64 data and the checksum --------------------------------------

enum { RADIX_FULL, RADIX_END, RADIX_EOF };

static int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes into buf until it is full (RADIX_FULL), the "=" that ends the
// data is met (RADIX_END) or the input ends (RADIX_EOF); *n bytes were
// written.
static int decode_radix64(armor_context *afx, iobuf *a, uint8_t *buf, size_t size, size_t *ret_n)
{
    size_t n = 0;
    int idx = afx->idx;
    unsigned val = afx->radbuf[0];
    int result = RADIX_FULL;

    while (n < size) {
        if (afx->buffer_pos >= afx->buffer_len && !armor_read_line(afx, a)) {
            result = RADIX_EOF;
            break;
        }
        const uint8_t *line = afx->buffer;
        unsigned len = afx->buffer_len;
        unsigned pos = afx->buffer_pos;
        if (idx == 0) {
            // The bulk of the data: whole groups of alphabet characters.
            size_t chars = len - pos;
            size_t room = (size - n) / 3 * 4;
            if (chars > room) chars = room;
            size_t used = radix64_decode_groups(buf + n, line + pos, chars);
            pos += static_cast<unsigned>(used);
            n += used / 4 * 3;
            afx->buffer_pos = pos;
            if (n == size) break;
            if (pos >= len) continue;
        }

        // One character at a time: line ends, blanks, escapes, the end of
        // the data, bad characters, and groups split across lines.
        int c = line[pos++];
        if (c == '=' && pos + 2 < len && hex_value(line[pos]) >= 0 &&
            hex_value(line[pos + 1]) >= 0 &&
            (line[pos + 2] == '=' || line[pos + 2] == '\n' || line[pos + 2] == '\r' ||
             line[pos + 2] == '\t' || line[pos + 2] == ' ')) {
            // A quoted-printable escape: a mail system rewrote the text.
            // The character it stands for is taken as if it had been read.
            c = hex_value(line[pos]) * 16 + hex_value(line[pos + 1]);
            pos += 2;
            afx->qp_detected = 1;
        }
        afx->buffer_pos = pos;

        if (c == '\n' || c == ' ' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            if (idx == 1) buf[n++] = static_cast<uint8_t>(val);
            idx = 0;
            result = RADIX_END;
            break;
        }
        unsigned v = radix64_asctobin[static_cast<uint8_t>(c)];
        if (v == 0xFF) {
            log_error("invalid radix64 character %02x skipped\n", static_cast<unsigned>(c));
            continue;
        }
        switch (idx) {
        case 0: val = v << 2; break;
        case 1:
            buf[n++] = static_cast<uint8_t>(val | v >> 4);
            val = (v << 4) & 0xFF;
            break;
        case 2:
            buf[n++] = static_cast<uint8_t>(val | v >> 2);
            val = (v << 6) & 0xFF;
            break;
        default: buf[n++] = static_cast<uint8_t>(val | v); break;
        }
        idx = (idx + 1) & 3;
    }
    afx->idx = idx;
    afx->radbuf[0] = static_cast<uint8_t>(val);
    *ret_n = n;
    return result;
}

// The next character of the armor, reading lines as needed; -1 at the end.
static int next_char(armor_context *afx, iobuf *a)
{
    if (afx->buffer_pos >= afx->buffer_len && !armor_read_line(afx, a)) return -1;
    return afx->buffer[afx->buffer_pos++];
}

// Reads the checksum after the "=" that ended the data and compares it
// with the CRC of everything delivered. 0 or VEKERR_INVALID_ARMOR.
static int read_checksum(armor_context *afx, iobuf *a)
{
    afx->any_data = 1;
    afx->inp_checked = 0;
    afx->faked = 0;

    int c;
    do {
        c = next_char(afx, a);
    } while (c == '\n' || c == ' ' || c == '\r' || c == '\t' || c == '=');
    if (c == -1) {
        log_error("premature eof (no CRC)\n");
        return VEKERR_INVALID_ARMOR;
    }
    uint32_t mycrc = 0;
    for (int i = 0; i < 4; i++) {
        if (i) c = next_char(afx, a);
        if (c == -1) {
            log_error("premature eof (in CRC)\n");
            return VEKERR_INVALID_ARMOR;
        }
        unsigned v = radix64_asctobin[static_cast<uint8_t>(c)];
        if (v == 0xFF) {
            log_error("malformed CRC\n");
            return VEKERR_INVALID_ARMOR;
        }
        mycrc = (mycrc << 6) | v;
    }
    next_char(afx, a); // the line end after the checksum
    if (mycrc != afx->crc) {
        log_error("CRC error; %06lx - %06lx\n", static_cast<unsigned long>(afx->crc),
                  static_cast<unsigned long>(mycrc));
        return VEKERR_INVALID_ARMOR;
    }
    return 0;
}

// One underflow in the radix-64 state. *block_done is set when a checksum
// was verified and nothing was delivered, so the caller looks on for the
// next block.
static int radix64_read(armor_context *afx, iobuf *a, uint8_t *buf, size_t size, size_t *ret_len,
                        bool *block_done)
{
    size_t n;
    int how = decode_radix64(afx, a, buf, size, &n);
    afx->crc = crc24_update(afx->crc, buf, n);
    *ret_len = n;
    *block_done = false;
    if (how == RADIX_EOF) {
        // After a complete block the end of data inside the next one would
        // otherwise go unnoticed (the free step only reports input that
        // never reached a checksum).
        if (afx->any_data) {
            log_error("premature eof (no CRC)\n");
            afx->inp_checked = 0;
            return VEKERR_INVALID_ARMOR;
        }
        return n ? 0 : -1;
    }
    if (how == RADIX_END) {
        int rc = read_checksum(afx, a);
        if (rc) return rc;
        *block_done = !n;
    }
    return 0;
}

static int armor_read(armor_context *afx, iobuf *a, uint8_t *buf, size_t *ret_len)
{
    size_t size = *ret_len;
    *ret_len = 0;
    if (size < min_underflow_size) BUG();
    for (;;) {
        if (afx->inp_bypass) return pass_through(afx, a, buf, size, ret_len);
        if (afx->faked) return armor_fake_packet(afx, a, buf, size, ret_len);
        if (afx->inp_checked) {
            bool block_done;
            int rc = radix64_read(afx, a, buf, size, ret_len, &block_done);
            if (!block_done) return rc;
            // nothing delivered yet: go on with the next block at once
        }
        int rc = find_header(afx, a);
        if (rc) return rc;
    }
}

static int armor_underflow(armor_context *afx, iobuf *a, uint8_t *buf, size_t *ret_len)
{
    int rc = armor_read(afx, a, buf, ret_len);
    if (rc) afx->inp_ended = 1;
    return rc;
}

static int armor_free(armor_context *afx, iobuf *a)
{
    int rc = 0;
    if (afx->status) {
        rc = armor_write_trailer(afx, a);
        afx->status = 0;
    } else if (afx->inp_ended && !afx->any_data && !afx->inp_bypass) {
        // (a stream closed before its end has not shown that it holds no
        // armor)
        log_error("no valid OpenPGP data found.\n");
    }
    if (afx->truncated) log_info("invalid armor: line longer than %d characters\n", ARMOR_MAX_LINE);
    if (afx->qp_detected)
        log_error("quoted printable character in armor - probably a buggy MTA has been used\n");
    m_free(afx->buffer);
    afx->buffer = nullptr;
    afx->buffer_size = afx->buffer_len = afx->buffer_pos = 0;
    return rc;
}

void (*armor_fatal_exit)(int code) = armor_exit_default;
int (*armor_digest_check)(int algo) = nullptr;

int armor_filter(void *opaque, int control, iobuf *a, uint8_t *buf, size_t *ret_len)
{
    auto *afx = static_cast<armor_context *>(opaque);
    if (settings.debug & DEBUG_FILTER) log_debug("armor-filter: control: %d\n", control);
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: return armor_underflow(afx, a, buf, ret_len);
    case IOBUFCTRL_FLUSH: return armor_write_data(afx, a, buf, *ret_len);
    case IOBUFCTRL_FREE: return armor_free(afx, a);
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "armor_filter"; return 0;
    default: return 0;
    }
}

int is_armored(int c)
{
    if (!(c & 0x80)) return 1;
    int pkttype = (c & 0x40) ? (c & 0x3F) : ((c >> 2) & 0x0F);
    switch (pkttype) {
    case 1:  // public-key session key
    case 2:  // signature
    case 3:  // symmetric session key
    case 4:  // one-pass signature: how a signed message starts
    case 5:  // secret key
    case 6:  // public key
    case 8:  // compressed data
    case 9:  // encrypted data
    case 10: // marker
    case 11: // literal data
    case 16: // comment (OpenPGP draft)
    case 61: // comment
        return 0;
    default: return 1;
    }
}

int use_armor_filter(iobuf *a)
{
    uint8_t c;
    int n = iobuf_peek(a, &c, 1);
    if (n == -1) return 0;
    if (!n) return 1;
    return is_armored(c);
}
