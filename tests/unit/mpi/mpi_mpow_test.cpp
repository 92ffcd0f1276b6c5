// Simultaneous exponentiation in the shapes signature checks use (two or
// three exponents of 1 to 1024 bits against a 1024-bit modulus), where the
// exponents are taken several bits at a time: against GMP, with exponent
// lengths on both sides of every window boundary.
#include "mpi/mpi_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace
{

using namespace mpitest;

TEST(MpiMultiExpWindows, AgreesWithGmp)
{
    uint64_t seed = test_seed() + 77;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    const unsigned lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 159, 160, 161, 1023, 1024};
    for (int k = 1; k <= 4; k++) {
        for (int it = 0; it < iterations(40); it++) {
            // Odd moduli mostly (the windowed path), an even one now and then.
            Z m = rng.magnitude(32);
            mpz_setbit(m, 1023);
            if (it % 8)
                mpz_setbit(m, 0);
            else
                mpz_clrbit(m, 0);
            std::vector<MPI> bases, exps;
            Z want(1L), t;
            for (int j = 0; j < k; j++) {
                Z b = rng.number(it % 5 ? 32 : 34); // now and then longer than m, or negative
                Z e;
                unsigned bits = lengths[rng.below(sizeof lengths / sizeof lengths[0])];
                for (unsigned i = 0; i < bits; i++)
                    if (rng.coin()) mpz_setbit(e, i);
                mpz_setbit(e, bits - 1);
                bases.push_back(new_mpi(b));
                exps.push_back(new_mpi(e));
                mpz_powm(t, b, e, m);
                mpz_mul(want, want, t);
                mpz_mod(want, want, m);
            }
            bases.push_back(MPI_NULL);
            exps.push_back(MPI_NULL);
            MPI mm = new_mpi(m), r = mpi_alloc(0);
            mpi_multi_exp_mod(r, bases.data(), exps.data(), mm);
            EXPECT_EQ(mpz_cmp(to_z(r), want), 0) << "k " << k << " iteration " << it;
            EXPECT_TRUE(normalised(r));
            for (MPI x : bases)
                mpi_free(x);
            for (MPI x : exps)
                mpi_free(x);
            mpi_free(mm);
            mpi_free(r);
        }
    }
}

} // namespace
