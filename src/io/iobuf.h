// The I/O buffer: every byte stream (files, standard streams, memory
// buffers, descriptors) is read and written through a chain of `iobuf`
// elements. Each element has its own buffer and an optional filter that
// moves data between this element and the next one down the chain (towards
// the file). The caller holds the head element; pushing a filter keeps the
// head's address, so pointers to a stream stay valid while filters come and
// go.
#pragma once

#include <cstddef>
#include <cstdint>

// Control codes of the filter protocol.
enum {
    IOBUFCTRL_INIT = 1,      // the filter has just been pushed
    IOBUFCTRL_FREE = 2,      // the filter is being removed: release the context
    IOBUFCTRL_UNDERFLOW = 3, // fill buf with up to *len bytes, set *len; -1 at end
    IOBUFCTRL_FLUSH = 4,     // write the *len bytes of buf downward, set *len to the count
    IOBUFCTRL_DESC = 5,      // store a constant description through (const char **)buf
};

enum {
    IOBUF_BUFFER_SIZE = 8192, // buffer of every stream, and the growth step of a temp buffer
    OP_MIN_PARTIAL_CHUNK = 512,
};

struct iobuf;

// A filter: (its context, control code, the element below, buffer, length)
// and returns 0, -1 for end of data (UNDERFLOW only; bytes may come with it)
// or an error code. A filter must accept any *len on UNDERFLOW and FLUSH.
typedef int (*iobuf_filter_fn)(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);

struct iobuf_data {
    size_t size;  // capacity of buf
    size_t start; // read position (input)
    size_t len;   // bytes valid in buf
    uint8_t *buf;
};

// What a stream element is for (iobuf::usage).
enum {
    IOBUF_INPUT = 1,
    IOBUF_OUTPUT = 2,
    IOBUF_TEMP = 3, // a growing memory buffer written to (read back once it becomes input)
};

struct iobuf {
    int usage; // an IOBUF_ value
    // Bytes taken from this element by readers since it became the head are
    // nbytes + d.start: the bytes of the current buffer count through d.start
    // alone and move into nbytes when the buffer is refilled, so that the
    // fast path of iobuf_get touches one counter only.
    size_t nbytes;
    size_t ntotal; // bytes taken before that; the position is nbytes + d.start + ntotal
    iobuf_data d;
    int filter_eof; // this element's filter reported end of data
    int error;      // a filter call failed
    iobuf_filter_fn filter;
    void *filter_ov; // the filter's context
    iobuf *chain;    // next element down, towards the file
    int no;          // serial number of the stream in this process (from 1)
    int subno;       // 0 for the bottom element, one more for each pushed filter
    const char *desc;
};

// Set from the DEBUG_IOBUF flag by the front end: traces the chain on the
// logger's debug channel.
extern int iobuf_debug_mode;

// Opening: each returns the new head, or null (errno says why) when the
// file cannot be opened or created. A null name or "-" is standard input
// ("[stdin]") or standard output ("[stdout]").
iobuf *iobuf_open(const char *fname);
iobuf *iobuf_create(const char *fname);
// A stream over an open descriptor, output when mode contains 'w'; the
// descriptor is closed with the stream.
iobuf *iobuf_fdopen(int fd, const char *mode);
// The same over a descriptor of the file `fname` that the caller opened
// itself (to choose how it is created); the stream is named by the file.
iobuf *iobuf_fdopen_file(int fd, const char *mode, const char *fname);
// An empty growing memory buffer (IOBUF_TEMP) for writing.
iobuf *iobuf_temp();
// A memory buffer holding a copy of the n bytes, for reading.
iobuf *iobuf_temp_from(const void *buf, size_t n);

// A bare element of that usage (an IOBUF_ value) with a buffer of bufsize
// bytes and a new serial number;
// the open functions install their filter on it.
iobuf *iobuf_alloc(int usage, size_t bufsize);

// Flushes and frees every element from the head down; returns the first
// error (all elements are released even after an error).
int iobuf_close(iobuf *a);
// Like iobuf_close, but an output stream on a named file removes the file.
int iobuf_cancel(iobuf *a);

int iobuf_push_filter(iobuf *a, iobuf_filter_fn f, void *ov);
// Removes the head element, which must carry f (and ov unless ov is null);
// anything else is an internal error.
int iobuf_pop_filter(iobuf *a, iobuf_filter_fn f, void *ov);

// The file filter sits at the bottom of every stream on a file or
// descriptor; the block filter frames packet bodies.
int file_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);
int block_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);

// n > 0 pushes the block filter in the two-byte block format with block
// size n (at most 65535; ignored for input); n = 0 pops it.
void iobuf_set_block_mode(iobuf *a, size_t n);
// c != 0 pushes the block filter with OpenPGP partial lengths (input: c is
// the first length byte already read, 224..254); c = 0 pops it.
void iobuf_set_partial_block_mode(iobuf *a, int c);
int iobuf_in_block_mode(iobuf *a);
// Reads and drops the rest of the data, up to the end of what the head
// delivers (a framed packet body ends there; a short read shows that its end
// has been taken). A block filter that failed on the way is removed, so that
// reading goes on below it.
void iobuf_skip_rest(iobuf *a);

// The name of the file at the bottom of the chain, or null.
const char *iobuf_get_fname(iobuf *a);
// Same, but null for standard input, standard output and descriptors.
const char *iobuf_get_real_fname(iobuf *a);
// The descriptor of the file at the bottom of the chain, or -1.
int iobuf_get_fd(iobuf *a);
// Writes everything buffered in the chain to the output file and makes it
// durable (fsync), for example before a new keyring file is renamed over
// the old one. 0, or VEKERR_FILE_WRITE.
int iobuf_fsync(iobuf *a);
void iobuf_print_chain(iobuf *a);

// Reading. Each returns -1 at end of data; a filter that ends gives one -1
// and reading then goes on in the stream below it.
int iobuf_readbyte(iobuf *a);
inline int iobuf_get(iobuf *a)
{
    if (a->d.start < a->d.len) return a->d.buf[a->d.start++];
    return iobuf_readbyte(a);
}
// Up to n bytes (at most INT_MAX); the count, or -1 when none could be read.
int iobuf_read(iobuf *a, void *buf, size_t n);
// Copies up to n buffered unread bytes without consuming them; -1 when
// there are none.
int iobuf_peek(iobuf *a, void *buf, size_t n);
// Reads one line including its newline into *addr_of_buffer (allocated with
// 256 bytes when null, grown as needed), zero-terminates it and returns its
// length (0 at end of data). A line that does not fit once more than
// *max_length bytes are stored is cut with a newline and *max_length is set
// to 0.
unsigned iobuf_read_line(iobuf *a, uint8_t **addr_of_buffer, unsigned *length_of_buffer,
                         unsigned *max_length);
size_t iobuf_tell(iobuf *a);
// Moves a stream on a file to an absolute position; pushed filters are
// removed. 0, or -1.
int iobuf_seek(iobuf *a, size_t newpos);

// Writing: 0, or -1 when a flush failed.
int iobuf_writebyte(iobuf *a, unsigned c);
int iobuf_write(iobuf *a, const void *buf, size_t n);
int iobuf_writestr(iobuf *a, const char *s);
int iobuf_flush(iobuf *a);
// Pops every filter of the temporary stream, then writes its bytes to a.
int iobuf_write_temp(iobuf *a, iobuf *temp);
// Pops every filter of the temporary stream so all its data is in its buffer.
void iobuf_flush_temp(iobuf *temp);
// The bytes collected in a temporary stream (after iobuf_flush_temp).
const uint8_t *iobuf_get_temp_buffer(iobuf *a);
size_t iobuf_get_temp_length(iobuf *a);
