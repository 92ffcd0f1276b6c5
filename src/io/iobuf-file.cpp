// The file filter at the bottom of every stream on a file, a standard
// stream or a descriptor, the functions that open such streams, and seeking.
#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace
{

// The buffer of the element at the bottom of a stream on a file: the file
// filter reads and writes it whole, so the system is called once per this
// many bytes. Filters pushed on top still see buffers of the usual size.
const size_t FILE_ELEMENT_BUFFER = 64 * 1024;

struct file_filter_ctx {
    FILE *fp;
    int name_is_display_only; // standard streams and descriptors
    int is_std;               // standard input or output: never closed here
    int output;
    int write_failed; // close must not report success after a lost write
    char fname[1];    // the name, allocated inline
};

file_filter_ctx *new_ctx(FILE *fp, const char *name, int display_only, int is_std, int output)
{
    size_t n = std::strlen(name);
    auto *ctx = static_cast<file_filter_ctx *>(m_alloc(sizeof(file_filter_ctx) + n));
    ctx->fp = fp;
    ctx->name_is_display_only = display_only;
    ctx->is_std = is_std;
    ctx->output = output;
    ctx->write_failed = 0;
    std::memcpy(ctx->fname, name, n + 1);
    return ctx;
}

iobuf *stream_on(int usage, file_filter_ctx *ctx)
{
    // The element's buffer is the only one for the files opened here. The
    // standard streams keep the library's, so that standard output stays in
    // order with what the program prints there directly.
    if (!ctx->is_std) std::setvbuf(ctx->fp, nullptr, _IONBF, 0);
    iobuf *a = iobuf_alloc(usage, FILE_ELEMENT_BUFFER);
    a->filter = file_filter;
    a->filter_ov = ctx;
    size_t dummy = 0;
    file_filter(ctx, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&a->desc), &dummy);
    file_filter(ctx, IOBUFCTRL_INIT, nullptr, nullptr, &dummy);
    return a;
}

int is_stdio_name(const char *fname)
{
    return !fname || (fname[0] == '-' && !fname[1]);
}

iobuf *bottom(iobuf *a)
{
    while (a->chain)
        a = a->chain;
    return a;
}

file_filter_ctx *bottom_file(iobuf *a)
{
    iobuf *b = bottom(a);
    return b->filter == file_filter ? static_cast<file_filter_ctx *>(b->filter_ov) : nullptr;
}

} // namespace

// The filter reads and writes whole blocks through the standard library
// stream; that delivers exactly the bytes a byte-by-byte loop would, with
// the same end-of-file rule (a short block, then -1 only when nothing came).
int file_filter(void *opaque, int control, iobuf *, uint8_t *buf, size_t *ret_len)
{
    auto *ctx = static_cast<file_filter_ctx *>(opaque);
    int rc = 0;

    switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
        size_t want = *ret_len;
        size_t n = want ? std::fread(buf, 1, want, ctx->fp) : 0;
        if (n < want && std::ferror(ctx->fp)) {
            int err = errno;
            if (err != EPIPE) {
                log_error("%s: read error: %s\n", ctx->fname, std::strerror(err));
                rc = VEKERR_FILE_READ;
            } else if (!n) {
                rc = -1;
            }
        } else if (!n && want) {
            rc = -1;
        }
        *ret_len = n;
        break;
    }
    case IOBUFCTRL_FLUSH: {
        size_t want = *ret_len;
        size_t n = want ? std::fwrite(buf, 1, want, ctx->fp) : 0;
        // (On standard output a failure may show only at free.)
        if (n != want) {
            log_error("%s: write error: %s\n", ctx->fname, std::strerror(errno));
            ctx->write_failed = 1;
            rc = VEKERR_FILE_WRITE;
        }
        *ret_len = n;
        break;
    }
    case IOBUFCTRL_INIT: break;
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "file_filter"; break;
    case IOBUFCTRL_FREE:
        if (ctx->is_std) {
            if (ctx->fp == stdout && std::fflush(stdout)) {
                log_error("%s: write error: %s\n", ctx->fname, std::strerror(errno));
                rc = VEKERR_FILE_WRITE;
            }
        } else if (std::fclose(ctx->fp) && ctx->output) {
            log_error("%s: write error: %s\n", ctx->fname, std::strerror(errno));
            rc = VEKERR_FILE_WRITE;
        }
        if (ctx->write_failed) rc = VEKERR_FILE_WRITE;
        m_free(ctx);
        break;
    default: break;
    }
    return rc;
}

iobuf *iobuf_open(const char *fname)
{
    if (is_stdio_name(fname)) return stream_on(IOBUF_INPUT, new_ctx(stdin, "[stdin]", 1, 1, 0));
    FILE *fp = std::fopen(fname, "rb");
    if (!fp) return nullptr;
    return stream_on(IOBUF_INPUT, new_ctx(fp, fname, 0, 0, 0));
}

iobuf *iobuf_create(const char *fname)
{
    if (is_stdio_name(fname)) return stream_on(IOBUF_OUTPUT, new_ctx(stdout, "[stdout]", 1, 1, 1));
    FILE *fp = std::fopen(fname, "wb");
    if (!fp) return nullptr;
    return stream_on(IOBUF_OUTPUT, new_ctx(fp, fname, 0, 0, 1));
}

iobuf *iobuf_fdopen(int fd, const char *mode)
{
    FILE *fp = fdopen(fd, mode);
    if (!fp) return nullptr;
    char name[32];
    std::snprintf(name, sizeof name, "[fd %d]", fd);
    int output = std::strchr(mode, 'w') != nullptr;
    return stream_on(output ? IOBUF_OUTPUT : IOBUF_INPUT, new_ctx(fp, name, 1, 0, output));
}

iobuf *iobuf_fdopen_file(int fd, const char *mode, const char *fname)
{
    FILE *fp = fdopen(fd, mode);
    if (!fp) return nullptr;
    int output = std::strchr(mode, 'w') != nullptr;
    return stream_on(output ? IOBUF_OUTPUT : IOBUF_INPUT, new_ctx(fp, fname, 0, 0, output));
}

const char *iobuf_get_fname(iobuf *a)
{
    file_filter_ctx *ctx = bottom_file(a);
    return ctx ? ctx->fname : nullptr;
}

const char *iobuf_get_real_fname(iobuf *a)
{
    file_filter_ctx *ctx = bottom_file(a);
    return ctx && !ctx->name_is_display_only ? ctx->fname : nullptr;
}

int iobuf_get_fd(iobuf *a)
{
    file_filter_ctx *ctx = bottom_file(a);
    return ctx ? fileno(ctx->fp) : -1;
}

int iobuf_fsync(iobuf *a)
{
    for (iobuf *e = a; e; e = e->chain) {
        if (e->usage != IOBUF_OUTPUT || !e->filter) continue;
        int rc = iobuf_flush(e);
        if (rc) return rc;
    }
    file_filter_ctx *ctx = bottom_file(a);
    if (!ctx || !ctx->output) return VEKERR_FILE_WRITE;
    if (std::fflush(ctx->fp) || fsync(fileno(ctx->fp))) {
        log_error("%s: write error: %s\n", ctx->fname, std::strerror(errno));
        return VEKERR_FILE_WRITE;
    }
    return 0;
}

int iobuf_seek(iobuf *a, size_t newpos)
{
    file_filter_ctx *ctx = bottom_file(a);
    if (!ctx) return -1;

    // Output waiting in the chain is written before the position moves.
    if (a->usage == IOBUF_OUTPUT) {
        while (a->chain) {
            log_debug("pop_filter called in iobuf_seek - please report\n");
            if (iobuf_pop_filter(a, a->filter, nullptr)) return -1;
        }
        if (iobuf_flush(a)) return -1;
    }
    if (fseeko(ctx->fp, static_cast<off_t>(newpos), SEEK_SET)) {
        log_error("can't seek to %lu: %s\n", static_cast<unsigned long>(newpos),
                  std::strerror(errno));
        return -1;
    }
    std::clearerr(ctx->fp);
    // Filters and their buffered bytes belong to the old position.
    while (a->chain) {
        log_debug("pop_filter called in iobuf_seek - please report\n");
        iobuf_pop_filter(a, a->filter, nullptr);
    }
    a->d.len = 0;
    a->d.start = 0;
    a->nbytes = 0;
    a->ntotal = newpos;
    a->error = 0;
    a->filter_eof = 0;
    return 0;
}
