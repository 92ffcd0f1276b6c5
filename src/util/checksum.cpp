// The 16-bit checksums that protect secret key material, with the
// emulation of an old bug that ORed the two bytes of a bit count instead of
// adding them.
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

uint16_t checksum(const unsigned char *p, size_t n)
{
    uint16_t a = 0;
    while (n--)
        a = static_cast<uint16_t>(a + *p++);
    return a;
}

uint16_t checksum_u16(unsigned v)
{
    unsigned hi = (v >> 8) & 0xFF, lo = v & 0xFF;
    if (settings.bug_emulation & EMULATE_CHECKSUM_BUG) {
        log_debug("csum_u16 emulated for n=%u\n", v);
        return static_cast<uint16_t>(hi | lo);
    }
    return static_cast<uint16_t>(hi + lo);
}

uint16_t checksum_u16_nobug(unsigned v)
{
    return static_cast<uint16_t>(((v >> 8) & 0xFF) + (v & 0xFF));
}
