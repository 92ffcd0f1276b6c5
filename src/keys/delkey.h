// Deletion of a key from the keyrings.
#pragma once

// Deletes the public key (with `secret`, the secret key) that `name`
// picks. 0, or an error code.
int remove_key(const char *name, int secret);
