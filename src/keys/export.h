// Export: keys written from the keyrings to the output.
#pragma once

#include "util/util.h"

// The public keys the names pick (all when the list is empty); with
// `rfc2440_only` only what other implementations understand. 0, or an
// error code.
int export_public_keys(strlist users, int rfc2440_only);
// The same for the secret keys.
int export_secret_keys(strlist users);
