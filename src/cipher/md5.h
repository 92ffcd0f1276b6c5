// MD5 (RFC 1321).
#pragma once

#include "cipher/md.h"

#include <cstdint>

struct md5_state {
    uint32_t A, B, C, D;
    uint32_t bytes_done[2];  // bytes compressed so far, low word first
    uint32_t used;           // bytes held in data
    unsigned char data[128]; // input buffer; after md5_finish the digest
};

void md5_init(md5_state *ctx);
void md5_write(md5_state *ctx, const unsigned char *buf, size_t nbytes);
void md5_finish(md5_state *ctx);
unsigned char *md5_read(md5_state *ctx);

const char *md5_info(int algo, size_t *ctx_size, const unsigned char **der_prefix, int *der_len,
                     int *digest_len, md_init_func *init, md_write_func *write,
                     md_finish_func *finish, md_read_func *read);
