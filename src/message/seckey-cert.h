// Secret-key protection: making a protected secret key usable.
#pragma once

struct SecretKey;

// Removes the protection of sk in place, asking for the passphrase up to
// `tries` times (3 when tries <= 0). 0 for an unprotected key.
int unprotect_secret_key(SecretKey *sk, int tries);
