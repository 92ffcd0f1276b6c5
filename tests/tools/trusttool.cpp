// A driver for the trust database tests: runs the program itself with a
// fault planted in the physical writes of the trust database, or with the
// walks that its indexes replace.
//
//   trusttool [--kill-at N | --enospc-at N] [--count] [--walk-certs] [--scan-hash-lists]
//             -- SRLM-ARGUMENTS
//
// --kill-at N    the N-th physical write (journal or database: writes,
//                truncations, syncs) ends the process with SIGKILL
// --enospc-at N  the N-th physical write fails as on a full disk
// --count        prints "writes: N" on standard error at exit
// --walk-certs   every certification walks its user id's whole chain of
//                entries (no index): the reference the index is compared with
// --scan-hash-lists  every hash-table search and entry walks the whole hash
//                list (no mirror): the reference the mirrors are compared with
#include "frontend/frontend.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

void print_count()
{
    std::fprintf(stderr, "writes: %u\n", tdbio_test_write_count());
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--"); i++) {
        if (!std::strcmp(argv[i], "--kill-at") && i + 1 < argc)
            tdbio_test_fault_at(unsigned(std::strtoul(argv[++i], nullptr, 10)), 1);
        else if (!std::strcmp(argv[i], "--enospc-at") && i + 1 < argc)
            tdbio_test_fault_at(unsigned(std::strtoul(argv[++i], nullptr, 10)), 2);
        else if (!std::strcmp(argv[i], "--count"))
            std::atexit(print_count);
        else if (!std::strcmp(argv[i], "--walk-certs"))
            trustdb_test_walk_certifications(1);
        else if (!std::strcmp(argv[i], "--scan-hash-lists"))
            tdbio_test_scan_hash_lists(1);
        else {
            std::fprintf(stderr, "trusttool: bad argument %s\n", argv[i]);
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr,
                     "usage: trusttool [--kill-at N | --enospc-at N] [--count] [--walk-certs] "
                     "[--scan-hash-lists] -- ARGS\n");
        return 2;
    }
    // The program sees its own name and the arguments after "--".
    argv[i] = argv[0];
    srlm_main(argc - i, argv + i);
}
