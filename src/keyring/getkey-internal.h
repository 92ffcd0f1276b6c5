// What the lookup engine and the caches share inside keyring/getkey.
#pragma once

#include "cipher/pubkey.h"
#include "keyring/getkey.h"
#include "packet/packet.h"

#include <cstddef>
#include <cstdint>

inline bool is_public_key_node(const KeyblockNode *k)
{
    return k->pkt->pkttype == PKT_PUBLIC_KEY || k->pkt->pkttype == PKT_PUBLIC_SUBKEY;
}

inline bool is_secret_key_node(const KeyblockNode *k)
{
    return k->pkt->pkttype == PKT_SECRET_KEY || k->pkt->pkttype == PKT_SECRET_SUBKEY;
}

// What a lookup asks for: how the name is matched and what it holds, and
// whether the primary key is handed out.
struct key_request {
    int mode; // an LKUP_ value
    uint32_t keyid[2];
    const char *name; // text of the name modes
    uint8_t fprint[MAX_FINGERPRINT_LEN];
    int primary; // hand out the primary key unless a usage asks otherwise
};

// The kind of keyblock a lookup searches: public or secret keys, with the
// texts each kind reports in.
struct key_kind {
    int primary_type; // PKT_PUBLIC_KEY or PKT_SECRET_KEY
    bool (*is_key_node)(const KeyblockNode *k);
    const char *no_key_for_user_id; // no key of a matching user id fits
    bool names_rsa;                 // says so when an RSA key was asked for
    // Cache debugging: the name of the request's trace line, the indent of
    // the line of each key id the walk passes, and whether each fingerprint
    // is traced too.
    const char *trace_name;
    int trace_indent;
    bool traces_fingerprints;
};
extern const key_kind public_keys, secret_keys;

// The key node of the keyblock (which must begin with a primary key of
// that kind) that answers the request, or null. For the name modes the
// user id it was found through goes to *ret_uid, and the user id goes into
// the user-id cache under the key's id, as the key-id modes put the
// keyblock's first user id there.
KeyblockNode *find_key_node(const key_kind &kind, const key_request *req, KeyblockNode *keyblock,
                            int req_algo, int req_usage, KeyblockNode **ret_uid);

// A key of this algorithm answers a request for req_algo (0: any).
inline bool algo_fits(int req_algo, int algo)
{
    return !req_algo || req_algo == algo;
}

// A key of this algorithm can do what req_usage asks (0: nothing).
inline bool usage_fits(int req_usage, int algo)
{
    return !req_usage || !pubkey_check_usage(algo, static_cast<unsigned>(req_usage));
}

// The key id matches the one asked for: the low word, and in the long form
// the high word too.
inline bool keyid_matches(int mode, const uint32_t *want, const uint32_t *have)
{
    return have[1] == want[1] && (mode == LKUP_SHORT_KID || have[0] == want[0]);
}

// Puts the keyblock's first user id into the user-id cache under keyid;
// the error "No userid for key" when it has none.
void cache_first_user_id(KeyblockNode *keyblock, const uint32_t *keyid);

// The cached public key with this key id, or null.
const PublicKey *pk_cache_find(const uint32_t *keyid);
// False once the public-key cache takes no more keys.
bool pk_cache_open();
// True when a lookup of this key id failed before.
bool unk_cache_has(const uint32_t *keyid);
// Remembers a failed lookup, while that cache is on.
void unk_cache_add(const uint32_t *keyid);
// The cached user id of the key, its length in *rn; null when none.
const char *uid_cache_find(const uint32_t *keyid, size_t *rn);

struct KeyblockPos;
// The keyblocks of the keyring files that hold a key with this key id (the
// low word only when short_kid), in keyring order, as positions to read
// and the keyblocks' numbers in the index (for keyid_index_memo): 0 with
// new arrays the caller frees, -1 when no keyring file holds it, -2 when
// the index cannot answer (a resource is not a keyring file, or a file
// could not be read through) and the resources must be walked.
int keyid_index_candidates(const uint32_t *keyid, int short_kid, KeyblockPos **ret,
                           uint32_t **ret_blocks, size_t *nret);

// What a lookup by key id takes from a keyblock, kept by the index once the
// keyblock was read through it without a word said, so that a keyring is
// read and parsed once per run and not once per lookup. The index forgets
// it with everything else when a keyring file changes.
struct keyblock_memo {
    struct key {
        uint32_t keyid[2];
        int algo;
        // The key as a lookup hands it out (expiry merged from its
        // self-signatures); null until a lookup has taken it.
        PublicKey *pk;
    };
    key *keys; // the keyblock's public keys and subkeys, in order
    int nkeys;
    UserId *uid; // a copy of the keyblock's first user id, or null
};
// Reads keyblock `block` (a number keyid_index_candidates gave) from the
// file the index was made from, with the reader of the resources but
// without their extra passes: 0 with the keyblock, or -2 when the read
// through the resources must be done (it would have something to say, or
// the file cannot be read here).
int keyid_index_read(uint32_t block, KeyblockNode **ret_root);
// The memo of keyblock `block` (a number keyid_index_candidates gave), or
// null when there is none; with `create`, a new empty one is made then.
keyblock_memo *keyid_index_memo(uint32_t block, bool create);
void keyid_index_reset();
// Key ids in the index while it answers, else 0.
size_t keyid_index_size();

// Counts one lookup in mode `mode` with its result, when the statistics
// are being kept.
void lookup_stats_count(int mode, int rc);
void lookup_stats_reset();
