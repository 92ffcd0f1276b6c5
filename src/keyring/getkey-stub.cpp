// Stand-in until key lookup exists: no key is ever found by fingerprint.
// The lookup code replaces this file.
#include "keyring/getkey.h"

#include "util/errors.h"

int get_public_key_by_fpr(PublicKey *, const uint8_t *, size_t)
{
    return VEKERR_PUBLIC_KEY_NOT_FOUND;
}
