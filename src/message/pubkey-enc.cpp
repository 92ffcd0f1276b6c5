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
#include "util/errors.h"
#include "util/memory.h"
#include "util/status.h"

#include <cstdio>
#include <cstring>

namespace
{

// Whether the cipher is among the symmetric preferences of the key's
// self-signatures: 1 yes, 0 no, an error code when the key is not found.
// The preferences are read from the keyblock itself: they are what the
// trust database would hold for the key's user ids.
int cipher_in_preferences(const uint32_t *keyid, int algo, int *found)
{
    *found = 0;
    char name[24];
    std::snprintf(name, sizeof name, "0x%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                  static_cast<unsigned long>(keyid[1]));
    KeyblockNode *kb = nullptr;
    int rc = get_public_key_by_name(nullptr, nullptr, name, &kb);
    if (rc) return rc;
    uint32_t main_kid[2];
    keyid_of_public_key(kb->pkt->pkt.public_key, main_kid);
    for (KeyblockNode *n = kb; n && !*found; n = n->next) {
        if (n->pkt->pkttype != PKT_SIGNATURE) continue;
        Signature *sig = n->pkt->pkt.signature;
        if (sig->sig_class < 0x10 || sig->sig_class > 0x13) continue;
        if (sig->keyid[0] != main_kid[0] || sig->keyid[1] != main_kid[1]) continue;
        size_t len = 0;
        const uint8_t *p = parse_sig_subpkt(sig->hashed_data, SUBPKT_PREF_SYM, &len);
        for (size_t i = 0; p && i < len; i++)
            if (p[i] == algo) *found = 1;
    }
    kbnode_release_all(kb);
    return 0;
}

// Tells the user when the sender picked a cipher the key does not ask for.
// Never a failure: the key has already been recovered.
void check_cipher_preference(const uint32_t *keyid, int algo)
{
    int found = 0;
    int rc = cipher_in_preferences(keyid, algo, &found);
    if (rc) {
        log_info("public key problem: %s\n", error_string(rc));
        return;
    }
    if (algo != CIPHER_ALGO_3DES && !found)
        log_info("NOTE: cipher algorithm %d not found in preferences\n", algo);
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
