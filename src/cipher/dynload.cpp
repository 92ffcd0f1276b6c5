/*
 * Keeps one linked list of modules and answers two kinds of question about it: which pairs of
 * algorithm number and information function exist, and which module is the first to offer a given
 * entropy function. Registration adds records; both searches walk the list from the front, pass
 * over modules that cannot be used and ask the rest through their enumerator. The position of a
 * pair enumeration lives in a context held by the caller, so several can run side by side.
 */
#include "cipher/dynload.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstring>

// The list owns its records and their strings; none is removed once inserted.
struct extension_rec {
    extension_rec *next;
    int internal;
    void *handle;
    int failed;
    ext_enum_func enumfunc;
    char *hintstr;
    char *name;
};

namespace
{

extension_rec *extensions;

struct enum_context {
    extension_rec *r;
    int seq1;  // sequence of information functions
    int seq2;  // sequence of algorithm numbers
    void *sym; // the information function found last
};

// Internal records stay in front in order of registration; a new external one goes right behind
// them, ahead of older external ones. Registering internal A, external X, internal B, external Y
// gives A, B, Y, X.
void insert_record(extension_rec *el)
{
    extension_rec *last_internal = nullptr;
    for (extension_rec *r = extensions; r; r = r->next)
        if (r->internal) last_internal = r;
    if (last_internal) {
        el->next = last_internal->next;
        last_internal->next = el;
    } else {
        el->next = extensions;
        extensions = el;
    }
}

// Asks a module for the next symbol of `what` and version 1, passing over
// other symbols.
void *next_symbol(extension_rec *r, int what, int *sequence)
{
    int cls, vers;
    for (void *sym; (sym = r->enumfunc(what, sequence, &cls, &vers));)
        if (cls == what && vers == 1) return sym;
    return nullptr;
}

bool usable(extension_rec *r)
{
    if (r->failed) return false;
    return r->handle || load_extension(r) == 0;
}

// Pairs every information function of a module with every algorithm number of the same module: two
// functions and three numbers give six results. ctx->sym keeps the current function across calls
// while seq2 moves through the numbers.
int enum_modules(void **context, int *algo, void **info, int info_class, int algo_class)
{
    if (!algo) {
        m_free(*context);
        *context = nullptr;
        return 0;
    }
    enum_context *ctx = static_cast<enum_context *>(*context);
    if (!ctx) {
        ctx = static_cast<enum_context *>(m_alloc_clear(sizeof *ctx));
        ctx->r = extensions;
        *context = ctx;
    }
    for (; ctx->r; ctx->r = ctx->r->next) {
        if (!usable(ctx->r)) continue;
        for (;;) {
            if (!ctx->sym) {
                ctx->sym = next_symbol(ctx->r, info_class, &ctx->seq1);
                if (!ctx->sym) {
                    // A sequence belongs to one module, so the next module must start from 0; seq2
                    // is already 0 here.
                    ctx->seq1 = 0;
                    break;
                }
            }
            if (void *num = next_symbol(ctx->r, algo_class, &ctx->seq2)) {
                *algo = *static_cast<int *>(num);
                *info = ctx->sym;
                return 1;
            }
            // The numbers are used up for this function: start them over and fetch the next
            // function.
            ctx->seq2 = 0;
            ctx->sym = nullptr;
        }
    }
    return 0;
}

void *find_symbol(int what)
{
    for (extension_rec *r = extensions; r; r = r->next) {
        if (!usable(r)) continue;
        int seq = 0;
        if (void *sym = next_symbol(r, what, &seq)) return sym;
    }
    return nullptr;
}

} // namespace

void register_extension(const char *program_path, const char *file_name)
{
    (void)program_path; // only loaders of other platforms need it
    extension_rec *el = static_cast<extension_rec *>(m_alloc_clear(sizeof *el));
    if (file_name[0] == '/')
        el->name = m_strdup(file_name);
    else if (std::strchr(file_name, '/'))
        el->name = make_filename(file_name, nullptr);
    else
        el->name = make_filename("/usr/local/lib/sarlo", file_name, nullptr);

    size_t n = std::strlen(el->name);
    char *open_paren = std::strchr(el->name, '(');
    // "mod(hint)" is split into the name "mod" and the hint "hint". This comes before the
    // duplicate test, so the same file with another hint still counts as registered.
    if (open_paren && n && el->name[n - 1] == ')') {
        el->name[n - 1] = 0;
        el->hintstr = m_strdup(open_paren + 1);
        *open_paren = 0;
    }

    for (extension_rec *r = extensions; r; r = r->next) {
        if (!compare_filenames(r->name, el->name)) {
            log_info("extension `%s' already registered\n", el->name);
            m_free(el->hintstr);
            m_free(el->name);
            m_free(el);
            return;
        }
    }
    insert_record(el);
}

void register_internal_extension(const char *name, ext_enum_func enumfunc)
{
    extension_rec *el = static_cast<extension_rec *>(m_alloc_clear(sizeof *el));
    el->internal = 1;
    el->enumfunc = enumfunc;
    // A handle that is not null lets usable() accept the module without calling load_extension.
    el->handle = reinterpret_cast<void *>(enumfunc);
    el->name = m_strdup(name);
    insert_record(el);
}

int load_extension(extension_rec *ext)
{
    // No dynamic loading here: only internal modules, whose handle is set
    // at registration, are ever usable.
    return ext->internal ? 0 : -1;
}

int enum_digest_modules(void **context, int *algo, void **info)
{
    return enum_modules(context, algo, info, EXT_DIGEST_INFO, EXT_DIGEST_ALGO);
}

int enum_cipher_modules(void **context, int *algo, void **info)
{
    return enum_modules(context, algo, info, EXT_CIPHER_INFO, EXT_CIPHER_ALGO);
}

int enum_pubkey_modules(void **context, int *algo, void **info)
{
    return enum_modules(context, algo, info, EXT_PUBKEY_INFO, EXT_PUBKEY_ALGO);
}

void *find_gather_random()
{
    return find_symbol(EXT_GATHER_RANDOM);
}

void *find_fast_random_poll()
{
    return find_symbol(EXT_FAST_RANDOM_POLL);
}
