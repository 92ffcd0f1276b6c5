// Edge cases of the MPI operations: signs, floor and truncating division,
// special exponents and moduli, preconditions, bit operations.
#include "mpi_testutil.h"

using namespace mpitest;

namespace
{

// Lower-case digits with a leading minus for negative numbers and "0" for zero. Inputs in these
// tests are often in upper case, expected values must not be.
std::string hexof(MPI a)
{
    return to_z(a).hex();
}

// Both divisions satisfy u = q * d + r and differ in the rounding. For -7 / 3 the floor gives -3
// with remainder 2, truncation gives -2 with remainder -1. A floor remainder takes the sign of the
// divisor, a truncated one that of the dividend.
TEST(MpiDivision, FloorAndTruncating)
{
    struct Case {
        long u, d, fq, fr, tq, tr;
    } cases[] = {
        {-7, 3, -3, 2, -2, -1}, {7, 3, 2, 1, 2, 1}, {7, -3, -3, -2, -2, 1}, {-7, -3, 2, -1, 2, -1},
        {-6, 3, -2, 0, -2, 0},  {0, 5, 0, 0, 0, 0}, {2, 5, 0, 2, 0, 2},     {-2, 5, -1, 3, 0, -2},
    };
    for (const auto &c : cases) {
        Z zu(c.u), zd(c.d);
        MPI u = new_mpi(zu), d = new_mpi(zd), q = mpi_alloc(0), r = mpi_alloc(0);
        mpi_divmod_floor(q, r, u, d);
        EXPECT_EQ(mpz_get_si(to_z(q)), c.fq) << c.u << "/" << c.d;
        EXPECT_EQ(mpz_get_si(to_z(r)), c.fr) << c.u << "/" << c.d;
        // The calls that return just one of the two results must agree with the combined ones:
        // mpi_mod and mpi_div_floor with the floor pair, mpi_rem with the truncated pair.
        mpi_mod(r, u, d);
        EXPECT_EQ(mpz_get_si(to_z(r)), c.fr) << c.u << "/" << c.d;
        mpi_div_floor(q, u, d);
        EXPECT_EQ(mpz_get_si(to_z(q)), c.fq) << c.u << "/" << c.d;
        mpi_divmod(q, r, u, d);
        EXPECT_EQ(mpz_get_si(to_z(q)), c.tq) << c.u << "/" << c.d;
        EXPECT_EQ(mpz_get_si(to_z(r)), c.tr) << c.u << "/" << c.d;
        mpi_rem(r, u, d);
        EXPECT_EQ(mpz_get_si(to_z(r)), c.tr) << c.u << "/" << c.d;
        for (MPI x : {u, d, q, r})
            mpi_free(x);
    }
}

// A zero divisor cannot end the program: every result is 0.
TEST(MpiDivision, ZeroDivisorGivesZero)
{
    // Quotient and remainder start as 5 and 6, so a 0 afterwards must have been written by the
    // call.
    MPI u = hex_mpi("-123456789ABCDEF"), d = mpi_alloc(0), q = hex_mpi("5"), r = hex_mpi("6");
    mpi_divmod(q, r, u, d);
    EXPECT_EQ(hexof(q), "0");
    EXPECT_EQ(hexof(r), "0");
    // The first division left q at 0; without a new value the next check would prove nothing.
    mpi_assign_ui(q, 5);
    mpi_divmod_floor(q, r, u, d);
    EXPECT_EQ(hexof(q), "0");
    mpi_mod(r, u, d);
    EXPECT_EQ(hexof(r), "0");
    mpi_mul_mod(r, u, u, d);
    EXPECT_EQ(hexof(r), "0");
    EXPECT_EQ(mpi_mod_ui(r, u, 0), 0u);
    // No number other than 0 is divisible by 0, and 0 itself is.
    EXPECT_FALSE(mpi_divisible_ui(u, 0));
    MPI zero = mpi_alloc(0);
    EXPECT_TRUE(mpi_divisible_ui(zero, 0));
    for (MPI x : {u, d, q, r, zero})
        mpi_free(x);
}

TEST(MpiDivision, ModUi)
{
    // The result lies in 0..n-1 for negative numbers too. For -7 and 3 the magnitude leaves 1, and
    // 3 - 1 = 2; for -6 it leaves 0, which must stay 0 and not become 3. The last row needs the
    // full 32 bits: 0xFFFFFFFF - 1.
    struct Case {
        long u;
        uint32_t n, want;
    } cases[] = {{-7, 3, 2}, {7, 3, 1}, {-6, 3, 0}, {0, 9, 0}, {-1, 0xFFFFFFFF, 0xFFFFFFFE}};
    for (const auto &c : cases) {
        Z zu(c.u);
        MPI u = new_mpi(zu), r = mpi_alloc(1);
        EXPECT_EQ(mpi_mod_ui(r, u, c.n), c.want) << c.u;
        // Zero is stored with no limbs at all, not with one zero limb.
        EXPECT_EQ(r->nlimbs, c.want ? 1 : 0);
        if (c.want) {
            EXPECT_EQ(r->limbs[0], c.want);
        }
        // The remainder is also the return value, so a caller may pass MPI_NULL when it does not
        // want it stored.
        EXPECT_EQ(mpi_mod_ui(MPI_NULL, u, c.n), c.want);
        EXPECT_EQ(mpi_divisible_ui(u, c.n), c.want == 0);
        mpi_free(u);
        mpi_free(r);
    }
}

TEST(MpiExp, SpecialExponentsAndModuli)
{
    // All values are hexadecimal. Exponent 0 gives 1, even for base 0, but modulus 1 gives 0
    // throughout. A negative base with an odd exponent is taken from the modulus: (-2)^3 is -8, 8
    // mod 7 is 1, and 7 - 1 = 6. The sign of the modulus is ignored: 3^5 = 243 leaves 5 for -7.
    // 2^A mod 3E8 is 1024 mod 1000 = 24, or 18 in hexadecimal.
    struct Case {
        const char *b, *e, *m, *want;
    } cases[] = {
        {"5", "0", "7", "1"},
        {"5", "0", "1", "0"},
        {"5", "3", "1", "0"},
        {"0", "0", "9", "1"},
        {"0", "5", "9", "0"},
        {"-2", "3", "7", "6"},
        {"-2", "2", "7", "4"},
        {"-3", "1", "3", "0"},
        {"-6", "3", "3", "0"},
        {"-3", "3", "A", "3"},
        {"2", "A", "3E8", "18"},
        {"7", "1", "5", "2"},
        {"-7", "1", "5", "3"},
        {"3", "5", "-7", "5"},
        {"123", "1", "FFFFFFFF", "123"},
        {"FFFFFFFFFFFFFFFF", "2", "100000000", "1"},
    };
    for (const auto &c : cases) {
        MPI b = hex_mpi(c.b), e = hex_mpi(c.e), m = hex_mpi(c.m), r = mpi_alloc(0);
        mpi_exp_mod(r, b, e, m);
        EXPECT_EQ(hexof(r), c.want) << c.b << "^" << c.e << " mod " << c.m;
        EXPECT_TRUE(normalised(r));
        // The second implementation has to agree on every row, special cases included.
        mpi_exp_mod_binary(r, b, e, m);
        EXPECT_EQ(hexof(r), c.want) << c.b << "^" << c.e << " mod " << c.m << " (binary)";
        for (MPI x : {b, e, m, r})
            mpi_free(x);
    }
}

// A zero modulus comes only from a malformed key: the result is 0 and the
// program goes on; a secure result stays secure.
TEST(MpiExp, ZeroModulusGivesZero)
{
    MPI b = hex_mpi("1234"), e = hex_mpi("5"), m = mpi_alloc(0), r = mpi_alloc_secure(1);
    // A value other than 0, so that the result checked below cannot be left over from the
    // allocation.
    mpi_assign_ui(r, 9);
    r->flags = MPI_FLAG_SECURE;
    mpi_exp_mod(r, b, e, m);
    EXPECT_EQ(hexof(r), "0");
    EXPECT_TRUE(mpi_is_secure(r));
    // The arrays of bases and exponents end with MPI_NULL, which is how the function finds the
    // number of pairs.
    MPI bases[] = {b, MPI_NULL}, exps[] = {e, MPI_NULL};
    mpi_multi_exp_mod(r, bases, exps, m);
    EXPECT_EQ(hexof(r), "0");
    for (MPI x : {b, e, m, r})
        mpi_free(x);
}

// A negative base with an odd exponent: m minus the power, in 0..m-1.
TEST(MpiExp, NegativeBaseAgainstGmp)
{
    Rng rng(test_seed());
    for (int i = 0; i < 50; i++) {
        Z m = rng.magnitude(1 + rng.below(20));
        // Every second round forces an odd modulus; the others leave its parity to chance, so even
        // ones turn up too.
        if (i & 1) mpz_setbit(m, 0);
        // Modulo 1 every result is 0 and would test nothing. The check stands after the bit has
        // been set because setting it can itself produce a 1.
        if (mpz_cmp_ui(m.z, 1) == 0) mpz_set_ui(m, 11);
        Z b = rng.magnitude(1 + rng.below(25)), e = rng.magnitude(1 + rng.below(3));
        mpz_neg(b, b);
        // With an odd exponent the power of a negative base stays negative, which is the case that
        // needs the correction by m.
        mpz_setbit(e, 0);
        Z want;
        mpz_powm(want, b, e, m);
        MPI mb = new_mpi(b), me = new_mpi(e), mm = new_mpi(m), r = mpi_alloc(0);
        mpi_exp_mod(r, mb, me, mm);
        EXPECT_EQ(mpz_cmp(to_z(r), want), 0);
        EXPECT_EQ(r->sign, 0);
        for (MPI x : {mb, me, mm, r})
            mpi_free(x);
    }
}

TEST(MpiExp, MultiExpPairs)
{
    // One pair equals the single exponentiation.
    MPI b = hex_mpi("123456789ABCDEF"), e = hex_mpi("FEDCBA987"), m = hex_mpi("F123456789ABCDEF1");
    MPI r1 = mpi_alloc(0), r2 = mpi_alloc(0);
    // Nine pairs, the largest number accepted, and the terminator.
    MPI bases[10], exps[10];
    bases[0] = b;
    exps[0] = e;
    bases[1] = exps[1] = MPI_NULL;
    mpi_exp_mod(r1, b, e, m);
    mpi_multi_exp_mod(r2, bases, exps, m);
    EXPECT_EQ(hexof(r1), hexof(r2));
    // Nine pairs, even modulus too.
    for (const char *mod : {"F123456789ABCDEF1", "F123456789ABCDEF2"}) {
        MPI mm = hex_mpi(mod);
        // The expected value is built up as a running product, starting from 1 and reduced after
        // each factor.
        Z want(1), t, zm(mod);
        for (int i = 0; i < 9; i++) {
            // The fifth pair has exponent 0 and must contribute a factor of 1. That is allowed as
            // long as another exponent is not zero; MultiExpPreconditions covers the case where
            // all are.
            Z zb(static_cast<long>(1000 + 17 * i)), ze(static_cast<long>(i == 4 ? 0 : 3 + 5 * i));
            bases[i] = new_mpi(zb);
            exps[i] = new_mpi(ze);
            mpz_powm(t, zb, ze, zm);
            mpz_mul(want, want, t);
            mpz_mod(want, want, zm);
        }
        bases[9] = exps[9] = MPI_NULL;
        mpi_multi_exp_mod(r2, bases, exps, mm);
        EXPECT_EQ(mpz_cmp(to_z(r2), want), 0) << mod;
        // Frees only the numbers made in this round. The b and e that stood in the first slots
        // earlier are still held by their own variables and are freed at the end.
        for (int i = 0; i < 9; i++) {
            mpi_free(bases[i]);
            mpi_free(exps[i]);
        }
        mpi_free(mm);
    }
    for (MPI x : {b, e, m, r1, r2})
        mpi_free(x);
}

// The four calls break one rule each: at least one pair, as many exponents as bases, at least one
// exponent other than zero, and fewer than ten pairs. Each runs in a child process, so the numbers
// here survive and are freed as usual.
TEST(MpiExpDeath, MultiExpPreconditions)
{
    MPI one = hex_mpi("3"), zero = mpi_alloc(0), m = hex_mpi("65"), r = mpi_alloc(0);
    MPI none[] = {MPI_NULL};
    MPI b1[] = {one, MPI_NULL}, e2[] = {one, one, MPI_NULL}, ez[] = {zero, MPI_NULL};
    MPI b10[11], e10[11];
    // All ten slots refer to the same number, which is therefore freed once and not per slot.
    for (int i = 0; i < 10; i++)
        b10[i] = e10[i] = one;
    b10[10] = e10[10] = MPI_NULL;
    EXPECT_DEATH(mpi_multi_exp_mod(r, none, none, m), "Assertion \"k\"");
    EXPECT_DEATH(mpi_multi_exp_mod(r, b1, e2, m), "Assertion \"i==k\"");
    EXPECT_DEATH(mpi_multi_exp_mod(r, b1, ez, m), "Assertion \"t\"");
    EXPECT_DEATH(mpi_multi_exp_mod(r, b10, e10, m), "Assertion \"k < 10\"");
    for (MPI x : {one, zero, m, r})
        mpi_free(x);
}

TEST(MpiInverseGcd, SmallCases)
{
    // Each inverse can be checked by multiplying: 3 * 5 = 15 = 2 * 7 + 1. A negative or too large
    // number is reduced first, so -3 counts as 4 and 4 * 2 = 8 leaves 1. Modulo 1 the answer is 0,
    // and 0, which has no inverse, gives 0 as well.
    struct Inv {
        long a, n, want;
    } inv[] = {{3, 7, 5}, {3, 8, 3}, {-3, 7, 2}, {10, 7, 5}, {1, 2, 1}, {5, 1, 0}, {0, 7, 0}};
    for (const auto &c : inv) {
        Z za(c.a), zn(c.n);
        MPI a = new_mpi(za), n = new_mpi(zn), x = mpi_alloc(0);
        mpi_inverse_mod(x, a, n);
        EXPECT_EQ(mpz_get_si(to_z(x)), c.want) << c.a << " mod " << c.n;
        for (MPI t : {a, n, x})
            mpi_free(t);
    }
    // The function returns true exactly when the divisor found is 1. The divisor is never negative
    // here, and that of 0 and 0 is 0.
    struct Gcd {
        long a, b, g;
        bool one;
    } gcd[] = {{12, 18, 6, false}, {35, 12, 1, true}, {-35, 12, 1, true}, {0, 9, 9, false},
               {9, 0, 9, false},   {0, 0, 0, false},  {1, 1, 1, true},    {-4, -6, 2, false}};
    for (const auto &c : gcd) {
        Z za(c.a), zb(c.b);
        MPI a = new_mpi(za), b = new_mpi(zb), g = mpi_alloc(0);
        EXPECT_EQ(mpi_gcd(g, a, b), c.one) << c.a << "," << c.b;
        EXPECT_EQ(mpz_get_si(to_z(g)), c.g) << c.a << "," << c.b;
        for (MPI t : {a, b, g})
            mpi_free(t);
    }
}

// Without an inverse the result is meaningless, but the call returns.
TEST(MpiInverseGcd, NoInverseStillEnds)
{
    Rng rng(test_seed() + 3);
    for (int i = 0; i < 40; i++) {
        Z g = rng.magnitude(1 + rng.below(3)), a = rng.magnitude(1 + rng.below(10)),
          n = rng.magnitude(1 + rng.below(10));
        // Makes the common factor at least 2. Both numbers are then multiplied by it, so no
        // inverse can exist.
        mpz_add_ui(g, g, 2);
        mpz_mul(a, a, g);
        mpz_mul(n, n, g);
        MPI ma = new_mpi(a), mn = new_mpi(n), x = mpi_alloc(0);
        mpi_inverse_mod(x, ma, mn);
        // The one property asked of the meaningless result is that it stays below the modulus.
        EXPECT_LT(mpz_cmp(to_z(x), n), 0);
        for (MPI t : {ma, mn, x})
            mpi_free(t);
    }
}

TEST(MpiCompare, SignsRespected)
{
    struct Case {
        const char *u, *v;
        int want;
    } cases[] = {{"0", "0", 0},
                 {"-1", "1", -1},
                 {"1", "-1", 1},
                 {"-5", "-3", -1},
                 {"100000000", "FFFFFFFF", 1},
                 {"-100000000", "-FFFFFFFF", -1},
                 {"7", "7", 0}};
    for (const auto &c : cases) {
        MPI u = hex_mpi(c.u), v = hex_mpi(c.v);
        int got = mpi_cmp(u, v);
        // Only the sign of the comparison result matters, so it is reduced to -1, 0 or 1 before it
        // is compared.
        EXPECT_EQ((got > 0) - (got < 0), c.want) << c.u << " " << c.v;
        mpi_free(u);
        mpi_free(v);
    }
    MPI neg = hex_mpi("-1"), big = hex_mpi("100000000"), five = hex_mpi("5"), zero = mpi_alloc(0);
    EXPECT_LT(mpi_cmp_ui(neg, 0), 0);
    EXPECT_GT(mpi_cmp_ui(big, 0xFFFFFFFF), 0);
    EXPECT_EQ(mpi_cmp_ui(five, 5), 0);
    EXPECT_LT(mpi_cmp_ui(five, 6), 0);
    EXPECT_EQ(mpi_cmp_ui(zero, 0), 0);
    // Zero limbs on top and a negative zero compare as zero.
    zero->sign = 1;
    // The number was made without limbs, so space for two is needed before they are written
    // directly.
    mpi_grow(zero, 2);
    zero->limbs[0] = zero->limbs[1] = 0;
    zero->nlimbs = 2;
    EXPECT_EQ(mpi_cmp_ui(zero, 0), 0);
    MPI z2 = mpi_alloc(0);
    EXPECT_EQ(mpi_cmp(zero, z2), 0);
    for (MPI x : {neg, big, five, zero, z2})
        mpi_free(x);
}

TEST(MpiBits, SingleBits)
{
    // A negative number throughout: the bit operations work on the magnitude and must leave the
    // sign alone.
    MPI a = hex_mpi("-8000000000000001");
    EXPECT_TRUE(mpi_test_bit(a, 0));
    EXPECT_TRUE(mpi_test_bit(a, 63));
    EXPECT_FALSE(mpi_test_bit(a, 62));
    // Bits beyond the top limb read as 0 without any access to memory behind it.
    EXPECT_FALSE(mpi_test_bit(a, 64));
    EXPECT_FALSE(mpi_test_bit(a, 100000));
    // Bit 100 lies in limb 100 / 32 = 3, so the number has to grow to four limbs, with the gap
    // filled by zeros.
    mpi_set_bit(a, 100);
    EXPECT_EQ(hexof(a), "-10000000008000000000000001");
    EXPECT_EQ(a->nlimbs, 4);
    mpi_clear_bit(a, 100);
    EXPECT_EQ(hexof(a), "-8000000000000001");
    EXPECT_TRUE(normalised(a));
    mpi_clear_bit(a, 5000);
    EXPECT_EQ(hexof(a), "-8000000000000001");
    // Makes the given bit the highest one: bit 40 is set and everything above it is cleared, so
    // bit 63 disappears and bit 0 stays. In the next call nothing lies above bit 70, so the number
    // only grows.
    mpi_set_top_bit(a, 40);
    EXPECT_EQ(hexof(a), "-10000000001");
    mpi_set_top_bit(a, 70);
    EXPECT_EQ(hexof(a), "-400000010000000001");
    mpi_free(a);

    // clear_top_bit keeps the limb holding the bit as the top limb.
    MPI b = hex_mpi("FFFFFFFFFFFFFFFFFFFFFFFF");
    mpi_clear_top_bit(b, 40);
    EXPECT_EQ(b->nlimbs, 2);
    EXPECT_EQ(hexof(b), "ffffffffff");
    // Clears bit 32 and all above it, which empties the upper limb. It is still counted, so this
    // result is not in the shortest form.
    mpi_clear_top_bit(b, 32);
    EXPECT_EQ(b->nlimbs, 2);
    EXPECT_EQ(b->limbs[1], 0u);
    EXPECT_EQ(hexof(b), "ffffffff");
    mpi_clear_top_bit(b, 200);
    EXPECT_EQ(hexof(b), "ffffffff");
    mpi_free(b);
}

TEST(MpiBits, CountsAndProtected)
{
    // For zero both counts are 0. In the last row the digit A stands above 17 zero digits, 68
    // bits; its highest bit makes 72 bits, and its lowest set bit is number 68 + 1 = 69.
    struct Case {
        const char *hex;
        unsigned bits, low;
    } cases[] = {{"0", 0, 0},           {"1", 1, 0},          {"8", 4, 3},
                 {"100000000", 33, 32}, {"-FFFFFFFF", 32, 0}, {"A00000000000000000", 72, 69}};
    for (const auto &c : cases) {
        MPI a = hex_mpi(c.hex);
        EXPECT_EQ(mpi_bit_count(a), c.bits) << c.hex;
        EXPECT_EQ(mpi_low_zero_bits(a), c.low) << c.hex;
        mpi_free(a);
    }
    // Zero limbs on top are dropped by the count; a protected MPI keeps them.
    Z v("1");
    // Value 1 with two zero limbs on top, three limbs in all. Protected, it counts as 3 * 32 = 96
    // bits until nbits is set, and then nbits decides.
    MPI p = new_mpi(v, 2);
    p->flags = MPI_FLAG_PROTECTED;
    EXPECT_EQ(mpi_bit_count(p), 96u);
    p->nbits = 17;
    EXPECT_EQ(mpi_bit_count(p), 17u);
    EXPECT_EQ(p->nlimbs, 3);
    // As an ordinary number it is measured by value again, and the call itself cuts nlimbs down to
    // 1.
    p->flags = 0;
    EXPECT_EQ(mpi_bit_count(p), 1u);
    EXPECT_EQ(p->nlimbs, 1);
    mpi_free(p);
}

// Products on both sides of the Karatsuba threshold, squares included.
TEST(MpiMul, AroundTheKaratsubaThreshold)
{
    Rng rng(test_seed() + 4);
    // Limb counts around the thresholds of products (T) and of squares (S),
    // and the 512- and 1024-bit sizes that have kernels of their own.
    const int T = KARATSUBA_THRESHOLD, S = 2 * KARATSUBA_SQR_WORDS;
    for (int un : {1, 15, 16, 17, 31, 32, 33, T - 2, T - 1, T, T + 1, 2 * T - 1, 2 * T + 1, S - 1,
                   S, S + 1, 2 * S, 4 * T + 1}) {
        for (int vn : {1, 15, 16, 17, 32, 33, T - 1, T, T + 1, 2 * T + 1}) {
            Z u = rng.magnitude(un), v = rng.magnitude(vn), want, sq;
            mpz_mul(want, u, v);
            mpz_mul(sq, u, u);
            MPI mu = new_mpi(u), mv = new_mpi(v), w = mpi_alloc(0);
            mpi_mul(w, mu, mv);
            EXPECT_EQ(mpz_cmp(to_z(w), want), 0) << un << "x" << vn;
            mpi_mul(w, mu, mu);
            EXPECT_EQ(mpz_cmp(to_z(w), sq), 0) << un << " squared";
            for (MPI x : {mu, mv, w})
                mpi_free(x);
        }
    }
}

// The scratch of Karatsuba's method holds partial products of the operands
// (in ElGamal decryption those of b and the secret t, from which t and the
// message follow): with a secret operand every limb space that a product
// takes is secure memory; without one, none is.
TEST(MpiMul, ScratchOfASecretProductIsSecure)
{
    Rng rng(test_seed() + 6);
    // (u limbs, v limbs): balanced, and unbalanced with a last piece that
    // is multiplied by Karatsuba's method again.
    const int T = KARATSUBA_THRESHOLD;
    const int sizes[][2] = {{T, T}, {2 * T, 2 * T}, {3 * T + 1, T}, {4 * T + 6, 2 * T + 1}};
    for (const auto &sz : sizes) {
        for (bool secret : {true, false}) {
            SCOPED_TRACE(sz[0]);
            SCOPED_TRACE(secret);
            Z u = rng.magnitude(sz[0]), v = rng.magnitude(sz[1]), want;
            mpz_mul(want, u, v);
            MPI mu = new_mpi(u), mv = new_mpi(v);
            if (secret) mpi_make_secure(mu);
            // A result with room for the product, so that only scratch is
            // allocated.
            unsigned room = static_cast<unsigned>(sz[0] + sz[1]);
            MPI w = secret ? mpi_alloc_secure(room) : mpi_alloc(room);
            unsigned long all = mpi_limb_alloc_count, secure = mpi_secure_limb_alloc_count;
            mpi_mul(w, mu, mv);
            all = mpi_limb_alloc_count - all;
            secure = mpi_secure_limb_alloc_count - secure;
            EXPECT_EQ(mpz_cmp(to_z(w), want), 0);
            EXPECT_GT(all, 0u);
            EXPECT_EQ(secure, secret ? all : 0u);
            for (MPI x : {mu, mv, w})
                mpi_free(x);
        }
    }
}

// A number of n uniformly random limbs.
Z uniform(Rng &rng, int n)
{
    std::vector<uint32_t> v(static_cast<size_t>(n));
    for (auto &x : v)
        x = rng.limb();
    Z r;
    // The limbs are handed over lowest first, four octets each in the byte order of the machine.
    mpz_import(r.z, v.size(), -1, 4, 0, 0, v.data());
    return r;
}

// u v mod m with a secret factor: only the remainder reaches an ordinary
// result. The unreduced product must not stay in the result's limb space
// (in DSA signing it is k^-1 (h + x r), whose factors give the key away).
TEST(MpiMulMod, ProductOfASecretStaysOutOfAnOrdinaryResult)
{
    Rng rng(test_seed() + 5);
    for (int n : {5, 16, 32}) {
        for (bool aliased : {false, true}) {
            SCOPED_TRACE(n);
            SCOPED_TRACE(aliased);
            // Random limbs make a chance match between the result and the product very unlikely,
            // about one in 2^32 for each pair compared below.
            Z u = uniform(rng, n), v = uniform(rng, n), m = uniform(rng, n), prod, want;
            mpz_mul(prod, u, v);
            mpz_mod(want, prod, m);
            MPI mu = new_mpi(u), mv = new_mpi(v), mm = new_mpi(m);
            mpi_make_secure(mu);
            // In the aliased case the result replaces the ordinary factor, so its old limb space
            // is reused. The expected value was computed before that happens.
            MPI w = aliased ? mv : mpi_alloc(0);
            mpi_mul_mod(w, mu, mv, mm);
            EXPECT_EQ(mpz_cmp(to_z(w), want), 0);
            EXPECT_FALSE(mpi_is_secure(w));
            // The product's upper limbs, none of which may be in w.
            std::vector<uint32_t> limbs(2 * static_cast<size_t>(n) + 1);
            size_t count = 0;
            mpz_export(limbs.data(), &count, -1, 4, 0, 0, prod);
            // Goes through the allocated limbs of w and not only those in use, because leftovers
            // would lie above the value, where no arithmetic check sees them.
            for (size_t j = static_cast<size_t>(n); j < count; j++)
                for (int i = 0; i < w->alloc_limbs; i++)
                    EXPECT_NE(w->limbs[i], limbs[j]) << "limb " << i << " of w";
            // When aliased, w is mv and is freed by the loop below; freeing it here as well would
            // release it twice.
            if (!aliased) mpi_free(w);
            for (MPI x : {mu, mv, mm})
                mpi_free(x);
        }
    }
}

} // namespace
