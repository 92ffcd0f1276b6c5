// The records of one key: the fatal record access, finding a key's
// directory, inserting a new key and refreshing its key, user-id and
// preference records from its keyblock.
#include "trust/trust-internal.h"

#include "cipher/rmd160.h"
#include "util/settings.h"
#include "keyring/getkey.h"
#include "keys/sig-check.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

// ---- Fatal record access ----

void trustdb_corrupted()
{
    log_error("The trustdb is corrupted; please run \"srlm --fix-trustdb\".\n");
    std::exit(2);
}

// A rectype of 0 accepts a record of more than one type: the callers that pass it test
// rec->rectype themselves. A caller need not handle a failed read, since this returns only when
// rec has been filled.
void read_trust_record(uint32_t recnum, TrustRecord *rec, int rectype)
{
    int rc = tdbio_get_record(recnum, rec, rectype);
    if (!rc) return;
    // -1 is the record layer's "not found" result and not an error code, so it is turned into the
    // general trustdb error before a text is looked up for it.
    log_error("trust record %lu, req type %d: read failed: %s\n", (unsigned long)recnum, rectype,
              error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
    trustdb_corrupted();
}

// The record goes to the place named by rec->recnum, so a new record must have been given its
// number before it gets here. Like the read above, this returns only on success.
void write_trust_record(TrustRecord *rec)
{
    int rc = tdbio_write_record(rec);
    if (!rc) return;
    log_error("trust record %lu, type %d: write failed: %s\n", (unsigned long)rec->recnum,
              rec->rectype, error_string(rc));
    trustdb_corrupted();
}

void free_trust_record(uint32_t recnum)
{
    int rc = tdbio_free_record(recnum);
    if (!rc) return;
    log_error("trust record %lu: delete failed: %s\n", (unsigned long)recnum, error_string(rc));
    trustdb_corrupted();
}

void flush_trust_db()
{
    int rc = tdbio_flush();
    if (!rc) return;
    log_error("trustdb: sync failed: %s\n", error_string(rc));
    std::exit(2);
}

// Must be called again for each chain, since the step count covers one chain only. The limit is
// the record count at this moment; records allocated later in the walk do not raise it.
void walk_start(chain_walk *w)
{
    w->steps = 0;
    w->limit = tdbio_record_count();
}

void read_chained(chain_walk *w, uint32_t recnum, TrustRecord *rec, int rectype, uint32_t owner)
{
    // The step is counted before the read, so a chain may use every record in the file once but no
    // more. With a limit of 5 the fifth read passes and the sixth step, 6 > 5, ends the run
    // instead of looping for ever.
    if (++w->steps > w->limit) {
        tdbio_walk_error("cycle in the chain at", recnum);
        trustdb_corrupted();
    }
    read_trust_record(recnum, rec, rectype);
    uint32_t lid = 0;
    switch (rec->rectype) {
    case RECTYPE_KEY: lid = rec->r.key.lid; break;
    case RECTYPE_UID: lid = rec->r.uid.lid; break;
    case RECTYPE_PREF: lid = rec->r.pref.lid; break;
    case RECTYPE_SIG: lid = rec->r.sig.lid; break;
    // The other record types, hint lists among them, are not checked for an owner here; clearing
    // owner switches off the comparison below.
    default: owner = 0; break;
    }
    if (owner && lid != owner) {
        log_error("lid %lu: chained record %lu has a wrong owner\n", (unsigned long)owner,
                  (unsigned long)recnum);
        trustdb_corrupted();
    }
}

void keyid_of_key_record(const TrustRecord *krec, uint32_t *keyid)
{
    keyid_from_fingerprint(krec->r.key.fingerprint, krec->r.key.fpr_length, keyid);
}

// ---- Directories ----

int get_dir_record(PublicKey *pk, TrustRecord *rec)
{
    // A key that already carries its directory number skips the search. That number must name a
    // directory record: any other type there is fatal, not a "not found". Without the number the
    // key is searched for, and -1 comes back silently when it has no directory, which callers
    // treat as an ordinary answer.
    if (pk->local_id) {
        read_trust_record(pk->local_id, rec, RECTYPE_DIR);
        return 0;
    }
    int rc = tdbio_search_dir_by_key(pk, rec);
    if (rc && rc != -1) log_error("get_dir_record: search_record failed: %s\n", error_string(rc));
    return rc;
}

int clear_checked_flags(PublicKey *pk)
{
    TrustRecord rec;
    int rc = get_dir_record(pk, &rec);
    if (rc) return rc;
    // With neither flag set there is nothing to clear, so the write and the flush are saved.
    if (!(rec.r.dir.flags & (DIRF_CHECKED | DIRF_VALVALID))) return 0;
    rec.r.dir.flags &= uint8_t(~(DIRF_CHECKED | DIRF_VALVALID));
    write_trust_record(&rec);
    flush_trust_db();
    return 0;
}

int set_ownertrust(uint32_t lid, unsigned new_trust)
{
    TrustRecord rec;
    read_trust_record(lid, &rec, RECTYPE_DIR);
    // Both sides are compared as the single byte that gets stored, so an unchanged value causes no
    // write and leaves the cached validities alone. The sync below runs in either case.
    if (rec.r.dir.ownertrust != uint8_t(new_trust)) {
        rec.r.dir.ownertrust = uint8_t(new_trust);
        write_trust_record(&rec);
        mark_validity_cache_stale();
    }
    // What the user decided is made durable at once.
    int rc = tdbio_sync();
    if (rc) {
        log_error("trustdb: sync failed: %s\n", error_string(rc));
        std::exit(2);
    }
    return 0;
}

// ---- Keys ----

namespace
{

// Numbers of the key and user-id records that still have a packet in the keyblock. One list serves
// both kinds, because a record number is unique in the whole file. update_records_of removes each
// record of the two chains that is not in it.
typedef std::vector<uint32_t> touched_list;

bool is_touched(const touched_list &t, uint32_t recnum)
{
    return std::find(t.begin(), t.end(), recnum) != t.end();
}

const char *verbose_text(int rc)
{
    return error_string(rc);
}

// last_uid and last_subkey: the last user id and public subkey before
// keynode (null when none), so that no signature check walks the keyblock
// from its head to find them.
void update_key_records(KeyblockNode *keyblock, KeyblockNode *keynode, TrustRecord *drec,
                        touched_list &touched, int recheck, KeyblockNode *last_uid,
                        KeyblockNode *last_subkey)
{
    PublicKey *pk = keynode->pkt->pkt.public_key;
    bool is_primary = keynode->pkt->pkttype == PKT_PUBLIC_KEY;
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen;
    fingerprint_of_public_key(pk, fpr, &fprlen);
    uint32_t lid = drec->recnum;

    TrustRecord krec, prev;
    bool found = false, need_check = false;
    uint32_t last = 0;
    chain_walk w;
    walk_start(&w);
    // Looks for the record with this key's fingerprint. When the loop runs to the end, last holds
    // the number of the chain's final record, or 0 for an empty chain, and tells where a new
    // record has to be attached.
    for (uint32_t r = drec->r.dir.key_list; r; r = krec.r.key.next) {
        read_chained(&w, r, &krec, RECTYPE_KEY, lid);
        if (krec.r.key.fpr_length == fprlen && !std::memcmp(krec.r.key.fingerprint, fpr, fprlen)) {
            found = true;
            break;
        }
        last = r;
    }
    if (!found) {
        std::memset(&krec, 0, sizeof krec);
        krec.rectype = RECTYPE_KEY;
        krec.recnum = tdbio_alloc_record();
        if (!krec.recnum) trustdb_corrupted();
        krec.r.key.lid = lid;
        krec.r.key.pubkey_algo = pk->pubkey_algo;
        krec.r.key.fpr_length = uint8_t(fprlen);
        std::memcpy(krec.r.key.fingerprint, fpr, fprlen);
        // The new record is written before anything points to it, then linked at the end of the
        // chain. Appending keeps the order of the keyblock for a new key: the primary key is its
        // first packet and so becomes the head of the list, the record from which
        // update_records_of takes the directory's revoked flag.
        write_trust_record(&krec);
        if (last) {
            read_trust_record(last, &prev, RECTYPE_KEY);
            prev.r.key.next = krec.recnum;
            write_trust_record(&prev);
        } else {
            drec->r.dir.key_list = krec.recnum;
            write_trust_record(drec);
        }
        need_check = true;
    }
    // Has to come before the early return below: a record that needs no new check still has its
    // packet, and would be deleted as left over if it were not noted.
    touched.push_back(krec.recnum);
    if (!need_check && !recheck && (krec.r.key.flags & KEYF_CHECKED)) return;

    uint32_t keyid[2], primary_keyid[2];
    keyid_of_public_key(pk, keyid);
    keyid_of_public_key(keyblock->pkt->pkt.public_key, primary_keyid);
    // The flags are worked out afresh. A primary key starts as checked and valid without a
    // signature, while a subkey starts with nothing and depends on its binding. A subkey without
    // any binding signature therefore stays unchecked and is looked at again at the next refresh.
    krec.r.key.flags = is_primary ? (KEYF_CHECKED | KEYF_VALID) : 0;
    bool binding_seen = false, revocation_seen = false;
    // A subkey counts as the last subkey for the signatures that follow it, so the value passed
    // in, which covers only what comes before keynode, is moved on first.
    if (keynode->pkt->pkttype == PKT_PUBLIC_SUBKEY) last_subkey = keynode;
    // The signatures up to the next subkey belong to this key. For the primary key that range also
    // takes in the user ids, hence the tracking of last_uid. Only signatures issued by the primary
    // key count, and only the first binding and the first revocation are checked; later ones are
    // ignored whatever the first one's result.
    for (KeyblockNode *n = keynode->next; n && n->pkt->pkttype != PKT_PUBLIC_SUBKEY; n = n->next) {
        if (n->pkt->pkttype == PKT_USER_ID) last_uid = n;
        if (n->pkt->pkttype != PKT_SIGNATURE) continue;
        Signature *sig = n->pkt->pkt.signature;
        if (sig->keyid[0] != primary_keyid[0] || sig->keyid[1] != primary_keyid[1]) continue;
        if (!is_primary && sig->sig_class == 0x18 && !binding_seen) {
            binding_seen = true;
            int rc = check_keyblock_signature_after(keyblock, n, last_uid, last_subkey, nullptr);
            if (!rc) {
                krec.r.key.flags |= KEYF_CHECKED | KEYF_VALID;
                if (settings.verbose)
                    log_info("key %08lX.%lu: Good subkey binding\n", (unsigned long)keyid[1],
                             (unsigned long)lid);
            } else {
                // A failed binding is still a finished check, so the record is marked as checked
                // but not valid and later refreshes without recheck leave it alone.
                krec.r.key.flags = uint8_t((krec.r.key.flags & ~KEYF_VALID) | KEYF_CHECKED);
                log_info("key %08lX.%lu: Invalid subkey binding: %s\n", (unsigned long)keyid[1],
                         (unsigned long)lid, verbose_text(rc));
            }
        } else if (sig->sig_class == (is_primary ? 0x20 : 0x28) && !revocation_seen) {
            revocation_seen = true;
            int rc = check_keyblock_signature_after(keyblock, n, last_uid, last_subkey, nullptr);
            if (!rc) {
                krec.r.key.flags |= KEYF_REVOKED;
                if (settings.verbose)
                    log_info(is_primary ? "key %08lX.%lu: Valid key revocation\n"
                                        : "key %08lX.%lu: Valid subkey revocation\n",
                             (unsigned long)keyid[1], (unsigned long)lid);
            } else {
                log_info(is_primary ? "key %08lX.%lu: Invalid key revocation: %s\n"
                                    : "key %08lX.%lu: Invalid subkey binding: %s\n",
                         (unsigned long)keyid[1], (unsigned long)lid, verbose_text(rc));
            }
        }
    }
    write_trust_record(&krec);
}

// ---- Preferences ----

enum { MAX_PREF_PAIRS = 100 };

// The user id is named by the last two bytes of its 20-byte name hash. Key id 12345678, lid 7 and
// a hash ending in AB CD are logged as "uid 12345678.7/ABCD: ...".
void uid_info(const uint32_t *keyid, uint32_t lid, const TrustRecord *urec, const char *text)
{
    log_info("uid %08lX.%lu/%02X%02X: %s\n", (unsigned long)keyid[1], (unsigned long)lid,
             urec->r.uid.name_hash[18], urec->r.uid.name_hash[19], text);
}

// Makes the preference records match the self-signature: want is the list from its hashed
// subpackets, have the list on file, and records are replaced only when the two differ. A new
// chain head is set in urec only; the caller has to write urec.
void update_pref_records(TrustRecord *urec, const uint32_t *keyid, Signature *sig)
{
    // The order of this table is the order of the pairs in the records. Since have and want are
    // compared byte by byte, changing it would make stored lists look different and be rewritten.
    static const struct {
        int subpkt, kind;
    } kinds[] = {{SUBPKT_PREF_SYM, PREFTYPE_SYM},
                 {SUBPKT_PREF_HASH, PREFTYPE_HASH},
                 {SUBPKT_PREF_COMPR, PREFTYPE_COMPR}};
    uint32_t lid = urec->r.uid.lid;
    std::vector<uint8_t> want;
    for (const auto &k : kinds) {
        size_t n;
        const uint8_t *s = parse_sig_subpkt(sig->hashed_data, k.subpkt, &n);
        if (!s) continue;
        for (size_t i = 0; i < n; i++) {
            // Each preference takes two bytes, its kind and its value, so want stops growing at
            // 200 bytes. The break leaves only the current kind; a later kind that has items meets
            // the limit again at its first one.
            if (want.size() / 2 >= MAX_PREF_PAIRS) {
                uid_info(keyid, lid, urec, "Too many preferences");
                break;
            }
            want.push_back(uint8_t(k.kind));
            want.push_back(s[i]);
        }
    }

    std::vector<uint8_t> have;
    std::vector<uint32_t> old_records;
    TrustRecord prec;
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = urec->r.uid.pref_list; r; r = prec.r.pref.next) {
        read_chained(&w, r, &prec, RECTYPE_PREF, lid);
        old_records.push_back(r);
        bool warned = false;
        for (int i = 0; i < ITEMS_PER_PREF_RECORD; i += 2) {
            // A kind of 0 marks an unused pair, which is how the tail of a partly filled record
            // reads back.
            if (!prec.r.pref.data[i]) continue;
            if (have.size() / 2 >= MAX_PREF_PAIRS) {
                if (!warned) uid_info(keyid, lid, urec, "Too many preference items");
                warned = true;
                continue;
            }
            have.push_back(prec.r.pref.data[i]);
            have.push_back(prec.r.pref.data[i + 1]);
        }
    }
    // Equal lists leave the records untouched, so a refresh of an unchanged key does not count as
    // a change on account of its preferences.
    if (have == want) return;

    for (uint32_t r : old_records)
        free_trust_record(r);
    urec->r.uid.pref_list = 0;
    if (want.size() > ITEMS_PER_PREF_RECORD)
        log_info("WARNING: can't yet handle long pref records\n");
    // The chain is built from its end, so each record knows its successor.
    uint32_t next = 0;
    // Rounds up: two full records' worth of bytes plus one more pair gives 3. An empty list gives
    // 0, so both loops below do nothing and the user id ends with no preference chain.
    size_t nrec = (want.size() + ITEMS_PER_PREF_RECORD - 1) / ITEMS_PER_PREF_RECORD;
    std::vector<uint32_t> nums(nrec);
    for (size_t i = 0; i < nrec; i++) {
        nums[i] = tdbio_alloc_record();
        if (!nums[i]) trustdb_corrupted();
    }
    for (size_t i = nrec; i-- > 0;) {
        std::memset(&prec, 0, sizeof prec);
        prec.rectype = RECTYPE_PREF;
        prec.recnum = nums[i];
        prec.r.pref.lid = lid;
        prec.r.pref.next = next;
        size_t off = i * ITEMS_PER_PREF_RECORD;
        size_t len = std::min(want.size() - off, size_t(ITEMS_PER_PREF_RECORD));
        // Only the last record can be filled in part. The memset above has left zeros in the rest,
        // which the reading loop skips as unused pairs.
        std::memcpy(prec.r.pref.data, want.data() + off, len);
        write_trust_record(&prec);
        next = nums[i];
    }
    urec->r.uid.pref_list = next;
}

// ---- User ids ----

// last_subkey: the last public subkey before uidnode (null when none).
void update_uid_record(KeyblockNode *keyblock, KeyblockNode *uidnode, TrustRecord *drec,
                       touched_list &touched, int recheck, KeyblockNode *last_subkey)
{
    UserId *uid = uidnode->pkt->pkt.user_id;
    uint8_t name_hash[20];
    rmd160_hash(name_hash, reinterpret_cast<const unsigned char *>(uid->name), size_t(uid->len));
    uint32_t lid = drec->recnum;
    uint32_t keyid[2];
    keyid_of_public_key(keyblock->pkt->pkt.public_key, keyid);

    TrustRecord urec, prev;
    bool found = false, need_check = false;
    uint32_t last = 0;
    chain_walk w;
    walk_start(&w);
    // User ids are matched by the hash of their name, not by their place in the keyblock, so
    // packets in another order still find their records. As with keys, last stays 0 only when the
    // chain is empty.
    for (uint32_t r = drec->r.dir.uid_list; r; r = urec.r.uid.next) {
        read_chained(&w, r, &urec, RECTYPE_UID, lid);
        if (!std::memcmp(urec.r.uid.name_hash, name_hash, 20)) {
            found = true;
            break;
        }
        last = r;
    }
    if (!found) {
        std::memset(&urec, 0, sizeof urec);
        urec.rectype = RECTYPE_UID;
        urec.recnum = tdbio_alloc_record();
        if (!urec.recnum) trustdb_corrupted();
        urec.r.uid.lid = lid;
        std::memcpy(urec.r.uid.name_hash, name_hash, 20);
        write_trust_record(&urec);
        if (last) {
            read_trust_record(last, &prev, RECTYPE_UID);
            prev.r.uid.next = urec.recnum;
            write_trust_record(&prev);
        } else {
            drec->r.dir.uid_list = urec.recnum;
            write_trust_record(drec);
        }
        need_check = true;
    }
    touched.push_back(urec.recnum);

    Signature *selfsig = nullptr;
    if (need_check || recheck || !(urec.r.uid.flags & UIDF_CHECKED)) {
        // Starting from 0 means that a user id with no self-signature or valid revocation stays
        // unchecked and is examined again at every refresh.
        urec.r.uid.flags = 0;
        for (KeyblockNode *n = uidnode->next; n; n = n->next) {
            int t = n->pkt->pkttype;
            if (t == PKT_USER_ID || t == PKT_PUBLIC_SUBKEY) break;
            if (t != PKT_SIGNATURE) continue;
            Signature *sig = n->pkt->pkt.signature;
            if (sig->keyid[0] != keyid[0] || sig->keyid[1] != keyid[1]) continue;
            if (sig->sig_class >= 0x10 && sig->sig_class <= 0x13) {
                int rc = check_keyblock_signature_after(keyblock, n, uidnode, last_subkey, nullptr);
                if (!rc) {
                    urec.r.uid.flags |= UIDF_CHECKED | UIDF_VALID;
                    if (settings.verbose) uid_info(keyid, lid, &urec, "Good self-signature");
                    // The first good self-signature is taken, and another replaces it only when it
                    // is newer and its class is not lower. After class 0x13 with time 100, one of
                    // class 0x10 with time 200 does not replace it, but one of class 0x13 does.
                    // The one chosen supplies the preferences.
                    if (!selfsig || (sig->timestamp > selfsig->timestamp &&
                                     sig->sig_class >= selfsig->sig_class))
                        selfsig = sig;
                } else {
                    // A bad self-signature marks the user id as checked but does not take away the
                    // valid flag that a good one has set, before or after it.
                    urec.r.uid.flags |= UIDF_CHECKED;
                    log_info("uid %08lX/%02X%02X: %s: %s\n", (unsigned long)keyid[1],
                             urec.r.uid.name_hash[18], urec.r.uid.name_hash[19],
                             "Invalid self-signature", error_string(rc));
                }
            } else if (sig->sig_class == 0x30) {
                int rc = check_keyblock_signature_after(keyblock, n, uidnode, last_subkey, nullptr);
                if (!rc) {
                    // A revocation counts unless the self-signature chosen so far is newer; on
                    // equal times the revocation wins. With a self-signature of time 100, a
                    // revocation of time 100 takes effect and one of time 90 is skipped.
                    if (!selfsig || selfsig->timestamp <= sig->timestamp) {
                        urec.r.uid.flags |= UIDF_CHECKED | UIDF_VALID | UIDF_REVOKED;
                        if (settings.verbose)
                            uid_info(keyid, lid, &urec, "Valid user ID revocation\n");
                    } else {
                        uid_info(
                            keyid, lid, &urec,
                            "Valid user ID revocation skipped due to a newer self signature\n");
                    }
                } else {
                    log_info("uid %08lX/%02X%02X: %s: %s\n", (unsigned long)keyid[1],
                             urec.r.uid.name_hash[18], urec.r.uid.name_hash[19],
                             "Invalid user ID revocation", error_string(rc));
                }
            }
        }
        write_trust_record(&urec);
    }

    // Certifications by other keys are recorded only for a user id that is both checked and valid.
    // A valid revocation sets these two flags as well, so a revoked user id still gets its entries
    // updated.
    if ((urec.r.uid.flags & (UIDF_CHECKED | UIDF_VALID)) == (UIDF_CHECKED | UIDF_VALID)) {
        // selfsig is null when the stored flags were good enough and the loop above was skipped;
        // the preferences on file then stay as they are. This runs before the certifications
        // because they may write urec themselves, which then already holds the new preference
        // list.
        if (selfsig) update_pref_records(&urec, keyid, selfsig);
        cert_entries certs(keyblock, uidnode, last_subkey, keyid, drec, &urec, recheck);
        for (KeyblockNode *n = uidnode->next; n; n = n->next) {
            int t = n->pkt->pkttype;
            if (t == PKT_USER_ID || t == PKT_PUBLIC_SUBKEY) break;
            if (t != PKT_SIGNATURE) continue;
            Signature *sig = n->pkt->pkt.signature;
            // The key's own signatures were dealt with above; only those by other keys become
            // entries.
            if (sig->keyid[0] == keyid[0] && sig->keyid[1] == keyid[1]) continue;
            if (sig->sig_class >= 0x10 && sig->sig_class <= 0x13)
                certs.update(n, 0);
            else if (sig->sig_class == 0x30)
                certs.update(n, 1);
        }
        write_trust_record(&urec);
    }
}

// Unlinks and frees a user id's records: its preferences, its signature
// records and the user-id record itself.
void free_uid_records(const TrustRecord *urec)
{
    TrustRecord rec;
    chain_walk w;
    walk_start(&w);
    for (uint32_t r = urec->r.uid.pref_list; r;) {
        read_chained(&w, r, &rec, RECTYPE_PREF, urec->r.uid.lid);
        // The successor is taken out before the record is freed, as the record must not be read
        // afterwards.
        uint32_t next = rec.r.pref.next;
        free_trust_record(r);
        r = next;
    }
    walk_start(&w);
    for (uint32_t r = urec->r.uid.sig_list; r;) {
        read_chained(&w, r, &rec, RECTYPE_SIG, urec->r.uid.lid);
        uint32_t next = rec.r.sig.next;
        free_trust_record(r);
        r = next;
    }
    free_trust_record(urec->recnum);
}

} // namespace

// Works in two passes over the keyblock, keys first and then user ids, and afterwards drops the
// records that neither pass touched. New list heads and flags may be left in drec only, so the
// caller must write drec before it commits. Damage met on the way ends the run, so the result is 0
// whenever it returns.
int update_records_of(KeyblockNode *keyblock, TrustRecord *drec, int recheck)
{
    touched_list touched;
    KeyblockNode *last_uid = nullptr, *last_subkey = nullptr;
    for (KeyblockNode *n = keyblock; n; n = n->next) {
        int t = n->pkt->pkttype;
        if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY)
            update_key_records(keyblock, n, drec, touched, recheck, last_uid, last_subkey);
        if (t == PKT_USER_ID) last_uid = n;
        if (t == PKT_PUBLIC_SUBKEY) last_subkey = n;
    }
    // The second pass starts again at the head of the keyblock, where no subkey has been seen yet.
    last_subkey = nullptr;
    for (KeyblockNode *n = keyblock; n; n = n->next) {
        if (n->pkt->pkttype == PKT_USER_ID)
            update_uid_record(keyblock, n, drec, touched, recheck, last_subkey);
        if (n->pkt->pkttype == PKT_PUBLIC_SUBKEY) last_subkey = n;
    }

    // The records whose packets left the keyblock go.
    uint32_t lid = drec->recnum;
    TrustRecord rec, prev;
    // The revoked flag is derived again each time from the record at the head of the key list, so
    // it goes away when that record is no longer revoked.
    drec->r.dir.flags &= uint8_t(~DIRF_REVOKED);
    chain_walk w;
    walk_start(&w);
    uint32_t prevnum = 0;
    for (uint32_t r = drec->r.dir.key_list; r;) {
        read_chained(&w, r, &rec, RECTYPE_KEY, lid);
        uint32_t next = rec.r.key.next;
        if (r == drec->r.dir.key_list && (rec.r.key.flags & KEYF_REVOKED))
            drec->r.dir.flags |= DIRF_REVOKED;
        if (is_touched(touched, r)) {
            prevnum = r;
        } else {
            // prevnum is the last record that was kept, so several removed neighbours are bridged
            // one by one: with A, B, C and only A kept, A first points to C and then to nothing.
            // While nothing has been kept yet, the list head in drec moves instead.
            if (prevnum) {
                read_trust_record(prevnum, &prev, RECTYPE_KEY);
                prev.r.key.next = next;
                write_trust_record(&prev);
            } else {
                drec->r.dir.key_list = next;
            }
            free_trust_record(r);
        }
        r = next;
    }
    walk_start(&w);
    prevnum = 0;
    for (uint32_t r = drec->r.dir.uid_list; r;) {
        read_chained(&w, r, &rec, RECTYPE_UID, lid);
        uint32_t next = rec.r.uid.next;
        if (is_touched(touched, r)) {
            prevnum = r;
        } else {
            if (prevnum) {
                read_trust_record(prevnum, &prev, RECTYPE_UID);
                prev.r.uid.next = next;
                write_trust_record(&prev);
            } else {
                drec->r.dir.uid_list = next;
            }
            free_uid_records(&rec);
        }
        r = next;
    }
    return 0;
}

// Returns -1 when the key has no directory yet. modified may be null; it is set to 1 on a change
// and never cleared, so the caller has to initialise it.
int refresh_trust_record(KeyblockNode *keyblock, int recheck, int *modified)
{
    PublicKey *pk = keyblock->pkt->pkt.public_key;
    TrustRecord drec;
    int rc = get_dir_record(pk, &drec);
    if (rc) return rc;
    rc = tdbio_begin_txn();
    if (rc) return rc;
    update_records_of(keyblock, &drec, recheck);
    // Asked before the directory is written below, so that setting the checked flag alone does not
    // count as a change and make all cached validities stale.
    bool changed = tdbio_txn_changed();
    if (modified && changed) *modified = 1;
    // An unchanged key keeps its cached validity; a change makes every
    // cached validity stale, since others may depend on this key.
    if (changed) {
        drec.r.dir.flags &= uint8_t(~DIRF_VALVALID);
        mark_validity_cache_stale();
    }
    drec.r.dir.flags |= DIRF_CHECKED;
    // Needed even when only a list head moved, since update_records_of can leave that in memory.
    write_trust_record(&drec);
    return tdbio_commit_txn();
}

int insert_trust_record(PublicKey *pk)
{
    if (pk->local_id) log_bug("pk->local_id=%lu\n", (unsigned long)pk->local_id);
    if (tdbio_is_read_only()) return VEKERR_FILE_WRITE;

    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t fprlen;
    fingerprint_of_public_key(pk, fpr, &fprlen);
    KeyblockNode *keyblock;
    int rc = get_keyblock_by_fpr(&keyblock, fpr, fprlen);
    if (rc) {
        log_error("insert_trust_record: keyblock not found: %s\n", error_string(rc));
        return rc;
    }
    PublicKey *primary = keyblock->pkt->pkt.public_key;
    uint32_t keyid[2], pkeyid[2];
    keyid_of_public_key(pk, keyid);
    keyid_of_public_key(primary, pkeyid);
    // This case is settled before a transaction is opened, so the nested call for the primary key
    // can open its own.
    if (keyid[0] != pkeyid[0] || keyid[1] != pkeyid[1]) {
        // A subkey stands for its primary key, which may be there already.
        TrustRecord drec;
        rc = get_dir_record(primary, &drec);
        if (rc == -1) rc = insert_trust_record(primary);
        if (!rc) pk->local_id = primary->local_id;
        kbnode_release_all(keyblock);
        return rc;
    }

    rc = tdbio_begin_txn();
    if (rc) {
        kbnode_release_all(keyblock);
        return rc;
    }
    // The certifications already recorded under the shadow directory's
    // number now name the real key.
    TrustRecord rec;
    uint32_t hint_list = 0, lid;
    // A shadow directory's number is reused, so entries in other keys' signature records stay
    // right without being rewritten. Its hint list must be saved now, because writing the
    // directory under the same number overwrites the shadow record.
    rc = tdbio_search_shadow_dir(keyid, pk->pubkey_algo, &rec);
    if (rc && rc != -1) {
        log_error("tdbio_search_dir failed: %s\n", error_string(rc));
        trustdb_corrupted();
    }
    if (!rc) {
        lid = rec.recnum;
        hint_list = rec.r.sdir.hint_list;
    } else {
        lid = tdbio_alloc_record();
        if (!lid) {
            // Running out of records here is reported to the caller, so the open transaction has
            // to be cancelled and the keyblock released first.
            tdbio_cancel_txn();
            kbnode_release_all(keyblock);
            return VEKERR_RESOURCE_LIMIT;
        }
    }
    TrustRecord drec;
    std::memset(&drec, 0, sizeof drec);
    drec.rectype = RECTYPE_DIR;
    drec.recnum = lid;
    drec.r.dir.lid = lid;
    write_trust_record(&drec);
    for (KeyblockNode *n = keyblock; n; n = n->next) {
        int t = n->pkt->pkttype;
        if (t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY)
            n->pkt->pkt.public_key->local_id = lid;
        else if (t == PKT_SIGNATURE)
            n->pkt->pkt.signature->local_id = lid;
    }
    // The recheck argument is 1, so every signature is checked and no stored flag is relied on.
    update_records_of(keyblock, &drec, 1);
    drec.r.dir.flags |= DIRF_CHECKED;
    // Must precede resolve_hints, which reads this directory back from the file and gives up on a
    // certification when it finds no key list there.
    write_trust_record(&drec);
    if (hint_list) resolve_hints(hint_list, lid);
    mark_validity_cache_stale();
    rc = tdbio_commit_txn();
    kbnode_release_all(keyblock);
    if (rc) {
        if (rc == VEKERR_RESOURCE_LIMIT) return rc;
        log_error("trustdb: sync failed: %s\n", error_string(rc));
        std::exit(2);
    }
    // Set only after the commit has succeeded, so a failed insert does not leave the caller's key
    // with a number that was never stored.
    pk->local_id = lid;
    return 0;
}
