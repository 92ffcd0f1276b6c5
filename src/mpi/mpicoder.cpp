// Conversions of MPIs to and from big-endian bytes, the OpenPGP wire form
// (two bytes of bit count, then the magnitude) and the printed form.
#include "io/iobuf.h"
#include "mpi/mpi-internal.h"
#include "util/memory.h"

namespace
{

// Fills the limbs of `a` from `nbytes` big-endian bytes: the top limb takes
// the first nbytes mod 4 bytes (if any), every other limb four bytes.
void fill_limbs(MPI a, const unsigned char *p, unsigned nbytes)
{
    int nlimbs = static_cast<int>((nbytes + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB);
    // Bytes missing from the top limb: for nbytes = 5 this is 3, so the top limb takes one byte
    // and the next limb four. The outer modulo turns 4 into 0 when nbytes is a multiple of four;
    // without it the top limb would take no byte at all.
    unsigned i = (BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB;
    for (int j = nlimbs - 1; j >= 0; j--) {
        mpi_limb_t limb = 0;
        for (; i < BYTES_PER_MPI_LIMB; i++)
            limb = (limb << 8) | *p++;
        i = 0;
        a->limbs[j] = limb;
    }
    a->nlimbs = nlimbs;
}

// Writes every limb out in full, then moves the wanted tail to the front, so the buffer can be
// longer than *nbytes says. `sign` may be null, `nbytes` may not. A single limb 0x00012345 gives
// 00 01 23 45; one zero byte is dropped and *nbytes becomes 3.
unsigned char *to_bytes(MPI a, unsigned *nbytes, int *sign, int force_secure)
{
    int nlimbs = a->nlimbs > 0 ? a->nlimbs : 0;
    size_t size = static_cast<size_t>(nlimbs) * BYTES_PER_MPI_LIMB;
    auto *buf = static_cast<unsigned char *>(
        (force_secure || (a->flags & MPI_FLAG_SECURE)) ? m_alloc_secure(size) : m_alloc(size));
    if (sign) *sign = a->sign;
    unsigned char *p = buf;
    for (int i = nlimbs - 1; i >= 0; i--) {
        mpi_limb_t limb = a->limbs[i];
        *p++ = static_cast<unsigned char>(limb >> 24);
        *p++ = static_cast<unsigned char>(limb >> 16);
        *p++ = static_cast<unsigned char>(limb >> 8);
        *p++ = static_cast<unsigned char>(limb);
    }
    // A protected MPI holds an enciphered byte string of exactly its wire
    // length, leading zero bytes included; a number loses its leading zeros.
    size_t keep = 0;
    if (a->flags & MPI_FLAG_PROTECTED) {
        // A bit count of 1021 keeps 128 bytes. With no count recorded, whole limbs are kept.
        keep = a->nbits ? (a->nbits + 7) / 8 : size;
        // Without this cap, a count larger than the limbs would make size - keep wrap in the move
        // below.
        if (keep > size) keep = size;
    } else {
        size_t zeros = 0;
        // For the value zero this consumes the whole buffer: *nbytes becomes 0, and the caller
        // still has a buffer to free.
        while (zeros < size && !buf[zeros])
            zeros++;
        keep = size - zeros;
    }
    // Source and destination can overlap, which rules out memcpy.
    if (keep < size) std::memmove(buf, buf + (size - keep), keep);
    *nbytes = static_cast<unsigned>(keep);
    return buf;
}

} // namespace

unsigned char *mpi_to_bytes(MPI a, unsigned *nbytes, int *sign)
{
    return to_bytes(a, nbytes, sign, 0);
}

unsigned char *mpi_to_secure_bytes(MPI a, unsigned *nbytes, int *sign)
{
    return to_bytes(a, nbytes, sign, 1);
}

void mpi_from_bytes(MPI a, const unsigned char *bytes, unsigned n, int sign)
{
    mpi_grow(a, (n + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB);
    a->sign = sign;
    fill_limbs(a, bytes, n);
}

int mpi_encode(iobuf *out, MPI a)
{
    // The sign is not written, so a negative number goes out as its magnitude.
    unsigned nbits = mpi_bit_count(a);
    if (nbits > MAX_EXTERN_MPI_BITS) log_bug("mpi_encode: mpi too large (%u bits)\n", nbits);
    unsigned char head[2] = {static_cast<unsigned char>(nbits >> 8),
                             static_cast<unsigned char>(nbits)};
    unsigned n = 0;
    unsigned char *bytes = mpi_to_bytes(a, &n, nullptr);
    int rc = iobuf_write(out, head, 2);
    // Zero consists of the two count bytes alone. A failed header write skips the body, but the
    // buffer is freed on both paths.
    if (!rc && n) rc = iobuf_write(out, bytes, n);
    m_free(bytes);
    return rc ? VEKERR_FILE_WRITE : 0;
}

MPI mpi_decode(iobuf *in, unsigned *nread, int secure)
{
    // *nread is both input and output, so the packet length has to be saved before the counter is
    // reset.
    unsigned left = *nread;
    *nread = 0;
    if (left < 2) {
        // Even the count would lie beyond the packet.
        log_error("mpi crosses packet border\n");
        return MPI_NULL;
    }
    int c1 = iobuf_get(in);
    if (c1 == -1) return MPI_NULL;
    int c2 = iobuf_get(in);
    if (c2 == -1) {
        *nread = 1;
        return MPI_NULL;
    }
    *nread = 2;
    unsigned nbits = (static_cast<unsigned>(c1) << 8) | static_cast<unsigned>(c2);
    if (nbits > MAX_EXTERN_MPI_BITS) {
        log_error("mpi too large (%u bits)\n", nbits);
        return MPI_NULL;
    }
    unsigned nbytes = (nbits + 7) / 8;
    // The subtraction cannot wrap because left is at least 2 here. Testing before the allocation
    // means a bad count costs no memory.
    if (nbytes > left - 2) {
        log_error("mpi crosses packet border\n");
        return MPI_NULL;
    }
    unsigned nlimbs = (nbytes + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB;
    MPI a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
    // This is the count as read, which exceeds the true bit length when the sender's top bits are
    // zero; mpi_show then prints both.
    a->nbits = nbits;
    // The bytes go straight into the limbs (no copy outside secure memory).
    unsigned i = (BYTES_PER_MPI_LIMB - nbytes % BYTES_PER_MPI_LIMB) % BYTES_PER_MPI_LIMB;
    // Same limb layout as fill_limbs, but read byte by byte so that *nread is exact if the input
    // ends early. A count of 17 bits means 3 bytes, one limb and i = 1. A count of 0 skips the
    // loop and yields an MPI without limbs.
    for (int j = static_cast<int>(nlimbs) - 1; j >= 0; j--) {
        mpi_limb_t limb = 0;
        for (; i < BYTES_PER_MPI_LIMB; i++) {
            int c = iobuf_get(in);
            if (c == -1) {
                log_error("mpi crosses packet border\n");
                mpi_free(a);
                return MPI_NULL;
            }
            (*nread)++;
            limb = (limb << 8) | static_cast<mpi_limb_t>(c);
        }
        i = 0;
        a->limbs[j] = limb;
    }
    a->nlimbs = static_cast<int>(nlimbs);
    *nread = 2 + nbytes;
    return a;
}

MPI mpi_decode_buffer(const unsigned char *bytes, unsigned *len, int secure)
{
    if (*len < 2) {
        *len = 0;
        return MPI_NULL;
    }
    unsigned nbits = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
    if (nbits > MAX_EXTERN_MPI_BITS) {
        log_error("mpi too large (%u bits)\n", nbits);
        *len = 0;
        return MPI_NULL;
    }
    unsigned nbytes = (nbits + 7) / 8;
    // Written as a subtraction from *len, which the first check keeps at 2 or more.
    if (nbytes > *len - 2) {
        log_error("mpi larger than buffer\n");
        *len = 0;
        return MPI_NULL;
    }
    unsigned nlimbs = (nbytes + BYTES_PER_MPI_LIMB - 1) / BYTES_PER_MPI_LIMB;
    MPI a = secure ? mpi_alloc_secure(nlimbs) : mpi_alloc(nlimbs);
    a->nbits = nbits;
    fill_limbs(a, bytes + 2, nbytes);
    *len = 2 + nbytes;
    return a;
}

int mpi_show(FILE *fp, MPI a, int mode)
{
    if (!a) return std::fprintf(fp, "[MPI_NULL]");
    if (mode == 0) {
        unsigned n = mpi_bit_count(a);
        if (a->nbits && a->nbits != n) return std::fprintf(fp, "[%u bits (%u)]", n, a->nbits);
        return std::fprintf(fp, "[%u bits]", n);
    }
    int written = 0;
    if (a->sign) written += std::fprintf(fp, "-");
    // An opaque MPI prints as 0 because its `limbs` points to plain bytes, not to limbs.
    if (a->nlimbs <= 0 || (a->flags & MPI_FLAG_OPAQUE)) return written + std::fprintf(fp, "0");
    // Only the top limb goes unpadded. The lower ones need all eight digits: limbs 1 and 2 (high
    // first) print as 100000002, not 12.
    written += std::fprintf(fp, "%lX", static_cast<unsigned long>(a->limbs[a->nlimbs - 1]));
    for (int i = a->nlimbs - 2; i >= 0; i--)
        written += std::fprintf(fp, "%08lX", static_cast<unsigned long>(a->limbs[i]));
    return written;
}

void log_mpidump(const char *text, struct mpi_struct *a)
{
    const char *name = log_get_name();
    std::fprintf(stderr, "%s: %s", *name ? name : "?", text);
    mpi_show(stderr, a, 1);
    std::fputc('\n', stderr);
}
