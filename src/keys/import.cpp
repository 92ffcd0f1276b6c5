// The import loop: blocks read from the input (through the armor filter
// and any compressed packets), handed to the handler of their kind, the
// keys they touch gathered in a batch that is written to the keyrings at
// its end, then the trust database step, and the statistics of the input.
#include "keys/import-internal.h"

#include "io/armor.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cerrno>
#include <cstring>

namespace
{

// Blocks written per batch: the keyrings stay locked and the messages
// held while a batch is open, and a crash loses at most the open batch.
const size_t DEFAULT_BATCH_BLOCKS = 2000;
size_t batch_blocks = DEFAULT_BATCH_BLOCKS;

// Compressed data inside compressed data is read by stacking
// decompressors; real key material never nests, hostile input could
// without end.
const size_t MAX_IMPORT_NESTING = 8;

// The reader of blocks: keeps the key packet that ended the previous block
// and the decompressors it pushed on the input.
struct block_reader {
    iobuf *inp;
    const char *fname;
    Packet *pending;
    int skipping_block; // the primary key could not be read: its packets go
    std::vector<compress_filter_context *> decompressors;
    // The chain positions of the decompressors still in the input: an
    // element stays at its position until it is removed, and the ones
    // above it go first.
    std::vector<int> levels;
};

// The decompressors the input still reads through (one whose data has
// ended but whose last bytes are still buffered counts).
size_t nesting(block_reader *br)
{
    while (!br->levels.empty() && br->levels.back() > br->inp->subno)
        br->levels.pop_back();
    return br->levels.size();
}

// Packets of messages, not of keys: no keyblock holds them.
int is_message_packet(int pkttype)
{
    switch (pkttype) {
    case PKT_PUBKEY_ENC:
    case PKT_SYMKEY_ENC:
    case PKT_ONEPASS_SIG:
    case PKT_LITERAL:
    case PKT_ENCRYPTED: return 1;
    default: return 0;
    }
}

int is_unreadable(const Packet *pkt)
{
    if (pkt->pkttype == PKT_SIGNATURE) return pkt->pkt.signature->flags.unreadable;
    const PublicKey *pk = public_key_of_packet(pkt);
    return pk && pk->unreadable;
}

void free_packet_record(Packet *pkt)
{
    free_packet(pkt);
    m_free(pkt);
}

// Goes on reading from the decompressed data of a compressed packet.
int push_decompressor(block_reader *br, Packet *pkt)
{
    Compressed *zd = pkt->pkt.compressed;
    if (zd->algorithm != 1 && zd->algorithm != 2) return VEKERR_UNKNOWN_COMPRESS_ALGO;
    if (nesting(br) >= MAX_IMPORT_NESTING) {
        log_error_f(br->fname, "compressed data nested more than %d levels deep\n",
                    static_cast<int>(MAX_IMPORT_NESTING));
        return VEKERR_UNEXPECTED_DATA;
    }
    // Data of known length ends with its packet: what follows the
    // compressed stream inside it belongs to nothing.
    compress_filter_context *cfx = new_decompression_context(zd);
    br->decompressors.push_back(cfx);
    int rc = iobuf_push_filter(br->inp, compress_filter, cfx);
    if (!rc) br->levels.push_back(br->inp->subno);
    // The data is read through the filter now, not dropped with the
    // packet.
    zd->buf = nullptr;
    zd->len = 0;
    return rc;
}

// The next block of the input: 0 with it, -1 at the end, or an error code.
int read_block(block_reader *br, KeyblockNode **ret_root)
{
    *ret_root = nullptr;
    KeyblockNode *root = nullptr;
    if (br->pending) {
        root = kbnode_new(br->pending);
        br->pending = nullptr;
    }
    // Signatures behind a packet that was dropped belong to it, not to the
    // user id or key before it.
    int dropping_sigs = 0;
    for (;;) {
        Packet *pkt = static_cast<Packet *>(m_alloc(sizeof *pkt));
        init_packet(pkt);
        size_t before = nesting(br);
        int rc = parse_packet(br->inp, pkt);
        if (rc == -1) {
            free_packet_record(pkt);
            // The end of compressed data: reading goes on after it.
            if (nesting(br) < before) continue;
            if (!root) return -1;
            *ret_root = root;
            return 0;
        }
        if (rc == VEKERR_UNKNOWN_PACKET_TYPE) {
            int type = pkt->pkttype;
            free_packet_record(pkt);
            if (root && type != PKT_TRUST && type != PKT_MARKER) dropping_sigs = 1;
            continue;
        }
        if (rc) {
            free_packet_record(pkt);
            log_error("read_block: read error: %s\n", error_string(rc));
            kbnode_release_all(root);
            return VEKERR_INVALID_KEYRING;
        }
        // A key or signature the parser could not read is no packet of its
        // kind: it goes like an unknown packet (it could not be stored),
        // and a primary key takes everything up to the next key along.
        if (is_unreadable(pkt)) {
            int type = pkt->pkttype;
            free_packet_record(pkt);
            if (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY) {
                br->skipping_block = 1;
                if (root) {
                    *ret_root = root;
                    return 0;
                }
            } else if (root) {
                dropping_sigs = 1;
            }
            continue;
        }
        if ((pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY))
            br->skipping_block = 0;
        if (br->skipping_block && pkt->pkttype != PKT_COMPRESSED) {
            free_packet_record(pkt);
            continue;
        }
        if (!root && pkt->pkttype == PKT_SIGNATURE && pkt->pkt.signature->sig_class == 0x20) {
            *ret_root = kbnode_new(pkt);
            return 0;
        }
        switch (pkt->pkttype) {
        case PKT_COMPRESSED:
            rc = push_decompressor(br, pkt);
            free_packet_record(pkt);
            if (rc) {
                kbnode_release_all(root);
                return rc;
            }
            continue;
        case PKT_PUBLIC_KEY:
        case PKT_SECRET_KEY:
            if (root) {
                br->pending = pkt;
                *ret_root = root;
                return 0;
            }
            root = kbnode_new(pkt);
            dropping_sigs = 0;
            continue;
        default: break;
        }
        if (!root || (dropping_sigs && pkt->pkttype == PKT_SIGNATURE)) {
            free_packet_record(pkt);
            continue;
        }
        dropping_sigs = 0;
        if (is_message_packet(pkt->pkttype)) {
            // Data of a message inside a keyblock: it could not be stored
            // (its contents stay in the input) and is no part of a key.
            log_error_f(br->fname, "read_block: packet of type %d inside a keyblock - skipped\n",
                        pkt->pkttype);
            free_packet_record(pkt);
            continue;
        }
        kbnode_append(root, kbnode_new(pkt));
    }
}

// Damaged compressed data ends the input it is in, not the program.
void compress_problem_goes_on(int) {}

void print_stats(const import_stats &s)
{
    log_info("Total number processed: %lu\n", s.count);
    if (s.keys_without_uid) log_info("          w/o user IDs: %lu\n", s.keys_without_uid);
    if (s.keys_imported || s.rsa_imported) {
        log_info("              imported: %lu", s.keys_imported);
        if (s.rsa_imported) std::fprintf(log_stream(), "  (RSA: %lu)", s.rsa_imported);
        std::fputc('\n', log_stream());
    }
    if (s.keys_unchanged) log_info("             unchanged: %lu\n", s.keys_unchanged);
    if (s.uids_added) log_info("          new user IDs: %lu\n", s.uids_added);
    if (s.subkeys_added) log_info("           new subkeys: %lu\n", s.subkeys_added);
    if (s.sigs_added) log_info("        new signatures: %lu\n", s.sigs_added);
    if (s.revocations_added) log_info("   new key revocations: %lu\n", s.revocations_added);
    if (s.secret_keys_read) log_info("      secret keys read: %lu\n", s.secret_keys_read);
    if (s.secret_keys_imported) log_info("  secret keys imported: %lu\n", s.secret_keys_imported);
    if (s.secret_keys_unchanged) log_info(" secret keys unchanged: %lu\n", s.secret_keys_unchanged);
}

// The trust database step for a public key of a written batch.
int trust_step(import_run *r, pending_key *p)
{
    PublicKey *pk = p->kb->pkt->pkt.public_key;
    TrustRecord rec;
    int rc = get_dir_record(pk, &rec);
    if (rc && rc != -1) {
        log_error("trustdb error: %s\n", error_string(rc));
        return rc;
    }
    if (rc == -1) {
        rc = insert_trust_record(pk);
        if (rc)
            log_error_f(r->fname, "key %08lX: trustdb insert failed: %s\n",
                        static_cast<unsigned long>(keyid_of_public_key(pk, nullptr)),
                        error_string(rc));
        return rc;
    }
    if (p->merged && !p->is_new) return refresh_trust_record(p->kb, 1, nullptr);
    return clear_checked_flags(pk);
}

void free_batch_keys(import_run *r)
{
    for (pending_key *p : r->keys) {
        kbnode_release_all(p->kb);
        delete p;
    }
    r->keys.clear();
    r->public_by_keyid.clear();
    r->secret_by_keyid.clear();
    r->claims.clear();
    r->blocks_in_batch = 0;
}

// The loop over the blocks of one input.
int import_stream(const char *fname, iobuf *inp, int fast, import_filter_fn filter, void *opaque)
{
    import_run r{};
    r.fname = fname;
    r.fast = fast;
    r.filter = filter;
    r.filter_opaque = opaque;
    disable_key_caches();

    armor_context afx{};
    afx.only_keyblocks = 1;
    int start_subno = inp->subno;
    if (!settings.no_armor) iobuf_push_filter(inp, armor_filter, &afx);
    void (*saved_compress_exit)(int) = compress_fatal_exit;
    compress_fatal_exit = compress_problem_goes_on;

    // The trust database step of many keys syncs every few hundred of
    // them, not after each.
    int grouped = !fast && tdbio_file_name();
    if (grouped) tdbio_group_commits(1);

    block_reader br{};
    br.inp = inp;
    br.fname = fname;
    int rc;
    KeyblockNode *kb = nullptr;
    while (!(rc = read_block(&br, &kb))) {
        if (r.filter && !r.filter(kb, r.filter_opaque)) {
            kbnode_release_all(kb);
            continue;
        }
        open_batch(&r);
        const Packet *first = kb->pkt;
        if (first->pkttype == PKT_PUBLIC_KEY)
            rc = import_one(&r, &kb);
        else if (first->pkttype == PKT_SECRET_KEY)
            rc = import_secret_one(&r, &kb);
        else if (first->pkttype == PKT_SIGNATURE && first->pkt.signature->sig_class == 0x20)
            rc = import_revocation(&r, &kb);
        else
            log_info_f(fname, "skipping block of type %d\n", first->pkttype);
        kbnode_release_all(kb);
        kb = nullptr;
        if (rc) break;
        if (!(++r.stats.count % 100)) log_info("%lu keys so far processed\n", r.stats.count);
        if (++r.blocks_in_batch >= batch_blocks && (rc = close_batch(&r))) break;
    }
    int crc = close_batch(&r);
    if (grouped) {
        int trc = tdbio_group_commits(0);
        if (trc && !crc) crc = trc;
    }
    if (rc == -1)
        rc = 0;
    else if (rc && rc != VEKERR_INVALID_KEYRING)
        log_error_f(fname, "read error: %s\n", error_string(rc));
    if (!rc) rc = crc;
    print_stats(r.stats);

    // The caller's stream is given back as it came.
    if (br.pending) free_packet_record(br.pending);
    while (inp->subno > start_subno && inp->chain)
        iobuf_pop_filter(inp, inp->filter, inp->filter_ov);
    for (compress_filter_context *cfx : br.decompressors)
        m_free(cfx);
    compress_fatal_exit = saved_compress_exit;
    return rc;
}

} // namespace

void add_import_stats(import_stats *to, const import_stats &from)
{
    to->count += from.count;
    to->keys_without_uid += from.keys_without_uid;
    to->keys_imported += from.keys_imported;
    to->rsa_imported += from.rsa_imported;
    to->keys_unchanged += from.keys_unchanged;
    to->uids_added += from.uids_added;
    to->subkeys_added += from.subkeys_added;
    to->sigs_added += from.sigs_added;
    to->revocations_added += from.revocations_added;
    to->secret_keys_read += from.secret_keys_read;
    to->secret_keys_imported += from.secret_keys_imported;
    to->secret_keys_unchanged += from.secret_keys_unchanged;
}

void open_batch(import_run *r)
{
    if (r->batch) return;
    log_hold_begin();
    r->batch = begin_keyblock_batch();
}

int close_batch(import_run *r)
{
    if (!r->batch) return 0;
    for (pending_key *p : r->keys) {
        if (p->is_new)
            batch_insert_keyblock(r->batch, &p->pos, p->kb);
        else if (p->changed)
            batch_update_keyblock(r->batch, &p->pos, p->kb);
    }
    int failed = -1;
    int rc = commit_keyblock_batch(r->batch, &failed);
    // What the messages told of comes true with the keyrings written
    // before the one that failed; the rest is not shown nor counted.
    std::vector<size_t> skip;
    for (const import_claim &c : r->claims) {
        if (!rc || c.resource < failed) {
            add_import_stats(&r->stats, c.delta);
        } else {
            skip.push_back(c.begin);
            skip.push_back(c.end);
        }
    }
    log_hold_end(skip.data(), skip.size() / 2);
    if (rc) {
        int inserts = 0;
        for (pending_key *p : r->keys)
            if (p->is_new && p->pos.resource == failed) inserts = 1;
        log_error_f(keyring_name_of_resource(failed),
                    inserts ? "can't write to keyring: %s\n" : "can't write keyblock: %s\n",
                    error_string(rc));
    }
    end_keyblock_batch(r->batch);
    r->batch = nullptr;

    // The trust database learns of the keys that are stored now (and
    // takes its own lock, never while a keyring's is held).
    int trc = 0;
    if (!r->fast && !r->trust_failed) {
        for (pending_key *p : r->keys) {
            if (!p->trust || p->secret) continue;
            if (rc && (p->is_new || p->changed) && p->pos.resource >= failed) continue;
            trc = trust_step(r, p);
            if (trc) {
                r->trust_failed = 1;
                break;
            }
        }
    }
    free_batch_keys(r);
    return rc ? rc : trc;
}

void begin_claim(import_run *r, int resource)
{
    r->open_claim = import_claim{};
    r->open_claim.resource = resource;
    r->open_claim.begin = log_hold_mark();
}

void end_claim(import_run *r, const import_stats &delta)
{
    import_claim c = r->open_claim;
    c.end = log_hold_mark();
    c.delta = delta;
    r->claims.push_back(c);
}

namespace
{

// The key id of a key node of the kind asked for, or false for another
// node.
bool key_node_keyid(KeyblockNode *n, int secret, uint32_t *keyid)
{
    int t = n->pkt->pkttype;
    if (secret) {
        if (t != PKT_SECRET_KEY && t != PKT_SECRET_SUBKEY) return false;
        keyid_of_secret_key(n->pkt->pkt.secret_key, keyid);
        return true;
    }
    if (t != PKT_PUBLIC_KEY && t != PKT_PUBLIC_SUBKEY) return false;
    keyid_of_public_key(n->pkt->pkt.public_key, keyid);
    return true;
}

} // namespace

pending_key *find_pending(import_run *r, const uint32_t *keyid, int secret, KeyblockNode **node)
{
    auto &map = secret ? r->secret_by_keyid : r->public_by_keyid;
    auto it = map.find(keyid_key(keyid));
    if (it == map.end()) return nullptr;
    for (pending_key *p : it->second) {
        for (KeyblockNode *n = p->kb; n; n = n->next) {
            uint32_t kid[2];
            if (key_node_keyid(n, secret, kid) && kid[0] == keyid[0] && kid[1] == keyid[1]) {
                if (node) *node = n;
                return p;
            }
        }
    }
    return nullptr;
}

void index_pending(import_run *r, pending_key *p)
{
    auto &map = p->secret ? r->secret_by_keyid : r->public_by_keyid;
    for (KeyblockNode *n = p->kb; n; n = n->next) {
        uint32_t kid[2];
        if (!key_node_keyid(n, p->secret, kid)) continue;
        auto &v = map[keyid_key(kid)];
        bool have = false;
        for (pending_key *q : v)
            have = have || q == p;
        if (!have) v.push_back(p);
    }
}

pending_key *add_pending(import_run *r, KeyblockNode *kb, const KeyblockPos *pos, int secret)
{
    pending_key *p = new pending_key{};
    p->kb = kb;
    p->pos = *pos;
    p->secret = secret;
    r->keys.push_back(p);
    index_pending(r, p);
    return p;
}

int import_from_file(const char *fname, int fast)
{
    const char *name = print_fname_stdin(fname);
    iobuf *inp = iobuf_open(fname);
    if (!inp) {
        log_error_f(name, "can't open file: %s\n", std::strerror(errno));
        return VEKERR_FILE_OPEN;
    }
    int rc = import_stream(name, inp, fast, nullptr, nullptr);
    iobuf_close(inp);
    return rc;
}

int import_from_stream(iobuf *inp, int fast)
{
    return import_stream("[stream]", inp, fast, nullptr, nullptr);
}

int import_keys_from_buffer(const void *data, size_t n, int fast, import_filter_fn filter,
                            void *opaque)
{
    iobuf *inp = iobuf_temp_from(data, n);
    int rc = import_stream("[stream]", inp, fast, filter, opaque);
    iobuf_close(inp);
    return rc;
}

void import_test_set_batch_size(size_t n)
{
    batch_blocks = n ? n : DEFAULT_BATCH_BLOCKS;
}
