// Recovery of the session key from a public-key session key packet.
#include "message/pubkey-enc.h"

#include "cipher/cipher.h"
#include "cipher/pubkey.h"
#include "keyring/getkey.h"
#include "message/passphrase.h"
#include "message/seckey-cert.h"
#include "message/seskey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/status.h"

#include <cstdio>
#include <cstring>

namespace
{

// Tells the user when the sender picked a cipher the key's user ids do not
// ask for (3DES is always acceptable). Never a failure, and never an error:
// the key has already been recovered.
void check_cipher_preference(const uint32_t *keyid, int algo)
{
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    TrustRecord rec;
    int rc = get_public_key(pk, keyid);
    if (rc)
        log_info("public key problem: %s\n", error_string(rc));
    else if (!pk->local_id && get_dir_record(pk, &rec))
        log_info("can't check algorithm against preferences\n");
    else if (algo != CIPHER_ALGO_3DES && !algo_in_preferences(pk->local_id, PREFTYPE_SYM, algo))
        log_info("NOTE: cipher algorithm %d not found in preferences\n", algo);
    free_public_key_record(pk);
}

// Decrypts the frame of the packet with the (unprotected) secret key.
int get_session_key(PubkeyEnc *k, SecretKey *sk, DEK *dek)
{
    MPI plain = MPI_NULL;
    MPI all[MAX_SKEY_MPIS];
    secret_key_mpis(sk, all);
    int rc = pubkey_decrypt(sk->pk.pubkey_algo, &plain, k->data, all);
    if (rc) return rc;
    unsigned nframe = 0;
    uint8_t *frame = mpi_to_secure_bytes(plain, &nframe, nullptr);
    mpi_free(plain);
    rc = decode_dek_frame(frame, nframe, dek);
    m_free(frame);
    if (rc) return rc;
    uint32_t keyid[2];
    keyid_of_secret_key(sk, keyid);
    check_cipher_preference(keyid, dek->algo);
    return 0;
}

SecretKey *new_secret_key(int algo)
{
    auto *sk = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
    sk->pk.pubkey_algo = static_cast<uint8_t>(algo);
    return sk;
}

// Key id 0: the sender hid the recipient, so every secret key of the
// packet's algorithm is tried, each with one passphrase attempt.
int try_anonymous(PubkeyEnc *k, DEK *dek)
{
    void *enum_ctx = nullptr;
    SecretKey *sk = new_secret_key(0);
    int rc;
    for (;;) {
        if (enum_secret_keys(&enum_ctx, sk, 1)) {
            rc = VEKERR_SECRET_KEY_NOT_AVAILABLE;
            break;
        }
        if (sk->pk.pubkey_algo != k->pubkey_algo) continue;
        uint32_t keyid[2];
        keyid_of_secret_key(sk, keyid);
        log_info("anonymous receiver; trying secret key %08lX ...\n",
                 static_cast<unsigned long>(keyid[1]));
        rc = unprotect_secret_key(sk, 1);
        if (!rc) rc = get_session_key(k, sk, dek);
        if (!rc) {
            log_info("okay, we are the anonymous recipient.\n");
            break;
        }
    }
    enum_secret_keys(&enum_ctx, nullptr, 0);
    free_secret_key_record(sk);
    return rc;
}

} // namespace

int pubkey_session_key(PubkeyEnc *k, DEK *dek)
{
    if (k->pubkey_algo >= PUBKEY_ALGO_RSA && k->pubkey_algo <= PUBKEY_ALGO_RSA_S)
        write_status(STATUS_RSA_OR_IDEA);
    // An algorithm that cannot decrypt (a signing algorithm, or one we do
    // not have) is refused before any key is unlocked.
    int rc = pubkey_check_usage(k->pubkey_algo, PUBKEY_USAGE_ENC);
    if (rc) return rc;
    if (!k->keyid[0] && !k->keyid[1]) return try_anonymous(k, dek);

    SecretKey *sk = new_secret_key(k->pubkey_algo);
    rc = get_secret_key(sk, k->keyid);
    if (!rc) rc = get_session_key(k, sk, dek);
    free_secret_key_record(sk);
    return rc;
}
