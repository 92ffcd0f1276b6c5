// Key lookup in the registered keyrings.
#pragma once

#include "packet/packet.h"

#include <cstddef>
#include <cstdint>

// Finds the public key (primary or subkey) with this 16- or 20-octet
// fingerprint and copies it into *pk: 0, or an error code.
int get_public_key_by_fpr(PublicKey *pk, const uint8_t *fprint, size_t fprint_len);
