// SHA-1 (FIPS 180-1), with a compression function that uses the processor's
// SHA instructions when it has them.
#pragma once

#include "cipher/md.h"

#include <cstdint>

struct sha1_state {
    uint32_t h0, h1, h2, h3, h4;
    uint32_t blocks;        // 64-byte blocks compressed so far, low word
    uint32_t blocks_hi;     // and its high word, so that long inputs count right
    unsigned char data[64]; // input buffer; after sha1_finish the digest
    int used;               // bytes held in data
};

void sha1_init(sha1_state *ctx);
void sha1_write(sha1_state *ctx, const unsigned char *buf, size_t nbytes);
void sha1_finish(sha1_state *ctx);
unsigned char *sha1_read(sha1_state *ctx);

const char *sha1_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                      int *digest_len, md_init_func *init, md_write_func *write,
                      md_finish_func *finish, md_read_func *read);

// Which compression function runs. SHA1_IMPL_AUTO picks the SHA-instruction
// one when the processor has those instructions; the others force a choice
// (for tests and benchmarks). Returns 0, or -1 when the processor cannot run
// the requested one (the choice is then unchanged).
enum { SHA1_IMPL_AUTO = 0, SHA1_IMPL_PORTABLE = 1, SHA1_IMPL_SHANI = 2 };
int sha1_select_impl(int impl);
// The compression function in use (SHA1_IMPL_PORTABLE or SHA1_IMPL_SHANI).
int sha1_current_impl();
