// Trust decisions for keys in use: after a good signature, how far the
// signing key can be believed to belong to its owner (warnings and status
// lines), and the interactive fill-in of missing ownertrust values along
// the certification paths that lead to the user's own keys.
#pragma once

#include <cstdint>

struct PublicKey;
struct Signature;

// After a good signature: looks at the validity of the signer's key,
// prints the warnings of its level and writes its status line; at a
// terminal (not in batch mode, not with --no) an undefined validity first
// offers to fill in missing ownertrust values. 0; VEKERR_BAD_SIGNATURE
// for a key the user does not trust; VEKERR_PUBLIC_KEY_NOT_FOUND when the
// key has vanished; or another error code.
int check_signatures_trust(Signature *sig);

// Asks, on the terminal, for the ownertrust of each certifier of undefined
// ownertrust on the key's certification paths. 0 when at least one value
// was changed, else -1; *quit is set when the user chose to quit.
int add_ownertrust(PublicKey *pk, int *quit);

// The ownertrust menu for the key with that LID: 1 when a new value was
// stored, 0 when not, -1 when the user chose to quit (or the input ended).
// With from_menu the key is not introduced and "m" goes back instead of
// "q" quitting.
int edit_ownertrust(uint32_t lid, int from_menu);

// Prints on the terminal the certification paths of the key (only the
// first with first_only).
void show_cert_paths(uint32_t lid, int first_only);
