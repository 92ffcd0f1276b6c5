// The public-key registry: how many MPIs each algorithm uses in a public
// key, a secret key (public ones first), a signature and an encrypted
// session key. 0 for an algorithm the registry does not know.
#pragma once

struct mpi_struct;
typedef struct mpi_struct *MPI;

int pubkey_count_pkey(int algo);
int pubkey_count_skey(int algo);
int pubkey_count_sig(int algo);
int pubkey_count_enc(int algo);
// Key size in bits from the public MPIs; 0 for an unknown algorithm.
unsigned pubkey_nbits(int algo, MPI *pkey);
