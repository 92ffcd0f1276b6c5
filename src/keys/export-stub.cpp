// Stand-in until export is built: each entry point logs that it is not yet
// available, so the run ends with exit code 2. The export code replaces
// this file.
#include "keys/export.h"

#include "util/errors.h"

int export_public_keys(strlist, int rfc2440_only)
{
    log_error("%s is not yet available\n", rfc2440_only ? "--export" : "--export-all");
    return VEKERR_NOT_SUPPORTED;
}

int export_secret_keys(strlist)
{
    log_error("%s is not yet available\n", "--export-secret-keys");
    return VEKERR_NOT_SUPPORTED;
}

// --send-keys has nothing to send yet.
int export_public_keys_to(iobuf *, strlist, int)
{
    log_error("%s is not yet available\n", "export_public_keys_to");
    return VEKERR_NOT_SUPPORTED;
}
