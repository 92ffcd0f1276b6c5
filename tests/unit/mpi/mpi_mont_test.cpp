// Every Montgomery kernel the machine has, against GMP: the products,
// squares and reductions on their own (r = a b R^-1 mod m with R = 2^(64n)
// for the context's n), the conversions, R^2 mod m, and the exponentiations
// built on them. The moduli: small odd numbers, one and two words, numbers
// of all-one words, one bit above a word boundary, top words all ones, and
// random ones of 1 to 132 limbs (1 to 66 words, across the rounding of n to
// four words and the sizes with rows written out). Seeded (SRLM_MPI_SEED).
#include "mpi/mpi-mont.h"
#include "mpi_testutil.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

using namespace mpitest;

namespace
{

typedef std::vector<mpi_dlimb_t> Words;

Z z_of_words(const mpi_dlimb_t *w, int n)
{
    Z r;
    mpz_import(r.z, static_cast<size_t>(n), -1, 8, 0, 0, w);
    return r;
}

Words words_of(const Z &z, int n)
{
    Words w(static_cast<size_t>(n), 0);
    size_t count = 0;
    if (mpz_sgn(z.z)) mpz_export(w.data(), &count, -1, 8, 0, 0, z.z);
    return w;
}

std::vector<mpi_limb_t> limbs_of(const Z &z)
{
    std::vector<mpi_limb_t> v((mpz_sizeinbase(z.z, 2) + 31) / 32, 0);
    size_t count = 0;
    mpz_export(v.data(), &count, -1, 4, 0, 0, z.z);
    return v;
}

// A random value below m (when m > 1, 0 otherwise).
Z below(Rng &rng, const Z &m)
{
    int limbs = static_cast<int>((mpz_sizeinbase(m.z, 2) + 31) / 32);
    Z r = rng.magnitude(1 + rng.below(limbs));
    mpz_mod(r, r, m);
    return r;
}

// The moduli of the tests, all odd.
std::vector<Z> moduli(Rng &rng)
{
    std::vector<Z> v;
    for (const char *hex : {"1", "3", "5", "ffffffff", "100000001", "1fffffffffffffff",
                            "8000000000000001", "ffffffffffffffff", "10000000000000001"})
        v.emplace_back(hex);
    for (int limbs = 1; limbs <= 132; limbs++) {
        Z m = rng.magnitude(limbs);
        mpz_setbit(m, 0);
        v.push_back(m);
    }
    for (int limbs : {1, 2, 3, 4, 7, 8, 9, 14, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 131, 132}) {
        const auto bits = static_cast<mp_bitcnt_t>(32 * limbs);
        Z ones, top, low, close;
        mpz_ui_pow_ui(ones, 2, bits);
        mpz_sub_ui(ones, ones, 1); // all ones
        v.push_back(ones);
        mpz_ui_pow_ui(top, 2, bits);
        mpz_add_ui(top, top, 1); // one bit in a limb of its own
        v.push_back(top);
        low = rng.magnitude(limbs > 2 ? limbs / 2 : 1);
        mpz_sub(close, ones, low); // the top half all ones
        mpz_setbit(close, 0);
        v.push_back(close);
    }
    return v;
}

const char *kernel_name(int k)
{
    static const char *names[] = {"best", "portable", "x86", "adx"};
    return names[k];
}

// Sets the test seam for the kernel and puts it back when done.
struct KernelChoice {
    explicit KernelChoice(int k) { mont_kernel_override = k; }
    ~KernelChoice() { mont_kernel_override = MONT_KERNEL_BEST; }
};

// n words against an inaccessible page, just after them (tail) or just
// before them: the kernels are partly assembly, which the sanitizer does
// not see, so a read or write past a value must fault instead.
struct Val {
    unsigned char *map;
    size_t page;
    int n;
    mpi_dlimb_t *p;
    Val(int words, bool tail) : page(static_cast<size_t>(sysconf(_SC_PAGESIZE))), n(words)
    {
        size_t bytes = 8 * static_cast<size_t>(words);
        void *v =
            mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (v == MAP_FAILED || bytes > page) std::abort();
        map = static_cast<unsigned char *>(v);
        mprotect(tail ? map + page : map, page, PROT_NONE);
        p = reinterpret_cast<mpi_dlimb_t *>(tail ? map + page - bytes : map + page);
    }
    Val(const Val &) = delete;
    ~Val() { munmap(map, 2 * page); }
    void set(const Z &z)
    {
        Words w = words_of(z, n);
        std::copy(w.begin(), w.end(), p);
    }
    void set(const Val &o) { std::copy(o.p, o.p + n, p); }
    Z get() const { return z_of_words(p, n); }
};

// The single operations of one context.
void check_operations(const mont_ctx &ctx, const Z &m, Rng &rng, const std::string &what)
{
    const int n = ctx.n;
    Z R, rinv, want;
    mpz_ui_pow_ui(R, 2, static_cast<unsigned long>(64 * n));
    bool one = mpz_cmp_ui(m.z, 1) == 0;
    if (!one) {
        ASSERT_NE(mpz_invert(rinv, R, m), 0) << what;
    }
    auto expect = [&](Z v, const Val &got, const char *op) {
        mpz_mul(v, v, rinv);
        mpz_mod(v, v, m);
        EXPECT_EQ(mpz_cmp(got.get(), v), 0) << what << " " << op;
    };

    mpz_mul(want, R, R);
    mpz_mod(want, want, m);
    EXPECT_EQ(mpz_cmp(z_of_words(ctx.r2, n), want), 0) << what << " R^2 mod m";
    EXPECT_EQ(mpz_cmp(z_of_words(ctx.m, n), m), 0) << what;

    // Operands below m: 0, 1, m-1, m-2 and random ones.
    std::vector<Z> vals = {Z(0L), Z(1L)};
    if (!one) {
        Z x;
        mpz_sub_ui(x, m, 1);
        vals.push_back(x);
        mpz_sub_ui(x, m, 2);
        vals.push_back(x);
    }
    for (int i = 0; i < 4; i++)
        vals.push_back(below(rng, m));
    for (Z &v : vals)
        mpz_mod(v, v, m);
    for (size_t i = 0; i < vals.size(); i++) {
        const Z &a = vals[i], &b = vals[(i * 5 + 3) % vals.size()];
        bool tail = i % 2 == 0;
        Val va(n, tail), vb(n, !tail), r(n, tail), x(n, !tail);
        va.set(a);
        vb.set(b);
        Z ab, aa;
        mpz_mul(ab, a, b);
        mpz_mul(aa, a, a);
        mont_mul(&ctx, r.p, va.p, vb.p);
        expect(ab, r, "mul");
        x.set(va);
        mont_mul(&ctx, x.p, x.p, vb.p);
        expect(ab, x, "mul r==a");
        x.set(vb);
        mont_mul(&ctx, x.p, va.p, x.p);
        expect(ab, x, "mul r==b");
        x.set(va);
        mont_mul(&ctx, x.p, x.p, x.p);
        expect(aa, x, "mul r==a==b");
        mont_sqr(&ctx, r.p, va.p);
        expect(aa, r, "sqr");
        x.set(va);
        mont_sqr(&ctx, x.p, x.p);
        expect(aa, x, "sqr r==a");
    }

    // Reduction of any n words: below R, including R - 1 and multiples of m.
    std::vector<Z> wide = {Z(0L), m};
    Z x;
    mpz_sub_ui(x, R, 1);
    wide.push_back(x);
    mpz_tdiv_q(x, x, m);
    mpz_mul(x, x, m); // the largest multiple of m below R
    wide.push_back(x);
    for (int i = 0; i < 3; i++) {
        x = rng.magnitude(1 + rng.below(2 * n));
        wide.push_back(x);
    }
    for (size_t i = 0; i < wide.size(); i++) {
        const Z &a = wide[i];
        Val va(n, i % 2 == 0), r(n, i % 2 != 0);
        va.set(a);
        mont_reduce(&ctx, r.p, va.p);
        expect(a, r, "reduce");
        mont_reduce(&ctx, va.p, va.p);
        expect(a, va, "reduce r==a");
    }

    // The conversions: x R mod m for x of any length (shorter than n words
    // but not below m, exactly 2n limbs, longer), and back.
    for (int limbs : {0, 1, 2 * n - 1, 2 * n, 2 * n + 1, 4 * n + 3}) {
        if (limbs > 2 * n && rng.below(2)) continue;
        Z v = rng.magnitude(limbs);
        std::vector<mpi_limb_t> lv = limbs_of(v);
        Val r(n, limbs % 2 == 0);
        mont_from_limbs(&ctx, r.p, lv.data(), static_cast<mpi_size_t>(lv.size()));
        mpz_mul(want, v, R);
        mpz_mod(want, want, m);
        EXPECT_EQ(mpz_cmp(r.get(), want), 0) << what << " from_limbs " << limbs;
        std::vector<mpi_limb_t> back(static_cast<size_t>(ctx.msize));
        mont_to_limbs(&ctx, back.data(), r.p);
        Z got;
        mpz_import(got.z, back.size(), -1, 4, 0, 0, back.data());
        mpz_mod(want, v, m);
        EXPECT_EQ(mpz_cmp(got, want), 0) << what << " to_limbs " << limbs;
    }
}

// mpi_exp_mod and mpi_multi_exp_mod modulo m (plain or secure MPIs) against
// mpz_powm and products of them.
void check_exponentiations(const Z &m, Rng &rng, const std::string &what)
{
    int mlimbs = static_cast<int>((mpz_sizeinbase(m.z, 2) + 31) / 32);
    // Exponents of a few words for the large moduli, so that the test stays
    // quick; of any length up to that of m for the small ones.
    int ebits_max = mlimbs <= 8 ? 32 * mlimbs + 8 : 192;
    auto exponent = [&]() {
        Z e;
        unsigned bits = 1 + static_cast<unsigned>(rng.below(ebits_max));
        for (unsigned i = 0; i + 1 < bits; i++)
            if (rng.coin()) mpz_setbit(e, i);
        mpz_setbit(e, bits - 1);
        return e;
    };
    auto make = [&](const Z &v) {
        MPI a = rng.below(3) ? mpi_alloc(0) : mpi_alloc_secure(0);
        set_mpi(a, v, rng.below(4) ? 0 : 1);
        return a;
    };

    // Bases: below m, m - 1, longer than m, negative.
    Z mm1;
    mpz_sub_ui(mm1, m, 1);
    std::vector<Z> bases = {below(rng, m), mpz_sgn(mm1.z) ? mm1 : Z(1L), rng.magnitude(mlimbs + 2)};
    Z neg = below(rng, m);
    mpz_neg(neg, neg);
    bases.push_back(neg);
    for (const Z &b : bases) {
        Z e = exponent(), want;
        mpz_powm(want, b, e, m);
        MPI mb = make(b), me = make(e), mmod = make(m), r = make(Z(0L));
        mpi_exp_mod(r, mb, me, mmod);
        EXPECT_EQ(mpz_cmp(to_z(r), want), 0) << what << " exp_mod " << b.hex() << " ^ " << e.hex();
        EXPECT_TRUE(normalised(r)) << what;
        for (MPI x : {mb, me, mmod, r})
            mpi_free(x);
    }

    int k = 1 + rng.below(3);
    std::vector<MPI> mb, me;
    Z want(1L), t;
    for (int j = 0; j < k; j++) {
        const Z &b = bases[static_cast<size_t>(rng.below(static_cast<int>(bases.size())))];
        Z e = exponent();
        mpz_powm(t, b, e, m);
        mpz_mul(want, want, t);
        mpz_mod(want, want, m);
        mb.push_back(make(b));
        me.push_back(make(e));
    }
    mb.push_back(MPI_NULL);
    me.push_back(MPI_NULL);
    MPI mmod = make(m), r = make(Z(0L));
    mpi_multi_exp_mod(r, mb.data(), me.data(), mmod);
    EXPECT_EQ(mpz_cmp(to_z(r), want), 0) << what << " multi_exp_mod k=" << k;
    for (int j = 0; j < k; j++) {
        mpi_free(mb[static_cast<size_t>(j)]);
        mpi_free(me[static_cast<size_t>(j)]);
    }
    mpi_free(mmod);
    mpi_free(r);
}

TEST(MpiMont, EveryKernelAgreesWithGmp)
{
    uint64_t seed = test_seed() + 4242;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    Rng rng(seed);
    std::vector<Z> ms = moduli(rng);
    int tested = 0;
    for (int kernel = MONT_KERNEL_PORTABLE; kernel < MONT_KERNEL_COUNT; kernel++) {
        if (!mont_kernel_available(kernel)) {
            std::printf("kernel %s not available here\n", kernel_name(kernel));
            continue;
        }
        tested++;
        KernelChoice choice(kernel);
        for (size_t i = 0; i < ms.size(); i++) {
            const Z &m = ms[i];
            std::vector<mpi_limb_t> ml = limbs_of(m);
            mont_ctx ctx;
            mont_init(&ctx, ml.data(), static_cast<mpi_size_t>(ml.size()), rng.below(4) == 0);
            std::ostringstream what;
            what << kernel_name(kernel) << " n " << ctx.n << " m " << m.hex();
            EXPECT_EQ(ctx.kernel, kernel) << what.str();
            EXPECT_GE(2 * ctx.n, static_cast<int>(ml.size())) << what.str();
            check_operations(ctx, m, rng, what.str());
            mont_release(&ctx);
            if (i % 2 == 0 || ml.size() <= 8 || !sanitized)
                check_exponentiations(m, rng, what.str());
        }
    }
    EXPECT_GE(tested, 1);
}

// The flags of the processor as the kernel reads them with CPUID, against
// those the kernel of the operating system reports (Linux).
TEST(MpiMont, KernelChoiceFollowsTheProcessor)
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    bool found = false, bmi2 = false, adx = false;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) {
            bmi2 = bmi2 || w == "bmi2";
            adx = adx || w == "adx";
        }
        found = true;
        break;
    }
    if (!found) GTEST_SKIP() << "no /proc/cpuinfo flags";
    EXPECT_EQ(mont_kernel_available(MONT_KERNEL_ADX), bmi2 && adx);
    EXPECT_TRUE(mont_kernel_available(MONT_KERNEL_PORTABLE));
    Z m("f123456789abcdef1");
    std::vector<mpi_limb_t> ml = limbs_of(m);
    mont_ctx ctx;
    mont_init(&ctx, ml.data(), static_cast<mpi_size_t>(ml.size()), 0);
    int want = bmi2 && adx                              ? MONT_KERNEL_ADX
               : mont_kernel_available(MONT_KERNEL_X86) ? MONT_KERNEL_X86
                                                        : MONT_KERNEL_PORTABLE;
    EXPECT_EQ(ctx.kernel, want);
    mont_release(&ctx);
}

} // namespace
