// Keyserver transfer over HKP: --send-keys posts armored public keys to the
// keyserver named with --keyserver, and signature checking fetches a
// missing key from it by key ID.
#pragma once

#include "util/util.h"

#include <cstddef>
#include <cstdint>

struct iobuf;

enum {
    HKP_PORT = 11371,
    // Keys fetched in one run: a message naming many unknown signers must
    // not turn into as many requests.
    HKP_MAX_FETCHES = 5,
    // The body of a fetch, and the part of an upload's answer that is read.
    HKP_MAX_KEYS_BODY = 16 * 1024 * 1024,
    HKP_MAX_REPLY_BODY = 64 * 1024,
    // The reason of a rejected upload, as shown.
    HKP_MAX_REASON = 200,
};

// --send-keys: sends the public keys of the users (every public key when the
// list is empty, after a confirmation) to the keyserver. -1 when no
// keyserver is configured, else 0 or an error code (already reported).
int hkp_send_keys(strlist users);

// Fetches the key with the 64-bit key ID (high word first) from the
// keyserver and imports it (not fast: the trust database learns of it).
// Only a public keyblock whose primary key or a subkey has the key ID is
// imported, as the import reads the blocks (also those inside compressed
// data). -1 when no keyserver is configured, else 0 or an error code. Each
// key ID is asked for at most once per run, at most HKP_MAX_FETCHES keys
// are asked for, and none after a network failure.
int hkp_fetch_key(const uint32_t *keyid);

// The request of hkp_fetch_key: asks the keyserver for the key and returns
// in *ret_keys a written memory stream holding, as binary packets, the
// keyblocks of the answer that carry the key ID. 0, or an error code with
// *ret_keys null.
int hkp_ask_import(const uint32_t *keyid, iobuf **ret_keys);

// Imports the binary keyblocks of a fetch (as hkp_ask_import returns them):
// each block is checked as the import reads it, and only a public keyblock
// whose primary key or a subkey has the 64-bit key ID is stored; the rest is
// reported as "key %08lX: not the requested key - skipped". `fast` leaves
// the trust database alone. 0, with *kept the number of blocks let in, or
// an error code.
int hkp_import_fetched(const uint8_t *data, size_t n, const uint32_t *keyid, int fast,
                       int *kept);

// Writes to `out` each public keyblock of the n bytes of key material
// (armored, also inside other text, or binary) whose primary key or one of
// whose subkeys has the 64-bit key ID; every other keyblock is reported as
// "key %08lX: not the requested key - skipped". Returns the number written.
int hkp_select_keyblocks(const uint8_t *data, size_t n, const uint32_t *keyid, iobuf *out);

// Output filter: URL-form-encodes what is written through it.
int urlencode_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);

// The export that --send-keys sends: export_public_keys_to. A test driver
// points it elsewhere to send what the export would never write.
extern int (*hkp_export_fn)(iobuf *out, strlist users, int rfc2440_only);
