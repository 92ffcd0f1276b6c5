// --gen-random: random bytes on standard output without end.
#include "cipher/random.h"
#include "frontend/tools.h"
#include "util/memory.h"

#include <cstdio>
#include <cstdlib>

void cmd_gen_random(int argc, char **argv)
{
    // The pool forces the level into 0 ... 2.
    int level = std::atoi(argv[0]);
    bool hex = argc > 1;
    // Writing stops only when standard output fails (a closed pipe), which
    // ends the command.
    for (;;) {
        if (hex) {
            unsigned char *p = random_bits(8, level, 0);
            int ok = std::printf("%02x", p[0]) == 2 && std::fflush(stdout) == 0;
            m_free(p);
            if (!ok) break;
        } else {
            unsigned char *p = random_bits(800, level, 0);
            bool ok = std::fwrite(p, 100, 1, stdout) == 1;
            m_free(p);
            if (!ok) break;
        }
    }
}
