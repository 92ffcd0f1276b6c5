// The sha2 module: the published FIPS 180-4 vectors one-shot, byte by byte,
// split at every offset (also continuing in a copied context) and in pieces
// around the block sizes, with each SHA-256 compression function; the same
// through the registry from the loaded module; the DER prefixes; and the two
// SHA-256 compression functions against each other on random data.
#include "cipher/md.h"
#include "module_testutil.h"
#include "sha2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <map>
#include <random>


namespace
{

// The module's functions for one algorithm, on a context of State.
struct algo_ops {
    // The id under which the registry knows the algorithm; ThroughTheRegistryFromTheLoadedModule
    // checks it against digest_name_to_id.
    int id;
    // digest() allocates raw storage of this size, so callers need not know the State type.
    size_t ctx_size;
    size_t digest_len;
    void (*init)(void *);
    void (*write)(void *, const unsigned char *, size_t);
    void (*finish)(void *);
    unsigned char *(*read)(void *);
};

// The module functions are template arguments, not captured variables, so the lambdas below
// capture nothing and convert to the plain function pointers of algo_ops. Each lambda casts the
// untyped context back to State, so a context may only be passed to the ops made for the same
// State.
template <class State, void (*Init)(State *), void (*Write)(State *, const unsigned char *, size_t),
          void (*Finish)(State *), unsigned char *(*Read)(State *)>
algo_ops make_ops(int id, size_t digest_len)
{
    return {id,
            sizeof(State),
            digest_len,
            [](void *c) { Init(static_cast<State *>(c)); },
            [](void *c, const unsigned char *p, size_t n) { Write(static_cast<State *>(c), p, n); },
            [](void *c) { Finish(static_cast<State *>(c)); },
            [](void *c) { return Read(static_cast<State *>(c)); }};
}

// SHA224 runs on the SHA256 state and SHA384 on the SHA512 state: within a pair only the init
// function, the id and the digest length differ. The last argument therefore also does the
// truncation, since digest() prints just that many bytes of what read returns.
algo_ops ops_of(const std::string &name)
{
    if (name == "SHA256")
        return make_ops<sha256_state, sha256_init, sha256_write, sha256_finish, sha256_read>(8, 32);
    if (name == "SHA224")
        return make_ops<sha256_state, sha224_init, sha256_write, sha256_finish, sha256_read>(11, 28);
    if (name == "SHA512")
        return make_ops<sha512_state, sha512_init, sha512_write, sha512_finish, sha512_read>(10, 64);
    if (name == "SHA384")
        return make_ops<sha512_state, sha384_init, sha512_write, sha512_finish, sha512_read>(9, 48);
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded and
    // an entry with null function pointers is returned.
    ADD_FAILURE() << "no algorithm " << name;
    return {};
}

const std::vector<DigestVector> &vectors()
{
    // Read on the first call and kept until the program ends, so the tests share one copy and may
    // hold references into it.
    static std::vector<DigestVector> v = read_digest_vectors("sha2_kat.txt");
    return v;
}

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The digest of `data` written in the pieces `cuts` (then the rest).
std::string digest(const algo_ops &a, const std::string &data, const std::vector<size_t> &cuts = {})
{
    // Plain bytes serve as the context, and init is what makes them a valid state, so it has to
    // come before any write.
    std::vector<unsigned char> ctx(a.ctx_size);
    a.init(ctx.data());
    size_t at = 0;
    for (size_t c : cuts) {
        // Cuts past the end shrink to what is left, so `at` never exceeds the size and the
        // subtraction cannot wrap. With "abc" and the cuts 63, 1, 64, 65 the writes are 3, 0, 0
        // and 0 bytes, then an empty last one.
        c = std::min(c, data.size() - at);
        a.write(ctx.data(), bytes(data) + at, c);
        at += c;
    }
    a.write(ctx.data(), bytes(data) + at, data.size() - at);
    a.finish(ctx.data());
    return hex(a.read(ctx.data()), a.digest_len, true);
}

// The compression functions of a family this processor can run.
struct family {
    // Returns 0 when the function was selected and -1 when it was refused; runnable() depends on
    // this to probe the processor.
    int (*select)(int);
    int (*current)();
    // The labels start with a space because they are appended directly to a vector or algorithm
    // name in failure messages.
    std::vector<std::pair<int, const char *>> all;
};

const family fam256 = {sha256_select_impl,
                       sha256_current_impl,
                       {{SHA256_IMPL_PORTABLE, " portable"}, {SHA256_IMPL_SHANI, " sha-ni"}}};
const family fam512 = {sha512_select_impl,
                       sha512_current_impl,
                       {{SHA512_IMPL_PORTABLE, " portable"},
                        {SHA512_IMPL_AVX, " avx"},
                        {SHA512_IMPL_AVX512, " avx-512"}}};

// Any name other than the two tested here falls to the SHA-512 family.
const family &family_of(const std::string &algo)
{
    return algo == "SHA256" || algo == "SHA224" ? fam256 : fam512;
}

// Probing works by really selecting each function, which changes the choice for the whole process,
// so the earlier choice is saved first and put back afterwards.
std::vector<std::pair<int, const char *>> runnable(const family &f)
{
    std::vector<std::pair<int, const char *>> v;
    int saved = f.current();
    for (const auto &impl : f.all)
        if (f.select(impl.first) == 0) v.push_back(impl);
    f.select(saved);
    return v;
}

// Runs `body` once per compression function of the vector's algorithm.
template <typename F> void for_each_impl(const DigestVector &v, F body)
{
    const family &f = family_of(v.algo);
    // The choice of function is shared state that later tests would inherit, hence the save here
    // and the restore after the loop.
    int saved = f.current();
    for (const auto &impl : runnable(f)) {
        ASSERT_EQ(f.select(impl.first), 0);
        body(impl.second);
    }
    f.select(saved);
}

// The other tests loop over vectors() and would pass without checking anything if the file were
// empty or an algorithm were absent. Comparing the whole map also catches an unexpected name.
TEST(Sha2Kat, VectorFileIsComplete)
{
    std::map<std::string, int> count;
    for (const auto &v : vectors())
        count[v.algo]++;
    EXPECT_EQ(count, (std::map<std::string, int>{
                         {"SHA224", 5}, {"SHA256", 5}, {"SHA384", 5}, {"SHA512", 5}}));
}

TEST(Sha2Kat, OneShotBytewiseAndInPieces)
{
    // The pieces fill a block exactly, stop one byte short or run one byte over: 63 + 1 and 55 + 9
    // make 64, 111 + 17 makes 128. The 0 puts an empty write between full blocks.
    const std::vector<std::vector<size_t>> patterns = {
        {63, 1, 64, 65}, {64, 64, 0, 64}, {1, 127, 129}, {55, 9, 56}, {111, 17, 112, 128}, {128, 1},
    };
    for (const auto &v : vectors()) {
        algo_ops a = ops_of(v.algo);
        for_each_impl(v, [&](const char *impl) {
            SCOPED_TRACE(v.what + impl);
            EXPECT_EQ(digest(a, v.in), v.out);
            // One cut of 1 per byte; the closing write in digest() is then empty.
            EXPECT_EQ(digest(a, v.in, std::vector<size_t>(v.in.size(), 1)), v.out);
            for (const auto &pat : patterns) {
                std::vector<size_t> cuts;
                // The pattern repeats until it covers the message. A round is always completed, so
                // the total may overshoot, which digest() clamps: 112 bytes with 64, 64, 0, 64 are
                // written as 64, 48, 0, 0. An empty message gets no cuts.
                for (size_t total = 0; total < v.in.size();)
                    for (size_t c : pat) {
                        cuts.push_back(c);
                        total += c;
                    }
                // The first piece is enough to name a pattern, as no two patterns start with the
                // same size.
                EXPECT_EQ(digest(a, v.in, cuts), v.out) << "pattern " << pat[0];
            }
        });
    }
}

// Every split point of the short messages; for one million "a", splits
// around the block boundaries of either size and a few far ones.
TEST(Sha2Kat, SplitAtEveryOffsetWithCopiedContext)
{
    for (const auto &v : vectors()) {
        algo_ops a = ops_of(v.algo);
        std::vector<size_t> splits;
        // Both ends are included, so a short message of n bytes gives n + 1 splits, the first and
        // last with an empty write on one side. The fixed list needs a message of at least 999999
        // bytes, because the size minus k is unsigned.
        if (v.in.size() <= 1000)
            for (size_t k = 0; k <= v.in.size(); k++)
                splits.push_back(k);
        else
            splits = {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 4095, 500001, 999999};
        for_each_impl(v, [&](const char *impl) {
            for (size_t k : splits) {
                SCOPED_TRACE(v.what + impl + " split at " + std::to_string(k));
                EXPECT_EQ(digest(a, v.in, {k}), v.out);
                // A context is a plain record: a copy carries on the computation.
                std::vector<unsigned char> ctx(a.ctx_size), copy(a.ctx_size);
                a.init(ctx.data());
                a.write(ctx.data(), bytes(v.in), k);
                copy = ctx;
                a.write(ctx.data(), bytes(v.in) + k, v.in.size() - k);
                a.write(copy.data(), bytes(v.in) + k, v.in.size() - k);
                // The copy is finished before the original, and both are read only after that, so
                // a state shared between the two would show up as a wrong digest.
                a.finish(copy.data());
                a.finish(ctx.data());
                EXPECT_EQ(hex(a.read(copy.data()), a.digest_len, true), v.out);
                EXPECT_EQ(hex(a.read(ctx.data()), a.digest_len, true), v.out);
            }
        });
    }
}

std::string handle_digest(int algo, const std::string &data, bool bytewise, int secure)
{
    md_handle md = md_new(algo, secure);
    if (bytewise)
        for (unsigned char c : data)
            md_putbyte(md, c);
    else
        md_write(md, bytes(data), data.size());
    // md_digest finishes a copy; the handle goes on to md_finish.
    std::vector<unsigned char> early(64);
    // 64 bytes hold the longest of the four digests, that of SHA512. The returned length n is used
    // for the comparison below, so a wrong length fails as well.
    int n = md_digest(md, algo, early.data(), 64);
    md_finish(md);
    // The digest is turned into a string before md_release, so nothing refers to the handle's
    // memory afterwards.
    std::string h = hex(md_read(md, algo), static_cast<size_t>(md_get_length(algo)), true);
    EXPECT_EQ(hex(early.data(), static_cast<size_t>(n), true), h);
    md_release(md);
    return h;
}

TEST(Sha2Kat, ThroughTheRegistryFromTheLoadedModule)
{
    // The modules must be loaded before the lookups below, which go through the registry and not
    // through the functions this test calls directly.
    modtest::load_modules();
    for (const auto &v : vectors()) {
        algo_ops a = ops_of(v.algo);
        ASSERT_EQ(digest_name_to_id(v.algo.c_str()), a.id);
        // Lookup by name must ignore case, while the reverse lookup has to give the upper-case
        // form.
        std::string lower = v.algo;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(digest_name_to_id(lower.c_str()), a.id);
        EXPECT_STREQ(digest_id_to_name(a.id), v.algo.c_str());
        EXPECT_EQ(digest_check_id(a.id), 0);
        EXPECT_EQ(md_get_length(a.id), static_cast<int>(a.digest_len));
        // The loaded module makes its own choice of compression function.
        SCOPED_TRACE(v.what);
        EXPECT_EQ(handle_digest(a.id, v.in, false, 0), v.out);
        EXPECT_EQ(handle_digest(a.id, v.in, true, 1), v.out);
    }
}

TEST(Sha2Kat, AllFourInOneHandle)
{
    modtest::load_modules();
    // The handle is opened without an algorithm and each one is enabled before the first write, so
    // all of them see the same three bytes. Id 2 is not one of the four under test; it only runs
    // alongside them.
    md_handle md = md_new(0, 0);
    for (int algo : {8, 9, 10, 11, 2})
        md_enable(md, algo);
    md_write(md, bytes("abc"), 3);
    // Duplicated after the data is written but before finishing, so each handle has to complete
    // its own digests.
    md_handle copy = md_dup(md);
    md_finish(md);
    md_finish(copy);
    for (const auto &v : vectors()) {
        if (v.in != "abc") continue;
        int id = ops_of(v.algo).id;
        EXPECT_EQ(hex(md_read(md, id), static_cast<size_t>(md_get_length(id)), true), v.out);
        EXPECT_EQ(hex(md_read(copy, id), static_cast<size_t>(md_get_length(id)), true), v.out);
    }
    md_release(md);
    md_release(copy);
}

// DigestInfo prefixes, from the ASN.1 of RFC 8017 (section 9.2, note 1).
TEST(Sha2Kat, DerPrefixes)
{
    modtest::load_modules();
    struct {
        int algo;
        const char *der;
        int len;
    } cases[] = {
        {8, "3031300d060960864801650304020105000420", 32},
        {9, "3041300d060960864801650304020205000430", 48},
        {10, "3051300d060960864801650304020305000440", 64},
        {11, "302d300d06096086480165030402040500041c", 28},
    };
    for (const auto &c : cases) {
        int der_len = 0, digest_len = 0;
        const unsigned char *der = md_get_asn(c.algo, &der_len, &digest_len);
        // Comparing the hex strings checks der_len too, since a prefix of another length gives a
        // different string.
        EXPECT_EQ(hex(der, static_cast<size_t>(der_len), true), c.der) << c.algo;
        EXPECT_EQ(digest_len, c.len) << c.algo;
    }
}

// The compression functions of each family agree on every length from 0 to
// 1100 and on random longer inputs at random offsets.
TEST(Sha2Impl, AllCompressionFunctionsAgree)
{
    // The data differs from run to run; the seed is printed and repeated in each failure message
    // so that a failing run can be reproduced.
    unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::string data(70000, 0);
    for (char &c : data)
        c = static_cast<char>(rng());
    // SHA224 and SHA384 are left out because they use the same write and finish functions as these
    // two.
    for (const char *name : {"SHA256", "SHA512"}) {
        const family &f = family_of(name);
        auto impls = runnable(f);
        // With a single runnable function there is nothing to compare.
        if (impls.size() < 2) continue;
        algo_ops a = ops_of(name);
        // The first function's digest becomes the reference for the others. A digest string is
        // never empty, so an empty `first` marks the first round.
        auto all = [&](const std::string &msg, const std::vector<size_t> &cuts) {
            std::string first;
            for (const auto &impl : impls) {
                f.select(impl.first);
                std::string d = digest(a, msg, cuts);
                if (first.empty()) first = d;
                EXPECT_EQ(d, first) << name << impl.second << " length " << msg.size()
                                    << " seed " << seed;
            }
        };
        for (size_t n = 0; n <= 1100; n++)
            all(data.substr(0, n), {});
        for (int i = 0; i < 50; i++) {
            // n is drawn after off and stays below the bytes remaining, so off + n never passes
            // the end of the data.
            size_t off = rng() % 1000, n = rng() % (data.size() - off);
            // These cuts may be longer than the message; digest() clamps them.
            all(data.substr(off, n), {rng() % 200, rng() % 5000});
        }
        // The lambda leaves the last function it tried selected, so the choice is set anew before
        // the next family.
        f.select(0);
    }
}

// /proc/cpuinfo is an independent witness of the processor's SHA support.
TEST(Sha2Impl, ChoiceFollowsTheProcessor)
{
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
    bool sha_ni = false;
    // The flags line is long. If it did not fit, fgets would return it in parts, and only the
    // first part begins with "flags".
    char line[8192];
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, "flags", 5) && std::strstr(line, " sha_ni")) sha_ni = true;
    std::fclose(f);
    // The automatic choice is requested first, because sha256_current_impl would otherwise report
    // whatever was selected before.
    ASSERT_EQ(sha256_select_impl(SHA256_IMPL_AUTO), 0);
    EXPECT_EQ(sha256_current_impl(), sha_ni ? SHA256_IMPL_SHANI : SHA256_IMPL_PORTABLE);
    // Asking for the SHA-NI function must be refused, not silently replaced, on a processor
    // without it.
    EXPECT_EQ(sha256_select_impl(SHA256_IMPL_SHANI), sha_ni ? 0 : -1);
    EXPECT_EQ(sha256_select_impl(7), -1);
    // Undoes the explicit selection above.
    sha256_select_impl(SHA256_IMPL_AUTO);
    EXPECT_EQ(sha512_select_impl(9), -1);
    EXPECT_EQ(sha512_select_impl(SHA512_IMPL_PORTABLE), 0);
}

} // namespace
