// DSA-1024/SHA-1 signature verification: this program's pubkey_verify
// against OpenSSL's DSA_do_verify on the same key and signatures, in one
// run. Before timing, both must accept every signature and refuse an
// altered one. After the Google Benchmark runs (skipped with --table-only)
// a table gives verifications per second from rounds that take turns, and
// srlm's rate as a share of OpenSSL's (goal: at least 0.50).
//
// The key is Ivan's DSA key of the shared OpenPGP fixtures, the signatures
// were made by Python's `cryptography` (tests/data/pubkey/vectors.txt).
#define OPENSSL_SUPPRESS_DEPRECATED // DSA_do_verify is the leanest path
#include "cipher/pubkey.h"
#include "util/errors.h"
#include "util/memory.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Builds one DSA public key and its signatures twice from the same hex strings, once as MPI values
// and once as OpenSSL objects, so that both verifiers work on equal input. main fills two global
// cases, and check_answers, the registered benchmarks and table all read them through srlm_verify
// and openssl_verify. The setups must therefore run first, and whatever changes a case must put it
// back before timing starts. Parsing happens wholly in the setups, outside the timed loops.
const char *const key_p =
    "F51CB90F414DB509FE233505928C237A003931C8E388AFDC7B5F92C6A7AF1BB9079CD1DA9167003DC3B1EDEE668413"
    "65DBE9241E0448A39EA0C8E3BE466CE41E5EB0B8F54595B72970605A49639FB800C061108599CEA79B69FFEB80C7C1"
    "973C3A020E0414B5438A99C4ACDBFBE41F378277452F85D668FCDD530A958E63A6CF";
const char *const key_q = "CB2CDE273789FAD38B95F1846D94A2A8C3F26399";
const char *const key_g =
    "C5036F3732C5F444D08D38FE96B7744818906408F699716EA28C24991E6A43651271F22E50D15A7C438FD2772DE2C1"
    "9A2B89186A42395D0AC74D3520D9257D6F2F62052FED52ED5C849CBC28F0598EFD32390A222813DEC8617C54480E8C"
    "2DB05A74B44C6F727655ED30C3DBBB4651B5975F1271675EF8BB6C89F581F62626CB";
const char *const key_y =
    "5E0A9247B043C052436F87492BDEC51FA07C2424908030DDAFA891CEF5B1931F6A059927263C6E81A6BD256CFA5A37"
    "F6C1A42BB2CA42673863CF5E02EE5DF7163178433692D511CD68AB8F17B0F4A4A6A207401DD8A5E35A75258CAC201A"
    "6CD92EC624E3FE8D8CC9EBB6172D3EA1FC8E4A87B39110DDB14BA830156258B1C851";

// All three are hex strings, which bytes_of, mpi_of and bn_of turn into numbers.
struct sig_vector {
    const char *h, *r, *s; // SHA-1 digest and signature
};
// SHA-1 of "" and of "abc".
const sig_vector sigs[] = {
    {"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", "5BFE9E5DAA9EA11BD06589A164C6F0F7AA0F3E92",
     "81313B2F0C9368922990B6C2D00DBB32DD56B7BA"},
    {"A9993E364706816ABA3E25717850C26C9CD0D89D", "64AB339E517B213E958479EA46A42ADFB09F9001",
     "7E9ABAD373D54AEDC4E6ECEC8EAAB64DD3FD4E24"},
};
// Sizes the arrays in both cases and bounds the loops, so a new row in sigs is picked up
// everywhere.
constexpr int NSIGS = sizeof sigs / sizeof sigs[0];

std::vector<unsigned char> bytes_of(const char *hex)
{
    // An odd number of digits gets a leading zero so that the pairs line up from the right: "ABC"
    // becomes "0ABC" and gives the bytes 0A BC.
    std::string h = std::strlen(hex) % 2 ? std::string("0") + hex : hex;
    std::vector<unsigned char> b(h.size() / 2);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<unsigned char>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Goes through bytes_of, so odd-length hex works here too. The caller keeps the result; nothing in
// this program releases it.
MPI mpi_of(const char *hex)
{
    std::vector<unsigned char> b = bytes_of(hex);
    MPI a = mpi_alloc(0);
    mpi_from_bytes(a, b.data(), static_cast<unsigned>(b.size()), 0);
    mpi_normalise(a);
    return a;
}

BIGNUM *bn_of(const char *hex)
{
    // BN_hex2bn allocates a new number only when the pointer it is given is null.
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex);
    return b;
}

// --- this program ------------------------------------------------------------

struct srlm_case {
    // Order matters: p, q, g, y, as srlm_setup fills them. Each sig pair is r, then s.
    MPI pkey[4];
    MPI hash[NSIGS];
    MPI sig[NSIGS][2];
};

srlm_case *srlm_setup()
{
    auto *c = new srlm_case;
    c->pkey[0] = mpi_of(key_p);
    c->pkey[1] = mpi_of(key_q);
    c->pkey[2] = mpi_of(key_g);
    c->pkey[3] = mpi_of(key_y);
    for (int i = 0; i < NSIGS; i++) {
        c->hash[i] = mpi_of(sigs[i].h);
        c->sig[i][0] = mpi_of(sigs[i].r);
        c->sig[i][1] = mpi_of(sigs[i].s);
    }
    return c;
}

bool srlm_verify(srlm_case *c, int i)
{
    // A return of 0 means the signature was accepted, the reverse of OpenSSL's 1.
    return pubkey_verify(PUBKEY_ALGO_DSA, c->hash[i], c->sig[i], c->pkey, nullptr, nullptr) == 0;
}

// --- OpenSSL -----------------------------------------------------------------

struct openssl_case {
    DSA *dsa;
    // Kept as raw bytes because DSA_do_verify takes a buffer and a length, whereas srlm_case holds
    // the digest as a number.
    std::vector<unsigned char> digest[NSIGS];
    DSA_SIG *sig[NSIGS];
};

openssl_case *openssl_setup()
{
    auto *c = new openssl_case;
    c->dsa = DSA_new();
    // The set0 calls take ownership of the numbers passed in, so each one needs its own fresh
    // bn_of result and must not be freed here.
    DSA_set0_pqg(c->dsa, bn_of(key_p), bn_of(key_q), bn_of(key_g));
    // The private key may be null, since verification needs only y.
    DSA_set0_key(c->dsa, bn_of(key_y), nullptr);
    for (int i = 0; i < NSIGS; i++) {
        c->digest[i] = bytes_of(sigs[i].h);
        c->sig[i] = DSA_SIG_new();
        DSA_SIG_set0(c->sig[i], bn_of(sigs[i].r), bn_of(sigs[i].s));
    }
    return c;
}

bool openssl_verify(openssl_case *c, int i)
{
    // DSA_do_verify gives 1 for valid, 0 for invalid and -1 on error; comparing with 1 makes an
    // error count as a refusal.
    return DSA_do_verify(c->digest[i].data(), static_cast<int>(c->digest[i].size()), c->sig[i],
                         c->dsa) == 1;
}

srlm_case *srlm_data;
openssl_case *openssl_data;

// Every implementation must accept the signatures and refuse one with s
// changed by one; a fast wrong answer fails here.
void check_answers()
{
    for (int i = 0; i < NSIGS; i++) {
        if (!srlm_verify(srlm_data, i) || !openssl_verify(openssl_data, i)) {
            std::fprintf(stderr, "bench_pubkey: a good signature was refused\n");
            std::exit(1);
        }
    }
    // Alters s in place, from ...7BA to ...7BB. That is still below q, so the value stays in the
    // range allowed for s.
    mpi_add_ui(srlm_data->sig[0][1], srlm_data->sig[0][1], 1);
    bool srlm_refuses = !srlm_verify(srlm_data, 0);
    // Restores s, because the benchmarks and table use this same signature afterwards.
    mpi_sub_ui(srlm_data->sig[0][1], srlm_data->sig[0][1], 1);
    const BIGNUM *r, *s;
    DSA_SIG_get0(openssl_data->sig[0], &r, &s);
    // r and s from DSA_SIG_get0 still belong to the stored signature. Copies are needed because
    // DSA_SIG_set0 hands them to bad, and DSA_SIG_free then frees them with it.
    BIGNUM *s1 = BN_dup(s), *r1 = BN_dup(r);
    BN_add_word(s1, 1);
    DSA_SIG *bad = DSA_SIG_new();
    DSA_SIG_set0(bad, r1, s1);
    bool openssl_refuses =
        DSA_do_verify(openssl_data->digest[0].data(), 20, bad, openssl_data->dsa) != 1;
    DSA_SIG_free(bad);
    if (!srlm_refuses || !openssl_refuses) {
        std::fprintf(stderr, "bench_pubkey: an altered signature was accepted\n");
        std::exit(1);
    }
}

void BM_dsa1024_verify_srlm(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        bool ok = srlm_verify(srlm_data, i);
        // Keeps the compiler from dropping a call whose result is otherwise unused.
        benchmark::DoNotOptimize(ok);
        // Takes the signatures in turn, so the figure averages over them instead of favouring one.
        i = (i + 1) % NSIGS;
    }
    // One item is one verification, which makes the library report verifications per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dsa1024_verify_srlm);

void BM_dsa1024_verify_openssl(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        bool ok = openssl_verify(openssl_data, i);
        benchmark::DoNotOptimize(ok);
        i = (i + 1) % NSIGS;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_dsa1024_verify_openssl);

// Verifications per second of the best of `rounds` rounds of `per_round`
// verifications, the two implementations taking turns.
void table(int rounds, int per_round)
{
    double best[2] = {0, 0};
    for (int round = 0; round < rounds; round++) {
        // Both implementations run within each round, so a slow spell of the machine tends to hit
        // both and distorts the ratio less.
        for (int impl = 0; impl < 2; impl++) {
            auto t0 = std::chrono::steady_clock::now();
            int good = 0;
            for (int k = 0; k < per_round; k++)
                good += impl == 0 ? srlm_verify(srlm_data, k % NSIGS)
                                  : openssl_verify(openssl_data, k % NSIGS);
            auto t1 = std::chrono::steady_clock::now();
            // Checked after t1 is taken, so the test is not part of the measured time.
            if (good != per_round) {
                std::fprintf(stderr, "bench_pubkey: a verification failed while timed\n");
                std::exit(1);
            }
            // For example, 400 verifications in 0.1 s give 4000 per second.
            double rate = per_round / std::chrono::duration<double>(t1 - t0).count();
            // The highest rate is kept because interference from other work can only slow a round
            // down.
            best[impl] = std::max(best[impl], rate);
        }
    }
    std::printf("\nDSA-1024/SHA-1 verification, best of %d rounds of %d:\n", rounds, per_round);
    std::printf("  srlm pubkey_verify    %9.0f /s\n", best[0]);
    std::printf("  OpenSSL DSA_do_verify %9.0f /s\n", best[1]);
    std::printf("  ratio srlm / OpenSSL  %9.2f (goal >= 0.50)\n", best[0] / best[1]);
}

} // namespace

int main(int argc, char **argv)
{
    srlm_data = srlm_setup();
    openssl_data = openssl_setup();
    check_answers();
    // Recognised only as the first argument, and tested before benchmark::Initialize, which edits
    // argc and argv.
    bool table_only = argc > 1 && !std::strcmp(argv[1], "--table-only");
    if (!table_only) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    // Runs in both modes: 25 rounds of 400, so 10000 verifications for each implementation.
    table(25, 400);
    return 0;
}
