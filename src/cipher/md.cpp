// Digest handles and the digest registry.
#include "cipher/md.h"
#include "cipher/algo-table.h"
#include "cipher/dynload.h"
#include "cipher/md5.h"
#include "cipher/random.h"
#include "cipher/rmd160.h"
#include "cipher/sha1.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstddef>
#include <cstring>
#include <strings.h>

namespace
{

// Write-buffer capacities: the buffer and the handle header together were
// sized to 1024 bytes (512 for secure handles) on the original platform.
constexpr int MD_BUFSIZE = 1001;
constexpr int MD_BUFSIZE_SECURE = 489;

// Head of the registry. Entries are prepended and stay for the rest of the run, so names and DER
// prefixes handed out from them need no copy. These entries carry no context space; only the
// copies that md_enable makes for a handle do.
digest_entry *digest_list;
int debug_file_counter;

// Builds a registry entry from an information function; none when the
// function does not know the algorithm.
digest_entry *digest_new_entry(int algo, md_info_func info)
{
    digest_entry *r = static_cast<digest_entry *>(m_alloc_clear(sizeof *r));
    r->algo = algo;
    r->name = info(algo, &r->ctx_size, &r->der_prefix, &r->der_len, &r->digest_len, &r->init,
                   &r->write, &r->finish, &r->read);
    if (!r->name) {
        m_free(r);
        return nullptr;
    }
    return r;
}

void digest_setup_table()
{
    static const struct {
        int algo;
        md_info_func info;
    } builtin[] = {
        {DIGEST_ALGO_MD5, md5_info},
        {DIGEST_ALGO_RMD160, rmd160_info},
        {DIGEST_ALGO_SHA1, sha1_info},
    };
    for (const auto &b : builtin) {
        digest_entry *r = digest_new_entry(b.algo, b.info);
        // A built-in function must know its own number, so a refusal here is a program error,
        // unlike a module's refusal, which is only skipped.
        if (!r) BUG();
        r->next = digest_list;
        digest_list = r;
    }
}

digest_entry *list_find(digest_entry *list, int algo)
{
    for (digest_entry *r = list; r; r = r->next)
        if (r->algo == algo) return r;
    return nullptr;
}

// Adds the digests of the extension modules; returns whether any was added.
int digest_enumerate_modules()
{
    int any = 0;
    void *context = nullptr;
    int algo;
    void *sym;
    while (enum_digest_modules(&context, &algo, &sym)) {
        // Checked before the entry is built, so the first owner of a number keeps it. The built-in
        // digests are in the list by then, and a module cannot replace them.
        if (list_find(digest_list, algo)) {
            log_info("skipping digest %d: already loaded\n", algo);
            continue;
        }
        digest_entry *r = digest_new_entry(algo, reinterpret_cast<md_info_func>(sym));
        if (!r) {
            log_info("skipping digest %d: no name\n", algo);
            continue;
        }
        if (algo_verbose > 1) log_info("loaded digest %d\n", algo);
        r->next = digest_list;
        digest_list = r;
        any = 1;
    }
    // Ends the enumeration, which frees the context.
    enum_digest_modules(&context, nullptr, nullptr);
    return any;
}

// Fills the registry step by step: the built-in algorithms on the first
// call, the extension modules' algorithms on the second. Returns nonzero
// when the list may have grown.
int digest_load_modules()
{
    static algo_table_steps steps;
    return algo_table_next_step(&steps, digest_setup_table, digest_enumerate_modules);
}

// Searches first and extends the list only on a miss. The very first lookup of SHA-1 finds an
// empty list, loads the built-in digests and succeeds on the second pass without touching a
// module; an unknown number goes through both steps before the result is none.
digest_entry *registry_find(int algo)
{
    do {
        if (digest_entry *r = list_find(digest_list, algo)) return r;
    } while (digest_load_modules());
    return nullptr;
}

void *handle_alloc(int secure, size_t n)
{
    return secure ? m_alloc_secure(n) : m_alloc(n);
}

size_t handle_size(int buf_size)
{
    return offsetof(md_context, buf) + buf_size;
}

// An entry in a handle and its digest context are one allocation, with the context at
// MD_ENTRY_CTX_OFFSET, so a single m_free releases both.
size_t entry_size(const digest_entry *r)
{
    return MD_ENTRY_CTX_OFFSET + r->ctx_size;
}

// The entry `md_read` and `md_digest` work on (`algo` 0: the first one);
// none when the handle does not run the algorithm.
digest_entry *select_entry(md_handle a, int algo, const char *caller)
{
    if (algo) return list_find(a->list, algo);
    if (a->list && a->list->next) log_debug("more than algorithm in %s(0)\n", caller);
    return a->list;
}

} // namespace

int digest_name_to_id(const char *name)
{
    do {
        for (digest_entry *r = digest_list; r; r = r->next)
            if (!strcasecmp(r->name, name)) return r->algo;
    } while (digest_load_modules());
    return 0;
}

const char *digest_id_to_name(int algo)
{
    digest_entry *r = registry_find(algo);
    return r ? r->name : nullptr;
}

int digest_check_id(int algo)
{
    return registry_find(algo) ? 0 : VEKERR_UNKNOWN_DIGEST_ALGO;
}

int md_get_length(int algo)
{
    digest_entry *r = registry_find(algo);
    if (!r) {
        log_error("WARNING: no length for md algo %d\n", algo);
        return 0;
    }
    return r->digest_len;
}

const unsigned char *md_get_asn(int algo, int *der_len, int *digest_len)
{
    digest_entry *r = registry_find(algo);
    if (!r) log_bug("no asn for md algo %d\n", algo);
    if (der_len) *der_len = r->der_len;
    if (digest_len) *digest_len = r->digest_len;
    return r->der_prefix;
}

md_handle md_new(int algo, int secure)
{
    int bufsize = secure ? MD_BUFSIZE_SECURE : MD_BUFSIZE;
    size_t n = handle_size(bufsize);
    // The cleared memory gives an empty algorithm list, no debug file and an empty write buffer,
    // which md_enable and md_write rely on.
    md_handle a = static_cast<md_handle>(secure ? m_alloc_secure_clear(n) : m_alloc_clear(n));
    a->secure = secure;
    a->buf_size = bufsize;
    if (algo) md_enable(a, algo);
    fast_random_poll();
    return a;
}

void md_enable(md_handle a, int algo)
{
    // Enabling an algorithm twice leaves its running digest untouched. Enable before writing: a
    // digest added later misses the data already flushed.
    if (list_find(a->list, algo)) return;
    digest_entry *r = registry_find(algo);
    if (!r) {
        log_error("md_enable: algorithm %d not available\n", algo);
        return;
    }
    size_t n = entry_size(r);
    digest_entry *ac =
        static_cast<digest_entry *>(a->secure ? m_alloc_secure_clear(n) : m_alloc_clear(n));
    *ac = *r;
    // The structure copy brought along the registry's own link, which must be replaced or the
    // handle would run on into the registry list.
    ac->next = a->list;
    a->list = ac;
    ac->init(md_entry_ctx(ac));
}

void md_write(md_handle a, const unsigned char *buf, size_t nbytes)
{
    // A null buffer makes the call a pure flush of the handle's buffer, as md_finish, md_digest
    // and md_dup use it.
    if (!buf) nbytes = 0;
    if (a->debug) {
        // The length is tested first because fwrite with a size of 0 returns 0, which would look
        // like a failed write.
        if (a->buf_used && std::fwrite(a->buf, a->buf_used, 1, a->debug) != 1) BUG();
        if (nbytes && std::fwrite(buf, nbytes, 1, a->debug) != 1) BUG();
    }
    for (digest_entry *r = a->list; r; r = r->next) {
        // Buffered bytes are older than the new ones and go first. The count is reset only after
        // the loop, since each digest needs the same bytes.
        if (a->buf_used) r->write(md_entry_ctx(r), a->buf, a->buf_used);
        if (nbytes) r->write(md_entry_ctx(r), buf, nbytes);
    }
    a->buf_used = 0;
}

void md_finish(md_handle a)
{
    md_write(a, nullptr, 0);
    for (digest_entry *r = a->list; r; r = r->next)
        r->finish(md_entry_ctx(r));
}

unsigned char *md_read(md_handle a, int algo)
{
    digest_entry *r = select_entry(a, algo, "md_read");
    if (!r) BUG();
    return r->read(md_entry_ctx(r));
}

// Leaves the running digest unchanged, so it can be called repeatedly between writes, but not
// after md_finish, which has already padded the context. A null buffer only asks for the length.
// For the 20 bytes of SHA-1, a buflen of 16 yields the first 16 bytes and 32 yields 20.
int md_digest(md_handle a, int algo, unsigned char *buffer, int buflen)
{
    md_write(a, nullptr, 0);
    digest_entry *r = select_entry(a, algo, "md_digest");
    if (!r) BUG();
    if (!buffer) return r->digest_len;

    // Finish a copy of the context so that the handle can go on.
    void *tmp = handle_alloc(a->secure, r->ctx_size);
    std::memcpy(tmp, md_entry_ctx(r), r->ctx_size);
    r->finish(tmp);
    int n = buflen < r->digest_len ? buflen : r->digest_len;
    // A negative length would turn into a huge size_t in the memcpy.
    if (n < 0) n = 0;
    std::memcpy(buffer, r->read(tmp), static_cast<size_t>(n));
    // Freed only now because read returns a pointer into this copy.
    m_free(tmp);
    return n;
}

int md_get_algo(md_handle a)
{
    digest_entry *r = a->list;
    if (!r) return 0;
    if (r->next) log_error("WARNING: more than algorithm in md_get_algo()\n");
    return r->algo;
}

md_handle md_dup(md_handle a)
{
    // Flushing first means the copy starts with an empty buffer and digests that are up to date.
    md_write(a, nullptr, 0);
    size_t n = handle_size(a->buf_size);
    md_handle b = static_cast<md_handle>(handle_alloc(a->secure, n));
    std::memcpy(b, a, n);
    // The raw copy duplicated pointers owned by the original; keeping them would free the entries
    // and close the file twice.
    b->list = nullptr;
    b->debug = nullptr;
    // Each copy goes to the head, so the copy's list is in reverse order.
    for (digest_entry *ar = a->list; ar; ar = ar->next) {
        size_t sz = entry_size(ar);
        digest_entry *br = static_cast<digest_entry *>(handle_alloc(a->secure, sz));
        std::memcpy(br, ar, sz);
        // With several algorithms, pass the number explicitly: algorithm 0 selects the last one
        // enabled in the original but the first one in its copy.
        br->next = b->list;
        b->list = br;
    }
    if (a->debug) md_debug_start(b, "unknown");
    return b;
}

void md_restart(md_handle a)
{
    // Pending bytes are dropped, not hashed. The enabled algorithms stay.
    a->buf_used = 0;
    for (digest_entry *r = a->list; r; r = r->next) {
        std::memset(md_entry_ctx(r), 0, r->ctx_size);
        r->init(md_entry_ctx(r));
    }
}

void md_release(md_handle a)
{
    if (!a) return;
    // Must come before the entries are freed, because stopping a trace flushes through md_write,
    // which walks the list.
    md_debug_stop(a);
    for (digest_entry *r = a->list, *next; r; r = next) {
        next = r->next;
        m_free(r);
    }
    m_free(a);
}

void md_debug_start(md_handle a, const char *suffix)
{
    if (a->debug) {
        log_debug("Oops: md debug already started\n");
        return;
    }
    debug_file_counter++;
    char name[50];
    std::snprintf(name, sizeof name, "dbgmd-%05d.%.10s", debug_file_counter, suffix ? suffix : "");
    a->debug = std::fopen(name, "wb");
    // After a failed open the debug pointer stays null, so the handle goes on working without a
    // trace.
    if (!a->debug) log_debug("md debug: can't open %s\n", name);
}

void md_debug_stop(md_handle a)
{
    if (!a->debug) return;
    // Brings the buffered bytes into the file before it is closed.
    md_write(a, nullptr, 0);
    std::fclose(a->debug);
    a->debug = nullptr;
}
