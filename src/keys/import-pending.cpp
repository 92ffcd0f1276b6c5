// Stand-in for the import of keys from a stream until the import is built:
// a key fetched from a keyserver cannot be stored yet. Whoever builds
// import_from_stream deletes this file.
#include "keys/import.h"
#include "util/errors.h"

int import_from_stream(iobuf *, int)
{
    log_error("%s is not yet available\n", "import_from_stream");
    return VEKERR_NOT_SUPPORTED;
}
