// Signature checking: over data the caller has hashed, against a given
// public key, and for the signatures inside a keyblock (self-signatures,
// certifications by other keys, subkey bindings and revocations), whose
// hash is built from the key material itself.
//
// Each returns 0 for a good signature, VEKERR_BAD_SIGNATURE for a bad one,
// or another error code of util/errors.h when it could not be checked.
#pragma once

struct mpi_struct;
typedef struct mpi_struct *MPI;
struct md_context;
typedef md_context *md_handle;
struct PublicKey;
struct Signature;
struct KeyblockNode;

// Looks the signer up by the signature's key id and checks the signature
// against it; VEKERR_PUBLIC_KEY_NOT_FOUND when the key is not there.
// `digest` holds everything hashed before the signature's own material.
int check_data_signature(Signature *sig, md_handle digest);
// Checks the signature with this key: the time and usage tests, then the
// signature's trailer is hashed into `digest` and the result verified.
// Sets sig->flags.checked, and .valid when it is good.
int check_signature_with_key(PublicKey *pk, Signature *sig, md_handle digest);
// Checks the signature node of a keyblock whose first node holds the
// public primary key. *is_selfsig (when given) is set to 1 when the
// signature turns out to be made by the primary key itself, else 0.
int check_keyblock_signature(KeyblockNode *root, KeyblockNode *node, int *is_selfsig);
// The same for a caller that walks the keyblock and knows the last user id
// node and the last public subkey node before the signature (null when
// there is none): check_keyblock_signature finds them by walking from the
// root, which for every signature of a large keyblock would take time
// growing with the square of its size.
int check_keyblock_signature_after(KeyblockNode *root, KeyblockNode *node, KeyblockNode *last_uid,
                                   KeyblockNode *last_subkey, int *is_selfsig);

// The number handed to the public-key algorithm for the finished digest of
// `md` (digest_algo 0: the context's algorithm). DSA gets the digest
// itself, or its leftmost nbits bits when it is longer than a q of nbits
// bits. The others get a frame of the size of a first public MPI of nbits
// bits, holding 0, the block type 1 for RSA (1 to 3) or else the digest
// algorithm's number, 0xFF padding, 0, the DER prefix and the digest. Null
// (after an error message) when the key is too short for the frame.
MPI make_digest_frame(int pubkey_algo, md_handle md, int digest_algo, unsigned nbits);
