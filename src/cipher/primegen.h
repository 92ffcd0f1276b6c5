// Probable primes: random primes of a given size, and primes p whose p - 1
// has a known factorisation (the Lim-Lee method) with a generator of the
// multiplicative group. The searches write progress characters to standard
// error: "." (10 failed tests, or a failed check of an assembled prime),
// ":" (a new start value), "+" (one Rabin-Miller round passed), "!" (the
// factor pool used up), ">" and "<" (the first factor made one bit longer
// or shorter), "^" (one generator candidate), a newline at the end.
#pragma once

#include "mpi/mpi.h"

// A random probable prime of exactly nbits bits (2 or more), drawn at
// random level 2: in secure memory, or in ordinary memory. Both write a
// newline to standard error when done.
MPI make_secret_prime(unsigned nbits);
MPI make_public_prime(unsigned nbits);

// A prime p of pbits bits with p - 1 = 2 q p1 ... pn (mode 0) or
// p - 1 = 2 q0 q p1 ... pn-1 with q0 a prime of exactly qbits bits (mode 1).
// The factors p1 ... have the same size, of at least qbits bits. With `g`
// (mode 0 only) g receives the smallest generator above 2. With
// `factors_out`, it receives a new null-terminated array the caller frees
// with its MPIs: mode 0 the factors p1 ... pn, mode 1 q0 then p1 ... pn-1.
// Sizes for which no such prime can be assembled end the program.
MPI generate_elg_prime(int mode, unsigned pbits, unsigned qbits, MPI g, MPI **factors_out);

// The secret exponent x of a new key pair: nbits random bits at random
// level 2 in secure memory, bits from nbits + 1 up cleared, accepted when
// 0 < x < limit (p - 1 for ElGamal, q - 1 for DSA); each retry draws only
// the top 16 bits again. With the cipher debug flag, "choosing a random x "
// and a dot per try.
MPI generate_secret_x(unsigned nbits, MPI limit);

// The pieces of the searches.

// A random probable prime of nbits bits (2 or more) at random `level`, in
// secure memory when `secret`; no final newline.
MPI random_prime(unsigned nbits, int secret, int level);
// Rabin-Miller with `rounds` rounds, the first with base 2, the others with
// random bases; each round adds one to *counter. n must be odd and above 3.
bool probable_prime_test(MPI n, int rounds, int *counter);
// Trial division by the small primes, then 5 rounds of Rabin-Miller.
bool check_assembled_prime(MPI prime);
// Advances the selection `flags` of exactly k set flags among m to the next
// one in a cyclic order that clears one set flag and sets one clear flag
// per call and comes back to the first k flags after all C(m, k)
// selections. Nothing happens for k 0 or k >= m.
void m_out_of_n(char *flags, int k, int m);
