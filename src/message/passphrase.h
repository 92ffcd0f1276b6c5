// Data-encryption keys and passphrases: the DEK record, the prompt that asks
// for the passphrase of a secret key or a message, and the string-to-key
// hashing that turns a passphrase into a key.
#pragma once

#include <cstddef>
#include <cstdint>

struct S2k;

enum { DEK_MAX_KEYLEN = 24 };

// A data-encryption key: the symmetric key of one message or one protected
// secret key. Always allocated in secure memory (dek_new) and released with
// m_free, which wipes it.
struct DEK {
    int algo;   // cipher number
    int keylen; // bytes of key in use, 1..DEK_MAX_KEYLEN
    uint8_t key[DEK_MAX_KEYLEN];
};
static_assert(sizeof(DEK) == 32, "a DEK is 32 bytes");

// A cleared DEK for the cipher, in secure memory.
DEK *dek_new(int cipher_algo);

// 0 when a passphrase hashed with this S2K (none: the default simple S2K)
// can key the cipher; else the error to report, before anybody is asked:
// an unregistered cipher, a cipher whose key does not fit a DEK, an
// unregistered S2K digest or an unknown S2K mode.
int check_passphrase_s2k(int cipher_algo, const S2k *s2k);

// Asks for the passphrase and hashes it into a new DEK (*ret_dek, which the
// caller frees). keyid is none (a message's passphrase) or four words: the
// key's id, then its primary key's id or zeros. s2k none means a simple
// S2K with the s2k_digest_algo setting (RIPEMD-160 when 0). Returns 0, or
// the error of check_passphrase_s2k without asking. In batch mode asking is
// fatal.
int passphrase_to_key(DEK **ret_dek, const uint32_t *keyid, int pubkey_algo, int cipher_algo,
                      const S2k *s2k);

// Fills dek->keylen and dek->key from the passphrase with the S2K, for the
// cipher in dek->algo. The S2K must have passed check_passphrase_s2k.
void hash_passphrase(DEK *dek, const char *passphrase, const S2k *s2k);

// The number of bytes that S2K mode 3 hashes for the coded count c.
uint32_t s2k_decode_count(uint32_t c);

// Test seam for fuzz targets and benchmarks, which have nobody to ask:
// while set, every passphrase request is answered with this text (also in
// batch mode) instead of a prompt. Null asks again.
void passphrase_test_set_answer(const char *passphrase);
