// Removing the passphrase protection of a secret key: the key from the
// passphrase, the secret MPIs decrypted in CFB after the stored IV, and the
// checks that tell a wrong passphrase (checksum or SHA-1 of the secret
// part) from a damaged key (the algorithm's own check of the key).
#include "message/seckey-cert.h"

#include "cipher/cipher.h"
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "keyring/getkey.h"
#include "message/passphrase.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstring>

namespace
{

enum { SHA1_LEN = 20 };

// What decrypting the secret part found out.
enum check_result {
    CHECK_GOOD,      // the checksum (or SHA-1) matched and the MPIs were read
    CHECK_MISMATCH,  // it did not match: the passphrase was wrong
    CHECK_MALFORMED, // it matched, but the MPIs inside do not parse
};

// The key ids shown with the passphrase question: the key's own, then the
// primary key's for a subkey (zeros when it is not found or for a primary
// key).
void question_keyids(SecretKey *sk, uint32_t *keyid)
{
    keyid_of_secret_key(sk, keyid);
    keyid[2] = keyid[3] = 0;
    if (sk->is_primary) return;
    auto *primary = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
    if (!get_primary_secret_key(primary, keyid)) keyid_of_secret_key(primary, keyid + 2);
    free_secret_key_record(primary);
}

// Reads the secret MPIs (positions npkey .. nskey-1) from the decrypted
// bytes, each within what is left of them; the MPIs go to secure memory.
bool read_secret_mpis(SecretKey *sk, const uint8_t *p, unsigned n, int npkey, int nskey)
{
    unsigned pos = 0;
    for (int i = npkey; i < nskey; i++) {
        unsigned len = n - pos;
        MPI m = mpi_decode_buffer(p + pos, &len, 1);
        if (!m) return false;
        sk->skey[i] = m;
        pos += len;
    }
    return true;
}

// Version 4: the whole secret part is one enciphered byte string, the
// MPIs followed by their 16-bit checksum, or (usage 254) by their SHA-1.
check_result decrypt_v4(SecretKey *sk, cipher_handle cipher, int npkey, int nskey)
{
    SRL_ASSERT(mpi_is_opaque(sk->skey[npkey]));
    unsigned n = 0;
    const auto *enc = static_cast<const uint8_t *>(mpi_get_opaque(sk->skey[npkey], &n));
    auto *data = static_cast<uint8_t *>(m_alloc_secure(n ? n : 1));
    cipher_decrypt(cipher, data, enc, n);
    mpi_free(sk->skey[npkey]);
    sk->skey[npkey] = MPI_NULL;

    check_result result = CHECK_MISMATCH;
    unsigned mpis_len = 0;
    if (sk->protect.usage == 254) {
        if (n < SHA1_LEN) {
            log_error("not enough bytes for checksum\n");
        } else {
            mpis_len = n - SHA1_LEN;
            md_handle md = md_new(DIGEST_ALGO_SHA1, 1);
            md_write(md, data, mpis_len);
            md_finish(md);
            if (!std::memcmp(md_read(md, DIGEST_ALGO_SHA1), data + mpis_len, SHA1_LEN))
                result = CHECK_GOOD;
            md_release(md);
        }
    } else {
        uint16_t stored = 0, computed = 1;
        if (n < 2) {
            log_error("not enough bytes for checksum\n");
        } else {
            mpis_len = n - 2;
            computed = checksum(data, mpis_len);
            stored = static_cast<uint16_t>(data[n - 2] << 8 | data[n - 1]);
        }
        sk->csum = stored;
        if (stored == computed) result = CHECK_GOOD;
    }
    if (result == CHECK_GOOD && !read_secret_mpis(sk, data, mpis_len, npkey, nskey))
        result = CHECK_MALFORMED;
    // Unprotected, the key carries the checksum of its MPIs (usage 254
    // stored a hash instead).
    if (result == CHECK_GOOD) sk->csum = checksum(data, mpis_len);
    m_free(data);
    return result;
}

// Versions 2 and 3: each MPI's magnitude is enciphered on its own (its bit
// count is in the clear), the cipher resynchronised before each; the
// checksum after them is in the clear too.
check_result decrypt_v3(SecretKey *sk, cipher_handle cipher, int npkey, int nskey)
{
    uint16_t csum = 0;
    for (int i = npkey; i < nskey; i++) {
        MPI old = sk->skey[i];
        SRL_ASSERT(mpi_is_protected(old));
        unsigned nbits = mpi_get_nbit_info(old);
        unsigned n = 0;
        uint8_t *bytes = mpi_to_secure_bytes(old, &n, nullptr);
        auto *wire = static_cast<uint8_t *>(m_alloc_secure(n + 2));
        wire[0] = static_cast<uint8_t>(nbits >> 8);
        wire[1] = static_cast<uint8_t>(nbits);
        cipher_sync(cipher);
        cipher_decrypt(cipher, wire + 2, bytes, n);
        m_free(bytes);
        unsigned len = n + 2;
        MPI m = mpi_decode_buffer(wire, &len, 1);
        m_free(wire);
        if (!m) return CHECK_MALFORMED; // cannot be: the count came from this MPI
        mpi_free(old);
        sk->skey[i] = m;
        csum = static_cast<uint16_t>(csum + checksum_mpi(m));
    }
    if (settings.bug_emulation & EMULATE_CHECKSUM_BUG) csum = sk->csum;
    return csum == sk->csum ? CHECK_GOOD : CHECK_MISMATCH;
}

// The secret MPIs of an unprotected key against the stored checksum.
int check_unprotected(SecretKey *sk, int npkey, int nskey)
{
    uint16_t csum = 0;
    for (int i = npkey; i < nskey; i++) {
        if (!sk->skey[i]) return VEKERR_BAD_SECRET_KEY;
        csum = static_cast<uint16_t>(csum + checksum_mpi(sk->skey[i]));
    }
    return csum != sk->csum ? VEKERR_CHECKSUM : 0;
}

// Puts the key back as it was before the attempt.
void restore(SecretKey *sk, SecretKey *saved)
{
    clear_secret_key_record(sk);
    copy_secret_key_record(sk, saved);
}

int do_check(SecretKey *sk)
{
    int algo = sk->pk.pubkey_algo;
    int npkey = pubkey_count_pkey(algo);
    int nskey = pubkey_count_skey(algo);
    if (!sk->is_protected) return check_unprotected(sk, npkey, nskey);

    // Nothing is asked for a key that could never be unlocked here.
    int cipher_algo = sk->protect.algo;
    if (cipher_check_id(cipher_algo) || cipher_get_blocksize(cipher_algo) != 8) {
        log_info("protection algorithm %d is not supported\n", cipher_algo);
        return VEKERR_UNKNOWN_CIPHER_ALGO;
    }
    int rc = pubkey_check_usage(algo, 0);
    if (rc) return rc;
    if ((rc = check_passphrase_s2k(cipher_algo, &sk->protect.s2k))) return rc;

    uint32_t keyid[4];
    question_keyids(sk, keyid);
    DEK *dek = nullptr;
    if ((rc = passphrase_to_key(&dek, keyid, algo, cipher_algo, &sk->protect.s2k))) return rc;
    cipher_handle cipher = cipher_open(cipher_algo, MODE_AUTO_CFB, 1);
    rc = cipher_setkey(cipher, dek->key, static_cast<unsigned>(dek->keylen));
    m_free(dek);
    if (rc && rc != VEKERR_WEAK_KEY) {
        cipher_close(cipher);
        return rc;
    }
    cipher_setiv(cipher, nullptr);
    SecretKey *saved = copy_secret_key_record(nullptr, sk);

    // The stored IV, decrypted from a zero register, leaves the register
    // holding the stored IV: what follows is CFB with it as the IV.
    cipher_decrypt(cipher, sk->protect.iv, sk->protect.iv, 8);
    check_result result = sk->pk.version >= 4 ? decrypt_v4(sk, cipher, npkey, nskey)
                                               : decrypt_v3(sk, cipher, npkey, nskey);
    cipher_close(cipher);

    if (result == CHECK_GOOD) {
        MPI all[MAX_SKEY_MPIS];
        secret_key_mpis(sk, all);
        if (pubkey_check_secret_key(algo, all)) {
            // With the check of the secret part passed, the passphrase was
            // right: the key itself is damaged (unless the checksum was not
            // checked at all, under the old-checksum emulation).
            bool unchecked = sk->pk.version < 4 && (settings.bug_emulation & EMULATE_CHECKSUM_BUG);
            result = unchecked ? CHECK_MISMATCH : CHECK_MALFORMED;
        }
    }
    if (result != CHECK_GOOD) {
        restore(sk, saved);
        free_secret_key_record(saved);
        return result == CHECK_MISMATCH ? VEKERR_BAD_PASSPHRASE : VEKERR_BAD_SECRET_KEY;
    }
    free_secret_key_record(saved);
    sk->is_protected = 0;
    return 0;
}

} // namespace

int unprotect_secret_key(SecretKey *sk, int tries)
{
    if (tries <= 0) tries = 3;
    int rc = do_check(sk);
    for (int i = 1; i < tries && rc == VEKERR_BAD_PASSPHRASE; i++) {
        log_error("Invalid passphrase; please try again ...\n");
        rc = do_check(sk);
    }
    return rc;
}

int secret_key_protection(const SecretKey *sk)
{
    return sk->is_protected ? sk->protect.algo : 0;
}
