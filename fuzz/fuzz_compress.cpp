// The decompression filter over arbitrary input. The first byte picks the
// algorithm (odd: raw deflate, even: zlib framing) and how the compressed
// stream reaches the filter: as a plain stream or inside a partial-length
// body followed by more bytes, which must come out unchanged after the
// filter's end. As a differential check, the input deflated by the writing
// side must inflate back to itself.
#include "packet/compress.h"
#include "io/iobuf.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Corrupt data ends a real run; here the stream simply fails.
void keep_going(int) {}

// Expansion is capped so that a bomb costs time only up to a point; the
// filter itself holds one request of output at a time whatever the size.
const size_t OUTPUT_CAP = size_t(8) << 20;

// Reads the filter's output up to its end (or the cap); returns whether the
// end was reached.
bool drain(iobuf *a, std::string *out)
{
    int c;
    while ((c = iobuf_get(a)) != -1) {
        out->push_back(static_cast<char>(c));
        if (out->size() > OUTPUT_CAP) return false;
    }
    return true;
}

void inflate_input(const uint8_t *data, size_t size, int algo, int in_block)
{
    static const uint8_t trailer[] = {0xb4, 0x03, 'e', 'n', 'd'};
    std::vector<uint8_t> stream;
    if (in_block) {
        // Chunks of 512 while they last, then a last chunk.
        size_t i = 0;
        while (size - i >= 512) {
            stream.push_back(0xe9);
            stream.insert(stream.end(), data + i, data + i + 512);
            i += 512;
        }
        size_t n = size - i;
        if (n < 192) {
            stream.push_back(static_cast<uint8_t>(n));
        } else {
            stream.push_back(static_cast<uint8_t>((n - 192) / 256 + 192));
            stream.push_back(static_cast<uint8_t>((n - 192) % 256));
        }
        stream.insert(stream.end(), data + i, data + size);
        stream.insert(stream.end(), trailer, trailer + sizeof trailer);
    } else {
        stream.assign(data, data + size);
    }
    iobuf *a = iobuf_temp_from(stream.data(), stream.size());
    if (in_block) iobuf_set_partial_block_mode(a, iobuf_get(a));
    compress_filter_context zfx;
    std::memset(&zfx, 0, sizeof zfx);
    zfx.algo = algo;
    iobuf_push_filter(a, compress_filter, &zfx);
    std::string out;
    bool ended = drain(a, &out);
    if (ended && in_block && !a->error && a->filter != compress_filter) {
        // Whatever the compressed data left of its body, then the block's
        // end, then the trailer, untouched: the filter never reads past
        // the body.
        std::string rest;
        for (int i = 0; i < 3; i++)
            drain(a, &rest);
        std::string want(reinterpret_cast<const char *>(trailer), sizeof trailer);
        if (rest.size() < want.size() || rest.compare(rest.size() - want.size(), want.size(), want))
            std::abort();
    }
    iobuf_close(a);
}

void round_trip(const uint8_t *data, size_t size, int algo)
{
    iobuf *out = iobuf_temp();
    compress_filter_context w;
    std::memset(&w, 0, sizeof w);
    w.algo = algo;
    iobuf_push_filter(out, compress_filter, &w);
    iobuf_write(out, data, size);
    iobuf_flush_temp(out);
    const uint8_t *pkt = iobuf_get_temp_buffer(out);
    size_t len = iobuf_get_temp_length(out);
    // The packet header: old format, unknown length, the algorithm.
    if (len < 2 || pkt[0] != 0xa3 || pkt[1] != algo) std::abort();
    iobuf *in = iobuf_temp_from(pkt + 2, len - 2);
    compress_filter_context r;
    std::memset(&r, 0, sizeof r);
    r.algo = algo;
    iobuf_push_filter(in, compress_filter, &r);
    std::string back;
    drain(in, &back);
    if (back != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
    iobuf_close(in);
    iobuf_close(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Run with -close_fd_mask=2: the filter's diagnostics would only slow
    // the fuzzer down.
    compress_fatal_exit = keep_going;
    if (size < 1 || size > 1 << 20) return 0;
    int algo = data[0] & 1 ? 1 : 2;
    // A partial-length body starts with a chunk of at least 512 octets.
    int in_block = (data[0] & 2) && size - 1 >= 512;
    inflate_input(data + 1, size - 1, algo, in_block);
    if (size <= 1 << 16) round_trip(data + 1, size - 1, algo);
    return 0;
}
