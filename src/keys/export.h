// Export of keys from the keyrings.
#pragma once

#include "util/util.h"

struct iobuf;

// Writes the public keyblocks of the users (every keyblock when the list is
// empty) to the open stream; with rfc2440_only, version 3 RSA keys are left
// out. 0, -1 when nothing was exported, or an error code.
int export_public_keys_to(iobuf *out, strlist users, int rfc2440_only);
