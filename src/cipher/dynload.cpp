// Extension modules: their registration, loading with the dynamic loader,
// and the enumeration of what they offer.
#include "cipher/dynload.h"
#include "cipher/primegen.h"
#include "cipher/pubkey.h"
#include "cipher/random.h"
#include "mpi/mpi.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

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


// ---- the callback table ----

void api_set_bytes(MPI a, const unsigned char *bytes, unsigned n)
{
    mpi_from_bytes(a, bytes, n, 0);
    mpi_normalise(a);
}

unsigned char *api_bytes_of(MPI a, unsigned *nbytes)
{
    return mpi_to_bytes(a, nbytes, nullptr);
}

int api_test_bit(MPI a, unsigned n)
{
    return mpi_test_bit(a, n);
}

int api_gcd_is_one(MPI a, MPI b)
{
    MPI g = mpi_alloc(1);
    bool one = mpi_gcd(g, a, b);
    mpi_free(g);
    return one;
}

int api_inverse_mod(MPI x, MPI a, MPI n)
{
    if (mpi_cmp_ui(n, 1) <= 0 || !api_gcd_is_one(a, n)) return 0;
    mpi_inverse_mod(x, a, n);
    return 1;
}

const srl_extension_api api = {
    SRL_EXTENSION_API_VERSION,
    sizeof(srl_extension_api),
    m_alloc,
    m_alloc_clear,
    m_alloc_secure,
    m_alloc_secure_clear,
    m_free,
    m_is_secure,
    log_info,
    log_error,
    log_debug,
    log_mpidump,
    &cipher_debug_mode,
    mpi_alloc,
    mpi_alloc_secure,
    mpi_free,
    mpi_dup,
    mpi_assign,
    mpi_assign_ui,
    api_set_bytes,
    api_bytes_of,
    mpi_bit_count,
    api_test_bit,
    mpi_cmp,
    mpi_cmp_ui,
    mpi_add,
    mpi_add_ui,
    mpi_sub,
    mpi_sub_ui,
    mpi_mul,
    mpi_mod,
    mpi_mul_mod,
    mpi_exp_mod,
    api_inverse_mod,
    api_gcd_is_one,
    random_bits,
    make_secret_prime,
};

// ---- loading ----

// Why a module could not be used: a note for the user who asked with
// --verbose; without it, as with any platform that cannot load a module,
// the module is skipped in silence.
void load_note(const extension_rec *ext, const char *why)
{
    if (algo_verbose) log_info("%s: can't load extension: %s\n", ext->name, why);
}

bool writable_by_others(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the file open on `fd` (the module `path`) and its directory are
// safe to load code from: a regular file that nobody but its owner and root
// may change, in a directory of which the same holds. Refusals of unsafe
// files are errors: the user asked for something dangerous.
bool safe_module_file(const extension_rec *ext, int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st)) {
        load_note(ext, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        load_note(ext, "not a regular file");
        return false;
    }
    if (writable_by_others(st)) {
        log_error("%s: extension refused: writable by others than its owner\n", ext->name);
        return false;
    }
    const char *slash = std::strrchr(path, '/');
    std::string dir = slash == path ? std::string("/") : std::string(path, slash);
    struct stat dst;
    if (stat(dir.c_str(), &dst)) {
        load_note(ext, std::strerror(errno));
        return false;
    }
    if (writable_by_others(dst)) {
        log_error("%s: extension refused: its directory is writable by others than its owner\n",
                  ext->name);
        return false;
    }
    return true;
}

// Opens the module with the dynamic loader through the descriptor that was
// checked, so that the file cannot be swapped between the check and the
// load. The descriptor of a loaded module stays open: the loader knows the
// module by that name, and a later module must not get the same one.
void *dlopen_checked(const extension_rec *ext, int fd, const char *path)
{
    char byfd[64];
    std::snprintf(byfd, sizeof byfd, "/proc/self/fd/%d", fd);
    const char *name = byfd;
    if (access(byfd, F_OK)) {
        // No /proc: load by name, if that is still the file checked.
        struct stat a, b;
        if (fstat(fd, &a) || stat(path, &b) || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
            load_note(ext, "the file changed while it was loaded");
            return nullptr;
        }
        name = path;
    }
    dlerror();
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // The loader names the file by the name it was given; the user
        // knows it by the module's name, which the note carries already.
        const char *why = dlerror();
        if (!why) why = "not a shared object";
        size_t n = std::strlen(name);
        if (!std::strncmp(why, name, n) && !std::strncmp(why + n, ": ", 2)) why += n + 2;
        load_note(ext, why);
    }
    return handle;
}

bool open_module(extension_rec *ext)
{
    if (getauxval(AT_SECURE)) {
        log_error("%s: extension refused: the program runs set-user-ID or set-group-ID\n",
                  ext->name);
        return false;
    }
    char *path = realpath(ext->name, nullptr);
    if (!path) {
        load_note(ext, std::strerror(errno));
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        load_note(ext, std::strerror(errno));
        std::free(path);
        return false;
    }
    void *handle = safe_module_file(ext, fd, path) ? dlopen_checked(ext, fd, path) : nullptr;
    std::free(path);
    if (!handle) {
        close(fd);
        return false;
    }

    // The loader may keep a module that refuses here mapped under its
    // descriptor's name, so that descriptor is never given back.
    auto enumfunc = reinterpret_cast<ext_enum_func>(dlsym(handle, SRL_EXTENSION_ENUM_SYMBOL));
    if (!enumfunc) {
        load_note(ext, "no " SRL_EXTENSION_ENUM_SYMBOL " in the module");
        dlclose(handle);
        return false;
    }
    auto connect = reinterpret_cast<ext_connect_func>(dlsym(handle, SRL_EXTENSION_CONNECT_SYMBOL));
    if (connect && connect(&api)) {
        load_note(ext, "the module refused to connect");
        dlclose(handle);
        return false;
    }
    ext->handle = handle;
    ext->enumfunc = enumfunc;
    if (algo_verbose > 1) log_info("%s: extension loaded\n", ext->name);
    return true;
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
        el->name = make_filename(SRL_EXTENSION_DIR, file_name, nullptr);

    size_t n = std::strlen(el->name);
    char *open_paren = std::strchr(el->name, '(');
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
    if (ext->internal || ext->handle) return 0;
    if (ext->failed) return -1;
    if (open_module(ext)) return 0;
    ext->failed = 1;
    return -1;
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
