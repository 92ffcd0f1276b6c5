// Shared by the files of the keyblock resources: the resource table and the
// operations of each resource type.
#pragma once

#include "keyring/ringedit.h"
#include "util/util.h"

#include <cstdint>
#include <gdbm.h>

struct resource_table_entry {
    int used;
    int secret;       // holds secret keys
    char *fname;      // owned
    int rtype;        // RT_RING or RT_GDBM
    GDBM_FILE dbf;    // gdbm: open for the life of the process
    lock_handle lock; // held with the lock-once setting between changes
    int lock_depth;   // holds of the lock by this run (a batch and the changes inside it)
};

extern resource_table_entry resource_table[MAX_RESOURCES];

// The entry a position names, or null when it names no registered resource.
resource_table_entry *resource_of(const KeyblockPos *kbpos);

// The lock of a keyring file, taken before it is changed and given back
// afterwards (kept until the program ends with the lock-once setting).
void lock_resource(resource_table_entry *rentry);
void unlock_resource(resource_table_entry *rentry);

// Identity of a primary key: a digest of its packet type, creation time,
// algorithm and public key material. 0, or -1 (id cleared) for a packet
// that is no primary key.
int keyblock_id_of_packet(const Packet *pkt, uint8_t *id);
// Records the identity of the keyblock's primary key in the position.
void set_keyblock_id(KeyblockPos *kbpos, const Packet *pkt);

// Reads one keyblock from the stream: packets up to (not including) the
// second primary key or the end of input. Keeps only the packets a
// keyblock is made of (keys, subkeys, user ids, signatures, comments) and
// drops the rest (ring trust, unknown, compressed and other message
// packets); counts every packet it consumes into *count. With `without_sigs` signature and comment
// packets are dropped too. 0 with a keyblock, -1 when nothing was read, or VEKERR_INVALID_KEYRING.
// `pending`, when given, holds a primary key read ahead by the previous
// call and receives the one that ends this keyblock.
int read_keyblock_from(iobuf *inp, Packet **pending, KeyblockNode **ret_root, uint32_t *count,
                       int without_sigs);

// The type of the first key or signature of the keyblock whose record the
// parser could not read (flagged unreadable: a packet of a version the
// parser does not know, or too short to read), else 0. Writing such a
// record would put a key or signature of nothing in the place of the
// packet it was read from.
int unwritable_packet_in(KeyblockNode *root);

// 1 when a read of the stream (or of a stream below it) has failed.
int stream_read_failed(const iobuf *a);

// Searches the resources of the kind, in table order, for the keyblock of
// a primary key packet: 0 with the position set, -1, or the last error.
int search_resources(Packet *pkt, KeyblockPos *kbpos, int secret);

// ---- keyring files (ringedit-file.cpp) ----
int keyring_search(Packet *req, KeyblockPos *kbpos, const char *fname);
int keyring_read(KeyblockPos *kbpos, KeyblockNode **ret_root);
int keyring_enum(KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs);
enum { KEYRING_INSERT = 1, KEYRING_DELETE = 2, KEYRING_UPDATE = 3 };
int keyring_copy(KeyblockPos *kbpos, int mode, KeyblockNode *root);
// One change of a batch: the replacement of the keyblock read at `offset`
// (its `count` packets, stored with the digest the read found) by `root`,
// or with count 0 the insert of `root` at the end.
struct keyring_change {
    uint32_t offset;
    uint32_t count;
    int have_digest;
    uint8_t digest[KEYBLOCK_ID_LEN];
    KeyblockNode *root;
};
// Writes the changes to the keyring file with one rewrite, the lock held:
// the updates in order of their offsets (none of them may overlap), the
// inserts after everything else in the order given. 0, or an error code
// with the keyring unchanged.
int keyring_write_changes(resource_table_entry *rentry, keyring_change *changes, size_t n);
// 1 when this process could not keep the owner of the keyring file (it
// belongs to someone else and we may not give files away): a change is
// refused then, before any lock file is made beside it.
int keyring_owner_refuses(const char *fname);

// ---- gdbm detection and opening (ringedit.cpp) ----
// 0 when the first four octets of a file are a gdbm magic in this machine's
// byte order, 1 in the other byte order, -1 when they are not.
int gdbm_magic_kind(const uint8_t *first4);
GDBM_FILE open_gdbm_resource(const char *fname, int create, int secret);

// ---- gdbm databases (ringedit-gdbm.cpp) ----
int do_gdbm_search(Packet *req, KeyblockPos *kbpos, resource_table_entry *rentry);
int do_gdbm_locate(GDBM_FILE dbf, KeyblockPos *kbpos, const uint8_t *fpr, int fprlen);
int do_gdbm_locate_by_keyid(GDBM_FILE dbf, KeyblockPos *kbpos, const uint32_t *keyid);
int gdbm_read_keyblock(GDBM_FILE dbf, KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs);
int do_gdbm_enum(GDBM_FILE dbf, KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs);
enum { GDBM_STORE_INSERT = 1, GDBM_STORE_UPDATE = 2 };
int gdbm_store_keyblock(resource_table_entry *rentry, KeyblockPos *kbpos, KeyblockNode *root,
                        int mode);
// Removes the keyblock the position names (found by its fingerprint, under
// the lock) and the key-id records that name it: 0 or an error code.
int gdbm_delete_keyblock(resource_table_entry *rentry, KeyblockPos *kbpos);
