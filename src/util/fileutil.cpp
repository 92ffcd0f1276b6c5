/*
 * Helpers for file names and for getting data onto disk: building paths, naming standard input or
 * output in messages, writing a whole buffer and syncing a directory. They share no state.
 */
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// The argument list must end with a null pointer, which stops the loop. The caller owns the
// returned string and releases it with m_free.
char *make_filename(const char *first_part, ...)
{
    std::string name;
    const char *home = nullptr;
    if (first_part[0] == '~' && first_part[1] == '/') {
        home = std::getenv("HOME");
        if (home && !*home) home = nullptr;
    }
    if (home) {
        name = home;
        // Skips only the tilde and keeps its slash: "~/x" with HOME "/h" gives "/h/x". With HOME
        // unset or empty, the tilde stays literal.
        name += first_part + 1;
    } else {
        name = first_part;
    }
    va_list ap;
    va_start(ap, first_part);
    for (const char *s; (s = va_arg(ap, const char *));) {
        name += '/';
        name += s;
    }
    va_end(ap);
    return m_strdup(name.c_str());
}

int compare_filenames(const char *a, const char *b)
{
    return std::strcmp(a, b);
}

const char *print_fname_stdin(const char *s)
{
    if (!s || (s[0] == '-' && !s[1])) return "[stdin]";
    return s;
}

const char *print_fname_stdout(const char *s)
{
    if (!s || (s[0] == '-' && !s[1])) return "[stdout]";
    return s;
}

int write_all(int fd, const void *buf, size_t n)
{
    const char *s = static_cast<const char *>(buf);
    while (n) {
        ssize_t r = write(fd, s, n);
        if (r < 0) {
            // A signal arrived before anything was written, so the same remainder is tried again.
            if (errno == EINTR) continue;
            return -1;
        }
        s += r;
        n -= static_cast<size_t>(r);
    }
    return 0;
}

void sync_directory_of(const char *fname)
{
    const char *slash = std::strrchr(fname, '/');
    // "f" gives ".", "/f" gives "/", and "a/b/f" gives "a/b".
    std::string dir = !slash ? "." : slash == fname ? "/" : std::string(fname, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd != -1) {
        fsync(fd);
        close(fd);
    }
}
