// Clear-signed text handed on as the packets of a signed message: one-pass
// signature packets for the digests the "Hash:" headers name, then a
// literal data packet in the two-byte block format holding the text with
// the dash escapes removed and CR LF line ends; the signature armor that
// follows is decoded as usual.
#include "io/armor-internal.h"

#include "util/errors.h"

#include <cstring>

// The next line of the signed text, prepared for delivery between
// buffer_pos and buffer_len. false when the text ends: at the end of data
// (buffer_len 0) or at a line starting with five dashes (left in the
// buffer).
static bool next_text_line(armor_context *afx, iobuf *a)
{
    unsigned len = armor_read_line(afx, a);
    if (!len) return false;
    uint8_t *p = afx->buffer;
    if (len >= 15 && !std::memcmp(p, "-----", 5)) return false;
    if (afx->not_dash_escaped) {
        afx->buffer_pos = 0;
        return true;
    }
    unsigned start = 0;
    if (len >= 2 && p[0] == '-' && p[1] == ' ') {
        start = 2;
        bool dash = len > 2 && p[2] == '-';
        bool from = len >= 7 && !std::memcmp(p + 2, "From ", 5);
        if (!dash && !from) armor_log_line(false, "invalid dash escaped line: ", p, len);
    }
    unsigned end = len;
    while (end > start && armor_is_blank(p[end - 1]))
        end--;
    p[end++] = '\r';
    p[end++] = '\n';
    afx->buffer_pos = start;
    afx->buffer_len = end;
    return true;
}

// The text has ended at the line in the buffer (or at the end of data):
// the signature's armor header lines follow, then its radix-64 data.
static int end_of_cleartext(armor_context *afx, iobuf *a)
{
    int rc = 0;
    unsigned len = afx->buffer_len;
    if (len) {
        int idx = armor_header_index(afx->buffer, len);
        if (idx != ARMOR_SIGNATURE) armor_log_line(false, "unexpected armor:", afx->buffer, len);
        if (idx == ARMOR_SIGNED_MESSAGE) {
            log_error("nested clear text signatures\n");
            rc = armor_bad_header();
        }
    }
    afx->buffer_pos = afx->buffer_len;
    afx->faked = 0;
    afx->in_cleartext = 0;
    if (!rc && armor_parse_header_lines(afx, a, false)) rc = armor_bad_header();
    armor_start_radix64(afx);
    return rc;
}

// The packets that stand for a clear-signed text: one-pass signatures for
// the announced digests and a literal packet whose body is in the two-byte
// block format, one block per call.
int armor_fake_packet(armor_context *afx, iobuf *a, uint8_t *buf, size_t size, size_t *ret_len)
{
    size_t n = 0;
    if (afx->faked == 1) {
        int hashes = afx->hashes ? afx->hashes : 4; // none named: MD5
        int remaining = 0;
        for (const auto &h : armor_hash_names)
            if (hashes & h.bit) remaining++;
        // With every module digest named the packets outgrow the smallest
        // buffer the filter accepts; the stream's own buffers are far larger.
        if (static_cast<size_t>(remaining) * 15 + 9 > size) BUG();
        for (const auto &h : armor_hash_names) {
            if (!(hashes & h.bit)) continue;
            static const uint8_t head[4] = {0x90, 13, 3, 1}; // one-pass, version 3, text
            std::memcpy(buf + n, head, 4);
            n += 4;
            buf[n++] = static_cast<uint8_t>(h.algo);
            buf[n++] = 0;               // public-key algorithm
            std::memset(buf + n, 0, 8); // key ID
            n += 8;
            buf[n++] = --remaining == 0;
        }
        // Literal data, old format, indeterminate length; the first block
        // holds mode "t", an empty file name and a zero time.
        static const uint8_t literal[] = {0xAF, 0x00, 0x06, 't', 0, 0, 0, 0, 0};
        std::memcpy(buf + n, literal, sizeof literal);
        n += sizeof literal;
        afx->faked = 2;
        *ret_len = n;
        return 0;
    }

    // Room for the two length bytes and the two zero bytes that may end
    // the block format.
    size_t limit = size - 4;
    if (limit > 0xFFFF) limit = 0xFFFF;
    uint8_t *data = buf + 2;
    size_t dn = 0;
    bool ended = false;
    while (dn < limit) {
        if (afx->buffer_pos < afx->buffer_len) {
            size_t k = afx->buffer_len - afx->buffer_pos;
            if (k > limit - dn) k = limit - dn;
            std::memcpy(data + dn, afx->buffer + afx->buffer_pos, k);
            afx->buffer_pos += static_cast<unsigned>(k);
            dn += k;
        } else if (!next_text_line(afx, a)) {
            ended = true;
            break;
        }
    }
    buf[0] = static_cast<uint8_t>(dn >> 8);
    buf[1] = static_cast<uint8_t>(dn);
    n = 2 + dn;
    int rc = 0;
    if (ended) {
        if (dn) {
            buf[n++] = 0;
            buf[n++] = 0;
        }
        rc = end_of_cleartext(afx, a);
    }
    *ret_len = n;
    return rc;
}
