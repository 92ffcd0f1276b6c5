// The trust database seen from the rest of the program: opening it with the
// user's ultimately trusted keys, the records of keys (insert, refresh,
// check and update runs), validities and ownertrust, certification paths,
// the ownertrust export and import and the database listings.
//
// For the import of keys: after storing or merging a public keyblock,
//   get_dir_record(pk, &rec)   -1: insert_trust_record(pk)
//                              0 and the keyblock changed:
//                                  refresh_trust_record(keyblock, 1, nullptr)
//                              0 otherwise: clear_checked_flags(pk)
// An import of many keys brackets its loop with tdbio_group_commits(1) and
// tdbio_group_commits(0) (tdbio.h), so that it syncs the file every few
// hundred keys instead of once per key. Runs that change the trust
// database hold its lock from their first access on; take it (with any
// trust database call) before taking the lock of a keyring.
#pragma once

#include "trust/tdbio.h"

#include <cstdint>
#include <cstdio>

struct PublicKey;
struct KeyblockNode;

enum {
    TRUST_MASK = 15,
    TRUST_UNKNOWN = 0,
    TRUST_EXPIRED = 1,
    TRUST_UNDEFINED = 2,
    TRUST_NEVER = 3,
    TRUST_MARGINAL = 4,
    TRUST_FULLY = 5,
    TRUST_ULTIMATE = 6,
    TRUST_FLAG_REVOKED = 0x20,
};

// ---- Start-up ----

// Registers a --trusted-key value (a long key id).
void add_trusted_keyid(const char *text);
// Level 0: choose the file, reading only; level 1: choose it, creating it
// when missing, and load the ultimately trusted keys. 0 or an error code.
int init_trustdb(int level, const char *dbname);
// Ends the run's use of the database: brings cached validities up to date
// when something they depend on changed, and syncs. Called on the way out
// of a normal run; 0 or an error (logged).
int finish_trustdb();

// ---- Record access that treats failure as fatal ----

void read_trust_record(uint32_t recnum, TrustRecord *rec, int rectype);
void write_trust_record(TrustRecord *rec);
void free_trust_record(uint32_t recnum);
void flush_trust_db();

// ---- The records of keys ----

// The key's directory record (through its cached LID, else searched by
// fingerprint, which caches the LID): 0, -1 when not in the database, or
// an error code.
int get_dir_record(PublicKey *pk, TrustRecord *rec);
// Creates the records of a key not in the database, in one unit: the key
// must carry no LID. A subkey brings in its primary key. 0 or an error.
int insert_trust_record(PublicKey *pk);
// Brings the records of the keyblock's key up to date; -1 when the key is
// not in the database. *modified (when given) is set when records changed.
int refresh_trust_record(KeyblockNode *keyblock, int recheck, int *modified);
// Clears the checked and cached-validity flags of the key's directory.
int clear_checked_flags(PublicKey *pk);
// After the key was deleted from the keyrings: its records go and its
// directory becomes its shadow directory (trust-forget.cpp). 0 (also when
// it had no records) or an error code.
int forget_trust_record(PublicKey *pk);
// Stores a new ownertrust and makes it durable.
int set_ownertrust(uint32_t lid, unsigned new_trust);

// ---- Commands ----

void run_check_trustdb(const char *name);
void run_update_trustdb();
void run_list_trust_path(const char *name);
void write_ownertrust_list();
void read_ownertrust_list(const char *fname);
void dump_trustdb(const char *name);

// ---- Validity and ownertrust ----

// The key's validity (a trust level, TRUST_FLAG_REVOKED added for a
// revoked key): 0 or an error code.
int check_trust(PublicKey *pk, unsigned *r_trustlevel);
int trust_letter_of_key(PublicKey *pk);
unsigned ownertrust_of(uint32_t lid);
int ownertrust_letter_of(uint32_t lid);
int trust_letter(unsigned value);
uint32_t lid_from_keyblock(KeyblockNode *keyblock);
int lid_to_keyid(uint32_t lid, uint32_t *keyid);
// A copy (m_alloc) of the first preference record of the user id with that
// name hash (the first with preferences when null), or null.
uint8_t *uid_preferences(uint32_t lid, const uint8_t *name_hash, size_t *ret_n);
int algo_in_preferences(uint32_t lid, int preftype, int algo);
// 1 when the LID is one of this run's ultimately trusted keys.
int is_ultimately_trusted(uint32_t lid);

// ---- Certification paths ----

// Enumerates the segments of the key's certification paths, shortest path
// first: the first call (with *context null) starts with the key *lid;
// each call gives the next segment (its LID, ownertrust and validity) and
// returns its index in the path (0 = the key itself), -1 at the end. A call
// with a null lid releases the context.
int next_cert_path(void **context, uint32_t *lid, unsigned *ownertrust, unsigned *validity);
// Prints the current path of the context (to stderr when fp is null);
// with refresh each segment shows its current ownertrust and validity.
void print_cert_path(void *context, FILE *fp, int refresh, uint32_t highlight_lid);
// The certification listing of one key (--list-trustdb NAME).
int print_signatures_of(uint32_t lid);

// ---- Test seams ----

// With on, every certification of a refresh walks its user id's whole
// chain of entries instead of using the index: the tests compare the two.
void trustdb_test_walk_certifications(int on);
// Forgets the trust state of the run (ultimate keys, registered trusted
// keys) and closes the file.
void trustdb_test_reset();
