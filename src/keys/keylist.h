// Key listing: prints the keyblocks of the public or secret keyrings, all
// of them or those a name on the command line picks, with their user ids,
// subkeys and, when asked for, signatures (checked or not) and
// fingerprints, either for people or as colon-separated records for other
// programs. Everything goes to standard output; problems are logged.
#pragma once

struct KeyblockNode;
struct PublicKey;

// What a listing shows of the signatures, chosen by the command.
enum {
    KEYLIST_NO_SIGS = 0,    // none
    KEYLIST_SIGS = 1,       // each signature, unchecked
    KEYLIST_CHECK_SIGS = 2, // each signature with the result of its check (public keys only)
};

// With no names, every keyblock of every public keyring in enumeration
// order, each keyring's keyblocks under a line with its file name;
// otherwise every keyblock that each name matches, name by name. `sigs`
// is one of the KEYLIST_ values.
void public_key_list(int nnames, char **names, int sigs);
// The same for the secret keyrings.
void secret_key_list(int nnames, char **names, int sigs);

// Prints one keyblock (its first node a public or, with `secret`, a
// secret primary key) with its signatures as `sigs` asks and otherwise as
// the settings ask: colon format, fingerprints.
void list_keyblock(KeyblockNode *keyblock, int secret, int sigs);

// The fingerprint of `pk` on a line of its own: blank-separated groups for
// people, one hex run in an "fpr" record with colons.
void print_fingerprint(PublicKey *pk);
