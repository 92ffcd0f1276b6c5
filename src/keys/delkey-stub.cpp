// Stand-in until deletion is built: the command logs that it is not yet
// available, so the run ends with exit code 2. The deletion code replaces
// this file.
#include "keys/delkey.h"

#include "util/errors.h"

int remove_key(const char *, int secret)
{
    log_error("%s is not yet available\n", secret ? "--delete-secret-key" : "--delete-key");
    return VEKERR_NOT_SUPPORTED;
}
