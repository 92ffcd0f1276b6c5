// Stand-in, see armor-pending.h: the exit-code rule without the front end.
#include "io/armor-pending.h"

#include "util/errors.h"
#include "util/memory.h"

#include <cstdlib>

void program_exit(int code)
{
    secmem_term();
    if (!code && log_get_errorcount(0)) code = 2;
    std::exit(code);
}
