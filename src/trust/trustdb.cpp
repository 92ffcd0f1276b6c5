// Trust computation: opening the database with the user's ultimately
// trusted keys, the validity of a key from the certifications on its user
// ids and the ownertrust of their makers, the validity cache in the
// directory records and the small queries of listings and messages.
#include "trust/trust-internal.h"

#include "util/settings.h"
#include "keyring/getkey.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace
{

// Holds LIDs (record numbers of directory records), not key ids, and stays null until ultikeys()
// first needs it. is_ultimately_trusted() reads a null table as "no such keys".
std::unordered_set<uint32_t> *ultikey_table;
// Filled by add_trusted_keyid() while options are read and emptied by load_ultimate_keys(), so
// registrations have to come before init_trustdb() at level 1.
std::vector<uint64_t> *trusted_keys; // registered with --trusted-key
// Set through mark_validity_cache_stale(). The costly pass over the file is put off until
// check_trust() next needs a validity or finish_trustdb() ends the run, so many changes in a row
// cost one pass.
bool validity_stale;

// Packs the two halves with keyid[0] on top: {0x11111111, 0x22222222} gives 0x1111111122222222.
// load_ultimate_keys() splits the value in the same order.
uint64_t keyid64(const uint32_t *keyid)
{
    return (uint64_t(keyid[0]) << 32) | keyid[1];
}

std::unordered_set<uint32_t> &ultikeys()
{
    if (!ultikey_table) ultikey_table = new std::unordered_set<uint32_t>();
    return *ultikey_table;
}

// Adds the key (found in the keyrings) to ultikey_table, inserting it into
// the database first when it is not there.
void add_ultimate_key(PublicKey *pk, const uint32_t *keyid, bool from_secret)
{
    // Any failure here is logged and drops only this key; the caller goes on with the remaining
    // ones.
    TrustRecord rec;
    int rc = get_dir_record(pk, &rec);
    if (rc == -1) {
        rc = insert_trust_record(pk);
        if (rc) {
            log_error("key %08lX: can't put it into the trustdb\n", (unsigned long)keyid[1]);
            return;
        }
        // Reads the record again after the insertion, because the table is keyed by rec.recnum,
        // which the failed first lookup could not supply.
        rc = get_dir_record(pk, &rec);
    }
    if (rc) {
        log_error("key %08lX: query record failed\n", (unsigned long)keyid[1]);
        return;
    }
    if (from_secret && (settings.debug & DEBUG_TRUST))
        log_debug("key %08lX.%lu: stored into ultikey_table\n", (unsigned long)keyid[1],
                  (unsigned long)rec.recnum);
    // The second member of the result is false when the LID was already in the set, so a duplicate
    // is reported and changes nothing.
    if (!ultikeys().insert(rec.recnum).second)
        log_error("key %08lX: already in trusted key table\n", (unsigned long)keyid[1]);
    else if (settings.verbose > 1)
        log_info("key %08lX: accepted as trusted key.\n", (unsigned long)keyid[1]);
}

// Builds the set of ultimately trusted keys in two passes, first the registered key ids, then the
// secret keys. A key without a usable public key is skipped with a message; only a failure of the
// secret key enumeration itself is returned as an error.
int load_ultimate_keys()
{
    std::vector<uint64_t> registered;
    // The swap leaves the shared list empty, so a later call does not go through the same
    // registrations again. The local copy is still needed below to recognise secret keys already
    // handled.
    if (trusted_keys) registered.swap(*trusted_keys);
    for (uint64_t k : registered) {
        uint32_t keyid[2] = {uint32_t(k >> 32), uint32_t(k)};
        PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
        if (get_public_key(pk, keyid))
            log_info("key %08lX: no public key for trusted key - skipped\n",
                     (unsigned long)keyid[1]);
        else
            add_ultimate_key(pk, keyid, false);
        free_public_key_record(pk);
    }

    // The user's own keys: the primary keys of the secret keyrings.
    void *ctx = nullptr;
    SecretKey *sk = static_cast<SecretKey *>(m_alloc_clear(sizeof *sk));
    int rc;
    // The loop ends on any nonzero result: -1 is the normal end of the keys, anything else is a
    // failure, told apart after the cleanup.
    while (!(rc = enum_secret_keys(&ctx, sk, 0))) {
        uint32_t keyid[2];
        keyid_of_secret_key(sk, keyid);
        if (settings.debug & DEBUG_TRUST)
            log_debug("key %08lX: checking secret key\n", (unsigned long)keyid[1]);
        if (!sk->is_protected)
            log_info("NOTE: secret key %08lX is NOT protected.\n", (unsigned long)keyid[1]);
        // A key both registered and present as a secret key was dealt with in the first pass;
        // going on here would report it as already in the table.
        if (std::find(registered.begin(), registered.end(), keyid64(keyid)) == registered.end()) {
            PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
            if (get_public_key(pk, keyid))
                log_info("key %08lX: secret key without public key - skipped\n",
                         (unsigned long)keyid[1]);
            else if (compare_public_secret_key(pk, sk))
                log_info("key %08lX: secret and public key don't match\n", (unsigned long)keyid[1]);
            else
                add_ultimate_key(pk, keyid, true);
            free_public_key_record(pk);
        }
    }
    // Reached however the loop ended, so the enumeration context is closed on the error path as
    // well.
    enum_secret_keys(&ctx, nullptr, 0);
    clear_secret_key_record(sk);
    m_free(sk);
    if (rc != -1) {
        log_error("enumerate secret keys failed: %s\n", error_string(rc));
        return rc;
    }
    return 0;
}

// The depth limit of the certification walks, in the range the option
// allows (an out-of-range value was reported at start-up).
int max_depth()
{
    // A setting of 0 becomes 1 and 300 becomes 255. The lower bound matters: at depth 0
    // compute_validity() would give up before looking at the key itself.
    return std::clamp(settings.max_cert_depth, 1, 255);
}

// Clears every cached validity in one pass over the file.
void clear_validity_cache()
{
    validity_stale = false;
    if (tdbio_is_read_only()) return;
    uint32_t n = tdbio_record_count();
    // Record 0 is left out, as a LID of 0 means "none" throughout this code. Records that cannot
    // be read or are not directories are passed over.
    for (uint32_t r = 1; r < n; r++) {
        TrustRecord rec;
        if (tdbio_get_record(r, &rec, 0) || rec.rectype != RECTYPE_DIR) continue;
        if (!(rec.r.dir.flags & DIRF_VALVALID)) continue;
        // Only the flag is cleared. The old validity byte stays in the record, but key_validity()
        // ignores it without the flag.
        rec.r.dir.flags &= uint8_t(~DIRF_VALVALID);
        write_trust_record(&rec);
    }
}

// At start-up: the validities cached by earlier runs assumed their set of
// ultimately trusted keys; when this run's set differs, they all go.
void check_cached_ultimate_keys()
{
    if (tdbio_is_read_only()) return;
    std::unordered_set<uint32_t> &u = ultikeys();
    uint32_t n = tdbio_record_count();
    bool differs = false;
    for (uint32_t r = 1; r < n && !differs; r++) {
        TrustRecord rec;
        if (tdbio_get_record(r, &rec, 0) || rec.rectype != RECTYPE_DIR) continue;
        // A directory record counts as ultimate in the earlier set only if its cached validity is
        // flagged valid and is TRUST_ULTIMATE; a leftover byte without the flag says nothing.
        bool cached_ultimate =
            (rec.r.dir.flags & DIRF_VALVALID) && rec.r.dir.validity == TRUST_ULTIMATE;
        bool ultimate = u.count(r) != 0;
        // A cached ultimate key missing from this run's set is always a difference. The reverse,
        // an ultimate key with no such cache entry, counts only when the options match: otherwise
        // the entries are not written below, and each run would find the same difference and clear
        // the cache again.
        if (cached_ultimate != ultimate && (cached_ultimate || tdbio_options_match()))
            differs = true;
    }
    if (!differs) return;
    clear_validity_cache();
    // The user's own keys are ultimately valid by definition; caching that
    // now lets the next run see the same set again.
    if (!tdbio_options_match()) return;
    for (uint32_t lid : u) {
        TrustRecord rec;
        read_trust_record(lid, &rec, RECTYPE_DIR);
        rec.r.dir.validity = TRUST_ULTIMATE;
        rec.r.dir.flags |= DIRF_VALVALID;
        write_trust_record(&rec);
    }
    flush_trust_db();
}

// One key on the certification path being walked. compute_validity() stores its key at the index
// of its depth, and the entries below that index are the keys that led to it.
struct path_seg {
    uint32_t lid;
    uint8_t ownertrust;
    uint8_t validity;
};

// The validity of the key `drec` from its certifications, looking up to
// max_depth keys deep. Only certifiers whose ownertrust can make their
// certification count are followed.
unsigned compute_validity(int depth, int maxdepth, const TrustRecord *drec,
                          std::vector<path_seg> &path)
{
    // This test comes before the one for the user's own keys, so the limit applies to them too:
    // with maxdepth 1 an own key is ultimate when asked about directly, but its certifications of
    // other keys add nothing.
    if (depth >= maxdepth) return TRUST_UNDEFINED;
    uint32_t lid = drec->recnum;
    path[size_t(depth)] = {lid, drec->r.dir.ownertrust, 0};
    // Keys that certify each other would otherwise be followed round and round until the depth
    // limit. A key already on the path adds no trust to itself.
    for (int i = 0; i < depth; i++)
        if (path[size_t(i)].lid == lid) return TRUST_UNDEFINED;
    if (is_ultimately_trusted(lid)) {
        path[size_t(depth)].ownertrust = TRUST_ULTIMATE;
        path[size_t(depth)].validity = TRUST_ULTIMATE;
        return TRUST_ULTIMATE;
    }

    // Certifiers already looked at, shared by all user ids of this key: someone who signed three
    // user ids counts once. Rejected certifiers are entered too and are not tried again.
    std::vector<uint32_t> counted;
    unsigned marginal = 0, fully = 0;
    TrustRecord urec, srec, tmp;
    chain_walk uw;
    walk_start(&uw);
    for (uint32_t u = drec->r.dir.uid_list; u; u = urec.r.uid.next) {
        read_chained(&uw, u, &urec, RECTYPE_UID, lid);
        // One comparison tests three flags: the user id must be checked and valid, and must not be
        // revoked. Certifications on other user ids are not looked at.
        if ((urec.r.uid.flags & (UIDF_CHECKED | UIDF_VALID | UIDF_REVOKED)) !=
            (UIDF_CHECKED | UIDF_VALID))
            continue;
        chain_walk sw;
        walk_start(&sw);
        for (uint32_t s = urec.r.uid.sig_list; s; s = srec.r.sig.next) {
            read_chained(&sw, s, &srec, RECTYPE_SIG, lid);
            for (int i = 0; i < SIGS_PER_RECORD; i++) {
                uint32_t slid = srec.r.sig.sig[i].lid;
                uint8_t flag = srec.r.sig.sig[i].flag;
                if (!slid || !(flag & SIGF_CHECKED)) continue;
                if (!(flag & SIGF_VALID) || (flag & (SIGF_EXPIRED | SIGF_REVOKED))) continue;
                if (std::find(counted.begin(), counted.end(), slid) != counted.end()) continue;
                counted.push_back(slid);
                // Type 0 accepts a record of whatever type, since a certifier may have just a
                // shadow directory. That holds no ownertrust, so such a certifier is passed over
                // silently.
                read_trust_record(slid, &tmp, 0);
                if (tmp.rectype == RECTYPE_SDIR) continue;
                if (tmp.rectype != RECTYPE_DIR) {
                    log_info("oops: lid %lu: sig %lu has rectype %d - skipped\n",
                             (unsigned long)lid, (unsigned long)slid, tmp.rectype);
                    continue;
                }
                // A revoked certifier counts for nothing; one whose
                // ownertrust is below marginal neither, unless it is one
                // of the user's own keys.
                if (tmp.r.dir.flags & DIRF_REVOKED) continue;
                // Capped at TRUST_FULLY because ownertrust only weighs a certification; being one
                // of the user's own keys is decided by the table, not by this value.
                unsigned ot = std::min(tmp.r.dir.ownertrust & TRUST_MASK, int(TRUST_FULLY));
                bool ultimate = is_ultimately_trusted(slid);
                if (ot < TRUST_MARGINAL && !ultimate) continue;
                // The certifier's own validity is worked out the same way, one level deeper.
                // Validities cached for certifiers are not consulted, and key_validity() stores
                // only the result for the key it was asked about.
                unsigned nt = compute_validity(depth + 1, maxdepth, &tmp, path) & TRUST_MASK;
                if (nt < TRUST_MARGINAL) continue;
                // One certification by the user's own key settles it, whatever the counts. The
                // result is fully, not ultimate: TRUST_ULTIMATE is kept for keys in the table.
                if (nt == TRUST_ULTIMATE) {
                    path[size_t(depth)].validity = TRUST_FULLY;
                    return TRUST_FULLY;
                }
                // A certification is worth the weaker of the certifier's validity and ownertrust:
                // a fully valid key (5) with marginal ownertrust (4) counts as marginal.
                nt = std::min(nt, ot);
                if (nt >= TRUST_FULLY) fully++;
                if (nt >= TRUST_MARGINAL) marginal++;
                // A full certifier raises both counters. With completes_needed 2 and
                // marginals_needed 3, one full and two marginal certifiers give fully 1 and
                // marginal 3, which is enough. Testing after each certifier ends the walk as soon
                // as the result is settled.
                if (fully >= unsigned(std::max(settings.completes_needed, 0)) ||
                    marginal >= unsigned(std::max(settings.marginals_needed, 0))) {
                    path[size_t(depth)].validity = TRUST_FULLY;
                    return TRUST_FULLY;
                }
            }
        }
    }
    // Some support, but below both thresholds, gives marginal; with no counted certifier the
    // validity stays undefined.
    unsigned v = marginal ? TRUST_MARGINAL : TRUST_UNDEFINED;
    path[size_t(depth)].validity = uint8_t(v);
    return v;
}

// Answers from the validity cached in the directory record when it may be used, else computes it
// and stores it there. On an error *r_trust is left unset.
int key_validity(TrustRecord *drec, unsigned *r_trust)
{
    if (!drec->r.dir.key_list) {
        log_error("Ooops, no keys\n");
        return VEKERR_TRUSTDB;
    }
    if (!drec->r.dir.uid_list) {
        log_error("Ooops, no user ids\n");
        return VEKERR_TRUSTDB;
    }
    unsigned trust;
    int match = tdbio_options_match();
    // The cache is both read and written only while the database options match. A zero validity is
    // treated as not cached even when the flag is set.
    if (match && (drec->r.dir.flags & DIRF_VALVALID) && drec->r.dir.validity) {
        trust = drec->r.dir.validity;
    } else {
        std::vector<path_seg> path(size_t(max_depth()) + 1);
        trust = compute_validity(0, max_depth(), drec, path);
        if (trust >= TRUST_UNDEFINED && match && !tdbio_is_read_only()) {
            drec->r.dir.validity = uint8_t(trust);
            drec->r.dir.flags |= DIRF_VALVALID;
            write_trust_record(drec);
        }
    }
    // Added after the cache was written, so the record holds the bare level and the revocation is
    // taken from the directory flags each time. A fully valid revoked key gives 5 | 0x20 = 0x25.
    if (drec->r.dir.flags & DIRF_REVOKED) trust |= TRUST_FLAG_REVOKED;
    *r_trust = trust;
    return 0;
}

} // namespace

// ---- Shared with the other trust files ----

void mark_validity_cache_stale()
{
    // Only notes the change; nothing is written until check_trust() or finish_trustdb() acts on
    // it.
    validity_stale = true;
}

int is_ultimately_trusted(uint32_t lid)
{
    return ultikey_table && ultikey_table->count(lid);
}

// ---- Start-up ----

void add_trusted_keyid(const char *text)
{
    uint32_t keyid[2];
    // Only the long form of a key id is accepted; other text is logged and not registered.
    if (classify_name(text, keyid, nullptr, nullptr) != LKUP_LONG_KID) {
        log_error("'%s' is not a valid long keyID\n", text);
        return;
    }
    if (!trusted_keys) trusted_keys = new std::vector<uint64_t>();
    uint64_t k = keyid64(keyid);
    if (std::find(trusted_keys->begin(), trusted_keys->end(), k) == trusted_keys->end())
        trusted_keys->push_back(k);
}

int init_trustdb(int level, const char *dbname)
{
    // At level 0 read-only mode is set before the file is chosen, and no keys are loaded, so
    // is_ultimately_trusted() finds none from this call.
    if (level == 0) {
        tdbio_set_read_only(1);
        return tdbio_select_file(dbname, 0);
    }
    if (level != 1) log_bug("init_trustdb: invalid level %d\n", level);
    int rc = tdbio_select_file(dbname, 1);
    if (rc) return rc;
    // The order matters: the cached validities are compared with the table that this call fills.
    rc = load_ultimate_keys();
    check_cached_ultimate_keys();
    return rc;
}

int finish_trustdb()
{
    // Nothing to do when no file was chosen. With a transaction still open, neither the clearing
    // nor the sync is attempted.
    if (!tdbio_file_name() || tdbio_in_txn()) return 0;
    // Done before the sync so that the cleared records are part of what is synced.
    if (validity_stale) clear_validity_cache();
    int rc = tdbio_sync();
    if (rc) log_error("trustdb: sync failed: %s\n", error_string(rc));
    return rc;
}

// ---- Queries ----

int check_trust(PublicKey *pk, unsigned *r_trustlevel)
{
    // Finds or creates the key's directory record, then rules out time conflicts and expiry before
    // asking key_validity(). *r_trustlevel is set only when 0 is returned.
    TrustRecord rec;
    unsigned trustlevel = TRUST_UNKNOWN;
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    // Has to happen before the record is read: rec is a copy, and one read earlier would still
    // carry the old cached validity into key_validity().
    if (validity_stale) clear_validity_cache();

    if (!pk->local_id) {
        int rc = tdbio_search_dir_by_key(pk, &rec);
        if (rc && rc != -1) {
            log_error("check_trust: search dir record failed: %s\n", error_string(rc));
            return rc;
        }
        if (rc == -1) {
            rc = insert_trust_record(pk);
            if (rc) {
                log_error("key %08lX: insert trust record failed: %s\n", (unsigned long)keyid[1],
                          error_string(rc));
                *r_trustlevel = TRUST_UNKNOWN;
                // A key that could not be inserted is not an error for the caller: the call
                // succeeds with TRUST_UNKNOWN.
                return 0;
            }
            log_info("key %08lX.%lu: inserted into trustdb\n", (unsigned long)keyid[1],
                     (unsigned long)pk->local_id);
            // After the insertion the key carries its LID, which is used here to load the new
            // directory record.
            read_trust_record(pk->local_id, &rec, RECTYPE_DIR);
        }
    } else {
        read_trust_record(pk->local_id, &rec, RECTYPE_DIR);
    }

    uint32_t now = make_timestamp();
    if (pk->timestamp > now) {
        log_info("key %08lX.%lu: created in future (time warp or clock problem)\n",
                 (unsigned long)keyid[1], (unsigned long)pk->local_id);
        return VEKERR_TIMESTAMP_CONFLICT;
    }
    // An expiredate of 0 means the key does not expire. A key whose expiredate equals the current
    // second already counts as expired, and its certifications are not evaluated.
    if (pk->expiredate && pk->expiredate <= now) {
        log_info("key %08lX.%lu: expired at %s\n", (unsigned long)keyid[1],
                 (unsigned long)pk->local_id, asctimestamp(pk->expiredate));
        trustlevel = TRUST_EXPIRED;
    } else {
        int rc = key_validity(&rec, &trustlevel);
        if (rc) {
            log_error("key %08lX.%lu: trust check failed: %s\n", (unsigned long)keyid[1],
                      (unsigned long)pk->local_id, error_string(rc));
            return rc;
        }
    }
    if (settings.debug & DEBUG_TRUST)
        log_debug("check_trust() returns trustlevel %04x.\n", trustlevel);
    *r_trustlevel = trustlevel;
    return 0;
}

// The position in the string is the trust level: 0 gives '-', 4 gives 'm', 6 gives 'u'. Larger
// values, including levels with a flag bit added, give 0, which callers turn into '?'.
int trust_letter(unsigned value)
{
    static const char letters[] = "-eqnmfu";
    return value < 7 ? letters[value] : 0;
}

int trust_letter_of_key(PublicKey *pk)
{
    unsigned level;
    if (check_trust(pk, &level)) return '?';
    // Tested before the lookup, since a level with this flag, such as 0x25, lies outside the
    // letter table.
    if (level & TRUST_FLAG_REVOKED) return 'r';
    int c = trust_letter(level);
    return c ? c : '?';
}

unsigned ownertrust_of(uint32_t lid)
{
    TrustRecord rec;
    read_trust_record(lid, &rec, RECTYPE_DIR);
    return rec.r.dir.ownertrust;
}

int ownertrust_letter_of(uint32_t lid)
{
    // The mask drops bits above the level, which would otherwise push the value out of the table.
    int c = trust_letter(ownertrust_of(lid) & TRUST_MASK);
    return c ? c : '?';
}

uint32_t lid_from_keyblock(KeyblockNode *keyblock)
{
    // The first node must hold a public key packet. A result of 0 means no directory record was
    // found or the lookup failed.
    PublicKey *pk = keyblock->pkt->pkt.public_key;
    if (pk->local_id) return pk->local_id;
    TrustRecord rec;
    return get_dir_record(pk, &rec) ? 0 : rec.recnum;
}

int lid_to_keyid(uint32_t lid, uint32_t *keyid)
{
    TrustRecord rec;
    // Cleared first, so the caller sees a zero key id on each failure path.
    keyid[0] = keyid[1] = 0;
    int rc = tdbio_get_record(lid, &rec, 0);
    if (rc) {
        log_error("error reading dir record for LID %lu: %s\n", (unsigned long)lid,
                  error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
        return VEKERR_TRUSTDB;
    }
    // A shadow directory stores the key id itself; a full directory leads to it through its first
    // key record, read further down.
    if (rec.rectype == RECTYPE_SDIR) {
        keyid[0] = rec.r.sdir.keyid[0];
        keyid[1] = rec.r.sdir.keyid[1];
        return 0;
    }
    if (rec.rectype != RECTYPE_DIR) {
        log_error("lid %lu: expected dir record, got type %d\n", (unsigned long)lid, rec.rectype);
        return VEKERR_TRUSTDB;
    }
    if (!rec.r.dir.key_list) {
        log_error("no primary key for LID %lu\n", (unsigned long)lid);
        return VEKERR_TRUSTDB;
    }
    uint32_t k = rec.r.dir.key_list;
    // Reuses rec, so the directory's contents are gone from here on; the record number was copied
    // to k beforehand.
    rc = tdbio_get_record(k, &rec, RECTYPE_KEY);
    if (rc) {
        log_error("error reading primary key for LID %lu: %s\n", (unsigned long)lid,
                  error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
        return VEKERR_TRUSTDB;
    }
    keyid_of_key_record(&rec, keyid);
    return 0;
}

namespace
{

// The first preference record of the user id (by hash, or the first with
// preferences); 0 when there is none.
uint32_t first_pref_record(uint32_t lid, const uint8_t *name_hash, TrustRecord *prec)
{
    TrustRecord drec, urec;
    read_trust_record(lid, &drec, RECTYPE_DIR);
    chain_walk w;
    walk_start(&w);
    for (uint32_t u = drec.r.dir.uid_list; u; u = urec.r.uid.next) {
        read_chained(&w, u, &urec, RECTYPE_UID, lid);
        if (name_hash ? !std::memcmp(urec.r.uid.name_hash, name_hash, 20)
                      : urec.r.uid.pref_list != 0) {
            // With a name hash, the matching user id decides alone: if it has no preferences the
            // answer is 0, and other user ids are not tried.
            if (!urec.r.uid.pref_list) return 0;
            read_trust_record(urec.r.uid.pref_list, prec, RECTYPE_PREF);
            if (prec->r.pref.next) log_info("WARNING: can't yet handle long pref records\n");
            return prec->recnum;
        }
    }
    return 0;
}

} // namespace

uint8_t *uid_preferences(uint32_t lid, const uint8_t *name_hash, size_t *ret_n)
{
    TrustRecord prec;
    *ret_n = 0;
    if (!first_pref_record(lid, name_hash, &prec)) return nullptr;
    // The whole data area is copied and *ret_n is its fixed size, not the number of preferences
    // set. The caller owns the buffer.
    uint8_t *p = static_cast<uint8_t *>(m_alloc(ITEMS_PER_PREF_RECORD));
    std::memcpy(p, prec.r.pref.data, ITEMS_PER_PREF_RECORD);
    *ret_n = ITEMS_PER_PREF_RECORD;
    return p;
}

int algo_in_preferences(uint32_t lid, int preftype, int algo)
{
    TrustRecord drec, urec, prec;
    read_trust_record(lid, &drec, RECTYPE_DIR);
    chain_walk w;
    walk_start(&w);
    for (uint32_t u = drec.r.dir.uid_list; u; u = urec.r.uid.next) {
        read_chained(&w, u, &urec, RECTYPE_UID, lid);
        if (!urec.r.uid.pref_list) continue;
        read_trust_record(urec.r.uid.pref_list, &prec, RECTYPE_PREF);
        if (prec.r.pref.next) log_info("WARNING: can't yet handle long pref records\n");
        // Preferences are stored as pairs of type and algorithm, hence the step of 2: bytes 1, 3
        // match preftype 1 with algo 3. A match on whichever user id is enough.
        for (int i = 0; i < ITEMS_PER_PREF_RECORD; i += 2)
            if (prec.r.pref.data[i] == preftype && prec.r.pref.data[i + 1] == algo) return 1;
    }
    return 0;
}

void trustdb_test_reset()
{
    // Deleting a null pointer is harmless, and resetting both pointers lets the next use allocate
    // fresh tables.
    delete ultikey_table;
    ultikey_table = nullptr;
    delete trusted_keys;
    trusted_keys = nullptr;
    validity_stale = false;
    tdbio_test_reset();
}
