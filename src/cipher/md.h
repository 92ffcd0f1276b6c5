// Message-digest handles and the digest registry.
//
// A handle runs one or more digest algorithms over the same byte stream.
// Bytes written one at a time collect in the handle's buffer and reach the
// algorithms in blocks. The registry behind the handles is a list of
// algorithm entries filled on first use from the built-in algorithms and,
// when a lookup fails, once from the extension modules.
#pragma once

#include "cipher/extension.h"

#include <cstddef>
#include <cstdio>

enum {
    DIGEST_ALGO_MD5 = 1,
    DIGEST_ALGO_SHA1 = 2,
    DIGEST_ALGO_RMD160 = 3,
    DIGEST_ALGO_TIGER = 6,
};

// Fills the context size and the four operations of an information function
// for a digest whose context record is State, with the operations as the
// registry calls them (on a context given as void *).
template <class State, void (*Init)(State *), void (*Write)(State *, const unsigned char *, size_t),
          void (*Finish)(State *), unsigned char *(*Read)(State *)>
void md_describe(size_t *ctx_size, md_init_func *init, md_write_func *write, md_finish_func *finish,
                 md_read_func *read)
{
    *ctx_size = sizeof(State);
    *init = [](void *ctx) { Init(static_cast<State *>(ctx)); };
    *write = [](void *ctx, const unsigned char *buf, size_t n) {
        Write(static_cast<State *>(ctx), buf, n);
    };
    *finish = [](void *ctx) { Finish(static_cast<State *>(ctx)); };
    *read = [](void *ctx) { return Read(static_cast<State *>(ctx)); };
}

// A registry entry. The registry's own entries carry no context; the copies
// a handle makes are followed by `ctx_size` bytes of context (md_entry_ctx).
struct digest_entry {
    digest_entry *next;
    const char *name;
    int algo;
    const unsigned char *der_prefix;
    int der_len;
    int digest_len;
    md_init_func init;
    md_write_func write;
    md_finish_func finish;
    md_read_func read;
    size_t ctx_size;
};

// The context behind an entry copy; its offset keeps it 16-byte aligned.
enum { MD_ENTRY_CTX_OFFSET = (sizeof(digest_entry) + 15) & ~static_cast<size_t>(15) };
inline void *md_entry_ctx(digest_entry *e)
{
    return reinterpret_cast<unsigned char *>(e) + MD_ENTRY_CTX_OFFSET;
}

// The handle record; the write buffer of `buf_size` bytes follows it in the
// same allocation.
struct md_context {
    int secure;
    FILE *debug;
    digest_entry *list;
    int buf_used;
    int buf_size;
    unsigned char buf[1];
};
typedef md_context *md_handle;

// Registry lookups.
int digest_name_to_id(const char *name);
const char *digest_id_to_name(int algo);
int digest_check_id(int algo);
int md_get_length(int algo);
const unsigned char *md_get_asn(int algo, int *der_len, int *digest_len);

// Handle operations.
md_handle md_new(int algo, int secure);
void md_enable(md_handle a, int algo);
void md_write(md_handle a, const unsigned char *buf, size_t nbytes);
void md_finish(md_handle a);
unsigned char *md_read(md_handle a, int algo);
int md_digest(md_handle a, int algo, unsigned char *buffer, int buflen);
int md_get_algo(md_handle a);
md_handle md_dup(md_handle a);
void md_restart(md_handle a);
void md_release(md_handle a);
void md_debug_start(md_handle a, const char *suffix);
void md_debug_stop(md_handle a);

// Hashes one byte; the hot path of byte-wise hashing.
inline void md_putbyte(md_handle a, int c)
{
    if (a->buf_used == a->buf_size) md_write(a, nullptr, 0);
    a->buf[a->buf_used++] = static_cast<unsigned char>(c);
}
