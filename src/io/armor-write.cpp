// Writing armor: the header lines, the radix-64 lines of 64 characters,
// and at the end the padding, the checksum line and the trailer line.
#include "io/armor-internal.h"

#include "io/radix64.h"
#include "util/errors.h"
#include "util/settings.h"

#include <cstring>

// Turns binary data into armor across repeated calls that share one armor_context. The first
// armor_write_data call emits the header and sets status; each call encodes whole 3-byte groups
// and leaves up to two bytes in radbuf for the next. armor_write_trailer flushes that remainder
// and closes the block, and armor_free calls it only when status is set. Between calls crc, idx
// and idx2 carry the checksum, the pending byte count and the groups on the unfinished line.
static const char version_line[] = "Version: Sarlo v0.9.2 (OS/2)\n";
static const char default_comment_line[] = "Comment: For info see https://srlm.example.org/\n";

static int write_header(armor_context *afx, iobuf *a)
{
    if (afx->what < 0 || afx->what >= ARMOR_N_KINDS) log_bug("afx->what=%d\n", afx->what);
    int rc = 0;
    rc |= iobuf_writestr(a, "-----");
    rc |= iobuf_writestr(a, armor_head_strings[afx->what]);
    rc |= iobuf_writestr(a, "-----\n");
    rc |= iobuf_writestr(a, version_line);
    if (settings.comment) {
        rc |= iobuf_writestr(a, "Comment: ");
        for (const char *s = settings.comment; *s; s++) {
            // Line breaks in the comment are written as visible escapes, so the text stays on a
            // single header line.
            if (*s == '\n')
                rc |= iobuf_writestr(a, "\\n");
            else if (*s == '\r')
                rc |= iobuf_writestr(a, "\\r");
            else if (*s == '\v')
                rc |= iobuf_writestr(a, "\\v");
            else
                rc |= iobuf_writebyte(a, static_cast<uint8_t>(*s));
        }
        rc |= iobuf_writestr(a, "\n");
    } else {
        rc |= iobuf_writestr(a, default_comment_line);
    }
    if (afx->hdrlines) rc |= iobuf_writestr(a, afx->hdrlines);
    // The empty line ends the headers; the reader takes what follows it as data.
    rc |= iobuf_writestr(a, "\n");
    afx->status = 1;
    afx->crc = CRC24_INIT;
    afx->idx = 0;
    afx->idx2 = 0;
    return rc ? VEKERR_FILE_WRITE : 0;
}

int armor_write_data(armor_context *afx, iobuf *a, const uint8_t *p, size_t n)
{
    if (!afx->status) {
        int rc = write_header(afx, a);
        if (rc) return rc;
    }
    // The CRC covers the raw bytes, before encoding, as the reader computes it over the decoded
    // ones.
    afx->crc = crc24_update(afx->crc, p, n);

    // Whole groups are coded in runs (the coder is fastest on long ones),
    // cut into lines and written in one piece per run.
    char text[4096];
    // Worst case is 1025 groups, one completed from radbuf plus 1024 from text: 4100 characters
    // and at most 65 newlines, within 4176.
    char lines[sizeof text + sizeof text / 64 + 16];
    size_t o = 0;
    int rc = 0;
    auto put_groups = [&](const char *t, size_t groups) {
        for (size_t done = 0; done < groups;) {
            // Fills the current line first: with idx2 at 14 and 20 groups, the steps take 2, 16
            // and 2, leaving idx2 at 2.
            size_t k = static_cast<size_t>(16 - afx->idx2);
            if (k > groups - done) k = groups - done;
            std::memcpy(lines + o, t + done * 4, k * 4);
            o += k * 4;
            afx->idx2 += static_cast<int>(k);
            if (afx->idx2 == 16) {
                lines[o++] = '\n';
                afx->idx2 = 0;
            }
            done += k;
        }
    };
    while (afx->idx && n) {
        afx->radbuf[afx->idx++] = *p++;
        n--;
        if (afx->idx == 3) {
            radix64_encode_groups(text, afx->radbuf, 1);
            afx->idx = 0;
            put_groups(text, 1);
        }
    }
    while (n >= 3) {
        size_t groups = n / 3;
        if (groups > sizeof text / 4) groups = sizeof text / 4;
        radix64_encode_groups(text, p, groups);
        p += groups * 3;
        n -= groups * 3;
        put_groups(text, groups);
        rc |= iobuf_write(a, lines, o);
        o = 0;
    }
    if (o) rc |= iobuf_write(a, lines, o);
    // If radbuf is still partly filled here, n is already 0, so idx never passes 2.
    while (n--)
        afx->radbuf[afx->idx++] = *p++;
    return rc ? VEKERR_FILE_WRITE : 0;
}

int armor_write_trailer(armor_context *afx, iobuf *a)
{
    char out[80];
    size_t o = 0;
    const uint8_t *r = afx->radbuf;
    if (afx->idx == 1) {
        // One byte 0x4D gives alphabet indexes 19 and 16, then two pads.
        out[o++] = radix64_alphabet[r[0] >> 2];
        out[o++] = radix64_alphabet[(r[0] << 4) & 0x30];
        out[o++] = '=';
        out[o++] = '=';
    } else if (afx->idx == 2) {
        out[o++] = radix64_alphabet[r[0] >> 2];
        out[o++] = radix64_alphabet[((r[0] << 4) & 0x30) | (r[1] >> 4)];
        out[o++] = radix64_alphabet[(r[1] << 2) & 0x3C];
        out[o++] = '=';
    }
    // The padded group counts towards the line, while a line of exactly 16 groups has already been
    // ended and gets no second newline.
    if (afx->idx) afx->idx2++;
    if (afx->idx2) out[o++] = '\n';
    uint8_t crc[3] = {static_cast<uint8_t>(afx->crc >> 16), static_cast<uint8_t>(afx->crc >> 8),
                      static_cast<uint8_t>(afx->crc)};
    out[o++] = '=';
    radix64_encode_groups(out + o, crc, 1);
    o += 4;
    out[o++] = '\n';
    int rc = iobuf_write(a, out, o);
    rc |= iobuf_writestr(a, "-----");
    rc |= iobuf_writestr(a, armor_tail_strings[afx->what]);
    rc |= iobuf_writestr(a, "-----\n");
    afx->idx = afx->idx2 = 0;
    return rc ? VEKERR_FILE_WRITE : 0;
}
