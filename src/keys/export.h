// Export: keys written from the keyrings to the output.
#pragma once

#include "util/util.h"

struct iobuf;

// The public keys the names pick (all when the list is empty); with
// `rfc2440_only` only what other implementations understand. 0, or an
// error code.
int export_public_keys(strlist users, int rfc2440_only);
// The same for the secret keys.
int export_secret_keys(strlist users);
// Writes the public keyblocks the names pick (every keyblock when the list
// is empty) to the open stream, as --send-keys sends them. 0, -1 when
// nothing was exported, or an error code.
int export_public_keys_to(iobuf *out, strlist users, int rfc2440_only);
