// Stand-in for the public-key registry until the algorithms are built: the
// MPI counts of the built-in algorithms (ElGamal 16 and 20, DSA 17) and the
// fixed answers for the RSA numbers, so that packets can be parsed, listed,
// copied and compared. The registry replaces this file.
#include "cipher/pubkey.h"

#include "mpi/mpi.h"

namespace
{

struct pubkey_counts {
    int algo, npkey, nskey, nsig, nenc;
};

constexpr pubkey_counts count_table[] = {
    {20, 3, 4, 2, 2}, // ELG
    {16, 3, 4, 2, 2}, // ELG-E
    {17, 4, 5, 2, 0}, // DSA
    {1, 2, 6, 1, 1},  // RSA numbers: parsed and listed, not implemented
    {2, 2, 6, 1, 1},  {3, 2, 6, 1, 1},
};

const pubkey_counts *find_counts(int algo)
{
    for (const auto &c : count_table)
        if (c.algo == algo) return &c;
    return nullptr;
}

} // namespace

int pubkey_count_pkey(int algo)
{
    const pubkey_counts *c = find_counts(algo);
    return c ? c->npkey : 0;
}

int pubkey_count_skey(int algo)
{
    const pubkey_counts *c = find_counts(algo);
    return c ? c->nskey : 0;
}

int pubkey_count_sig(int algo)
{
    const pubkey_counts *c = find_counts(algo);
    return c ? c->nsig : 0;
}

int pubkey_count_enc(int algo)
{
    const pubkey_counts *c = find_counts(algo);
    return c ? c->nenc : 0;
}

// ElGamal and DSA: the size of p; the RSA numbers: the size of n.
unsigned pubkey_nbits(int algo, MPI *pkey)
{
    if (!find_counts(algo) || !pkey[0]) return 0;
    return mpi_bit_count(pkey[0]);
}
