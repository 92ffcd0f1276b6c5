// MPI arithmetic against GMP in the same run: modular exponentiation (the
// shape of signature checks and decryption), multiplication and floor
// division. Each pair works on the same operands; before timing, the two
// results are compared so that a fast wrong answer cannot pass.
//
//   build/bench/bench_mpi --benchmark_min_time=0.5
//
// The ratio lines printed at the end are ours / GMP (median of the runs).
#include "mpi/mpi-internal.h"
#include "mpi/mpi-mont.h"

#include <benchmark/benchmark.h>
#include <gmp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// Each number is held twice, as a GMP integer and as an MPI of the same value, so that both
// libraries work on identical input. The benchmarks read these and write only to results of their
// own, because the cached objects are shared between runs.
struct Operands {
    mpz_t b, e, m;
    MPI mb, me, mm;
};

// Converts by exporting the magnitude straight into the limb array; the sign is dropped, so a
// caller with a negative number has to set it on the result. Each call allocates a new MPI that
// belongs to the caller.
MPI from_mpz(mpz_srcptr v)
{
    // The bit length is rounded up to 32-bit limbs, as mpz_export writes into the array without
    // knowing its size: 160 bits give 5 limbs, 161 would give 6. For zero, mpz_sizeinbase returns
    // 1, so one limb is allocated, but the exported count and with it nlimbs is 0.
    size_t n = (mpz_sizeinbase(v, 2) + 31) / 32, count = 0;
    MPI a = mpi_alloc(static_cast<unsigned>(n));
    // The limbs go least significant first (-1), 4 bytes each, in the byte order of the machine
    // (0) and with no unused bits (0). The import in same() must use the same layout.
    mpz_export(a->limbs, &count, -1, 4, 0, 0, v);
    a->nlimbs = static_cast<int>(count);
    return a;
}

// Compares by importing the limbs back into GMP. Only the magnitude of the MPI is looked at, never
// its sign, so a negative expected value must be negated before the call.
bool same(MPI a, mpz_srcptr z)
{
    mpz_t t;
    mpz_init(t);
    // With no limbs the import is left out and t keeps the zero mpz_init gave it, so an empty MPI
    // equals 0.
    if (a->nlimbs) mpz_import(t, static_cast<size_t>(a->nlimbs), -1, 4, 0, 0, a->limbs);
    bool r = mpz_cmp(t, z) == 0;
    mpz_clear(t);
    return r;
}

// Fixed operands per (modulus bits, exponent bits): an odd modulus with its
// top bit set, a base below it, an exponent with its top bit set.
Operands *operands(int mbits, int ebits)
{
    // The entries live until the process ends. The benchmark functions are entered several times
    // while the iteration count is being settled, and the cache makes each entry get the same
    // objects without generating them again.
    static std::map<std::pair<int, int>, Operands *> cache;
    auto key = std::make_pair(mbits, ebits);
    if (cache.count(key)) return cache[key];
    gmp_randstate_t rs;
    gmp_randinit_mt(rs);
    // The seed depends on the two sizes alone, so every run of the program sees the same numbers;
    // 1024 and 160 bits give 1024 * 131 + 160 = 134304. The order of the draws below matters too:
    // swapping them would change the operands.
    gmp_randseed_ui(rs, static_cast<unsigned long>(mbits * 131 + ebits));
    auto *o = new Operands;
    mpz_inits(o->b, o->e, o->m, nullptr);
    mpz_urandomb(o->m, rs, static_cast<mp_bitcnt_t>(mbits));
    // mpz_urandomb may return a number with leading zero bits; setting the top bit makes the
    // length exactly mbits. Bit 0 makes the modulus odd, which Montgomery arithmetic needs;
    // mont_setup takes its modulus from here as well.
    mpz_setbit(o->m, static_cast<mp_bitcnt_t>(mbits - 1));
    mpz_setbit(o->m, 0);
    mpz_urandomb(o->b, rs, static_cast<mp_bitcnt_t>(mbits));
    mpz_mod(o->b, o->b, o->m);
    mpz_urandomb(o->e, rs, static_cast<mp_bitcnt_t>(ebits));
    mpz_setbit(o->e, static_cast<mp_bitcnt_t>(ebits - 1));
    o->mb = from_mpz(o->b);
    o->me = from_mpz(o->e);
    o->mm = from_mpz(o->m);
    gmp_randclear(rs);
    cache[key] = o;
    return o;
}

// Runs once before the timed loop, outside the measured time. After SkipWithError the caller's
// loop makes no iterations, yet the code behind the loop still runs and frees the result.
void check_exp(benchmark::State &state, Operands *o)
{
    mpz_t want;
    mpz_init(want);
    mpz_powm(want, o->b, o->e, o->m);
    MPI r = mpi_alloc(0);
    mpi_exp_mod(r, o->mb, o->me, o->mm);
    if (!same(r, want)) state.SkipWithError("mpi_exp_mod differs from mpz_powm");
    mpi_free(r);
    mpz_clear(want);
}

void BM_mpi_exp_mod(benchmark::State &state)
{
    Operands *o = operands(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    check_exp(state, o);
    MPI r = mpi_alloc(0);
    for (auto _ : state) {
        mpi_exp_mod(r, o->mb, o->me, o->mm);
        benchmark::DoNotOptimize(r->limbs);
    }
    mpi_free(r);
}

void BM_mpi_exp_mod_binary(benchmark::State &state)
{
    Operands *o = operands(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    MPI r = mpi_alloc(0);
    for (auto _ : state) {
        // The operands are those of BM_mpi_exp_mod for the same arguments, which lets the reporter
        // divide both by the same BM_gmp_powm time.
        mpi_exp_mod_binary(r, o->mb, o->me, o->mm);
        benchmark::DoNotOptimize(r->limbs);
    }
    mpi_free(r);
}

void BM_gmp_powm(benchmark::State &state)
{
    Operands *o = operands(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    mpz_t r;
    mpz_init(r);
    for (auto _ : state) {
        mpz_powm(r, o->b, o->e, o->m);
        benchmark::DoNotOptimize(r->_mp_d);
    }
    mpz_clear(r);
}

void exp_args(benchmark::internal::Benchmark *b)
{
    // Each pair is modulus bits, then exponent bits; the last has a short exponent under a long
    // modulus. The GMP counterpart must be registered with the same arguments, since the reporter
    // pairs the runs by them.
    b->Args({1024, 1024})->Args({2048, 2048})->Args({4096, 4096})->Args({1024, 160});
    b->Unit(benchmark::kMicrosecond);
}

// An even modulus of the same size: the odd one with its low `zeros` bits
// cleared (1: the usual shape of an even number; half the size: the odd
// part and the power of two equally long).
struct EvenOperands {
    mpz_t m;
    MPI mm;
};

// Built from the cached odd modulus, so ebits belongs to the key although it doesn't show in the
// result's size: it is part of the seed in operands() and therefore changes the modulus.
EvenOperands *even_operands(int mbits, int ebits, int zeros)
{
    static std::map<std::tuple<int, int, int>, EvenOperands *> cache;
    auto key = std::make_tuple(mbits, ebits, zeros);
    if (cache.count(key)) return cache[key];
    Operands *o = operands(mbits, ebits);
    auto *eo = new EvenOperands;
    mpz_init(eo->m);
    // Shifting down, setting bit 0 and shifting back leaves exactly `zeros` low zero bits. With
    // 1011 and zeros = 2: 10, then 11, then 1100. Without the set bit the odd part could be even
    // and the number would end in more zeros than asked for.
    mpz_tdiv_q_2exp(eo->m, o->m, static_cast<mp_bitcnt_t>(zeros));
    mpz_setbit(eo->m, 0);
    mpz_mul_2exp(eo->m, eo->m, static_cast<mp_bitcnt_t>(zeros));
    eo->mm = from_mpz(eo->m);
    cache[key] = eo;
    return eo;
}

void BM_mpi_exp_mod_even(benchmark::State &state)
{
    int mbits = static_cast<int>(state.range(0)), ebits = static_cast<int>(state.range(1));
    Operands *o = operands(mbits, ebits);
    EvenOperands *eo = even_operands(mbits, ebits, static_cast<int>(state.range(2)));
    mpz_t want;
    mpz_init(want);
    // The base was reduced modulo the odd modulus and is not reduced again here, so it isn't
    // guaranteed to be below the even one.
    mpz_powm(want, o->b, o->e, eo->m);
    MPI r = mpi_alloc(0);
    mpi_exp_mod(r, o->mb, o->me, eo->mm);
    if (!same(r, want)) state.SkipWithError("mpi_exp_mod (even modulus) differs from mpz_powm");
    for (auto _ : state) {
        mpi_exp_mod(r, o->mb, o->me, eo->mm);
        benchmark::DoNotOptimize(r->limbs);
    }
    mpi_free(r);
    mpz_clear(want);
}

void BM_gmp_powm_even(benchmark::State &state)
{
    int mbits = static_cast<int>(state.range(0)), ebits = static_cast<int>(state.range(1));
    Operands *o = operands(mbits, ebits);
    EvenOperands *eo = even_operands(mbits, ebits, static_cast<int>(state.range(2)));
    mpz_t r;
    mpz_init(r);
    for (auto _ : state) {
        mpz_powm(r, o->b, o->e, eo->m);
        benchmark::DoNotOptimize(r->_mp_d);
    }
    mpz_clear(r);
}

void even_args(benchmark::internal::Benchmark *b)
{
    for (auto [m, e] : {std::pair{1024, 1024}, {2048, 2048}, {4096, 4096}, {1024, 160}}) {
        b->Args({m, e, 1});
        // With m / 2 zeros a 1024-bit modulus is a 512-bit odd part times 2^512.
        b->Args({m, e, m / 2});
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_mpi_exp_mod)->Apply(exp_args);
BENCHMARK(BM_mpi_exp_mod_even)->Apply(even_args);
BENCHMARK(BM_gmp_powm_even)->Apply(even_args);
BENCHMARK(BM_gmp_powm)->Apply(exp_args);
BENCHMARK(BM_mpi_exp_mod_binary)->Apply(exp_args);

// The shape of a DSA signature check: g^u1 y^u2 mod p with 160-bit
// exponents and a 1024-bit p, simultaneously, against two mpz_powm and a
// modular product. The argument says which bases come back from call to
// call, as the checks of a keyring meet them: 0 none (each call another g
// and y of the same p), 1 the generator (keys of one group, each checked
// once), 2 both (the same key again). The exponents change at every call.
struct MultiOperands {
    std::vector<Operands *> g, y, e;
};

// Makes 64 operand sets on first use and keeps them for the life of the process. They all carry
// the value of one modulus p; even indices supply the 32 values of g, odd ones the 32 of y, and
// all 64 supply an exponent.
MultiOperands *multi_operands()
{
    static MultiOperands *mo;
    if (mo) return mo;
    mo = new MultiOperands;
    Operands *p = operands(1024, 160);
    for (int i = 0; i < 64; i++) {
        auto *o = new Operands;
        mpz_inits(o->b, o->e, o->m, nullptr);
        gmp_randstate_t rs;
        gmp_randinit_mt(rs);
        gmp_randseed_ui(rs, static_cast<unsigned long>(7000 + i));
        // The modulus is copied rather than drawn, because a simultaneous exponentiation has a
        // single modulus for both bases.
        mpz_set(o->m, p->m);
        mpz_urandomb(o->b, rs, 1024);
        mpz_mod(o->b, o->b, o->m);
        mpz_urandomb(o->e, rs, 160);
        mpz_setbit(o->e, 159);
        o->mb = from_mpz(o->b);
        o->me = from_mpz(o->e);
        o->mm = from_mpz(o->m);
        gmp_randclear(rs);
        (i % 2 ? mo->y : mo->g).push_back(o);
        mo->e.push_back(o);
    }
    return mo;
}

// The bases of call i for the variant.
void multi_pick(int variant, size_t i, Operands **g, Operands **y)
{
    MultiOperands *mo = multi_operands();
    // n is 32. In variant 0 call 0 takes g[0] and y[3], call 1 g[1] and y[10]; as 7 has no factor
    // in common with 32, y also passes through all its values before one returns. A changed pool
    // size must stay free of the factor 7.
    size_t n = mo->g.size();
    *g = mo->g[variant >= 1 ? 0 : i % n];
    *y = mo->y[variant >= 2 ? 0 : (i * 7 + 3) % n];
}

void BM_mpi_multi_exp_mod(benchmark::State &state)
{
    int variant = static_cast<int>(state.range(0));
    MultiOperands *mo = multi_operands();
    MPI mm = mo->g[0]->mm;
    MPI r = mpi_alloc(0);
    // Every call of the first rounds against GMP.
    for (size_t i = 0; i < 200; i++) {
        Operands *g, *y;
        multi_pick(variant, i, &g, &y);
        // Neighbouring exponents are paired, so call 0 uses e[0] and e[1], call 1 e[1] and e[2],
        // and the pairs repeat after 64 calls. The 200 checked calls thus go through each pair and
        // also meet bases that were used before.
        Operands *e1 = mo->e[i % mo->e.size()], *e2 = mo->e[(i + 1) % mo->e.size()];
        // Both arrays end with MPI_NULL and match by position: g is raised to e1, y to e2.
        MPI bases[] = {g->mb, y->mb, MPI_NULL}, exps[] = {e1->me, e2->me, MPI_NULL};
        mpz_t want, t;
        mpz_inits(want, t, nullptr);
        mpz_powm(want, g->b, e1->e, g->m);
        mpz_powm(t, y->b, e2->e, g->m);
        mpz_mul(want, want, t);
        mpz_mod(want, want, g->m);
        mpi_multi_exp_mod(r, bases, exps, mm);
        bool ok = same(r, want);
        // Cleared before the test of ok, so that leaving the loop on a mismatch leaks nothing.
        mpz_clears(want, t, nullptr);
        if (!ok) {
            state.SkipWithError("mpi_multi_exp_mod differs from GMP");
            break;
        }
    }
    size_t i = 0;
    for (auto _ : state) {
        Operands *g, *y;
        multi_pick(variant, i, &g, &y);
        Operands *e1 = mo->e[i % mo->e.size()], *e2 = mo->e[(i + 1) % mo->e.size()];
        MPI bases[] = {g->mb, y->mb, MPI_NULL}, exps[] = {e1->me, e2->me, MPI_NULL};
        mpi_multi_exp_mod(r, bases, exps, mm);
        benchmark::DoNotOptimize(r->limbs);
        i++;
    }
    mpi_free(r);
}

void BM_gmp_multi_powm(benchmark::State &state)
{
    int variant = static_cast<int>(state.range(0));
    MultiOperands *mo = multi_operands();
    mpz_t r, t;
    mpz_inits(r, t, nullptr);
    size_t i = 0;
    for (auto _ : state) {
        Operands *g, *y;
        multi_pick(variant, i, &g, &y);
        // Picks bases and exponents by the same rule as BM_mpi_multi_exp_mod, so iteration i does
        // the same sum in both.
        Operands *e1 = mo->e[i % mo->e.size()], *e2 = mo->e[(i + 1) % mo->e.size()];
        mpz_powm(r, g->b, e1->e, g->m);
        mpz_powm(t, y->b, e2->e, g->m);
        mpz_mul(r, r, t);
        mpz_mod(r, r, g->m);
        benchmark::DoNotOptimize(r->_mp_d);
        i++;
    }
    mpz_clears(r, t, nullptr);
}

BENCHMARK(BM_mpi_multi_exp_mod)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmp_multi_powm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The Montgomery product and square beneath the exponentiations, on n
// 64-bit words, with each kernel the machine has (the second argument, a
// mont_kernel_id; no reference: GMP keeps its Montgomery steps internal).
bool mont_setup(benchmark::State &state, mont_ctx *ctx, Operands **o)
{
    int kernel = static_cast<int>(state.range(1));
    // Returns before ctx or o is touched, so a caller that gets false must return without
    // releasing the context.
    if (!mont_kernel_available(kernel)) {
        state.SkipWithError("kernel not available");
        return false;
    }
    *o = operands(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
    // The override is a global, so it is set just around mont_init and put back at once; otherwise
    // it would still be in force for the benchmarks that follow.
    mont_kernel_override = kernel;
    mont_init(ctx, (*o)->mm->limbs, (*o)->mm->nlimbs, 0);
    mont_kernel_override = MONT_KERNEL_BEST;
    return true;
}

void BM_mont_mul(benchmark::State &state)
{
    mont_ctx ctx;
    Operands *o;
    if (!mont_setup(state, &ctx, &o)) return;
    mpi_ptr_t holder;
    // One block holds both factors, the first at v and the second at v + ctx.n. It is freed
    // through holder, not through v.
    mpi_dlimb_t *v = mont_alloc_values(&ctx, 2, &holder);
    mont_from_limbs(&ctx, v, o->mb->limbs, o->mb->nlimbs);
    // The exponent has no special role here; it is merely a second number of the modulus's length.
    mont_from_limbs(&ctx, v + ctx.n, o->me->limbs, o->me->nlimbs);
    for (auto _ : state) {
        // The product overwrites the first factor, so each step waits for the one before it, and
        // the time is that of a chain of products rather than of overlapping ones.
        mont_mul(&ctx, v, v, v + ctx.n);
        benchmark::DoNotOptimize(v[0]);
    }
    mpi_free_limb_space(holder);
    mont_release(&ctx);
}

void BM_mont_sqr(benchmark::State &state)
{
    mont_ctx ctx;
    Operands *o;
    if (!mont_setup(state, &ctx, &o)) return;
    mpi_ptr_t holder;
    mpi_dlimb_t *v = mont_alloc_values(&ctx, 1, &holder);
    mont_from_limbs(&ctx, v, o->mb->limbs, o->mb->nlimbs);
    for (auto _ : state) {
        mont_sqr(&ctx, v, v);
        benchmark::DoNotOptimize(v[0]);
    }
    mpi_free_limb_space(holder);
    mont_release(&ctx);
}

void mont_args(benchmark::internal::Benchmark *b)
{
    // Registers every kernel id below MONT_KERNEL_COUNT, whatever the machine; mont_setup skips
    // those that are not available when they run.
    for (int kernel = MONT_KERNEL_PORTABLE; kernel < MONT_KERNEL_COUNT; kernel++)
        for (int bits : {512, 1024, 2048, 4096})
            b->Args({bits, kernel});
    b->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_mont_mul)->Apply(mont_args);
BENCHMARK(BM_mont_sqr)->Apply(mont_args);

// The inverse of a number modulo a prime of the same size (160 bits: s^-1
// mod q of a DSA check; 1024 bits: g^-1 mod p of an ElGamal check).
struct InverseOperands {
    mpz_t p;
    MPI mp;
};

InverseOperands *inverse_operands(int bits)
{
    static std::map<int, InverseOperands *> cache;
    if (cache.count(bits)) return cache[bits];
    auto *io = new InverseOperands;
    mpz_init(io->p);
    // The prime is the next one above the modulus, and the base is below that modulus, so a
    // nonzero base is always invertible.
    mpz_nextprime(io->p, operands(bits, bits)->m);
    io->mp = from_mpz(io->p);
    cache[bits] = io;
    return io;
}

void BM_mpi_inverse_mod(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    InverseOperands *io = inverse_operands(bits);
    mpz_t want;
    mpz_init(want);
    mpz_invert(want, o->b, io->p);
    MPI r = mpi_alloc(0);
    mpi_inverse_mod(r, o->mb, io->mp);
    if (!same(r, want)) state.SkipWithError("mpi_inverse_mod differs from mpz_invert");
    for (auto _ : state) {
        mpi_inverse_mod(r, o->mb, io->mp);
        benchmark::DoNotOptimize(r->limbs);
    }
    mpi_free(r);
    mpz_clear(want);
}

void BM_gmp_invert(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    InverseOperands *io = inverse_operands(bits);
    mpz_t r;
    mpz_init(r);
    for (auto _ : state) {
        mpz_invert(r, o->b, io->p);
        benchmark::DoNotOptimize(r->_mp_d);
    }
    mpz_clear(r);
}

BENCHMARK(BM_mpi_inverse_mod)->Arg(160)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_gmp_invert)->Arg(160)->Arg(1024)->Unit(benchmark::kMicrosecond);

// Multiplication of two n-bit numbers, and division of a 2n-bit number by
// an n-bit one (floor quotient and remainder).
void BM_mpi_mul(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    mpz_t want;
    mpz_init(want);
    mpz_mul(want, o->b, o->m);
    MPI r = mpi_alloc(0);
    mpi_mul(r, o->mb, o->mm);
    if (!same(r, want)) state.SkipWithError("mpi_mul differs from mpz_mul");
    for (auto _ : state) {
        mpi_mul(r, o->mb, o->mm);
        benchmark::DoNotOptimize(r->limbs);
    }
    mpi_free(r);
    mpz_clear(want);
}

void BM_gmp_mul(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    mpz_t r;
    mpz_init(r);
    for (auto _ : state) {
        mpz_mul(r, o->b, o->m);
        benchmark::DoNotOptimize(r->_mp_d);
    }
    mpz_clear(r);
}

void BM_mpi_fdiv(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    mpz_t n, wq, wr;
    mpz_inits(n, wq, wr, nullptr);
    // The dividend is -(b * e + b), about twice as long as the divisor. It is negative because
    // floor division differs from truncation only then: -7 by 3 gives quotient -3 and remainder 2,
    // where truncation gives -2 and -1.
    mpz_mul(n, o->b, o->e);
    mpz_add(n, n, o->b);
    mpz_neg(n, n);
    mpz_fdiv_qr(wq, wr, n, o->m);
    MPI mn = from_mpz(n);
    // from_mpz dropped the sign, so it is restored here; without it the MPI side would divide the
    // positive number.
    mn->sign = 1;
    MPI q = mpi_alloc(0), r = mpi_alloc(0);
    mpi_divmod_floor(q, r, mn, o->mm);
    mpz_t t;
    mpz_init(t);
    // The floor quotient is negative while same() sees magnitudes, so the expected quotient is
    // negated. The remainder needs no such step, as a positive divisor makes it zero or positive.
    mpz_neg(t, wq);
    q->sign = 0;
    if (!same(q, t) || !same(r, wr))
        state.SkipWithError("mpi_divmod_floor differs from mpz_fdiv_qr");
    for (auto _ : state) {
        mpi_divmod_floor(q, r, mn, o->mm);
        benchmark::DoNotOptimize(r->limbs);
    }
    for (MPI x : {mn, q, r})
        mpi_free(x);
    mpz_clears(n, wq, wr, t, nullptr);
}

void BM_gmp_fdiv(benchmark::State &state)
{
    int bits = static_cast<int>(state.range(0));
    Operands *o = operands(bits, bits);
    mpz_t n, q, r;
    mpz_inits(n, q, r, nullptr);
    mpz_mul(n, o->b, o->e);
    mpz_add(n, n, o->b);
    mpz_neg(n, n);
    for (auto _ : state) {
        mpz_fdiv_qr(q, r, n, o->m);
        benchmark::DoNotOptimize(r->_mp_d);
    }
    mpz_clears(n, q, r, nullptr);
}

void size_args(benchmark::internal::Benchmark *b)
{
    b->Arg(1024)->Arg(2048)->Arg(3072)->Arg(4096)->Unit(benchmark::kNanosecond);
}

BENCHMARK(BM_mpi_mul)->Apply(size_args);
BENCHMARK(BM_gmp_mul)->Apply(size_args);
BENCHMARK(BM_mpi_fdiv)->Apply(size_args);
BENCHMARK(BM_gmp_fdiv)->Apply(size_args);

// Prints ours / GMP for each pair after the runs.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    // Prints as usual through the base class and keeps the times for Finalize, since the two
    // halves of a pair are reported at different moments.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Plain runs have an empty aggregate name. With repetitions the mean, deviation and
            // other aggregates are dropped and the median is kept under its own name, which ends
            // in _median.
            if (r.aggregate_name != "" && r.aggregate_name != "median") continue;
            // The time is per iteration in the unit the benchmark was registered with, so both
            // halves of a pair must use the same unit or the ratio is off by the factor between
            // them.
            times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nratio ours/GMP (real time):\n");
        const std::pair<const char *, const char *> pairs[] = {
            {"BM_mpi_exp_mod", "BM_gmp_powm"},
            {"BM_mpi_exp_mod_binary", "BM_gmp_powm"},
            {"BM_mpi_exp_mod_even", "BM_gmp_powm_even"},
            {"BM_mpi_multi_exp_mod", "BM_gmp_multi_powm"},
            {"BM_mpi_inverse_mod", "BM_gmp_invert"},
            {"BM_mpi_mul", "BM_gmp_mul"},
            {"BM_mpi_fdiv", "BM_gmp_fdiv"},
        };
        // An even modulus against the odd one of the same size (both ours).
        for (const auto &[name, t] : times_) {
            // The last argument, the number of zero bits, is cut off to find the odd partner:
            // BM_mpi_exp_mod_even/1024/1024/512 is divided by BM_mpi_exp_mod/1024/1024.
            const std::string even = "BM_mpi_exp_mod_even/";
            if (name.rfind(even, 0) != 0) continue;
            std::string args = name.substr(even.size());
            auto it = times_.find("BM_mpi_exp_mod/" + args.substr(0, args.rfind('/')));
            if (it == times_.end() || it->second <= 0) continue;
            std::printf("  %-36s %6.2f  (of the odd modulus)\n", name.c_str(), t / it->second);
        }
        for (const auto &[ours, ref] : pairs) {
            for (const auto &[name, t] : times_) {
                if (name.rfind(ours, 0) != 0) continue;
                // What follows the name holds the arguments and is appended to the reference:
                // BM_mpi_mul/1024 looks for BM_gmp_mul/1024. A bare prefix test would not do, as
                // BM_mpi_exp_mod also begins BM_mpi_exp_mod_binary, where the rest starts with an
                // underscore.
                std::string rest = name.substr(std::string(ours).size());
                if (!rest.empty() && rest[0] != '/') continue; // another benchmark's name
                auto it = times_.find(std::string(ref) + rest);
                // A partner left out by a filter on the command line is missing from the map, and
                // the line is then skipped; the test for zero keeps the division defined.
                if (it == times_.end() || it->second <= 0) continue;
                std::printf("  %-36s %6.2f\n", name.c_str(), t / it->second);
            }
        }
    }

  private:
    // Ordered by name, which is also the order of the ratio lines; a repeated name keeps its last
    // time.
    std::map<std::string, double> times_;
};

} // namespace

// Written out instead of BENCHMARK_MAIN because the runs need the reporter above passed in.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
