// Stand-in until import is built: each entry point logs that it is not yet
// available, so the run ends with exit code 2. The import code replaces
// this file.
#include "keys/import.h"

#include "util/errors.h"

int import_from_file(const char *, int fast)
{
    log_error("%s is not yet available\n", fast ? "--fast-import" : "--import");
    return VEKERR_NOT_SUPPORTED;
}

// A key fetched from the keyserver cannot be stored yet.
int import_from_stream(iobuf *, int)
{
    log_error("%s is not yet available\n", "import_from_stream");
    return VEKERR_NOT_SUPPORTED;
}
