// Session keys from public-key session key packets: the recipient's secret
// key (or, for an anonymous recipient, each of the user's secret keys in
// turn) decrypts the frame that holds the session key.
#pragma once

struct DEK;
struct PubkeyEnc;

// Recovers the session key of the packet into dek, unprotecting the secret
// key on the way (which may ask for its passphrase). 0; or an error:
// VEKERR_SECRET_KEY_NOT_AVAILABLE when the user has no key for the packet,
// VEKERR_UNUSABLE_PUBKEY_ALGO / VEKERR_UNKNOWN_PUBKEY_ALGO for an algorithm
// that cannot decrypt here (found before anybody is asked),
// VEKERR_WRONG_SECRET_KEY when the frame does not decode.
int pubkey_session_key(PubkeyEnc *enc, DEK *dek);
