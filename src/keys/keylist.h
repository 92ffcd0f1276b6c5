// Key listing: prints the keyblocks of the public or secret keyrings, all
// of them or those a name on the command line picks, with their user ids,
// subkeys and, when asked for, signatures (checked or not) and
// fingerprints, either for people or as colon-separated records for other
// programs. Everything goes to standard output; problems are logged.
#pragma once

struct KeyblockNode;

// With no names, every keyblock of every public keyring in enumeration
// order, each keyring's keyblocks under a line with its file name;
// otherwise every keyblock that each name matches, name by name.
void public_key_list(int nnames, char **names);
// The same for the secret keyrings.
void secret_key_list(int nnames, char **names);

// Prints one keyblock (its first node a public or, with `secret`, a
// secret primary key) as the settings ask: colon format, signatures,
// their checking, fingerprints.
void list_keyblock(KeyblockNode *keyblock, int secret);
