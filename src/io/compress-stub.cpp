// Stand-in for the compression filter until it is built: it refuses to
// run, so compressed data is reported as not supported. The filter's own
// file replaces this one.
#include "io/compress.h"
#include "util/errors.h"

#include <cstdlib>

namespace
{

void exit_on_corrupt_data(int code)
{
    std::exit(code);
}

} // namespace

void (*compress_fatal_exit)(int code) = exit_on_corrupt_data;

int compress_filter(void *, int control, iobuf *, uint8_t *buf, size_t *len)
{
    switch (control) {
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "compress_filter"; return 0;
    case IOBUFCTRL_INIT: return VEKERR_NOT_SUPPORTED;
    case IOBUFCTRL_FREE: return 0;
    default: *len = 0; return VEKERR_NOT_SUPPORTED;
    }
}
