// Block ciphers behind one handle: the cipher registry, the modes (ECB, the
// CFB of OpenPGP with and without its resynchronisation, plain copying) and
// the handle operations.
#pragma once

#include "cipher/extension.h"

#include <cstddef>

enum {
    CIPHER_ALGO_NONE = 0,
    CIPHER_ALGO_3DES = 2,
    CIPHER_ALGO_CAST5 = 3,
    CIPHER_ALGO_BLOWFISH = 4,
    CIPHER_ALGO_BLOWFISH160 = 42,
    CIPHER_ALGO_DUMMY = 110,
};

enum {
    MODE_ECB = 1,
    MODE_CFB = 2,
    MODE_CFB_SYNC = 3,
    MODE_AUTO_CFB = 4, // only as a request to cipher_open
    MODE_COPY = 5,
};

// An open cipher. The key schedule of the algorithm follows the record in the
// same allocation (cipher_open makes it 16-byte aligned).
struct cipher_handle_s {
    int algo;
    int mode;
    size_t blocksize;
    unsigned char iv[16];      // the feedback register
    unsigned char prev_iv[16]; // the register before the last block encryption
    int pending;               // key-stream bytes at the end of iv not used yet
    cipher_setkey_func setkey;
    cipher_block_func encrypt;
    cipher_block_func decrypt;
    size_t size; // bytes of the whole allocation, wiped on closing
    alignas(16) unsigned char ctx[1];
};
typedef cipher_handle_s *cipher_handle;

// Registry lookups. Names compare without regard to case; 0 / none when
// unknown. cipher_get_keylen (bits) and cipher_get_blocksize (bytes) end the
// program for an unknown cipher: check it with cipher_check_id first.
int cipher_name_to_id(const char *name);
const char *cipher_id_to_name(int algo);
int cipher_check_id(int algo);
unsigned cipher_get_keylen(int algo);
unsigned cipher_get_blocksize(int algo);

// Opens a handle (from secure memory when `secure`); an unknown algorithm is
// fatal. MODE_AUTO_CFB picks plain CFB for BLOWFISH160 and numbers from 100
// on, else the resynchronising CFB; DUMMY always copies.
cipher_handle cipher_open(int algo, int mode, int secure);
void cipher_close(cipher_handle c);
int cipher_setkey(cipher_handle c, const unsigned char *key, unsigned keylen);
// Loads the feedback register (zeroes it when iv is none).
void cipher_setiv(cipher_handle c, const unsigned char *iv);
void cipher_encrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes);
void cipher_decrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes);
// The OpenPGP resynchronisation: the register becomes the last block of
// ciphertext. Only in MODE_CFB_SYNC and only with key stream pending.
void cipher_sync(cipher_handle c);
