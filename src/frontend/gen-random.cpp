// --gen-random: random bytes on standard output without end.
#include "cipher/random.h"
#include "frontend/tools.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdio_ext.h>

void cmd_gen_random(int argc, char **argv)
{
    // The pool forces the level into 0 ... 2.
    int level = std::atoi(argv[0]);
    bool hex = argc > 1;
    // The command ends only when standard output fails. A reader that has
    // gone away (a closed pipe) is the normal end of the stream: what could
    // not be written is dropped and the run ends well. Any other write
    // error stays on the stream for the exit path to report.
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
    if (errno == EPIPE) {
        __fpurge(stdout);
        std::clearerr(stdout);
    }
}
