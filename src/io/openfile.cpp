// Output files: their names, the overwrite question and the signed data
// that belongs to a detached signature.
#include "io/openfile.h"

#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool is_stdio_name(const char *fname)
{
    return !fname || !std::strcmp(fname, "-");
}

// Whether the output name is the very file the input comes from (the named
// input, or standard input when there is none): creating the output would
// truncate the input before it is read.
bool output_is_input(const char *iname, const char *oname)
{
    struct stat in, out;
    if (stat(oname, &out) || !S_ISREG(out.st_mode)) return false;
    int rc = is_stdio_name(iname) ? fstat(STDIN_FILENO, &in) : stat(iname, &in);
    return !rc && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

} // namespace

int overwrite_filep(const char *fname)
{
    if (is_stdio_name(fname)) return 1;
    if (access(fname, F_OK)) return 1;
    if (settings.assume_yes) return 1;
    if (settings.assume_no || settings.batch) return 0;
    tty_printf("File `%s' exists. ", fname);
    return cpr_get_answer_is_yes("openfile.overwrite.okay", "Overwrite (y/N)? ");
}

int open_outfile(const char *iname, int mode, iobuf **a)
{
    *a = nullptr;
    if (is_stdio_name(iname) && !settings.output_file) {
        *a = iobuf_create(nullptr);
        if (!*a) {
            log_error("%s: can't open: %s\n", "[stdout]", std::strerror(errno));
            return VEKERR_FILE_CREATE;
        }
        if (settings.verbose) log_info("writing to stdout\n");
        return 0;
    }

    char *buf = nullptr;
    const char *name = settings.output_file;
    if (!name) {
        size_t n = std::strlen(iname);
        buf = static_cast<char *>(m_alloc(n + 5));
        std::memcpy(buf, iname, n);
        std::strcpy(buf + n, mode == 1 ? ".asc" : mode == 2 ? ".sig" : ".srl");
        name = buf;
    }
    int rc = 0;
    if (!overwrite_filep(name)) {
        rc = VEKERR_FILE_EXISTS;
    } else if (output_is_input(iname, name)) {
        log_error("%s: can't write over the input file\n", name);
        rc = VEKERR_FILE_CREATE;
    } else if (!(*a = iobuf_create(name))) {
        log_error("%s: can't create: %s\n", name, std::strerror(errno));
        rc = VEKERR_FILE_CREATE;
    } else if (settings.verbose) {
        log_info("writing to `%s'\n", name);
    }
    m_free(buf);
    return rc;
}

iobuf *open_sigfile(const char *iname)
{
    if (is_stdio_name(iname)) return nullptr;
    size_t n = std::strlen(iname);
    if (n <= 4 || (std::strcmp(iname + n - 4, ".sig") && std::strcmp(iname + n - 4, ".asc")))
        return nullptr;
    char *buf = static_cast<char *>(m_alloc(n - 3));
    std::memcpy(buf, iname, n - 4);
    buf[n - 4] = 0;
    iobuf *a = iobuf_open(buf);
    if (a && settings.verbose) log_info("assuming signed data in `%s'\n", buf);
    m_free(buf);
    return a;
}
