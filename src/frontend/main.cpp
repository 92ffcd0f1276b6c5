#include "util/errors.h"
#include "util/memory.h"

#include <cstdio>

int main(int, char **)
{
    secmem_init(0);
    log_set_name("srlm");
    std::printf("srlm (Sarlo) 0.9.2\n");
    return 0;
}
