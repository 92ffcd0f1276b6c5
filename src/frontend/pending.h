// Entry points and queries of subsystems that are not part of the program
// yet. Each command entry point logs that its command is not yet available
// (so the run ends with exit code 2); each query gives its neutral answer.
// Whoever builds the real function deletes its stand-in here and includes
// the real header where this one is included.
#pragma once

#include "util/util.h"

#include <cstdint>

// Key management.
int remove_key(const char *name, int secret);
int import_from_file(const char *fname, int fast);
int export_public_keys(strlist users, int rfc2440_only);
int export_secret_keys(strlist users);
int hkp_send_keys(strlist users);
