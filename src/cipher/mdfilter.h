// The digest filter: every byte read through it also goes into a digest
// handle, for example the data of a detached signature on its way.
#pragma once

#include "cipher/md.h"
#include "io/iobuf.h"

#include <cstddef>
#include <cstdint>

// The state of one digest filter: the user opens `md`, pushes md_filter
// with it and releases it with free_md_filter_context afterwards.
struct md_filter_context {
    md_handle md;
    size_t maxbuf_size; // 0 no limit; else the most bytes handed out per underflow
};

int md_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);
// Releases the digest handle and clears both fields.
void free_md_filter_context(md_filter_context *mfx);
