// The trust database file: choosing and creating it, opening it under its
// lock, the record cache with transactions, record allocation and the free
// list, and the sync points with their rollback journal.
//
// The cache is indexed by record number and keeps every record read or
// written (clean entries are dropped wholesale only when there are very many
// of them). A change never reaches the file before a sync point, so the file
// always holds the records of the last sync point or, while one is written,
// those and a journal that restores them.
#include "trust/tdbio.h"
#include "trust/tdbio-internal.h"

#include "util/settings.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <zlib.h>

namespace
{

struct cache_entry {
    uint8_t data[TRUST_RECORD_LEN];
    bool dirty;
};

// The state of a record before the open transaction first changed it.
struct undo_entry {
    bool had_entry;
    bool dirty;
    uint8_t data[TRUST_RECORD_LEN];
};

enum {
    // Clean entries beyond this many are all dropped at once.
    CLEAN_CACHE_LIMIT = 2000000,
    // A transaction changing more records than this fails (per key).
    TXN_LIMIT_DEFAULT = 1000000,
    // A group of commits is synced after this many commits or a second.
    GROUP_COMMITS = 400,
    JOURNAL_HEADER_LEN = 32,
    JOURNAL_ENTRY_LEN = 4 + TRUST_RECORD_LEN + 4,
};

const char JOURNAL_MAGIC[8] = {'s', 'r', 'l', 't', 'j', 'r', 'n', 'l'};

struct tdb_state {
    char *db_name;
    char *journal_name;
    int fd = -1;
    int jfd = -1;
    bool read_only_wanted;
    bool read_only;      // the file is open for reading only
    int read_only_errno; // why it could not be opened for writing
    lock_handle lock;
    uint64_t file_length; // octets in the file at the last sync point
    uint32_t nrecords;    // records, counting those allocated since
    std::unordered_map<uint32_t, cache_entry> *cache;
    std::vector<uint32_t> *dirty_list; // may repeat numbers or name clean entries
    size_t ndirty;
    bool in_txn;
    bool txn_poisoned; // a write of the transaction was refused
    std::unordered_map<uint32_t, undo_entry> *undo;
    uint32_t txn_nrecords;
    size_t txn_limit = TXN_LIMIT_DEFAULT;
    bool group;
    unsigned group_commits;
    struct timespec last_sync;
    bool broken; // a sync could not be undone: nothing more is written
    int options_match = -1;
    bool exit_handler;
};

tdb_state db;

unsigned fault_at;
int fault_mode;
unsigned write_count;

// ---- Physical writes, counted for the fault tests ----

bool fault_now()
{
    ++write_count;
    if (write_count != fault_at) return false;
    if (fault_mode == 1) raise(SIGKILL);
    errno = ENOSPC;
    return true;
}

// Writes all n octets at off; -1 with errno on failure.
int phys_pwrite(int fd, const void *buf, size_t n, off_t off)
{
    if (fault_now()) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (n) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        if (w == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += w;
        n -= size_t(w);
        off += w;
    }
    return 0;
}

int phys_fsync(int fd)
{
    if (fault_now()) return -1;
    return fsync(fd);
}

int phys_ftruncate(int fd, off_t len)
{
    if (fault_now()) return -1;
    int rc;
    do
        rc = ftruncate(fd, len);
    while (rc && errno == EINTR);
    return rc;
}

// Reads n octets at off: n, 0 at the end, a short count, or -1.
ssize_t read_at(int fd, void *buf, size_t n, off_t off)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, off + off_t(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return ssize_t(got);
}

off_t record_offset(uint32_t recnum)
{
    return off_t(recnum) * TRUST_RECORD_LEN;
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// ---- The rollback journal ----

uint32_t journal_crc(uint32_t nonce, const uint8_t *p, size_t n)
{
    uint8_t nb[4];
    put32(nb, nonce);
    uLong crc = crc32(0L, nb, 4);
    return uint32_t(crc32(crc, p, uInt(n)));
}

// Voids the journal: its octets no longer describe a sync point.
int void_journal(int jfd)
{
    if (phys_ftruncate(jfd, 0) || phys_fsync(jfd)) return -1;
    return 0;
}

// Writes the journaled images back into the file, cuts the file to the
// length of the sync point and makes it durable. The images are those of
// entries whose check sums hold: a torn entry was never followed by a write
// of its record.
int play_back(int fd, const uint8_t *journal, size_t jlen)
{
    uint32_t nonce = get32(journal + 8);
    uint64_t length = (uint64_t(get32(journal + 12)) << 32) | get32(journal + 16);
    uint32_t count = get32(journal + 20);
    const uint8_t *e = journal + JOURNAL_HEADER_LEN;
    for (uint32_t i = 0; i < count && size_t(e + JOURNAL_ENTRY_LEN - journal) <= jlen;
         i++, e += JOURNAL_ENTRY_LEN) {
        if (journal_crc(nonce, e, 4 + TRUST_RECORD_LEN) != get32(e + 4 + TRUST_RECORD_LEN)) break;
        uint32_t recnum = get32(e);
        if (record_offset(recnum) >= off_t(length)) continue;
        if (phys_pwrite(fd, e + 4, TRUST_RECORD_LEN, record_offset(recnum))) return -1;
    }
    if (phys_ftruncate(fd, off_t(length)) || phys_fsync(fd)) return -1;
    return 0;
}

bool journal_header_valid(const uint8_t *h)
{
    return !std::memcmp(h, JOURNAL_MAGIC, 8) &&
           journal_crc(0, h, JOURNAL_HEADER_LEN - 4) == get32(h + JOURNAL_HEADER_LEN - 4);
}

// 1 when a journal of an unfinished sync point is there.
int journal_is_hot()
{
    int jfd = open(db.journal_name, O_RDONLY | O_CLOEXEC);
    if (jfd == -1) return 0;
    uint8_t h[JOURNAL_HEADER_LEN];
    ssize_t n = read_at(jfd, h, sizeof h, 0);
    close(jfd);
    return n == JOURNAL_HEADER_LEN && journal_header_valid(h);
}

// Rolls a hot journal back into the file open for writing at fd.
void recover_journal(int fd)
{
    int jfd = open(db.journal_name, O_RDWR | O_CLOEXEC);
    if (jfd == -1) return;
    struct stat st;
    if (fstat(jfd, &st)) log_fatal("%s: can't open: %s\n", db.journal_name, std::strerror(errno));
    size_t jlen = size_t(st.st_size);
    if (jlen >= JOURNAL_HEADER_LEN) {
        std::vector<uint8_t> j(jlen);
        if (read_at(jfd, j.data(), jlen, 0) != ssize_t(jlen))
            log_fatal("%s: can't open: %s\n", db.journal_name, std::strerror(errno));
        if (journal_header_valid(j.data()) && play_back(fd, j.data(), jlen))
            log_fatal("%s: can't restore the last sync point: %s\n", db.db_name,
                      std::strerror(errno));
    }
    if (jlen && void_journal(jfd))
        log_fatal("%s: can't void the journal: %s\n", db.journal_name, std::strerror(errno));
    close(jfd);
}

// ---- Opening ----

void release_at_exit()
{
    if (db.lock) release_lock(db.lock);
    db.lock = nullptr;
}

void take_lock(bool shared)
{
    db.lock = shared ? acquire_shared_lock(db.db_name, LOCK_WAIT_FOREVER)
                     : acquire_lock(db.db_name, LOCK_WAIT_FOREVER);
    // A reader in a directory nobody let it write, without a lock file,
    // can only be alone with other readers.
    if (!db.lock && !(shared && (errno == EACCES || errno == EROFS)))
        log_fatal("can't get a lock - giving up\n");
    if (!db.exit_handler) {
        db.exit_handler = true;
        std::atexit(release_at_exit);
    }
}

// Opens the chosen file on first use; VEKERR_TRUSTDB when none was chosen
// (the start-up could not open the database and said so).
int open_db()
{
    if (db.fd != -1) return 0;
    if (!db.db_name) return VEKERR_TRUSTDB;
    if (!db.lock) take_lock(db.read_only_wanted);

    int fd = -1;
    if (!db.read_only_wanted) {
        fd = open(db.db_name, O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd == -1 && (errno == EACCES || errno == EROFS)) db.read_only_errno = errno;
    }
    if (fd == -1) {
        fd = open(db.db_name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        db.read_only = fd != -1;
    }
    if (fd == -1) log_fatal("%s: can't open: %s\n", db.db_name, std::strerror(errno));

    if (journal_is_hot()) {
        if (!db.read_only) {
            recover_journal(fd);
        } else {
            // A reader cannot restore the file; a run that may write does
            // so under the exclusive lock, after which the reader goes on.
            int wfd = open(db.db_name, O_RDWR | O_CLOEXEC | O_NOCTTY);
            if (wfd == -1) log_fatal("%s: invalid trustdb\n", db.db_name);
            if (db.lock) release_lock(db.lock);
            db.lock = acquire_lock(db.db_name, LOCK_WAIT_FOREVER);
            if (!db.lock) log_fatal("can't get a lock - giving up\n");
            if (journal_is_hot()) recover_journal(wfd);
            close(wfd);
            release_lock(db.lock);
            db.lock = nullptr;
            take_lock(true);
        }
    }

    struct stat st;
    if (fstat(fd, &st)) log_fatal("%s: can't open: %s\n", db.db_name, std::strerror(errno));
    db.fd = fd;
    db.file_length = uint64_t(st.st_size);
    uint64_t n = (db.file_length + TRUST_RECORD_LEN - 1) / TRUST_RECORD_LEN;
    if (n > UINT32_MAX) log_fatal("%s: invalid trustdb\n", db.db_name);
    db.nrecords = uint32_t(n);
    // A cut-off last record is damage a run that writes must not build on;
    // a reader reports the record when it gets there.
    if (db.file_length % TRUST_RECORD_LEN && !db.read_only)
        log_fatal("%s: invalid trustdb\n", db.db_name);
    if (!db.cache) {
        db.cache = new std::unordered_map<uint32_t, cache_entry>();
        db.dirty_list = new std::vector<uint32_t>();
        db.undo = new std::unordered_map<uint32_t, undo_entry>();
    }
    clock_gettime(CLOCK_MONOTONIC, &db.last_sync);
    TrustRecord vr;
    if (tdbio_get_record(0, &vr, RECTYPE_VER)) log_fatal("%s: invalid trustdb\n", db.db_name);
    tdbio_hash_reset();
    return 0;
}

// ---- The cache ----

void drop_clean_entries()
{
    for (auto it = db.cache->begin(); it != db.cache->end();)
        if (it->second.dirty)
            ++it;
        else
            it = db.cache->erase(it);
}

void mark_dirty(cache_entry &e, uint32_t recnum)
{
    if (e.dirty) return;
    e.dirty = true;
    db.ndirty++;
    db.dirty_list->push_back(recnum);
}

// Stores the octets of a record as its new state; a change only when they
// differ from what the record holds (in the cache or in the file).
int put_record_into_cache(uint32_t recnum, const uint8_t *data)
{
    auto it = db.cache->find(recnum);
    if (it != db.cache->end()) {
        if (!std::memcmp(it->second.data, data, TRUST_RECORD_LEN)) return 0;
    } else if (record_offset(recnum) + TRUST_RECORD_LEN <= off_t(db.file_length)) {
        cache_entry e;
        ssize_t n = read_at(db.fd, e.data, TRUST_RECORD_LEN, record_offset(recnum));
        if (n == TRUST_RECORD_LEN && !std::memcmp(e.data, data, TRUST_RECORD_LEN)) {
            if (db.cache->size() - db.ndirty >= CLEAN_CACHE_LIMIT) drop_clean_entries();
            e.dirty = false;
            db.cache->emplace(recnum, e);
            return 0;
        }
    }
    if (db.in_txn && !db.undo->count(recnum)) {
        if (db.undo->size() >= db.txn_limit) {
            log_info("trustdb transaction too large\n");
            db.txn_poisoned = true;
            return VEKERR_RESOURCE_LIMIT;
        }
        undo_entry u;
        u.had_entry = it != db.cache->end();
        u.dirty = u.had_entry && it->second.dirty;
        if (u.had_entry) std::memcpy(u.data, it->second.data, TRUST_RECORD_LEN);
        (*db.undo)[recnum] = u;
    }
    if (it == db.cache->end()) {
        if (db.cache->size() - db.ndirty >= CLEAN_CACHE_LIMIT) drop_clean_entries();
        cache_entry e;
        e.dirty = false;
        it = db.cache->emplace(recnum, e).first;
    }
    std::memcpy(it->second.data, data, TRUST_RECORD_LEN);
    mark_dirty(it->second, recnum);
    tdbio_hash_note_write(recnum, data);
    return 0;
}

// ---- Sync points ----

// Puts the file back to the last sync point after a failed sync, from the
// journal images in memory; the journal is voided when that worked.
void undo_partial_sync(const std::vector<uint8_t> &journal)
{
    tdbio_hash_reset();
    if (!play_back(db.fd, journal.data(), journal.size()) && !void_journal(db.jfd)) return;
    // The journal on disk still restores the file at the next open.
    db.broken = true;
}

int sync_now()
{
    if (db.in_txn) log_bug("tdbio: syncing while in transaction\n");
    if (db.fd == -1) return 0;
    if (!db.ndirty && uint64_t(db.nrecords) * TRUST_RECORD_LEN == db.file_length) return 0;
    if (db.broken) return VEKERR_FILE_WRITE;
    if (db.read_only) {
        log_error("trustdb rec %lu: write failed (n=%d): %s\n", 0UL, -1,
                  std::strerror(db.read_only_errno ? db.read_only_errno : EBADF));
        return VEKERR_FILE_WRITE;
    }

    // Every record from the file's end on is new; the older ones that
    // changed are journaled.
    uint32_t file_records = uint32_t(db.file_length / TRUST_RECORD_LEN);
    std::vector<uint32_t> todo;
    todo.reserve(db.dirty_list->size() + (db.nrecords - file_records));
    for (uint32_t r : *db.dirty_list) {
        auto it = db.cache->find(r);
        if (r < file_records && it != db.cache->end() && it->second.dirty) todo.push_back(r);
    }
    std::sort(todo.begin(), todo.end());
    todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
    size_t njournal = todo.size();
    for (uint32_t r = file_records; r < db.nrecords; r++)
        todo.push_back(r);

    int rc = 0;
    block_all_signals();
    if (db.jfd == -1) {
        db.jfd = open(db.journal_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (db.jfd == -1) {
            log_error("%s: can't create: %s\n", db.journal_name, std::strerror(errno));
            unblock_all_signals();
            return VEKERR_FILE_WRITE;
        }
    }
    std::vector<uint8_t> journal(JOURNAL_HEADER_LEN + njournal * JOURNAL_ENTRY_LEN);
    uint32_t nonce = uint32_t(std::time(nullptr)) ^ uint32_t(getpid()) ^ (write_count << 16);
    std::memcpy(journal.data(), JOURNAL_MAGIC, 8);
    put32(&journal[8], nonce);
    put32(&journal[12], uint32_t(db.file_length >> 32));
    put32(&journal[16], uint32_t(db.file_length));
    put32(&journal[20], uint32_t(njournal));
    put32(&journal[28], journal_crc(0, journal.data(), JOURNAL_HEADER_LEN - 4));
    for (size_t i = 0; i < njournal; i++) {
        uint8_t *e = &journal[JOURNAL_HEADER_LEN + i * JOURNAL_ENTRY_LEN];
        put32(e, todo[i]);
        if (read_at(db.fd, e + 4, TRUST_RECORD_LEN, record_offset(todo[i])) != TRUST_RECORD_LEN) {
            log_error("trustdb: read failed (n=%d): %s\n", -1, std::strerror(errno));
            unblock_all_signals();
            return VEKERR_FILE_READ;
        }
        put32(e + 4 + TRUST_RECORD_LEN, journal_crc(nonce, e, 4 + TRUST_RECORD_LEN));
    }
    if (phys_pwrite(db.jfd, journal.data(), journal.size(), 0) || phys_fsync(db.jfd)) {
        log_error("%s: write failed: %s\n", db.journal_name, std::strerror(errno));
        // The file is untouched; a journal left behind restores nothing new.
        void_journal(db.jfd);
        unblock_all_signals();
        return VEKERR_FILE_WRITE;
    }

    // Runs of consecutive records go out in one write each.
    std::vector<uint8_t> run;
    for (size_t i = 0; i < todo.size() && !rc;) {
        size_t j = i;
        run.clear();
        do {
            auto it = db.cache->find(todo[j]);
            uint8_t blank[TRUST_RECORD_LEN] = {0};
            const uint8_t *d = it != db.cache->end() ? it->second.data : blank;
            run.insert(run.end(), d, d + TRUST_RECORD_LEN);
            j++;
        } while (j < todo.size() && todo[j] == todo[j - 1] + 1 && run.size() < (1u << 20));
        if (phys_pwrite(db.fd, run.data(), run.size(), record_offset(todo[i]))) {
            log_error("trustdb rec %lu: write failed (n=%d): %s\n", (unsigned long)todo[i], -1,
                      std::strerror(errno));
            rc = VEKERR_FILE_WRITE;
        }
        i = j;
    }
    if (!rc && phys_fsync(db.fd)) {
        log_error("trustdb: sync failed: %s\n", std::strerror(errno));
        rc = VEKERR_FILE_WRITE;
    }
    if (rc) {
        undo_partial_sync(journal);
        unblock_all_signals();
        return rc;
    }
    if (void_journal(db.jfd)) {
        // The records are durable, but the journal would undo them.
        log_error("%s: write failed: %s\n", db.journal_name, std::strerror(errno));
        db.broken = true;
        unblock_all_signals();
        return VEKERR_FILE_WRITE;
    }
    unblock_all_signals();

    for (uint32_t r : *db.dirty_list) {
        auto it = db.cache->find(r);
        if (it != db.cache->end()) it->second.dirty = false;
    }
    for (uint32_t r = file_records; r < db.nrecords; r++) {
        auto it = db.cache->find(r);
        if (it != db.cache->end()) it->second.dirty = false;
    }
    db.dirty_list->clear();
    db.ndirty = 0;
    db.file_length = uint64_t(db.nrecords) * TRUST_RECORD_LEN;
    db.group_commits = 0;
    clock_gettime(CLOCK_MONOTONIC, &db.last_sync);
    return 0;
}

// The version record, fatal when it cannot be read.
void read_version_record(TrustRecord *vr)
{
    int rc = tdbio_get_record(0, vr, RECTYPE_VER);
    if (rc) log_fatal("%s: error reading version record: %s\n", db.db_name, error_string(rc));
}

// Creates the file with its version record: written to a new file that is
// made durable and then linked to the name, so the name never names a file
// without a version record.
void create_db_file(const char *fname)
{
    char *tmpname = static_cast<char *>(m_alloc(std::strlen(fname) + 5));
    std::strcpy(tmpname, fname);
    std::strcat(tmpname, ".new");
    unlink(tmpname); // left by a run that stopped here; we hold the lock
    int fd = open(tmpname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd == -1) log_fatal("%s: can't create: %s\n", fname, std::strerror(errno));

    TrustRecord vr;
    std::memset(&vr, 0, sizeof vr);
    vr.rectype = RECTYPE_VER;
    vr.r.ver.version = 2;
    vr.r.ver.created = make_timestamp();
    vr.r.ver.marginals_needed = uint8_t(settings.marginals_needed);
    vr.r.ver.completes_needed = uint8_t(settings.completes_needed);
    vr.r.ver.max_cert_depth = uint8_t(settings.max_cert_depth);
    uint8_t buf[TRUST_RECORD_LEN];
    tdbio_encode_record(&vr, buf);
    if (phys_pwrite(fd, buf, sizeof buf, 0) || phys_fsync(fd)) {
        int e = errno;
        close(fd);
        unlink(tmpname);
        log_fatal("%s: failed to create version record: %s\n", fname, std::strerror(e));
    }
    close(fd);
    if (link(tmpname, fname) && errno != EEXIST) {
        int e = errno;
        unlink(tmpname);
        log_fatal("%s: can't create: %s\n", fname, std::strerror(e));
    }
    unlink(tmpname);
    sync_directory_of(fname);
    m_free(tmpname);
}

} // namespace

// ---- Internal interface of the trust layer ----

void tdbio_set_txn_limit(size_t n)
{
    db.txn_limit = n ? n : size_t(TXN_LIMIT_DEFAULT);
}

// ---- The file ----

int tdbio_select_file(const char *name, int create)
{
    char *fname = name ? m_strdup(name) : make_filename(settings.homedir, "trustdb.srl", nullptr);
    if (db.db_name) {
        m_free(db.db_name);
        m_free(db.journal_name);
    }
    db.db_name = fname;
    db.journal_name = static_cast<char *>(m_alloc(std::strlen(fname) + 9));
    std::strcpy(db.journal_name, fname);
    std::strcat(db.journal_name, "-journal");

    if (!access(fname, R_OK)) return 0;
    if (errno != ENOENT) {
        log_error("%s: can't access: %s\n", fname, std::strerror(errno));
        return VEKERR_TRUSTDB;
    }
    if (!create) return 0;

    const char *slash = std::strrchr(fname, '/');
    if (slash && slash != fname) {
        char *dir = static_cast<char *>(m_alloc(size_t(slash - fname) + 1));
        std::memcpy(dir, fname, size_t(slash - fname));
        dir[slash - fname] = 0;
        if (access(dir, F_OK)) {
            size_t n = std::strlen(dir);
            if (n >= 7 && !std::strcmp(dir + n - 7, "/.sarlo")) {
                if (mkdir(dir, 0700))
                    log_fatal("%s: can't create directory: %s\n", dir, std::strerror(errno));
                log_info("%s: directory created\n", dir);
                copy_options_file(dir);
            } else {
                log_fatal("%s: directory does not exist!\n", dir);
            }
        }
        m_free(dir);
    }

    // Creation happens under the lock: of two runs, one creates the file
    // and the other finds it made.
    if (!db.lock) take_lock(false);
    if (!access(fname, F_OK)) return 0;
    create_db_file(fname);
    open_db();
    TrustRecord vr;
    if (tdbio_get_record(0, &vr, RECTYPE_VER)) log_fatal("%s: invalid trustdb created\n", fname);
    log_info("%s: trustdb created\n", fname);
    return 0;
}

const char *tdbio_file_name()
{
    return db.db_name ? db.db_name : "[trustdb]";
}

void tdbio_set_read_only(int on)
{
    db.read_only_wanted = on != 0;
}

int tdbio_is_read_only()
{
    return db.read_only_wanted || db.read_only;
}

uint32_t tdbio_record_count()
{
    if (open_db()) return 0;
    return db.nrecords;
}

// ---- Records ----

int tdbio_get_record(uint32_t recnum, TrustRecord *rec, int expected_type)
{
    if (open_db()) return VEKERR_TRUSTDB;
    const uint8_t *data;
    uint8_t buf[TRUST_RECORD_LEN];
    auto it = db.cache->find(recnum);
    if (it != db.cache->end()) {
        data = it->second.data;
    } else {
        if (recnum >= db.nrecords || record_offset(recnum) >= off_t(db.file_length)) return -1;
        ssize_t n = read_at(db.fd, buf, TRUST_RECORD_LEN, record_offset(recnum));
        if (n == 0) return -1;
        if (n != TRUST_RECORD_LEN) {
            log_error("trustdb: read failed (n=%d): %s\n", int(n),
                      n < 0 ? std::strerror(errno) : "short read");
            return VEKERR_FILE_READ;
        }
        if (db.cache->size() - db.ndirty >= CLEAN_CACHE_LIMIT) drop_clean_entries();
        cache_entry e;
        std::memcpy(e.data, buf, TRUST_RECORD_LEN);
        e.dirty = false;
        db.cache->emplace(recnum, e);
        data = buf;
    }
    if (expected_type && expected_type != data[0]) {
        log_error("%lu: read expected rec type %d, got %d\n", (unsigned long)recnum, expected_type,
                  data[0]);
        return VEKERR_TRUSTDB;
    }
    return tdbio_decode_record(data, recnum, rec);
}

int tdbio_write_record(TrustRecord *rec)
{
    if (open_db()) return VEKERR_TRUSTDB;
    uint8_t buf[TRUST_RECORD_LEN];
    if (tdbio_encode_record(rec, buf)) {
        if (rec->rectype == RECTYPE_VER || rec->rectype == RECTYPE_DIR ||
            rec->rectype == RECTYPE_SDIR)
            log_bug("tdbio: record %lu of type %d has a wrong number\n", (unsigned long)rec->recnum,
                    rec->rectype);
        log_bug("tdbio: invalid record type %d\n", rec->rectype);
    }
    if (db.read_only) {
        log_error("trustdb rec %lu: write failed (n=%d): %s\n", (unsigned long)rec->recnum, -1,
                  std::strerror(db.read_only_errno ? db.read_only_errno : EBADF));
        return VEKERR_FILE_WRITE;
    }
    if (rec->recnum >= db.nrecords) return tdbio_walk_error("write past the end", rec->recnum);
    if (db.txn_poisoned) return VEKERR_RESOURCE_LIMIT;
    int rc = put_record_into_cache(rec->recnum, buf);
    if (rc) return rc;
    if (rec->rectype == RECTYPE_KEY) {
        uint32_t table = tdbio_key_hash_table();
        if (!table) return VEKERR_TRUSTDB;
        rc = upd_hashtable(table, rec->r.key.fingerprint, rec->r.key.fpr_length, rec->recnum);
    } else if (rec->rectype == RECTYPE_SDIR) {
        uint32_t table = tdbio_sdir_hash_table();
        if (!table) return VEKERR_TRUSTDB;
        uint8_t key[8];
        put32(key, rec->r.sdir.keyid[0]);
        put32(key + 4, rec->r.sdir.keyid[1]);
        rc = upd_hashtable(table, key, 8, rec->recnum);
    }
    return rc;
}

uint32_t tdbio_alloc_record()
{
    TrustRecord vr, rec;
    read_version_record(&vr);
    uint32_t recnum;
    int rc;
    if (vr.r.ver.first_free) {
        recnum = vr.r.ver.first_free;
        rc = recnum < db.nrecords ? tdbio_get_record(recnum, &rec, RECTYPE_FREE) : -1;
        if (rc) {
            log_error("%s: error reading free record: %s\n", db.db_name,
                      error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
            return 0;
        }
        vr.r.ver.first_free = rec.r.free.next;
        rc = tdbio_write_record(&vr);
        if (rc) {
            log_error("%s: error writing dir record: %s\n", db.db_name, error_string(rc));
            return 0;
        }
    } else {
        if (db.nrecords == UINT32_MAX) {
            log_error("%s: failed to append a record: %s\n", db.db_name,
                      error_string(VEKERR_RESOURCE_LIMIT));
            return 0;
        }
        recnum = db.nrecords++;
    }
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = RECTYPE_BLANK;
    rec.recnum = recnum;
    rc = tdbio_write_record(&rec);
    if (rc) {
        if (rc == VEKERR_RESOURCE_LIMIT) return 0;
        log_fatal("%s: failed to zero a record: %s\n", db.db_name, error_string(rc));
    }
    return recnum;
}

int tdbio_free_record(uint32_t recnum)
{
    TrustRecord vr, rec;
    read_version_record(&vr);
    if (!recnum || recnum >= db.nrecords) return tdbio_walk_error("free of", recnum);
    int rc = tdbio_get_record(recnum, &rec, 0);
    if (rc) return rc == -1 ? VEKERR_TRUSTDB : rc;
    if (rec.rectype == RECTYPE_FREE) return tdbio_walk_error("second free of", recnum);
    std::memset(&rec, 0, sizeof rec);
    rec.rectype = RECTYPE_FREE;
    rec.recnum = recnum;
    rec.r.free.next = vr.r.ver.first_free;
    rc = tdbio_write_record(&rec);
    if (rc) return rc;
    vr.r.ver.first_free = recnum;
    return tdbio_write_record(&vr);
}

int tdbio_walk_error(const char *what, uint32_t recnum)
{
    log_error("%s: %s record %lu: %s\n", tdbio_file_name(), what, (unsigned long)recnum,
              error_string(VEKERR_TRUSTDB));
    return VEKERR_TRUSTDB;
}

// ---- Transactions and sync points ----

int tdbio_flush()
{
    if (db.in_txn) log_bug("tdbio: syncing while in transaction\n");
    if (db.fd == -1 || (!db.ndirty && uint64_t(db.nrecords) * TRUST_RECORD_LEN == db.file_length))
        return 0;
    if (db.group) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        double since = double(now.tv_sec - db.last_sync.tv_sec) +
                       double(now.tv_nsec - db.last_sync.tv_nsec) / 1e9;
        if (++db.group_commits < GROUP_COMMITS && since < 1.0) return 0;
    }
    return sync_now();
}

int tdbio_sync()
{
    return sync_now();
}

int tdbio_group_commits(int on)
{
    if (on) {
        db.group = true;
        return 0;
    }
    db.group = false;
    return db.in_txn ? 0 : sync_now();
}

int tdbio_has_unwritten()
{
    return db.ndirty != 0;
}

int tdbio_in_txn()
{
    return db.in_txn;
}

int tdbio_txn_changed()
{
    return db.in_txn && !db.undo->empty();
}

int tdbio_begin_txn()
{
    if (db.in_txn) log_bug("tdbio: nested transactions\n");
    int rc = tdbio_flush();
    if (rc) return rc;
    if (open_db()) return VEKERR_TRUSTDB;
    db.in_txn = true;
    db.txn_poisoned = false;
    db.undo->clear();
    db.txn_nrecords = db.nrecords;
    return 0;
}

int tdbio_cancel_txn()
{
    if (!db.in_txn) log_bug("tdbio: no active transaction\n");
    for (auto &u : *db.undo) {
        auto it = db.cache->find(u.first);
        if (!u.second.had_entry) {
            if (it != db.cache->end()) {
                if (it->second.dirty) db.ndirty--;
                db.cache->erase(it);
            }
            continue;
        }
        cache_entry &e = (*db.cache)[u.first];
        if (e.dirty && !u.second.dirty) db.ndirty--;
        if (!e.dirty && u.second.dirty) {
            db.ndirty++;
            db.dirty_list->push_back(u.first);
        }
        e.dirty = u.second.dirty;
        std::memcpy(e.data, u.second.data, TRUST_RECORD_LEN);
    }
    db.undo->clear();
    db.nrecords = db.txn_nrecords;
    db.in_txn = false;
    db.txn_poisoned = false;
    db.options_match = -1;
    tdbio_hash_reset();
    return 0;
}

int tdbio_commit_txn()
{
    if (!db.in_txn) log_bug("tdbio: no active transaction\n");
    if (db.txn_poisoned) {
        tdbio_cancel_txn();
        return VEKERR_RESOURCE_LIMIT;
    }
    db.in_txn = false;
    db.undo->clear();
    return tdbio_flush();
}

int tdbio_options_match()
{
    if (db.options_match != -1) return db.options_match;
    TrustRecord vr;
    read_version_record(&vr);
    if (!vr.r.ver.marginals_needed && !vr.r.ver.completes_needed && !vr.r.ver.max_cert_depth &&
        !db.read_only && !db.read_only_wanted) {
        vr.r.ver.marginals_needed = uint8_t(settings.marginals_needed);
        vr.r.ver.completes_needed = uint8_t(settings.completes_needed);
        vr.r.ver.max_cert_depth = uint8_t(settings.max_cert_depth);
        int rc = tdbio_write_record(&vr);
        if (!rc && !db.in_txn) rc = tdbio_flush();
        if (rc) log_error("%s: error writing version record: %s\n", db.db_name, error_string(rc));
    }
    db.options_match = vr.r.ver.marginals_needed == uint8_t(settings.marginals_needed) &&
                       vr.r.ver.completes_needed == uint8_t(settings.completes_needed) &&
                       vr.r.ver.max_cert_depth == uint8_t(settings.max_cert_depth);
    return db.options_match;
}

// ---- Test seams ----

void tdbio_test_fault_at(unsigned n, int mode)
{
    fault_at = n;
    fault_mode = mode;
    write_count = 0;
}

unsigned tdbio_test_write_count()
{
    return write_count;
}

void tdbio_test_reset()
{
    if (db.in_txn) tdbio_cancel_txn();
    if (db.fd != -1) close(db.fd);
    if (db.jfd != -1) close(db.jfd);
    if (db.lock) release_lock(db.lock);
    m_free(db.db_name);
    m_free(db.journal_name);
    delete db.cache;
    delete db.dirty_list;
    delete db.undo;
    bool handler = db.exit_handler;
    db = tdb_state();
    db.exit_handler = handler;
    tdbio_hash_reset();
}

// ---- Hash-table creation ----

namespace
{

// Appends one table level of empty hash-table records, points the version
// record at it and ends the unit of changes (unless inside a transaction).
uint32_t create_hashtable(bool sdir)
{
    TrustRecord vr;
    read_version_record(&vr);
    if (db.nrecords > UINT32_MAX - HTBL_RECORDS_PER_LEVEL)
        log_fatal("%s: failed to create hashtable: %s\n", db.db_name,
                  error_string(VEKERR_RESOURCE_LIMIT));
    uint32_t first = db.nrecords;
    db.nrecords += HTBL_RECORDS_PER_LEVEL;
    for (uint32_t i = 0; i < HTBL_RECORDS_PER_LEVEL; i++) {
        TrustRecord rec;
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = RECTYPE_HTBL;
        rec.recnum = first + i;
        int rc = tdbio_write_record(&rec);
        if (rc == VEKERR_RESOURCE_LIMIT) return 0;
        if (rc) log_fatal("%s: failed to create hashtable: %s\n", db.db_name, error_string(rc));
    }
    if (sdir)
        vr.r.ver.sdir_hash_table = first;
    else
        vr.r.ver.key_hash_table = first;
    int rc = tdbio_write_record(&vr);
    if (rc == VEKERR_RESOURCE_LIMIT) return 0;
    if (!rc && !db.in_txn) rc = tdbio_flush();
    if (rc) log_fatal("%s: error updating version record: %s\n", db.db_name, error_string(rc));
    return first;
}

} // namespace

uint32_t tdbio_key_hash_table()
{
    TrustRecord vr;
    read_version_record(&vr);
    return vr.r.ver.key_hash_table ? vr.r.ver.key_hash_table : create_hashtable(false);
}

uint32_t tdbio_sdir_hash_table()
{
    TrustRecord vr;
    read_version_record(&vr);
    return vr.r.ver.sdir_hash_table ? vr.r.ver.sdir_hash_table : create_hashtable(true);
}
