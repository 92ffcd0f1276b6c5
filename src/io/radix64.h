// The radix-64 coding and the CRC-24 checksum of ASCII armor (RFC 2440,
// section 6): the alphabet, the decoding table, and bulk routines that the
// armor filter uses for runs of whole groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Initial value and generator of the armor checksum.
constexpr uint32_t CRC24_INIT = 0xB704CE;
constexpr uint32_t CRC24_POLY = 0x1864CFB;

// "A".."Z", "a".."z", "0".."9", "+", "/"; "=" pads.
extern const char radix64_alphabet[65];
// For every byte its six-bit value, or 0xFF when it is outside the alphabet.
extern const std::array<unsigned char, 256> radix64_asctobin;

// The running CRC-24 after the n bytes of buf; the result keeps 24 bits.
uint32_t crc24_update(uint32_t crc, const unsigned char *buf, size_t n);
// The same by the table method alone (crc24_update may use the processor's
// carry-less multiplication), for the tests.
uint32_t crc24_update_by_table(uint32_t crc, const unsigned char *buf, size_t n);

// Writes the 4 * ngroups characters for the 3 * ngroups bytes of in.
void radix64_encode_groups(char *out, const unsigned char *in, size_t ngroups);

// Decodes whole groups of four alphabet characters from in (n characters)
// into out, stopping before the first group that is incomplete or holds a
// character outside the alphabet. Returns the number of characters used (a
// multiple of four); 3/4 of that many bytes were written.
size_t radix64_decode_groups(unsigned char *out, const unsigned char *in, size_t n);
