/*
 * Turns a numeric error code into readable text by using the code as an index into a fixed table,
 * and formats the number itself when the table has nothing for it. The result is never null and
 * points to static storage, so callers must not free it.
 */
#include "util/errors.h"

#include <cstdio>

const char *error_string(int code)
{
    // Entries are found by position alone, so their order must follow the VEKERR_ values; removing
    // a null placeholder would shift every later text by one.
    static const char *const texts[] = {
        "okay",
        "general error",
        "unknown packet type",
        "unknown version",
        "unknown pubkey algorithm",
        "unknown digest algorithm",
        "bad public key",
        "bad secret key",
        "bad signature",
        "public key not found",
        "checksum error",
        "bad passphrase",
        "unknown cipher algorithm",
        "can't open the keyring",
        "invalid packet",
        "invalid armor",
        "no such user id",
        "secret key not available",
        "wrong secret key used",
        "not supported",
        "bad key",
        "file read error",
        "file write error",
        "unknown compress algorithm",
        "file open error",
        "file create error",
        "invalid passphrase",
        "unimplemented pubkey algorithm",
        "unimplemented cipher algorithm",
        "unknown signature class",
        "bad MPI",
        "resource limit",
        "invalid keyring",
        "trust database error",
        "bad certificate",
        "malformed user id",
        "file close error",
        "file rename error",
        "file delete error",
        "unexpected data",
        "timestamp conflict",
        "unusable pubkey algorithm",
        "file exists",
        "weak key",
        nullptr, // VEKERR_KEY_LENGTH has no text of its own
        "invalid argument",
        "bad URI",
        "unsupported URI",
        "network error",
        nullptr, // 49 is unused
        "selftest failed",
        "keyblock changed meanwhile",
    };
    // Large enough for any 32-bit code: "vekerr=" takes 7 characters, the number at most 11, plus
    // the terminating null.
    static char fallback[32];

    if (code == VEKERR_EOF) return "eof";
    // Code 44 is in range but its entry is null, so it falls through to "vekerr=44", as 52 does by
    // failing the bound.
    if (code >= 0 && code < static_cast<int>(sizeof texts / sizeof texts[0]) && texts[code])
        return texts[code];
    std::snprintf(fallback, sizeof fallback, "vekerr=%d", code);
    return fallback;
}
