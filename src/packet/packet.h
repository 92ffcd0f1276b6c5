// OpenPGP packets in memory: one record per packet kind, the `Packet`
// container that carries a type and a pointer to its record, the operations
// that free, copy and compare records, and the parser that reads them from a
// stream (and hands each record to the packet listing when the listing
// switch is on).
//
// A record the parser could not read (too short, an unknown version) comes
// with its `unreadable` flag set: it holds nothing of the packet, and must
// never be taken for, or written back as, a packet of that kind.
//
// Every record is allocated with m_alloc and owned by its `Packet`; the
// record owns what it points to, except the `buf` stream of literal,
// compressed and encrypted data, which belongs to the reader.
#pragma once

#include <cstddef>
#include <cstdint>

struct iobuf;
struct mpi_struct;
typedef struct mpi_struct *MPI;
struct md_context;
typedef md_context *md_handle;

// Packet types: the OpenPGP tag numbers, used in memory as well.
enum {
    PKT_NONE = 0,           // a header with tag 0 is skipped
    PKT_PUBKEY_ENC = 1,     // public-key encrypted session key
    PKT_SIGNATURE = 2,      // signature
    PKT_SYMKEY_ENC = 3,     // symmetric-key encrypted session key
    PKT_ONEPASS_SIG = 4,    // one-pass signature
    PKT_SECRET_KEY = 5,     // secret (primary) key
    PKT_PUBLIC_KEY = 6,     // public (primary) key
    PKT_SECRET_SUBKEY = 7,  // secret subkey
    PKT_COMPRESSED = 8,     // compressed data
    PKT_ENCRYPTED = 9,      // symmetrically encrypted data
    PKT_MARKER = 10,        // marker, never turned into a record
    PKT_LITERAL = 11,       // literal data
    PKT_TRUST = 12,         // keyring trust packet, reported as unknown
    PKT_USER_ID = 13,       // user id
    PKT_PUBLIC_SUBKEY = 14, // public subkey
    PKT_OLD_COMMENT = 16,   // comment packet of an OpenPGP draft, written as 61
    PKT_COMMENT = 61,       // comment packet (private type)
};

// Capacities of the MPI arrays; how many are used is asked of the
// public-key registry (pubkey_count_pkey and friends). The arrays hold
// MPIs only: for an algorithm the registry does not know (count 0) they
// stay empty and the record's `opaque` field keeps the body as read.
enum {
    MAX_PKEY_MPIS = 4,
    MAX_SKEY_MPIS = 6,
    MAX_SIG_MPIS = 2,
    MAX_ENC_MPIS = 2,
};

// An opaque buffer (the `opaque` body of a key or signature of an unknown
// algorithm) or subpacket area is a byte block: a 2-octet big-endian length
// n, then n octets. It is freed with m_free and written back as its n
// octets.
inline size_t opaque_data_length(const uint8_t *p)
{
    return p ? (static_cast<size_t>(p[0]) << 8 | p[1]) : 0;
}

// A string-to-key specifier.
struct S2k {
    uint8_t mode;      // 0 simple, 1 salted, 3 iterated and salted
    uint8_t hash_algo; // digest id
    uint8_t salt[8];   // modes 1 and 3
    uint32_t count;    // mode 3: the coded count octet as read
};

// The key model. A public key (types 6 and 14) is a `PublicKey`. A secret
// key (types 5 and 7) is a `SecretKey`, which contains the public key it
// belongs to as its first member `pk` (everything a public key packet of the
// same key carries: times, version, algorithm, public MPIs) and adds the
// secret part. So every rule about keys -- key ids, fingerprints, sizes,
// dates, comparison, lookup, listing -- is written once, for PublicKey,
// and a secret key is handed to it as &sk->pk (public_key_of_packet gives
// the public key of either kind of key packet). The secret variants of the
// key-fact functions below are one-line forms of the public ones.

// Public key and public subkey (types 6 and 14); the public part of a
// secret key.
struct PublicKey {
    uint32_t timestamp;  // creation time
    uint32_t expiredate; // 0 = never; v2/v3: timestamp + 86400 * validity days
    uint16_t valid_days; // v2/v3: the validity field as read (see key_validity_days)
    uint8_t hdrbytes;    // header length (tag plus length octets) as read, 0 if made here
    uint8_t new_ctb;     // read with a new-format header: written back in that format
    uint8_t version;     // 2, 3 or 4; the writer treats 0 as 3
    uint8_t pubkey_algo;
    uint8_t pubkey_usage; // not in the packet: the usage a key lookup asks for
    uint32_t local_id;    // not in the packet: trust database directory record, 0 unknown
    uint32_t keyid[2];    // cached key id, high word first; 0, 0 = not yet computed
    uint8_t *namehash;    // 20 octets or null: hash of the user id it was found by
    uint8_t unreadable;   // the packet could not be read: no key at all
    MPI pkey[MAX_PKEY_MPIS];
    uint8_t *opaque; // unknown algorithm: the rest of the body as read (pkey stays empty)
};

// Secret key and secret subkey (types 5 and 7): the public part, then the
// secret one. pk.hdrbytes and pk.new_ctb describe the secret key packet as
// read; pk.pubkey_usage is what a secret-key lookup asks for.
struct SecretKey {
    PublicKey pk;
    uint8_t is_primary;   // read from a type 5 packet
    uint8_t is_protected; // the secret MPIs are enciphered
    struct {
        uint8_t algo; // cipher id, 0 = unprotected
        // The protection octet as read: 0, 254 (S2K, the secret part ends
        // with a SHA-1 hash of the MPIs), 255 (S2K, 2-octet checksum) or an
        // old-style cipher id. 0 for keys made in memory, which are written
        // in the 255 form when protected.
        uint8_t usage;
        S2k s2k;
        uint8_t iv[8];
    } protect;
    // The secret MPIs, at their places in the registry's order after the
    // public ones: skey[npkey] to skey[nskey - 1]. The places below npkey
    // stay empty, the public MPIs are pk.pkey (secret_key_mpis lines both
    // up for the public-key registry). Protected v4 key: skey[npkey] is one
    // opaque MPI holding everything after the IV. Protected v2/v3 key: each
    // secret MPI carries the protected mark.
    MPI skey[MAX_SKEY_MPIS];
    // Unknown algorithm (npkey 0): the whole rest of the body as read, public
    // and secret parts together; pk and skey hold no key material then.
    uint8_t *opaque;
    uint16_t csum; // checksum after the secret MPIs (unprotected or v2/v3)
};

// Signature (type 2).
struct Signature {
    uint32_t local_id; // not in the packet: trust database record
    struct {
        unsigned checked : 1;          // the signature has been verified
        unsigned valid : 1;            // ... successfully (meaningful when checked)
        unsigned unknown_critical : 1; // a critical subpacket we cannot handle
        unsigned unreadable : 1;       // the packet could not be read: no signature at all
    } flags;
    uint32_t keyid[2]; // issuer
    uint32_t timestamp;
    uint8_t version; // 2, 3 or 4; the writer treats 0 as 3
    uint8_t md5_len; // v2/v3: the length octet of the hashed fields as read (5); 0 for v4
    uint8_t sig_class;
    uint8_t pubkey_algo;
    uint8_t digest_algo;
    uint8_t *hashed_data; // v4 subpacket areas (2-octet length, then the area), or null
    uint8_t *unhashed_data;
    uint8_t digest_start[2];
    MPI data[MAX_SIG_MPIS];
    uint8_t *opaque; // unknown algorithm: the rest of the body as read (data stays empty)
};

// User id (type 13); the record is allocated to hold the name.
struct UserId {
    int len;
    char name[]; // len octets, not terminated, any values
};

// Comment (types 16 and 61).
struct Comment {
    int len;
    char data[];
};

// Public-key encrypted session key (type 1).
struct PubkeyEnc {
    uint32_t keyid[2]; // recipient
    uint8_t version;   // 2 or 3
    uint8_t pubkey_algo;
    uint8_t hide_keyid;     // not in the packet: write a key id of zero
    uint8_t unreadable;     // the packet could not be read
    MPI data[MAX_ENC_MPIS]; // empty for an unknown algorithm
    // Unknown algorithm: the encrypted session key as its octets, written
    // back when given (the parser does not keep it).
    uint8_t *opaque;
};

// Symmetric-key encrypted session key (type 3).
struct SymkeyEnc {
    uint8_t version; // always 4
    uint8_t cipher_algo;
    S2k s2k;
    uint8_t seskeylen;  // 0 = no encrypted session key
    uint8_t unreadable; // the packet could not be read
    uint8_t seskey[];
};

// One-pass signature (type 4).
struct OnepassSig {
    uint8_t version;    // always 3
    uint8_t unreadable; // the packet could not be read
    uint32_t keyid[2];
    uint8_t sig_class;
    uint8_t digest_algo;
    uint8_t pubkey_algo;
    uint8_t last; // nonzero: the last one before the signed data
};

// Literal data (type 11); the data itself stays in `buf`.
struct Literal {
    uint32_t len;    // data octets left in buf; 0 = unknown, runs to the end of the body
    iobuf *buf;      // not owned
    uint8_t new_ctb; // new header format
    // Set by the parser when the body has a partial or block-framed length:
    // the data is read up to the end of buf (the framing may already have
    // delivered its last octets, so the stream is no longer in block mode).
    // With len 0 and to_end 0 there is no data at all. A reader that takes
    // the data sets buf to null (to_end) or counts len down to 0, so that
    // free_packet does not read further.
    uint8_t to_end;
    int mode; // format octet: 'b', 't', ...
    uint32_t timestamp;
    int namelen;
    char name[];
};

// Compressed data (type 8); the compressed stream stays in `buf`.
struct Compressed {
    uint32_t len; // body length, the algorithm octet included; 0 = unknown (runs to the end)
    uint8_t new_ctb;
    uint8_t algorithm;
    iobuf *buf; // not owned
};

// Symmetrically encrypted data (type 9); the body stays in `buf`.
struct Encrypted {
    uint32_t len; // body length including the 10-octet prefix, 0 = unknown
    uint8_t new_ctb;
    iobuf *buf; // not owned; null when the packet was rejected
};

// The container. It is empty when pkt.generic is null.
struct Packet {
    int pkttype;
    union {
        void *generic;
        PublicKey *public_key;   // 6, 14
        SecretKey *secret_key;   // 5, 7
        Signature *signature;    // 2
        UserId *user_id;         // 13
        PubkeyEnc *pubkey_enc;   // 1
        SymkeyEnc *symkey_enc;   // 3
        OnepassSig *onepass_sig; // 4
        Literal *literal;        // 11
        Compressed *compressed;  // 8
        Encrypted *encrypted;    // 9
        Comment *comment;        // 16, 61
    } pkt;
};

inline void init_packet(Packet *pkt)
{
    pkt->pkttype = 0;
    pkt->pkt.generic = nullptr;
}

// The public key of a key packet: the record of a public key or subkey,
// the public part of a secret key or subkey; null for any other packet.
inline PublicKey *public_key_of_packet(const Packet *pkt)
{
    switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: return pkt->pkt.public_key;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: return &pkt->pkt.secret_key->pk;
    default: return nullptr;
    }
}

// Signature subpacket types, and the requests of parse_sig_subpkt that are
// not a type.
enum {
    SUBPKT_LIST_HASHED = -1,
    SUBPKT_LIST_UNHASHED = -2,
    SUBPKT_TEST_CRITICAL = -3,
    SUBPKT_NONE = 0,
    SUBPKT_SIG_CREATED = 2,
    SUBPKT_SIG_EXPIRE = 3,
    SUBPKT_EXPORTABLE = 4,
    SUBPKT_KEY_EXPIRE = 9,
    SUBPKT_PREF_SYM = 11,
    SUBPKT_ISSUER = 16,
    SUBPKT_PREF_HASH = 21,
    SUBPKT_PREF_COMPR = 22,
    SUBPKT_ADD_UID_SIG = 101, // value starts with "SRL"
};

// ---- free-packet.cpp: freeing, copying, comparing ----

// Frees the record of a non-empty packet and empties it (pkttype stays).
// Unread literal, compressed or encrypted data is drained from its stream so
// that the next packet can be read. Null or empty packets are left alone.
void free_packet(Packet *pkt);
// Reads and discards the data a literal, compressed or encrypted packet
// left in its stream, for a reader that keeps none of it: 0, or "invalid
// packet" (logged) when the input ends before the length its header gave.
// Any other packet is left alone (0).
int skip_packet_data(Packet *pkt);

void clear_public_key_record(PublicKey *pk);
void free_public_key_record(PublicKey *pk);
void clear_secret_key_record(SecretKey *sk);
void free_secret_key_record(SecretKey *sk);
void clear_signature_record(Signature *sig);

// Deep copies; a null destination allocates a new record. The public key
// copy takes a fresh copy of `namehash` when given, else of the source's.
PublicKey *copy_public_key_record(PublicKey *d, const PublicKey *s,
                                  const uint8_t *namehash = nullptr);
SecretKey *copy_secret_key_record(SecretKey *d, const SecretKey *s);
Signature *copy_signature_record(Signature *d, const Signature *s);
// A non-null destination must have room for the source's name.
UserId *copy_user_id_record(UserId *d, const UserId *s);
// The MPIs of a secret key in the order the public-key registry takes them
// (pubkey_sign, pubkey_decrypt, pubkey_check_secret_key): the public ones,
// then the secret ones, into `all`, which has MAX_SKEY_MPIS places; the
// places after them are null. The MPIs stay the key's. An unknown
// algorithm gives no MPIs.
void secret_key_mpis(const SecretKey *sk, MPI *all);
// A fresh copy of a length-prefixed buffer (2 + n octets); null for null.
uint8_t *copy_opaque_data(const uint8_t *p);

// 0 when equal, nonzero otherwise. Keys of an unknown algorithm never
// compare equal; v4 keys ignore expiredate, v2/v3 keys compare it and their
// validity days; signatures compare issuer, algorithm and MPIs only; user
// ids compare length, then bytes.
int compare_public_keys(const PublicKey *a, const PublicKey *b);
// Secret keys compare by their public parts.
inline int compare_secret_keys(const SecretKey *a, const SecretKey *b)
{
    return compare_public_keys(&a->pk, &b->pk);
}
inline int compare_public_secret_key(const PublicKey *pk, const SecretKey *sk)
{
    return compare_public_keys(pk, &sk->pk);
}
int compare_signatures(const Signature *a, const Signature *b);
int compare_user_ids(const UserId *a, const UserId *b);

// ---- list-packet.cpp: the packet listing ----

// MPI values in listings: 0 their size, 1 in full (set from the debug
// flags); captured by set_packet_listing.
extern int mpi_print_mode;

// Turns the listing of parsed packets on standard output on or off; returns
// the previous setting. The MPI print form is taken from the debug flags
// at this call.
int set_packet_listing(int on);

// ---- parse-packet.cpp: reading ----

// Reads the next packet (type 0 packets are passed over) into the empty
// `pkt`. 0, -1 at end of input, or an error code; after "unknown packet
// type" the caller frees the packet and goes on. The file and line name the
// caller in the packet debug trace.
int parse_packet(iobuf *inp, Packet *pkt, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE());
// Like parse_packet, but packets of other types are skipped without
// building records; the position of the found packet's tag octet is stored
// in *retpos when given.
int find_packet(iobuf *inp, Packet *pkt, int pkttype, size_t *retpos,
                const char *file = __builtin_FILE(), int line = __builtin_LINE());
// Copies packets unchanged (header as read, then the body) until an error;
// -1 at the normal end.
int copy_packets(iobuf *inp, iobuf *out, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE());
// Copies packets as above until the input position reaches stopoff (0).
int copy_packets_until(iobuf *inp, iobuf *out, size_t stopoff, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());
// Skips n packets; the first nonzero result ends early and is returned.
int skip_packets(iobuf *inp, int n, const char *file = __builtin_FILE(),
                 int line = __builtin_LINE());

// Walks a subpacket area (length-prefixed, or null). `reqtype` is a type
// (returns its value, the value length in *ret_n when given), a
// SUBPKT_LIST_ request (hands each subpacket to the packet listing) or
// SUBPKT_TEST_CRITICAL (returns non-null when every critical subpacket is
// one we handle). Null when not found or malformed.
const uint8_t *parse_sig_subpkt(const uint8_t *buffer, int reqtype, size_t *ret_n);
// The hashed area first, then the unhashed one.
const uint8_t *parse_sig_subpkt_both(const Signature *sig, int reqtype, size_t *ret_n);

// Notes, once per algorithm id and only when verbose, that it is unknown.
void warn_unknown_pubkey_algo(int algo);

// ---- build-packet.cpp: writing ----

// Writes the packet (header and body) to out: 0 or an error code.
int build_packet(iobuf *out, Packet *pkt);
// Header plus body length of a literal data packet.
uint32_t calc_packet_length(Packet *pkt);
// Feeds the key, serialised as a type 6 packet, into the digest context.
void hash_public_key_packet(md_handle md, PublicKey *pk);

// ---- kbnode.cpp: keyblocks ----

// One node of a keyblock: a key packet followed by its user ids, subkeys
// and signatures, in keyring order. A node owns its packet unless it is a
// clone of another node.
// The links between nodes are changed only by the functions below.
struct KeyblockNode {
    KeyblockNode *next;
    Packet *pkt;
    int flag;             // free for the list's current user; 0 on a new node
    int marks;            // private: 1 deleted, 2 clone
    uint32_t trust_recno; // kept by the trust code while it updates the database
    // Private to kbnode.cpp: the last node an append to this node's list
    // linked (so the next append starts there, not at the head), and on
    // that node the node whose hint it is.
    KeyblockNode *tail_hint;
    KeyblockNode *hint_of;
};

// A node holding pkt (which it then owns).
KeyblockNode *kbnode_new(Packet *pkt);
// A node sharing the packet of `node`; releasing it leaves the packet alone.
KeyblockNode *kbnode_clone(KeyblockNode *node);
// Releases the node and every node after it, with the packets they own.
void kbnode_release_all(KeyblockNode *n);
// Marks the node deleted; kbnode_commit removes it.
void kbnode_mark_deleted(KeyblockNode *node);
// Links node after the last node of root's list. Appends to the same root
// take constant time each: the search for the end starts where the last
// append to it ended.
void kbnode_append(KeyblockNode *root, KeyblockNode *node);
// Type 0: links node right after root. Otherwise after the run of nodes of
// that packet type that directly follows root.
void kbnode_insert(KeyblockNode *root, KeyblockNode *node, int pkttype);
// The last node of that type (any for 0) from root up to, not including,
// node; null if none.
KeyblockNode *kbnode_find_prev(KeyblockNode *root, KeyblockNode *node, int pkttype);
// The first node after node of that type (type 0: the next node). A search
// for a user id stops at the next primary key, one for a signature also at
// the next user id.
KeyblockNode *kbnode_find_next(KeyblockNode *node, int pkttype);
// The first node of that type, node itself included.
KeyblockNode *kbnode_find(KeyblockNode *node, int pkttype);
// Iteration: *context is null at the start; returns root first, then the
// following nodes, passing over deleted ones unless `all`; null at the end
// (and on every further call with the same context).
KeyblockNode *kbnode_walk(KeyblockNode *root, KeyblockNode **context, int all);
void kbnode_clear_flags(KeyblockNode *n);
// Unlinks and releases the deleted nodes (updating *root); 1 when any went.
int kbnode_commit(KeyblockNode **root);
// One debug line per node on standard error.
void kbnode_dump(KeyblockNode *node);

// ---- keyid.cpp: key ids, fingerprints and other key facts ----

enum { MAX_FINGERPRINT_LEN = 20 };

// Each returns the low word of the key id and stores both words (high
// first) in keyid when given. A public key caches its id in pk->keyid.
uint32_t keyid_of_public_key(PublicKey *pk, uint32_t *keyid);
inline uint32_t keyid_of_secret_key(SecretKey *sk, uint32_t *keyid)
{
    return keyid_of_public_key(&sk->pk, keyid);
}
uint32_t keyid_of_signature(Signature *sig, uint32_t *keyid);
// The fingerprint (16 octets for v2/v3 RSA keys, else 20) in `buf`, which
// must hold MAX_FINGERPRINT_LEN octets, or in a new buffer the caller frees
// when buf is null; its length goes to *ret_len.
uint8_t *fingerprint_of_public_key(PublicKey *pk, uint8_t *buf, size_t *ret_len);
inline uint8_t *fingerprint_of_secret_key(SecretKey *sk, uint8_t *buf, size_t *ret_len)
{
    return fingerprint_of_public_key(&sk->pk, buf, ret_len);
}
unsigned nbits_of_public_key(PublicKey *pk);
// The expiry date of a v2/v3 key valid for `days` days (0: never); a date
// past the end of the 32-bit clock is capped there.
uint32_t key_expiry_of_days(uint32_t timestamp, unsigned days);
// The validity field of a v2/v3 key: the days read from its packet while
// they still give its expiredate (more than 49710 days do not fit in the
// seconds of a 32-bit date), else the days from the expiredate.
unsigned key_validity_days(uint32_t timestamp, uint32_t expiredate, unsigned valid_days);
inline unsigned nbits_of_secret_key(SecretKey *sk)
{
    return nbits_of_public_key(&sk->pk);
}
// "YYYY-MM-DD" (UTC) of the creation or expiry time, or "never     " for a
// key that does not expire; each in its own static buffer.
const char *date_of_public_key(PublicKey *pk);
const char *date_of_secret_key(SecretKey *sk);
const char *date_of_signature(Signature *sig);
const char *expiry_of_public_key(PublicKey *pk);
const char *expiry_of_secret_key(SecretKey *sk);
// 'R', 'r', 's', 'g', 'D', 'G' for 1, 2, 3, 16, 17, 20; '?' otherwise.
int pubkey_algo_letter(int algo);
