// Multiprecision integers: the MPI record, its allocation, its conversions
// to bytes, text and the OpenPGP wire form, and the arithmetic on it.
//
// Limbs are 32-bit words, least significant first. Every operation takes its
// destination first and accepts a destination that is also a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct iobuf;

typedef uint32_t mpi_limb_t;
typedef mpi_limb_t *mpi_ptr_t;
typedef int mpi_size_t;

#define BITS_PER_MPI_LIMB 32
#define BYTES_PER_MPI_LIMB 4

// Flag bits of an MPI; no other bit is valid.
#define MPI_FLAG_SECURE 1    // the limbs live in secure memory
#define MPI_FLAG_PROTECTED 2 // the limbs hold the enciphered form of a secret value
#define MPI_FLAG_OPAQUE 4    // `limbs` points to a plain byte array of `nbits` bytes

// The largest MPI accepted from or written to the wire, in bits.
#define MAX_EXTERN_MPI_BITS 16384

struct mpi_struct {
    int alloc_limbs; // limbs allocated in `limbs`
    int nlimbs;      // limbs in use
    unsigned nbits;  // opaque: byte length; protected: wire bit count; else information only
    int sign;        // nonzero for a negative number
    unsigned flags;  // MPI_FLAG_*
    mpi_limb_t *limbs;
};
typedef struct mpi_struct *MPI;

#define MPI_NULL nullptr

// Set from the memory debug flag: allocation and freeing write debug lines.
extern int mpi_debug_mode;

inline bool mpi_is_opaque(const struct mpi_struct *a)
{
    return a && (a->flags & MPI_FLAG_OPAQUE);
}
inline bool mpi_is_protected(const struct mpi_struct *a)
{
    return a && (a->flags & MPI_FLAG_PROTECTED);
}
inline bool mpi_is_secure(const struct mpi_struct *a)
{
    return a && (a->flags & MPI_FLAG_SECURE);
}
inline bool mpi_is_neg(const struct mpi_struct *a)
{
    return a->sign != 0;
}
inline unsigned mpi_get_nbit_info(const struct mpi_struct *a)
{
    return a->nbits;
}
inline void mpi_set_nbit_info(struct mpi_struct *a, unsigned nbits)
{
    a->nbits = nbits;
}

// ---- allocation (mpiutil) ----

// A new MPI with room for `nlimbs` limbs in ordinary (or secure) memory.
MPI mpi_alloc(unsigned nlimbs);
MPI mpi_alloc_secure(unsigned nlimbs);
// A limb array of `nlimbs` limbs, not cleared; free with mpi_free_limb_space.
mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs, int secure);
void mpi_free_limb_space(mpi_ptr_t limbs);
// Replaces the limb space of `a` by `limbs`, which holds `nlimbs` limbs.
void mpi_take_limbs(MPI a, mpi_ptr_t limbs, unsigned nlimbs);
// Makes room for at least `nlimbs` limbs, keeping the contents; never shrinks.
void mpi_grow(MPI a, unsigned nlimbs);
// Sets the value 0 and clears the flags; the allocation stays.
void mpi_zero(MPI a);
// Releases `a` (MPI_NULL is allowed).
void mpi_free(MPI a);
// Moves the limbs of `a` into secure memory.
void mpi_make_secure(MPI a);

// ---- value operations (mpiutil) ----

MPI mpi_dup(MPI a);
void mpi_assign(MPI w, MPI u);
void mpi_assign_ui(MPI w, uint32_t u);
MPI mpi_new_ui(uint32_t u);
void mpi_exchange(MPI a, MPI b);
// Makes `a` (or a new MPI when MPI_NULL) opaque, owning `data` of `len` bytes.
MPI mpi_make_opaque(MPI a, void *data, unsigned len);
void *mpi_get_opaque(MPI a, unsigned *len);
// The low 32 bits; `keyid`, if given, receives limbs 1 and 0 (high word first).
uint32_t mpi_low_keyid(MPI a, uint32_t *keyid);

// ---- byte and text conversions (mpicoder) ----

// The magnitude as big-endian bytes without leading zeros (a new buffer the
// caller frees; secure when `a` is, or always for the _secure_ variant).
unsigned char *mpi_to_bytes(MPI a, unsigned *nbytes, int *sign);
unsigned char *mpi_to_secure_bytes(MPI a, unsigned *nbytes, int *sign);
// Sets `a` from `n` big-endian bytes and `sign`; not normalised.
void mpi_from_bytes(MPI a, const unsigned char *bytes, unsigned n, int sign);
// Writes `a` in the wire form; 0, or VEKERR_FILE_WRITE when writing failed.
int mpi_encode(struct iobuf *out, MPI a);
// Reads one wire-form MPI (into secure memory when `secure` is set). `*nread`
// is the number of bytes left in the packet on entry and the number of bytes
// consumed on return, also on failure: MPI_NULL at end of input, for a count
// above MAX_EXTERN_MPI_BITS, and for one that needs more bytes than the packet
// has left (nothing beyond the packet is read).
MPI mpi_decode(struct iobuf *in, unsigned *nread, int secure);
// Reads one wire-form MPI from `bytes`; `*len` is the buffer size on entry
// and the bytes consumed on return (0 on failure, which gives MPI_NULL).
MPI mpi_decode_buffer(const unsigned char *bytes, unsigned *len, int secure);
// Prints `a`: mode 0 its size, mode 1 its value in hexadecimal. Returns the
// number of characters written.
int mpi_show(FILE *fp, MPI a, int mode);

// ---- arithmetic ----

void mpi_add(MPI w, MPI u, MPI v);
void mpi_sub(MPI w, MPI u, MPI v);
void mpi_add_ui(MPI w, MPI u, uint32_t v);
void mpi_sub_ui(MPI w, MPI u, uint32_t v);
void mpi_add_mod(MPI w, MPI u, MPI v, MPI m);
void mpi_sub_mod(MPI w, MPI u, MPI v, MPI m);

void mpi_mul(MPI w, MPI u, MPI v);
void mpi_mul_ui(MPI w, MPI u, uint32_t v);
void mpi_mul_pow2(MPI w, MPI u, unsigned cnt);
void mpi_mul_mod(MPI w, MPI u, MPI v, MPI m);

// Division. A zero divisor gives a zero quotient and a zero remainder.
void mpi_mod(MPI r, MPI u, MPI d);                 // floor remainder, sign of d
uint32_t mpi_mod_ui(MPI r, MPI u, uint32_t v);     // floor remainder in 0..v-1
void mpi_div_floor(MPI q, MPI u, MPI d);           // floor quotient
void mpi_divmod_floor(MPI q, MPI r, MPI u, MPI d); // floor quotient and remainder
void mpi_divmod(MPI q, MPI r, MPI u, MPI d);       // truncating quotient and remainder
void mpi_rem(MPI r, MPI u, MPI d);                 // truncating remainder, sign of u
void mpi_shift_div(MPI w, MPI u, unsigned cnt);    // u / 2^cnt, truncating
bool mpi_divisible_ui(MPI u, uint32_t v);

// r = b^e mod |m| in 0..|m|-1; a zero modulus gives 0.
void mpi_exp_mod(MPI r, MPI b, MPI e, MPI m);
// r = prod bases[i]^exps[i] mod m; null-terminated arrays, 1 to 9 pairs.
void mpi_multi_exp_mod(MPI r, MPI *bases, MPI *exps, MPI m);
// x with a*x = 1 (mod n), meaningful when gcd(a, n) = 1.
void mpi_inverse_mod(MPI x, MPI a, MPI n);
// g = gcd(|a|, |b|); true exactly when g is 1.
bool mpi_gcd(MPI g, MPI a, MPI b);

int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, uint32_t v);

unsigned mpi_bit_count(MPI a);
void mpi_normalise(MPI a);
bool mpi_test_bit(MPI a, unsigned n);
void mpi_set_bit(MPI a, unsigned n);
void mpi_clear_bit(MPI a, unsigned n);
void mpi_set_top_bit(MPI a, unsigned n);
void mpi_clear_top_bit(MPI a, unsigned n);
void mpi_shift_right(MPI w, MPI u, unsigned cnt);
unsigned mpi_low_zero_bits(MPI a);

// ---- Checksums of secret values ----

// checksum_u16 of the bit count (the cached one unless it is 0 or the bug is
// emulated) plus the checksum of the big-endian magnitude.
uint16_t checksum_mpi(MPI a);
// Recomputes and caches the bit count; checksum_u16_nobug of it plus the
// checksum of the magnitude.
uint16_t checksum_mpi_counted_nbits(MPI a);
