// RIPEMD-160, and the two entry points other subsystems call directly: a
// one-shot hash of a buffer and the bare compression step the random pool
// mixes with.
#pragma once

#include "cipher/md.h"

#include <cstdint>

struct rmd160_state {
    uint32_t h0, h1, h2, h3, h4;
    uint32_t blocks;        // 64-byte blocks compressed so far, low word
    uint32_t blocks_hi;     // and its high word, so that long inputs count right
    unsigned char data[64]; // input buffer; after rmd160_finish the digest
    int used;               // bytes held in data
};

void rmd160_init(rmd160_state *ctx);
void rmd160_write(rmd160_state *ctx, const unsigned char *buf, size_t nbytes);
void rmd160_finish(rmd160_state *ctx);
unsigned char *rmd160_read(rmd160_state *ctx);

const char *rmd160_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                        int *digest_len, md_init_func *init, md_write_func *write,
                        md_finish_func *finish, md_read_func *read);

// Hashes `length` bytes of `buffer` and stores the 20-byte digest at `out`.
void rmd160_hash(unsigned char *out, const unsigned char *buffer, size_t length);

// Runs the compression function once over the 64 bytes at `block` with the
// chaining state of `ctx` (which it updates), then writes the five chaining
// words little-endian over the first 20 bytes of `block`. No padding, no
// counting.
void rmd160_mix(rmd160_state *ctx, unsigned char *block);
