// Key lookup: finds public keys in the registered keyrings by key id, by
// a name the user typed (user id text, mail address, key id, fingerprint)
// or by fingerprint, picks the key of a keyblock that answers the request
// (primary key or a subkey fit for the requested use) and completes it
// with the expiry of its newest self-signature. Three process-wide caches
// spare repeated keyring scans: public keys by key id, key ids known to be
// missing, and user ids by key id. The secret-key side offers the same
// lookups on the secret keyrings, without caches.
//
// Key ids are two 32-bit words, high word first. Lookups return 0 or one of
// the error codes of util/errors.h.
#pragma once

#include "packet/packet.h"

#include <cstddef>
#include <cstdint>

struct KeyblockNode;
struct KeyblockPos;

// How a name is matched (classify_name). 0 is an invalid name.
enum {
    LKUP_EXACT = 1,      // "=text": the whole user id, case-sensitive
    LKUP_SUBSTR = 2,     // "*text" or plain text: a substring, letters without case
    LKUP_MAIL = 3,       // "<address>": the address part of the user id, exactly
    LKUP_MAIL_PART = 4,  // "@text": a substring of the address part, without case
    LKUP_MAIL_END = 5,   // ".text": never matches
    LKUP_SHORT_KID = 10, // 8 hex digits: the low word of the key id
    LKUP_LONG_KID = 11,  // 16 hex digits: both words
    LKUP_FIRST = 15,     // the first key of the first keyblock (internal)
    LKUP_FPR16 = 16,     // 32 hex digits: a 16-octet fingerprint
    LKUP_FPR20 = 20,     // 40 hex digits: a 20-octet fingerprint
};

// The modes that match the text of a user id (LKUP_EXACT to LKUP_MAIL_END),
// as against a key id or fingerprint.
inline bool is_user_id_mode(int mode)
{
    return mode < LKUP_SHORT_KID;
}

// ---- Names ----

// The lookup mode of a name (leading white space skipped), or 0 when it is
// invalid. For the key-id forms the key id goes to keyid[2] (high word 0
// for a short one), for the fingerprint forms the octets to fprint (room
// for 20); *ret_text is set to the text a name mode matches (the name
// after its prefix; "<...>" keeps its brackets). Each output may be null.
int classify_name(const char *name, uint32_t *keyid, uint8_t *fprint, const char **ret_text);
// 0 when the user id of uidlen octets matches the name in that mode
// (1 to 5), else nonzero.
int compare_name(const char *uid, size_t uidlen, const char *name, int mode);

// ---- Public keys ----
//
// The caller passes a zeroed record (or none where allowed). A nonzero
// pubkey_algo in it restricts the match to that algorithm, a nonzero
// pubkey_usage asks for a key fit for that use (1 signing, 2 encryption).

// An open lookup by name, continued with get_public_key_next.
struct LookupContext;

// By long key id, primary or subkey, through the caches. 0, or
// VEKERR_PUBLIC_KEY_NOT_FOUND whatever went wrong. A null pk is allowed.
int get_public_key(PublicKey *pk, const uint32_t *keyid);
// By a user-supplied name; the primary key is handed out unless a usage
// asks for a subkey. With ret_kb the caller gets the whole keyblock and
// releases it; with ret_ctx the search stays open for get_public_key_next
// and must be closed with get_public_key_end. pk may be null.
int get_public_key_by_name(LookupContext **ret_ctx, PublicKey *pk, const char *name,
                           KeyblockNode **ret_kb);
// The next keyblock matching the name of the context.
int get_public_key_next(LookupContext *ctx, PublicKey *pk, KeyblockNode **ret_kb);
// Ends the search and frees the context; null is allowed.
void get_public_key_end(LookupContext *ctx);
// By a 16- or 20-octet fingerprint (VEKERR_GENERAL for another length).
int get_public_key_by_fpr(PublicKey *pk, const uint8_t *fprint, size_t fprint_len);
// The same, handing out the whole keyblock, which the caller releases.
int get_keyblock_by_fpr(KeyblockNode **ret_root, const uint8_t *fprint, size_t fprint_len);

// The stored public keyblock holding a key (primary or subkey) with this
// long key id, read for a change together with its position: 0 with both
// (the caller releases the keyblock), VEKERR_PUBLIC_KEY_NOT_FOUND, or an
// error code. No cache is asked; the index of the keyring files answers
// when it can, so that a key that is not there costs no walk.
int get_keyblock_for_change(const uint32_t *keyid, KeyblockNode **ret_root, KeyblockPos *ret_pos);

// New strings naming the key: "%08lX %.*s" (low word and user id),
// "%08lX%08lX %.*s", or the user id octets alone (not terminated, length
// in *rn). Unknown keys give "%08lX [?]", "%08lX%08lX [?]" and
// "[User id not found]". The caller frees them.
char *user_id_text_short(const uint32_t *keyid);
char *user_id_text_long(const uint32_t *keyid);
char *get_user_id_octets(const uint32_t *keyid, size_t *rn);

// Frees the public-key and unknown-key caches and switches both off for
// the rest of the run; used when keyrings are being changed.
void disable_key_caches();
void cache_public_key(PublicKey *pk);
void cache_user_id(const UserId *uid, const uint32_t *keyid);

// Sets the expiry date of every v4 key of the keyblock (public or secret,
// primary or subkey) from its newest self-signature.
void merge_self_sig_expiry(KeyblockNode *keyblock);

// ---- Secret keys ----
//
// The caller passes a zeroed record; pubkey_algo and pubkey_usage act as
// for public keys. 0, VEKERR_SECRET_KEY_NOT_AVAILABLE,
// VEKERR_MALFORMED_USER_ID, or an error of the keyrings.

// By name; a null name takes the --default-key setting, and when that is
// empty too, the first secret key of the first secret keyring. With
// `unprotect` the key is made ready for use (which may ask for the
// passphrase).
int get_secret_key_by_name(SecretKey *sk, const char *name, int unprotect);
// By long key id, primary or subkey, unprotected for use.
int get_secret_key(SecretKey *sk, const uint32_t *keyid);
// By long key id, handing out the primary key of the keyblock, still
// protected.
int get_primary_secret_key(SecretKey *sk, const uint32_t *keyid);
// 0 when a secret key with this key id exists.
int have_secret_key(const uint32_t *keyid);

// Walks the secret key packets of every secret keyring file: each call
// copies the next primary secret key (and secret subkey when with_subkeys)
// into *sk and returns 0; -1 at the end, and on every call after it.
// *context starts null; a call with a null sk ends the walk and frees it.
int enum_secret_keys(void **context, SecretKey *sk, int with_subkeys);

// ---- Test seams ----

// Frees all three caches and switches them on again, and forgets the
// lookup statistics and the index of the keyring files, so that one test program can run several
// cases.
void getkey_test_reset();
// Number of entries in the public-key, unknown-key and user-id caches,
// whether the first two are still on, and the number of key ids in the
// index of the keyring files (0 while it stands aside).
struct getkey_cache_counts {
    unsigned pk_entries, unk_entries, uid_entries;
    int pk_enabled, unk_enabled;
    size_t index_entries;
};
getkey_cache_counts getkey_test_cache_counts();
// Switches the index of the keyring files off (0) or on again (1), so that
// a benchmark can compare with the walk over every keyring.
void getkey_test_use_index(int on);
