// Entry points and queries of subsystems that are not part of the program
// yet. Each command entry point logs that its command is not yet available
// (so the run ends with exit code 2); each query gives its neutral answer.
// Whoever builds the real function deletes its stand-in here and includes
// the real header where this one is included.
#pragma once

#include "util/util.h"

#include <cstdint>

// The trust database.
struct PublicKey;
int init_trustdb(int level, const char *dbname);
void add_trusted_keyid(const char *text);
// Set by start-up before the trust database is opened: the command of the
// run shows trust values (the colon key listings).
extern int trustdb_values_wanted;
// Validity letter of the key and ownertrust letter of a trust record.
int trust_letter_of_key(PublicKey *pk);
int ownertrust_letter_of(uint32_t lid);

// Key management.
int remove_key(const char *name, int secret);
int import_from_file(const char *fname, int fast);
int export_public_keys(strlist users, int rfc2440_only);
int export_secret_keys(strlist users);

// Trust database commands.
void write_ownertrust_list();
void read_ownertrust_list(const char *fname);
void run_update_trustdb();
void run_check_trustdb(const char *name);
void dump_trustdb(const char *name);
void run_list_trust_path(const char *name);
