// The checksums of secret MPIs as the secret key packets store them: the
// 16-bit checksum of the bit count and of the magnitude's octets.
#include "mpi/mpi.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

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
