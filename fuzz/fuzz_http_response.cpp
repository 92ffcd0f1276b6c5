// A keyserver's answer of any content: the status line, the header lines and
// the framing of the body, then the choice of the keyblocks carrying the key
// asked for. The first byte picks the body's cap and whether a longer body
// is an error or cut; nothing may crash, hang or read past what came.
#include "io/iobuf.h"
#include "keys/hkp.h"
#include "keys/http.h"
#include "util/memory.h"

#include <cstdint>
#include <cstring>

namespace
{

// Input larger than this says nothing new about a line and length reader.
constexpr size_t max_input = 256 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size || size > max_input) return 0;
    const uint8_t mode = data[0];
    HttpConn conn;
    std::memset(&conn, 0, sizeof conn);
    conn.initialized = 1;
    conn.sock = -1;
    conn.fp_read = iobuf_temp_from(data + 1, size - 1);
    if (!http_read_response(&conn)) {
        const size_t caps[] = {0, 1, 100, 4096, 64 * 1024, HKP_MAX_KEYS_BODY};
        size_t cap = caps[(mode >> 1) % (sizeof caps / sizeof caps[0])];
        uint8_t *body = nullptr;
        size_t len = 0;
        if (!http_read_body(&conn, cap, mode & 1, &body, &len)) {
            if (len > cap || body[len]) __builtin_trap();
            // Judy's key of the fixtures, as a key ID of the request.
            const uint32_t keyid[2] = {0xC90FB4AC, 0x88E894C8};
            iobuf *out = iobuf_temp();
            hkp_select_keyblocks(body, len, keyid, out);
            iobuf_close(out);
            m_free(body);
        }
    }
    http_finish(&conn);
    return 0;
}
