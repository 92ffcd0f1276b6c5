// Extension modules: separately built algorithm and entropy providers.
// This system has no dynamic loading, so registered module files never
// load; modules built into the program are registered as internal modules
// with their enumerator already known.
#pragma once

// A module's enumerator: returns the next symbol of class `what` after
// *sequence (advancing it) and reports its actual class and version; none
// when no more symbols remain.
typedef void *(*ext_enum_func)(int what, int *sequence, int *class_out, int *version_out);

// Symbol classes.
enum {
    EXT_DIGEST_INFO = 10,
    EXT_DIGEST_ALGO = 11,
    EXT_CIPHER_INFO = 20,
    EXT_CIPHER_ALGO = 21,
    EXT_PUBKEY_INFO = 30,
    EXT_PUBKEY_ALGO = 31,
    EXT_GATHER_RANDOM = 40,
    EXT_FAST_RANDOM_POLL = 41,
};

struct extension_rec;

void register_extension(const char *program_path, const char *file_name);
// Registers a module that is part of the program itself.
void register_internal_extension(const char *name, ext_enum_func enumfunc);
// 0 when the module is loaded and its enumerator known; -1 otherwise.
int load_extension(extension_rec *ext);

// Pair enumeration over all modules: 1 with the next (algorithm, information
// function), 0 when exhausted. *context starts as none; a call with `algo`
// none ends the enumeration and frees the context.
int enum_digest_modules(void **context, int *algo, void **info);
int enum_cipher_modules(void **context, int *algo, void **info);
int enum_pubkey_modules(void **context, int *algo, void **info);

// The first entropy gatherer / fast poll function any loadable module offers.
void *find_gather_random();
void *find_fast_random_poll();
