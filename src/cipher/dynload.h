// Extension modules: separately built algorithm and entropy providers,
// loaded with the dynamic loader on their first enumeration. Modules built
// into the program are registered as internal modules with their enumerator
// already known. The module interface is in cipher/extension.h.
#pragma once

#include "cipher/extension.h"

struct extension_rec;

// Registers a module file: a name beginning with "/" is used as it is, a
// name with a "/" elsewhere is the user's file name, a bare name is looked
// for in SRL_EXTENSION_DIR. A hint in parentheses at the end is cut off.
void register_extension(const char *program_path, const char *file_name);
// Registers a module that is part of the program itself.
void register_internal_extension(const char *name, ext_enum_func enumfunc);
// 0 when the module is loaded and its enumerator known; -1 otherwise (a
// module that cannot be used is marked so and never tried again).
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
