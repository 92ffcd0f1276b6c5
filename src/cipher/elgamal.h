// ElGamal over the multiplicative group of a prime field, for signing and
// encryption (algorithms 20 and 16). Public key p, g, y; secret key p, g,
// y, x with y = g^x mod p.
#pragma once

#include "cipher/pubkey.h"

// The information function of the registry for 16 and 20.
const char *elg_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage,
                         pubkey_generate_func *generate,
                         pubkey_check_secret_key_func *check_secret_key,
                         pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                         pubkey_sign_func *sign, pubkey_verify_func *verify,
                         pubkey_get_nbits_func *get_nbits);
