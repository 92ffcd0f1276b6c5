// Secret-key protection: making a protected secret key usable.
#pragma once

struct SecretKey;

// Removes the protection of sk in place, asking for the passphrase up to
// `tries` times (3 when tries <= 0); before each further try the error
// "Invalid passphrase; please try again ..." is logged. 0 when the key is
// usable (for an unprotected key: its checksum matches). A failed attempt
// leaves the key exactly as it was. Errors: VEKERR_BAD_PASSPHRASE after the
// last wrong passphrase; VEKERR_CHECKSUM for an unprotected key whose
// checksum is wrong; VEKERR_BAD_SECRET_KEY for a key that decrypted
// correctly but does not fit its public part (damaged, never asked again);
// VEKERR_UNKNOWN_CIPHER_ALGO, VEKERR_UNKNOWN_DIGEST_ALGO or
// VEKERR_UNKNOWN_PUBKEY_ALGO for a protection or key this system cannot
// use, found before anybody is asked.
int unprotect_secret_key(SecretKey *sk, int tries);

// The cipher protecting the key, 0 when it is not protected.
int secret_key_protection(const SecretKey *sk);
