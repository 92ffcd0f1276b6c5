// The process-wide random pool. Randomness enters an input pool from an
// entropy gatherer and from cheap timing polls; callers read from an output
// pool derived from it by a one-way mixing step. Levels: 0 weak (test data,
// prime-test bases), 1 good (per-operation secrets), 2 strongest (long-term
// secret keys; only this level demands fresh entropy for what it reads).
#pragma once

#include "cipher/extension.h"

#include <cstddef>

// ceil(nbits/8) random bytes at `level` in a new buffer the caller frees;
// from secure memory when `secure`.
unsigned char *random_bits(size_t nbits, int level, int secure);
// Fills `buffer` with random bytes (a buffer in secure memory gets bytes
// that never touched ordinary memory).
void random_fill(unsigned char *buffer, size_t length, int level);
void random_add(const void *buffer, size_t length, int source);
// Stirs cheap timing data into the pool.
void fast_random_poll();
// Sets up the entropy source and, unless onoff is -1, sets quick mode
// (level 2 served as level 1); 1 when the generator is the insecure
// fallback, else the previous quick setting.
int random_set_quick(int onoff);
// Keeps the pools in secure memory; effective only before first use.
void random_use_secure_memory();

// For the unit tests: forget all pool state (as if the process had just
// started) and take the gatherer and the fast poll from the given look-up
// functions instead of the extension modules (none restores those).
typedef random_gather_func (*random_gather_lookup)();
typedef random_fast_poll_func (*random_fast_poll_lookup)();
void random_test_reset(random_gather_lookup gather, random_fast_poll_lookup fast_poll);

struct random_test_view {
    // Each pool is 600 bytes with its 64-byte hashing buffer behind it.
    const unsigned char *input_pool;
    const unsigned char *output_pool;
    size_t write_pos;
    size_t read_pos;
    long balance;
    int filled, mixed_last, faked, quick;
};
random_test_view random_test_peek();
