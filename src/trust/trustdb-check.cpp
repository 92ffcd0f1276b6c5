// --check-trustdb and --update-trustdb: bring the records of one key, of
// every key in the database or of every key in the public keyrings up to
// date with their keyblocks.
#include "trust/trust-internal.h"

#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/settings.h"

#include <cstring>

namespace
{

// Handles one named key and logs its outcome as updated, okay or failed. It passes 1 as the
// recheck argument, as check_all does for "*", and unlike check_all it can add a record for a key
// that has none.
void check_one_name(const char *name)
{
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    KeyblockNode *keyblock = nullptr;
    int rc = find_keyblock_by_name(&kbpos, name);
    if (!rc) rc = read_keyblock(&kbpos, &keyblock);
    if (rc) {
        log_error("%s: keyblock read problem: %s\n", name, error_string(rc));
        return;
    }
    int modified = 0;
    rc = refresh_trust_record(keyblock, 1, &modified);
    // -1 is not a failure here: the key has no record yet, so one is inserted. Setting modified
    // before the result is known does no harm, because rc is tested first when the outcome is
    // logged.
    if (rc == -1) {
        rc = insert_trust_record(keyblock->pkt->pkt.public_key);
        modified = 1;
    }
    if (rc)
        log_error("%s: update failed: %s\n", name, error_string(rc));
    else if (modified)
        log_info("%s: updated\n", name);
    else
        log_info("%s: okay\n", name);
    kbnode_release_all(keyblock);
}

// Goes through the database by record number, not through the keyrings, so a keyring key without a
// dir record is not noticed here; run_update_trustdb inserts those.
void check_all(int recheck)
{
    unsigned long count = 0, skip_count = 0, err_count = 0, upd_count = 0;
    tdbio_group_commits(1);
    // Every record is visited; one that cannot be read is reported and
    // passed over, so that a damaged database is still gone through.
    for (uint32_t recnum = 0; recnum < tdbio_record_count(); recnum++) {
        TrustRecord drec;
        int rc = tdbio_get_record(recnum, &drec, 0);
        // -1 ends the walk, while any other read error only moves on to the next record. The break
        // still reaches the closing tdbio_group_commits(0) below.
        if (rc == -1) break;
        if (rc || drec.rectype != RECTYPE_DIR) continue;
        count++;
        if (!drec.r.dir.key_list) {
            log_info("lid %lu: dir record w/o key - skipped\n", (unsigned long)recnum);
            skip_count++;
        } else {
            TrustRecord krec;
            // The dir record holds no fingerprint of its own here; it comes from the first key
            // record in its list and is what finds the keyblock in the keyring.
            read_trust_record(drec.r.dir.key_list, &krec, RECTYPE_KEY);
            KeyblockNode *keyblock;
            rc = get_keyblock_by_fpr(&keyblock, krec.r.key.fingerprint, krec.r.key.fpr_length);
            if (rc) {
                log_error("lid %lu: keyblock not found: %s\n", (unsigned long)recnum,
                          error_string(rc));
                skip_count++;
            } else {
                int modified = 0;
                // The keyblock comes from the keyring, so it is tied to this dir record by number
                // before the refresh.
                keyblock->pkt->pkt.public_key->local_id = recnum;
                rc = refresh_trust_record(keyblock, recheck, &modified);
                // The dir record is known to exist, so even -1 counts as an error here and leads
                // to no insertion.
                if (rc) {
                    log_error("lid %lu: update failed: %s\n", (unsigned long)recnum,
                              error_string(rc));
                    err_count++;
                } else if (modified) {
                    if (settings.verbose) log_info("lid %lu: updated\n", (unsigned long)recnum);
                    upd_count++;
                } else if (settings.verbose > 1) {
                    log_info("lid %lu: okay\n", (unsigned long)recnum);
                }
                kbnode_release_all(keyblock);
            }
        }
        // Records other than dir records have already left the loop body, so the message comes
        // once at 100 keys and once at 200, not again for each record in between.
        if (!(count % 100)) log_info("%lu keys so far processed\n", count);
    }
    // Ends the grouping begun before the loop. Its result covers the grouped writes, so a failure
    // is treated as fatal for the database and not as a problem of one key.
    int rc = tdbio_group_commits(0);
    if (rc) {
        log_error("trustdb: sync failed: %s\n", error_string(rc));
        trustdb_corrupted();
    }
    log_info("%lu keys processed\n", count);
    if (skip_count) log_info("\t%lu keys skipped\n", skip_count);
    if (err_count) log_info("\t%lu keys with errors\n", err_count);
    if (upd_count) log_info("\t%lu keys updated\n", upd_count);
}

} // namespace

// A null name checks all records with recheck 0, "*" checks them all with recheck 1, and any other
// name checks that key alone.
void run_check_trustdb(const char *name)
{
    if (name && std::strcmp(name, "*"))
        check_one_name(name);
    else
        check_all(name != nullptr);
}

// Goes through the public keyrings, refreshing the record of each key and inserting one where none
// exists. Opening, stepping and closing the enumeration share kbpos.
void run_update_trustdb()
{
    unsigned long count = 0, err_count = 0, upd_count = 0, new_count = 0;
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    KeyblockNode *keyblock = nullptr;
    tdbio_group_commits(1);
    int rc = enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &kbpos, &keyblock);
    if (!rc) {
        while (!(rc = enum_keyblocks(KEYBLOCKS_NEXT, &kbpos, &keyblock))) {
            int modified = 0;
            // pk points into the keyblock, so each use of it has to come before
            // kbnode_release_all.
            PublicKey *pk = keyblock->pkt->pkt.public_key;
            rc = refresh_trust_record(keyblock, 1, &modified);
            if (rc == -1) {
                rc = insert_trust_record(pk);
                if (!rc) {
                    if (settings.verbose)
                        log_info("lid %lu: inserted\n", (unsigned long)pk->local_id);
                    // An insertion can fail before or after the key got its number; a local_id of
                    // 0 means there is none to show, hence the "lid ?" message below.
                    new_count++;
                } else if (pk->local_id) {
                    log_error("lid %lu: insert failed: %s\n", (unsigned long)pk->local_id,
                              error_string(rc));
                    err_count++;
                } else {
                    log_error("lid ?: insert failed: %s\n", error_string(rc));
                    err_count++;
                }
            } else if (rc) {
                log_error("lid %lu: update failed: %s\n", (unsigned long)pk->local_id,
                          error_string(rc));
                err_count++;
            } else if (modified) {
                if (settings.verbose) log_info("lid %lu: updated\n", (unsigned long)pk->local_id);
                upd_count++;
            } else if (settings.verbose > 1) {
                log_info("lid %lu: okay\n", (unsigned long)pk->local_id);
            }
            kbnode_release_all(keyblock);
            // The same pointer is passed to the next enumeration step and to the close, so it must
            // not keep pointing at the released keyblock.
            keyblock = nullptr;
            if (!(++count % 100)) log_info("%lu keys so far processed\n", count);
        }
    }
    // -1 is the normal end of the enumeration. Errors of single keys never arrive here, because
    // the loop condition overwrites rc; what remains is a failed open or a failed step.
    if (rc && rc != -1) log_error("enumerate keyblocks failed: %s\n", error_string(rc));
    enum_keyblocks(KEYBLOCKS_CLOSE, &kbpos, &keyblock);
    rc = tdbio_group_commits(0);
    if (rc) {
        log_error("trustdb: sync failed: %s\n", error_string(rc));
        trustdb_corrupted();
    }
    log_info("%lu keys processed\n", count);
    if (err_count) log_info("\t%lu keys with errors\n", err_count);
    if (upd_count) log_info("\t%lu keys updated\n", upd_count);
    if (new_count) log_info("\t%lu keys inserted\n", new_count);
}
