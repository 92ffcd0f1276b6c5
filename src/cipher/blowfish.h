// Blowfish (Schneier, 1993): 64-bit blocks, 16 rounds, keys of any length.
#pragma once

#include "cipher/cipher.h"

// The information function of BLOWFISH (4, 128-bit keys) and BLOWFISH160
// (42, 160-bit keys); both share the same operations.
const char *blowfish_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *ctx_size,
                              cipher_setkey_func *setkey, cipher_block_func *encrypt,
                              cipher_block_func *decrypt);
