// The interface between the program and its extension modules: everything a
// module's author needs, in one header.
//
// A module is a shared object that adds digest, cipher and public-key
// algorithms, or an entropy gatherer and a fast poll for the random pool.
// `--load-extension NAME` registers it; a bare NAME is the file NAME in the
// module directory (SRL_EXTENSION_DIR), a name with a slash is a file name
// of the user. Nothing is loaded until a registry or the random pool first
// enumerates the modules.
//
// Loading. The program refuses a module file, or the directory holding it,
// that others than its owner and root may write (group or world write
// permission), and loads no module at all when it runs set-user-ID or
// set-group-ID. Otherwise it opens the file with the dynamic loader and
// looks up, by these C names:
//
//   srl_extension_enum     required: the module's enumerator (ext_enum_func)
//   srl_extension_connect  optional: called once, before the first
//                          enumeration, with the program's callback table;
//                          a nonzero result refuses the module.
//
// A file that is no shared object, lacks the enumerator or refuses the
// table is skipped for the rest of the run (noted with --verbose).
//
// The enumerator. enum(what, &sequence, &class_out, &version_out) returns
// the next symbol after *sequence (advancing it) whose class is `what` (or
// of any class when `what` is 0) and stores the symbol's class and version;
// none when no symbol remains. The program only uses symbols of version 1
// and passes over others, so a module may offer newer forms beside them.
//
// Every information function of a class is offered every algorithm number
// of the matching number class (10 with 11, 20 with 21, 30 with 31): for a
// number it does not implement it returns none, and the registry skips the
// pair. A number that a registry already has (a built-in algorithm or one
// of an earlier module) is skipped with a note.
//
// Everything a module allocates for the program (MPIs it returns, buffers)
// comes from the callback table, because the program frees it with its own
// functions; a module keeps no other state that outlives a call but its
// constant tables. The program is single-threaded. Error codes are the
// program's (VEKERR_* of util/errors.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct mpi_struct;
typedef struct mpi_struct *MPI;

// The directory of modules registered by a bare name.
#define SRL_EXTENSION_DIR "/usr/local/lib/sarlo"

// Symbol classes of the enumerator, each in version 1.
enum {
    EXT_DIGEST_INFO = 10,      // md_info_func
    EXT_DIGEST_ALGO = 11,      // const int *: a digest algorithm number
    EXT_CIPHER_INFO = 20,      // cipher_info_func
    EXT_CIPHER_ALGO = 21,      // const int *: a cipher algorithm number
    EXT_PUBKEY_INFO = 30,      // pubkey_info_func
    EXT_PUBKEY_ALGO = 31,      // const int *: a public-key algorithm number
    EXT_GATHER_RANDOM = 40,    // random_gather_func
    EXT_FAST_RANDOM_POLL = 41, // random_fast_poll_func
};

typedef void *(*ext_enum_func)(int what, int *sequence, int *class_out, int *version_out);

// ---- digests (class 10) ----
//
// A digest works on a context of ctx_size bytes that the program allocates
// (16-byte aligned; from secure memory for secret data) and copies with
// memcpy to fork a running digest, so a context holds no pointers into
// itself. init resets it; write hashes bytes; finish pads; read returns the
// digest, which lies inside the context.
typedef void (*md_init_func)(void *ctx);
typedef void (*md_write_func)(void *ctx, const unsigned char *buf, size_t nbytes);
typedef void (*md_finish_func)(void *ctx);
typedef unsigned char *(*md_read_func)(void *ctx);

// Fills the context size, the DER prefix of the DigestInfo that goes ahead
// of the digest in a PKCS #1 frame (with its length), the digest length and
// the operations, and returns the name (compared without regard to case,
// e.g. by --print-md).
typedef const char *(*md_info_func)(int algo, size_t *ctx_size, const unsigned char **der_prefix,
                                    int *der_len, int *digest_len, md_init_func *init,
                                    md_write_func *write, md_finish_func *finish,
                                    md_read_func *read);

// ---- block ciphers (class 20) ----
//
// keylen in setkey is in bytes; a block is `blocksize` bytes (8 or 16; other
// sizes are refused); out may equal in. setkey returns 0 or an error code
// (VEKERR_WEAK_KEY is reported to the caller, which decides).
typedef int (*cipher_setkey_func)(void *ctx, const unsigned char *key, unsigned keylen);
typedef void (*cipher_block_func)(void *ctx, unsigned char *out, const unsigned char *in);

// Fills key length (bits), block size (bytes), key-schedule size (bytes) and
// the three operations, and returns the name.
typedef const char *(*cipher_info_func)(int algo, size_t *keylen, size_t *blocksize,
                                        size_t *ctx_size, cipher_setkey_func *setkey,
                                        cipher_block_func *encrypt, cipher_block_func *decrypt);

// ---- public-key algorithms (class 30) ----
//
// Keys, signatures and encrypted values are arrays of MPIs: npkey public
// ones, nskey secret ones (the public ones first), nsig in a signature, nenc
// in an encrypted value. The program hands in only MPIs that are present and
// hold numbers. Results are new MPIs (from the callback table) that the
// caller frees; an operation that fails returns an error code and no MPIs.
//   generate: skey receives nskey MPIs; *retfactors, when asked for, a new
//     null-terminated array of factors of p - 1 (or none).
//   check_secret_key: 0 when the secret part matches the public one, else
//     VEKERR_BAD_SECRET_KEY.
//   encrypt: result receives nenc MPIs; decrypt: *result one MPI.
//   sign: result receives nsig MPIs for the frame `data`.
//   verify: 0 when the nsig MPIs in data are a valid signature on the frame
//     `hash`, else VEKERR_BAD_SIGNATURE; cmp/cmp_arg are for algorithms that
//     recover the signed value and let the caller compare it.
//   get_nbits: the key size in bits.
// Every operation refuses a number it does not implement with
// VEKERR_UNKNOWN_PUBKEY_ALGO. A slot left empty gets a placeholder that
// ends the program when called; callers check the usage first.
typedef int (*pubkey_generate_func)(int algo, unsigned nbits, MPI *skey, MPI **retfactors);
typedef int (*pubkey_check_secret_key_func)(int algo, MPI *skey);
typedef int (*pubkey_encrypt_func)(int algo, MPI *result, MPI data, MPI *pkey);
typedef int (*pubkey_decrypt_func)(int algo, MPI *result, MPI *data, MPI *skey);
typedef int (*pubkey_sign_func)(int algo, MPI *result, MPI data, MPI *skey);
typedef int (*pubkey_verify_func)(int algo, MPI hash, MPI *data, MPI *pkey, int (*cmp)(void *, MPI),
                                  void *cmp_arg);
typedef unsigned (*pubkey_get_nbits_func)(int algo, MPI *pkey);

// Usage bits.
enum {
    PUBKEY_USAGE_SIG = 1,
    PUBKEY_USAGE_ENC = 2,
};

// Fills the MPI counts, the usage bits and the operations, and returns the
// name.
typedef const char *(*pubkey_info_func)(int algo, int *npkey, int *nskey, int *nenc, int *nsig,
                                        int *usage, pubkey_generate_func *generate,
                                        pubkey_check_secret_key_func *check_secret_key,
                                        pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                                        pubkey_sign_func *sign, pubkey_verify_func *verify,
                                        pubkey_get_nbits_func *get_nbits);

// ---- the random pool (classes 40 and 41) ----
//
// What a gatherer or fast poll hands its bytes to; `source` is 1 for a fast
// poll, 2 for a slow poll and 3 for a level-2 gathering request.
typedef void (*random_add_func)(const void *buffer, size_t length, int source);
// An entropy gatherer: delivers at least `length` bytes through `add` (with
// `requester` as the source); negative on failure, which ends the program.
typedef int (*random_gather_func)(random_add_func add, int requester, size_t length, int level);
// A fast poll: adds whatever cheap timing data it finds.
typedef void (*random_fast_poll_func)(random_add_func add, int source);

// ---- what a module may call: the callback table ----
//
// The program's own functions, handed to srl_extension_connect. `version`
// is SRL_EXTENSION_API_VERSION of the program and `size` the size of its
// table; a module needing fields beyond `size` refuses to connect. Fields
// are only ever added at the end.
#define SRL_EXTENSION_API_VERSION 1

struct srl_extension_api {
    int version;
    size_t size;

    // Memory; the program ends with an error when memory runs out, so these
    // never return none. Secure memory is locked and wiped when freed.
    void *(*alloc)(size_t n);
    void *(*alloc_clear)(size_t n);
    void *(*alloc_secure)(size_t n);
    void *(*alloc_secure_clear)(size_t n);
    void (*free)(void *p); // any of the above; none is allowed
    int (*is_secure)(const void *p);

    // Diagnostics, in the program's log (standard error); log_error makes
    // the exit code 2. `cipher_debug` is nonzero when the user asked for
    // the cipher debug trace.
    void (*log_info)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    void (*log_error)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    void (*log_debug)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
    void (*log_mpidump)(const char *text, MPI a);
    const int *cipher_debug;

    // MPIs: non-negative integers of 32-bit limbs. Every operation takes
    // its destination first; a destination may also be a source. nlimbs
    // is only the first allocation: results grow as needed.
    MPI (*mpi_alloc)(unsigned nlimbs);
    MPI (*mpi_alloc_secure)(unsigned nlimbs);
    void (*mpi_free)(MPI a);
    MPI (*mpi_copy)(MPI a);
    void (*mpi_set)(MPI w, MPI u);
    void (*mpi_set_ui)(MPI w, uint32_t u);
    // Sets `a` from n big-endian bytes; bytes_of gives the magnitude
    // without leading zeros in a new buffer (secure when `a` is).
    void (*mpi_set_bytes)(MPI a, const unsigned char *bytes, unsigned n);
    unsigned char *(*mpi_bytes_of)(MPI a, unsigned *nbytes);
    unsigned (*mpi_bit_count)(MPI a);
    int (*mpi_test_bit)(MPI a, unsigned n);
    int (*mpi_cmp)(MPI u, MPI v);
    int (*mpi_cmp_ui)(MPI u, uint32_t v);
    void (*mpi_add)(MPI w, MPI u, MPI v);
    void (*mpi_add_ui)(MPI w, MPI u, uint32_t v);
    void (*mpi_sub)(MPI w, MPI u, MPI v);
    void (*mpi_sub_ui)(MPI w, MPI u, uint32_t v);
    void (*mpi_mul)(MPI w, MPI u, MPI v);
    void (*mpi_mod)(MPI r, MPI u, MPI m);            // 0 <= r < m
    void (*mpi_mul_mod)(MPI w, MPI u, MPI v, MPI m); // u v mod m
    void (*mpi_exp_mod)(MPI r, MPI b, MPI e, MPI m); // b^e mod m
    // x with a x = 1 mod n; returns 0 (and leaves x undefined) when a has
    // no inverse.
    int (*mpi_inverse_mod)(MPI x, MPI a, MPI n);
    int (*mpi_gcd_is_one)(MPI a, MPI b);

    // Random bytes from the program's pool: ceil(nbits/8) bytes at `level`
    // (0 weak, 1 good, 2 strongest) in a new buffer (secure when asked).
    unsigned char *(*random_bits)(size_t nbits, int level, int secure);
    // A random probable prime of exactly nbits bits for a secret key, in
    // secure memory.
    MPI (*generate_secret_prime)(unsigned nbits);
};

// What a module exports (with C linkage).
typedef int (*ext_connect_func)(const srl_extension_api *api);
#define SRL_EXTENSION_ENUM_SYMBOL "srl_extension_enum"
#define SRL_EXTENSION_CONNECT_SYMBOL "srl_extension_connect"
