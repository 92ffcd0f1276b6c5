// Asking for passphrases and hashing them into keys with the OpenPGP
// string-to-key specifiers (simple, salted, iterated and salted).
#include "message/passphrase.h"

#include "cipher/cipher.h"
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "keyring/getkey.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>

namespace
{

// The passphrase entered last, kept in secure memory until the next one
// replaces it (or the end of the run wipes it).
char *last_passphrase;

const char *test_answer; // see passphrase_test_set_answer

void remember_passphrase(char *pw)
{
    m_free(last_passphrase);
    last_passphrase = pw;
}

// The digest of the S2K as it will be used: none stands for the simple S2K
// with the configured digest.
S2k effective_s2k(const S2k *s2k)
{
    if (s2k) return *s2k;
    S2k def;
    std::memset(&def, 0, sizeof def);
    def.mode = 0;
    def.hash_algo = static_cast<uint8_t>(settings.s2k_digest_algo ? settings.s2k_digest_algo
                                                                  : DIGEST_ALGO_RMD160);
    return def;
}

bool has_primary(const uint32_t *keyid)
{
    return keyid[2] && keyid[3] && keyid[0] != keyid[2] && keyid[1] != keyid[3];
}

// Tells the user which key the passphrase is for.
void show_key_info(const uint32_t *keyid, int pubkey_algo)
{
    tty_printf("\nYou need a passphrase to unlock the secret key for\nuser: \"");
    size_t n = 0;
    char *uid = get_user_id_octets(keyid, &n);
    tty_print_string(reinterpret_cast<const unsigned char *>(uid), n);
    m_free(uid);
    tty_printf("\"\n");

    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    pk.pubkey_algo = static_cast<uint8_t>(pubkey_algo);
    if (!get_public_key(&pk, keyid)) {
        const char *algo_name = pubkey_id_to_name(pk.pubkey_algo);
        tty_printf("%u-bit %s key, ID %08lX, created %s", nbits_of_public_key(&pk),
                   algo_name ? algo_name : "?", static_cast<unsigned long>(keyid[1]),
                   strtimestamp(pk.timestamp));
        if (has_primary(keyid))
            tty_printf(" (main key ID %08lX)", static_cast<unsigned long>(keyid[3]));
        tty_printf("\n");
    }
    clear_public_key_record(&pk);
    tty_printf("\n");
}

void write_need_passphrase(const uint32_t *keyid)
{
    char buf[50];
    if (has_primary(keyid))
        std::snprintf(buf, sizeof buf, "%08lX%08lX %08lX%08lX",
                      static_cast<unsigned long>(keyid[0]), static_cast<unsigned long>(keyid[1]),
                      static_cast<unsigned long>(keyid[2]), static_cast<unsigned long>(keyid[3]));
    else
        std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(keyid[0]),
                      static_cast<unsigned long>(keyid[1]));
    write_status_text(STATUS_NEED_PASSPHRASE, buf);
}

// Feeds the first `total` bytes of the endless repetition salt, passphrase,
// salt, passphrase, ... to the digest, in large pieces: the largest count
// hashes some 62 MiB per pass. The repetition buffer holds the passphrase
// and so lives in secure memory.
void hash_salted(md_handle md, const uint8_t *salt, const char *pw, size_t pwlen, uint32_t total)
{
    size_t unit = 8 + pwlen;
    size_t reps = (16384 + unit - 1) / unit;
    size_t buflen = reps * unit;
    auto *buf = static_cast<uint8_t *>(m_alloc_secure(buflen));
    for (size_t i = 0; i < reps; i++) {
        std::memcpy(buf + i * unit, salt, 8);
        std::memcpy(buf + i * unit + 8, pw, pwlen);
    }
    size_t left = total;
    while (left) {
        size_t n = left < buflen ? left : buflen;
        md_write(md, buf, n);
        left -= n;
    }
    m_free(buf);
}

} // namespace

void passphrase_test_set_answer(const char *passphrase)
{
    test_answer = passphrase;
}

DEK *dek_new(int cipher_algo)
{
    auto *dek = static_cast<DEK *>(m_alloc_secure_clear(sizeof(DEK)));
    dek->algo = cipher_algo;
    return dek;
}

uint32_t s2k_decode_count(uint32_t c)
{
    c &= 0xFF;
    return (16u + (c & 15)) << ((c >> 4) + 6);
}

int check_passphrase_s2k(int cipher_algo, const S2k *s2k)
{
    int rc = cipher_check_id(cipher_algo);
    if (rc) return rc;
    unsigned keylen = cipher_get_keylen(cipher_algo) / 8;
    if (keylen < 1 || keylen > DEK_MAX_KEYLEN) return VEKERR_UNIMPLEMENTED_CIPHER_ALGO;
    S2k s = effective_s2k(s2k);
    if (s.mode != 0 && s.mode != 1 && s.mode != 3) return VEKERR_NOT_SUPPORTED;
    if (!s.hash_algo) return VEKERR_UNKNOWN_DIGEST_ALGO;
    return digest_check_id(s.hash_algo);
}

int passphrase_to_key(DEK **ret_dek, const uint32_t *keyid, int pubkey_algo, int cipher_algo,
                      const S2k *s2k)
{
    *ret_dek = nullptr;
    int rc = check_passphrase_s2k(cipher_algo, s2k);
    if (rc) return rc;
    S2k s = effective_s2k(s2k);

    if (keyid && !settings.batch) show_key_info(keyid, pubkey_algo);
    if (keyid) write_need_passphrase(keyid);
    char *pw;
    if (test_answer) {
        size_t n = std::strlen(test_answer) + 1;
        pw = static_cast<char *>(m_alloc_secure(n));
        std::memcpy(pw, test_answer, n);
    } else {
        if (settings.batch) log_fatal("Can't query password in batchmode\n");
        pw = cpr_get_hidden("passphrase.enter", "Enter passphrase: ");
        cpr_kill_prompt();
    }

    DEK *dek = dek_new(cipher_algo);
    hash_passphrase(dek, pw, &s);
    remember_passphrase(pw);
    *ret_dek = dek;
    return 0;
}

void hash_passphrase(DEK *dek, const char *passphrase, const S2k *s2k)
{
    SRL_ASSERT(s2k->hash_algo);
    unsigned keylen = cipher_get_keylen(dek->algo) / 8;
    if (keylen < 1 || keylen > DEK_MAX_KEYLEN) log_bug("hash_passphrase: invalid key length\n");
    dek->keylen = static_cast<int>(keylen);

    size_t pwlen = std::strlen(passphrase);
    md_handle md = md_new(s2k->hash_algo, 1);
    int dlen = md_get_length(s2k->hash_algo);
    if (dlen <= 0) BUG();
    unsigned used = 0;
    for (unsigned pass = 0; used < keylen; pass++) {
        if (pass) {
            // Each further pass starts with one more zero byte, so that the
            // passes give different digests.
            md_restart(md);
            for (unsigned i = 0; i < pass; i++)
                md_putbyte(md, 0);
        }
        if (s2k->mode == 1 || s2k->mode == 3) {
            uint32_t total = static_cast<uint32_t>(pwlen + 8);
            if (s2k->mode == 3) {
                uint32_t count = s2k_decode_count(s2k->count);
                if (count > total) total = count;
            }
            hash_salted(md, s2k->salt, passphrase, pwlen, total);
        } else {
            md_write(md, reinterpret_cast<const unsigned char *>(passphrase), pwlen);
        }
        md_finish(md);
        unsigned n = keylen - used;
        if (n > static_cast<unsigned>(dlen)) n = static_cast<unsigned>(dlen);
        std::memcpy(dek->key + used, md_read(md, s2k->hash_algo), n);
        used += n;
    }
    md_release(md);
}
