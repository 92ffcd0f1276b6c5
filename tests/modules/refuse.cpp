// An extension module that refuses the program's callback table (as one
// built for a newer program would): the loader must skip it, and its
// enumerator, which would offer a digest 99, is never asked.
#include "cipher/extension.h"

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int srl_extension_connect(const srl_extension_api *)
{
    return -1;
}

extern "C" __attribute__((visibility("default"))) void *srl_extension_enum(int, int *, int *, int *)
{
    std::abort();
}
