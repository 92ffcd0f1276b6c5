// Keyblock resources: the table of registered keyrings (keyring files and
// gdbm databases) and positioned access to the keyblocks in them: search,
// read, enumerate, insert, update and delete.
//
// A keyring file is a plain sequence of packets; a keyblock runs from a
// primary key packet to the next one. It is never edited in place: a change
// writes a temporary file beside it, makes it durable and renames it over the
// keyring under the keyring's lock, so the keyring's name always names a
// complete file. A gdbm keyring keeps each keyblock under its fingerprint and
// indexes it by the key ids of its public keys.
#pragma once

#include <cstddef>
#include <cstdint>

struct iobuf;
struct Packet;
struct PublicKey;
struct KeyblockNode;

enum {
    MAX_RESOURCES = 10,
    // Resource types (`rtype`).
    RT_UNKNOWN = 0,
    RT_RING = 1, // keyring file
    RT_GDBM = 2, // gdbm database
    // A gdbm keyblock key: 0x01 and the fingerprint padded to 20 octets.
    GDBM_KEY_LEN = 21,
    KEYBLOCK_ID_LEN = 20,
};

// A position in a keyblock resource. The caller owns it (clear it before
// first use); it holds no allocation outside an enumeration, which must be
// ended with enum_keyblocks(KEYBLOCKS_CLOSE).
struct KeyblockPos {
    int resource;       // index into the resource table
    int rtype;          // RT_RING or RT_GDBM
    uint32_t offset;    // file: offset of the keyblock's first packet; gdbm: enumeration step
    uint32_t count;     // packets the last read of this keyblock consumed
    iobuf *enum_stream; // the open keyring file of an enumeration, else null
    int secret;         // the enumeration covers the secret resources
    uint8_t gdbm_key[GDBM_KEY_LEN]; // gdbm: key of the current keyblock
    Packet *pkt; // file enumeration: the primary key that begins the next keyblock
    int valid;   // offset was set by a successful search
    // The primary key the keyblock at `offset` begins with (a digest of
    // its type, creation time, algorithm and public material), so that a
    // read or a change made later finds the keyblock again when another
    // process has rewritten the keyring meanwhile. Set by a search and by
    // a read; keyblock_pkttype is 0 when nothing is known.
    int keyblock_pkttype;
    uint8_t keyblock_id[KEYBLOCK_ID_LEN];
    // A digest of the stored octets of the keyblock as the last read found
    // them (have_digest is 0 when nothing was read). An update compares it,
    // under the keyring's lock, with what is stored then, and refuses with
    // VEKERR_KEYBLOCK_CHANGED when another change came in between.
    int have_digest;
    uint8_t keyblock_digest[KEYBLOCK_ID_LEN];
};

// ---- Resources ----

// Registers a keyring (a file name, "sarlo-ring:NAME" or "sarlo-gdbm:NAME").
// The first keyring of each kind (public or secret) is created when missing,
// as is a missing home directory named ".sarlo". 0 or an error code.
int register_keyring(const char *name, int force, int secret);
// The file name of the next registered resource of that kind at or after
// index *sequence (which is advanced past it); null when there is none.
const char *enum_keyring_names(int *sequence, int secret);
// The file name of the position's resource.
const char *keyring_name_of(KeyblockPos *kbpos);
// A cleared position on the first resource of that kind (with exactly that
// file name when one is given): 0, or -1 when there is none.
int get_keyring_handle(const char *fname, int secret, KeyblockPos *kbpos);

// Opens a keyring file for reading. Only a regular file is a keyring: a
// FIFO would block the open or the read for ever, and no device or
// directory holds one, so anything else is refused without waiting (errno
// EINVAL then). A descriptor or -1, or a stream named by the file or null;
// keyring_open_error() gives the reason of the last refusal ("not a
// regular file", or the system's text).
int open_keyring_fd(const char *fname);
iobuf *open_keyring_stream(const char *fname);
const char *keyring_open_error();

// ---- Finding keyblocks: 0 with the position set, -1 when not found, or an error ----

int find_keyblock_by_name(KeyblockPos *kbpos, const char *username);
int find_keyblock_by_public_key(KeyblockPos *kbpos, PublicKey *pk);
int find_secret_keyblock_by_name(KeyblockPos *kbpos, const char *username);
// Quick lookups only gdbm resources can answer: VEKERR_NOT_SUPPORTED when
// there is no gdbm resource of that kind (and always for a short key id).
int locate_keyblock_by_fpr(KeyblockPos *kbpos, const uint8_t *fpr, int fprlen, int secret);
int locate_keyblock_by_keyid(KeyblockPos *kbpos, const uint32_t *keyid, int shortkid, int secret);

// No locking is done by these two (changes take the keyring's lock
// themselves); they check the position.
int lock_keyblock(KeyblockPos *kbpos);
void unlock_keyblock(KeyblockPos *kbpos);

// ---- Reading ----

// The keyblock at the position: 0 and a new keyblock, -1 when nothing is
// there, or an error code.
int read_keyblock(KeyblockPos *kbpos, KeyblockNode **ret_root);
// The steps of an enumeration of keyblocks.
enum {
    KEYBLOCKS_OPEN_PUBLIC = 0,        // start over all public resources
    KEYBLOCKS_NEXT = 1,               // the next keyblock (-1 after the last)
    KEYBLOCKS_CLOSE = 2,              // end the enumeration
    KEYBLOCKS_OPEN_SECRET = 5,        // start over all secret resources
    KEYBLOCKS_NEXT_WITHOUT_SIGS = 11, // the next keyblock without signature and comment packets
};
// One step (a KEYBLOCKS_ mode) of an enumeration.
int enum_keyblocks(int mode, KeyblockPos *kbpos, KeyblockNode **ret_root);

// ---- Changing ----

// Insert appends the keyblock to the resource; update replaces and delete
// removes the keyblock found at the position by a search or read. An
// update of a keyblock that was read is a read-modify-write: when the
// stored keyblock is no longer what the read found (another run changed
// it), nothing is written and the result is VEKERR_KEYBLOCK_CHANGED, so
// that the caller reads it again and applies its change to that. After a
// successful update the position holds the digest of what was written.
int insert_keyblock(KeyblockPos *kbpos, KeyblockNode *root);
int update_keyblock(KeyblockPos *kbpos, KeyblockNode *root);
int delete_keyblock(KeyblockPos *kbpos);

// ---- Batches of changes ----
//
// Many changes as one: a batch takes the locks of every registered keyring
// (in table order, so that runs holding several never wait for each other
// in a circle) before the caller reads anything for it, and keeps them
// until it ends, so that what was read stays what is stored. Its changes
// are written when it is committed, with one rewrite per keyring file
// (a gdbm database stores them one by one).
struct KeyblockBatch;

KeyblockBatch *begin_keyblock_batch();
// Queue the insert of root into the resource of kbpos (a position from
// get_keyring_handle), or the replacement of the keyblock read at kbpos
// (during this batch) by root. The batch keeps the pointer: root must stay
// alive and unchanged until the batch has been committed.
void batch_insert_keyblock(KeyblockBatch *batch, const KeyblockPos *kbpos, KeyblockNode *root);
void batch_update_keyblock(KeyblockBatch *batch, const KeyblockPos *kbpos, KeyblockNode *root);
// Number of changes queued since the last commit.
size_t keyblock_batch_size(const KeyblockBatch *batch);
// Writes and forgets the queued changes, resource by resource in table
// order; the locks stay. 0, or the error of the first resource whose
// changes could not be written (its index in *failed_resource): a keyring
// file is then unchanged, and resources after it are not written either.
int commit_keyblock_batch(KeyblockBatch *batch, int *failed_resource);
// Forgets what was not committed, gives the locks back and frees the batch.
void end_keyblock_batch(KeyblockBatch *batch);
// The file name of a resource by its index.
const char *keyring_name_of_resource(int resource);

// ---- Test seam ----

// Makes a keyring rewrite end the process with SIGKILL when it reaches the
// step: 1 temporary file created, 2 contents written, 3 temporary file
// durable and closed, 4 backup made (or permissions set), 5 renamed over
// the keyring, 6 directory synced; 0 never.
void ringedit_test_stop_at(int step);
