// The lookup engine: walks the keyblocks of the registered resources, finds
// the key node a request names (in public and secret keyblocks alike),
// chooses the key to hand out and completes it from its self-signatures;
// the public-key lookups on top of it, the user-id texts and the expiry
// merge over a whole keyblock. The secret-key lookups on top of the node
// finder are in getkey-secret.cpp.
#include "keyring/getkey.h"
#include "keyring/getkey-internal.h"

#include "cipher/pubkey.h"
#include "cipher/rmd160.h"
#include "keyring/ringedit.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>

namespace
{

constexpr int NAMEHASH_LEN = 20;

int index_off; // a benchmark compares with the walk

} // namespace

// The state of one public-key search, kept between the steps of a lookup
// by name.
struct LookupContext {
    key_request req;
    char *name; // the context's copy of req.name
    KeyblockPos kbpos;
    int enum_open; // kbpos holds an open enumeration
    int quick_hit; // the first step found the keyblock through a gdbm index
    int use_index; // a one-shot lookup that the key-id index may answer
    // The index read keyblock memo_block without a word for this lookup,
    // which may keep what it finds there (memo_fill).
    int memo_fill;
    uint32_t memo_block;
    int last_rc;
    unsigned count; // steps done
};

namespace
{

// Seconds since creation to an absolute expiry date. Zero means the key
// does not expire, and a value past the end of the clock is taken as that
// end rather than wrapped around into the past.
uint32_t expiry_from_subpacket(uint32_t created, uint32_t seconds)
{
    if (!seconds) return 0;
    if (seconds > 0xffffffffu - created) return 0xffffffffu;
    return created + seconds;
}

// A self-signature of the key whose id is `keyid` that may carry the key's
// expiry: classes 0x10 to 0x30, version 4 or later.
bool is_expiry_selfsig(const Signature *sig, const uint32_t *keyid)
{
    return sig->sig_class >= 0x10 && sig->sig_class <= 0x30 && sig->version >= 4 &&
           sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1];
}

// The expiry a self-signature gives a key created at `created`.
uint32_t selfsig_expiry(const Signature *sig, uint32_t created)
{
    size_t n;
    const uint8_t *p = parse_sig_subpkt(sig->hashed_data, SUBPKT_KEY_EXPIRE, &n);
    if (!p || n < 4) return 0;
    return expiry_from_subpacket(created, buffer_to_u32(p));
}

// Completes the key of `knode` with the expiry of its newest
// self-signature: for a subkey the binding signatures that follow it, for
// the primary key the signatures up to the first subkey; both are made by
// the primary key.
void merge_one_pk_and_selfsig(KeyblockNode *keyblock, KeyblockNode *knode, PublicKey *pk)
{
    PublicKey *kpk = knode->pkt->pkt.public_key;
    if (kpk->version < 4) return;
    uint32_t keyid[2];
    keyid_of_public_key(keyblock->pkt->pkt.public_key, keyid);

    int found = 0;
    uint32_t sigdate = 0, expiry = 0;
    for (KeyblockNode *k = knode->next; k && k->pkt->pkttype != PKT_PUBLIC_SUBKEY; k = k->next) {
        if (k->pkt->pkttype != PKT_SIGNATURE) continue;
        const Signature *sig = k->pkt->pkt.signature;
        if (!is_expiry_selfsig(sig, keyid)) continue;
        if (!found || sig->timestamp > sigdate) {
            expiry = selfsig_expiry(sig, kpk->timestamp);
            sigdate = sig->timestamp;
            found = 1;
        }
    }
    if (found) {
        kpk->expiredate = expiry;
        if (pk) pk->expiredate = expiry;
    }
}

} // namespace

const key_kind public_keys = {
    .primary_type = PKT_PUBLIC_KEY,
    .is_key_node = is_public_key_node,
    .no_key_for_user_id = "No key for userid\n",
    .names_rsa = true,
    .trace_name = "lookup",
    .trace_indent = 9,
    .traces_fingerprints = true,
};
const key_kind secret_keys = {
    .primary_type = PKT_SECRET_KEY,
    .is_key_node = is_secret_key_node,
    .no_key_for_user_id = "No key for userid (in sk)\n",
    .names_rsa = false,
    .trace_name = "lookup_sk",
    .trace_indent = 13,
    .traces_fingerprints = false,
};

KeyblockNode *find_key_node(const key_kind &kind, const key_request *req, KeyblockNode *keyblock,
                            int req_algo, int req_usage, KeyblockNode **ret_uid)
{
    *ret_uid = nullptr;
    // A keyblock that does not begin with a primary key of this kind (a
    // secret key packet in a public keyring) has no such key to offer.
    if (keyblock->pkt->pkttype != kind.primary_type) return nullptr;
    int mode = req->mode;

    if (is_user_id_mode(mode)) {
        // The key that fits does not depend on the user id: it is looked
        // for once, not again for every matching user id.
        KeyblockNode *fit = nullptr;
        int fit_known = 0;
        for (KeyblockNode *u = keyblock; u; u = u->next) {
            if (u->pkt->pkttype != PKT_USER_ID) continue;
            const UserId *uid = u->pkt->pkt.user_id;
            if (compare_name(uid->name, static_cast<size_t>(uid->len), req->name, mode)) continue;
            for (KeyblockNode *k = keyblock; k && !fit_known; k = k->next) {
                if (!kind.is_key_node(k)) continue;
                const PublicKey *kpk = public_key_of_packet(k->pkt);
                if (algo_fits(req_algo, kpk->pubkey_algo) &&
                    usage_fits(req_usage, kpk->pubkey_algo))
                    fit = k;
                fit_known = fit != nullptr;
            }
            fit_known = 1;
            if (fit) {
                uint32_t aki[2];
                keyid_of_public_key(public_key_of_packet(fit->pkt), aki);
                cache_user_id(uid, aki);
                *ret_uid = u;
                return fit;
            }
            if (kind.names_rsa && req_algo >= 1 && req_algo <= 3)
                log_error("RSA key cannot be used in this version\n");
            else
                log_error("%s", kind.no_key_for_user_id);
        }
        return nullptr;
    }

    if (mode == LKUP_SHORT_KID || mode == LKUP_LONG_KID) {
        if (settings.debug & DEBUG_CACHE)
            log_debug("%s keyid=%08lx%08lx req_algo=%d mode=%d\n", kind.trace_name,
                      static_cast<unsigned long>(req->keyid[0]),
                      static_cast<unsigned long>(req->keyid[1]), req_algo, mode);
        for (KeyblockNode *k = keyblock; k; k = k->next) {
            if (!kind.is_key_node(k)) continue;
            PublicKey *kpk = public_key_of_packet(k->pkt);
            uint32_t aki[2];
            keyid_of_public_key(kpk, aki);
            if (settings.debug & DEBUG_CACHE)
                log_debug("%*saki=%08lx%08lx algo=%d\n", kind.trace_indent, "",
                          static_cast<unsigned long>(aki[0]), static_cast<unsigned long>(aki[1]),
                          kpk->pubkey_algo);
            if (keyid_matches(mode, req->keyid, aki) && algo_fits(req_algo, kpk->pubkey_algo)) {
                cache_first_user_id(keyblock, aki);
                return k;
            }
        }
        return nullptr;
    }

    if (mode == LKUP_FIRST) {
        for (KeyblockNode *k = keyblock; k; k = k->next)
            if (kind.is_key_node(k) &&
                algo_fits(req_algo, public_key_of_packet(k->pkt)->pubkey_algo))
                return k;
        return nullptr;
    }

    // LKUP_FPR16, LKUP_FPR20
    for (KeyblockNode *k = keyblock; k; k = k->next) {
        if (!kind.is_key_node(k)) continue;
        PublicKey *kpk = public_key_of_packet(k->pkt);
        uint8_t afp[MAX_FINGERPRINT_LEN];
        size_t an;
        fingerprint_of_public_key(kpk, afp, &an);
        if (kind.traces_fingerprints && (settings.debug & DEBUG_CACHE)) {
            uint32_t aki[2];
            keyid_of_public_key(kpk, aki);
            log_debug("         aki=%08lx%08lx algo=%d mode=%d an=%u\n",
                      static_cast<unsigned long>(aki[0]), static_cast<unsigned long>(aki[1]),
                      kpk->pubkey_algo, mode, static_cast<unsigned>(an));
        }
        if (an == static_cast<size_t>(mode) && !std::memcmp(afp, req->fprint, an) &&
            algo_fits(req_algo, kpk->pubkey_algo))
            return k;
    }
    return nullptr;
}

namespace
{

// Which key of the keyblock to hand out for the node found.
KeyblockNode *choose_public_key(LookupContext *ctx, KeyblockNode *keyblock, KeyblockNode *k,
                                int req_usage)
{
    SRL_ASSERT(keyblock->pkt->pkttype == PKT_PUBLIC_KEY);
    SRL_ASSERT(is_public_key_node(k));
    if (!ctx->req.primary) return k;
    if (!req_usage) return keyblock;
    if (pubkey_check_usage(k->pkt->pkt.public_key->pubkey_algo, static_cast<unsigned>(req_usage)) !=
        VEKERR_UNUSABLE_PUBKEY_ALGO)
        return k;

    // The key found cannot do what is asked: a subkey may. For encryption
    // an ElGamal encrypt-only subkey is preferred.
    KeyblockNode *choice = nullptr;
    if (req_usage == 2)
        for (KeyblockNode *kk = k; kk && !choice; kk = kk->next)
            if (kk->pkt->pkttype == PKT_PUBLIC_SUBKEY &&
                kk->pkt->pkt.public_key->pubkey_algo == 16 &&
                usage_fits(req_usage, kk->pkt->pkt.public_key->pubkey_algo))
                choice = kk;
    for (KeyblockNode *kk = k; kk && !choice; kk = kk->next)
        if (kk->pkt->pkttype == PKT_PUBLIC_SUBKEY &&
            usage_fits(req_usage, kk->pkt->pkt.public_key->pubkey_algo))
            choice = kk;
    if (!choice) return k;
    log_info(
        "using secondary key %08lX instead of primary key %08lX\n",
        static_cast<unsigned long>(keyid_of_public_key(choice->pkt->pkt.public_key, nullptr)),
        static_cast<unsigned long>(keyid_of_public_key(keyblock->pkt->pkt.public_key, nullptr)));
    return choice;
}

// The first step of a key-id or fingerprint lookup asks the gdbm indexes.
// 0 with the keyblock read and the node found, -2 when the index cannot
// answer and the keyrings must be walked, or an error.
int lookup_quick(LookupContext *ctx, int req_algo, int req_usage, KeyblockNode **ret_kb,
                 KeyblockNode **ret_k, KeyblockNode **ret_uid)
{
    int rc;
    if (ctx->req.mode == LKUP_FPR16 || ctx->req.mode == LKUP_FPR20)
        rc = locate_keyblock_by_fpr(&ctx->kbpos, ctx->req.fprint, ctx->req.mode, 0);
    else
        rc = locate_keyblock_by_keyid(&ctx->kbpos, ctx->req.keyid, ctx->req.mode == LKUP_SHORT_KID,
                                      0);
    // Not in any gdbm index (or none there) says nothing about the keyring
    // files, so those are walked then.
    if (rc == VEKERR_NOT_SUPPORTED || rc == -1) return -2;
    if (rc) return rc;
    KeyblockNode *kb = nullptr;
    rc = read_keyblock(&ctx->kbpos, &kb);
    if (rc) return rc;
    KeyblockNode *k = find_key_node(public_keys, &ctx->req, kb, req_algo, req_usage, ret_uid);
    if (!k) {
        log_error("lookup: key has been located but was not found\n");
        kbnode_release_all(kb);
        return VEKERR_INVALID_KEYRING;
    }
    ctx->quick_hit = 1;
    *ret_kb = kb;
    *ret_k = k;
    return 0;
}

// A lookup that the memos of the index may answer: by key id, handing out
// the key found (neither the keyblock nor its primary key).
bool memo_request(const LookupContext *ctx, bool want_kb)
{
    return !want_kb && !ctx->req.primary &&
           (ctx->req.mode == LKUP_SHORT_KID || ctx->req.mode == LKUP_LONG_KID);
}

// The key of the memo that find_key_node would find, or -1.
int memo_find(const keyblock_memo *m, const key_request *req, int req_algo)
{
    for (int j = 0; j < m->nkeys; j++)
        if (keyid_matches(req->mode, req->keyid, m->keys[j].keyid) &&
            algo_fits(req_algo, m->keys[j].algo))
            return j;
    return -1;
}

// Records what the keyblock has for lookups by key id: its keys (none
// handed out yet) and its first user id.
void memo_note_keyblock(keyblock_memo *m, KeyblockNode *kb)
{
    if (m->keys) return;
    int n = 0;
    for (KeyblockNode *k = kb; k; k = k->next)
        n += is_public_key_node(k);
    m->keys = static_cast<keyblock_memo::key *>(m_alloc_clear((n ? n : 1) * sizeof *m->keys));
    for (KeyblockNode *k = kb; k; k = k->next) {
        if (!is_public_key_node(k)) continue;
        keyblock_memo::key &e = m->keys[m->nkeys++];
        keyid_of_public_key(k->pkt->pkt.public_key, e.keyid);
        e.algo = k->pkt->pkt.public_key->pubkey_algo;
    }
    for (KeyblockNode *k = kb; k; k = k->next)
        if (k->pkt->pkttype == PKT_USER_ID) {
            const UserId *uid = k->pkt->pkt.user_id;
            size_t len = uid->len > 0 ? static_cast<size_t>(uid->len) : 0;
            m->uid = static_cast<UserId *>(m_alloc(sizeof *m->uid + len));
            m->uid->len = static_cast<int>(len);
            std::memcpy(m->uid->name, uid->name, len);
            break;
        }
}

// A one-shot lookup by key id or 20-octet fingerprint through the index of
// the keyring files. 0 with the keyblock and node, or with *answered set
// when a memo answered for the keyblock (the key is in pk then, and the
// user id in its cache); -1 when no keyring has the key, -2 when the
// resources must be walked instead.
int lookup_indexed(LookupContext *ctx, int req_algo, int req_usage, PublicKey *pk, bool want_kb,
                   KeyblockNode **ret_kb, KeyblockNode **ret_k, KeyblockNode **ret_uid,
                   bool *answered)
{
    uint32_t keyid[2];
    if (ctx->req.mode == LKUP_FPR20) {
        keyid[0] = buffer_to_u32(ctx->req.fprint + 12);
        keyid[1] = buffer_to_u32(ctx->req.fprint + 16);
    } else {
        keyid[0] = ctx->req.keyid[0];
        keyid[1] = ctx->req.keyid[1];
    }
    KeyblockPos *cand;
    uint32_t *blocks;
    size_t n;
    int rc = keyid_index_candidates(keyid, ctx->req.mode == LKUP_SHORT_KID, &cand, &blocks, &n);
    if (rc) return rc;
    bool memo_ok = memo_request(ctx, want_kb);
    rc = -2;
    for (size_t i = 0; i < n && rc == -2; i++) {
        keyblock_memo *m = memo_ok ? keyid_index_memo(blocks[i], false) : nullptr;
        if (m && m->keys) {
            // What the read of this keyblock found, without reading it.
            int j = memo_find(m, &ctx->req, req_algo);
            if (j < 0) continue;
            if (m->keys[j].pk) {
                if (m->uid)
                    cache_user_id(m->uid, m->keys[j].keyid);
                else
                    log_error("No userid for key\n");
                if (pk) copy_public_key_record(pk, m->keys[j].pk, nullptr);
                *answered = true;
                rc = 0;
                break;
            }
            // That key was never handed out: the keyblock is read for it.
        }
        unsigned said = log_get_message_count();
        KeyblockNode *kb = nullptr;
        if (keyid_index_read(blocks[i], &kb) && read_keyblock(&cand[i], &kb)) break;
        bool quiet = memo_ok && log_get_message_count() == said;
        KeyblockNode *k = find_key_node(public_keys, &ctx->req, kb, req_algo, req_usage, ret_uid);
        if (quiet) memo_note_keyblock(keyid_index_memo(blocks[i], true), kb);
        if (k) {
            *ret_kb = kb;
            *ret_k = k;
            rc = 0;
            if (quiet) {
                ctx->memo_fill = 1;
                ctx->memo_block = blocks[i];
            }
        } else {
            kbnode_release_all(kb);
        }
    }
    // A candidate that is not what the index said (the file was replaced
    // meanwhile, or the algorithm does not fit) leaves the answer to the
    // walk.
    m_free(cand);
    m_free(blocks);
    return rc;
}

// Keeps the key handed out from keyblock kb in the memo of its keyblock.
void memo_keep_key(uint32_t block, KeyblockNode *kb, KeyblockNode *choice)
{
    keyblock_memo *m = keyid_index_memo(block, false);
    if (!m || !m->keys) return;
    int j = 0;
    for (KeyblockNode *k = kb; k && k != choice; k = k->next)
        j += is_public_key_node(k);
    if (j < m->nkeys && !m->keys[j].pk)
        m->keys[j].pk = copy_public_key_record(nullptr, choice->pkt->pkt.public_key, nullptr);
}

// One step of a public-key lookup: the next keyblock with a key answering
// the request. 0, VEKERR_PUBLIC_KEY_NOT_FOUND or an error.
int lookup_read(LookupContext *ctx, PublicKey *pk, KeyblockNode **ret_kb)
{
    int req_algo = pk ? pk->pubkey_algo : 0;
    int req_usage = pk ? pk->pubkey_usage : 0;
    int oldlisting = set_packet_listing(0);
    KeyblockNode *kb = nullptr, *k = nullptr, *uidnode = nullptr;
    bool answered = false; // by a memo of the index: pk is complete
    int rc = -2;
    ctx->memo_fill = 0;

    if (!ctx->count && !is_user_id_mode(ctx->req.mode) && ctx->req.mode != LKUP_FIRST)
        rc = lookup_quick(ctx, req_algo, req_usage, &kb, &k, &uidnode);
    if (rc == -2) {
        if (ctx->quick_hit) {
            // The gdbm index gave the one keyblock of this key; walking
            // the resources would only meet it again.
            rc = -1;
        } else {
            // The debug trace of the walk lists every key it passes, so
            // the index stays out of the way while it is on.
            if (ctx->use_index && !index_off && !(settings.debug & DEBUG_CACHE))
                rc = lookup_indexed(ctx, req_algo, req_usage, pk, ret_kb != nullptr, &kb, &k,
                                    &uidnode, &answered);
        }
        if (rc == -2) {
            rc = 0;
            if (!ctx->enum_open) {
                rc = enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &ctx->kbpos, nullptr);
                if (!rc) ctx->enum_open = 1;
            }
            while (!rc && !(rc = enum_keyblocks(KEYBLOCKS_NEXT, &ctx->kbpos, &kb))) {
                k = find_key_node(public_keys, &ctx->req, kb, req_algo, req_usage, &uidnode);
                if (k) break;
                kbnode_release_all(kb);
                kb = nullptr;
            }
            if (rc && rc != -1) log_error("enum_keyblocks failed: %s\n", error_string(rc));
        }
    }

    if (!rc && !answered) {
        KeyblockNode *choice = choose_public_key(ctx, kb, k, req_usage);
        if (pk) {
            uint8_t namehash[NAMEHASH_LEN];
            const uint8_t *nh = nullptr;
            if (uidnode) {
                const UserId *uid = uidnode->pkt->pkt.user_id;
                rmd160_hash(namehash, reinterpret_cast<const unsigned char *>(uid->name),
                            static_cast<size_t>(uid->len));
                nh = namehash;
            }
            copy_public_key_record(pk, choice->pkt->pkt.public_key, nh);
        }
        merge_one_pk_and_selfsig(kb, choice, pk);
        if (ctx->memo_fill) memo_keep_key(ctx->memo_block, kb, choice);
        if (ret_kb)
            *ret_kb = kb;
        else
            kbnode_release_all(kb);
    } else if (rc == -1) {
        rc = VEKERR_PUBLIC_KEY_NOT_FOUND;
    }

    lookup_stats_count(ctx->req.mode, rc);
    ctx->last_rc = rc;
    ctx->count++;
    set_packet_listing(oldlisting);
    return rc;
}

void end_lookup(LookupContext *ctx)
{
    if (ctx->enum_open) enum_keyblocks(KEYBLOCKS_CLOSE, &ctx->kbpos, nullptr);
    ctx->enum_open = 0;
}

// A one-shot lookup of a key id or fingerprint, primary flag off.
int lookup_once(PublicKey *pk, int mode, const uint32_t *keyid, const uint8_t *fprint,
                KeyblockNode **ret_kb)
{
    LookupContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.req.mode = mode;
    if (keyid) {
        ctx.req.keyid[0] = keyid[0];
        ctx.req.keyid[1] = keyid[1];
    }
    if (fprint) std::memcpy(ctx.req.fprint, fprint, static_cast<size_t>(mode));
    ctx.use_index = mode != LKUP_FPR16;
    int rc = lookup_read(&ctx, pk, ret_kb);
    end_lookup(&ctx);
    return rc;
}

} // namespace

void cache_first_user_id(KeyblockNode *keyblock, const uint32_t *keyid)
{
    for (KeyblockNode *k = keyblock; k; k = k->next)
        if (k->pkt->pkttype == PKT_USER_ID) {
            cache_user_id(k->pkt->pkt.user_id, keyid);
            return;
        }
    log_error("No userid for key\n");
}

// ---- Public keys ----

int get_public_key(PublicKey *pk, const uint32_t *keyid)
{
    if (unk_cache_has(keyid)) return VEKERR_PUBLIC_KEY_NOT_FOUND;
    if (const PublicKey *cached = pk_cache_find(keyid)) {
        if (pk) copy_public_key_record(pk, cached);
        return 0;
    }

    // Without a record of the caller's, a key is copied out only for the
    // public-key cache.
    PublicKey *tmp = nullptr;
    if (!pk && pk_cache_open()) pk = tmp = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    int rc = lookup_once(pk, LKUP_LONG_KID, keyid, nullptr, nullptr);
    if (!rc) {
        if (pk) cache_public_key(pk);
    } else {
        unk_cache_add(keyid);
        rc = VEKERR_PUBLIC_KEY_NOT_FOUND;
    }
    if (tmp) free_public_key_record(tmp);
    return rc;
}

int get_public_key_by_name(LookupContext **ret_ctx, PublicKey *pk, const char *name,
                           KeyblockNode **ret_kb)
{
    if (ret_ctx) *ret_ctx = nullptr;
    LookupContext *ctx = static_cast<LookupContext *>(m_alloc_clear(sizeof *ctx));
    const char *text = nullptr;
    ctx->req.mode = classify_name(name, ctx->req.keyid, ctx->req.fprint, &text);
    if (!ctx->req.mode) {
        m_free(ctx);
        return VEKERR_MALFORMED_USER_ID;
    }
    if (is_user_id_mode(ctx->req.mode)) ctx->req.name = ctx->name = m_strdup(text);
    ctx->req.primary = 1;
    int rc = lookup_read(ctx, pk, ret_kb);
    if (ret_ctx)
        *ret_ctx = ctx;
    else
        get_public_key_end(ctx);
    return rc;
}

int get_public_key_next(LookupContext *ctx, PublicKey *pk, KeyblockNode **ret_kb)
{
    if (!ctx) return VEKERR_GENERAL;
    return lookup_read(ctx, pk, ret_kb);
}

void get_public_key_end(LookupContext *ctx)
{
    if (!ctx) return;
    end_lookup(ctx);
    m_free(ctx->name);
    m_free(ctx);
}

int get_public_key_by_fpr(PublicKey *pk, const uint8_t *fprint, size_t fprint_len)
{
    if (fprint_len != 16 && fprint_len != 20) return VEKERR_GENERAL;
    return lookup_once(pk, static_cast<int>(fprint_len), nullptr, fprint, nullptr);
}

uint32_t keyid_from_fingerprint(const uint8_t *fprint, size_t fprint_len, uint32_t *keyid)
{
    uint32_t dummy[2];
    if (!keyid) keyid = dummy;
    if (fprint_len == 20) {
        keyid[0] = buffer_to_u32(fprint + 12);
        keyid[1] = buffer_to_u32(fprint + 16);
        return keyid[1];
    }
    // A 16-octet fingerprint is an MD5 digest: the key id is not in it.
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    if (get_public_key_by_fpr(pk, fprint, fprint_len)) {
        log_error("Oops: keyid_from_fingerprint: no pubkey\n");
        keyid[0] = keyid[1] = 0;
    } else {
        keyid_of_public_key(pk, keyid);
    }
    free_public_key_record(pk);
    return keyid[1];
}

int get_keyblock_by_fpr(KeyblockNode **ret_root, const uint8_t *fprint, size_t fprint_len)
{
    *ret_root = nullptr;
    if (fprint_len != 16 && fprint_len != 20) return VEKERR_GENERAL;
    return lookup_once(nullptr, static_cast<int>(fprint_len), nullptr, fprint, ret_root);
}

void getkey_test_use_index(int on)
{
    index_off = !on;
}

// ---- User id texts ----

namespace
{

// The cached user id of the key; one lookup fills the cache on a miss.
const char *find_user_id(const uint32_t *keyid, size_t *rn)
{
    const char *p = uid_cache_find(keyid, rn);
    if (p) return p;
    if (pk_cache_find(keyid)) {
        // The key is cached but its user id has left the user-id cache:
        // the cached key would answer without reading the keyring, so the
        // keyblock is read again for its user id.
        PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
        lookup_once(pk, LKUP_LONG_KID, keyid, nullptr, nullptr);
        free_public_key_record(pk);
    } else {
        get_public_key(nullptr, keyid);
    }
    return uid_cache_find(keyid, rn);
}

} // namespace

char *user_id_text_short(const uint32_t *keyid)
{
    size_t n;
    const char *p = find_user_id(keyid, &n);
    size_t size = 8 + 1 + (p ? n : 3) + 1;
    char *s = static_cast<char *>(m_alloc(size));
    if (p)
        std::snprintf(s, size, "%08lX %.*s", static_cast<unsigned long>(keyid[1]),
                      static_cast<int>(n), p);
    else
        std::snprintf(s, size, "%08lX [?]", static_cast<unsigned long>(keyid[1]));
    return s;
}

char *user_id_text_long(const uint32_t *keyid)
{
    size_t n;
    const char *p = find_user_id(keyid, &n);
    size_t size = 16 + 1 + (p ? n : 3) + 1;
    char *s = static_cast<char *>(m_alloc(size));
    if (p)
        std::snprintf(s, size, "%08lX%08lX %.*s", static_cast<unsigned long>(keyid[0]),
                      static_cast<unsigned long>(keyid[1]), static_cast<int>(n), p);
    else
        std::snprintf(s, size, "%08lX%08lX [?]", static_cast<unsigned long>(keyid[0]),
                      static_cast<unsigned long>(keyid[1]));
    return s;
}

char *get_user_id_octets(const uint32_t *keyid, size_t *rn)
{
    size_t n;
    const char *p = find_user_id(keyid, &n);
    if (!p) {
        p = "[User id not found]";
        n = std::strlen(p);
    }
    char *s = static_cast<char *>(m_alloc(n ? n : 1));
    std::memcpy(s, p, n);
    *rn = n;
    return s;
}

// ---- Self-signature expiry of a whole keyblock ----

void merge_self_sig_expiry(KeyblockNode *keyblock)
{
    if (!keyblock) return;
    if (keyblock->pkt->pkttype != PKT_PUBLIC_KEY && keyblock->pkt->pkttype != PKT_SECRET_KEY)
        return;
    uint32_t keyid[2];
    keyid_of_public_key(public_key_of_packet(keyblock->pkt), keyid);

    // The key whose signatures are being read, its creation time and
    // where its expiry goes.
    uint32_t *target = nullptr;
    uint32_t created = 0, sigdate = 0, expiry = 0;
    int found = 0;
    auto finish = [&]() {
        if (target && found) *target = expiry;
        target = nullptr;
        found = 0;
    };
    for (KeyblockNode *k = keyblock; k; k = k->next) {
        Packet *p = k->pkt;
        if (PublicKey *kpk = public_key_of_packet(p)) {
            finish();
            if (kpk->version >= 4) {
                target = &kpk->expiredate;
                created = kpk->timestamp;
            }
        } else if (p->pkttype == PKT_SIGNATURE && target) {
            const Signature *sig = p->pkt.signature;
            if (is_expiry_selfsig(sig, keyid) && (!found || sig->timestamp > sigdate)) {
                expiry = selfsig_expiry(sig, created);
                sigdate = sig->timestamp;
                found = 1;
            }
        }
    }
    finish();
}
