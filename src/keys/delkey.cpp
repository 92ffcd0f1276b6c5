// Deletion of a key: the keyblock a name picks is shown, confirmed (or the
// batch rules applied) and removed from its keyring, which a keyring file
// does through its crash-safe rewrite that finds the keyblock again by its
// primary key under the lock. The trust database then forgets the key's
// records, so that nothing computed from the deleted keyblock stays.
#include "keys/delkey.h"

#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cstring>

namespace
{

// The keyblock answers the name (of the mode classify_name gave).
bool keyblock_matches(KeyblockNode *kb, int mode, const uint32_t *keyid, const uint8_t *fpr,
                      const char *text)
{
    for (KeyblockNode *n = kb; n; n = n->next) {
        if (n->pkt->pkttype == PKT_USER_ID) {
            if (mode >= LKUP_EXACT && mode <= LKUP_MAIL_END) {
                const UserId *u = n->pkt->pkt.user_id;
                if (!compare_name(u->name, static_cast<size_t>(u->len), text, mode)) return true;
            }
            continue;
        }
        PublicKey *pk = public_key_of_packet(n->pkt);
        if (!pk || pk->unreadable) continue;
        if (mode == LKUP_SHORT_KID || mode == LKUP_LONG_KID) {
            uint32_t kid[2];
            keyid_of_public_key(pk, kid);
            if (kid[1] == keyid[1] && (mode == LKUP_SHORT_KID || kid[0] == keyid[0])) return true;
        } else if (mode == LKUP_FPR16 || mode == LKUP_FPR20) {
            uint8_t f[MAX_FINGERPRINT_LEN];
            size_t len;
            fingerprint_of_public_key(pk, f, &len);
            if (len == static_cast<size_t>(mode) && !std::memcmp(f, fpr, len)) return true;
        }
    }
    return false;
}

// How many keyblocks of the public (or secret) keyrings the name picks.
int count_matching_keyblocks(const char *name, int secret)
{
    uint32_t keyid[2] = {0, 0};
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    const char *text = nullptr;
    int mode = classify_name(name, keyid, fpr, &text);
    if (!mode) return 0;
    KeyblockPos pos;
    int n = 0;
    if (enum_keyblocks(secret ? KEYBLOCKS_OPEN_SECRET : KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr))
        return 0;
    KeyblockNode *kb;
    while (!enum_keyblocks(KEYBLOCKS_NEXT, &pos, &kb)) {
        if (keyblock_matches(kb, mode, keyid, fpr, text)) n++;
        kbnode_release_all(kb);
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return n;
}

// The key line shown before the question, with the key's user id.
void show_key(KeyblockNode *kb, PublicKey *pk, int secret)
{
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    tty_printf("%s  %4u%c/%08lX %s   ", secret ? "sec" : "pub", nbits_of_public_key(pk),
               pubkey_algo_letter(pk->pubkey_algo), static_cast<unsigned long>(keyid[1]),
               date_of_public_key(pk));
    KeyblockNode *uid = kbnode_find(kb, PKT_USER_ID);
    if (uid) {
        const UserId *u = uid->pkt->pkt.user_id;
        tty_print_string(reinterpret_cast<const unsigned char *>(u->name),
                         static_cast<size_t>(u->len));
    } else {
        size_t n;
        char *p = get_user_id_octets(keyid, &n);
        tty_print_string(reinterpret_cast<const unsigned char *>(p), n);
        m_free(p);
    }
    tty_printf("\n\n");
}

// After a public key is gone, the trust database forgets its records, so
// that a check of the database does not look for its keyblock.
void forget_in_trustdb(PublicKey *pk)
{
    int rc = forget_trust_record(pk);
    if (rc) log_error("trustdb: can't forget the key: %s\n", error_string(rc));
}

} // namespace

int remove_key(const char *name, int secret)
{
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    int rc =
        secret ? find_secret_keyblock_by_name(&kbpos, name) : find_keyblock_by_name(&kbpos, name);
    if (rc) {
        log_error("%s: user not found\n", name);
        return rc;
    }
    KeyblockNode *kb = nullptr;
    rc = read_keyblock(&kbpos, &kb);
    if (rc) {
        log_error("%s: read problem: %s\n", name, error_string(rc));
        return rc;
    }
    KeyblockNode *node = kbnode_find(kb, secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
    if (!node) {
        log_error("Oops; key not found anymore!\n");
        kbnode_release_all(kb);
        return VEKERR_GENERAL;
    }
    PublicKey *pk = public_key_of_packet(node->pkt);
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);

    if (!secret) {
        int src = have_secret_key(keyid);
        if (!src) {
            log_error("there is a secret key for this public key!\n");
            log_info("use option \"--delete-secret-key\" to delete it first.\n");
            kbnode_release_all(kb);
            return 0;
        }
        if (src != VEKERR_SECRET_KEY_NOT_AVAILABLE) {
            log_error("%s: get secret key: %s\n", name, error_string(src));
            kbnode_release_all(kb);
            return 0;
        }
    }

    int yes = 0;
    if (settings.batch) {
        if (secret) {
            log_error("can't do that in batchmode\n");
        } else if (!settings.assume_yes) {
            log_error("can't do that in batchmode without \"--yes\"\n");
        } else {
            // Nobody sees which key the name picked: a name that picks
            // several is no choice of one.
            int n = count_matching_keyblocks(name, secret);
            if (n > 1)
                log_error("%s: %d keys match this name - give the key ID or fingerprint\n", name,
                          n);
            else
                yes = 1;
        }
    } else {
        show_key(kb, pk, secret);
        yes = cpr_get_answer_is_yes(secret ? "delete_key.secret.okay" : "delete_key.okay",
                                    "Delete this key from the keyring? ");
        if (yes && secret)
            yes = cpr_get_answer_is_yes("delete_key.secret.okay",
                                        "This is a secret key! - really delete? ");
    }

    if (yes) {
        rc = delete_keyblock(&kbpos);
        if (rc) {
            log_error("delete_keyblock failed: %s\n", error_string(rc));
        } else if (!secret) {
            forget_in_trustdb(pk);
        }
    }
    kbnode_release_all(kb);
    return rc;
}
