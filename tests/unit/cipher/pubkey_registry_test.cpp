// The public-key registry: the table of algorithms, usage checks, the RSA
// counts, the placeholders, refusals of unknown numbers and of MPIs that
// cannot be computed with, the debug dumps, and extension modules.
#include "cipher/pubkey.h"
#include "cipher/dsa.h"
#include "cipher/dynload.h"
#include "cipher/elgamal.h"
#include "cipher/pubkey_testutil.h"
#include "util/errors.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

using pktest::mpi_from_hex;

// Rows 1 to 3 have value counts but no name, so a non-zero count does not mean that the registry
// can use the algorithm; UsageChecks expects 1 and 2 to be unknown. The remaining unnamed rows
// expect zero for all four counts. The secret count includes the public values: DSA has 4 public
// and 5 secret, so one value is private.
TEST(PubkeyRegistry, AlgorithmTable)
{
    struct row {
        int algo;
        const char *name;
        int npkey, nskey, nsig, nenc;
    };
    const row rows[] = {
        {20, "ELG", 3, 4, 2, 2},     {16, "ELG-E", 3, 4, 2, 2},  {17, "DSA", 4, 5, 2, 0},
        {1, nullptr, 2, 6, 1, 1},    {2, nullptr, 2, 6, 1, 1},   {3, nullptr, 2, 6, 1, 1},
        {0, nullptr, 0, 0, 0, 0},    {4, nullptr, 0, 0, 0, 0},   {18, nullptr, 0, 0, 0, 0},
        {21, nullptr, 0, 0, 0, 0},   {110, nullptr, 0, 0, 0, 0}, {-1, nullptr, 0, 0, 0, 0},
        {1000, nullptr, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.algo);
        const char *name = pubkey_id_to_name(r.algo);
        if (r.name)
            EXPECT_STREQ(name, r.name);
        else
            EXPECT_EQ(name, nullptr);
        EXPECT_EQ(pubkey_count_pkey(r.algo), r.npkey);
        EXPECT_EQ(pubkey_count_skey(r.algo), r.nskey);
        EXPECT_EQ(pubkey_count_sig(r.algo), r.nsig);
        EXPECT_EQ(pubkey_count_enc(r.algo), r.nenc);
    }
}

// Zero is the answer for "no such name", also for an empty or null one. The whole name has to
// match: "ELG-" lies between "ELG" and "ELG-E" and gives 0, and so does "DSA " with its trailing
// blank.
TEST(PubkeyRegistry, NamesIgnoreCase)
{
    const struct {
        const char *name;
        int algo;
    } rows[] = {{"ELG", 20}, {"elg", 20}, {"ELG-E", 16}, {"Elg-e", 16}, {"dsa", 17},
                {"RSA", 0},  {"", 0},     {"ELG-", 0},   {"DSA ", 0},   {nullptr, 0}};
    for (const auto &r : rows)
        EXPECT_EQ(pubkey_name_to_id(r.name), r.algo) << (r.name ? r.name : "(none)");
}

// Usage 0 asks just whether the algorithm exists. Otherwise all requested bits have to be allowed:
// DSA passes with SIG but fails with SIG | ENC. An unknown number gives its own error whatever
// usage is asked for.
TEST(PubkeyRegistry, UsageChecks)
{
    const struct {
        int algo;
        unsigned usage;
        int rc;
    } rows[] = {
        {17, 0, 0},
        {17, PUBKEY_USAGE_SIG, 0},
        {17, PUBKEY_USAGE_ENC, VEKERR_UNUSABLE_PUBKEY_ALGO},
        {17, PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC, VEKERR_UNUSABLE_PUBKEY_ALGO},
        {16, PUBKEY_USAGE_SIG, 0},
        {16, PUBKEY_USAGE_ENC, 0},
        {16, PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC, 0},
        {20, PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC, 0},
        {1, 0, VEKERR_UNKNOWN_PUBKEY_ALGO},
        {2, PUBKEY_USAGE_ENC, VEKERR_UNKNOWN_PUBKEY_ALGO},
        {0, 0, VEKERR_UNKNOWN_PUBKEY_ALGO},
        {99, PUBKEY_USAGE_SIG, VEKERR_UNKNOWN_PUBKEY_ALGO},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pubkey_check_usage(r.algo, r.usage), r.rc) << r.algo << "/" << r.usage;
}

TEST(PubkeyRegistry, KeySizes)
{
    // Setting bit 1023 of an empty MPI makes a number of exactly 1024 bits, and 17 is 10001 in
    // binary, hence the 5 expected for the keys whose p is `small`.
    MPI n1024 = mpi_alloc(0), small = mpi_new_ui(17);
    mpi_set_bit(n1024, 1023);
    MPI rsa[2] = {n1024, small};
    MPI elg[3] = {small, n1024, n1024}; // only p counts
    MPI dsa[4] = {n1024, small, small, small};
    // RSA sizes are answered although the other operations refuse the RSA numbers.
    EXPECT_EQ(pubkey_nbits(1, rsa), 1024u);
    EXPECT_EQ(pubkey_nbits(3, rsa), 1024u);
    EXPECT_EQ(pubkey_nbits(20, elg), 5u);
    EXPECT_EQ(pubkey_nbits(16, elg), 5u);
    EXPECT_EQ(pubkey_nbits(17, dsa), 1024u);
    EXPECT_EQ(pubkey_nbits(99, rsa), 0u);
    // An unknown algorithm's key holds an opaque block in pkey[0], and a
    // known one may have lost an MPI: neither is looked at.
    MPI missing[4] = {n1024, small, MPI_NULL, small};
    // The gap is at index 2 while p at index 0 is intact, so a result of 0 rather than 1024 shows
    // that completeness is checked before p is measured.
    EXPECT_EQ(pubkey_nbits(17, missing), 0u);
    MPI none[2] = {MPI_NULL, MPI_NULL};
    EXPECT_EQ(pubkey_nbits(1, none), 0u);
    // The key arrays merely borrow these two MPIs, many times over, so they are released once here
    // and not per array.
    mpi_free(n1024);
    mpi_free(small);
}

TEST(PubkeyRegistry, UnknownAlgorithmsAreRefused)
{
    MPI v = mpi_new_ui(5);
    // Six entries match the largest secret count in the table, that of RSA, so code that walks a
    // key by its count stays inside the array.
    MPI key[6] = {v, v, v, v, v, v};
    MPI res[2] = {MPI_NULL, MPI_NULL};
    MPI plain = MPI_NULL, *factors = nullptr;
    // 1, 2 and 3 are here because they have counts: a check based on a non-zero count would let
    // them through.
    for (int algo : {0, 1, 2, 3, 18, 99}) {
        SCOPED_TRACE(algo);
        EXPECT_EQ(pubkey_generate(algo, 1024, key, &factors), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(pubkey_check_secret_key(algo, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(pubkey_encrypt(algo, res, v, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(pubkey_decrypt(algo, &plain, key, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(pubkey_sign(algo, res, v, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(pubkey_verify(algo, v, key, key, nullptr, nullptr), VEKERR_UNKNOWN_PUBKEY_ALGO);
    }
    // A refusal must leave the outputs as they were. A caller can then clean up after an error
    // without having to know whether a result was stored.
    EXPECT_EQ(res[0], MPI_NULL);
    EXPECT_EQ(plain, MPI_NULL);
    EXPECT_EQ(factors, nullptr);
    mpi_free(v);
}

// Each algorithm's own operations refuse the numbers they do not serve.
TEST(PubkeyRegistry, ModulesRefuseForeignNumbers)
{
    struct ops {
        int npkey, nskey, nenc, nsig, usage;
        pubkey_generate_func generate;
        pubkey_check_secret_key_func check;
        pubkey_encrypt_func encrypt;
        pubkey_decrypt_func decrypt;
        pubkey_sign_func sign;
        pubkey_verify_func verify;
        pubkey_get_nbits_func nbits;
    };
    // The information function reports nenc before nsig, whereas the rows of AlgorithmTable list
    // nsig first. Both are plain ints, so swapping them would compile without complaint.
    auto get = [](pubkey_info_func info, int algo, ops *o) {
        return info(algo, &o->npkey, &o->nskey, &o->nenc, &o->nsig, &o->usage, &o->generate,
                    &o->check, &o->encrypt, &o->decrypt, &o->sign, &o->verify, &o->nbits);
    };
    ops elg{}, dsa{};
    ASSERT_STREQ(get(elg_get_info, 20, &elg), "ELG");
    ASSERT_STREQ(get(dsa_get_info, 17, &dsa), "DSA");
    // The same structures are used again here, and the loops below still call through them, so a
    // query that returns null must leave the function pointers usable.
    EXPECT_EQ(get(elg_get_info, 17, &elg), nullptr);
    EXPECT_EQ(get(dsa_get_info, 16, &dsa), nullptr);
    // DSA leaves these slots null. Called through the registry, they end the process, as
    // PlaceholdersAreInternalErrors shows.
    EXPECT_EQ(dsa.encrypt, nullptr);
    EXPECT_EQ(dsa.decrypt, nullptr);

    MPI v = mpi_new_ui(5);
    MPI key[5] = {v, v, v, v, v}, res[2] = {MPI_NULL, MPI_NULL}, plain = MPI_NULL;
    // The ElGamal numbers 16 and 20 are known to the registry but still foreign to DSA, so the
    // module has to check the number itself. The second loop does the same for ElGamal with 17.
    for (int algo : {1, 16, 20, 99}) {
        EXPECT_EQ(dsa.generate(algo, 1024, key, nullptr), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(dsa.check(algo, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(dsa.sign(algo, res, v, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(dsa.verify(algo, v, key, key, nullptr, nullptr), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(dsa.nbits(algo, key), 0u);
    }
    for (int algo : {1, 17, 99}) {
        EXPECT_EQ(elg.generate(algo, 1024, key, nullptr), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.check(algo, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.encrypt(algo, res, v, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.decrypt(algo, &plain, key, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.sign(algo, res, v, key), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.verify(algo, v, key, key, nullptr, nullptr), VEKERR_UNKNOWN_PUBKEY_ALGO);
        EXPECT_EQ(elg.nbits(algo, key), 0u);
    }
    EXPECT_EQ(res[0], MPI_NULL);
    mpi_free(v);
}

TEST(PubkeyRegistry, MpisThatCannotBeComputedWith)
{
    MPI v = mpi_new_ui(5);
    MPI opaque = mpi_make_opaque(MPI_NULL, m_alloc(3), 3);
    // 7 is an ordinary number; it is the flag alone that makes this MPI unfit for arithmetic.
    MPI prot = mpi_new_ui(7);
    prot->flags |= MPI_FLAG_PROTECTED;
    // The cast gives the three list elements one type, which the loop needs to deduce its list.
    for (MPI bad : {static_cast<MPI>(MPI_NULL), opaque, prot}) {
        // The bad value sits at index 4, the last of DSA's five secret values, so a check that
        // stopped after the four public ones would miss it.
        MPI key[5] = {v, v, v, v, bad};
        MPI sig[2] = {v, bad};
        MPI good[5] = {v, v, v, v, v};
        MPI res[2] = {MPI_NULL, MPI_NULL}, plain = MPI_NULL;
        // The error depends on the operation: checking a key blames the key, verifying blames the
        // signature even when the hash or public key is bad, and the others report a bad MPI.
        EXPECT_EQ(pubkey_check_secret_key(17, key), VEKERR_BAD_SECRET_KEY);
        EXPECT_EQ(pubkey_sign(17, res, v, key), VEKERR_BAD_MPI);
        EXPECT_EQ(pubkey_sign(17, res, bad, good), VEKERR_BAD_MPI);
        EXPECT_EQ(pubkey_verify(17, v, sig, good, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        EXPECT_EQ(pubkey_verify(17, bad, good, good, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        // The offset slides the bad value to the end of a shorter key. `key + 2` is v, v, bad, so
        // it lands on the third and last ElGamal public value.
        EXPECT_EQ(pubkey_verify(20, v, good, key + 2, nullptr, nullptr), VEKERR_BAD_SIGNATURE);
        EXPECT_EQ(pubkey_encrypt(16, res, v, key + 2), VEKERR_BAD_MPI);
        EXPECT_EQ(pubkey_encrypt(16, res, bad, good), VEKERR_BAD_MPI);
        EXPECT_EQ(pubkey_decrypt(16, &plain, sig, good), VEKERR_BAD_MPI);
        // `key + 1` is v, v, v, bad, which puts the bad value on the fourth and last ElGamal
        // secret value.
        EXPECT_EQ(pubkey_decrypt(16, &plain, good, key + 1), VEKERR_BAD_MPI);
        EXPECT_EQ(res[0], MPI_NULL);
        EXPECT_EQ(plain, MPI_NULL);
    }
    mpi_free(v);
    mpi_free(opaque);
    mpi_free(prot);
}

TEST(PubkeyRegistryDeathTest, PlaceholdersAreInternalErrors)
{
    // This style runs the test binary anew for the child, which repeats the test up to the dying
    // statement, so the MPIs below exist there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MPI v = mpi_new_ui(5);
    MPI key[5] = {v, v, v, v, v}, res[2] = {}, plain = MPI_NULL;
    // The pattern is a regular expression, so the parentheses of the message are escaped.
    EXPECT_DEATH(pubkey_encrypt(17, res, v, key), "Ohhhh jeeee: no encrypt\\(\\) for 17\n");
    EXPECT_DEATH(pubkey_decrypt(17, &plain, key, key), "Ohhhh jeeee: no decrypt\\(\\) for 17\n");
    mpi_free(v);
}

// A module offering an information function for a run of numbers: 17
// (already built in), then numbers from 200 on. Odd numbers have no
// operations at all; 201 is not known to the information function.
char toy_names[10][16];

const char *toy_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage,
                     pubkey_generate_func *generate, pubkey_check_secret_key_func *check,
                     pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                     pubkey_sign_func *sign, pubkey_verify_func *verify,
                     pubkey_get_nbits_func *get_nbits)
{
    // A null name tells the registry that the number is not supported, so 201 is passed over
    // without a message.
    if (algo == 201) return nullptr;
    *npkey = 1;
    *nskey = 2;
    *nenc = 1;
    *nsig = 1;
    *usage = algo % 2 ? PUBKEY_USAGE_ENC : PUBKEY_USAGE_SIG;
    *generate = nullptr;
    *check = nullptr;
    *encrypt = nullptr;
    *decrypt = nullptr;
    *sign = nullptr;
    *get_nbits = nullptr;
    *verify = nullptr;
    // Even numbers get just these two operations; their other slots stay null, which is what makes
    // signing with 200 or checking a key of 202 fatal.
    if (!(algo % 2)) {
        *verify = [](int, MPI hash, MPI *data, MPI *, int (*)(void *, MPI), void *) {
            // The toy signature is valid when its first value equals the hash.
            return mpi_cmp(hash, data[0]) ? VEKERR_BAD_SIGNATURE : 0;
        };
        *get_nbits = [](int, MPI *pkey) { return mpi_bit_count(pkey[0]); };
    }
    // The names are kept in static storage, so the returned pointer stays valid after the call.
    // The slot is the last digit: 17 and 207 share slot 7, but neither of them gets loaded, and
    // the six loaded numbers have slots of their own.
    char *name = toy_names[algo % 10];
    std::snprintf(name, 16, "TOY%d", algo);
    return name;
}

// The order decides the expected messages: 17 is skipped first, 201 is passed over, 206 takes the
// last free entry, and 207 finds the table full.
int toy_numbers[] = {17, 200, 201, 202, 203, 204, 205, 206, 207, 208};

// An enumerator that hands out one symbol per call. The caller starts *sequence at 0 and passes it
// back unchanged; a null result means the end. For EXT_PUBKEY_ALGO the first call skips index 0,
// returns index 1 (the address of 17) and leaves 2 in *sequence.
void *toy_enum(int what, int *sequence, int *class_out, int *version_out)
{
    struct sym {
        int cls, version;
        void *p;
    };
    static sym symbols[1 + sizeof toy_numbers / sizeof toy_numbers[0]];
    int n = 0;
    symbols[n++] = {EXT_PUBKEY_INFO, 1, reinterpret_cast<void *>(toy_info)};
    // The loop variable has to be a reference: the address handed out must point into toy_numbers,
    // not to a copy that is gone after the loop.
    for (int &x : toy_numbers)
        symbols[n++] = {EXT_PUBKEY_ALGO, 1, &x};
    for (int i = *sequence; i < n; i++) {
        if (symbols[i].cls != what) continue;
        *sequence = i + 1;
        *class_out = symbols[i].cls;
        *version_out = symbols[i].version;
        return symbols[i].p;
    }
    *sequence = n;
    // With *sequence at the end, a further call for the same class returns null again.
    return nullptr;
}

// Registering an extension and filling the table change the state of the whole process, so this
// runs in the child of a death test. The result goes out as the exit code, while the messages are
// compared by the caller.
bool module_scenario()
{
    register_internal_extension("toy", toy_enum);
    algo_verbose = 2;
    // The lookup of an unknown number enumerates the modules, once.
    bool ok = pubkey_check_usage(99, 0) == VEKERR_UNKNOWN_PUBKEY_ALGO;
    // The built-in DSA has to survive the module's offer of 17: toy_info would report 1 public
    // value instead of 4.
    ok &= std::strcmp(pubkey_id_to_name(17), "DSA") == 0 && pubkey_count_pkey(17) == 4;
    ok &= pubkey_check_usage(200, PUBKEY_USAGE_SIG) == 0;
    // Odd toy numbers allow encryption only, so 203 is known but cannot sign.
    ok &= pubkey_check_usage(203, PUBKEY_USAGE_SIG) == VEKERR_UNUSABLE_PUBKEY_ALGO;
    ok &= pubkey_check_usage(201, 0) == VEKERR_UNKNOWN_PUBKEY_ALGO;
    ok &= pubkey_check_usage(206, 0) == 0;
    ok &= pubkey_check_usage(207, 0) == VEKERR_UNKNOWN_PUBKEY_ALGO; // the table was full
    ok &= pubkey_name_to_id("toy205") == 205 && pubkey_count_skey(205) == 2;
    MPI v = mpi_new_ui(9), w = mpi_new_ui(10);
    MPI sig[1] = {v};
    ok &= pubkey_verify(202, v, sig, sig, nullptr, nullptr) == 0;
    ok &= pubkey_verify(202, w, sig, sig, nullptr, nullptr) == VEKERR_BAD_SIGNATURE;
    // 9 is 1001 in binary, so 4 bits.
    ok &= pubkey_nbits(204, sig) == 4;
    mpi_free(v);
    mpi_free(w);
    std::fflush(stderr);
    return ok;
}

TEST(PubkeyModulesDeathTest, ModulesFillTheTable)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so a second enumeration by one of the later lookups
    // would add lines and fail the match.
    EXPECT_EXIT({ std::exit(module_scenario() ? 0 : 1); }, testing::ExitedWithCode(0),
                "^[^\n]*skipping pubkey 17: already loaded\n"
                "[^\n]*loaded pubkey 200 \\(TOY200\\)\n"
                "[^\n]*loaded pubkey 202 \\(TOY202\\)\n"
                "[^\n]*loaded pubkey 203 \\(TOY203\\)\n"
                "[^\n]*loaded pubkey 204 \\(TOY204\\)\n"
                "[^\n]*loaded pubkey 205 \\(TOY205\\)\n"
                "[^\n]*loaded pubkey 206 \\(TOY206\\)\n"
                "[^\n]*pubkey table full; ignoring other extensions\n$");
}

TEST(PubkeyModulesDeathTest, QuietWithoutVerbosityAndPlaceholdersForMissingSlots)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto scenario = [](int which) {
        register_internal_extension("toy", toy_enum);
        // At level 1 the "loaded" lines disappear, but the skipped number and the full table are
        // still reported.
        algo_verbose = 1;
        if (which == 0) std::exit(pubkey_check_usage(200, 0) == 0 ? 0 : 1);
        MPI v = mpi_new_ui(9);
        MPI key[2] = {v, v}, res[1] = {};
        if (which == 1) pubkey_sign(200, res, v, key);
        if (which == 2) pubkey_nbits(203, key);
        if (which == 3) pubkey_check_secret_key(202, key);
        // Reached if a placeholder returns. EXPECT_DEATH accepts any non-zero exit, so it is the
        // absent message that fails the test then.
        std::exit(3);
    };
    EXPECT_EXIT(scenario(0), testing::ExitedWithCode(0),
                "^[^\n]*skipping pubkey 17: already loaded\n"
                "[^\n]*pubkey table full; ignoring other extensions\n$");
    EXPECT_DEATH(scenario(1), "Ohhhh jeeee: no sign\\(\\) for 200\n");
    EXPECT_DEATH(scenario(2), "Ohhhh jeeee: no get_nbits\\(\\) for 203\n");
    EXPECT_DEATH(scenario(3), "Ohhhh jeeee: no check_secret_key\\(\\) for 202\n");
}

} // namespace

namespace
{

// Keys no real key looks like, as a malformed keyring may hold them: every
// operation gives an answer (an error, or a value) and none runs forever.
TEST(PubkeyRegistry, DegenerateKeys)
{
    auto num = [](uint32_t v) { return mpi_new_ui(v); };
    // Collects the input numbers for release at the end; results of the operations are freed where
    // they are made.
    std::vector<MPI> owned;
    auto keep = [&](MPI a) {
        owned.push_back(a);
        return a;
    };
    MPI res[2] = {}, plain = MPI_NULL;
    MPI data = keep(num(1));
    // ElGamal picks a k with 0 < k < p - 1, and for p up to 2 there is none. Encryption and
    // signing must notice this instead of searching on.
    for (uint32_t p : {0u, 1u, 2u}) {
        MPI key[4] = {keep(num(p)), keep(num(2)), keep(num(1)), keep(num(1))};
        EXPECT_EQ(pubkey_encrypt(16, res, data, key), VEKERR_BAD_PUBLIC_KEY) << p;
        EXPECT_EQ(pubkey_sign(20, res, data, key), VEKERR_BAD_SECRET_KEY) << p;
        MPI sig[2] = {keep(num(1)), keep(num(1))};
        EXPECT_EQ(pubkey_verify(20, data, sig, key, nullptr, nullptr), VEKERR_BAD_SIGNATURE) << p;
        // Decryption needs no k, so it succeeds even with these p and stores a result that has to
        // be freed in each round.
        EXPECT_EQ(pubkey_decrypt(16, &plain, sig, key), 0) << p;
        mpi_free(plain);
    }
    // DSA needs 0 < k < q, which no number meets when q is 0 or 1.
    for (uint32_t q : {0u, 1u}) {
        MPI key[5] = {keep(num(23)), keep(num(q)), keep(num(2)), keep(num(4)), keep(num(1))};
        EXPECT_EQ(pubkey_sign(17, res, data, key), VEKERR_BAD_SECRET_KEY) << q;
    }
    // The smallest keys that have a k work.
    MPI elg[4] = {keep(num(3)), keep(num(2)), keep(num(1)), keep(num(2))};
    // p = 3 leaves k = 1 as the one choice. The assertion stops the test on failure, since the
    // results freed next exist only after success.
    ASSERT_EQ(pubkey_encrypt(16, res, data, elg), 0);
    mpi_free(res[0]);
    mpi_free(res[1]);
    // q = 2 likewise leaves just k = 1.
    MPI dsa[5] = {keep(num(5)), keep(num(2)), keep(num(4)), keep(num(1)), keep(num(1))};
    ASSERT_EQ(pubkey_sign(17, res, data, dsa), 0);
    mpi_free(res[0]);
    mpi_free(res[1]);
    // DSA with a q that is no prime (s has no inverse), an even or zero p.
    for (auto [p, q] : {std::pair{23u, 4u}, {24u, 11u}, {0u, 11u}, {1u, 11u}}) {
        MPI key[4] = {keep(num(p)), keep(num(q)), keep(num(2)), keep(num(3))};
        // 2 is below both values of q, so a range check on the signature does not decide these
        // cases. With q = 4 it shares the factor 2 and has no inverse; with q = 11 it has one, and
        // p is the odd part of the key.
        MPI sig[2] = {keep(num(2)), keep(num(2))};
        EXPECT_EQ(pubkey_verify(17, data, sig, key, nullptr, nullptr), VEKERR_BAD_SIGNATURE)
            << p << "/" << q;
    }
    for (MPI a : owned)
        mpi_free(a);
}

} // namespace
