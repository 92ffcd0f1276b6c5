// Pieces shared by the source files of the trust code above the record file.
#pragma once

#include "trust/trustdb.h"

#include <cstdint>
#include <memory>
#include <vector>

struct Signature;
struct KeyblockNode;

// Ends the run after damage was found: the message, then the advice to
// repair the database, exit code 2.
[[noreturn]] void trustdb_corrupted();

// A walk over linked records, bounded by the number of records in the
// file: a chain longer than that has a cycle.
struct chain_walk {
    uint32_t steps;
    uint32_t limit;
};
void walk_start(chain_walk *w);
// Reads the next record of a chain owned by `owner` (the LID that the
// record's lid field must hold; 0: no owner to check); fatal on damage.
void read_chained(chain_walk *w, uint32_t recnum, TrustRecord *rec, int rectype, uint32_t owner);

// The records of one keyblock's key brought up to date, inside the
// caller's transaction (shared by insert and refresh).
int update_records_of(KeyblockNode *keyblock, TrustRecord *drec, int recheck);

// The certification entries of one user id while its keyblock is gone
// through (trust-certs.cpp). The chain of its signature records is read
// once, at the first certification, and indexed by the certifier's number,
// so that each certification costs a few lookups instead of a walk over a
// chain that a key flooded with certifications makes long. A damaged chain,
// or one naming a record that reading would complain about, is walked for
// every certification instead, so that the damage is met and reported
// where it always was.
class cert_entries
{
  public:
    cert_entries(KeyblockNode *keyblock, KeyblockNode *uidnode, KeyblockNode *last_subkey,
                 const uint32_t *keyid, TrustRecord *drec, TrustRecord *urec, int recheck);
    ~cert_entries();
    cert_entries(const cert_entries &) = delete;
    cert_entries &operator=(const cert_entries &) = delete;
    // Brings the entry of the certifier of `signode` (a certification of
    // the user id, or with `revoke` its revocation) up to date, making it
    // when there is none; every later duplicate of it goes.
    void update(KeyblockNode *signode, int revoke);

    struct state;

  private:
    std::unique_ptr<state> st;
};
// Checks the certifications that the new key `owner_lid` made on the keys
// of its former shadow directory's hint list, then frees the list.
void resolve_hints(uint32_t hint_list, uint32_t owner_lid);

// The key id of a key record's fingerprint.
void keyid_of_key_record(const TrustRecord *krec, uint32_t *keyid);

// The cached validities depend on ownertrust, the ultimately trusted keys
// and every key's records: changes mark them stale (trustdb.cpp).
void mark_validity_cache_stale();
