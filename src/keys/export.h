// Export: keyblocks written from the keyrings to the output, binary or
// armored, optionally compressed.
//
// An export to a file is written to a temporary file beside it and renamed
// into place once everything was written, so that a failed export (a full
// disk, an unreadable keyblock, nothing to export) leaves whatever the name
// held before, and never a part of an export. A file of secret keys is
// readable by its owner only.
#pragma once

#include "util/util.h"

#include <cstddef>
#include <cstdint>

struct iobuf;

// The public keys the names pick (all when the list is empty) to the
// output of the settings; with `rfc2440_only` version 3 RSA keys are left
// out. 0, or an error code.
int export_public_keys(strlist users, int rfc2440_only);
// The same for the secret keys.
int export_secret_keys(strlist users);

// Writes the public keyblocks the names pick (every keyblock when the list
// is empty) to the open stream, as --send-keys sends them. 0, -1 when
// nothing was exported, or an error code.
int export_public_keys_to(iobuf *out, strlist users, int rfc2440_only);

// The armored export of the public keys the names pick, in memory: a new
// buffer (m_alloc) of *ret_len octets in *ret_text, which the caller frees.
// 0, -1 when nothing was exported (no buffer), or an error code.
int export_public_keys_armored(strlist users, int rfc2440_only, uint8_t **ret_text,
                               size_t *ret_len);

// The common loop: the keyblocks of the names (or all) of the public or
// secret keyrings written to the stream; *count receives the number of
// keyblocks written. 0, or an error code.
int write_export_stream(iobuf *out, strlist users, int secret, int rfc2440_only, int *count);
