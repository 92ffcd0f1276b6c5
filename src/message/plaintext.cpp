// Literal data on its way out: the choice of the place it goes to, the
// temporary file that becomes the output only when complete, the reading
// and hashing of the data with the text-mode rules; and the hashing of
// the data a detached signature is over.
#include "message/plaintext.h"

#include "cipher/md.h"
#include "io/filter.h"
#include "io/iobuf.h"
#include "io/openfile.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const size_t CHUNK = 64 * 1024;

enum { OUT_NONE, OUT_STDOUT, OUT_FD };

// Where one literal packet's data goes.
struct literal_output {
    int kind;
    char *name;    // as shown in messages
    char *target;  // the file the data becomes
    char *tmpname; // the temporary file written first, or null (written directly)
    int fd;
    int no_replace; // the target must not exist when the data is complete
    mode_t mode;    // of the finished file
    int write_errno;
};

// 1 when a name the data gives may name a file in the current directory:
// a plain name, not hidden (".profile"), not taken for an option ("-x"),
// without control characters (an escape sequence in a file name would
// reach every terminal that lists it).
bool plain_file_name(const char *p, size_t n)
{
    if (!n || p[0] == '.' || p[0] == '-') return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

mode_t new_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The directory part of a path ("." for a plain name), new string.
char *directory_of(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) return m_strdup(".");
    if (slash == path) return m_strdup("/");
    size_t n = static_cast<size_t>(slash - path);
    char *d = static_cast<char *>(m_alloc(n + 1));
    std::memcpy(d, path, n);
    d[n] = 0;
    return d;
}

// The overwrite question for a file the data names: only the user at the
// terminal answers it (--yes never does: the sender must not choose to
// replace a file).
bool may_replace_packet_file(const char *shown)
{
    if (settings.batch || settings.assume_no || !tty_is_available()) return false;
    tty_printf("File `%s' exists. ", shown);
    return cpr_get_answer_is_yes("openfile.overwrite.okay", "Overwrite (y/N)? ");
}

void free_output(literal_output *lo)
{
    m_free(lo->name);
    m_free(lo->target);
    m_free(lo->tmpname);
    *lo = literal_output{};
}

// Opens the temporary file beside the target.
int open_temporary(literal_output *lo)
{
    char *dir = directory_of(lo->target);
    size_t n = std::strlen(dir);
    lo->tmpname = static_cast<char *>(m_alloc(n + 16));
    std::snprintf(lo->tmpname, n + 16, "%s/.srlm-XXXXXX", dir);
    m_free(dir);
    // Created new (O_EXCL), readable by the owner only while incomplete.
    lo->fd = mkostemp(lo->tmpname, O_CLOEXEC);
    if (lo->fd == -1) {
        log_error("Error creating `%s': %s\n", lo->name, std::strerror(errno));
        return VEKERR_FILE_CREATE;
    }
    if (set_cleanup_file(lo->tmpname)) {
        unlink(lo->tmpname);
        close(lo->fd);
        log_error("Error creating `%s': %s\n", lo->name, std::strerror(ENAMETOOLONG));
        return VEKERR_FILE_CREATE;
    }
    lo->kind = OUT_FD;
    return 0;
}

// A file the user named with --output: the overwrite question of the
// output-file rules (which --yes answers); through a link to a regular
// file the file it leads to is replaced; a device or pipe is written to
// directly.
int open_user_file(literal_output *lo, const char *fname)
{
    lo->name = m_strdup(fname);
    if (!overwrite_filep(fname)) return VEKERR_FILE_CREATE;
    struct stat st;
    if (!lstat(fname, &st) && S_ISLNK(st.st_mode)) {
        char *real = realpath(fname, nullptr);
        if (real && !stat(real, &st) && S_ISREG(st.st_mode)) {
            lo->target = m_strdup(real);
            lo->mode = st.st_mode & 07777;
        }
        std::free(real);
        if (!lo->target) goto direct;
    } else if (!stat(fname, &st)) {
        if (S_ISDIR(st.st_mode)) {
            log_error("Error creating `%s': %s\n", fname, std::strerror(EISDIR));
            return VEKERR_FILE_CREATE;
        }
        if (!S_ISREG(st.st_mode)) goto direct;
        lo->target = m_strdup(fname);
        lo->mode = st.st_mode & 07777;
    } else {
        lo->target = m_strdup(fname);
        lo->mode = new_file_mode();
    }
    return open_temporary(lo);

direct:
    lo->fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (lo->fd == -1) {
        log_error("Error creating `%s': %s\n", fname, std::strerror(errno));
        return VEKERR_FILE_CREATE;
    }
    lo->kind = OUT_FD;
    return 0;
}

// A file the data names: only its last path component, in the current
// directory; an existing file or link of that name is replaced (the link
// itself, never what it leads to) only when the user says so.
int open_packet_file(literal_output *lo, const char *p, size_t n)
{
    const char *base = p;
    for (size_t i = 0; i < n; i++)
        if (p[i] == '/') base = p + i + 1;
    size_t bn = n - static_cast<size_t>(base - p);
    if (!plain_file_name(base, bn)) {
        char *shown = make_printable_name(p, n, 0);
        log_info("the file name `%s' given in the data is not used\n", shown);
        log_info("data not saved; use option \"--output\" to save it\n");
        m_free(shown);
        return 0;
    }
    lo->target = static_cast<char *>(m_alloc(bn + 1));
    std::memcpy(lo->target, base, bn);
    lo->target[bn] = 0;
    lo->name = make_printable_name(base, bn, 0);
    lo->mode = new_file_mode();
    lo->no_replace = 1;
    struct stat st;
    if (!lstat(lo->target, &st)) {
        if (S_ISDIR(st.st_mode)) {
            log_error("Error creating `%s': %s\n", lo->name, std::strerror(EISDIR));
            return VEKERR_FILE_CREATE;
        }
        if (!may_replace_packet_file(lo->name)) {
            log_info("data not saved; use option \"--output\" to save it\n");
            return VEKERR_FILE_CREATE;
        }
        lo->no_replace = 0;
    }
    return open_temporary(lo);
}

int open_output(literal_output *lo, const Literal *pt)
{
    const char *fname = settings.output_file;
    if (fname) {
        if (!*fname || !std::strcmp(fname, "-")) {
            lo->kind = OUT_STDOUT;
            lo->name = m_strdup("[stdout]");
            return 0;
        }
        return open_user_file(lo, fname);
    }
    if (pt->namelen == 8 && !std::memcmp(pt->name, "_CONSOLE", 8)) {
        log_info("data not saved; use option \"--output\" to save it\n");
        return 0;
    }
    if (!pt->namelen || (pt->namelen == 1 && pt->name[0] == '-')) {
        lo->kind = OUT_STDOUT;
        lo->name = m_strdup("[stdout]");
        return 0;
    }
    return open_packet_file(lo, pt->name, static_cast<size_t>(pt->namelen));
}

void output_write(literal_output *lo, const uint8_t *buf, size_t n)
{
    if (!n || lo->kind == OUT_NONE || lo->write_errno) return;
    if (lo->kind == OUT_STDOUT) {
        if (std::fwrite(buf, 1, n, stdout) != n) lo->write_errno = errno ? errno : EIO;
        return;
    }
    if (write_all(lo->fd, buf, n)) lo->write_errno = errno ? errno : EIO;
}

// Removes what an unfinished output left.
void discard_output(literal_output *lo)
{
    if (lo->kind == OUT_FD) close(lo->fd);
    if (lo->tmpname) {
        unlink(lo->tmpname);
        set_cleanup_file(nullptr);
    }
    free_output(lo);
}

// The temporary file takes the target's name: a name from the data only
// while no file of that name has appeared in the meantime.
int move_into_place(literal_output *lo)
{
    if (!lo->no_replace) return rename(lo->tmpname, lo->target);
    if (!link(lo->tmpname, lo->target)) return unlink(lo->tmpname) && errno != ENOENT ? -1 : 0;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    // A file system without hard links.
    struct stat st;
    if (!lstat(lo->target, &st)) {
        errno = EEXIST;
        return -1;
    }
    return rename(lo->tmpname, lo->target);
}

int finish_output(literal_output *lo)
{
    int rc = 0;
    if (lo->kind == OUT_STDOUT) {
        if (!lo->write_errno && std::fflush(stdout)) lo->write_errno = errno ? errno : EIO;
        if (lo->write_errno) {
            log_error("Error writing to `%s': %s\n", lo->name, std::strerror(lo->write_errno));
            rc = VEKERR_FILE_WRITE;
        }
        free_output(lo);
        return rc;
    }
    if (lo->kind != OUT_FD) {
        free_output(lo);
        return 0;
    }
    if (lo->write_errno) {
        log_error("Error writing to `%s': %s\n", lo->name, std::strerror(lo->write_errno));
        discard_output(lo);
        return VEKERR_FILE_WRITE;
    }
    if (lo->tmpname && fchmod(lo->fd, lo->mode)) {
        log_error("Error writing to `%s': %s\n", lo->name, std::strerror(errno));
        discard_output(lo);
        return VEKERR_FILE_WRITE;
    }
    int fd = lo->fd;
    lo->kind = OUT_NONE;
    if (close(fd)) {
        log_error("Error closing `%s': %s\n", lo->name, std::strerror(errno));
        discard_output(lo);
        return VEKERR_FILE_WRITE;
    }
    if (lo->tmpname && move_into_place(lo)) {
        int e = errno;
        log_error("Error writing to `%s': %s\n", lo->name, std::strerror(e));
        discard_output(lo);
        return e == EEXIST ? VEKERR_FILE_EXISTS : VEKERR_FILE_WRITE;
    }
    if (lo->tmpname) set_cleanup_file(nullptr);
    free_output(lo);
    return 0;
}

// The data of text mode goes out without its carriage returns.
void write_text(literal_output *lo, const uint8_t *buf, size_t n, uint8_t *tmp)
{
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (buf[i] != '\r') tmp[k++] = buf[i];
    output_write(lo, tmp, k);
}

// The digest of a clear-signed text: line ends are CR LF already, and the
// last one is not part of the signed text, so a CR LF is held back until
// more data follows.
struct clearsig_hasher {
    int held; // 0 nothing, 1 a CR, 2 a CR LF
};

void clearsig_hash(clearsig_hasher *h, md_handle md, const uint8_t *buf, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        uint8_t c = buf[i];
        if (h->held == 1) {
            if (c == '\n') {
                h->held = 2;
                continue;
            }
            md_putbyte(md, '\r');
            h->held = 0;
        } else if (h->held == 2) {
            md_putbyte(md, '\r');
            md_putbyte(md, '\n');
            h->held = 0;
        }
        if (c == '\r')
            h->held = 1;
        else
            md_putbyte(md, c);
    }
}

void clearsig_end(clearsig_hasher *h, md_handle md)
{
    if (h->held == 1) md_putbyte(md, '\r'); // a lone CR at the very end
    h->held = 0;
}

// The digest of text signed in text mode: each line end as CR LF, also
// where the data has a bare LF.
struct text_hasher {
    int last_cr;
};

void text_hash(text_hasher *h, md_handle md, const uint8_t *buf, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        if (buf[i] == '\n' && !(i ? buf[i - 1] == '\r' : h->last_cr)) {
            md_write(md, buf + run, i - run);
            md_putbyte(md, '\r');
            run = i;
        }
    }
    md_write(md, buf + run, n - run);
    if (n) h->last_cr = buf[n - 1] == '\r';
}

// Hashes a piece of the data as the mode asks.
void hash_piece(md_handle md, int hashmode, text_hasher *th, clearsig_hasher *ch,
                const uint8_t *buf, size_t n)
{
    if (!md) return;
    if (hashmode == LITERAL_HASH_CLEARSIG)
        clearsig_hash(ch, md, buf, n);
    else if (hashmode == LITERAL_HASH_TEXT)
        text_hash(th, md, buf, n);
    else
        md_write(md, buf, n);
}

// Reads the literal data, hashing it and handing it to the output.
int copy_data(Literal *pt, md_handle md, literal_output *lo, int hashmode, uint8_t *buf,
              uint8_t *tmp)
{
    iobuf *a = pt->buf;
    bool clearsig = hashmode == LITERAL_HASH_CLEARSIG;
    bool text = pt->mode == 't' && !clearsig;
    text_hasher th{};
    clearsig_hasher ch{};
    unsigned errors = log_get_errorcount(0);
    if (!pt->to_end) {
        while (pt->len) {
            size_t want = pt->len < CHUNK ? pt->len : CHUNK;
            int got = iobuf_read(a, buf, want);
            if (got > 0) {
                pt->len -= static_cast<uint32_t>(got);
                hash_piece(md, hashmode, &th, &ch, buf, static_cast<size_t>(got));
                if (text)
                    write_text(lo, buf, static_cast<size_t>(got), tmp);
                else
                    output_write(lo, buf, static_cast<size_t>(got));
            }
            if (got < static_cast<int>(want)) {
                log_error("Problem reading source (%u bytes remaining)\n",
                          static_cast<unsigned>(pt->len));
                pt->len = 0;
                return VEKERR_FILE_READ;
            }
        }
        return 0;
    }

    // Unknown length: up to the end of the body, which a short read shows.
    for (;;) {
        int got = iobuf_read(a, buf, CHUNK);
        if (got > 0) {
            size_t n = static_cast<size_t>(got);
            hash_piece(md, hashmode, &th, &ch, buf, n);
            if (text)
                write_text(lo, buf, n, tmp);
            else
                output_write(lo, buf, n);
        }
        if (got < static_cast<int>(CHUNK)) break;
    }
    if (clearsig && md) clearsig_end(&ch, md);
    pt->buf = nullptr;
    // A framing or decompression failure ends the data early; what was
    // read is then not the whole message.
    if (a->error || log_get_errorcount(0) != errors) {
        if (iobuf_in_block_mode(a) && a->error) iobuf_pop_filter(a, block_filter, nullptr);
        return VEKERR_FILE_READ;
    }
    return 0;
}

// Hashes the whole stream.
void hash_stream(md_handle md, iobuf *fp)
{
    uint8_t *buf = static_cast<uint8_t *>(m_alloc(CHUNK));
    int n;
    while ((n = iobuf_read(fp, buf, CHUNK)) > 0)
        md_write(md, buf, static_cast<size_t>(n));
    m_free(buf);
}

// The same through the text filter, in the canonical text form.
void hash_stream_text(md_handle md, iobuf *fp)
{
    text_filter_context tfx{};
    iobuf_push_filter(fp, text_filter, &tfx);
    hash_stream(md, fp);
}

} // namespace

int write_literal_data(Literal *pt, md_handle md, int nooutput, int hashmode)
{
    literal_output lo{};
    if (!nooutput) {
        int rc = open_output(&lo, pt);
        if (rc) {
            free_output(&lo);
            return rc;
        }
    }
    uint8_t *buf = static_cast<uint8_t *>(m_alloc(2 * CHUNK));
    int rc = copy_data(pt, md, &lo, hashmode, buf, buf + CHUNK);
    m_free(buf);
    if (rc) {
        discard_output(&lo);
        return rc;
    }
    return finish_output(&lo);
}

int hash_detached_data(md_handle md, const char *inname)
{
    iobuf *fp = open_sigfile(inname);
    if (fp && !settings.verbose) {
        // The name is shown whether or not the run is verbose.
        const char *name = iobuf_get_real_fname(fp);
        log_info("assuming signed data in `%s'\n", name ? name : "?");
    }
    int rc = 0;
    // Nobody to ask without a terminal: the data comes from standard
    // input as in batch mode.
    if (!fp && !settings.batch && tty_is_available()) {
        tty_printf("Detached signature.\n");
        bool missed = false;
        for (;;) {
            char *name = cpr_get("detached_signature.filename", "Please enter name of data file: ");
            trim_spaces(name);
            cpr_kill_prompt();
            bool ended = name[0] == 4 && !name[1];
            if (!*name || ended) {
                m_free(name);
                if (missed) rc = VEKERR_FILE_READ;
                break;
            }
            fp = iobuf_open(name);
            if (!fp && errno == ENOENT) {
                tty_printf("No such file, try again or hit enter to quit.\n");
                missed = true;
                m_free(name);
                continue;
            }
            if (!fp) {
                log_error("can't open `%s': %s\n", name, std::strerror(errno));
                rc = VEKERR_FILE_READ;
            }
            m_free(name);
            break;
        }
    }
    if (rc) return rc;
    if (!fp) {
        if (settings.verbose) log_info("reading stdin ...\n");
        fp = iobuf_open(nullptr);
        if (!fp) {
            log_error("can't open `%s': %s\n", "[stdin]", std::strerror(errno));
            return VEKERR_FILE_READ;
        }
    }
    hash_stream(md, fp);
    iobuf_close(fp);
    return 0;
}

int hash_signed_files(md_handle md, strlist files, const char *sigfilename, int textmode)
{
    auto hash_one = [&](iobuf *fp, const char *name) -> int {
        if (!fp) {
            log_error("can't open signed data `%s'\n", name);
            return VEKERR_FILE_OPEN;
        }
        if (textmode)
            hash_stream_text(md, fp);
        else
            hash_stream(md, fp);
        iobuf_close(fp);
        return 0;
    };
    if (!files) {
        iobuf *fp = open_sigfile(sigfilename);
        return hash_one(fp ? fp : iobuf_open(nullptr), "[stdin]");
    }
    for (strlist sl = files; sl; sl = sl->next)
        if (int rc = hash_one(iobuf_open(sl->d), print_fname_stdin(sl->d))) return rc;
    return 0;
}
