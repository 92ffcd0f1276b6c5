// The chain of I/O buffer elements: pushing and popping filters, underflow
// and flush, and the byte, block and line readers and writers on top.
#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

int iobuf_debug_mode;

namespace
{

int iobuf_number; // serial number of the last stream created

const char *desc_of(const iobuf *a)
{
    return a->filter && a->desc ? a->desc : "[none]";
}

// Makes the element below the head the new head; the old head's buffer is
// released and its unread bytes are lost.
void replace_head_by_next(iobuf *a)
{
    iobuf *b = a->chain;
    m_free(a->d.buf);
    *a = *b;
    m_free(b);
}

int call_free(iobuf *a)
{
    size_t dummy = 0;
    return a->filter(a->filter_ov, IOBUFCTRL_FREE, a->chain, nullptr, &dummy);
}

// Underflow found the head's filter ended: its element goes and the one
// below becomes the head. `how` completes the trace.
void pop_in_underflow(iobuf *a, const char *how)
{
    if (iobuf_debug_mode)
        log_debug("iobuf-%d.%d: pop `%s' in underflow%s\n", a->no, a->subno,
                  a->desc ? a->desc : "[none]", how);
    replace_head_by_next(a);
    iobuf_print_chain(a);
}

// Asks the head's filter for up to *len bytes into buf and applies the
// consequences: on input, end of data releases the filter and, when no byte
// came with it, pops the element at once (the result is then 1); other
// failures set `error`.
int fill_from_filter(iobuf *a, uint8_t *buf, size_t *len)
{
    size_t want = *len;
    int rc = a->filter(a->filter_ov, IOBUFCTRL_UNDERFLOW, a->chain, buf, len);
    if (iobuf_debug_mode)
        log_debug("iobuf-%d.%d: underflow: req=%lu got=%lu rc=%d\n", a->no, a->subno,
                  static_cast<unsigned long>(want), static_cast<unsigned long>(*len), rc);
    if (a->usage == IOBUF_INPUT && rc == -1) {
        int rc2 = call_free(a);
        if (rc2) log_error("IOBUFCTRL_FREE failed: %s\n", error_string(rc2));
        // The description stays for the trace of the coming pop; it is a
        // constant string and is only shown while a filter is installed.
        a->filter = nullptr;
        a->filter_ov = nullptr;
        a->filter_eof = 1;
        if (!*len && a->chain) {
            pop_in_underflow(a, " (!len)");
            return 1;
        }
    } else if (rc) {
        a->error = 1;
    }
    return 0;
}

// Refills the head's empty buffer; returns the first new byte (consumed)
// or -1.
int underflow(iobuf *a)
{
    if (a->usage == IOBUF_TEMP) return -1; // a memory buffer has nothing more

    if (a->filter_eof) {
        if (iobuf_debug_mode)
            log_debug("iobuf-%d.%d: underflow: eof (due to filter eof)\n", a->no, a->subno);
        if (a->chain && a->usage == IOBUF_INPUT) {
            pop_in_underflow(a, "");
        } else {
            a->filter_eof = 0;
        }
        return -1;
    }
    if (a->error) {
        if (iobuf_debug_mode) log_debug("iobuf-%d.%d: error\n", a->no, a->subno);
        return -1;
    }
    if (!a->filter) {
        if (iobuf_debug_mode)
            log_debug("iobuf-%d.%d: underflow: eof (no filter)\n", a->no, a->subno);
        return -1;
    }

    // The bytes taken from the old buffer move into the count.
    a->nbytes += a->d.start;
    a->d.start = 0;
    a->d.len = 0;
    size_t len = a->d.size;
    if (fill_from_filter(a, a->d.buf, &len)) return -1; // popped: its bytes come next
    if (!len) {
        if (iobuf_debug_mode) log_debug("iobuf-%d.%d: underflow: eof\n", a->no, a->subno);
        return -1;
    }
    a->d.len = len;
    return a->d.buf[a->d.start++];
}

} // namespace

iobuf *iobuf_alloc(int usage, size_t bufsize)
{
    iobuf *a = static_cast<iobuf *>(m_alloc_clear(sizeof *a));
    a->usage = usage;
    a->d.buf = static_cast<uint8_t *>(m_alloc(bufsize));
    a->d.size = bufsize;
    a->no = ++iobuf_number;
    a->subno = 0;
    return a;
}

iobuf *iobuf_temp()
{
    return iobuf_alloc(IOBUF_TEMP, IOBUF_BUFFER_SIZE);
}

iobuf *iobuf_temp_from(const void *buf, size_t n)
{
    // An input element without a filter: its bytes are read, then end of
    // data; filters pushed on it for reading behave as on a file.
    iobuf *a = iobuf_alloc(IOBUF_INPUT, n);
    if (n) std::memcpy(a->d.buf, buf, n);
    a->d.len = n;
    return a;
}

int iobuf_close(iobuf *a)
{
    int rc = 0;
    while (a) {
        iobuf *next = a->chain;
        if (!rc && a->usage == IOBUF_OUTPUT) {
            rc = iobuf_flush(a);
            if (rc) log_error("iobuf_flush failed on close: %s\n", error_string(rc));
        }
        if (a->filter) {
            int rc2 = call_free(a);
            if (rc2) {
                log_error("IOBUFCTRL_FREE failed on close: %s\n", error_string(rc2));
                if (!rc) rc = rc2;
            }
        }
        m_free(a->d.buf);
        m_free(a);
        a = next;
    }
    return rc;
}

int iobuf_cancel(iobuf *a)
{
    // Only the regular file this stream created goes away: a named device
    // or pipe given as output (--output /dev/full) must never be removed.
    char *remove_name = nullptr;
    struct stat st_open;
    if (a && a->usage == IOBUF_OUTPUT) {
        const char *s = iobuf_get_real_fname(a);
        int fd = iobuf_get_fd(a);
        if (s && *s && fd != -1 && !fstat(fd, &st_open) && S_ISREG(st_open.st_mode))
            remove_name = m_strdup(s);
    }
    int rc = iobuf_close(a);
    if (remove_name) {
        // The file written may lie where a symbolic link of that name
        // leads: then it is that file that goes, not the link, so that no
        // half-written file is left behind either way.
        struct stat st_name;
        auto same = [&](const char *name) {
            return !lstat(name, &st_name) && st_name.st_dev == st_open.st_dev &&
                   st_name.st_ino == st_open.st_ino;
        };
        if (same(remove_name)) {
            std::remove(remove_name);
        } else if (char *real = realpath(remove_name, nullptr)) {
            if (same(real)) std::remove(real);
            std::free(real);
        }
        m_free(remove_name);
    }
    return rc;
}

int iobuf_push_filter(iobuf *a, iobuf_filter_fn f, void *ov)
{
    int rc;
    if (a->usage == IOBUF_OUTPUT && (rc = iobuf_flush(a))) return rc;

    // The copy becomes the second element; the head keeps its address and
    // becomes the new filter's element.
    iobuf *b = static_cast<iobuf *>(m_alloc(sizeof *b));
    *b = *a;
    // The copy keeps the buffer and with it what belongs below the new
    // filter: unread input, or what was written into a memory buffer before
    // the push (an output buffer has just been flushed and is empty). The
    // filter's element gets a fresh buffer of the usual size, whatever the
    // size of the buffer below.
    a->d.size = IOBUF_BUFFER_SIZE;
    a->d.buf = static_cast<uint8_t *>(m_alloc(a->d.size));
    a->d.start = 0;
    a->d.len = 0;
    a->filter = nullptr;
    a->filter_ov = nullptr;
    a->filter_eof = 0;
    a->desc = nullptr;
    if (a->usage == IOBUF_TEMP) a->usage = IOBUF_OUTPUT;
    a->ntotal = b->nbytes + b->d.start + b->ntotal;
    a->nbytes = 0;
    a->chain = b;
    a->subno = b->subno + 1;

    a->filter = f;
    a->filter_ov = ov;
    size_t dummy = 0;
    f(ov, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&a->desc), &dummy);
    iobuf_print_chain(a);
    rc = f(ov, IOBUFCTRL_INIT, a->chain, nullptr, &dummy);
    if (rc) log_error("IOBUFCTRL_INIT failed: %s\n", error_string(rc));
    return rc;
}

int iobuf_pop_filter(iobuf *a, iobuf_filter_fn f, void *ov)
{
    if (!a->chain) log_bug("can't remove the last filter from the chain\n");
    if (!a->filter) { // a reading filter that has already removed itself
        replace_head_by_next(a);
        return 0;
    }

    iobuf *b = a;
    for (; b; b = b->chain)
        if (b->filter == f && (!ov || b->filter_ov == ov)) break;
    if (!b) log_bug("iobuf_pop_filter(): filter function not found\n");
    if (b != a) {
        if (!b->chain) log_bug("Ohh jeee, trying to remove a head filter\n");
        log_bug("Ohh jeee, trying to remove an intermediate filter\n");
    }

    int rc;
    if (a->usage == IOBUF_OUTPUT && (rc = iobuf_flush(a))) {
        log_error("iobuf_flush failed in pop_filter: %s\n", error_string(rc));
        return rc;
    }
    // The filter has given up its context even when FREE reports a failure
    // (a last chunk it could not write), so its element goes either way: a
    // later close must not call it again.
    if ((rc = call_free(a))) log_error("IOBUFCTRL_FREE failed: %s\n", error_string(rc));
    replace_head_by_next(a);
    iobuf_print_chain(a);
    return rc;
}

int iobuf_flush(iobuf *a)
{
    if (a->usage == IOBUF_TEMP) {
        // A memory buffer grows instead and keeps everything.
        size_t newsize = a->d.size + IOBUF_BUFFER_SIZE;
        if (iobuf_debug_mode)
            log_debug("increasing temp iobuf from %lu to %lu\n",
                      static_cast<unsigned long>(a->d.size), static_cast<unsigned long>(newsize));
        a->d.buf = static_cast<uint8_t *>(m_realloc(a->d.buf, newsize));
        a->d.size = newsize;
        return 0;
    }
    if (a->usage != IOBUF_OUTPUT) log_bug("flush on non-output iobuf\n");
    if (!a->filter) log_bug("iobuf_flush: no filter\n");

    size_t len = a->d.len;
    int rc = a->filter(a->filter_ov, IOBUFCTRL_FLUSH, a->chain, a->d.buf, &len);
    if (!rc && len != a->d.len) {
        log_info("iobuf_flush did not write all!\n");
        rc = VEKERR_FILE_WRITE;
    } else if (rc) {
        a->error = 1;
    }
    a->d.len = 0;
    return rc;
}

int iobuf_readbyte(iobuf *a)
{
    int c;
    if (a->d.start < a->d.len)
        c = a->d.buf[a->d.start++];
    else if ((c = underflow(a)) == -1)
        return -1;
    return c;
}

int iobuf_read(iobuf *a, void *buffer, size_t n)
{
    uint8_t *buf = static_cast<uint8_t *>(buffer);
    if (n > INT_MAX) n = INT_MAX;
    size_t count = 0;
    while (count < n) {
        if (a->d.start < a->d.len) {
            size_t k = a->d.len - a->d.start;
            if (k > n - count) k = n - count;
            std::memcpy(buf + count, a->d.buf + a->d.start, k);
            a->d.start += k;
            count += k;
            continue;
        }
        if (n - count >= a->d.size && a->filter == file_filter && a->usage == IOBUF_INPUT &&
            !a->filter_eof && !a->error) {
            // A large request on a file goes straight into the caller's
            // buffer; the file filter reads the same bytes either way.
            size_t len = n - count;
            if (fill_from_filter(a, buf + count, &len) || !len) break;
            a->nbytes += len;
            count += len;
            continue;
        }
        int c = underflow(a);
        if (c == -1) break;
        buf[count++] = static_cast<uint8_t>(c);
    }
    return count ? static_cast<int>(count) : -1;
}

int iobuf_peek(iobuf *a, void *buf, size_t n)
{
    if (a->d.start >= a->d.len) {
        // Never past a filter's end: that would pop the filter.
        if (a->filter_eof) return -1;
        if (underflow(a) == -1) return -1;
        a->d.start--; // underflow handed out the first byte; keep it unread
    }
    size_t k = a->d.len - a->d.start;
    if (k > n) k = n;
    if (k > INT_MAX) k = INT_MAX;
    std::memcpy(buf, a->d.buf + a->d.start, k);
    return static_cast<int>(k);
}

unsigned iobuf_read_line(iobuf *a, uint8_t **addr_of_buffer, unsigned *length_of_buffer,
                         unsigned *max_length)
{
    uint8_t *buffer = *addr_of_buffer;
    unsigned length = *length_of_buffer;
    if (!buffer) {
        length = 256;
        buffer = static_cast<uint8_t *>(m_alloc(length));
        *addr_of_buffer = buffer;
        *length_of_buffer = length;
    }
    unsigned usable = length - 3; // room for the cut newline and the terminator
    unsigned nbytes = 0;
    int c;
    while ((c = iobuf_get(a)) != -1) {
        if (nbytes == usable) {
            if (nbytes > *max_length) {
                // Too long: the rest of the line is dropped.
                while (c != '\n' && (c = iobuf_get(a)) != -1) {
                }
                buffer[nbytes++] = '\n';
                *max_length = 0;
                break;
            }
            length = usable + 3;
            length += length < 1024 ? 256 : 1024;
            buffer = static_cast<uint8_t *>(m_realloc(buffer, length));
            *addr_of_buffer = buffer;
            *length_of_buffer = length;
            usable = length - 3;
        }
        buffer[nbytes++] = static_cast<uint8_t>(c);
        if (c == '\n') break;
    }
    buffer[nbytes] = 0;
    return nbytes;
}

size_t iobuf_tell(iobuf *a)
{
    return a->nbytes + a->d.start + a->ntotal;
}

int iobuf_writebyte(iobuf *a, unsigned c)
{
    if (a->d.len == a->d.size && iobuf_flush(a)) return -1;
    a->d.buf[a->d.len++] = static_cast<uint8_t>(c);
    return 0;
}

int iobuf_write(iobuf *a, const void *buffer, size_t n)
{
    const uint8_t *buf = static_cast<const uint8_t *>(buffer);
    while (n) {
        if (a->d.len == a->d.size && iobuf_flush(a)) return -1;
        size_t k = a->d.size - a->d.len;
        if (k > n) k = n;
        std::memcpy(a->d.buf + a->d.len, buf, k);
        a->d.len += k;
        buf += k;
        n -= k;
    }
    return 0;
}

int iobuf_writestr(iobuf *a, const char *s)
{
    return iobuf_write(a, s, std::strlen(s));
}

void iobuf_flush_temp(iobuf *temp)
{
    while (temp->chain)
        iobuf_pop_filter(temp, temp->filter, nullptr);
}

int iobuf_write_temp(iobuf *a, iobuf *temp)
{
    iobuf_flush_temp(temp);
    return iobuf_write(a, temp->d.buf, temp->d.len);
}

const uint8_t *iobuf_get_temp_buffer(iobuf *a)
{
    return a->d.buf;
}

size_t iobuf_get_temp_length(iobuf *a)
{
    return a->d.len;
}

void iobuf_print_chain(iobuf *a)
{
    if (!iobuf_debug_mode) return;
    for (; a; a = a->chain)
        log_debug("iobuf chain: %d.%d `%s' filter_eof=%d start=%d len=%d\n", a->no, a->subno,
                  desc_of(a), a->filter_eof, static_cast<int>(a->d.start),
                  static_cast<int>(a->d.len));
}
