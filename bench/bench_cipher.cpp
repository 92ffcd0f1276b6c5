// CFB throughput of 3DES, CAST5 and Blowfish: this program's cipher handles
// against OpenSSL's EVP ciphers (the legacy provider for CAST5 and
// Blowfish) and libnettle's cfb_encrypt / cfb_decrypt, all in one run on
// the same 64 KiB buffer with the same key and IV. Before timing, the three
// ciphertexts must be identical and decrypt back. After the Google Benchmark
// runs (skipped with --table-only) a table gives srlm's best throughput as
// a share of the faster reference, from rounds that take turns.
#include "cipher/cipher.h"

#include <benchmark/benchmark.h>
#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/cfb.h>
#include <nettle/des.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Also a multiple of the 8-byte block of all three ciphers, so no call ends in a partial block.
constexpr size_t BUFFER = 64 * 1024;
constexpr int ROUNDS = 25;

// The implementations find their cached state by the position of an entry in cases (&c - cases).
// They must be given a reference to an element of that array, never to a copy.
struct algo_case {
    const char *name; // as in the registry
    int algo;
    const char *openssl_name;
    unsigned keylen;
};

// A new entry also needs larger handles and ciphers arrays in srlm_cfb and openssl_cfb, which hold
// three elements, and a branch in the switch of nettle_cfb, whose default is 3DES.
const algo_case cases[] = {
    {"3DES", CIPHER_ALGO_3DES, "DES-EDE3-CFB", 24},
    {"CAST5", CIPHER_ALGO_CAST5, "CAST5-CFB", 16},
    {"BLOWFISH", CIPHER_ALGO_BLOWFISH, "BF-CFB", 16},
};

// 3DES takes all 24 bytes; CAST5 and Blowfish take the first 16, as keylen says.
unsigned char key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x23, 0x45, 0x67, 0x89,
                         0xAB, 0xCD, 0xEF, 0x01, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
unsigned char iv[8] = {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB, 0xCD, 0xEF};

// The shift term moves the pattern on by one every 256 bytes, so blocks do not simply repeat: byte
// 0 is 0, byte 1 is 131, byte 2 is 262 mod 256 = 6, and byte 256 is 1 instead of 0 again.
std::vector<unsigned char> plaintext()
{
    std::vector<unsigned char> p(BUFFER);
    for (size_t i = 0; i < p.size(); i++)
        p[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return p;
}

// --- the three implementations, one call over the whole buffer --------------

void srlm_cfb(const algo_case &c, bool decrypt, unsigned char *out, const unsigned char *in,
              size_t n)
{
    // One handle per algorithm, opened and keyed on its first use and kept for the whole run.
    // check_agreement makes that first use, so neither step falls into a timed call.
    static cipher_handle handles[3];
    cipher_handle &h = handles[&c - cases];
    if (!h) {
        h = cipher_open(c.algo, MODE_CFB, 1);
        if (cipher_setkey(h, key, c.keylen)) std::abort();
    }
    // Set again on every call, because CFB carries its register on from block to block. Without
    // this a second call would continue the first one's stream and give other output.
    cipher_setiv(h, iv);
    if (decrypt)
        cipher_decrypt(h, out, in, n);
    else
        cipher_encrypt(h, out, in, n);
}

// Null until the first call of openssl_cfb; main unloads them at the end.
OSSL_PROVIDER *legacy_provider, *default_provider;

void openssl_cfb(const algo_case &c, bool decrypt, unsigned char *out, const unsigned char *in,
                 size_t n)
{
    static EVP_CIPHER *ciphers[3];
    static EVP_CIPHER_CTX *ctx;
    EVP_CIPHER *&cipher = ciphers[&c - cases];
    if (!legacy_provider) {
        legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
        // Once a provider is loaded explicitly, OpenSSL 3 no longer loads the default one by
        // itself, so it has to be asked for as well; 3DES comes from there.
        default_provider = OSSL_PROVIDER_load(nullptr, "default");
        if (!legacy_provider || !default_provider) {
            std::fprintf(stderr, "cannot load OpenSSL's legacy provider\n");
            std::exit(1);
        }
        ctx = EVP_CIPHER_CTX_new();
    }
    if (!cipher) cipher = EVP_CIPHER_fetch(nullptr, c.openssl_name, nullptr);
    if (!cipher) std::abort();
    // Initialized in two steps: the first selects cipher and direction without a key, then the key
    // length is set, and only then do key and IV go in. CAST5 and Blowfish accept several key
    // lengths, and the length must be known before the key is read. The null cipher in the second
    // step keeps the one selected here.
    if (!EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, decrypt ? 0 : 1, nullptr)) std::abort();
    if (!EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(c.keylen))) std::abort();
    if (!EVP_CipherInit_ex2(ctx, nullptr, key, iv, decrypt ? 0 : 1, nullptr)) std::abort();
    int outl = 0;
    // CFB works as a stream, so a single update must return all n bytes and no final call is
    // needed to get the rest.
    if (!EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) ||
        static_cast<size_t>(outl) != n)
        std::abort();
}

void nettle_cfb(const algo_case &c, bool decrypt, unsigned char *out, const unsigned char *in,
                size_t n)
{
    static blowfish_ctx bf;
    static cast128_ctx cast;
    static des3_ctx des3;
    static bool keyed;
    if (!keyed) {
        keyed = true;
        blowfish128_set_key(&bf, key);
        cast128_set_key(&cast, key);
        des3_set_key(&des3, key);
    }
    const void *ctx;
    // CFB runs the block cipher forwards in both directions, so the encrypt function is chosen for
    // decryption too; only cfb_encrypt or cfb_decrypt differs below. The casts replace the typed
    // context parameter by the const void * that nettle's generic mode functions expect.
    nettle_cipher_func *f;
    switch (c.algo) {
    case CIPHER_ALGO_BLOWFISH:
        ctx = &bf;
        f = reinterpret_cast<nettle_cipher_func *>(blowfish_encrypt);
        break;
    case CIPHER_ALGO_CAST5:
        ctx = &cast;
        f = reinterpret_cast<nettle_cipher_func *>(cast128_encrypt);
        break;
    default:
        ctx = &des3;
        f = reinterpret_cast<nettle_cipher_func *>(des3_encrypt);
        break;
    }
    // Nettle updates the register in place, so it gets a copy and the shared iv stays as it is for
    // the next call.
    unsigned char reg[8];
    std::memcpy(reg, iv, 8);
    if (decrypt)
        cfb_decrypt(ctx, f, 8, reg, n, out, in);
    else
        cfb_encrypt(ctx, f, 8, reg, n, out, in);
}

typedef void (*impl_func)(const algo_case &, bool, unsigned char *, const unsigned char *, size_t);

struct impl {
    const char *name;
    impl_func fn;
};
// The order matters: check_agreement takes the first entry as the one to compare with, and main
// reads best[0] as srlm and best[1] and best[2] as the references.
const impl impls[] = {{"srlm", srlm_cfb}, {"openssl", openssl_cfb}, {"nettle", nettle_cfb}};

// All three must agree before anything is timed.
void check_agreement()
{
    auto p = plaintext();
    for (const algo_case &c : cases) {
        std::vector<unsigned char> first;
        for (const impl &im : impls) {
            std::vector<unsigned char> ct(p.size()), back(p.size());
            im.fn(c, false, ct.data(), p.data(), p.size());
            im.fn(c, true, back.data(), ct.data(), ct.size());
            if (back != p) {
                std::fprintf(stderr, "%s %s: decryption does not give the plaintext\n", c.name,
                             im.name);
                std::exit(1);
            }
            // Empty only for the first implementation, since the plaintext is not empty; its
            // ciphertext then serves as the yardstick for the other two.
            if (first.empty())
                first = ct;
            else if (ct != first) {
                std::fprintf(stderr, "%s: %s and srlm disagree\n", c.name, im.name);
                std::exit(1);
            }
        }
    }
}

// Keeps only pointers to the case and the implementation, which works because main registers
// elements of the static arrays.
void run_case(benchmark::State &state, const algo_case *c, const impl *im, bool decrypt)
{
    auto in = plaintext();
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        im->fn(*c, decrypt, out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

// The comparison table: each implementation in turn on the same work,
// round after round, keeping each one's best time, so that a passing load
// on the machine cannot favour one of them.
double best_rate(const algo_case &c, const impl &im, bool decrypt,
                 const std::vector<unsigned char> &in, std::vector<unsigned char> &out,
                 double *best)
{
    constexpr int passes = 4;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; i++)
        im.fn(c, decrypt, out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // In units of 10^6 bytes per second: four passes are 262144 bytes, so 1 ms gives 262.1 MB/s.
    double rate = passes * static_cast<double>(in.size()) / s / 1e6;
    if (rate > *best) *best = rate;
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    // Besides comparing results, this performs the one-time setup of all three implementations
    // before any clock starts.
    check_agreement();
    for (const algo_case &c : cases)
        for (const impl &im : impls)
            for (bool decrypt : {false, true}) {
                // Gives names such as CFB/encrypt/3DES/srlm, which --benchmark_filter can select
                // by.
                std::string name = std::string("CFB/") + (decrypt ? "decrypt/" : "encrypt/") +
                                   c.name + "/" + im.name;
                benchmark::RegisterBenchmark(name.c_str(), run_case, &c, &im, decrypt)
                    ->MinTime(0.2);
            }
    benchmark::Initialize(&argc, argv);
    // Looked up only after Initialize, which takes Google Benchmark's own flags out of argv; the
    // option must be the first argument that remains.
    bool table_only = argc > 1 && !std::strcmp(argv[1], "--table-only");
    if (!table_only) benchmark::RunSpecifiedBenchmarks();

    std::printf("\nbest of %d interleaved rounds, MB/s\n", ROUNDS);
    std::printf("%-8s %-8s %8s %8s %8s %7s  goal >= 0.90\n", "cipher", "mode", "srlm", "openssl",
                "nettle", "ratio");
    auto in = plaintext();
    std::vector<unsigned char> out(in.size());
    bool all_met = true;
    for (const algo_case &c : cases)
        for (bool decrypt : {false, true}) {
            double best[3] = {0, 0, 0};
            for (int round = 0; round < ROUNDS; round++)
                for (int i = 0; i < 3; i++)
                    best_rate(c, impls[i], decrypt, in, out, &best[i]);
            // Measured against the faster reference: 190 for srlm with 160 and 200 for the others
            // gives 190 / 200 = 0.95, which meets the goal. The test uses the unrounded value, so
            // 0.896 prints as 0.90 and is still not met.
            double ratio = best[0] / std::max(best[1], best[2]);
            all_met &= ratio >= 0.90;
            std::printf("%-8s %-8s %8.1f %8.1f %8.1f %7.2f  %s\n", c.name,
                        decrypt ? "decrypt" : "encrypt", best[0], best[1], best[2], ratio,
                        ratio >= 0.90 ? "met" : "NOT met");
        }
    // A missed goal changes only the text; the exit status stays 0. Differing results have already
    // ended the program with status 1.
    std::printf("%s\n", all_met ? "all goals met" : "some goals not met");
    if (legacy_provider) OSSL_PROVIDER_unload(legacy_provider);
    if (default_provider) OSSL_PROVIDER_unload(default_provider);
    return 0;
}
