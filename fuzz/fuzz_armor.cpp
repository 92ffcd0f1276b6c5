// The armor reader over arbitrary input, in both of its modes (all armor,
// key blocks only), with a digest registry that has some of the module
// digests; and, as a differential check, any input armored by the
// writer must read back unchanged.
#include "io/armor.h"
#include "io/iobuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A malformed header ends a real run; here the input is simply rejected.
void no_exit(int) {}

// A registry with SHA-256, SHA-384 and SHA-512 but no SHA-224, so that
// "Hash:" headers meet module digests that count and one that does not.
int some_module_digests(int algo)
{
    return algo >= 8 && algo <= 10 ? 0 : 1;
}

// Everything the filter delivers, up to its end. The output of armor is
// never larger than its input plus the packet headers of a clear-signed
// text, so the cap only guards against a runaway reader.
std::string read_all(iobuf *inp, size_t cap)
{
    std::string out;
    uint8_t buf[IOBUF_BUFFER_SIZE];
    int n;
    while ((n = iobuf_peek(inp, buf, sizeof buf)) > 0) {
        iobuf_read(inp, buf, static_cast<size_t>(n));
        out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        if (out.size() > cap) std::abort();
    }
    return out;
}

std::string dearmor(const uint8_t *data, size_t size, int only_keyblocks)
{
    iobuf *inp = iobuf_temp_from(data, size);
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.only_keyblocks = only_keyblocks;
    iobuf_push_filter(inp, armor_filter, &afx);
    std::string out = read_all(inp, 2 * size + 1024);
    iobuf_close(inp);
    return out;
}

std::string enarmor(const uint8_t *data, size_t size)
{
    iobuf *out = iobuf_temp();
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.what = ARMOR_MESSAGE;
    iobuf_push_filter(out, armor_filter, &afx);
    iobuf_write(out, data, size);
    iobuf_flush_temp(out);
    std::string text(reinterpret_cast<const char *>(iobuf_get_temp_buffer(out)),
                     iobuf_get_temp_length(out));
    iobuf_close(out);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Run with -close_fd_mask=2: the reader's diagnostics would only slow
    // the fuzzer down.
    armor_fatal_exit = no_exit;
    armor_digest_check = some_module_digests;
    if (size > 1 << 20) return 0;

    dearmor(data, size, 0);
    dearmor(data, size, 1);

    std::string text = enarmor(data, size);
    std::string back = dearmor(reinterpret_cast<const uint8_t *>(text.data()), text.size(), 0);
    if (back != std::string(reinterpret_cast<const char *>(data), size)) std::abort();
    return 0;
}
