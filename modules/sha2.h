// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4), the digests of the
// sha2 extension module. SHA-224 and SHA-384 are SHA-256 and SHA-512 with
// other initial values and a shorter output, so each pair shares one state
// record and its write and finish.
//
// A state holds no pointers, so copying it forks the computation.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_state {
    uint32_t h[8];
    uint64_t blocks;        // 64-byte blocks compressed so far
    unsigned char data[64]; // input buffer; after finishing, the digest
    int used;               // bytes held in data
};

struct sha512_state {
    uint64_t h[8];
    uint64_t blocks;         // 128-byte blocks compressed so far
    unsigned char data[128]; // input buffer; after finishing, the digest
    int used;                // bytes held in data
};

void sha256_init(sha256_state *ctx);
void sha224_init(sha256_state *ctx);
void sha256_write(sha256_state *ctx, const unsigned char *buf, size_t nbytes);
// Pads and stores all eight words; SHA-224 reads the first 28 bytes.
void sha256_finish(sha256_state *ctx);
unsigned char *sha256_read(sha256_state *ctx);

void sha512_init(sha512_state *ctx);
void sha384_init(sha512_state *ctx);
void sha512_write(sha512_state *ctx, const unsigned char *buf, size_t nbytes);
// Pads and stores all eight words; SHA-384 reads the first 48 bytes.
void sha512_finish(sha512_state *ctx);
unsigned char *sha512_read(sha512_state *ctx);

// Which SHA-256 compression function runs. SHA256_IMPL_AUTO picks the one
// on the x86 SHA instructions when the processor has them (the choice made
// on first use); the others force a choice, for tests and benchmarks.
// Returns 0, or -1 when the processor cannot run the one asked for (the
// choice is then unchanged).
enum { SHA256_IMPL_AUTO = 0, SHA256_IMPL_PORTABLE = 1, SHA256_IMPL_SHANI = 2 };
int sha256_select_impl(int impl);
int sha256_current_impl();

// The same for SHA-512 (and SHA-384): the portable function, one whose
// message schedule runs in vector registers (AVX, with BMI2 for the
// rounds), and the same on AVX-512's rotations.
enum { SHA512_IMPL_AUTO = 0, SHA512_IMPL_PORTABLE = 1, SHA512_IMPL_AVX = 2, SHA512_IMPL_AVX512 = 3 };
int sha512_select_impl(int impl);
int sha512_current_impl();
