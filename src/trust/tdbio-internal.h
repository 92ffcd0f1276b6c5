// Pieces of the trust database file shared by its source files only.
#pragma once

#include <cstddef>
#include <cstdint>

// The first record of the key table and of the shadow-directory table,
// each made when it is first needed; 0 when it could not be made.
uint32_t tdbio_key_hash_table();
uint32_t tdbio_sdir_hash_table();
// Forgets what the hash-table code remembers about the open file.
void tdbio_hash_reset();
// Told of every change to a record's octets made through the cache.
void tdbio_hash_note_write(uint32_t recnum, const uint8_t *data);
// The number of records one transaction may change (0: the default).
void tdbio_set_txn_limit(size_t n);
