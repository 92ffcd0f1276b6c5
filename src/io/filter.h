// Filters that work on data on its way between packets and files: the
// digest filter hashes what is read through it, the text filter turns text
// read through it into the canonical OpenPGP form (CR LF line ends, no
// trailing blanks). The compression filter has its own header.
#pragma once

#include "io/iobuf.h"

#include <cstddef>
#include <cstdint>

struct md_context;
typedef md_context *md_handle;

// The state of one digest filter: the user opens `md`, pushes md_filter
// with it and releases it with free_md_filter_context afterwards.
struct md_filter_context {
    md_handle md;
    size_t maxbuf_size; // 0 no limit; else the most bytes handed out per underflow
};

int md_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);
// Releases the digest handle and clears both fields.
void free_md_filter_context(md_filter_context *mfx);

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
