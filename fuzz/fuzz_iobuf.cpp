// The readers of outside data in the I/O buffer: the block filter in both
// framings and line reading. The first byte picks the reader; the rest is
// the stream. Nothing read may exceed the input, and every reader ends.
#include "io/iobuf.h"
#include "util/memory.h"

#include <cstdint>
#include <cstdlib>

namespace
{

size_t drain(iobuf *a, uint8_t mode)
{
    uint8_t buf[700];
    size_t total = 0;
    for (;;) {
        int n;
        if (mode & 1) {
            n = iobuf_get(a);
            if (n != -1) n = 1;
        } else {
            if (mode & 2) iobuf_peek(a, buf, sizeof buf);
            n = iobuf_read(a, buf, 1 + (total * 7919) % sizeof buf);
        }
        if (n == -1) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1 << 20) return 0;
    uint8_t mode = data[0];
    iobuf *a = iobuf_temp_from(data + 1, size - 1);
    size_t total = 0;
    switch (mode % 4) {
    case 0: { // a partial-length body; the first length byte as the parser hands it over
        int c = iobuf_get(a);
        if (c >= 224 && c < 255) {
            iobuf_set_partial_block_mode(a, c);
            total = drain(a, static_cast<uint8_t>(mode >> 2));
        }
        break;
    }
    case 1: // the two-byte block format
        iobuf_set_block_mode(a, 1);
        total = drain(a, static_cast<uint8_t>(mode >> 2));
        break;
    default: { // lines, with a small maximum so that cutting happens
        uint8_t *line = nullptr;
        unsigned len = 0, max = (mode >> 2) * 16u;
        unsigned n;
        while ((n = iobuf_read_line(a, &line, &len, &max)) != 0) {
            if (n >= len) std::abort();
            total += n;
            max = (mode >> 2) * 16u;
        }
        m_free(line);
        break;
    }
    }
    // Lines may gain a newline each when cut, nothing else can grow.
    if (mode % 4 < 2 && total > size) std::abort();
    // The rest of the stream is still readable after the body.
    drain(a, 0);
    iobuf_close(a);
    return 0;
}
