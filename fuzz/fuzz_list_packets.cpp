// --list-packets end to end over arbitrary input: armor detection and
// decoding, the listing of every packet, and nested runs over compressed
// and encrypted data, as the default action runs them. Passphrases are
// answered with a fixed text; there are no keyrings.
#include "io/armor.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "message/mainproc.h"
#include "message/passphrase.h"
#include "packet/packet.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

const size_t MAX_INPUT = 1 << 16;

// Malformed armor or compressed data ends a real run; here the stream
// simply fails.
void no_exit(int) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        ready = std::freopen("/dev/null", "w", stdout) != nullptr;
        armor_fatal_exit = no_exit;
        compress_fatal_exit = no_exit;
        settings.batch = 1;
        passphrase_test_set_answer("fuzz");
    }
    if (size > MAX_INPUT) return 0;

    iobuf *a = iobuf_temp_from(data, size);
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    if (use_armor_filter(a)) iobuf_push_filter(a, armor_filter, &afx);
    set_packet_listing(1);
    process_packets(a, 1);
    iobuf_close(a);
    return 0;
}
