// The compression filter: inflates the body of a compressed-data packet
// while reading, and writes a compressed-data packet (header, then the
// deflated data) while writing. Algorithm 1 is raw deflate with a window of
// 2^13 bytes, algorithm 2 deflate in zlib framing.
#pragma once

#include "io/iobuf.h"

#include <cstddef>
#include <cstdint>

struct z_stream_s;

enum {
    COMPRESS_INBUF_SIZE = 2048,  // reading: compressed bytes taken per refill
    COMPRESS_OUTBUF_SIZE = 8192, // writing: deflated bytes written per step
};

// The state of one compression filter. The user zeroes it, may preset
// `algo`, pushes compress_filter with it and keeps it alive until the
// filter has been removed; the filter releases what it allocated itself.
struct compress_filter_context {
    int status;         // 0 not started, 1 inflating (reading), 2 deflating (writing)
    z_stream_s *stream; // the zlib stream state
    uint8_t *inbuf;     // reading: compressed input
    unsigned inbufsize;
    uint8_t *outbuf;     // writing: deflated output
    unsigned outbufsize; // writing: its size; reading: the size of the current request
    int algo;            // 1 raw deflate, 2 zlib; 0 when writing: the compress_algo setting
    int algo1hack;       // reading, algorithm 1: the extra end byte has been fed
    int inp_ended;       // reading: the stream below has reported its end
    int bounded;         // reading: the compressed data is a packet body of known length
    size_t in_left;      // reading, bounded: the bytes of that body not yet taken
};

// The filter function; its context is a compress_filter_context. Reading
// ends (-1) with the end of the compressed stream, after which the filter
// removes itself and reading goes on after the packet.
int compress_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);

struct Compressed;
// A new zeroed context (m_free it after the filter is gone) for reading the
// compressed data packet `zd`: its algorithm and, for a body of known
// length, the bytes of the body after the algorithm octet, so that what
// follows the compressed stream inside the packet is never read as packets.
compress_filter_context *new_decompression_context(const Compressed *zd);

// What corrupt compressed data does after its message has been written: by
// default the run ends (a fatal error, exit code 2). Fuzz targets and tests
// put a function here that returns; the message is then logged as an error
// and the filter fails the stream with "invalid packet".
extern void (*compress_fatal_exit)(int code);
