// The trust database file: fixed-size records of 40 octets, big-endian
// integers, record 0 the version record. This layer owns the file format,
// the record cache with its transactions, allocation and the free list, the
// two hash tables (keys by fingerprint, shadow directories by key id), the
// searches and the one-line record dump.
//
// Durability. Changes stay in the cache until a sync point. A sync point
// first copies the file's original octets of every record it will overwrite
// into the rollback journal "<name>-journal" (with the file length they
// belong to) and makes the journal durable, then writes the records in
// place, makes the file durable and voids the journal. Whoever opens the
// file next, under the lock, rolls a journal that is still valid back. So
// the file always holds the state of one sync point, whatever stops a run.
//
// Locking. A run that may write holds the lock of the file exclusively from
// its first access to its exit; a read-only run holds it shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct PublicKey;

enum {
    TRUST_RECORD_LEN = 40,
    SIGS_PER_RECORD = 6,
    ITEMS_PER_HTBL_RECORD = 9,
    ITEMS_PER_HLST_RECORD = 6,
    ITEMS_PER_PREF_RECORD = 30,
    // One table level: 29 records of 9 slots (the first 256 slots are used).
    HTBL_RECORDS_PER_LEVEL = 29,

    RECTYPE_BLANK = 0,
    RECTYPE_VER = 1,
    RECTYPE_DIR = 2,
    RECTYPE_KEY = 3,
    RECTYPE_UID = 4,
    RECTYPE_PREF = 5,
    RECTYPE_SIG = 6,
    RECTYPE_SDIR = 8,
    RECTYPE_CACH = 9,
    RECTYPE_HTBL = 10,
    RECTYPE_HLST = 11,
    RECTYPE_FREE = 254,

    // Directory flags.
    DIRF_CHECKED = 0x01,
    DIRF_VALID = 0x02,
    DIRF_EXPIRED = 0x04,
    DIRF_REVOKED = 0x08,
    DIRF_VALVALID = 0x10, // `validity` holds a computed level
    // Key flags.
    KEYF_CHECKED = 0x01,
    KEYF_VALID = 0x02,
    KEYF_EXPIRED = 0x04,
    KEYF_REVOKED = 0x08,
    // User-id flags.
    UIDF_CHECKED = 0x01,
    UIDF_VALID = 0x02,
    UIDF_REVOKED = 0x08,
    // Signature entry flags.
    SIGF_CHECKED = 0x01,
    SIGF_VALID = 0x02,
    SIGF_EXPIRED = 0x04,
    SIGF_REVOKED = 0x08,
    SIGF_NOPUBKEY = 0x80,

    // Preference kinds.
    PREFTYPE_SYM = 1,
    PREFTYPE_HASH = 2,
    PREFTYPE_COMPR = 3,
};

// A decoded record: its type, its own number and the type's fields.
struct TrustRecord {
    int rectype;
    uint32_t recnum;
    union {
        struct {
            int version;
            uint8_t marginals_needed;
            uint8_t completes_needed;
            uint8_t max_cert_depth;
            uint32_t created;
            uint32_t reserved[2]; // never set here; carried over on rewrites
            uint32_t key_hash_table;
            uint32_t first_free;
            uint32_t sdir_hash_table;
        } ver;
        struct {
            uint32_t next;
        } free;
        struct {
            uint32_t lid;
            uint32_t key_list;
            uint32_t uid_list;
            uint32_t cache_rec;
            uint8_t ownertrust;
            uint8_t flags;
            uint8_t validity;
        } dir;
        struct {
            uint32_t lid;
            uint32_t next;
            uint8_t flags;
            uint8_t pubkey_algo;
            uint8_t fpr_length;
            uint8_t fingerprint[20];
        } key;
        struct {
            uint32_t lid;
            uint32_t next;
            uint32_t pref_list;
            uint32_t sig_list;
            uint8_t flags;
            uint8_t name_hash[20];
        } uid;
        struct {
            uint32_t lid;
            uint32_t next;
            uint8_t data[ITEMS_PER_PREF_RECORD];
        } pref;
        struct {
            uint32_t lid;
            uint32_t next;
            struct {
                uint32_t lid;
                uint8_t flag;
            } sig[SIGS_PER_RECORD];
        } sig;
        struct {
            uint32_t lid;
            uint32_t keyid[2];
            uint8_t pubkey_algo;
            uint32_t hint_list;
        } sdir;
        struct {
            uint32_t lid;
            uint8_t block_hash[20];
            uint8_t trust_level;
        } cache;
        struct {
            uint32_t slot[ITEMS_PER_HTBL_RECORD];
        } htbl;
        struct {
            uint32_t next;
            uint32_t slot[ITEMS_PER_HLST_RECORD];
        } hlst;
    } r;
};

// ---- The file ----

// Chooses the file: `name`, or "trustdb.srl" in the home directory. With
// `create` a missing file is made (and a missing home directory named
// ".sarlo"). 0 or VEKERR_TRUSTDB.
int tdbio_select_file(const char *name, int create);
const char *tdbio_file_name();
// Open the file for reading only, under the shared lock: for runs that
// never write. Set before the first access.
void tdbio_set_read_only(int on);
// 1 when the file is open (or will be opened) for reading only.
int tdbio_is_read_only();
// Number of records in the file, counting those allocated but not yet
// synced; opens the file.
uint32_t tdbio_record_count();

// ---- Records: 0, -1 at the end of the file, or an error code ----

int tdbio_get_record(uint32_t recnum, TrustRecord *rec, int expected_type);
int tdbio_write_record(TrustRecord *rec);
int tdbio_free_record(uint32_t recnum);
// A fresh record number, or 0 when none could be had (an error was logged).
uint32_t tdbio_alloc_record();

// ---- Cache, transactions and sync points ----

// Ends the current unit of changes: outside a group of commits this is a
// sync point; inside one a sync point comes every few hundred commits or
// about a second. An internal error inside a transaction.
int tdbio_flush();
int tdbio_has_unwritten();
int tdbio_begin_txn();
int tdbio_commit_txn();
int tdbio_cancel_txn();
int tdbio_in_txn();
// 1 when the open transaction changed a record.
int tdbio_txn_changed();
// Makes every committed change durable now.
int tdbio_sync();
// Bulk loops group their commits (on = 1) and end the group (on = 0, which
// is a sync point). Everything but ownertrust can be rebuilt from the
// keyrings, so a crash loses at most the last group's work.
int tdbio_group_commits(int on);

int tdbio_options_match();

// ---- Searches: 0 found, -1 not found, or an error code ----

int tdbio_search_dir_by_key(PublicKey *pk, TrustRecord *rec);
int tdbio_search_dir_by_fingerprint(const uint8_t *fingerprint, size_t fpr_length, int pubkey_algo,
                                    TrustRecord *rec);
int tdbio_search_shadow_dir(const uint32_t *keyid, int pubkey_algo, TrustRecord *rec);

// ---- Hash tables ----

// `match` must accept only records entered under `key` (as the key and
// shadow-directory searches do): a search reads only the records of a long
// hash list that were entered under its key.
int upd_hashtable(uint32_t table, const uint8_t *key, int keylen, uint32_t newrecnum);
int lookup_hashtable(uint32_t table, const uint8_t *key, size_t keylen,
                     int (*match)(const void *, const TrustRecord *), const void *match_data,
                     TrustRecord *rec);

// ---- Dump ----

void tdbio_print_record(const TrustRecord *rec, FILE *fp);
// Prints the record that `rec` names as an error of the walk: "trust
// database error" after a message naming the damage.
int tdbio_walk_error(const char *what, uint32_t recnum);

// ---- Codec (exposed for the fuzz target and the tests) ----

// Decodes 40 octets read at recnum; 0 or VEKERR_TRUSTDB after the message.
int tdbio_decode_record(const uint8_t *buf, uint32_t recnum, TrustRecord *rec);
// Encodes the record; 0, or VEKERR_TRUSTDB for a record that cannot be
// written (a misuse by the caller).
int tdbio_encode_record(const TrustRecord *rec, uint8_t *buf);

// ---- Test seams ----

// Faults of the physical writes (journal writes, record writes, truncations
// and syncs of both files, counted from 1): at write n the process ends
// with SIGKILL (mode 1) or the write fails with ENOSPC (mode 2); 0 never.
void tdbio_test_fault_at(unsigned n, int mode);
// Physical writes done so far.
unsigned tdbio_test_write_count();
// Closes the file and forgets everything, so that one test program can open
// several databases.
void tdbio_test_reset();
// With on, every search and entry walks the whole hash list instead of
// using its mirror: the tests compare the two.
void tdbio_test_scan_hash_lists(int on);
