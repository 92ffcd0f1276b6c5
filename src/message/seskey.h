// Session-key frames: the padded block a public-key session key packet
// carries, holding the cipher number, the session key and its checksum.
#pragma once

#include <cstddef>
#include <cstdint>

struct DEK;

// Decodes a frame (the decrypted value as big-endian bytes without leading
// zeros): 02, nonzero padding, 00, the cipher number, the key, and the
// 16-bit sum of the key bytes. Fills dek and returns 0; else
// VEKERR_WRONG_SECRET_KEY for a frame that is not one (a wrong key), or
// the error of an unusable cipher, leaving no key bytes in dek.
int decode_dek_frame(const uint8_t *frame, size_t nframe, DEK *dek);
