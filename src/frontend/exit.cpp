// The single way out of a run, and the two checks that end it early.
#include "cipher/pubkey.h"
#include "frontend/frontend.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int exit_code(int code, unsigned error_count, int signature_failed)
{
    if (code) return code;
    if (error_count) return 2;
    if (signature_failed) return 1;
    return 0;
}

void program_exit(int code)
{
    // The trust database keeps what this run changed.
    if (finish_trustdb()) code = code ? code : 2;
    // Results on standard output that cannot be written out make the run a
    // failure, never a success.
    if (std::fflush(stdout) || std::ferror(stdout))
        log_error("%s: write error: %s\n", "[stdout]", std::strerror(errno));
    if (settings.debug) secmem_dump_stats();
    secmem_term();
    std::exit(exit_code(code, log_get_errorcount(0), bad_signature_seen));
}

void select_command(int *cmd, int new_cmd)
{
    if (*cmd && *cmd != new_cmd) {
        log_error("conflicting commands\n");
        program_exit(2);
    }
    *cmd = new_cmd;
}

void usage_error(const char *text)
{
    std::fprintf(stderr, "usage: srlm [options] %s\n", text);
    program_exit(2);
}

void apply_debug_flags()
{
    mpi_print_mode = (settings.debug & DEBUG_MPI) ? 1 : 0;
    cipher_debug_mode = (settings.debug & DEBUG_CIPHER) ? 1 : 0;
    iobuf_debug_mode = (settings.debug & DEBUG_IOBUF) ? 1 : 0;
    mpi_debug_mode = (settings.debug & DEBUG_MEMORY) ? 1 : 0;
}
