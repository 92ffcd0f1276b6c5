// Simultaneous exponentiation in the shapes signature checks use (two or
// three exponents of 1 to 1024 bits against a 1024-bit modulus), where the
// exponents are taken several bits at a time: against GMP, with exponent
// lengths on both sides of every window boundary.
#include "mpi/mpi-mont.h"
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

// Bases that come back (a group's generator, a key's y) keep their tables
// between calls: repeated calls with the same modulus and bases, past the
// use at which a table is widened; more moduli and bases than are kept (so
// that tables are pushed out and made again); a base given twice in one
// call; negative bases; more bases than are kept in one call; secure
// inputs, which keep nothing; a change of Montgomery kernel. Each result
// against GMP.
TEST(MpiMultiExpWindows, KeptTablesAgreeWithGmp)
{
    uint64_t seed = test_seed() + 78;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    std::vector<Z> moduli, pool;
    for (int i = 0; i < 3; i++) {
        Z m = rng.magnitude(i == 2 ? 17 : 32);
        mpz_setbit(m, 0);
        moduli.push_back(m);
    }
    for (int i = 0; i < 7; i++) {
        Z b = rng.magnitude(i % 3 ? 32 : 5);
        if (i == 4) mpz_neg(b, b);
        pool.push_back(b);
    }
    for (int it = 0; it < iterations(120); it++) {
        // Mostly the first modulus and the first bases, as a keyring's
        // checks would; now and then the others.
        const Z &m = moduli[static_cast<size_t>(rng.below(8) ? 0 : 1 + rng.below(2))];
        int k = 1 + rng.below(it % 10 == 9 ? 6 : 3);
        std::vector<MPI> bases, exps;
        std::vector<Z> bvals;
        for (int j = 0; j < k; j++) {
            size_t pick = static_cast<size_t>(rng.below(3) ? rng.below(2) : rng.below(7));
            if (j && rng.below(6) == 0) pick = 0; // the generator twice
            bvals.push_back(pool[pick]);
        }
        Z want(1L), t;
        for (int j = 0; j < k; j++) {
            Z e = rng.magnitude(1 + rng.below(6));
            if (rng.below(4) == 0) mpz_set_ui(e, 0);
            bases.push_back(new_mpi(bvals[static_cast<size_t>(j)]));
            exps.push_back(new_mpi(e));
            mpz_powm(t, bvals[static_cast<size_t>(j)], e, m);
            mpz_mul(want, want, t);
            mpz_mod(want, want, m);
        }
        bool any = false;
        for (MPI e : exps)
            any = any || e->nlimbs;
        if (!any) {
            mpi_free(exps[0]);
            Z e(3L);
            exps[0] = new_mpi(e);
            mpz_set_ui(want, 1);
            for (int j = 0; j < k; j++) {
                if (j == 0)
                    mpz_powm_ui(t, bvals[0], 3, m);
                else
                    mpz_set_ui(t, 1);
                mpz_mul(want, want, t);
                mpz_mod(want, want, m);
            }
        }
        bases.push_back(MPI_NULL);
        exps.push_back(MPI_NULL);
        MPI mm = new_mpi(m), r = it % 7 == 3 ? mpi_alloc_secure(0) : mpi_alloc(0);
        if (it % 11 == 5) mpi_make_secure(bases[0]);
        if (it == 60) mont_kernel_override = MONT_KERNEL_PORTABLE;
        mpi_multi_exp_mod(r, bases.data(), exps.data(), mm);
        EXPECT_EQ(mpz_cmp(to_z(r), want), 0) << "iteration " << it << " k " << k;
        for (MPI x : bases)
            mpi_free(x);
        for (MPI x : exps)
            mpi_free(x);
        mpi_free(mm);
        mpi_free(r);
        if (::testing::Test::HasFailure()) break;
    }
    mont_kernel_override = MONT_KERNEL_BEST;
}

} // namespace
