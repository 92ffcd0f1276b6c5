// Stand-in for the export of keys to a stream until the export is built:
// --send-keys has nothing to send yet. Whoever builds export_public_keys_to
// deletes this file.
#include "keys/export.h"
#include "util/errors.h"

int export_public_keys_to(iobuf *, strlist, int)
{
    log_error("%s is not yet available\n", "export_public_keys_to");
    return VEKERR_NOT_SUPPORTED;
}
