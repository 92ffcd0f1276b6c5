// The text filter, for data on its way between packets and files: it turns
// text read through it into the canonical OpenPGP form (CR LF line ends, no
// trailing blanks). The digest filter lives with the digests
// (cipher/mdfilter.h), the compression filter with the packets
// (packet/compress.h).
#pragma once

#include "io/iobuf.h"

#include <cstddef>
#include <cstdint>

// Lines longer than this are cut (and counted in `truncated`).
enum { TEXT_FILTER_MAX_LINE = 19995 };

// The state of one text filter; the user zeroes it before pushing.
struct text_filter_context {
    uint8_t *buffer; // the current line, already in canonical form
    unsigned buffer_size;
    unsigned buffer_len;
    unsigned buffer_pos;
    int truncated; // lines cut at TEXT_FILTER_MAX_LINE
    int eof;       // the stream below has ended
};

int text_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);
