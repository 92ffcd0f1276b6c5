// Evaluation of the trees of one processing run: the signatures of a
// signed message, of a detached or old-style signature, and the listing of
// key material given as data.
#include "message/mainproc-internal.h"
#include "message/mainproc.h"
#include "message/plaintext.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "keys/hkp.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "trust/pkclist.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>

namespace
{

bool is_key_signature_class(int cls)
{
    return (cls >= 0x10 && cls <= 0x13) || cls == 0x18 || cls == 0x20 || cls == 0x30;
}

// A data signature whose own expiry time has passed: noted, and the result
// stays as it is (as for a key that has expired).
void note_signature_expiry(Signature *sig)
{
    size_t n;
    const uint8_t *p = parse_sig_subpkt(sig->hashed_data, SUBPKT_SIG_EXPIRE, &n);
    if (!p || n < 4) return;
    uint32_t secs = buffer_to_u32(p);
    if (!secs) return;
    uint64_t expires = static_cast<uint64_t>(sig->timestamp) + secs;
    if (expires > 0xFFFFFFFFu || expires >= make_timestamp()) return;
    log_info("NOTE: signature expired %s\n", asctimestamp(static_cast<uint32_t>(expires)));
    write_status(STATUS_SIGEXPIRED);
}

// VALIDSIG carries the fingerprint of the key that made a good signature.
void write_validsig(Signature *sig)
{
    if (!is_status_enabled()) return;
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    if (!get_public_key(pk, sig->keyid)) {
        uint8_t fpr[MAX_FINGERPRINT_LEN];
        size_t n = 0;
        fingerprint_of_public_key(pk, fpr, &n);
        char hex[2 * MAX_FINGERPRINT_LEN + 1];
        for (size_t i = 0; i < n; i++)
            std::snprintf(hex + 2 * i, 3, "%02X", fpr[i]);
        hex[2 * n] = 0;
        write_status_text(STATUS_VALIDSIG, hex);
    }
    free_public_key_record(pk);
}

// The signer's user id after "Good signature from \"".
void print_signer(Signature *sig)
{
    size_t n;
    char *p = get_user_id_octets(sig->keyid, &n);
    print_name_string(stderr, reinterpret_cast<const unsigned char *>(p), n, 0);
    m_free(p);
    std::fputs("\"\n", stderr);
}

// A fresh digest of the data a signature tree without literal data is
// over (a detached signature), with the digests of its signatures.
int hash_data_of_detached(ProcessContext *c, const int *algos, int nalgos, int textmode)
{
    if (c->md) md_release(c->md);
    c->md = md_new(0, 0);
    for (int i = 0; i < nalgos; i++)
        if (algos[i] && !digest_check_id(algos[i])) md_enable(c->md, algos[i]);
    int rc;
    if (c->sigs_only)
        rc = hash_signed_files(c->md, c->signed_data, c->sigfilename, textmode);
    else
        rc = hash_detached_data(c->md, c->input_name);
    if (rc) log_error("can't hash datafile: %s\n", error_string(rc));
    return rc;
}

// Every one-pass signature that names a signer must be followed by a
// signature of that signer, and a one-pass tree must hold a signature:
// otherwise data would pass for checked when nothing checked it.
void check_onepass_matches(KeyblockNode *root)
{
    int nsigs = 0;
    for (KeyblockNode *n = root; n; n = n->next)
        if (n->pkt->pkttype == PKT_SIGNATURE) {
            n->flag = 0;
            nsigs++;
        }
    int missing = 0;
    for (KeyblockNode *n = root; n; n = n->next) {
        if (n->pkt->pkttype != PKT_ONEPASS_SIG) continue;
        const OnepassSig *ops = n->pkt->pkt.onepass_sig;
        if (!ops->keyid[0] && !ops->keyid[1]) {
            if (!nsigs) missing++;
            continue;
        }
        KeyblockNode *s = root;
        for (; s; s = s->next) {
            if (s->pkt->pkttype != PKT_SIGNATURE || s->flag) continue;
            const Signature *sig = s->pkt->pkt.signature;
            if (sig->keyid[0] == ops->keyid[0] && sig->keyid[1] == ops->keyid[1]) break;
        }
        if (s)
            s->flag = 1;
        else
            missing++;
    }
    for (; missing; missing--) {
        write_status(STATUS_ERRSIG);
        log_error("one-pass signature without matching signature\n");
    }
}

void proc_onepass_tree(ProcessContext *c, KeyblockNode *root)
{
    if (!c->have_data) {
        // A detached signature made with one-pass packets.
        int algos[64];
        int n = 0;
        for (KeyblockNode *k = root; k && n < 64; k = k->next)
            if (k->pkt->pkttype == PKT_SIGNATURE) algos[n++] = k->pkt->pkt.signature->digest_algo;
        if (hash_data_of_detached(c, algos, n, 0)) return;
    }
    check_onepass_matches(root);
    for (KeyblockNode *k = root; k; k = k->next)
        if (k->pkt->pkttype == PKT_SIGNATURE) verify_and_report(c, k);
}

void proc_signature_tree(ProcessContext *c, KeyblockNode *root)
{
    Signature *sig = root->pkt->pkt.signature;
    if (!c->have_data) {
        int algo = sig->digest_algo;
        if (hash_data_of_detached(c, &algo, 1, sig->sig_class == 0x01)) return;
    } else {
        log_info("old style (PGP 2.x) signature\n");
    }
    verify_and_report(c, root);
    // Only the first signature is checked: the others are not reported as
    // checked by silence.
    for (KeyblockNode *k = root->next; k; k = k->next)
        if (k->pkt->pkttype == PKT_SIGNATURE) log_info("additional signature ignored\n");
}

} // namespace

int check_one_signature(ProcessContext *c, KeyblockNode *node, int *is_selfsig)
{
    Signature *sig = node->pkt->pkt.signature;
    if (is_selfsig) *is_selfsig = 0;
    if (!sig->digest_algo) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (int rc = digest_check_id(sig->digest_algo)) return rc;
    int cls = sig->sig_class;
    if (cls == 0x00 || cls == 0x01) {
        md_handle md = c->md ? md_dup(c->md) : md_new(0, 0);
        int rc = check_data_signature(sig, md);
        md_release(md);
        return rc;
    }
    if (is_key_signature_class(cls)) {
        int root = c->list ? c->list->pkt->pkttype : 0;
        if (root == PKT_PUBLIC_KEY || root == PKT_PUBLIC_SUBKEY)
            return check_keyblock_signature(c->list, node, is_selfsig);
        log_error("invalid root packet for sigclass %02x\n", cls);
    }
    return VEKERR_UNKNOWN_SIG_CLASS;
}

int verify_and_report(ProcessContext *c, KeyblockNode *node)
{
    Signature *sig = node->pkt->pkt.signature;
    if (settings.skip_verify) {
        log_info("signature verification suppressed\n");
        return 0;
    }
    const char *when = asctimestamp(sig->timestamp);
    const char *algo = pubkey_id_to_name(sig->pubkey_algo);
    log_info("Signature made %.*s using %s key ID %08lX\n", static_cast<int>(std::strlen(when)),
             when, algo ? algo : "?", static_cast<unsigned long>(sig->keyid[1]));

    int rc = check_one_signature(c, node, nullptr);
    if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND && settings.keyserver && !hkp_fetch_key(sig->keyid))
        rc = check_one_signature(c, node, nullptr);

    if (rc && rc != VEKERR_BAD_SIGNATURE) {
        write_status(STATUS_ERRSIG);
        log_error("Can't check signature: %s\n", error_string(rc));
        return rc;
    }

    if (!rc) note_signature_expiry(sig);
    char *us = user_id_text_long(sig->keyid);
    write_status_text(rc ? STATUS_BADSIG : STATUS_GOODSIG, us);
    m_free(us);
    log_info(rc ? "BAD signature from \"" : "Good signature from \"");
    print_signer(sig);
    if (!rc) {
        write_validsig(sig);
        rc = check_signatures_trust(sig);
    }
    if (rc) {
        bad_signature_seen = 1;
        // The exit code still tells an error apart from a bad signature.
        if (settings.batch) verify_batch_exit(log_get_errorcount(0) ? 2 : 1);
    }
    return rc;
}

void proc_tree(ProcessContext *c, KeyblockNode *root)
{
    if (c->list_packets) return;
    switch (root->pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_KEY:
        merge_self_sig_expiry(root);
        list_tree_node(c, root);
        break;
    case PKT_ONEPASS_SIG: proc_onepass_tree(c, root); break;
    case PKT_SIGNATURE: proc_signature_tree(c, root); break;
    default: log_error("invalid root packet detected in proc_tree()\n"); break;
    }
}
