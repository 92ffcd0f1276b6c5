// What the files of the import share: the state of one import run, the
// pending keys of its open batch, and the steps of checking, cleaning and
// merging a keyblock.
#pragma once

#include "keys/import.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The counters of one input. Each is reported by its own line of the
// statistics block when it is not zero.
struct import_stats {
    unsigned long count; // blocks processed
    unsigned long keys_without_uid;
    unsigned long keys_imported;
    unsigned long rsa_imported;
    unsigned long keys_unchanged;
    unsigned long uids_added;
    unsigned long subkeys_added;
    unsigned long sigs_added;
    unsigned long revocations_added;
    unsigned long secret_keys_read;
    unsigned long secret_keys_imported;
    unsigned long secret_keys_unchanged;
};

void add_import_stats(import_stats *to, const import_stats &from);

// A key the open batch has touched: the keyblock it will store (or found
// stored and left alone), where it is stored, and what the trust database
// step is to do with it afterwards.
struct pending_key {
    KeyblockNode *kb; // owned
    KeyblockPos pos;  // the resource; for a stored keyblock the position it was read from
    int secret;
    int is_new;  // to be inserted
    int changed; // a stored keyblock to be replaced by kb
    int merged;  // something was merged into it
    int trust;   // the trust database step is to be run for it
};

// A message of the batch that tells of a change to be written, with what
// it counts: it is let out, and counted, only when the keyring it speaks
// of has been written.
struct import_claim {
    int resource;
    size_t begin, end; // in the held log
    import_stats delta;
};

// One input being imported.
struct import_run {
    const char *fname; // display name
    int fast;
    import_filter_fn filter;
    void *filter_opaque;
    import_stats stats; // everything that came true

    // The open batch: the keyrings' locks are held and the log is held.
    KeyblockBatch *batch;
    std::vector<pending_key *> keys; // in the order they were met
    // Public keyblocks by the key ids of all their keys, secret keyblocks
    // by those of their keys.
    std::unordered_map<uint64_t, std::vector<pending_key *>> public_by_keyid, secret_by_keyid;
    std::vector<import_claim> claims;
    size_t blocks_in_batch;
    // The claim being written (begin_claim / end_claim).
    import_claim open_claim;
    // Set when the trust database step failed: no further step is tried.
    int trust_failed;
};

inline uint64_t keyid_key(const uint32_t *keyid)
{
    return static_cast<uint64_t>(keyid[0]) << 32 | keyid[1];
}

// Opens a batch when none is open: takes the keyrings' locks and holds the
// log. Keys are read and looked up only inside a batch.
void open_batch(import_run *r);
// Writes the batch and ends it (see import.cpp): 0 or the write error.
int close_batch(import_run *r);

// Claims: the message(s) logged between the two calls tell of a change to
// the resource; `delta` is what they count.
void begin_claim(import_run *r, int resource);
void end_claim(import_run *r, const import_stats &delta);

// The pending key holding a public (or secret) key with this key id, and
// that key's node; null when the batch has none.
pending_key *find_pending(import_run *r, const uint32_t *keyid, int secret, KeyblockNode **node);
// Makes a pending key of the keyblock (taken over) and files it under the
// key ids of its keys.
pending_key *add_pending(import_run *r, KeyblockNode *kb, const KeyblockPos *pos, int secret);
// Files a pending key under the key ids of keys added to it since.
void index_pending(import_run *r, pending_key *pk);

// ---- The handlers of the three kinds of block (import-key.cpp) ----
// Each returns 0 to go on with the next block, or an error code that ends
// the import of the input. They may take the keyblock over (then *kb is
// set to null).
int import_one(import_run *r, KeyblockNode **kb);
int import_secret_one(import_run *r, KeyblockNode **kb);
int import_revocation(import_run *r, KeyblockNode **kb);

// ---- Checking and cleaning (import-check.cpp) ----

// Node marks while self-signatures are checked (on user ids and subkeys)
// and while merging (on every node).
enum {
    NODE_GOOD_SELFSIG = 1, // a self-signature for it verified
    NODE_BAD_SELFSIG = 2,  // one failed
    NODE_TAKEN = 1,        // merging: taken over
    NODE_DROP_SIG = 4,     // a signature that failed its check: removed when cleaning
};
// Checks the self-signatures and subkey bindings, marking the nodes; 0, or
// -1 when the key is to be skipped.
int check_self_signatures(import_run *r, KeyblockNode *keyblock, const uint32_t *keyid);
// Removes what did not check out; returns the number of valid user ids.
int drop_invalid_parts(import_run *r, KeyblockNode **keyblock, const uint32_t *keyid);

// ---- Merging (import-merge.cpp) ----

struct merge_counts {
    int uids, sigs, subkeys, revocations;
};
// Merges what the new keyblock has and ours lacks into ours, which is
// stored in `resource`: 0 or an error (ours may then be half merged: merge
// into a copy). The flags of both must be clear.
int merge_keyblocks(import_run *r, KeyblockNode *ours, KeyblockNode *newkb, const uint32_t *keyid,
                    merge_counts *counts, int resource);
// A deep copy of a packet of a keyblock, and of a whole keyblock.
Packet *copy_keyblock_packet(const Packet *pkt);
KeyblockNode *copy_keyblock(KeyblockNode *root);
