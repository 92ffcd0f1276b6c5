// The 16-bit checksums that protect secret key material, with the
// emulation of an old bug that ORed the two bytes of a bit count instead of
// adding them.
#include "mpi/mpi.h"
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

namespace
{

// The magnitude of a secret value is copied into secure memory only.
uint16_t checksum_magnitude(MPI a)
{
    unsigned n = 0;
    unsigned char *bytes = mpi_to_secure_bytes(a, &n, nullptr);
    uint16_t csum = checksum(bytes, n);
    m_free(bytes);
    return csum;
}

} // namespace

uint16_t checksum_mpi(MPI a)
{
    unsigned nbits = mpi_get_nbit_info(a);
    if (!nbits || (settings.bug_emulation & EMULATE_CHECKSUM_BUG)) nbits = mpi_bit_count(a);
    return static_cast<uint16_t>(checksum_u16(nbits) + checksum_magnitude(a));
}

uint16_t checksum_mpi_counted_nbits(MPI a)
{
    unsigned nbits = mpi_bit_count(a);
    mpi_set_nbit_info(a, nbits);
    return static_cast<uint16_t>(checksum_u16_nobug(nbits) + checksum_magnitude(a));
}
