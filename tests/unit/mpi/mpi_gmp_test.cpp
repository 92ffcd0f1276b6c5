// Differential tests of the MPI arithmetic against GMP: random operands of
// 0 to 130 limbs with both signs, run through every way of making the
// destination(s) and sources the same MPI. Seeded (SRLM_MPI_SEED overrides
// the seed; SRLM_MPI_SCALE the number of cases).
#include "mpi_testutil.h"

#include <functional>

using namespace mpitest;

namespace
{

// Operands reach 130 limbs of 32 bits, 4160 bits. gen_shift draws shift counts up to 4479, so a
// shift can also go past the whole of the longest operand.
constexpr int MAXL = 130;

// One row of the operation table. run_op draws inputs with gen and scalar until valid accepts
// them, runs ours on possibly shared MPIs and ref on separate GMP numbers, then compares the
// outputs and, if check_ret is set, the return values.
struct Op {
    const char *name;
    // Slots are numbered outputs first: in a pattern, slots 0 to nout-1 are destinations and the
    // next nin are sources. An nout of 0 marks an operation that only returns a value.
    int nout, nin;
    int iters; // per aliasing pattern
    // The value for input slot `slot` (0-based among the inputs).
    std::function<Z(Rng &, int slot)> gen;
    // Whether the inputs (after aliasing) are in the operation's domain.
    std::function<bool(const std::vector<Z> &in, uint32_t s)> valid;
    // Elements of out and in may be the same MPI, as the pattern dictates, so a wrapper must not
    // use one as scratch space between calls.
    std::function<long(MPI *out, MPI *in, uint32_t s)> ours;
    // The two vectors never share storage, so the expected result does not depend on how GMP
    // treats overlapping operands.
    std::function<long(std::vector<Z> &out, const std::vector<Z> &in, uint32_t s)> ref;
    // May be null for an operation without a scalar; run_op then passes s = 0.
    std::function<uint32_t(Rng &)> scalar;
    // Set only where the return value means something. The other rows return 0L from both sides
    // just to fit the signature.
    bool check_ret;
};

bool nonzero(const Z &z)
{
    // mpz_sgn is a macro that reads a field of the GMP struct, so it needs the raw member z.z and
    // cannot rely on the conversion that lets a Z be passed to GMP functions.
    return mpz_sgn(z.z) != 0;
}
bool positive(const Z &z)
{
    return mpz_sgn(z.z) > 0;
}

Z gen_any(Rng &r, int)
{
    return r.number(MAXL);
}

// Draws 1 to max limbs. The caller's valid function still checks the sign, so a row does not
// depend on this generator alone to stay in its domain.
Z gen_positive(Rng &r, int max)
{
    Z z = r.magnitude(1 + r.below(max));
    return z;
}

uint32_t gen_scalar(Rng &r)
{
    // Edge values get a fixed share of the draws: 0, the largest 32-bit value and 1 to 16 take one
    // case in five each, and the remaining two in five are random limbs.
    switch (r.below(5)) {
    case 0: return 0;
    case 1: return 0xFFFFFFFFu;
    case 2: return 1u + static_cast<uint32_t>(r.below(16));
    default: return r.limb();
    }
}

// For operations that divide by the scalar, where 0 is outside the domain. Zero draws become 7
// instead of being drawn again, so one call is always enough.
uint32_t gen_nonzero_scalar(Rng &r)
{
    uint32_t s = gen_scalar(r);
    return s ? s : 7;
}

uint32_t gen_shift(Rng &r)
{
    // Half the counts are 0 to 63, around the limb and word boundaries; the others range from 0 to
    // 4479 and move whole limbs or shift everything out.
    return r.coin() ? static_cast<uint32_t>(r.below(64)) : static_cast<uint32_t>(r.below(32 * 140));
}

bool any_valid(const std::vector<Z> &, uint32_t)
{
    return true;
}

// Work estimate of an exponentiation: exponent bits times modulus limbs
// squared, kept bounded so that the suite stays quick.
bool exp_cost_ok(const Z &e, const Z &m)
{
    // mpz_size counts GMP limbs, 64 bits wide on the usual platforms, so doubling gives 32-bit
    // limbs. A 130-limb modulus costs 130 * 130 = 16900 per exponent bit, which allows 355 bits
    // under the limit of 6e6 and 88 bits under 1.5e6.
    double ebits = static_cast<double>(mpz_sizeinbase(e, 2));
    double ml = static_cast<double>(mpz_size(m)) * 2;
    return ebits * ml * ml <= (sanitized ? 1.5e6 : 6e6);
}

Z gen_modulus(Rng &r)
{
    Z m = r.magnitude(1 + r.below(MAXL));
    // Odd and even moduli are both wanted. The even branch leaves values up to 2 alone, because
    // clearing the low bit of 1 would give a zero modulus; 3 becomes 2.
    if (r.coin())
        mpz_setbit(m, 0);
    else if (mpz_cmp_ui(m.z, 2) > 0)
        mpz_clrbit(m, 0);
    return m;
}

Z gen_exponent(Rng &r)
{
    // The first draw only chooses the range: two times in three the length comes from a second
    // draw of 0 to 2 limbs, otherwise from 0 to 8. Most exponents are therefore short enough to
    // pass exp_cost_ok.
    Z e = r.magnitude(r.below(3) ? r.below(3) : r.below(9));
    return e;
}

// The position of a row is its test parameter and also sets its seed, so inserting a row in the
// middle changes the random cases of the rows after it. The table is built more than once and must
// come out in the same order each time.
std::vector<Op> make_ops()
{
    std::vector<Op> ops;
    ops.push_back({"add", 1, 2, 300, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_add(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_add(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    ops.push_back({"sub", 1, 2, 300, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_sub(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_sub(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // Operands carry a sign while the scalar does not, so an addition can turn into a subtraction
    // of magnitudes and change the sign: -3 + 5 = 2.
    ops.push_back({"add_ui", 1, 1, 500, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_add_ui(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_add_ui(o[0], i[0], s);
                       return 0L;
                   },
                   gen_scalar, false});
    // Going below zero must give a negative number and not wrap around: 3 - 5 = -2.
    ops.push_back({"sub_ui", 1, 1, 500, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_sub_ui(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_sub_ui(o[0], i[0], s);
                       return 0L;
                   },
                   gen_scalar, false});
    // In the patterns where both sources share a block this is a squaring, with the destination
    // either apart or the same MPI as well.
    ops.push_back({"mul", 1, 2, 300, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_mul(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_mul(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    ops.push_back({"mul_ui", 1, 1, 500, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_mul_ui(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_mul_ui(o[0], i[0], s);
                       return 0L;
                   },
                   gen_scalar, false});
    // The sign is kept and only the magnitude is scaled: -3 with s = 2 gives -12.
    ops.push_back({"mul_pow2", 1, 1, 500, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_mul_pow2(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_mul_2exp(o[0], i[0], s);
                       return 0L;
                   },
                   gen_shift, false});
    // Every row that uses this has its divisor or modulus as the last input, hence back(). A zero
    // there would make GMP divide by zero. Negative moduli are let through on purpose of the
    // domain: only zero is excluded.
    auto mod_valid = [](const std::vector<Z> &i, uint32_t) { return nonzero(i.back()); };
    // The modulus may be negative, and the expected remainder is the floored one, which takes the
    // sign of the modulus: 5 + 4 modulo -7 is 9 - 14 = -5.
    ops.push_back({"add_mod", 1, 3, 100, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_add_mod(o[0], i[0], i[1], i[2]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       Z t;
                       mpz_add(t, i[0], i[1]);
                       mpz_fdiv_r(o[0], t, i[2]);
                       return 0L;
                   },
                   nullptr, false});
    // A negative difference must come back into the range of the modulus: 2 - 5 modulo 7 is 4, not
    // -3.
    ops.push_back({"sub_mod", 1, 3, 100, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_sub_mod(o[0], i[0], i[1], i[2]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       Z t;
                       mpz_sub(t, i[0], i[1]);
                       mpz_fdiv_r(o[0], t, i[2]);
                       return 0L;
                   },
                   nullptr, false});
    ops.push_back({"mul_mod", 1, 3, 100, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_mul_mod(o[0], i[0], i[1], i[2]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       Z t;
                       mpz_mul(t, i[0], i[1]);
                       mpz_fdiv_r(o[0], t, i[2]);
                       return 0L;
                   },
                   nullptr, false});
    // Floored remainder, with the sign of the divisor: -7 mod 3 = 2 and 7 mod -3 = -2. The row for
    // rem uses the truncating one.
    ops.push_back({"mod", 1, 2, 300, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_mod(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_fdiv_r(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // Truncated remainder, with the sign of the dividend: -7 rem 3 = -1 and 7 rem -3 = 1. Only
    // operands of mixed sign tell this apart from mod.
    ops.push_back({"rem", 1, 2, 300, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_rem(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_tdiv_r(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // Rounds toward minus infinity, so -7 / 3 is -3 where truncation would give -2.
    ops.push_back({"div_floor", 1, 2, 300, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_div_floor(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_fdiv_q(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // Quotient first, remainder second. The two destinations must be different MPIs, which
    // alias_patterns guarantees, but either may be one of the sources. For -7 and 3 the pair is -3
    // and 2.
    ops.push_back({"divmod_floor", 2, 2, 200, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_divmod_floor(o[0], o[1], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_fdiv_qr(o[0], o[1], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // The truncating counterpart: -7 and 3 give quotient -2 and remainder -1.
    ops.push_back({"divmod", 2, 2, 200, gen_any, mod_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_divmod(o[0], o[1], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       mpz_tdiv_qr(o[0], o[1], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // The remainder is delivered twice, in the destination and as the return value, and both are
    // checked. It is floored, so -7 with s = 5 gives 3.
    ops.push_back(
        {"mod_ui", 1, 1, 500, gen_any, any_valid,
         [](MPI *o, MPI *i, uint32_t s) { return static_cast<long>(mpi_mod_ui(o[0], i[0], s)); },
         [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
             return static_cast<long>(mpz_fdiv_r_ui(o[0], i[0], s));
         },
         gen_nonzero_scalar, true});
    // The scalar may be 0 here, and GMP counts only 0 as divisible by 0. The reference is reduced
    // to 0 or 1 while our value is taken as it is, so mpi_divisible_ui has to return exactly 0 or
    // 1.
    ops.push_back(
        {"divisible_ui", 0, 1, 1000, gen_any, any_valid,
         [](MPI *, MPI *i, uint32_t s) { return static_cast<long>(mpi_divisible_ui(i[0], s)); },
         [](std::vector<Z> &, const std::vector<Z> &i, uint32_t s) {
             return static_cast<long>(mpz_divisible_ui_p(i[0], s) != 0);
         },
         gen_scalar, true});
    // The reference truncates toward zero, so the shift works on the magnitude: -5 shifted by 1 is
    // -2, where an arithmetic shift would give -3.
    ops.push_back({"shift_right", 1, 1, 500, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_shift_right(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_tdiv_q_2exp(o[0], i[0], s);
                       return 0L;
                   },
                   gen_shift, false});
    // Held to the same truncating reference as shift_right, so the two functions must agree for
    // negative operands too.
    ops.push_back({"shift_div", 1, 1, 250, gen_any, any_valid,
                   [](MPI *o, MPI *i, uint32_t s) {
                       mpi_shift_div(o[0], i[0], s);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t s) {
                       mpz_tdiv_q_2exp(o[0], i[0], s);
                       return 0L;
                   },
                   gen_shift, false});
    // Both sides are reduced to -1, 0 or 1, since GMP promises only the sign of a comparison. When
    // the sources share a block, the MPI is compared with itself and must give 0.
    ops.push_back({"cmp", 0, 2, 1000, gen_any, any_valid,
                   [](MPI *, MPI *i, uint32_t) {
                       return static_cast<long>(mpi_cmp(i[0], i[1]) > 0) -
                              (mpi_cmp(i[0], i[1]) < 0);
                   },
                   [](std::vector<Z> &, const std::vector<Z> &i, uint32_t) {
                       int c = mpz_cmp(i[0], i[1]);
                       return static_cast<long>(c > 0) - (c < 0);
                   },
                   nullptr, true});
    // Half the operands are drawn with the one-limb setting, to be of a size with the scalar;
    // against long operands the length or sign alone would settle almost every comparison.
    ops.push_back({"cmp_ui", 0, 1, 1000, [](Rng &r, int) { return r.number(r.coin() ? 1 : MAXL); },
                   any_valid,
                   [](MPI *, MPI *i, uint32_t s) {
                       int c = mpi_cmp_ui(i[0], s);
                       return static_cast<long>(c > 0) - (c < 0);
                   },
                   [](std::vector<Z> &, const std::vector<Z> &i, uint32_t s) {
                       int c = mpz_cmp_ui(i[0].z, s);
                       return static_cast<long>(c > 0) - (c < 0);
                   },
                   gen_scalar, true});
    // Slots are base, exponent and modulus, each with its own shape. When several share a block,
    // run_op picks one of them to generate the common value, so exp_valid has to recheck the
    // result for the other roles.
    auto exp_gen = [](Rng &r, int slot) {
        switch (slot) {
        case 0: return r.number(MAXL);
        case 1: return gen_exponent(r);
        default: return gen_modulus(r);
        }
    };
    // A negative exponent would need an inverse that may not exist, so only exponents from 0 up
    // are tried. The cost limit also matters when exponent and modulus share a value and the
    // exponent becomes as long as the modulus.
    auto exp_valid = [](const std::vector<Z> &i, uint32_t) {
        return positive(i[2]) && mpz_sgn(i[1].z) >= 0 && exp_cost_ok(i[1], i[2]);
    };
    auto exp_ref = [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
        mpz_powm(o[0], i[0], i[1], i[2]);
        return 0L;
    };
    ops.push_back({"exp_mod", 1, 3, 60, exp_gen, exp_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_exp_mod(o[0], i[0], i[1], i[2]);
                       return 0L;
                   },
                   exp_ref, nullptr, false});
    ops.push_back({"exp_mod_binary", 1, 3, 30, exp_gen, exp_valid,
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_exp_mod_binary(o[0], i[0], i[1], i[2]);
                       return 0L;
                   },
                   exp_ref, nullptr, false});
    // valid runs the GMP inversion itself to learn whether an inverse exists, and run_op draws
    // again if not. With number and modulus in one block only the value 1 qualifies, so nearly all
    // cases of those patterns end up skipped.
    ops.push_back({"inverse_mod", 1, 2, 200,
                   [](Rng &r, int slot) { return slot ? gen_positive(r, MAXL) : r.number(MAXL); },
                   [](const std::vector<Z> &i, uint32_t) {
                       Z t;
                       return positive(i[1]) && mpz_invert(t, i[0], i[1]) != 0;
                   },
                   [](MPI *o, MPI *i, uint32_t) {
                       mpi_inverse_mod(o[0], i[0], i[1]);
                       return 0L;
                   },
                   [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
                       // Modulo 1 the only residue is 0, so the expected answer is fixed here and
                       // not left to what GMP does for that modulus.
                       if (mpz_cmp_ui(i[1].z, 1) == 0)
                           mpz_set_ui(o[0], 0);
                       else
                           mpz_invert(o[0], i[0], i[1]);
                       return 0L;
                   },
                   nullptr, false});
    // The return value tells whether the operands are coprime. The gcd is never negative, whatever
    // the signs, and gcd(0, 0) is 0, which counts as not coprime.
    ops.push_back(
        {"gcd", 1, 2, 200, gen_any, any_valid,
         [](MPI *o, MPI *i, uint32_t) { return static_cast<long>(mpi_gcd(o[0], i[0], i[1])); },
         [](std::vector<Z> &o, const std::vector<Z> &i, uint32_t) {
             mpz_gcd(o[0], i[0], i[1]);
             return static_cast<long>(mpz_cmp_ui(o[0].z, 1) == 0);
         },
         nullptr, true});
    return ops;
}

// All ways to group `n` slots into blocks (restricted growth strings) in
// which no two of the first `nout` slots share a block.
std::vector<std::vector<int>> alias_patterns(int nout, int n)
{
    // The entry at i is the block number of slot i. One output and two inputs give five patterns:
    // 000, 001, 010, 011 and 012. Two outputs and two inputs give 10 of the 15 groupings, since
    // five of them would merge the outputs.
    std::vector<std::vector<int>> out;
    std::vector<int> a(static_cast<size_t>(n), 0);
    // maxb is the highest block number used before slot i. The slot may join any block up to maxb
    // or open block maxb + 1, and this limit is what makes each grouping appear exactly once. The
    // lambda is a std::function so that it can call itself.
    std::function<void(int, int)> rec = [&](int i, int maxb) {
        if (i == n) {
            for (int x = 0; x < nout; x++)
                for (int y = x + 1; y < nout; y++)
                    if (a[static_cast<size_t>(x)] == a[static_cast<size_t>(y)]) return;
            out.push_back(a);
            return;
        }
        for (int b = 0; b <= maxb + 1; b++) {
            a[static_cast<size_t>(i)] = b;
            rec(i + 1, b > maxb ? b : maxb);
        }
    };
    // The first slot always opens block 0, so the search starts at slot 1. With no slots there is
    // no pattern at all.
    if (n) {
        a[0] = 0;
        rec(1, 0);
    }
    return out;
}

std::string pattern_text(const std::vector<int> &p, int nout)
{
    // For one output the pattern {0, 0, 1} reads "o0 i0 i1 ": the destination is also the first
    // source, and the second source stands apart.
    std::string s;
    for (size_t i = 0; i < p.size(); i++) {
        s += static_cast<int>(i) < nout ? 'o' : 'i';
        s += std::to_string(p[i]);
        s += ' ';
    }
    return s;
}

// For each pattern the work goes from values per block to MPIs per block to handles per slot. The
// random stream runs on across patterns and cases, so a failing case is reproduced by rerunning
// the operation from its seed, not by starting at that case.
void run_op(const Op &op, uint64_t seed)
{
    Rng rng(seed);
    const int nslots = op.nout + op.nin;
    int cases = 0, skipped = 0;
    for (const auto &pat : alias_patterns(op.nout, nslots)) {
        // Block numbers have no gaps, so the highest one plus 1 is the count: {0, 1, 0} has two
        // blocks.
        int nblocks = 0;
        for (int b : pat)
            nblocks = b + 1 > nblocks ? b + 1 : nblocks;
        for (int it = 0; it < iterations(op.iters); it++) {
            std::vector<Z> in(static_cast<size_t>(op.nin));
            uint32_t s = 0;
            bool ok = false;
            // Draws again until the inputs lie in the domain, scalar included. The limit of 30
            // keeps a pattern that can hardly be satisfied from looping for ever.
            for (int attempt = 0; attempt < 30 && !ok; attempt++) {
                s = op.scalar ? op.scalar(rng) : 0;
                // One value is drawn per block and copied to each input in it, because slots that
                // share an MPI must start out equal for the reference to compute the same problem.
                for (int b = 0; b < nblocks; b++) {
                    std::vector<int> slots;
                    for (int i = op.nout; i < nslots; i++)
                        if (pat[static_cast<size_t>(i)] == b) slots.push_back(i - op.nout);
                    // A block with only an output in it has no input value to draw; it gets its
                    // garbage when the MPIs are made.
                    if (slots.empty()) continue;
                    // Choosing among the sharers at random lets each role shape the common value
                    // in turn, for example a modulus used as base as well as a base used as
                    // modulus.
                    int chosen =
                        slots[static_cast<size_t>(rng.below(static_cast<int>(slots.size())))];
                    Z v = op.gen(rng, chosen);
                    for (int i : slots)
                        in[static_cast<size_t>(i)] = v;
                }
                ok = op.valid(in, s);
            }
            // Giving up on a case is not a failure, but it is counted, and the check after the
            // loops demands that at least one case ran.
            if (!ok) {
                skipped++;
                continue;
            }
            // One MPI per block: inputs hold their value (sometimes with
            // zero limbs on top), outputs alone hold garbage.
            std::vector<MPI> block(static_cast<size_t>(nblocks), MPI_NULL);
            for (int b = 0; b < nblocks; b++) {
                // Any input slot of the block would do, as they were all given the same value
                // above. An output in such a block starts with that input's value and not with
                // garbage.
                int first_in = -1;
                for (int i = op.nout; i < nslots; i++)
                    if (pat[static_cast<size_t>(i)] == b && first_in < 0) first_in = i - op.nout;
                if (first_in >= 0)
                    block[static_cast<size_t>(b)] =
                        new_mpi(in[static_cast<size_t>(first_in)], rng.below(4) ? 0 : rng.below(3));
                else
                    block[static_cast<size_t>(b)] = new_mpi(rng.number(8));
                // Some MPIs are secure, which sends the operations down
                // their secure-memory paths (temporaries, scratch).
                if (!rng.below(3)) mpi_make_secure(block[static_cast<size_t>(b)]);
            }
            // These are copies of the handles, and one handle can appear several times. Ownership
            // stays with block, which is the only list to free from.
            std::vector<MPI> om, im;
            for (int i = 0; i < op.nout; i++)
                om.push_back(block[static_cast<size_t>(pat[static_cast<size_t>(i)])]);
            for (int i = op.nout; i < nslots; i++)
                im.push_back(block[static_cast<size_t>(pat[static_cast<size_t>(i)])]);
            // The reference writes to its own numbers, so in still holds the original inputs for
            // the messages and for the check that sources were not changed.
            std::vector<Z> expect(static_cast<size_t>(op.nout));
            long want = op.ref(expect, in, s);
            long got = op.ours(om.data(), im.data(), s);
            // The seed shown is the one this function received, already offset by the operation's
            // index, and not the base seed.
            std::string what = std::string(op.name) + " pattern " + pattern_text(pat, op.nout) +
                               "s=" + std::to_string(s) + " seed=" + std::to_string(seed);
            for (size_t k = 0; k < in.size(); k++)
                what += " in" + std::to_string(k) + "=" + in[k].hex();
            if (op.check_ret) {
                EXPECT_EQ(got, want) << what;
            }
            for (int k = 0; k < op.nout; k++) {
                // Comparing as GMP numbers looks only at the value, so the stored form of the
                // result is checked separately.
                Z g = to_z(om[static_cast<size_t>(k)]);
                EXPECT_EQ(mpz_cmp(g, expect[static_cast<size_t>(k)]), 0)
                    << what << " out" << k << " got " << g.hex() << " want "
                    << expect[static_cast<size_t>(k)].hex();
                EXPECT_TRUE(normalised(om[static_cast<size_t>(k)])) << what << " out" << k;
            }
            // Inputs that are not outputs keep their values.
            for (int i = op.nout; i < nslots; i++) {
                // A source that shares its block with a destination was meant to be overwritten
                // and is left out of this check.
                bool is_out = false;
                for (int k = 0; k < op.nout; k++)
                    is_out = is_out || pat[static_cast<size_t>(k)] == pat[static_cast<size_t>(i)];
                if (is_out) continue;
                Z g = to_z(im[static_cast<size_t>(i - op.nout)]);
                EXPECT_EQ(mpz_cmp(g, in[static_cast<size_t>(i - op.nout)]), 0)
                    << what << " input changed";
            }
            // Freed once per block; going through om and im would free a shared MPI twice.
            for (MPI m : block)
                mpi_free(m);
            cases++;
            // Stops at the first bad case, after the MPIs are freed, so that one fault does not
            // flood the log with long operands. The expectations above do not leave the function,
            // which is why the cleanup is always reached.
            if (::testing::Test::HasFailure()) return;
        }
    }
    // Without this an operation whose valid function rejects everything would pass without testing
    // anything.
    EXPECT_GT(cases, 0) << op.name;
    std::printf("%s: %d cases, %d skipped\n", op.name, cases, skipped);
}

// The parameter is an index into the table from make_ops, so each operation is reported as a test
// of its own.
class GmpDifferential : public ::testing::TestWithParam<int>
{
};

TEST_P(GmpDifferential, AllAliasingPatterns)
{
    static const std::vector<Op> ops = make_ops();
    const Op &op = ops[static_cast<size_t>(GetParam())];
    // Spreads the seeds so that the operations do not replay the same stream: index 3 runs with
    // the base seed plus 23757.
    uint64_t seed = test_seed() + static_cast<uint64_t>(GetParam()) * 7919;
    std::printf("%s: seed %llu\n", op.name, static_cast<unsigned long long>(seed));
    run_op(op, seed);
}

// The range comes from the size of the table, so a new row becomes a test without a change here.
// Its name turns into part of the test name and must therefore be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, GmpDifferential,
                         ::testing::Range(0, static_cast<int>(make_ops().size())),
                         [](const ::testing::TestParamInfo<int> &info) {
                             static const std::vector<Op> ops = make_ops();
                             return std::string(ops[static_cast<size_t>(info.param)].name);
                         });

// Full-size exponents with both paths of the exponentiation, odd and even
// moduli across the sizes the public-key algorithms use.
TEST(GmpDifferentialExp, FullSizeExponents)
{
    uint64_t seed = test_seed() + 1;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    // Sizes in 32-bit limbs. This test does not go through exp_cost_ok: at 64 limbs the estimate
    // is 2048 * 64 * 64, about 8.4e6, which the table-driven rows would reject.
    const int sizes[] = {1, 2, 3, 15, 16, 17, 32, 33, 64};
    for (int msize : sizes) {
        for (int it = 0; it < iterations(3); it++) {
            // The base may be two limbs longer than the modulus and may be negative, so it has to
            // be reduced first.
            Z m = rng.magnitude(msize), b = rng.number(msize + 2), e = rng.magnitude(msize);
            // Parity alternates with the iteration instead of being random, so two iterations are
            // enough to see both kinds at each size.
            if (it & 1)
                mpz_setbit(m, 0);
            else if (mpz_cmp_ui(m.z, 2) > 0)
                mpz_clrbit(m, 0);
            Z want;
            mpz_powm(want, b, e, m);
            // One result is ordinary and the other secure, so the two exponentiation functions
            // also differ in the memory they write to.
            MPI mb = new_mpi(b), me = new_mpi(e), mm = new_mpi(m), r1 = mpi_alloc(0),
                r2 = mpi_alloc_secure(0);
            mpi_exp_mod(r1, mb, me, mm);
            mpi_exp_mod_binary(r2, mb, me, mm);
            EXPECT_EQ(mpz_cmp(to_z(r1), want), 0)
                << "m=" << m.hex() << " b=" << b.hex() << " e=" << e.hex();
            EXPECT_EQ(mpz_cmp(to_z(r2), want), 0)
                << "m=" << m.hex() << " b=" << b.hex() << " e=" << e.hex();
            for (MPI x : {mb, me, mm, r1, r2})
                mpi_free(x);
        }
    }
}

// Simultaneous exponentiation with 1 to 9 pairs, destination and sources
// shared at random.
TEST(GmpDifferentialExp, MultiExp)
{
    uint64_t seed = test_seed() + 2;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    for (int it = 0; it < iterations(150); it++) {
        int k = 1 + rng.below(9);
        Z m = gen_modulus(rng);
        size_t mbits = mpz_sizeinbase(m, 2);
        // Caps the modulus at 1280 bits by dropping low bits: one of 4160 bits is shifted right by
        // 2880. The new low bit is arbitrary, so both parities still occur.
        if (mbits > 40 * 32) mpz_tdiv_q_2exp(m, m, mbits - 40 * 32);
        if (mpz_sgn(m.z) == 0) mpz_set_ui(m, 3);
        // Slots: 0 result, 1..k bases, k+1..2k exponents, 2k+1 modulus.
        int nslots = 2 * k + 2;
        // owner[i] is the slot whose MPI slot i uses, and owner[i] == i marks a slot with an MPI
        // of its own. val holds the value each slot should have, also for those that borrow.
        std::vector<int> owner(static_cast<size_t>(nslots));
        std::vector<Z> val(static_cast<size_t>(nslots));
        for (int i = 0; i < nslots; i++) {
            owner[static_cast<size_t>(i)] = i;
            if (i == 0) continue;
            if (i == nslots - 1)
                val[static_cast<size_t>(i)] = m;
            else if (i <= k)
                val[static_cast<size_t>(i)] = rng.number(45);
            else
                val[static_cast<size_t>(i)] = rng.magnitude(rng.below(3));
            // Share an earlier input slot now and then (not the result: it
            // is placed below).
            if (i > 1 && rng.below(6) == 0) {
                // j lies between 1 and i - 1, so it is an earlier slot, already settled, and never
                // the result slot 0.
                int j = 1 + rng.below(i - 1);
                bool is_exp = i > k && i<nslots - 1, j_exp = j> k && j < nslots - 1;
                // An exponent only shares with an exponent, the modulus with
                // nothing, to keep the work bounded and the modulus nonzero.
                if (is_exp == j_exp && i != nslots - 1) {
                    // Copies the owner of j and not j itself, so a chain collapses: if slot 4 uses
                    // slot 3 and slot 5 then picks slot 4, slot 5 is owned by 3. The creation and
                    // cleanup loops depend on this single level.
                    owner[static_cast<size_t>(i)] = owner[static_cast<size_t>(j)];
                    val[static_cast<size_t>(i)] = val[static_cast<size_t>(j)];
                }
            }
        }
        // The test keeps to products with at least one nonzero exponent.
        bool any_exp = false;
        for (int i = k + 1; i <= 2 * k; i++)
            any_exp = any_exp || mpz_sgn(val[static_cast<size_t>(i)].z) != 0;
        if (!any_exp) {
            // Only the first exponent changes to 5. Exponents that borrowed its MPI still have the
            // value 0 in val, so they must become owners themselves, or they would be computed
            // with 5 while the reference uses 0.
            mpz_set_ui(val[static_cast<size_t>(k + 1)], 5);
            owner[static_cast<size_t>(k + 1)] = k + 1;
            for (int i = k + 2; i <= 2 * k; i++)
                if (owner[static_cast<size_t>(i)] == k + 1) owner[static_cast<size_t>(i)] = i;
        }
        // The result is a fresh MPI or one of the inputs.
        int rslot = rng.below(3) ? 0 : 1 + rng.below(nslots - 1);
        // Two passes: the first makes an MPI for each owner, the second gives every slot its
        // owner's handle. Slot 0 stays MPI_NULL, as the result is handled through res.
        std::vector<MPI> mp(static_cast<size_t>(nslots), MPI_NULL);
        for (int i = 1; i < nslots; i++)
            if (owner[static_cast<size_t>(i)] == i)
                mp[static_cast<size_t>(i)] = new_mpi(val[static_cast<size_t>(i)]);
        for (int i = 1; i < nslots; i++)
            mp[static_cast<size_t>(i)] = mp[static_cast<size_t>(owner[static_cast<size_t>(i)])];
        // The result may coincide with a base, an exponent or even the modulus. In that case res
        // is only a borrowed handle and its owner slot frees it.
        MPI res = rslot ? mp[static_cast<size_t>(rslot)] : mpi_alloc(0);
        std::vector<MPI> bases, exps;
        for (int i = 1; i <= k; i++)
            bases.push_back(mp[static_cast<size_t>(i)]);
        for (int i = k + 1; i <= 2 * k; i++)
            exps.push_back(mp[static_cast<size_t>(i)]);
        // The function is given no count, so the lists have to end with MPI_NULL.
        bases.push_back(MPI_NULL);
        exps.push_back(MPI_NULL);

        // Computed from val one pair at a time, so sharing among the MPIs cannot affect the
        // expected product. Reducing after each step keeps it short and also yields 0 for a
        // modulus of 1.
        Z want(1), t;
        for (int i = 0; i < k; i++) {
            mpz_powm(t, val[static_cast<size_t>(1 + i)], val[static_cast<size_t>(k + 1 + i)], m);
            mpz_mul(want, want, t);
            mpz_mod(want, want, m);
        }
        mpi_multi_exp_mod(res, bases.data(), exps.data(), mp[static_cast<size_t>(nslots - 1)]);
        EXPECT_EQ(mpz_cmp(to_z(res), want), 0)
            << "k=" << k << " m=" << m.hex() << " result slot " << rslot << " seed " << seed;
        // Only a fresh result is freed here; the loop below frees each input once, through its
        // owner.
        if (!rslot) mpi_free(res);
        for (int i = 1; i < nslots; i++)
            if (owner[static_cast<size_t>(i)] == i) mpi_free(mp[static_cast<size_t>(i)]);
        if (::testing::Test::HasFailure()) return;
    }
}

// Even moduli m = q 2^k by their odd part and their power of two: k across
// the limb and word boundaries, q from 1 (a power of two) to many limbs;
// bases even and odd, negative and larger than m; exponents below k (an
// even base's power is then not 0 modulo 2^k) and full size; results in
// ordinary and secure memory.
TEST(GmpDifferentialExp, EvenModuli)
{
    uint64_t seed = test_seed() + 3;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    const unsigned zeros[] = {1, 2, 31, 32, 33, 63, 64, 65, 100, 128, 129, 700};
    // A length of 0 leaves q at 1, which makes the modulus a pure power of two.
    const int qlimbs[] = {0, 1, 2, 5, 16, 33};
    for (unsigned k : zeros) {
        for (int ql : qlimbs) {
            for (int it = 0; it < iterations(4); it++) {
                Z q(1), m, b, e;
                if (ql) {
                    // Setting the low bit makes q odd, so m has exactly k trailing zero bits.
                    q = rng.magnitude(ql);
                    mpz_setbit(q, 0);
                }
                mpz_mul_2exp(m, q, k);
                // Length in 32-bit limbs, rounded up to a whole GMP limb of 64 bits: for m = 2
                // this is 2.
                int mlimbs = static_cast<int>(mpz_size(m)) * 2;
                // Four iterations go through each shape of base once: any sign and longer than m,
                // even, odd, and short negative.
                switch (it % 4) {
                case 0: b = rng.number(mlimbs + 2); break;
                case 1:
                    b = rng.magnitude(1 + rng.below(mlimbs));
                    mpz_clrbit(b, 0);
                    break;
                case 2:
                    b = rng.magnitude(1 + rng.below(mlimbs));
                    mpz_setbit(b, 0);
                    break;
                default:
                    b = rng.magnitude(1 + rng.below(3));
                    mpz_neg(b, b);
                    break;
                }
                // Clearing the low bit can turn 1 into 0. The replacement 6 is even, so the even
                // case keeps its shape.
                if (mpz_sgn(b.z) == 0) mpz_set_ui(b, 6);
                // The short exponents run from 1 to k + 2, on both sides of k. With k = 33, b = 6
                // and e = 5 the power 7776 has only five factors of two, so its residue modulo
                // 2^33 is not 0. The long ones stop at 8 limbs to limit the work.
                if (rng.coin())
                    mpz_set_ui(e,
                               1 + static_cast<unsigned long>(rng.below(static_cast<int>(k) + 2)));
                else
                    e = rng.magnitude(1 + rng.below(mlimbs > 8 ? 8 : mlimbs));
                Z want;
                mpz_powm(want, b, e, m);
                MPI mb = new_mpi(b), me = new_mpi(e), mm = new_mpi(m);
                // The result is secure in odd iterations and the exponent in every third, so the
                // two combine differently: iteration 2 has only the exponent secure, iteration 5
                // has both.
                MPI r = it & 1 ? mpi_alloc_secure(0) : mpi_alloc(0);
                if (it % 3 == 2) mpi_make_secure(me);
                mpi_exp_mod(r, mb, me, mm);
                EXPECT_EQ(mpz_cmp(to_z(r), want), 0)
                    << "k=" << k << " m=" << m.hex() << " b=" << b.hex() << " e=" << e.hex();
                EXPECT_TRUE(normalised(r));
                for (MPI x : {mb, me, mm, r})
                    mpi_free(x);
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The inverse by Lehmer's method against GMP on the shapes that steer it:
// odd moduli of the sizes in use (160 bits in every DSA check, 1024 and
// more for ElGamal), even moduli (p - 1 in ElGamal signing), consecutive
// Fibonacci numbers (every quotient 1: the longest runs), tiny numbers
// against long moduli and moduli just above a multiple of the number (the
// quotients too large for the top words, done by a division step), and
// numbers near the modulus; in ordinary and secure memory.
TEST(GmpDifferentialInverse, LehmerShapes)
{
    uint64_t seed = test_seed() + 4;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    // a is the number to invert and n the modulus.
    struct Case {
        Z a, n;
    };
    std::vector<Case> cases;
    for (int bits : {64, 65, 128, 160, 161, 1024, 2048, 4096}) {
        for (int it = 0; it < iterations(6); it++) {
            // Rounds up to whole limbs, so 65 bits take 3 limbs. The bits beyond the wanted length
            // are cut off next and the top bit is set, which makes the length exact.
            Z p = rng.magnitude((bits + 31) / 32),
              a = rng.magnitude(1 + rng.below((bits + 31) / 32));
            mpz_tdiv_r_2exp(p, p, static_cast<mp_bitcnt_t>(bits));
            mpz_setbit(p, static_cast<mp_bitcnt_t>(bits - 1));
            mpz_setbit(p, 0);
            // An odd modulus (a prime at the small sizes) and a number prime
            // to it and to the even modulus one below.
            if (bits <= 161) mpz_nextprime(p, p);
            Z pm1, g;
            mpz_sub_ui(pm1, p, 1);
            mpz_mod(a, a, p);
            // A gcd of 1 with p * (p - 1) means a is prime to both moduli at once. For p = 7 the
            // product is 42, and starting from 2 the loop passes 3 and 4 and stops at 5. The sign
            // test moves a zero on as well.
            for (;;) {
                Z prod;
                mpz_mul(prod, p, pm1);
                mpz_gcd(g, a, prod);
                if (mpz_sgn(a.z) && mpz_cmp_ui(g.z, 1) == 0) break;
                mpz_add_ui(a, a, 1);
            }
            cases.push_back({a, p});
            cases.push_back({a, pm1});
            Z small(3), big;
            cases.push_back({small, p});
            // big is a * 2^s + 1 with s from 40 to 129. It leaves remainder 1 when divided by a,
            // so the pair is always coprime, and the first quotient is about 2^s.
            mpz_mul_2exp(big, a, static_cast<mp_bitcnt_t>(40 + rng.below(90)));
            mpz_add_ui(big, big, 1);
            cases.push_back({a, big});
            Z near;
            // Gives p - 1 to p - 5. The first of these is its own inverse, since (p - 1)^2 is 1
            // modulo p.
            mpz_sub_ui(near, p, 1 + static_cast<unsigned long>(rng.below(5)));
            cases.push_back({near, p});
        }
    }
    // F(93) is the last Fibonacci number that fits in 64 bits, so 93 and 94 lie on either side of
    // that boundary. Each pair is used both ways round; in the second the number is larger than
    // the modulus.
    for (unsigned long f : {50ul, 93ul, 94ul, 300ul, 1500ul}) {
        Z fa, fb;
        mpz_fib2_ui(fb, fa, f); // F(f) and F(f-1)
        cases.push_back({fa, fb});
        cases.push_back({fb, fa});
    }
    Z one(1), two(2);
    cases.push_back({one, two});
    size_t checked = 0;
    for (auto &c : cases) {
        Z want;
        if (!mpz_invert(want, c.a, c.n)) continue; // a shape that met a common factor
        checked++;
        // The MPIs are made anew for each pass, so the secure run starts from the original values.
        // Only the number to invert is made secure; modulus and result stay ordinary.
        for (bool secure : {false, true}) {
            MPI ma = new_mpi(c.a), mn = new_mpi(c.n), r = mpi_alloc(0);
            if (secure) mpi_make_secure(ma);
            mpi_inverse_mod(r, ma, mn);
            EXPECT_EQ(mpz_cmp(to_z(r), want), 0)
                << "a=" << c.a.hex() << " n=" << c.n.hex() << (secure ? " secure" : "");
            for (MPI x : {ma, mn, r})
                mpi_free(x);
        }
        if (::testing::Test::HasFailure()) return;
    }
    // Pairs built from 3 or from a number near p can share a factor with p and are skipped.
    // Requiring more than three quarters to be checked keeps those skips from hollowing out the
    // test.
    EXPECT_GT(checked, cases.size() * 3 / 4);
}

} // namespace
