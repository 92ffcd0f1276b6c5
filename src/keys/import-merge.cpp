// Merging an imported public keyblock into the stored copy of the key: key
// revocations, signatures on user ids and subkeys we have, and user ids and
// subkeys we lack. Every test for "already there" goes through a hash
// table, so that a key carrying a flood of signatures merges in time
// linear in its size.
#include "keys/import-internal.h"

#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

Packet *copy_keyblock_packet(const Packet *pkt)
{
    Packet *p = static_cast<Packet *>(m_alloc(sizeof *p));
    init_packet(p);
    p->pkttype = pkt->pkttype;
    switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
        p->pkt.public_key = copy_public_key_record(nullptr, pkt->pkt.public_key);
        break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
        p->pkt.secret_key = copy_secret_key_record(nullptr, pkt->pkt.secret_key);
        break;
    case PKT_SIGNATURE:
        p->pkt.signature = copy_signature_record(nullptr, pkt->pkt.signature);
        break;
    case PKT_USER_ID: p->pkt.user_id = copy_user_id_record(nullptr, pkt->pkt.user_id); break;
    case PKT_COMMENT:
    case PKT_OLD_COMMENT: {
        const Comment *c = pkt->pkt.comment;
        size_t n = sizeof(Comment) + static_cast<size_t>(c->len);
        p->pkt.comment = static_cast<Comment *>(m_alloc(n));
        std::memcpy(p->pkt.comment, c, n);
        break;
    }
    default: log_bug("copy_keyblock_packet: packet type %d\n", pkt->pkttype);
    }
    return p;
}

KeyblockNode *copy_keyblock(KeyblockNode *root)
{
    KeyblockNode *copy = nullptr;
    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));) {
        KeyblockNode *c = kbnode_new(copy_keyblock_packet(n->pkt));
        if (!copy)
            copy = c;
        else
            kbnode_append(copy, c);
    }
    return copy;
}

namespace
{

struct merge_state {
    import_run *r;
    unsigned long kid;
    merge_counts *counts;
};

std::string uid_bytes(const KeyblockNode *n)
{
    const UserId *u = n->pkt->pkt.user_id;
    return std::string(u->name, static_cast<size_t>(u->len));
}

bool is_subkey(int type)
{
    return type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_SUBKEY;
}

// A subkey is the same subkey when its fingerprint is: the only identity
// that holds for keys of every algorithm, those whose material the
// registry cannot read included. The kind (public or secret) is part of it.
std::string subkey_identity(KeyblockNode *n)
{
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t len;
    if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
        fingerprint_of_public_key(n->pkt->pkt.public_key, fpr, &len);
    else
        fingerprint_of_secret_key(n->pkt->pkt.secret_key, fpr, &len);
    std::string id(1, static_cast<char>(n->pkt->pkttype));
    id.append(reinterpret_cast<const char *>(fpr), len);
    return id;
}

// The signatures of a user id or subkey: the run of signature packets that
// directly follows it. Signatures behind a later subkey belong to that
// subkey, not to the last user id.
struct sig_run {
    KeyblockNode *last; // the owner itself when it has no signature
};

sig_run run_of(KeyblockNode *owner)
{
    sig_run run{owner};
    while (run.last->next && run.last->next->pkt->pkttype == PKT_SIGNATURE)
        run.last = run.last->next;
    return run;
}

// The newest creation time of each (issuer, class) among a run of
// signatures: a signature is already there when one of the same issuer and
// class is at least as new.
struct sig_table {
    std::unordered_map<std::string, uint32_t> newest;

    static std::string key(const Signature *sig)
    {
        char k[9];
        for (int i = 0; i < 4; i++) {
            k[i] = static_cast<char>(sig->keyid[0] >> (24 - 8 * i));
            k[4 + i] = static_cast<char>(sig->keyid[1] >> (24 - 8 * i));
        }
        k[8] = static_cast<char>(sig->sig_class);
        return std::string(k, sizeof k);
    }
    void add(const Signature *sig)
    {
        auto res = newest.emplace(key(sig), sig->timestamp);
        if (!res.second && res.first->second < sig->timestamp) res.first->second = sig->timestamp;
    }
    bool has(const Signature *sig) const
    {
        auto it = newest.find(key(sig));
        return it != newest.end() && it->second >= sig->timestamp;
    }
};

// The signatures of `theirs` that `ours` lacks are added behind ours'.
void merge_run_signatures(merge_state *m, KeyblockNode *ours, KeyblockNode *theirs)
{
    sig_table have;
    sig_run run = run_of(ours);
    for (KeyblockNode *n = ours->next; n && n != run.last->next; n = n->next)
        have.add(n->pkt->pkt.signature);
    for (KeyblockNode *n = theirs->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
        const Signature *sig = n->pkt->pkt.signature;
        if (have.has(sig)) continue;
        KeyblockNode *copy = kbnode_new(copy_keyblock_packet(n->pkt));
        kbnode_insert(run.last, copy, 0);
        run.last = copy;
        copy->flag |= NODE_TAKEN;
        n->flag |= NODE_TAKEN;
        have.add(sig);
        m->counts->sigs++;
    }
}

void merge_uid_signatures(merge_state *m, KeyblockNode *ours, KeyblockNode *theirs)
{
    if (!ours->next || ours->next->pkt->pkttype == PKT_USER_ID) {
        log_error_f(m->r->fname, "key %08lX: our copy has no self-signature\n", m->kid);
        return;
    }
    merge_run_signatures(m, ours, theirs);
}

// Copies a user id or subkey with its signatures behind `after`; returns
// the last node copied.
KeyblockNode *copy_with_signatures(merge_state *m, KeyblockNode *after, KeyblockNode *src)
{
    KeyblockNode *copy = kbnode_new(copy_keyblock_packet(src->pkt));
    kbnode_insert(after, copy, 0);
    copy->flag |= NODE_TAKEN;
    src->flag |= NODE_TAKEN;
    KeyblockNode *last = copy;
    for (KeyblockNode *n = src->next; n && n->pkt->pkttype == PKT_SIGNATURE; n = n->next) {
        KeyblockNode *c = kbnode_new(copy_keyblock_packet(n->pkt));
        kbnode_insert(last, c, 0);
        c->flag |= NODE_TAKEN;
        n->flag |= NODE_TAKEN;
        last = c;
        m->counts->sigs++;
    }
    return last;
}

void merge_revocations(merge_state *m, int resource, KeyblockNode *ours, KeyblockNode *newkb)
{
    std::unordered_set<uint64_t> issuers;
    for (KeyblockNode *n = ours->next; n && n->pkt->pkttype != PKT_USER_ID; n = n->next)
        if (n->pkt->pkttype == PKT_SIGNATURE && n->pkt->pkt.signature->sig_class == 0x20)
            issuers.insert(keyid_key(n->pkt->pkt.signature->keyid));
    KeyblockNode *after = ours;
    for (KeyblockNode *n = newkb->next; n && n->pkt->pkttype != PKT_USER_ID; n = n->next) {
        if (n->pkt->pkttype != PKT_SIGNATURE || n->pkt->pkt.signature->sig_class != 0x20) continue;
        if (!issuers.insert(keyid_key(n->pkt->pkt.signature->keyid)).second) continue;
        KeyblockNode *copy = kbnode_new(copy_keyblock_packet(n->pkt));
        kbnode_insert(after, copy, 0);
        after = copy;
        copy->flag |= NODE_TAKEN;
        n->flag |= NODE_TAKEN;
        m->counts->revocations++;
        begin_claim(m->r, resource);
        log_info_f(m->r->fname, "key %08lX: revocation certificate added\n", m->kid);
        end_claim(m->r, import_stats{});
    }
}

} // namespace

int merge_keyblocks(import_run *r, KeyblockNode *ours, KeyblockNode *newkb, const uint32_t *keyid,
                    merge_counts *counts, int resource)
{
    merge_state m{r, keyid[1], counts};
    *counts = merge_counts{};

    merge_revocations(&m, resource, ours, newkb);

    // User ids: the first of each text in the new keyblock answers for it.
    std::unordered_map<std::string, KeyblockNode *> new_uids;
    for (KeyblockNode *n = newkb->next; n; n = n->next)
        if (n->pkt->pkttype == PKT_USER_ID) new_uids.emplace(uid_bytes(n), n);
    std::unordered_set<std::string> our_uids;
    for (KeyblockNode *n = ours->next; n; n = n->next) {
        if (n->pkt->pkttype != PKT_USER_ID) continue;
        std::string text = uid_bytes(n);
        our_uids.insert(text);
        if (n->flag & NODE_TAKEN) continue;
        auto it = new_uids.find(text);
        if (it != new_uids.end()) merge_uid_signatures(&m, n, it->second);
    }

    // New user ids go before the first subkey, in the order they came.
    KeyblockNode *uid_place = ours;
    while (uid_place->next && !is_subkey(uid_place->next->pkt->pkttype))
        uid_place = uid_place->next;
    for (KeyblockNode *n = newkb->next; n; n = n->next) {
        if (n->pkt->pkttype != PKT_USER_ID || !our_uids.insert(uid_bytes(n)).second) continue;
        if (!n->next || n->next->pkt->pkttype != PKT_SIGNATURE) {
            log_error_f(r->fname, "key %08lX: our copy has no self-signature\n", m.kid);
            return VEKERR_GENERAL;
        }
        uid_place = copy_with_signatures(&m, uid_place, n);
        counts->uids++;
    }

    // Subkeys, by fingerprint.
    std::unordered_map<std::string, KeyblockNode *> new_subkeys;
    for (KeyblockNode *n = newkb->next; n; n = n->next)
        if (is_subkey(n->pkt->pkttype)) new_subkeys.emplace(subkey_identity(n), n);
    std::unordered_set<std::string> our_subkeys;
    KeyblockNode *last = ours;
    for (KeyblockNode *n = ours->next; n; n = n->next) {
        last = n;
        if (!is_subkey(n->pkt->pkttype)) continue;
        std::string id = subkey_identity(n);
        our_subkeys.insert(id);
        if (n->flag & NODE_TAKEN) continue;
        auto it = new_subkeys.find(id);
        if (it != new_subkeys.end()) merge_run_signatures(&m, n, it->second);
    }
    for (KeyblockNode *n = newkb->next; n; n = n->next) {
        if (!is_subkey(n->pkt->pkttype) || !our_subkeys.insert(subkey_identity(n)).second) continue;
        while (last->next)
            last = last->next;
        last = copy_with_signatures(&m, last, n);
        counts->subkeys++;
    }
    return 0;
}
