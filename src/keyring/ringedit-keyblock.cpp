// Positioned access to keyblocks across the registered resources: search,
// quick location in gdbm resources, read, enumeration and changes, each
// handed to the operation of the resource's type.
#include "keyring/ringedit-internal.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstring>

namespace
{

void hash_u32(md_handle md, uint32_t v)
{
    const unsigned char b[4] = {static_cast<unsigned char>(v >> 24),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    md_write(md, b, sizeof b);
}

void hash_bytes(md_handle md, const void *p, size_t n)
{
    hash_u32(md, static_cast<uint32_t>(n));
    if (n) md_write(md, static_cast<const unsigned char *>(p), n);
}

void hash_mpi(md_handle md, MPI a)
{
    if (!a) {
        hash_u32(md, 0xffffffff);
    } else if (mpi_is_opaque(a)) {
        unsigned n;
        const void *p = mpi_get_opaque(a, &n);
        hash_bytes(md, p, n);
    } else {
        unsigned n;
        int sign;
        unsigned char *p = mpi_to_bytes(a, &n, &sign);
        hash_bytes(md, p, n);
        m_free(p);
    }
}

// The key material of an algorithm the registry does not know: a
// length-prefixed buffer, the record's opaque body.
void hash_opaque_buffer(md_handle md, const uint8_t *p)
{
    if (!p)
        hash_u32(md, 0xffffffff);
    else
        hash_bytes(md, p + 2, opaque_data_length(p));
}

} // namespace

int keyblock_id_of_packet(const Packet *pkt, uint8_t *id)
{
    std::memset(id, 0, KEYBLOCK_ID_LEN);
    if (pkt->pkttype != PKT_PUBLIC_KEY && pkt->pkttype != PKT_SECRET_KEY) return -1;
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    const unsigned char type = static_cast<unsigned char>(pkt->pkttype);
    md_write(md, &type, 1);
    const PublicKey *pk = public_key_of_packet(pkt);
    hash_u32(md, pk->timestamp);
    hash_u32(md, pk->pubkey_algo);
    int n = pubkey_count_pkey(pk->pubkey_algo);
    // An unknown algorithm: the body as read, which a secret key keeps in
    // its secret part.
    if (!n)
        hash_opaque_buffer(md, pkt->pkttype == PKT_SECRET_KEY ? pkt->pkt.secret_key->opaque
                                                              : pk->opaque);
    for (int i = 0; i < n && i < MAX_PKEY_MPIS; i++)
        hash_mpi(md, pk->pkey[i]);
    md_finish(md);
    std::memcpy(id, md_read(md, DIGEST_ALGO_SHA1), KEYBLOCK_ID_LEN);
    md_release(md);
    return 0;
}

void set_keyblock_id(KeyblockPos *kbpos, const Packet *pkt)
{
    kbpos->keyblock_pkttype = keyblock_id_of_packet(pkt, kbpos->keyblock_id) ? 0 : pkt->pkttype;
}

namespace
{

// The packets a keyblock is made of.
int is_keyblock_packet(int pkttype)
{
    switch (pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_SUBKEY:
    case PKT_USER_ID:
    case PKT_SIGNATURE:
    case PKT_COMMENT:
    case PKT_OLD_COMMENT: return 1;
    default: return 0;
    }
}

} // namespace

int read_keyblock_from(iobuf *inp, Packet **pending, KeyblockNode **ret_root, uint32_t *count,
                       int without_sigs)
{
    KeyblockNode *root = nullptr;
    int rc = 0;
    *ret_root = nullptr;
    if (pending && *pending) {
        root = kbnode_new(*pending);
        *pending = nullptr;
    }
    for (;;) {
        Packet *pkt = static_cast<Packet *>(m_alloc(sizeof *pkt));
        init_packet(pkt);
        rc = parse_packet(inp, pkt);
        // A read that failed between two packets ends the input early, which
        // is no end of the keyring.
        if (rc == -1 && stream_read_failed(inp)) rc = VEKERR_FILE_READ;
        if (rc) {
            free_packet(pkt);
            m_free(pkt);
            if (rc == VEKERR_UNKNOWN_PACKET_TYPE) {
                ++*count;
                continue;
            }
            if (rc != -1) {
                log_error("read_keyblock: read error: %s\n", error_string(rc));
                rc = VEKERR_INVALID_KEYRING;
            }
            break;
        }
        if ((pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY) && root) {
            // The next keyblock begins: it is not part of this one.
            if (pending) {
                *pending = pkt;
            } else {
                free_packet(pkt);
                m_free(pkt);
            }
            break;
        }
        // The skip of a keyblock being replaced counts every packet, so a
        // dropped compressed packet is counted as well.
        ++*count;
        int keep = 1;
        if (pkt->pkttype == PKT_COMPRESSED) {
            log_error("skipped compressed packet in keyring\n");
            keep = 0;
        } else if (!is_keyblock_packet(pkt->pkttype)) {
            // Message packets belong to no keyblock: literal and encrypted
            // data would point into a stream that is gone before the
            // keyblock is used, and none of them could be written back.
            keep = 0;
        } else if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY) {
            root = kbnode_new(pkt);
            continue;
        } else if (!root) {
            keep = 0; // before the first key: part of no keyblock
        } else if (without_sigs && (pkt->pkttype == PKT_SIGNATURE || pkt->pkttype == PKT_COMMENT ||
                                    pkt->pkttype == PKT_OLD_COMMENT)) {
            keep = 0;
        }
        if (!keep) {
            // Data left in the stream is passed over; cut short, it is
            // a broken keyring, not its end.
            rc = skip_packet_data(pkt);
            free_packet(pkt);
            m_free(pkt);
            if (rc) {
                log_error("read_keyblock: read error: %s\n", error_string(rc));
                rc = VEKERR_INVALID_KEYRING;
                break;
            }
            continue;
        }
        kbnode_append(root, kbnode_new(pkt));
    }
    if (rc != -1 && rc) {
        kbnode_release_all(root);
        return rc;
    }
    if (!root) return -1;
    *ret_root = root;
    return 0;
}

int unwritable_packet_in(KeyblockNode *root)
{
    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));) {
        const Packet *p = n->pkt;
        int unreadable = 0;
        switch (p->pkttype) {
        case PKT_PUBLIC_KEY:
        case PKT_PUBLIC_SUBKEY:
        case PKT_SECRET_KEY:
        case PKT_SECRET_SUBKEY: unreadable = public_key_of_packet(p)->unreadable; break;
        case PKT_SIGNATURE: unreadable = p->pkt.signature->flags.unreadable; break;
        default: break;
        }
        if (unreadable) return p->pkttype;
    }
    return 0;
}

int stream_read_failed(const iobuf *a)
{
    for (; a; a = a->chain)
        if (a->error) return 1;
    return 0;
}

int search_resources(Packet *pkt, KeyblockPos *kbpos, int secret)
{
    int last_rc = -1;
    for (int i = 0; i < MAX_RESOURCES; i++) {
        resource_table_entry *r = &resource_table[i];
        if (!r->used || !r->secret != !secret) continue;
        int rc;
        std::memset(kbpos, 0, sizeof *kbpos);
        kbpos->resource = i;
        kbpos->rtype = r->rtype;
        kbpos->secret = r->secret;
        switch (r->rtype) {
        case RT_RING: rc = keyring_search(pkt, kbpos, r->fname); break;
        case RT_GDBM: rc = do_gdbm_search(pkt, kbpos, r); break;
        default: log_bug("OOPS: resource type %d not handled\n", r->rtype);
        }
        if (!rc) return 0;
        if (rc != -1) {
            log_error("error searching resource %d: %s\n", i, error_string(rc));
            last_rc = rc;
        }
    }
    return last_rc;
}

int find_keyblock_by_public_key(KeyblockPos *kbpos, PublicKey *pk)
{
    Packet pkt;
    pkt.pkttype = PKT_PUBLIC_KEY;
    pkt.pkt.public_key = pk;
    return search_resources(&pkt, kbpos, 0);
}

namespace
{

// Asks every gdbm resource of the kind in turn with `locate` until one holds
// the key; keyring files have no index to ask.
template <typename F> int locate_in_gdbm_resources(KeyblockPos *kbpos, int secret, F locate)
{
    int any = 0, last_rc = -1;
    for (int i = 0; i < MAX_RESOURCES; i++) {
        resource_table_entry *r = &resource_table[i];
        if (!r->used || !r->secret != !secret || r->rtype != RT_GDBM) continue;
        any = 1;
        std::memset(kbpos, 0, sizeof *kbpos);
        kbpos->resource = i;
        kbpos->rtype = RT_GDBM;
        kbpos->secret = r->secret;
        int rc = locate(r->dbf);
        if (!rc) return 0;
        if (rc != -1) last_rc = rc;
    }
    return any ? last_rc : VEKERR_NOT_SUPPORTED;
}

} // namespace

int locate_keyblock_by_fpr(KeyblockPos *kbpos, const uint8_t *fpr, int fprlen, int secret)
{
    return locate_in_gdbm_resources(
        kbpos, secret, [&](GDBM_FILE dbf) { return do_gdbm_locate(dbf, kbpos, fpr, fprlen); });
}

int locate_keyblock_by_keyid(KeyblockPos *kbpos, const uint32_t *keyid, int shortkid, int secret)
{
    if (shortkid) return VEKERR_NOT_SUPPORTED;
    return locate_in_gdbm_resources(
        kbpos, secret, [&](GDBM_FILE dbf) { return do_gdbm_locate_by_keyid(dbf, kbpos, keyid); });
}

int read_keyblock(KeyblockPos *kbpos, KeyblockNode **ret_root)
{
    *ret_root = nullptr;
    resource_table_entry *r = resource_of(kbpos);
    if (!r) return VEKERR_GENERAL;
    switch (r->rtype) {
    case RT_RING: return keyring_read(kbpos, ret_root);
    case RT_GDBM: return gdbm_read_keyblock(r->dbf, kbpos, ret_root, 0);
    default: log_bug("OOPS: resource type %d not handled\n", r->rtype);
    }
}

namespace
{

// Positions the enumeration on the first resource of the kind at or after
// index `first`: -1 when there is none, or an open error.
int start_enum_at(KeyblockPos *kbpos, int first, int secret)
{
    int i;
    for (i = first; i < MAX_RESOURCES; i++)
        if (resource_table[i].used && !resource_table[i].secret == !secret) break;
    if (i >= MAX_RESOURCES) {
        // Past every resource: a later step or close finds nothing to use.
        kbpos->resource = MAX_RESOURCES;
        return -1;
    }
    resource_table_entry *r = &resource_table[i];
    kbpos->resource = i;
    kbpos->rtype = r->rtype;
    kbpos->secret = !!secret;
    kbpos->valid = 0;
    kbpos->pkt = nullptr;
    kbpos->enum_stream = nullptr;
    kbpos->offset = 0;
    if (r->rtype == RT_RING) {
        kbpos->enum_stream = open_keyring_stream(r->fname);
        if (!kbpos->enum_stream) {
            log_error("can't open `%s'\n", r->fname);
            return VEKERR_FILE_OPEN;
        }
    }
    return 0;
}

// Releases what the enumeration holds on its current resource.
void close_enum(KeyblockPos *kbpos)
{
    if (kbpos->rtype == RT_RING) {
        if (kbpos->enum_stream) iobuf_close(kbpos->enum_stream);
        kbpos->enum_stream = nullptr;
    } else if (kbpos->rtype != RT_GDBM && resource_of(kbpos)) {
        log_info("OOPS in close enum_keyblocks - ignored\n");
    }
    if (kbpos->pkt) {
        free_packet(kbpos->pkt);
        m_free(kbpos->pkt);
        kbpos->pkt = nullptr;
    }
}

} // namespace

int enum_keyblocks(int mode, KeyblockPos *kbpos, KeyblockNode **ret_root)
{
    if (ret_root) *ret_root = nullptr;
    if (mode == KEYBLOCKS_OPEN_PUBLIC || mode == KEYBLOCKS_OPEN_SECRET) {
        std::memset(kbpos, 0, sizeof *kbpos);
        return start_enum_at(kbpos, 0, mode == KEYBLOCKS_OPEN_SECRET);
    }
    if (mode == KEYBLOCKS_CLOSE) {
        close_enum(kbpos);
        return 0;
    }
    if (mode != KEYBLOCKS_NEXT && mode != KEYBLOCKS_NEXT_WITHOUT_SIGS) BUG();
    int without_sigs = mode == KEYBLOCKS_NEXT_WITHOUT_SIGS;

    for (;;) {
        resource_table_entry *r = resource_of(kbpos);
        if (!r) return -1;
        int rc;
        if (r->rtype == RT_RING)
            rc = kbpos->enum_stream ? keyring_enum(kbpos, ret_root, without_sigs) : -1;
        else
            rc = do_gdbm_enum(r->dbf, kbpos, ret_root, without_sigs);
        if (rc != -1) return rc;
        // This resource is exhausted: go on with the next one of the kind.
        close_enum(kbpos);
        rc = start_enum_at(kbpos, kbpos->resource + 1, kbpos->secret);
        if (rc) return rc;
    }
}

int insert_keyblock(KeyblockPos *kbpos, KeyblockNode *root)
{
    resource_table_entry *r = resource_of(kbpos);
    if (!r) return VEKERR_GENERAL;
    if (r->rtype == RT_RING) return keyring_copy(kbpos, KEYRING_INSERT, root);
    return gdbm_store_keyblock(r, kbpos, root, GDBM_STORE_INSERT);
}

int update_keyblock(KeyblockPos *kbpos, KeyblockNode *root)
{
    resource_table_entry *r = resource_of(kbpos);
    if (!r) return VEKERR_GENERAL;
    if (r->rtype == RT_RING) return keyring_copy(kbpos, KEYRING_UPDATE, root);
    return gdbm_store_keyblock(r, kbpos, root, GDBM_STORE_UPDATE);
}

int delete_keyblock(KeyblockPos *kbpos)
{
    resource_table_entry *r = resource_of(kbpos);
    if (!r) return VEKERR_GENERAL;
    if (r->rtype == RT_RING) return keyring_copy(kbpos, KEYRING_DELETE, nullptr);
    return gdbm_delete_keyblock(r, kbpos);
}
