// The handlers of the blocks of an import: a public keyblock is checked,
// cleaned and stored or merged; a secret keyblock is stored when the key
// is not there yet; a key revocation standing alone is attached to the
// stored key. What they store goes into the open batch.
#include "keys/import-internal.h"

#include "keyring/getkey.h"
#include "keys/sig-check.h"
#include "util/errors.h"
#include "util/settings.h"
#include "util/util.h"

namespace
{

// Callers compare the returned node with the root of the keyblock to tell whether the id names the
// primary key or a subkey.
KeyblockNode *key_node_with(KeyblockNode *kb, const uint32_t *keyid)
{
    for (KeyblockNode *n = kb; n; n = n->next) {
        int t = n->pkt->pkttype;
        if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY) continue;
        uint32_t kid[2];
        keyid_of_public_key(n->pkt->pkt.public_key, kid);
        if (kid[0] == keyid[0] && kid[1] == keyid[1]) return n;
    }
    return nullptr;
}

// Our copy of the public key with this key id: the one the batch holds,
// else the keyblock stored in the keyrings, which then joins the batch.
// 0 with the pending key and the key's node in it,
// VEKERR_PUBLIC_KEY_NOT_FOUND, or an error code.
int find_our_copy(import_run *r, const uint32_t *keyid, pending_key **ret, KeyblockNode **node)
{
    // The batch is asked first because its changes are not written yet: a key occurring twice in
    // one input would otherwise be merged into the stored keyblock, without what the first
    // occurrence added.
    if ((*ret = find_pending(r, keyid, 0, node))) return 0;
    KeyblockNode *kb;
    KeyblockPos pos;
    int rc = get_keyblock_for_change(keyid, &kb, &pos);
    if (rc) return rc;
    *ret = add_pending(r, kb, &pos, 0);
    *node = key_node_with(kb, keyid);
    if (!*node) BUG();
    return 0;
}

// uidnode may be null, as both callers print before they refuse a key without a user id; the line
// then ends after the date.
void print_key_line(import_run *r, const char *what, unsigned nbits, int algo, uint32_t kid,
                    const char *date, KeyblockNode *uidnode)
{
    log_info_f(r->fname, "%s  %4u%c/%08lX %s   ", what, nbits, pubkey_algo_letter(algo),
               static_cast<unsigned long>(kid), date);
    if (uidnode) {
        const UserId *uid = uidnode->pkt->pkt.user_id;
        print_string(log_stream(), reinterpret_cast<const unsigned char *>(uid->name),
                     static_cast<size_t>(uid->len), 0);
    }
    std::fputc('\n', log_stream());
}

} // namespace

// A refused key still returns 0, so the next block gets its turn; a missing default keyring ends
// the import. *pkb becomes null only where the keyblock itself joins the batch; after a merge or a
// refusal it still belongs to the caller.
int import_one(import_run *r, KeyblockNode **pkb)
{
    KeyblockNode *keyblock = *pkb;
    PublicKey *pk = keyblock->pkt->pkt.public_key;
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    unsigned long kid = keyid[1];
    KeyblockNode *uidnode = kbnode_find(keyblock, PKT_USER_ID);
    if (settings.verbose)
        print_key_line(r, "pub", nbits_of_public_key(pk), pk->pubkey_algo, keyid[1],
                       date_of_public_key(pk), uidnode);
    if (!uidnode) {
        log_error_f(r->fname, "key %08lX: no user id\n", kid);
        return 0;
    }

    kbnode_clear_flags(keyblock);
    int rc = check_self_signatures(r, keyblock, keyid);
    if (rc == -1) return 0;
    if (rc) return rc;
    int nvalid = drop_invalid_parts(r, pkb, keyid);
    // Cleaning may have changed the list, so the root is read again, and uidnode, perhaps among
    // the removed nodes, is not used from here on. pk stays usable because the primary key's node
    // is kept.
    keyblock = *pkb;
    if (!nvalid) {
        if (!settings.quiet) {
            log_info_f(r->fname, "key %08lX: no valid user ids\n", kid);
            log_info_f(r->fname, "this may be caused by a missing self-signature\n");
        }
        r->stats.keys_without_uid++;
        return 0;
    }

    pending_key *ours;
    KeyblockNode *node;
    rc = find_our_copy(r, keyid, &ours, &node);
    if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
        KeyblockPos pos;
        if (get_keyring_handle(nullptr, 0, &pos)) {
            log_error("no default public keyring\n");
            return VEKERR_GENERAL;
        }
        if (settings.verbose > 1) log_info("writing to `%s'\n", keyring_name_of(&pos));
        kbnode_clear_flags(keyblock);
        // The pending key owns the keyblock from here on; the caller's pointer is cleared so that
        // it is not released twice.
        pending_key *p = add_pending(r, keyblock, &pos, 0);
        *pkb = nullptr;
        p->is_new = 1;
        p->trust = 1;
        import_stats d{};
        d.keys_imported = 1;
        // Algorithms 1 to 3 are the RSA ones of OpenPGP. Such a key adds to both keys_imported and
        // rsa_imported.
        if (pk->pubkey_algo >= 1 && pk->pubkey_algo <= 3) d.rsa_imported = 1;
        // The claim is opened even when quiet suppresses the message, as it also carries the
        // counts.
        begin_claim(r, pos.resource);
        if (!settings.quiet) log_info_f(r->fname, "key %08lX: public key imported\n", kid);
        end_claim(r, d);
        return 0;
    }
    // A problem with one key leaves the others of the input to be
    // imported.
    if (rc) {
        log_error_f(r->fname, "key %08lX: can't read original keyblock: %s\n", kid,
                    error_string(rc));
        return 0;
    }
    // An equal 64-bit key id does not prove an equal key. Without this comparison, parts of one
    // key could be merged into another.
    if (compare_public_keys(node->pkt->pkt.public_key, pk)) {
        log_error_f(r->fname, "key %08lX: doesn't match our copy\n", kid);
        return 0;
    }
    if (node != ours->kb) {
        // The key id is that of a subkey of another key.
        log_error_f(r->fname, "key %08lX: can't locate original keyblock: %s\n", kid,
                    error_string(VEKERR_PUBLIC_KEY_NOT_FOUND));
        return 0;
    }

    // The merge works on a copy, so that a merge that fails half way
    // leaves nothing behind.
    KeyblockNode *merged = copy_keyblock(ours->kb);
    // A valid user id still carries NODE_GOOD_SELFSIG, which is 1, the same bit as NODE_TAKEN.
    // Left set, it would tell the merge that the node had been taken over already.
    kbnode_clear_flags(keyblock);
    merge_counts mc;
    rc = merge_keyblocks(r, merged, keyblock, keyid, &mc, ours->pos.resource);
    if (rc) {
        kbnode_release_all(merged);
        return 0;
    }
    // Set before the test for changes, so the trust database step is requested for an unchanged
    // key as well.
    ours->trust = 1;
    if (!mc.uids && !mc.sigs && !mc.subkeys && !mc.revocations) {
        kbnode_release_all(merged);
        if (!settings.quiet) log_info_f(r->fname, "key %08lX: not changed\n", kid);
        // Counted at once and without a claim, because nothing has to be written for this to be
        // true.
        r->stats.keys_unchanged++;
        return 0;
    }
    // node points into the old keyblock and must not be used after this line. The batch's index
    // refers to pending keys, not nodes, so it survives the exchange; index_pending adds the ids
    // of merged subkeys.
    kbnode_release_all(ours->kb);
    ours->kb = merged;
    // A key new in this batch has no stored keyblock to replace: it stays an insertion, now with
    // the merged content.
    if (!ours->is_new) ours->changed = 1;
    ours->merged = 1;
    index_pending(r, ours);
    if (settings.verbose > 1) log_info_f(keyring_name_of(&ours->pos), "writing keyblock\n");
    import_stats d{};
    d.uids_added = static_cast<unsigned long>(mc.uids);
    d.sigs_added = static_cast<unsigned long>(mc.sigs);
    d.subkeys_added = static_cast<unsigned long>(mc.subkeys);
    begin_claim(r, ours->pos.resource);
    // With uids 0, sigs 3 and subkeys 1 this prints "3 new signatures" and "1 new subkey"; a zero
    // count prints nothing.
    if (!settings.quiet) {
        if (mc.uids == 1)
            log_info_f(r->fname, "key %08lX: 1 new user-id\n", kid);
        else if (mc.uids)
            log_info_f(r->fname, "key %08lX: %d new user-ids\n", kid, mc.uids);
        if (mc.sigs == 1)
            log_info_f(r->fname, "key %08lX: 1 new signature\n", kid);
        else if (mc.sigs)
            log_info_f(r->fname, "key %08lX: %d new signatures\n", kid, mc.sigs);
        if (mc.subkeys == 1)
            log_info_f(r->fname, "key %08lX: 1 new subkey\n", kid);
        else if (mc.subkeys)
            log_info_f(r->fname, "key %08lX: %d new subkeys\n", kid, mc.subkeys);
    }
    end_claim(r, d);
    return 0;
}

int import_secret_one(import_run *r, KeyblockNode **pkb)
{
    KeyblockNode *keyblock = *pkb;
    SecretKey *sk = keyblock->pkt->pkt.secret_key;
    uint32_t keyid[2];
    keyid_of_secret_key(sk, keyid);
    unsigned long kid = keyid[1];
    KeyblockNode *uidnode = kbnode_find(keyblock, PKT_USER_ID);
    if (settings.verbose)
        print_key_line(r, "sec", nbits_of_secret_key(sk), sk->pk.pubkey_algo, keyid[1],
                       date_of_secret_key(sk), uidnode);
    r->stats.secret_keys_read++;
    if (!uidnode) {
        log_error_f(r->fname, "key %08lX: no user id\n", kid);
        return 0;
    }
    kbnode_clear_flags(keyblock);

    // A secret key pending in the batch counts as present without asking the keyrings, so a second
    // copy in the same input ends as unchanged instead of being queued twice.
    int rc = find_pending(r, keyid, 1, nullptr) ? 0 : have_secret_key(keyid);
    if (!rc) {
        // Importing one's own backup again is no failure: the key is there.
        log_info_f(r->fname, "key %08lX: already in secret keyring\n", kid);
        r->stats.secret_keys_unchanged++;
        return 0;
    }
    // Only a definite "not available" lets the key be stored. After another error it is unknown
    // whether the keyring has it, and storing could make a duplicate.
    if (rc != VEKERR_SECRET_KEY_NOT_AVAILABLE) {
        log_error_f(r->fname, "key %08lX: secret key not found: %s\n", kid, error_string(rc));
        return 0;
    }
    KeyblockPos pos;
    if (get_keyring_handle(nullptr, 1, &pos)) {
        log_error("no default secret keyring\n");
        return VEKERR_GENERAL;
    }
    if (settings.verbose > 1) log_info_f(keyring_name_of(&pos), "writing keyblock\n");
    pending_key *p = add_pending(r, keyblock, &pos, 1);
    *pkb = nullptr;
    p->is_new = 1;
    import_stats d{};
    d.secret_keys_imported = 1;
    begin_claim(r, pos.resource);
    log_info_f(r->fname, "key %08lX: secret key imported\n", kid);
    end_claim(r, d);
    return 0;
}

// The block is a lone signature, and the key id in it is the only lead to the key it revokes. Our
// copy is not altered until the signature has verified against it.
int import_revocation(import_run *r, KeyblockNode **pkb)
{
    KeyblockNode *node = *pkb;
    Signature *sig = node->pkt->pkt.signature;
    uint32_t keyid[2] = {sig->keyid[0], sig->keyid[1]};
    unsigned long kid = keyid[1];

    pending_key *ours;
    KeyblockNode *knode;
    int rc = find_our_copy(r, keyid, &ours, &knode);
    if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND) {
        log_info_f(r->fname, "key %08lX: no public key - can't apply revocation certificate\n",
                   kid);
        return 0;
    }
    if (rc) {
        log_error_f(r->fname, "key %08lX: can't read original keyblock: %s\n", kid,
                    error_string(rc));
        return 0;
    }
    if (knode != ours->kb) {
        log_error_f(r->fname, "key %08lX: can't locate original keyblock: %s\n", kid,
                    error_string(VEKERR_PUBLIC_KEY_NOT_FOUND));
        return 0;
    }
    rc = check_keyblock_signature_after(ours->kb, node, nullptr, nullptr, nullptr);
    if (rc) {
        log_error_f(r->fname, "key %08lX: invalid revocation certificate: %s - rejected\n", kid,
                    error_string(rc));
        return 0;
    }
    // Looks only ahead of the first user id, where drop_invalid_parts lets a key revocation stand.
    // One by the same key is enough: a second is dropped without message or count, even if its
    // contents differ.
    for (KeyblockNode *n = ours->kb->next; n && n->pkt->pkttype != PKT_USER_ID; n = n->next) {
        if (n->pkt->pkttype != PKT_SIGNATURE) continue;
        const Signature *s = n->pkt->pkt.signature;
        if (s->sig_class == 0x20 && s->keyid[0] == keyid[0] && s->keyid[1] == keyid[1]) return 0;
    }

    // index_pending is not needed after this insertion, since a signature brings no new key id.
    kbnode_insert(ours->kb, node, 0);
    *pkb = nullptr;
    if (!ours->is_new) ours->changed = 1;
    ours->merged = 1;
    // The revocation counts from now on: the trust database learns of it
    // as of any other change of the key.
    ours->trust = 1;
    if (settings.verbose > 1) log_info_f(keyring_name_of(&ours->pos), "writing keyblock\n");
    import_stats d{};
    d.revocations_added = 1;
    begin_claim(r, ours->pos.resource);
    if (!settings.quiet) log_info_f(r->fname, "key %08lX: revocation certificate imported\n", kid);
    end_claim(r, d);
    return 0;
}
