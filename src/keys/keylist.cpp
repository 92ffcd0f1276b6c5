// Key listing for --list-keys, --list-sigs, --check-sigs, --fingerprint and
// --list-secret-keys, in the human layout and in colon records.
#include "keys/keylist.h"
#include "trust/trustdb.h"

#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// User id octets as they are, control characters escaped; a ':' stays, so
// a colon record can carry it unescaped.
void print_user_id(const char *p, size_t n)
{
    print_string(stdout, reinterpret_cast<const unsigned char *>(p), n, 0);
}

// What one keyblock's listing keeps while it walks the nodes.
struct listing_state {
    KeyblockNode *keyblock;
    int secret;
    int sigs;      // KEYLIST_NO_SIGS, KEYLIST_SIGS or KEYLIST_CHECK_SIGS
    PublicKey *pk; // the primary key (of a secret keyblock: its public part)
    // Validity letter of the primary key for colon records of public
    // keys; 0 where the field stays empty.
    int trust_letter;
    int line_done; // the primary key's line has been ended
    // The last user id and public subkey nodes passed, which the check of
    // a signature hashes.
    KeyblockNode *last_uid, *last_subkey;
};

void print_primary_fingerprint(const listing_state &st)
{
    if (settings.fingerprint) print_fingerprint(st.pk);
}

// Ends the primary key's line with `tail` when nothing has ended it yet.
void end_key_line(listing_state &st, const char *tail)
{
    // Subkeys and signatures call this unconditionally, so every call after the line has ended
    // must do nothing; otherwise the fingerprint would be repeated.
    if (st.line_done) return;
    std::fputs(tail, stdout);
    std::putchar('\n');
    print_primary_fingerprint(st);
    st.line_done = 1;
}

// The fields a key's line begins with, after its tag: for people the size,
// algorithm letter, low key id and creation date; in a colon record the
// validity letter (`trust`, 0 for none), size, algorithm, key id, creation
// and expiry dates.
void print_key_fields(const char *tag, PublicKey *pk, int trust)
{
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    if (!settings.with_colons) {
        std::printf("%s  %4u%c/%08lX %s", tag, nbits_of_public_key(pk),
                    pubkey_algo_letter(pk->pubkey_algo), static_cast<unsigned long>(keyid[1]),
                    date_of_public_key(pk));
        return;
    }
    std::printf("%s:", tag);
    if (trust) std::putchar(trust);
    std::printf(":%u:%d:%08lX%08lX:%s:%s:", nbits_of_public_key(pk), pk->pubkey_algo,
                static_cast<unsigned long>(keyid[0]), static_cast<unsigned long>(keyid[1]),
                date_of_public_key(pk), pk->expiredate ? expiry_of_public_key(pk) : "");
}

void print_key_line(listing_state &st)
{
    PublicKey *pk = st.pk;
    // The trust query may also learn the key's trust record number.
    if (!st.secret && settings.with_colons) st.trust_letter = trust_letter_of_key(pk);
    print_key_fields(st.secret ? "sec" : "pub", pk, st.trust_letter);
    if (!settings.with_colons) {
        std::putchar(' ');
        return;
    }
    // A secret key has no trust record: its fields stay empty.
    uint32_t lid = st.secret ? 0 : pk->local_id;
    if (lid) std::printf("%lu", static_cast<unsigned long>(lid));
    std::putchar(':');
    if (lid) std::putchar(ownertrust_letter_of(lid));
    std::putchar(':');
}

// The first user id completes the open key line and the fingerprint comes under it; later ones
// start a uid line. A key with two user ids thus gives pub with the first id, the fingerprint,
// then uid with the second.
void list_user_id(listing_state &st, const UserId *uid)
{
    // The prefix stands in for the key's columns: nine colons put the id in field ten, and the
    // blanks do the same job in the human layout.
    if (st.line_done)
        std::fputs(settings.with_colons ? "uid:::::::::" : "uid                            ",
                   stdout);
    print_user_id(uid->name, static_cast<size_t>(uid->len));
    if (settings.with_colons) std::putchar(':');
    std::putchar('\n');
    if (!st.line_done) {
        print_primary_fingerprint(st);
        st.line_done = 1;
    }
}

// A subkey's line: "sub" for a public subkey, which shows the validity
// and trust record of a public primary key, "ssb" for a secret one (the
// public part of it in pk).
void list_subkey(listing_state &st, PublicKey *pk, bool secret_subkey)
{
    end_key_line(st, "");
    bool trust_fields = !secret_subkey && !st.secret;
    print_key_fields(secret_subkey ? "ssb" : "sub", pk, secret_subkey ? 0 : st.trust_letter);
    if (settings.with_colons) {
        if (trust_fields && st.pk->local_id)
            std::printf("%lu", static_cast<unsigned long>(st.pk->local_id));
        std::fputs("::", stdout);
    }
    std::putchar('\n');
    if (settings.fingerprint > 1) print_fingerprint(pk);
}

// Standard output and standard error are the same file (both redirected to
// one file or pipe), or the listing goes to a terminal, so that the order of
// the two shows; looked at once, at the first check.
bool outputs_shared()
{
    struct stat out, err;
    if (isatty(fileno(stdout)) || fstat(fileno(stdout), &out) || fstat(fileno(stderr), &err))
        return true;
    return out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

// The status character of a signature: blank when it is not checked.
int check_status(listing_state &st, KeyblockNode *node, int *rc)
{
    *rc = 0;
    // Only public keyblocks can be checked: the check hashes the public
    // primary key, and no command asks to check a secret one.
    if (st.sigs != KEYLIST_CHECK_SIGS || st.secret) return ' ';
    // What the check says goes to standard error; where that is the file
    // the listing goes to, the line begun so far must come before it.
    // Elsewhere the listing keeps its buffer (a flush per signature costs
    // a write each, which through a pipe is about a tenth of the check).
    static const bool shared = outputs_shared();
    if (shared) std::fflush(stdout);
    *rc = check_keyblock_signature_after(st.keyblock, node, st.last_uid, st.last_subkey, nullptr);
    switch (*rc) {
    case 0: return '!';
    case VEKERR_BAD_SIGNATURE: return '-';
    case VEKERR_PUBLIC_KEY_NOT_FOUND: return '?';
    default: return '%';
    }
}

// Prints one signature line: kind, check result, signer's key id, date, then the signer's user id
// or an error text. Classes outside those tested below get a short line and return before any
// check is made.
void list_signature(listing_state &st, KeyblockNode *node)
{
    Signature *sig = node->pkt->pkt.signature;
    int cls = sig->sig_class;
    // The tail shows only if the signature comes before any user id or subkey, while the key's
    // line is still open. A 0x20 signature right after the primary key therefore puts "[revoked]"
    // on the pub line.
    end_key_line(st, cls == 0x20 ? "[revoked]" : cls == 0x18 ? "[key binding]" : "");

    // 0x20 revokes a key and 0x30 a certification; 0x10 to 0x13 certify a user id and 0x18 binds a
    // subkey.
    if (cls == 0x20 || cls == 0x30)
        std::fputs("rev", stdout);
    else if ((cls >= 0x10 && cls <= 0x13) || cls == 0x18)
        std::fputs("sig", stdout);
    else {
        if (settings.with_colons)
            std::printf("sig::::::::::%02x:\n", cls);
        else
            std::printf("sig                             [unexpected signature class 0x%02x]\n",
                        cls);
        return;
    }

    int rc;
    int sigrc = check_status(st, node, &rc);
    uint32_t keyid[2];
    keyid_of_signature(sig, keyid);
    if (settings.with_colons) {
        // A good certification of class 0x13 comes out as sig:!:::KEYID:DATE::::USERID:13: with
        // the class in field eleven. An unchecked signature has the blank status dropped, leaving
        // field two empty.
        std::putchar(':');
        if (sigrc != ' ') std::putchar(sigrc);
        std::printf(":::%08lX%08lX:%s::::", static_cast<unsigned long>(keyid[0]),
                    static_cast<unsigned long>(keyid[1]), date_of_signature(sig));
    } else {
        std::printf("%c       %08lX %s  ", sigrc, static_cast<unsigned long>(keyid[1]),
                    date_of_signature(sig));
    }
    // With '?' the signer's key was not found, so no user id is looked up and the place stays
    // empty. An unchecked signature still gets the lookup.
    if (sigrc == '%') {
        std::printf("[%s] ", error_string(rc));
    } else if (sigrc != '?') {
        size_t n;
        // The octets come with a length and are printed by it, not up to a terminator; the buffer
        // belongs to this function and is freed below.
        char *p = get_user_id_octets(keyid, &n);
        print_user_id(p, n);
        m_free(p);
    }
    if (settings.with_colons) std::printf(":%02x:", cls);
    std::putchar('\n');
}

} // namespace

void print_fingerprint(PublicKey *pk)
{
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_of_public_key(pk, fpr, &n);
    if (settings.with_colons) {
        std::fputs("fpr:::::::::", stdout);
        for (size_t i = 0; i < n; i++)
            std::printf("%02X", fpr[i]);
        std::fputs(":\n", stdout);
        return;
    }
    std::fputs("     Key fingerprint =", stdout);
    if (n == 20) {
        for (size_t i = 0; i < n; i += 2) {
            if (i == 10) std::putchar(' ');
            std::printf(" %02X%02X", fpr[i], fpr[i + 1]);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            if (i == 8) std::putchar(' ');
            std::printf(" %02X", fpr[i]);
        }
    }
    std::putchar('\n');
}

void list_keyblock(KeyblockNode *keyblock, int secret, int sigs)
{
    KeyblockNode *primary = kbnode_find(keyblock, secret ? PKT_SECRET_KEY : PKT_PUBLIC_KEY);
    if (!primary) {
        log_error("Oops; key lost!\n");
        return;
    }
    listing_state st{};
    st.keyblock = keyblock;
    st.secret = secret;
    st.sigs = sigs;
    st.pk = public_key_of_packet(primary->pkt);
    print_key_line(st);

    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *node; (node = kbnode_walk(keyblock, &ctx, 0));) {
        if (node == primary) continue;
        Packet *pkt = node->pkt;
        switch (pkt->pkttype) {
        case PKT_USER_ID:
            st.last_uid = node;
            list_user_id(st, pkt->pkt.user_id);
            break;
        case PKT_PUBLIC_SUBKEY:
            st.last_subkey = node;
            list_subkey(st, pkt->pkt.public_key, false);
            break;
        case PKT_SECRET_SUBKEY: list_subkey(st, &pkt->pkt.secret_key->pk, true); break;
        case PKT_SIGNATURE:
            if (sigs != KEYLIST_NO_SIGS) list_signature(st, node);
            break;
        default: break; // ring trust, comments: nothing to show
        }
    }

    if (!st.line_done) {
        // A key without user ids, subkeys or listed signatures; its
        // fingerprint is still wanted when asked for.
        end_key_line(st, settings.with_colons ? ":" : "");
    }
}

namespace
{

void print_resource_heading(KeyblockPos *kbpos)
{
    const char *name = keyring_name_of(kbpos);
    std::printf("%s\n", name);
    // One dash for each octet of the name, so "/a/b" is underlined with four.
    for (size_t n = std::strlen(name); n; n--)
        std::putchar('-');
    std::putchar('\n');
}

void list_all(int secret, int sigs)
{
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    int rc =
        enum_keyblocks(secret ? KEYBLOCKS_OPEN_SECRET : KEYBLOCKS_OPEN_PUBLIC, &kbpos, nullptr);
    if (rc) {
        // -1: no keyring of this kind, nothing to list.
        if (rc != -1) log_error("enum_keyblocks(open) failed: %s\n", error_string(rc));
        enum_keyblocks(KEYBLOCKS_CLOSE, &kbpos, nullptr);
        return;
    }

    int last_resource = -1;
    KeyblockNode *keyblock = nullptr;
    while (!(rc = enum_keyblocks(KEYBLOCKS_NEXT, &kbpos, &keyblock))) {
        if (kbpos.resource != last_resource) {
            print_resource_heading(&kbpos);
            last_resource = kbpos.resource;
        }
        merge_self_sig_expiry(keyblock);
        list_keyblock(keyblock, secret, sigs);
        kbnode_release_all(keyblock);
        keyblock = nullptr;
    }
    if (rc != -1) log_error("enum_keyblocks(read) failed: %s\n", error_string(rc));
    enum_keyblocks(KEYBLOCKS_CLOSE, &kbpos, nullptr);
}

void list_one_public(const char *name, int sigs)
{
    LookupContext *ctx = nullptr;
    KeyblockNode *keyblock = nullptr;
    int rc = get_public_key_by_name(&ctx, nullptr, name, &keyblock);
    if (rc) {
        log_error("%s: %s\n", name, error_string(rc));
    } else {
        // Each keyblock as the lookup hands it out, with the expiry of the
        // primary key merged.
        do {
            list_keyblock(keyblock, 0, sigs);
            kbnode_release_all(keyblock);
            keyblock = nullptr;
        } while (!get_public_key_next(ctx, nullptr, &keyblock));
    }
    get_public_key_end(ctx);
}

void list_one_secret(const char *name, int sigs)
{
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    if (find_secret_keyblock_by_name(&kbpos, name)) {
        log_error("%s: user not found\n", name);
        return;
    }
    KeyblockNode *keyblock = nullptr;
    int rc = read_keyblock(&kbpos, &keyblock);
    if (rc) {
        log_error("%s: keyblock read problem: %s\n", name, error_string(rc));
        return;
    }
    merge_self_sig_expiry(keyblock);
    list_keyblock(keyblock, 1, sigs);
    kbnode_release_all(keyblock);
}

} // namespace

void public_key_list(int nnames, char **names, int sigs)
{
    if (!nnames) {
        list_all(0, sigs);
        return;
    }
    for (int i = 0; i < nnames; i++)
        list_one_public(names[i], sigs);
}

void secret_key_list(int nnames, char **names, int sigs)
{
    if (!nnames) {
        list_all(1, sigs);
        return;
    }
    for (int i = 0; i < nnames; i++)
        list_one_secret(names[i], sigs);
}
