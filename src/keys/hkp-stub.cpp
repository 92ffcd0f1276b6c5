// Stand-in until the keyserver client is built: the command logs that it
// is not yet available, so the run ends with exit code 2. The keyserver
// client replaces this file.
#include "keys/hkp.h"

#include "util/errors.h"

int hkp_send_keys(strlist)
{
    log_error("%s is not yet available\n", "--send-keys");
    return VEKERR_NOT_SUPPORTED;
}
