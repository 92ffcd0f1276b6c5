// The public-key registry: every public-key operation of the program goes
// through it. An algorithm is known by its number; the registry says how
// many MPIs it uses in a public key, a secret key (public ones first), a
// signature and an encrypted session key, what it may be used for, and
// calls its operations.
#pragma once

#include "cipher/extension.h"
#include "mpi/mpi.h"

enum {
    PUBKEY_ALGO_RSA = 1,
    PUBKEY_ALGO_RSA_E = 2,
    PUBKEY_ALGO_RSA_S = 3,
    PUBKEY_ALGO_ELGAMAL_E = 16,
    PUBKEY_ALGO_DSA = 17,
    PUBKEY_ALGO_ELGAMAL = 20,
};

// The trace switch of the public-key code (set from the cipher debug flag):
// operations dump their inputs and outputs, generators their choices.
extern int cipher_debug_mode;

// Names compare without regard to case; 0 / none when unknown.
int pubkey_name_to_id(const char *name);
const char *pubkey_id_to_name(int algo);
// 0 when the algorithm is known and has every usage bit asked for (usage 0
// only asks whether it exists), VEKERR_UNUSABLE_PUBKEY_ALGO when it lacks
// one, VEKERR_UNKNOWN_PUBKEY_ALGO when it is not registered.
int pubkey_check_usage(int algo, unsigned usage);

// MPI counts; 0 for an unknown algorithm, except that the RSA numbers 1 to
// 3 are answered (2 public, 6 secret, 1 signature, 1 encrypted) so that
// their packets can be parsed, listed and given key IDs.
int pubkey_count_pkey(int algo);
int pubkey_count_skey(int algo);
int pubkey_count_sig(int algo);
int pubkey_count_enc(int algo);
// Key size in bits from the public MPIs; 0 for an unknown algorithm (the
// RSA numbers: the size of pkey[0]).
unsigned pubkey_nbits(int algo, MPI *pkey);

// The operations through the registry. An unknown algorithm gives
// VEKERR_UNKNOWN_PUBKEY_ALGO; a missing, opaque or still protected MPI
// among those the operation reads gives VEKERR_BAD_MPI (a bad secret key,
// a bad signature for the two checks). Encryption and decryption end the
// program for an algorithm that cannot encrypt: check with
// pubkey_check_usage first.
int pubkey_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
// 0 when the secret key matches its public part, else VEKERR_BAD_SECRET_KEY.
int pubkey_check_secret_key(int algo, MPI *skey);
int pubkey_encrypt(int algo, MPI *result, MPI data, MPI *pkey);
int pubkey_decrypt(int algo, MPI *result, MPI *data, MPI *skey);
int pubkey_sign(int algo, MPI *result, MPI data, MPI *skey);
// 0 for a valid signature, VEKERR_BAD_SIGNATURE for any other.
int pubkey_verify(int algo, MPI hash, MPI *data, MPI *pkey, int (*cmp)(void *, MPI), void *cmp_arg);
