// The first options file of a new home directory, copied from the skeleton
// the installation provides.
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

const char SHARED_DATA_DIR[] = "/usr/local/share/sarlo";

} // namespace

void copy_options_file(const char *directory)
{
    char *skel = make_filename(SHARED_DATA_DIR, "options.skel", nullptr);
    copy_options_skeleton(skel, directory);
    m_free(skel);
}

void copy_options_skeleton(const char *skelname, const char *directory)
{
    FILE *src = std::fopen(skelname, "rb");
    if (!src) {
        log_error("%s: can't open: %s\n", skelname, std::strerror(errno));
        return;
    }
    char *fname = make_filename(directory, "options", nullptr);
    FILE *dst = std::fopen(fname, "wb");
    if (!dst) {
        log_error("%s: can't create: %s\n", fname, std::strerror(errno));
        std::fclose(src);
        m_free(fname);
        return;
    }

    // The skeleton's first three lines describe the skeleton itself.
    int c;
    for (int lines = 0; lines < 3 && (c = std::getc(src)) != EOF;)
        if (c == '\n') lines++;
    char buf[4096];
    size_t n;
    int read_err = 0, write_err = 0;
    while ((n = std::fread(buf, 1, sizeof buf, src)) > 0) {
        if (std::fwrite(buf, 1, n, dst) != n) {
            write_err = errno;
            break;
        }
    }
    if (std::ferror(src)) read_err = errno;
    std::fclose(src);
    if (std::fclose(dst) && !write_err) write_err = errno;
    // A failed copy must not be reported as a new options file.
    if (read_err)
        log_error("%s: read error: %s\n", skelname, std::strerror(read_err));
    else if (write_err)
        log_error("%s: write error: %s\n", fname, std::strerror(write_err));
    else
        log_info("%s: new options file created\n", fname);
    m_free(fname);
}
