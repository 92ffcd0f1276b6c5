// The resource table: registration of keyrings (name resolution, type
// detection, creation of the home directory and of the first keyrings), the
// names of registered resources, and the keyring locks.
#include "keyring/ringedit-internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

resource_table_entry resource_table[MAX_RESOURCES];

namespace
{

int any_public_registered;
int any_secret_registered;
pid_t lock_owner[MAX_RESOURCES]; // the process that took resource_table[i].lock

// Every magic number the linked gdbm writes at the start of a database:
// the standard format with 64-bit offsets (a new database here starts with
// CF 9A 57 13) and the extended "numsync" format (D1 9A 57 13), both seen
// by creating databases with the library; the same formats with 32-bit
// offsets (ACD, AD0), which it writes where file offsets are 32 bits; and
// the original magic (ACE). The file(1) magic database names ACE, ACD and
// ACF as gdbm's "old", "32-bit" and "64-bit" forms.
const uint32_t gdbm_magics[] = {
    0x13579ACE, // original format
    0x13579ACD, // standard format, 32-bit offsets
    0x13579ACF, // standard format, 64-bit offsets
    0x13579AD0, // numsync format, 32-bit offsets
    0x13579AD1, // numsync format, 64-bit offsets
};

int is_gdbm_magic(uint32_t v)
{
    for (uint32_t m : gdbm_magics)
        if (v == m) return 1;
    return 0;
}

uint32_t byte_swapped(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

[[noreturn]] void gdbm_fatal(const char *text)
{
    log_fatal("gdbm failed: %s\n", text);
}

const char RING_PREFIX[] = "sarlo-ring:";
const char GDBM_PREFIX[] = "sarlo-gdbm:";
const size_t PREFIX_LEN = sizeof RING_PREFIX - 1;

// With the lock-once setting a keyring lock stays held until the end of the
// run; it is given back here (the lock service's own exit handler may have
// done so already, which lock_is_held tells).
void release_keyring_locks()
{
    for (int i = 0; i < MAX_RESOURCES; i++) {
        resource_table_entry *r = &resource_table[i];
        if (r->lock && lock_owner[i] == getpid() && lock_is_held(r->lock)) release_lock(r->lock);
        r->lock = nullptr;
    }
}

// The file a resource name (without its prefix) stands for.
char *resource_filename(const char *name)
{
    if (*name == '/') return m_strdup(name);
    if (!std::strchr(name, '/')) return make_filename(settings.homedir, name, nullptr);
    return make_filename(name, nullptr);
}

// The type of an existing file from its first four octets: a keyring file
// unless they are a gdbm magic. A gdbm magic of the other byte order is
// RT_UNKNOWN.
int detect_resource_type(const char *fname)
{
    int fd = open_keyring_fd(fname);
    if (fd == -1) return RT_RING;
    uint8_t magic[4];
    ssize_t n;
    do
        n = read(fd, magic, sizeof magic);
    while (n == -1 && errno == EINTR);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof magic)) return RT_RING;
    switch (gdbm_magic_kind(magic)) {
    case 0: return RT_GDBM;
    case 1: log_error("%s: endianess does not match\n", fname); return RT_UNKNOWN;
    default: return RT_RING;
    }
}

// The directory part of a file name ("." when there is none).
char *directory_of(const char *fname)
{
    const char *slash = std::strrchr(fname, '/');
    if (!slash) return m_strdup(".");
    if (slash == fname) return m_strdup("/");
    return mem2str(nullptr, fname, static_cast<size_t>(slash - fname) + 1);
}

int ends_with(const char *s, const char *tail)
{
    size_t n = std::strlen(s), m = std::strlen(tail);
    return n >= m && !std::strcmp(s + n - m, tail);
}

// Creates an empty keyring; one for secret keys is readable by its owner
// only from the start. An existing file is never truncated.
int create_keyring_file(const char *fname, int secret)
{
    int fd = open(fname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, secret ? 0600 : 0666);
    // (A secret keyring is its owner's to read whatever the umask says.)
    if (fd != -1 && secret && fchmod(fd, 0600)) {
        int saved = errno;
        close(fd);
        unlink(fname);
        errno = saved;
        fd = -1;
    }
    if (fd == -1 || close(fd)) {
        log_error("%s: can't create keyring: %s\n", fname, std::strerror(errno));
        return VEKERR_FILE_CREATE;
    }
    log_info("%s: keyring created\n", fname);
    return 0;
}

// A keyring file that cannot be read: created when asked to (with a missing
// home directory ".sarlo" and its option file), else an open error.
int check_keyring_file(const char *fname, int force, int secret)
{
    int fd = open_keyring_fd(fname);
    if (fd != -1) {
        close(fd);
        return 0;
    }
    if (!force) return VEKERR_FILE_OPEN;

    char *dir = directory_of(fname);
    int rc = 0;
    if (access(dir, F_OK)) {
        if (!ends_with(dir, "/.sarlo")) {
            rc = VEKERR_FILE_OPEN;
        } else if (mkdir(dir, 0700) || chmod(dir, 0700)) {
            log_error("%s: can't create directory: %s\n", dir, std::strerror(errno));
            rc = VEKERR_FILE_CREATE;
        } else {
            log_info("%s: directory created\n", dir);
            copy_options_file(dir);
        }
    }
    m_free(dir);
    if (!rc) rc = create_keyring_file(fname, secret);
    return rc;
}

} // namespace

int gdbm_magic_kind(const uint8_t *first4)
{
    uint32_t v;
    std::memcpy(&v, first4, sizeof v);
    if (is_gdbm_magic(v)) return 0;
    if (is_gdbm_magic(byte_swapped(v))) return 1;
    return -1;
}

GDBM_FILE open_gdbm_resource(const char *fname, int create, int secret)
{
    // A resource for secret keys is readable by its owner only, whatever
    // the umask, when it is made here.
    struct stat st;
    int existed = !stat(fname, &st);
    GDBM_FILE dbf =
        gdbm_open(fname, 0, create ? GDBM_WRCREAT : GDBM_WRITER, secret ? 0600 : 0664, gdbm_fatal);
    if (dbf && secret && !existed) fchmod(gdbm_fdesc(dbf), 0600);
    return dbf;
}

int register_keyring(const char *name, int force, int secret)
{
    static int exit_handler_installed;
    if (!exit_handler_installed) {
        exit_handler_installed = 1;
        std::atexit(release_keyring_locks);
    }
    if (!force) force = secret ? !any_secret_registered : !any_public_registered;

    int rc = 0;
    int rtype = RT_UNKNOWN;
    const char *resname = name;
    char *fname = nullptr;
    GDBM_FILE dbf = nullptr;
    int i;

    if (std::strlen(name) > PREFIX_LEN) {
        if (!std::strncmp(name, RING_PREFIX, PREFIX_LEN)) {
            rtype = RT_RING;
            resname = name + PREFIX_LEN;
        } else if (!std::strncmp(name, GDBM_PREFIX, PREFIX_LEN)) {
            rtype = RT_GDBM;
            resname = name + PREFIX_LEN;
        } else if (std::strchr(name, ':')) {
            log_error("%s: invalid URL\n", name);
            rc = VEKERR_GENERAL;
            goto leave;
        }
    }
    fname = resource_filename(resname);
    // A keyring is a regular file (a gdbm database is one too); anything
    // else is refused before it is opened, which for a FIFO would wait
    // for a writer.
    {
        struct stat st;
        if (!stat(fname, &st) && !S_ISREG(st.st_mode)) {
            log_error("%s: can't open: %s\n", fname, "not a regular file");
            rc = VEKERR_FILE_OPEN;
            goto leave;
        }
    }
    if (rtype == RT_UNKNOWN) {
        rtype = detect_resource_type(fname);
        if (rtype == RT_UNKNOWN) {
            log_error("%s: unknown resource type\n", fname);
            rc = VEKERR_GENERAL;
            goto leave;
        }
    }

    for (i = 0; i < MAX_RESOURCES && resource_table[i].used; i++)
        ;
    if (i == MAX_RESOURCES) {
        rc = VEKERR_RESOURCE_LIMIT;
        goto leave;
    }

    if (rtype == RT_RING) {
        rc = check_keyring_file(fname, force, secret);
    } else {
        dbf = open_gdbm_resource(fname, force, secret);
        if (!dbf) {
            log_error("%s: can't open gdbm file: %s\n", fname, gdbm_strerror(gdbm_errno));
            rc = VEKERR_FILE_OPEN;
        }
    }
    if (rc) goto leave;

    resource_table[i].used = 1;
    resource_table[i].secret = !!secret;
    resource_table[i].fname = fname;
    resource_table[i].rtype = rtype;
    resource_table[i].dbf = dbf;
    resource_table[i].lock = nullptr;
    resource_table[i].lock_depth = 0;
    fname = nullptr;
    if (secret)
        any_secret_registered = 1;
    else
        any_public_registered = 1;

leave:
    if (rc) log_error("keyblock resource `%s': %s\n", fname ? fname : name, error_string(rc));
    m_free(fname);
    return rc;
}

const char *enum_keyring_names(int *sequence, int secret)
{
    for (int i = *sequence < 0 ? 0 : *sequence; i < MAX_RESOURCES; i++) {
        if (resource_table[i].used && !resource_table[i].secret == !secret) {
            *sequence = i + 1;
            return resource_table[i].fname;
        }
    }
    *sequence = MAX_RESOURCES;
    return nullptr;
}

resource_table_entry *resource_of(const KeyblockPos *kbpos)
{
    if (kbpos->resource < 0 || kbpos->resource >= MAX_RESOURCES) return nullptr;
    resource_table_entry *r = &resource_table[kbpos->resource];
    return r->used ? r : nullptr;
}

const char *keyring_name_of(KeyblockPos *kbpos)
{
    resource_table_entry *r = resource_of(kbpos);
    if (!r) log_bug("no name for keyblock resource %d\n", kbpos->resource);
    return r->fname;
}

int get_keyring_handle(const char *fname, int secret, KeyblockPos *kbpos)
{
    for (int i = 0; i < MAX_RESOURCES; i++) {
        resource_table_entry *r = &resource_table[i];
        if (!r->used || !r->secret != !secret) continue;
        if (fname && compare_filenames(r->fname, fname)) continue;
        std::memset(kbpos, 0, sizeof *kbpos);
        kbpos->resource = i;
        kbpos->rtype = r->rtype;
        kbpos->secret = r->secret;
        return 0;
    }
    return -1;
}

int lock_keyblock(KeyblockPos *kbpos)
{
    return resource_of(kbpos) ? 0 : VEKERR_GENERAL;
}

void unlock_keyblock(KeyblockPos *kbpos)
{
    if (!resource_of(kbpos)) BUG();
}

void lock_resource(resource_table_entry *rentry)
{
    int i = static_cast<int>(rentry - resource_table);
    // A change made inside a batch finds the lock taken for the batch and
    // must leave it to the batch to give back.
    if (rentry->lock_depth++) return;
    if (rentry->lock && lock_owner[i] == getpid() && lock_is_held(rentry->lock)) return;
    rentry->lock = acquire_lock(rentry->fname, LOCK_WAIT_FOREVER);
    if (!rentry->lock) log_fatal("can't lock `%s'\n", rentry->fname);
    lock_owner[i] = getpid();
}

void unlock_resource(resource_table_entry *rentry)
{
    if (rentry->lock_depth > 0 && --rentry->lock_depth) return;
    if (settings.lock_once) return;
    if (rentry->lock) release_lock(rentry->lock);
    rentry->lock = nullptr;
}
