// gdbm keyrings. Each keyblock is stored under 0x01 and its primary key's
// fingerprint (padded to 20 octets) as 0x01 and its packets; each public key
// of it has a record under 0x02 and its key id holding 0x02 and that
// fingerprint. Memory gdbm hands out is released with free().
#include "keyring/ringedit-internal.h"

#include "cipher/md.h"
#include "io/iobuf.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The keyblock key of a fingerprint: 0x01, the fingerprint, zero padding.
void make_keyblock_key(uint8_t *key, const uint8_t *fpr, size_t fprlen)
{
    // Clearing the whole key first supplies the zero padding: a 16-octet fingerprint fills octets
    // 1 to 16 and leaves the last four zero. Storing and looking up both build keys here, so they
    // agree octet for octet.
    std::memset(key, 0, GDBM_KEY_LEN);
    key[0] = 1;
    // A longer fingerprint is cut to fit; a length of 0 leaves just the type octet and zeros.
    if (fprlen > GDBM_KEY_LEN - 1) fprlen = GDBM_KEY_LEN - 1;
    std::memcpy(key + 1, fpr, fprlen);
}

// The index key of a key id: 0x02, then the key id big-endian.
enum { KEYID_INDEX_KEY_LEN = 9 };
void keyid_index_key(const uint32_t *keyid, uint8_t out[KEYID_INDEX_KEY_LEN])
{
    out[0] = 2;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 4; j++)
            out[1 + 4 * i + j] = static_cast<uint8_t>(keyid[i] >> (24 - 8 * j));
}

// The datum borrows the caller's memory, which must outlive the gdbm call. The const_cast is
// needed because dptr is not const, though gdbm only reads keys and contents passed in.
datum make_datum(const void *p, size_t n)
{
    datum d;
    d.dptr = static_cast<char *>(const_cast<void *>(p));
    d.dsize = static_cast<int>(n);
    return d;
}

// Stores under the key: update replaces, insert inserts and, when the key
// exists already, replaces. 0, 1 (already stored) or -1 (gdbm's error).
int store(GDBM_FILE dbf, datum key, datum content, int mode)
{
    int rc = gdbm_store(dbf, key, content, mode == GDBM_STORE_UPDATE ? GDBM_REPLACE : GDBM_INSERT);
    // gdbm_store gives 1 only when an insert meets an existing key, so this second call turns that
    // insert into a replacement.
    if (rc == 1) rc = gdbm_store(dbf, key, content, GDBM_REPLACE);
    return rc;
}

// Reads the global gdbm_errno, so it has to run before another gdbm call can change it.
const char *store_error(int rc)
{
    return rc == 1 ? "already stored" : gdbm_strerror(gdbm_errno);
}

// The digest of a stored keyblock record, for the check of an update.
void digest_record(const void *p, size_t n, uint8_t *digest)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    md_write(md, static_cast<const unsigned char *>(p), n);
    md_finish(md);
    std::memcpy(digest, md_read(md, DIGEST_ALGO_SHA1), KEYBLOCK_ID_LEN);
    md_release(md);
}

// 1 when the record the position read is still stored as it was read.
int record_unchanged(GDBM_FILE dbf, const KeyblockPos *kbpos)
{
    datum content = gdbm_fetch(dbf, make_datum(kbpos->gdbm_key, GDBM_KEY_LEN));
    if (!content.dptr) return 0;
    uint8_t now[KEYBLOCK_ID_LEN];
    digest_record(content.dptr, static_cast<size_t>(content.dsize), now);
    std::free(content.dptr);
    return !std::memcmp(now, kbpos->keyblock_digest, KEYBLOCK_ID_LEN);
}

// A record read from the database is the keyblock its key names: a
// public primary key whose fingerprint is the key's. A damaged database
// may hand out anything else under a key.
int holds_keyblock_of(KeyblockNode *root, const uint8_t *gdbm_key)
{
    if (!root || root->pkt->pkttype != PKT_PUBLIC_KEY) return 0;
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n;
    fingerprint_of_public_key(root->pkt->pkt.public_key, fpr, &n);
    uint8_t key[GDBM_KEY_LEN];
    make_keyblock_key(key, fpr, n);
    return !std::memcmp(key, gdbm_key, GDBM_KEY_LEN);
}

// The end of an enumeration: gdbm says no more keys, or an error stopped
// it early, which is no end of the keyring.
int enum_end()
{
    if (gdbm_errno == GDBM_ITEM_NOT_FOUND || gdbm_errno == GDBM_NO_ERROR) return -1;
    log_error("do_gdm_enum: %s\n", gdbm_strerror(gdbm_errno));
    return VEKERR_INVALID_KEYRING;
}

} // namespace

// Leaves the key in kbpos->gdbm_key, where gdbm_read_keyblock expects it. The record's presence is
// tested without fetching it, and -1 means not found.
int do_gdbm_locate(GDBM_FILE dbf, KeyblockPos *kbpos, const uint8_t *fpr, int fprlen)
{
    make_keyblock_key(kbpos->gdbm_key, fpr, fprlen > 0 ? static_cast<size_t>(fprlen) : 0);
    return gdbm_exists(dbf, make_datum(kbpos->gdbm_key, GDBM_KEY_LEN)) ? 0 : -1;
}

int do_gdbm_search(Packet *req, KeyblockPos *kbpos, resource_table_entry *rentry)
{
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n;
    // Any type other than PKT_PUBLIC_KEY is read as a secret key, so the request must hold one of
    // the two.
    if (req->pkttype == PKT_PUBLIC_KEY)
        fingerprint_of_public_key(req->pkt.public_key, fpr, &n);
    else
        fingerprint_of_secret_key(req->pkt.secret_key, fpr, &n);
    return do_gdbm_locate(rentry->dbf, kbpos, fpr, static_cast<int>(n));
}

int do_gdbm_locate_by_keyid(GDBM_FILE dbf, KeyblockPos *kbpos, const uint32_t *keyid)
{
    uint8_t key[KEYID_INDEX_KEY_LEN];
    keyid_index_key(keyid, key);
    datum content = gdbm_fetch(dbf, make_datum(key, sizeof key));
    if (!content.dptr) return -1;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(content.dptr);
    int rc = 0;
    if (content.dsize < 2) {
        log_error("gdbm_fetch did not return enough data\n");
        rc = VEKERR_INVALID_KEYRING;
    } else if (p[0] != 2) {
        log_error("gdbm_fetch returned unexpected type %d\n", p[0]);
        rc = VEKERR_INVALID_KEYRING;
    } else if (content.dsize < GDBM_KEY_LEN) {
        log_error("gdbm_fetch did not return a complete fingerprint\n");
        rc = VEKERR_INVALID_KEYRING;
    } else {
        if (content.dsize > GDBM_KEY_LEN)
            log_info("gdbm_fetch: WARNING: more than one fingerprint\n");
        rc = do_gdbm_locate(dbf, kbpos, p + 1, GDBM_KEY_LEN - 1);
    }
    std::free(content.dptr);
    return rc;
}

int gdbm_read_keyblock(GDBM_FILE dbf, KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs)
{
    *ret_root = nullptr;
    datum content = gdbm_fetch(dbf, make_datum(kbpos->gdbm_key, GDBM_KEY_LEN));
    if (!content.dptr) {
        log_error("gdbm_fetch failed: %s\n", gdbm_strerror(gdbm_errno));
        return VEKERR_INVALID_KEYRING;
    }
    const uint8_t *p = reinterpret_cast<const uint8_t *>(content.dptr);
    int rc;
    if (content.dsize < 2) {
        log_error("gdbm_fetch did not return enough data\n");
        rc = VEKERR_INVALID_KEYRING;
    } else if (p[0] != 1) {
        log_error("gdbm_fetch returned unexpected type %d\n", p[0]);
        rc = VEKERR_INVALID_KEYRING;
    } else {
        iobuf *a = iobuf_temp_from(p + 1, static_cast<size_t>(content.dsize) - 1);
        kbpos->count = 0;
        rc = read_keyblock_from(a, nullptr, ret_root, &kbpos->count, skipsigs);
        uint8_t rest;
        if (!rc && iobuf_peek(a, &rest, 1) > 0) {
            // A second primary key ended the keyblock: the record holds
            // more than the one keyblock stored under its key.
            log_error("gdbm_fetch returned more than one keyblock\n");
            rc = VEKERR_INVALID_KEYRING;
        } else if (!rc && !holds_keyblock_of(*ret_root, kbpos->gdbm_key)) {
            log_error("gdbm_fetch returned the keyblock of another key\n");
            rc = VEKERR_INVALID_KEYRING;
        } else if (rc == -1) {
            log_error("gdbm_fetch did not return enough data\n");
            rc = VEKERR_INVALID_KEYRING;
        }
        if (rc) {
            kbnode_release_all(*ret_root);
            *ret_root = nullptr;
        }
        iobuf_close(a);
        kbpos->have_digest = !rc;
        if (!rc) digest_record(p, static_cast<size_t>(content.dsize), kbpos->keyblock_digest);
    }
    std::free(content.dptr);
    return rc;
}

int do_gdbm_enum(GDBM_FILE dbf, KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs)
{
    datum key;
    gdbm_errno = GDBM_NO_ERROR;
    if (!kbpos->offset) {
        key = gdbm_firstkey(dbf);
        kbpos->offset = 1;
    } else {
        key = gdbm_nextkey(dbf, make_datum(kbpos->gdbm_key, GDBM_KEY_LEN));
    }
    // Key-id records (and anything else that is no keyblock) are passed over.
    while (key.dptr && (key.dsize < 1 || key.dptr[0] != 1)) {
        datum next = gdbm_nextkey(dbf, key);
        std::free(key.dptr);
        key = next;
    }
    if (!key.dptr) return enum_end();
    if (key.dsize < GDBM_KEY_LEN) {
        log_error("do_gdm_enum: key is too short\n");
        std::free(key.dptr);
        return VEKERR_INVALID_KEYRING;
    }
    std::memcpy(kbpos->gdbm_key, key.dptr, GDBM_KEY_LEN);
    std::free(key.dptr);
    return gdbm_read_keyblock(dbf, kbpos, ret_root, skipsigs);
}

int gdbm_store_keyblock(resource_table_entry *rentry, KeyblockPos *kbpos, KeyblockNode *root,
                        int mode)
{
    // A caller may hand any keyblock to any resource: one without a
    // public key is refused, not taken for a fault of this program.
    KeyblockNode *node = kbnode_find(root, PKT_PUBLIC_KEY);
    if (!node) {
        log_error("a gdbm database can't store secret keys\n");
        return VEKERR_NOT_SUPPORTED;
    }
    if (int type = unwritable_packet_in(root)) {
        log_error("build_packet(%d) failed: %s\n", type, error_string(VEKERR_INVALID_PACKET));
        return VEKERR_FILE_WRITE;
    }
    PublicKey *pk = node->pkt->pkt.public_key;
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen;
    fingerprint_of_public_key(pk, fpr, &fprlen);
    uint8_t key[GDBM_KEY_LEN];
    make_keyblock_key(key, fpr, fprlen);

    iobuf *a = iobuf_temp();
    iobuf_writebyte(a, 1);
    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));) {
        int rc = build_packet(a, n->pkt);
        if (rc) {
            log_error("build_packet(%d) failed: %s\n", n->pkt->pkttype, error_string(rc));
            iobuf_close(a);
            return VEKERR_FILE_WRITE;
        }
    }
    iobuf_flush_temp(a);

    lock_resource(rentry);
    // An update replaces what was read, and only that.
    if (mode == GDBM_STORE_UPDATE && kbpos->have_digest && !record_unchanged(rentry->dbf, kbpos)) {
        iobuf_close(a);
        unlock_resource(rentry);
        return VEKERR_KEYBLOCK_CHANGED;
    }
    int rc = store(rentry->dbf, make_datum(key, sizeof key),
                   make_datum(iobuf_get_temp_buffer(a), iobuf_get_temp_length(a)), mode);
    if (!rc && mode == GDBM_STORE_UPDATE) {
        std::memcpy(kbpos->gdbm_key, key, GDBM_KEY_LEN);
        digest_record(iobuf_get_temp_buffer(a), iobuf_get_temp_length(a), kbpos->keyblock_digest);
        kbpos->have_digest = 1;
    }
    iobuf_close(a);
    if (rc) {
        log_error("%s: gdbm_store failed: %s\n", rentry->fname, store_error(rc));
        unlock_resource(rentry);
        return VEKERR_FILE_WRITE;
    }

    // The index: one record per public key of the keyblock.
    ctx = nullptr;
    for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));) {
        if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
        uint32_t keyid[2];
        keyid_of_public_key(n->pkt->pkt.public_key, keyid);
        uint8_t idkey[KEYID_INDEX_KEY_LEN];
        keyid_index_key(keyid, idkey);
        uint8_t value[GDBM_KEY_LEN];
        std::memcpy(value, key, sizeof value);
        value[0] = 2;
        int krc = store(rentry->dbf, make_datum(idkey, sizeof idkey),
                        make_datum(value, sizeof value), mode);
        if (krc) log_info("%s: gdbm_store keyid failed: %s\n", rentry->fname, store_error(krc));
    }
    unlock_resource(rentry);
    return 0;
}

int gdbm_delete_keyblock(resource_table_entry *rentry, KeyblockPos *kbpos)
{
    lock_resource(rentry);
    KeyblockNode *root = nullptr;
    int rc = gdbm_read_keyblock(rentry->dbf, kbpos, &root, 1);
    if (!rc && !holds_keyblock_of(root, kbpos->gdbm_key)) rc = VEKERR_INVALID_KEYRING;
    if (!rc && gdbm_delete(rentry->dbf, make_datum(kbpos->gdbm_key, GDBM_KEY_LEN))) {
        log_error("%s: gdbm_delete failed: %s\n", rentry->fname, gdbm_strerror(gdbm_errno));
        rc = VEKERR_FILE_DELETE;
    }
    // The index records of its keys go too, where they still name it.
    for (KeyblockNode *n = rc ? nullptr : root; n; n = n->next) {
        if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
        uint32_t keyid[2];
        keyid_of_public_key(n->pkt->pkt.public_key, keyid);
        uint8_t idkey[KEYID_INDEX_KEY_LEN];
        keyid_index_key(keyid, idkey);
        datum content = gdbm_fetch(rentry->dbf, make_datum(idkey, sizeof idkey));
        if (!content.dptr) continue;
        int ours = content.dsize >= GDBM_KEY_LEN &&
                   !std::memcmp(content.dptr + 1, kbpos->gdbm_key + 1, GDBM_KEY_LEN - 1);
        std::free(content.dptr);
        if (ours && gdbm_delete(rentry->dbf, make_datum(idkey, sizeof idkey)))
            log_info("%s: gdbm_delete keyid failed: %s\n", rentry->fname,
                     gdbm_strerror(gdbm_errno));
    }
    if (!rc) gdbm_sync(rentry->dbf);
    kbnode_release_all(root);
    unlock_resource(rentry);
    return rc;
}
