// The block filter: packet bodies in chunks, either with OpenPGP partial
// body lengths or in the older format of blocks each preceded by a two-byte
// big-endian length and ended by a zero length.
#include "io/iobuf.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdio>
#include <cstring>

namespace
{

struct block_filter_ctx {
    int usage;       // IOBUF_INPUT or IOBUF_OUTPUT
    size_t size;     // input: bytes left in the chunk; output, two-byte mode: block size
    size_t count;    // output, two-byte mode: bytes written into the current block
    int partial;     // 0 two-byte blocks, 1 partial lengths, 2 input: last chunk
    uint8_t *buffer; // output, partial mode: pending bytes
    size_t buflen;
    int first_c; // input, partial mode: the first length byte, or 0
    int eof;     // input: the body has ended
};

// The largest partial chunk the format can announce (224 + 30 = 254).
const size_t MAX_PARTIAL_CHUNK = size_t(1) << 30;

// Reads the next chunk length into a->size; 0, or VEKERR_FILE_READ when a
// length byte is missing.
int read_length(block_filter_ctx *a, iobuf *chain)
{
    if (!a->partial) {
        int c1 = iobuf_get(chain);
        int c2 = c1 == -1 ? -1 : iobuf_get(chain);
        if (c2 == -1) {
            log_error("block_filter: error reading length info\n");
            return VEKERR_FILE_READ;
        }
        a->size = static_cast<size_t>(c1) << 8 | static_cast<size_t>(c2);
        if (!a->size) a->eof = 1;
        return 0;
    }

    int c;
    if (a->first_c) {
        c = a->first_c;
        a->first_c = 0;
    } else if ((c = iobuf_get(chain)) == -1) {
        log_error("block_filter: 1st length byte missing\n");
        return VEKERR_FILE_READ;
    }
    if (c < 192) {
        a->size = static_cast<size_t>(c);
        a->partial = 2;
    } else if (c < 224) {
        int c2 = iobuf_get(chain);
        if (c2 == -1) {
            log_error("block_filter: 2nd length byte missing\n");
            return VEKERR_FILE_READ;
        }
        a->size = static_cast<size_t>(c - 192) * 256 + static_cast<size_t>(c2) + 192;
        a->partial = 2;
    } else if (c == 255) {
        size_t len = 0;
        for (int i = 0; i < 4; i++) {
            int b = iobuf_get(chain);
            if (b == -1) {
                log_error("block_filter: invalid 4 byte length\n");
                return VEKERR_FILE_READ;
            }
            len = len << 8 | static_cast<size_t>(b);
        }
        a->size = len;
        a->partial = 2;
    } else {
        a->size = size_t(1) << (c - 224);
    }
    return 0;
}

int block_underflow(block_filter_ctx *a, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    size_t size = *ret_len; // bytes still requested
    size_t n = 0;
    int rc = 0;
    while (!rc && size) {
        if (a->eof) {
            rc = -1;
            break;
        }
        if (!a->size) {
            if (a->partial == 2) {
                a->eof = 1;
                if (!n) rc = -1;
                break;
            }
            if ((rc = read_length(a, chain))) break;
            continue; // a zero length ends the body on the next round
        }
        size_t k = a->size < size ? a->size : size;
        int got = iobuf_read(chain, buf + n, k);
        if (got < 0 || static_cast<size_t>(got) != k) {
            if (got > 0) {
                n += static_cast<size_t>(got);
                a->size -= static_cast<size_t>(got);
                size -= static_cast<size_t>(got);
            }
            // Named by the stream it reads (its file, else the stream's
            // number), never by an address of this process.
            char num[40];
            const char *name = iobuf_get_fname(chain);
            if (!name) {
                std::snprintf(num, sizeof num, "iobuf-%d.%d", chain->no, chain->subno);
                name = num;
            }
            log_error("block_filter %s: read error (size=%lu,a->size=%lu)\n", name,
                      static_cast<unsigned long>(size), static_cast<unsigned long>(a->size));
            rc = VEKERR_FILE_READ;
            break;
        }
        n += k;
        a->size -= k;
        size -= k;
    }
    *ret_len = n;
    return rc;
}

// Partial mode: everything pending plus the new bytes goes out in chunks
// of powers of two, at least OP_MIN_PARTIAL_CHUNK each; the rest waits.
int flush_partial(block_filter_ctx *a, iobuf *chain, const uint8_t *buf, size_t len)
{
    size_t n = a->buflen + len;
    while (n >= OP_MIN_PARTIAL_CHUNK) {
        size_t p = OP_MIN_PARTIAL_CHUNK;
        unsigned exp = 9;
        while (p < MAX_PARTIAL_CHUNK && p * 2 <= n) {
            p *= 2;
            exp++;
        }
        if (iobuf_writebyte(chain, 224 + exp)) return VEKERR_FILE_WRITE;
        size_t from_new = p;
        if (a->buflen) {
            if (iobuf_write(chain, a->buffer, a->buflen)) return VEKERR_FILE_WRITE;
            from_new -= a->buflen;
            a->buflen = 0;
        }
        if (iobuf_write(chain, buf, from_new)) return VEKERR_FILE_WRITE;
        buf += from_new;
        len -= from_new;
        n -= p;
    }
    if (len) {
        std::memcpy(a->buffer + a->buflen, buf, len);
        a->buflen += len;
    }
    return 0;
}

int flush_blocks(block_filter_ctx *a, iobuf *chain, const uint8_t *buf, size_t len)
{
    while (len) {
        if (a->count >= a->size) {
            // A new block: full size, or what is left of this flush, in
            // which case the block counts as full once that much is written.
            size_t n = len >= a->size ? a->size : len;
            if (iobuf_writebyte(chain, (n >> 8) & 0xff) || iobuf_writebyte(chain, n & 0xff))
                return VEKERR_FILE_WRITE;
            a->count = a->size - n;
        }
        size_t k = a->size - a->count;
        if (k > len) k = len;
        if (iobuf_write(chain, buf, k)) return VEKERR_FILE_WRITE;
        a->count += k;
        buf += k;
        len -= k;
    }
    return 0;
}

int block_free(block_filter_ctx *a, iobuf *chain)
{
    int rc = 0;
    if (a->usage == IOBUF_OUTPUT && a->partial) {
        // The pending bytes are the last chunk, with a definite length.
        size_t n = a->buflen;
        int bad;
        if (n < 192) {
            bad = iobuf_writebyte(chain, static_cast<unsigned>(n));
        } else if (n < 8384) {
            size_t m = n - 192;
            bad = iobuf_writebyte(chain, static_cast<unsigned>(m / 256 + 192)) ||
                  iobuf_writebyte(chain, static_cast<unsigned>(m % 256));
        } else {
            bad = iobuf_writebyte(chain, 0xff) || iobuf_writebyte(chain, (n >> 24) & 0xff) ||
                  iobuf_writebyte(chain, (n >> 16) & 0xff) ||
                  iobuf_writebyte(chain, (n >> 8) & 0xff) || iobuf_writebyte(chain, n & 0xff);
        }
        if (!bad && n) bad = iobuf_write(chain, a->buffer, n);
        if (bad) {
            log_error("block_filter: write error: %s\n", error_string(VEKERR_FILE_WRITE));
            rc = VEKERR_FILE_WRITE;
        }
        a->buflen = 0;
    } else if (a->usage == IOBUF_OUTPUT) {
        if (iobuf_writebyte(chain, 0) || iobuf_writebyte(chain, 0)) {
            log_error("block_filter: write error: %s\n", error_string(VEKERR_FILE_WRITE));
            rc = VEKERR_FILE_WRITE;
        }
    } else if (a->size && !a->eof) {
        log_error("block_filter: pending bytes!\n");
    }
    if (iobuf_debug_mode) log_debug("free block_filter %p\n", static_cast<void *>(a));
    m_free(a->buffer);
    m_free(a);
    return rc;
}

void push_block_filter(iobuf *a, int partial, size_t size, int first_c)
{
    auto *ctx = static_cast<block_filter_ctx *>(m_alloc_clear(sizeof(block_filter_ctx)));
    ctx->usage = a->usage == IOBUF_INPUT ? IOBUF_INPUT : IOBUF_OUTPUT;
    ctx->partial = partial;
    ctx->size = size;
    ctx->first_c = first_c;
    iobuf_push_filter(a, block_filter, ctx);
}

} // namespace

int block_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    auto *a = static_cast<block_filter_ctx *>(opaque);
    int rc = 0;
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: rc = block_underflow(a, chain, buf, ret_len); break;
    case IOBUFCTRL_FLUSH:
        rc = a->partial ? flush_partial(a, chain, buf, *ret_len)
                        : flush_blocks(a, chain, buf, *ret_len);
        if (rc) *ret_len = 0;
        break;
    case IOBUFCTRL_INIT:
        if (iobuf_debug_mode) log_debug("init block_filter %p\n", static_cast<void *>(a));
        if (a->partial) {
            a->count = 0;
            if (a->usage == IOBUF_INPUT) a->size = 0;
        } else if (a->usage == IOBUF_INPUT) {
            a->size = 0;
            a->count = 0;
        } else {
            a->count = a->size; // the first byte starts a new block
        }
        a->eof = 0;
        a->buflen = 0;
        m_free(a->buffer);
        a->buffer = nullptr;
        if (a->usage == IOBUF_OUTPUT && a->partial)
            a->buffer = static_cast<uint8_t *>(m_alloc(OP_MIN_PARTIAL_CHUNK));
        break;
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "block_filter"; break;
    case IOBUFCTRL_FREE: rc = block_free(a, chain); break;
    default: break;
    }
    return rc;
}

void iobuf_set_block_mode(iobuf *a, size_t n)
{
    if (!n) {
        iobuf_pop_filter(a, block_filter, nullptr);
        return;
    }
    if (a->usage != IOBUF_INPUT && n > 0xffff)
        log_bug("block_filter: block size %lu too large\n", static_cast<unsigned long>(n));
    push_block_filter(a, 0, n, 0);
}

void iobuf_set_partial_block_mode(iobuf *a, int c)
{
    if (!c) {
        iobuf_pop_filter(a, block_filter, nullptr);
        return;
    }
    if (a->usage == IOBUF_INPUT && (c < 224 || c > 254)) BUG();
    push_block_filter(a, 1, 0, a->usage == IOBUF_INPUT ? c : 0);
}

int iobuf_in_block_mode(iobuf *a)
{
    return a && a->filter == block_filter;
}

void iobuf_skip_rest(iobuf *a)
{
    uint8_t buf[4096];
    while (iobuf_read(a, buf, sizeof buf) == static_cast<int>(sizeof buf)) {
    }
    if (iobuf_in_block_mode(a) && a->error) iobuf_pop_filter(a, block_filter, nullptr);
}
