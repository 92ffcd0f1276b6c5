// CAST5 (CAST-128 of RFC 2144) with 128-bit keys.
#pragma once

#include "cipher/cipher.h"

// The information function of CAST5 (algorithm 3).
const char *cast5_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *ctx_size,
                           cipher_setkey_func *setkey, cipher_block_func *encrypt,
                           cipher_block_func *decrypt);
