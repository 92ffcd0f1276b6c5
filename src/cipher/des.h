// Triple-DES (DES of FIPS 46-3 as EDE with three independent keys).
#pragma once

#include "cipher/cipher.h"

// The information function of 3DES (algorithm 2). It runs the self-test on
// its first call and gives no name when that failed.
const char *des_get_info(int algo, size_t *keylen, size_t *blocksize, size_t *ctx_size,
                         cipher_setkey_func *setkey, cipher_block_func *encrypt,
                         cipher_block_func *decrypt);
