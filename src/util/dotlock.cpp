// Exclusive file locks between processes: an fcntl write lock on a lock
// file named after the locked file with ".lock" appended. The lock file is
// never removed: removing it while another process waits on it would let
// two processes believe they hold the lock. The kernel drops the lock when
// the process ends, however it ends; the exit handler releases it earlier.
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct lock_handle_rec {
    lock_handle_rec *next;
    char *lockname;
    int fd;
    dev_t dev; // identity of the lock file, whatever name reached it
    ino_t ino;
    unsigned holds; // acquire_lock calls of this process not yet released
};

namespace
{

lock_handle_rec *held_locks;
pid_t held_locks_pid; // the process that holds the listed locks
bool exit_handler_installed;

void free_handle(lock_handle_rec *h);

// Record locks are not inherited by a child process; a child that finds its
// parent's list holds none of them.
void forget_inherited_locks()
{
    if (held_locks && held_locks_pid != getpid())
        while (held_locks)
            free_handle(held_locks);
    held_locks_pid = getpid();
}

// Record locks belong to the process: a second descriptor on the same file
// would neither conflict nor survive the close of the first (closing any
// descriptor of a file drops all of the process's locks on it). So a process
// keeps one handle per lock file and counts its holds, and looks the file up
// by identity before it ever opens it a second time.
lock_handle_rec *find_held(const char *lockname)
{
    struct stat st;
    if (stat(lockname, &st)) return nullptr;
    for (lock_handle_rec *h = held_locks; h; h = h->next)
        if (h->dev == st.st_dev && h->ino == st.st_ino) return h;
    return nullptr;
}

int set_lock(int fd, bool wait, bool shared)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do
        rc = fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    while (rc == -1 && errno == EINTR);
    return rc;
}

// Takes the lock, waiting without limit (wait < 0), not at all (0) or up to
// `wait` seconds, polling in small steps for the timed case.
bool lock_fd(int fd, int wait, bool shared)
{
    if (wait < 0) return !set_lock(fd, true, shared);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (!set_lock(fd, false, shared)) return true;
        if (errno != EACCES && errno != EAGAIN) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long waited_ms =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= wait * 1000LL) return false;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void free_handle(lock_handle_rec *h)
{
    lock_handle_rec **pp = &held_locks;
    while (*pp && *pp != h)
        pp = &(*pp)->next;
    if (!*pp) BUG(); // not a handle of a held lock
    *pp = h->next;
    close(h->fd); // closing the process's descriptor drops its lock
    m_free(h->lockname);
    m_free(h);
}

void release_all_locks()
{
    forget_inherited_locks();
    while (held_locks)
        free_handle(held_locks);
}

} // namespace

namespace
{

lock_handle take_lock(const char *fname, int wait, bool shared)
{
    forget_inherited_locks();
    size_t n = std::strlen(fname);
    char *lockname = static_cast<char *>(m_alloc(n + 6));
    std::memcpy(lockname, fname, n);
    std::memcpy(lockname + n, ".lock", 6);

    if (lock_handle_rec *h = find_held(lockname)) {
        m_free(lockname);
        h->holds++;
        return h;
    }

    // A lock file made here is readable and writable by its owner whatever
    // the umask, and that owner is the owner of the locked file: a lock
    // file that a run as root left beside another user's file would
    // otherwise keep that user from ever taking the lock.
    // (Only a process that may give files away can do the latter; another
    // keeps the lock file as its own. Neither failure removes the file:
    // another process may be waiting on it already.)
    int fd = open(lockname, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd != -1) {
        struct stat locked;
        (void)fchmod(fd, 0600);
        if (!stat(fname, &locked) && (locked.st_uid != geteuid() || locked.st_gid != getegid()))
            (void)fchown(fd, locked.st_uid, locked.st_gid);
    } else if (errno == EEXIST) {
        fd = open(lockname, O_RDWR | O_CLOEXEC | O_NOCTTY);
    }
    // A reader may share the lock of a file in a directory it cannot write,
    // as long as the lock file is there.
    if (fd == -1 && shared && (errno == EACCES || errno == EROFS))
        fd = open(lockname, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd == -1 || fstat(fd, &st) || !lock_fd(fd, wait, shared)) {
        int saved = errno;
        if (fd != -1) close(fd);
        m_free(lockname);
        errno = saved;
        return nullptr;
    }
    if (!exit_handler_installed) {
        exit_handler_installed = true;
        std::atexit(release_all_locks);
    }
    lock_handle_rec *h = static_cast<lock_handle_rec *>(m_alloc(sizeof *h));
    h->next = held_locks;
    h->lockname = lockname;
    h->fd = fd;
    h->dev = st.st_dev;
    h->ino = st.st_ino;
    h->holds = 1;
    held_locks = h;
    return h;
}

} // namespace

lock_handle acquire_lock(const char *fname, int wait)
{
    return take_lock(fname, wait, false);
}

lock_handle acquire_shared_lock(const char *fname, int wait)
{
    return take_lock(fname, wait, true);
}

void release_lock(lock_handle h)
{
    if (!h) return;
    forget_inherited_locks();
    bool held = false;
    for (lock_handle_rec *p = held_locks; p; p = p->next)
        held |= p == h;
    if (!held) BUG(); // released twice, or never acquired
    if (--h->holds) return;
    free_handle(h);
}

int lock_is_held(lock_handle h)
{
    forget_inherited_locks();
    for (lock_handle_rec *p = held_locks; p; p = p->next)
        if (p == h) return 1;
    return 0;
}
