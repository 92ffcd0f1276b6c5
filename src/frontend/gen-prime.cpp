// --gen-prime: a random prime, or a prime for discrete-logarithm keys with
// the factorisation of p - 1 known (and a generator, on request).
#include "cipher/primegen.h"
#include "frontend/tools.h"
#include "mpi/mpi.h"
#include "util/errors.h"

#include <cstdio>
#include <cstdlib>

namespace
{

// Reads a size in bits from the decimal number `arg`. A size below `min`
// or above the largest MPI the program handles is refused with an error,
// so that a negative or huge number cannot turn into a search without end.
bool prime_size(const char *arg, long min, unsigned *nbits)
{
    long v = std::strtol(arg, nullptr, 10);
    if (v < min || v > MAX_EXTERN_MPI_BITS) {
        log_error("invalid prime size `%s'\n", arg);
        return false;
    }
    *nbits = static_cast<unsigned>(v);
    return true;
}

} // namespace

void cmd_gen_prime(int argc, char **argv)
{
    MPI prime, g = MPI_NULL;
    if (argc == 1) {
        unsigned nbits;
        if (!prime_size(argv[0], 2, &nbits)) return;
        prime = make_public_prime(nbits);
    } else {
        // Sizes that no prime can be assembled from are refused by the
        // generator itself.
        unsigned pbits, qbits;
        if (!prime_size(argv[0], 0, &pbits) || !prime_size(argv[1], 0, &qbits)) return;
        if (argc == 3) g = mpi_alloc(1);
        prime = generate_elg_prime(argc == 4 ? 1 : 0, pbits, qbits, g, nullptr);
    }
    mpi_show(stdout, prime, 1);
    if (g) {
        std::fputs("\nGenerator: ", stdout);
        mpi_show(stdout, g, 1);
    }
    std::putchar('\n');
    mpi_free(g);
    mpi_free(prime);
}
