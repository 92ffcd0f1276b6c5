// The trust database as the rest of the program uses it: opening it at the
// level a command needs, the validity and ownertrust letters of the key
// listings, and the trust database commands.
#pragma once

#include <cstdint>

struct PublicKey;
struct KeyblockNode;

// Stand-in until the trust record file exists: the record of a key's
// directory, as the import's trust step passes it around.
struct TrustRecord {
    uint32_t recnum;
};

// Opens the trust database named `dbname` (the default file when null) at
// `level`: 0 chooses the file, 1 also creates it and loads the trusted
// keys. 0, or an error code.
int init_trustdb(int level, const char *dbname);
// Adds the key named by a --trusted-key argument to the trusted keys.
void add_trusted_keyid(const char *text);
// Set by start-up before the trust database is opened: the command of the
// run shows trust values (the colon key listings).
extern int trustdb_values_wanted;
// Validity letter of the key and ownertrust letter of a trust record.
int trust_letter_of_key(PublicKey *pk);
int ownertrust_letter_of(uint32_t lid);

// The trust database commands: --export-ownertrust, --import-ownertrust,
// --update-trustdb, --check-trustdb, --list-trustdb, --list-trust-path.
void write_ownertrust_list();
void read_ownertrust_list(const char *fname);
void run_update_trustdb();
void run_check_trustdb(const char *name);
void dump_trustdb(const char *name);
void run_list_trust_path(const char *name);

// The records of keys, as the import brings keys in: the key's directory
// record (0, -1 when not in the database, or an error code); the records
// of a key not in the database created; the records of the keyblock's key
// brought up to date (-1 when not in the database); the checked flags of
// the key's directory cleared.
int get_dir_record(PublicKey *pk, TrustRecord *rec);
int insert_trust_record(PublicKey *pk);
int refresh_trust_record(KeyblockNode *keyblock, int recheck, int *modified);
int clear_checked_flags(PublicKey *pk);
