// The compression filter over zlib. Reading inflates into the caller's
// buffer, so however much a small input expands, no more than one request
// of output exists at a time. Writing emits the compressed-data packet
// header through the packet writer on the first flush and deflates
// everything after it; the stream is finished when the filter is removed.
#include "packet/compress.h"

#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <zlib.h>

void (*compress_fatal_exit)(int code) = nullptr;

namespace
{

bool debug_filter()
{
    return (settings.debug & DEBUG_FILTER) != 0;
}

[[noreturn]] void zlib_setup_failed(int zrc, const z_stream *zs)
{
    if (zs->msg) log_fatal("zlib problem: %s\n", zs->msg);
    if (zrc == Z_MEM_ERROR) log_fatal("out of core\n");
    if (zrc == Z_VERSION_ERROR) log_fatal("invalid lib version\n");
    log_fatal("unknown error\n");
}

// Corrupt compressed input: fatal unless a caller has asked to go on.
int inflate_problem(int zrc, const z_stream *zs)
{
    char text[200];
    if (zs->msg)
        std::snprintf(text, sizeof text, "zlib inflate problem: %s\n", zs->msg);
    else
        std::snprintf(text, sizeof text, "zlib inflate problem: rc=%d\n", zrc);
    if (!compress_fatal_exit) log_fatal("%s", text);
    log_error("%s", text);
    compress_fatal_exit(2);
    return VEKERR_INVALID_PACKET;
}

[[noreturn]] void deflate_problem(int zrc, const z_stream *zs)
{
    if (zs->msg) log_fatal("zlib deflate problem: %s\n", zs->msg);
    log_fatal("zlib deflate problem: rc=%d\n", zrc);
}

z_stream *new_stream()
{
    return static_cast<z_stream *>(m_alloc_clear(sizeof(z_stream)));
}

void init_uncompress(compress_filter_context *zfx)
{
    z_stream *zs = new_stream();
    zfx->stream = zs;
    // Raw streams are inflated with the largest window: one written with
    // a window of 2^13 (as we write them) reads the same, and one written
    // by others with 2^15 has matches reaching further back than 2^13.
    int zrc = zfx->algo == 1 ? inflateInit2(zs, -15) : inflateInit(zs);
    if (zrc != Z_OK) zlib_setup_failed(zrc, zs);
    zfx->inbufsize = COMPRESS_INBUF_SIZE;
    zfx->inbuf = static_cast<uint8_t *>(m_alloc(zfx->inbufsize));
    zs->avail_in = 0;
}

// Copies the next compressed bytes into inbuf without taking them from the
// stream below: they are taken once inflate has used them, so that bytes
// after the end of the compressed stream stay for whoever reads next. Once
// the stream below has ended it is not read again: a filter beneath us
// gives its one end of data and then the bytes after the packet, which are
// not ours. A body of known length is never read past its end, and an end
// of data below it belongs to the framing around the packet. Returns the
// number of bytes, 0 at the end.
int next_input(compress_filter_context *zfx, iobuf *chain)
{
    if (zfx->inp_ended) return 0;
    size_t want = zfx->inbufsize;
    if (zfx->bounded) {
        if (!zfx->in_left) {
            zfx->inp_ended = 1;
            return 0;
        }
        if (want > zfx->in_left) want = zfx->in_left;
    } else if (chain->d.start >= chain->d.len && chain->filter_eof) {
        // The filter below ended after handing out its last bytes: take
        // its end of data now, which removes it, as reading would.
        iobuf_get(chain);
        zfx->inp_ended = 1;
        return 0;
    }
    int n = iobuf_peek(chain, zfx->inbuf, want);
    if (n <= 0) {
        zfx->inp_ended = 1;
        return 0;
    }
    return n;
}

// At the end of the compressed stream: when the stream below ends right
// there too (the end of a partial-length body), its end is taken now, so
// that the reader sees a single end of data and then what follows.
void take_lower_end(compress_filter_context *zfx, iobuf *chain)
{
    if (zfx->inp_ended || zfx->bounded || chain->d.start < chain->d.len) return;
    if (chain->filter_eof) {
        iobuf_get(chain);
    } else {
        uint8_t c;
        if (iobuf_peek(chain, &c, 1) == 1) return; // more data: not ours to take
    }
    zfx->inp_ended = 1;
}

int do_uncompress(compress_filter_context *zfx, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    z_stream *zs = zfx->stream;
    // zlib counts in unsigned int; a larger request is simply served in part.
    size_t want = *ret_len < 0x40000000u ? *ret_len : 0x40000000u;
    zfx->outbufsize = static_cast<unsigned>(want);
    zs->next_out = buf;
    zs->avail_out = static_cast<uInt>(want);
    if (debug_filter())
        log_debug("begin inflate: avail_in=%u, avail_out=%u, inbuf=%u\n", zs->avail_in,
                  zs->avail_out, zfx->inbufsize);
    int rc = 0;
    do {
        if (zs->avail_in == 0) {
            int n = next_input(zfx, chain);
            if (!n && zfx->algo == 1 && !zfx->algo1hack) {
                // Raw inflate wants one byte past the end of a stream
                // whose writer stopped right after the last block.
                zfx->inbuf[n++] = 0xff;
                zfx->algo1hack = 1;
            }
            zs->next_in = zfx->inbuf;
            zs->avail_in = static_cast<uInt>(n);
        }
        unsigned fed = zs->avail_in;
        if (debug_filter())
            log_debug("enter inflate: avail_in=%u, avail_out=%u\n", zs->avail_in, zs->avail_out);
        int zrc = inflate(zs, Z_SYNC_FLUSH);
        if (debug_filter())
            log_debug("leave inflate: avail_in=%u, avail_out=%u, zrc=%d\n", zs->avail_in,
                      zs->avail_out, zrc);
        // Only what inflate took is taken from the stream below (the end
        // byte of algorithm 1 never came from there).
        if (!zfx->algo1hack && fed > zs->avail_in) {
            uint8_t used[COMPRESS_INBUF_SIZE];
            iobuf_read(chain, used, fed - zs->avail_in);
            if (zfx->bounded) zfx->in_left -= fed - zs->avail_in;
        }
        if (zrc == Z_STREAM_END) {
            take_lower_end(zfx, chain);
            rc = -1;
            break;
        }
        if (zrc == Z_BUF_ERROR) {
            // No progress possible: the input has ended. A stream cut short
            // ends like a complete one once nothing more comes out of it,
            // so that the filter goes and reading continues after it.
            if (zfx->inp_ended && !zs->avail_in && zs->avail_out == want) rc = -1;
            break;
        }
        if (zrc != Z_OK) {
            rc = inflate_problem(zrc, zs);
            break;
        }
    } while (zs->avail_out);
    *ret_len = want - zs->avail_out;
    if (debug_filter())
        log_debug("do_uncompress: returning %u bytes\n", static_cast<unsigned>(*ret_len));
    return rc;
}

int compress_level()
{
    int level = settings.compress_level;
    if (level >= -1 && level <= 9) return level;
    if (level == 10) return 0;
    log_error("invalid compression level; using default level\n");
    return Z_DEFAULT_COMPRESSION;
}

int init_compress(compress_filter_context *zfx, iobuf *chain)
{
    if (!zfx->algo) zfx->algo = settings.compress_algo;

    Compressed cd;
    std::memset(&cd, 0, sizeof cd);
    cd.len = 0; // indeterminate: the deflated data runs to the end
    cd.algorithm = static_cast<uint8_t>(zfx->algo);
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_COMPRESSED;
    pkt.pkt.compressed = &cd;
    if (build_packet(chain, &pkt)) log_bug("build_packet(PKT_COMPRESSED) failed\n");

    int level = compress_level();
    z_stream *zs = new_stream();
    zfx->stream = zs;
    int zrc = zfx->algo == 1 ? deflateInit2(zs, level, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY)
                             : deflateInit(zs, level);
    if (zrc != Z_OK) zlib_setup_failed(zrc, zs);
    zfx->outbufsize = COMPRESS_OUTBUF_SIZE;
    zfx->outbuf = static_cast<uint8_t *>(m_alloc(zfx->outbufsize));
    return 0;
}

// Deflates what is in the stream's input (all of it, or to the end of the
// stream with Z_FINISH) and writes the output downward.
int do_compress(compress_filter_context *zfx, z_stream *zs, int flush, iobuf *chain)
{
    int zrc;
    do {
        zs->next_out = zfx->outbuf;
        zs->avail_out = zfx->outbufsize;
        if (debug_filter())
            log_debug("enter deflate: avail_in=%u, avail_out=%u, flush=%d\n", zs->avail_in,
                      zs->avail_out, flush);
        zrc = deflate(zs, flush);
        unsigned n = zfx->outbufsize - zs->avail_out;
        if (debug_filter())
            log_debug("leave deflate: avail_in=%u, avail_out=%u, n=%u, zrc=%d\n", zs->avail_in,
                      zs->avail_out, n, zrc);
        if (zrc == Z_STREAM_END && flush == Z_FINISH) {
            // fall through to write the last output
        } else if (zrc != Z_OK && zrc != Z_BUF_ERROR) {
            deflate_problem(zrc, zs);
        }
        if (n && iobuf_write(chain, zfx->outbuf, n)) {
            if (debug_filter()) log_debug("deflate: iobuf_write failed\n");
            return VEKERR_FILE_WRITE;
        }
        if (flush == Z_FINISH) {
            if (zrc == Z_STREAM_END) return 0;
        } else if (!zs->avail_in && zs->avail_out) {
            return 0; // all input taken and nothing more is pending
        }
    } while (1);
}

int compress_free(compress_filter_context *zfx, iobuf *chain)
{
    int rc = 0;
    z_stream *zs = zfx->stream;
    if (zfx->status == 1) {
        inflateEnd(zs);
        m_free(zfx->inbuf);
        zfx->inbuf = nullptr;
    } else if (zfx->status == 2) {
        zs->next_in = nullptr;
        zs->avail_in = 0;
        rc = do_compress(zfx, zs, Z_FINISH, chain);
        deflateEnd(zs);
        m_free(zfx->outbuf);
        zfx->outbuf = nullptr;
    }
    m_free(zs);
    zfx->stream = nullptr;
    return rc;
}

} // namespace

int compress_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    auto *zfx = static_cast<compress_filter_context *>(opaque);
    int rc = 0;
    switch (control) {
    case IOBUFCTRL_UNDERFLOW:
        if (zfx->status == 2) BUG(); // a filter works in one direction only
        if (!zfx->status) {
            init_uncompress(zfx);
            zfx->status = 1;
        }
        rc = do_uncompress(zfx, chain, buf, ret_len);
        break;
    case IOBUFCTRL_FLUSH: {
        if (zfx->status == 1) BUG();
        if (!zfx->status) {
            init_compress(zfx, chain);
            zfx->status = 2;
        }
        z_stream *zs = zfx->stream;
        size_t left = *ret_len;
        const uint8_t *p = buf;
        // zlib's counters are unsigned int: feed a huge flush in parts.
        while (!rc && left) {
            unsigned part = left < 0x40000000u ? static_cast<unsigned>(left) : 0x40000000u;
            zs->next_in = const_cast<uint8_t *>(p);
            zs->avail_in = part;
            rc = do_compress(zfx, zs, Z_NO_FLUSH, chain);
            p += part;
            left -= part;
        }
        if (rc) *ret_len = 0;
        break;
    }
    case IOBUFCTRL_FREE: rc = compress_free(zfx, chain); break;
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "compress_filter"; break;
    default: break;
    }
    return rc;
}

compress_filter_context *new_decompression_context(const Compressed *zd)
{
    auto *cfx =
        static_cast<compress_filter_context *>(m_alloc_clear(sizeof(compress_filter_context)));
    cfx->algo = zd->algorithm;
    if (zd->len) {
        cfx->bounded = 1;
        cfx->in_left = zd->len - 1; // the length counts the algorithm octet
    }
    return cfx;
}
