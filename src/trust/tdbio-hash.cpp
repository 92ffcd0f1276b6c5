// The two hash tables of the trust database (key records by fingerprint,
// shadow directories by key id) and the searches built on them.
//
// A table level is 29 hash-table records; the slot for byte b of the key
// lies in record (level start + b / 9), slot b % 9. A slot holds nothing, the
// one record stored under that prefix, a hash list of several, or a deeper
// level. Every walk is bounded by the number of records in the file, so a
// damaged file gives an error instead of a loop.
//
// Entries are only ever added at the first level, so with many records a
// slot's hash list grows long (tens of thousands of shadow directories put
// hundreds on each list), and a search that walked it would cost time
// growing with the number of records. Each list is therefore mirrored in
// memory once it has been read in full without complaint: its records and
// items, and for each key the items whose record held that key when the
// list was read or the record was entered. A search reads only those
// candidates, in list order, and takes the first that matches, which is
// the record the walk would have found: any record that comes to hold a
// key is entered under it (every key and shadow-directory record written
// is), so no other item can match. Changes made past this code (a list
// record written by anyone else, a cancelled transaction, a journal played
// back) forget every mirror.
#include "trust/sorted-list.h"
#include "trust/tdbio-internal.h"
#include "trust/tdbio.h"

#include "packet/packet.h"
#include "util/errors.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

namespace
{

const char *dbname()
{
    return tdbio_file_name();
}

int invalid_indirections(const char *text)
{
    log_error("%s: %s", dbname(), text);
    return VEKERR_TRUSTDB;
}

// Reads a record that a link names: a link to the version record or past
// the end of the file is damage, not the end of a list.
int get_linked(uint32_t recnum, TrustRecord *rec, int expected_type)
{
    if (!recnum) return tdbio_walk_error("link to", recnum);
    int rc = tdbio_get_record(recnum, rec, expected_type);
    return rc == -1 ? tdbio_walk_error("link past the end to", recnum) : rc;
}

bool is_single_item(int rectype)
{
    return rectype == RECTYPE_DIR || rectype == RECTYPE_KEY || rectype == RECTYPE_SDIR;
}

// ---- Mirrors of the hash lists ----

bool scan_every_list = false; // set by the tests

uint64_t key_digest(const uint8_t *key, size_t len)
{
    uint64_t h = 1469598103934665603ull ^ len;
    for (size_t i = 0; i < len; i++)
        h = (h ^ key[i]) * 1099511628211ull;
    return h;
}

// One hash list: its records in chain order and their slots; a position
// is record index * ITEMS_PER_HLST_RECORD + slot.
struct list_mirror {
    std::vector<uint32_t> lists;
    std::vector<uint32_t> items;
    std::set<uint32_t> empty;
    std::unordered_map<uint32_t, sorted_list<uint32_t>> where; // item -> its positions
    std::unordered_map<uint64_t, sorted_list<uint32_t>> by_key;

    void add_candidate(uint64_t digest, uint32_t pos) { by_key[digest].insert(pos); }
    void place(uint32_t pos, uint32_t item)
    {
        items[pos] = item;
        empty.erase(pos);
        where[item].insert(pos);
    }
};

struct mirror_state {
    std::unordered_map<uint32_t, list_mirror> lists;  // by the list's first record
    std::unordered_map<uint32_t, bool> unmirrorable;  // first records of lists read aloud
    std::unordered_map<uint32_t, uint32_t> list_head; // each mirrored list record -> first
    unsigned generation = 0;
    bool own_write = false;
};
mirror_state mirrors;

void forget_mirrors()
{
    mirrors.lists.clear();
    mirrors.unmirrorable.clear();
    mirrors.list_head.clear();
    mirrors.generation++;
}

// A read that had nothing to say; false when it failed or logged anything.
bool read_quietly(uint32_t recnum, TrustRecord *rec, int rectype)
{
    if (!recnum) return false;
    unsigned said = log_get_message_count();
    int was = log_set_muted(1);
    int rc = tdbio_get_record(recnum, rec, rectype);
    log_set_muted(was);
    return !rc && log_get_message_count() == said;
}

// The key a record is entered under, for the records that have one.
bool key_of(const TrustRecord &rec, uint64_t *digest)
{
    if (rec.rectype == RECTYPE_KEY) {
        *digest = key_digest(rec.r.key.fingerprint, rec.r.key.fpr_length);
        return true;
    }
    if (rec.rectype == RECTYPE_SDIR) {
        uint8_t key[8];
        for (int i = 0; i < 4; i++) {
            key[i] = uint8_t(rec.r.sdir.keyid[0] >> (24 - 8 * i));
            key[4 + i] = uint8_t(rec.r.sdir.keyid[1] >> (24 - 8 * i));
        }
        *digest = key_digest(key, 8);
        return true;
    }
    return false;
}

// The mirror of the list starting at `first`, read now when it has not
// been; null when the walk over it would have had anything to say (a
// damaged list or item), so that the walk does it and says it.
list_mirror *mirror_of(uint32_t first)
{
    if (scan_every_list) return nullptr;
    auto it = mirrors.lists.find(first);
    if (it != mirrors.lists.end()) return &it->second;
    if (mirrors.unmirrorable.count(first)) return nullptr;

    list_mirror m;
    uint32_t limit = tdbio_record_count(), steps = 0;
    TrustRecord rec, item;
    bool ok = true;
    for (uint32_t r = first; r && ok; r = rec.r.hlst.next) {
        if (++steps > limit || !read_quietly(r, &rec, RECTYPE_HLST)) {
            ok = false;
            break;
        }
        m.lists.push_back(r);
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
            uint32_t pos = uint32_t(m.items.size());
            uint32_t x = rec.r.hlst.slot[i];
            m.items.push_back(0);
            if (!x) {
                m.empty.insert(pos);
                continue;
            }
            if (!read_quietly(x, &item, 0)) {
                ok = false;
                break;
            }
            m.place(pos, x);
            uint64_t d;
            if (key_of(item, &d)) m.add_candidate(d, pos);
        }
    }
    if (!ok) {
        mirrors.unmirrorable[first] = true;
        return nullptr;
    }
    for (uint32_t r : m.lists)
        mirrors.list_head[r] = first;
    return &(mirrors.lists[first] = std::move(m));
}

int write_list_record(TrustRecord *rec)
{
    mirrors.own_write = true;
    int rc = tdbio_write_record(rec);
    mirrors.own_write = false;
    return rc;
}

// Enters newrecnum, a record entered under the key of `digest`, into the
// hash list starting at `first`.
int add_to_hashlist(uint32_t first, uint32_t newrecnum, uint64_t digest)
{
    TrustRecord rec;
    uint32_t empty_rec = 0, last = 0;
    int empty_slot = -1;
    list_mirror *m = mirror_of(first);
    unsigned gen = mirrors.generation;
    if (m) {
        auto w = m->where.find(newrecnum);
        if (w != m->where.end() && !w->second.empty()) {
            // Entered again, perhaps under a new key.
            w->second.until([&](uint32_t pos) {
                m->add_candidate(digest, pos);
                return false;
            });
            return 0;
        }
        if (!m->empty.empty()) {
            uint32_t pos = *m->empty.begin();
            empty_rec = m->lists[pos / ITEMS_PER_HLST_RECORD];
            empty_slot = int(pos % ITEMS_PER_HLST_RECORD);
        }
        last = m->lists.back();
    } else {
        uint32_t limit = tdbio_record_count(), steps = 0;
        for (uint32_t r = first; r; r = rec.r.hlst.next) {
            if (++steps > limit) return tdbio_walk_error("cycle in hash list at", r);
            int rc = get_linked(r, &rec, RECTYPE_HLST);
            if (rc) {
                log_error("%s: scan keyhashtbl read hlst failed: %s\n", dbname(), error_string(rc));
                return rc;
            }
            for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
                if (rec.r.hlst.slot[i] == newrecnum) return 0;
                if (!rec.r.hlst.slot[i] && empty_slot < 0) {
                    empty_rec = r;
                    empty_slot = i;
                }
            }
            last = r;
        }
    }
    if (empty_slot >= 0) {
        int rc = tdbio_get_record(empty_rec, &rec, RECTYPE_HLST);
        if (rc) {
            log_error("%s: upd_hashtable: read hlst failed: %s\n", dbname(), error_string(rc));
            return rc;
        }
        rec.r.hlst.slot[empty_slot] = newrecnum;
        rc = write_list_record(&rec);
        if (rc) {
            log_error("%s: upd_hashtable: write hlst failed: %s\n", dbname(), error_string(rc));
            return rc;
        }
        if (m && gen == mirrors.generation) {
            uint32_t pos = *m->empty.begin();
            m->place(pos, newrecnum);
            m->add_candidate(digest, pos);
        }
        return 0;
    }
    // All full: a new list record after the last one.
    uint32_t nr = tdbio_alloc_record();
    if (!nr) return VEKERR_RESOURCE_LIMIT;
    int rc = tdbio_get_record(last, &rec, RECTYPE_HLST);
    if (!rc) {
        rec.r.hlst.next = nr;
        rc = write_list_record(&rec);
    }
    if (rc) {
        log_error("%s: upd_hashtable: write hlst failed: %s\n", dbname(), error_string(rc));
        return rc;
    }
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = RECTYPE_HLST;
    rec.recnum = nr;
    rec.r.hlst.slot[0] = newrecnum;
    rc = write_list_record(&rec);
    if (rc) {
        log_error("%s: upd_hashtable: write ext hlst failed: %s\n", dbname(), error_string(rc));
        return rc;
    }
    // The allocation may have written a record of this list (a damaged
    // free list): then the mirrors are gone and the list is read again.
    if (m && gen == mirrors.generation) {
        uint32_t pos = uint32_t(m->items.size());
        m->lists.push_back(nr);
        mirrors.list_head[nr] = first;
        for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
            m->items.push_back(0);
            m->empty.insert(pos + uint32_t(i));
        }
        m->place(pos, newrecnum);
        m->add_candidate(digest, pos);
    }
    return 0;
}

struct key_match {
    const uint8_t *fpr;
    size_t len;
    int algo;
};

int match_key(const void *data, const TrustRecord *rec)
{
    const key_match *m = static_cast<const key_match *>(data);
    return rec->rectype == RECTYPE_KEY && (!m->algo || m->algo == rec->r.key.pubkey_algo) &&
           rec->r.key.fpr_length == m->len && !std::memcmp(rec->r.key.fingerprint, m->fpr, m->len);
}

struct sdir_match {
    const uint32_t *keyid;
    int algo;
};

int match_sdir(const void *data, const TrustRecord *rec)
{
    const sdir_match *m = static_cast<const sdir_match *>(data);
    return rec->rectype == RECTYPE_SDIR && (!m->algo || m->algo == rec->r.sdir.pubkey_algo) &&
           rec->r.sdir.keyid[0] == m->keyid[0] && rec->r.sdir.keyid[1] == m->keyid[1];
}

} // namespace

void tdbio_hash_reset()
{
    forget_mirrors();
}

void tdbio_hash_note_write(uint32_t recnum, const uint8_t *data)
{
    if (mirrors.own_write || mirrors.list_head.empty()) return;
    // A list record changed by anyone else, or a record written that reads
    // aloud (a directory with an invalid validity), which a mirrored list
    // may name.
    if (mirrors.list_head.count(recnum) ||
        (data[0] == RECTYPE_DIR && (data[20] == 1 || data[20] > 6)))
        forget_mirrors();
}

void tdbio_test_scan_hash_lists(int on)
{
    scan_every_list = on != 0;
    forget_mirrors();
}

namespace
{

int enter_into_table(uint32_t table, const uint8_t *key, int keylen, uint32_t newrecnum)
{
    TrustRecord lastrec, rec;
    for (int level = 0;; level++) {
        if (level >= keylen) return invalid_indirections("hashtable has invalid indirections.\n");
        int b = key[level];
        uint32_t hashrec = table + uint32_t(b / ITEMS_PER_HTBL_RECORD);
        int msb = b % ITEMS_PER_HTBL_RECORD;
        int rc = get_linked(hashrec, &lastrec, RECTYPE_HTBL);
        if (rc) {
            log_error("%s: upd_hashtable: read failed: %s\n", dbname(), error_string(rc));
            return rc;
        }
        uint32_t item = lastrec.r.htbl.slot[msb];
        if (item == newrecnum) return 0;
        if (item) {
            rc = get_linked(item, &rec, 0);
            if (rc) {
                log_error("%s: upd_hashtable: read item failed: %s\n", dbname(), error_string(rc));
                return rc;
            }
            if (rec.rectype == RECTYPE_HTBL) {
                table = item;
                continue;
            }
            if (rec.rectype == RECTYPE_HLST)
                return add_to_hashlist(item, newrecnum, key_digest(key, size_t(keylen)));
            if (is_single_item(rec.rectype)) {
                uint32_t nr = tdbio_alloc_record();
                if (!nr) return VEKERR_RESOURCE_LIMIT;
                std::memset(&rec, 0, sizeof rec);
                rec.rectype = RECTYPE_HLST;
                rec.recnum = nr;
                rec.r.hlst.slot[0] = item;
                rec.r.hlst.slot[1] = newrecnum;
                rc = tdbio_write_record(&rec);
                if (rc) {
                    log_error("%s: upd_hashtable: write new hlst failed: %s\n", dbname(),
                              error_string(rc));
                    return rc;
                }
                rc = tdbio_get_record(hashrec, &lastrec, RECTYPE_HTBL);
                if (!rc) {
                    lastrec.r.htbl.slot[msb] = nr;
                    rc = tdbio_write_record(&lastrec);
                }
                if (rc)
                    log_error("%s: upd_hashtable: update htbl failed: %s\n", dbname(),
                              error_string(rc));
                return rc;
            }
            // A record freed (and perhaps used again for something else)
            // while the table still named it: the entry is stale.
        }
        lastrec.r.htbl.slot[msb] = newrecnum;
        rc = tdbio_write_record(&lastrec);
        if (rc) log_error("%s: upd_hashtable: write htbl failed: %s\n", dbname(), error_string(rc));
        return rc;
    }
}

} // namespace

int upd_hashtable(uint32_t table, const uint8_t *key, int keylen, uint32_t newrecnum)
{
    int rc = enter_into_table(table, key, keylen, newrecnum);
    // What a failure left half done is not mirrored.
    if (rc) forget_mirrors();
    return rc;
}

int lookup_hashtable(uint32_t table, const uint8_t *key, size_t keylen,
                     int (*match)(const void *, const TrustRecord *), const void *match_data,
                     TrustRecord *rec)
{
    TrustRecord item_rec;
    for (size_t level = 0;; level++) {
        if (level >= keylen) return invalid_indirections("hashtable has invalid indirections\n");
        int b = key[level];
        uint32_t hashrec = table + uint32_t(b / ITEMS_PER_HTBL_RECORD);
        int rc = get_linked(hashrec, rec, RECTYPE_HTBL);
        if (rc) {
            log_error("%s: lookup_hashtable failed: %s\n", dbname(), error_string(rc));
            return rc;
        }
        uint32_t item = rec->r.htbl.slot[b % ITEMS_PER_HTBL_RECORD];
        if (!item) return -1;
        rc = get_linked(item, rec, 0);
        if (rc) {
            log_error("%s: hashtable read failed: %s\n", dbname(), error_string(rc));
            return rc;
        }
        if (rec->rectype == RECTYPE_HTBL) {
            table = item;
            continue;
        }
        if (rec->rectype != RECTYPE_HLST) return match(match_data, rec) ? 0 : -1;

        if (list_mirror *m = mirror_of(item)) {
            auto c = m->by_key.find(key_digest(key, keylen));
            if (c == m->by_key.end()) return -1;
            rc = -1;
            c->second.until([&](uint32_t pos) {
                int r = get_linked(m->items[pos], &item_rec, 0);
                if (r) {
                    log_error("%s: lookup_hashtable: read item failed: %s\n", dbname(),
                              error_string(r));
                    rc = r;
                    return true;
                }
                if (!match(match_data, &item_rec)) return false;
                *rec = item_rec;
                rc = 0;
                return true;
            });
            return rc;
        }
        uint32_t limit = tdbio_record_count(), steps = 0;
        TrustRecord list = *rec;
        for (;;) {
            for (int i = 0; i < ITEMS_PER_HLST_RECORD; i++) {
                if (!list.r.hlst.slot[i]) continue;
                rc = get_linked(list.r.hlst.slot[i], &item_rec, 0);
                if (rc) {
                    log_error("%s: lookup_hashtable: read item failed: %s\n", dbname(),
                              error_string(rc));
                    return rc;
                }
                if (match(match_data, &item_rec)) {
                    *rec = item_rec;
                    return 0;
                }
            }
            if (!list.r.hlst.next) return -1;
            if (++steps > limit) return tdbio_walk_error("cycle in hash list at", list.recnum);
            rc = get_linked(list.r.hlst.next, &list, RECTYPE_HLST);
            if (rc) {
                log_error("%s: lookup_hashtable: read hlst failed: %s\n", dbname(),
                          error_string(rc));
                return rc;
            }
        }
    }
}

// ---- Searches ----

int tdbio_search_dir_by_fingerprint(const uint8_t *fingerprint, size_t fpr_length, int pubkey_algo,
                                    TrustRecord *rec)
{
    if (fpr_length != 16 && fpr_length != 20)
        log_bug("tdbio_search_dir_by_fingerprint: fingerprint of %u octets\n",
                unsigned(fpr_length));
    TrustRecord vr;
    if (!tdbio_record_count()) return VEKERR_TRUSTDB;
    if (tdbio_is_read_only()) {
        int rc = tdbio_get_record(0, &vr, RECTYPE_VER);
        if (rc) return rc == -1 ? VEKERR_TRUSTDB : rc;
        if (!vr.r.ver.key_hash_table) return -1;
    }
    uint32_t table = tdbio_key_hash_table();
    if (!table) return VEKERR_TRUSTDB;
    key_match m = {fingerprint, fpr_length, pubkey_algo};
    int rc = lookup_hashtable(table, fingerprint, fpr_length, match_key, &m, rec);
    if (rc) return rc;
    uint32_t lid = rec->r.key.lid;
    rc = tdbio_get_record(lid, rec, RECTYPE_DIR);
    if (rc) {
        log_error("%s: can't read dirrec %lu: %s\n", dbname(), (unsigned long)lid,
                  error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
        return rc == -1 ? VEKERR_TRUSTDB : rc;
    }
    return 0;
}

int tdbio_search_dir_by_key(PublicKey *pk, TrustRecord *rec)
{
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t len;
    fingerprint_of_public_key(pk, fpr, &len);
    int rc = tdbio_search_dir_by_fingerprint(fpr, len, pk->pubkey_algo, rec);
    if (rc) return rc;
    if (pk->local_id && pk->local_id != rec->recnum)
        log_error("%s: found record, but LID from memory does not match recnum (%lu,%lu)\n",
                  dbname(), (unsigned long)pk->local_id, (unsigned long)rec->recnum);
    pk->local_id = rec->recnum;
    return 0;
}

int tdbio_search_shadow_dir(const uint32_t *keyid, int pubkey_algo, TrustRecord *rec)
{
    if (!tdbio_record_count()) return VEKERR_TRUSTDB;
    if (tdbio_is_read_only()) {
        TrustRecord vr;
        int rc = tdbio_get_record(0, &vr, RECTYPE_VER);
        if (rc) return rc == -1 ? VEKERR_TRUSTDB : rc;
        if (!vr.r.ver.sdir_hash_table) return -1;
    }
    uint32_t table = tdbio_sdir_hash_table();
    if (!table) return VEKERR_TRUSTDB;
    uint8_t key[8];
    for (int i = 0; i < 4; i++) {
        key[i] = uint8_t(keyid[0] >> (24 - 8 * i));
        key[4 + i] = uint8_t(keyid[1] >> (24 - 8 * i));
    }
    sdir_match m = {keyid, pubkey_algo};
    return lookup_hashtable(table, key, 8, match_sdir, &m, rec);
}
