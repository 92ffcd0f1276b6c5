// Checking an imported public keyblock: its self-signatures and subkey
// bindings are verified, and what did not check out is removed before the
// key is stored or merged.
#include "keys/import-internal.h"

#include "cipher/pubkey.h"
#include "keys/sig-check.h"
#include "util/errors.h"
#include "util/settings.h"
#include "util/util.h"

namespace
{

// Compares both halves of the 64-bit key id, so keys that share only the low half, the part shown
// in the log, do not match. The id is just what the signature claims; whether that key made it is
// settled by check_keyblock_signature_after.
bool issued_by(const Signature *sig, const uint32_t *keyid)
{
    return sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1];
}

// A user id or subkey is valid when one of its self-signatures verified:
// a bad one beside it (keyservers keep whatever they are sent) takes
// nothing away.
bool is_valid(const KeyblockNode *n)
{
    // NODE_BAD_SELFSIG plays no part: a user id with one failed and one verified self-signature
    // carries 2 | 1 = 3, and 3 & 1 is not zero, so it stays.
    return (n->flag & NODE_GOOD_SELFSIG) != 0;
}

void log_skipped_uid(import_run *r, const uint32_t *keyid, const UserId *uid)
{
    log_info_f(r->fname, "key %08lX: skipped userid '", static_cast<unsigned long>(keyid[1]));
    print_string(log_stream(), reinterpret_cast<const unsigned char *>(uid->name),
                 static_cast<size_t>(uid->len), 0);
    std::fputs("'\n", log_stream());
}

} // namespace

// Walks the keyblock once and ties each self-signature to the user id or subkey met last before
// it, so the result depends on packet order. Nodes are only marked here; drop_invalid_parts acts
// on the marks. The flags must be clear on entry, or an old mark would pass for a result of this
// run.
int check_self_signatures(import_run *r, KeyblockNode *keyblock, const uint32_t *keyid)
{
    unsigned long kid = keyid[1];
    KeyblockNode *last_uid = nullptr, *last_pub_subkey = nullptr, *last_sec_subkey = nullptr;
    for (KeyblockNode *n = keyblock->next; n; n = n->next) {
        int type = n->pkt->pkttype;
        if (type == PKT_USER_ID) {
            last_uid = n;
            continue;
        }
        if (type == PKT_PUBLIC_SUBKEY) last_pub_subkey = n;
        if (type == PKT_SECRET_SUBKEY) last_sec_subkey = n;
        if (type != PKT_SIGNATURE) continue;
        Signature *sig = n->pkt->pkt.signature;
        if (!issued_by(sig, keyid)) continue;

        if (sig->sig_class >= 0x10 && sig->sig_class <= 0x13) {
            // A certification with no user id before it has nothing to vouch for. The whole key is
            // given up: import_one returns on -1 before any cleaning.
            if (!last_uid) {
                log_error_f(r->fname, "key %08lX: no user-id for signature\n", kid);
                return -1;
            }
            int rc =
                check_keyblock_signature_after(keyblock, n, last_uid, last_pub_subkey, nullptr);
            if (rc) {
                if (rc == VEKERR_UNKNOWN_PUBKEY_ALGO)
                    log_error_f(r->fname, "key %08lX: unsupported public key algorithm\n", kid);
                else
                    log_error_f(r->fname, "key %08lX: invalid self-signature\n", kid);
                last_uid->flag |= NODE_BAD_SELFSIG;
                // A signature that is plainly bad says nothing; one that
                // could not be checked here is kept as it came.
                if (rc == VEKERR_BAD_SIGNATURE) n->flag |= NODE_DROP_SIG;
            } else {
                last_uid->flag |= NODE_GOOD_SELFSIG;
            }
        } else if (sig->sig_class == 0x18) {
            KeyblockNode *subkey = last_pub_subkey ? last_pub_subkey : last_sec_subkey;
            // A stray binding costs less than a stray certification: it is reported and passed
            // over, and the rest of the key is still checked.
            if (!subkey) {
                log_error_f(r->fname, "key %08lX: no subkey for key binding\n", kid);
                continue;
            }
            // A binding can be checked against a public subkey only.
            int rc = subkey == last_pub_subkey
                         ? check_keyblock_signature_after(keyblock, n, last_uid, subkey, nullptr)
                         : VEKERR_BAD_SIGNATURE;
            if (rc) {
                if (rc == VEKERR_UNKNOWN_PUBKEY_ALGO)
                    log_error_f(r->fname, "key %08lX: unsupported public key algorithm\n", kid);
                else
                    log_error_f(r->fname, "key %08lX: invalid subkey binding\n", kid);
                subkey->flag |= NODE_BAD_SELFSIG;
                if (rc == VEKERR_BAD_SIGNATURE) n->flag |= NODE_DROP_SIG;
            } else {
                subkey->flag |= NODE_GOOD_SELFSIG;
            }
        }
    }
    return 0;
}

// Needs the marks of check_self_signatures: without them no user id or subkey would count as
// valid. The walk starts behind the primary key, so that node is not marked. A result of 0 makes
// import_one refuse the key.
int drop_invalid_parts(import_run *r, KeyblockNode **keyblock, const uint32_t *keyid)
{
    unsigned long kid = keyid[1];
    int nvalid = 0;
    int uid_seen = 0;
    for (KeyblockNode *n = (*keyblock)->next; n; n = n->next) {
        int type = n->pkt->pkttype;
        if (type == PKT_USER_ID) {
            uid_seen = 1;
            if (is_valid(n)) {
                nvalid++;
                continue;
            }
            if (settings.verbose) log_skipped_uid(r, keyid, n->pkt->pkt.user_id);
            kbnode_mark_deleted(n);
            while (n->next && n->next->pkt->pkttype != PKT_USER_ID) {
                n = n->next;
                kbnode_mark_deleted(n);
            }
        } else if (type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_SUBKEY) {
            if (is_valid(n)) continue;
            if (settings.verbose) log_info_f(r->fname, "key %08lX: skipped subkey\n", kid);
            kbnode_mark_deleted(n);
            // The signatures behind a subkey go with it, or they would seem to belong to whatever
            // precedes it. n stops on the last node marked, so the outer loop resumes right after
            // them.
            while (n->next && n->next->pkt->pkttype == PKT_SIGNATURE) {
                n = n->next;
                kbnode_mark_deleted(n);
            }
        } else if (type == PKT_SIGNATURE) {
            Signature *sig = n->pkt->pkt.signature;
            if (n->flag & NODE_DROP_SIG) {
                kbnode_mark_deleted(n);
            } else if (pubkey_check_usage(sig->pubkey_algo, 0) && sig->pubkey_algo != 1) {
                // Reached by signatures of other keys too, which check_self_signatures passes
                // over. Algorithm 1, RSA in OpenPGP, is exempt even when pubkey_check_usage
                // refuses it.
                kbnode_mark_deleted(n);
            } else if (sig->sig_class == 0x20) {
                // In the order key, 0x20 signature, user id, the revocation is checked; in the
                // order key, valid user id, 0x20 signature, it is removed unchecked.
                if (uid_seen) {
                    log_error_f(r->fname,
                                "key %08lX: revocation certificate at wrong place - skipped\n",
                                kid);
                    kbnode_mark_deleted(n);
                } else {
                    // Only the key itself revokes it: a certificate by
                    // another key is bad without a computation.
                    int rc = issued_by(sig, keyid) ? check_keyblock_signature_after(
                                                         *keyblock, n, nullptr, nullptr, nullptr)
                                                   : VEKERR_BAD_SIGNATURE;
                    // Unlike with a self-signature, any error removes the revocation, even one
                    // that means the check could not be made.
                    if (rc) {
                        log_error_f(r->fname,
                                    "key %08lX: invalid revocation certificate: %s - skipped\n",
                                    kid, error_string(rc));
                        kbnode_mark_deleted(n);
                    }
                }
            }
        }
    }
    // Marked nodes must stay linked until here, as the loops above step on through n->next. The
    // commit gets the address of the root pointer, so the caller has to read it again.
    kbnode_commit(keyblock);
    return nvalid;
}
