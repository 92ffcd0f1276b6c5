// Digest throughput on a 64 KiB buffer in memory: the system's MD5, SHA-1
// (both compression functions) and RIPEMD-160 against OpenSSL's libcrypto
// and nettle, in the same run. Each benchmark checks its digest against
// OpenSSL's once, so that a fast wrong answer cannot pass.
#include "cipher/md.h"
#include "cipher/sha1.h"

#include <benchmark/benchmark.h>
#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

const size_t LEN = 64 * 1024;

const std::vector<unsigned char> &input()
{
    static std::vector<unsigned char> buf = [] {
        std::vector<unsigned char> b(LEN);
        for (size_t i = 0; i < LEN; i++)
            b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
        return b;
    }();
    return buf;
}

const EVP_MD *openssl_md(int algo)
{
    static bool loaded = false;
    if (!loaded) {
        // RIPEMD-160 lives in the legacy provider of OpenSSL 3.
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        loaded = true;
    }
    return EVP_MD_fetch(nullptr, algo == 1 ? "MD5" : algo == 2 ? "SHA1" : "RIPEMD160", nullptr);
}

void openssl_digest(int algo, unsigned char *out)
{
    static const EVP_MD *md[4];
    if (!md[algo]) md[algo] = openssl_md(algo);
    unsigned int n;
    EVP_Digest(input().data(), LEN, out, &n, md[algo], nullptr);
}

void srlm_digest(int algo, unsigned char *out)
{
    md_handle h = md_new(algo, 0);
    md_write(h, input().data(), LEN);
    md_finish(h);
    std::memcpy(out, md_read(h, algo), static_cast<size_t>(md_get_length(algo)));
    md_release(h);
}

void check_against_openssl(benchmark::State &state, int algo, void (*f)(int, unsigned char *))
{
    unsigned char a[20], b[20];
    f(algo, a);
    openssl_digest(algo, b);
    if (std::memcmp(a, b, static_cast<size_t>(md_get_length(algo))))
        state.SkipWithError("digest differs from OpenSSL's");
}

void run(benchmark::State &state, int algo, void (*f)(int, unsigned char *))
{
    check_against_openssl(state, algo, f);
    unsigned char out[20];
    for (auto _ : state) {
        f(algo, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * LEN));
}

void BM_srlm(benchmark::State &state)
{
    int algo = static_cast<int>(state.range(0));
    if (algo == 2) sha1_select_impl(static_cast<int>(state.range(1)));
    run(state, algo, srlm_digest);
    sha1_select_impl(SHA1_IMPL_AUTO);
}

void BM_openssl(benchmark::State &state)
{
    run(state, static_cast<int>(state.range(0)), openssl_digest);
}

void nettle_digest(int algo, unsigned char *out)
{
    if (algo == 1) {
        md5_ctx c;
        md5_init(&c);
        md5_update(&c, LEN, input().data());
        md5_digest(&c, 16, out);
    } else if (algo == 2) {
        sha1_ctx c;
        sha1_init(&c);
        sha1_update(&c, LEN, input().data());
        sha1_digest(&c, 20, out);
    } else {
        ripemd160_ctx c;
        ripemd160_init(&c);
        ripemd160_update(&c, LEN, input().data());
        ripemd160_digest(&c, 20, out);
    }
}

void BM_nettle(benchmark::State &state)
{
    run(state, static_cast<int>(state.range(0)), nettle_digest);
}

// Arguments: algorithm (1 MD5, 2 SHA1, 3 RIPEMD160) and, for the system's
// SHA-1, the compression function (1 portable, 2 SHA instructions).
BENCHMARK(BM_srlm)->Args({1, 0})->Args({2, 1})->Args({2, 2})->Args({3, 0});
BENCHMARK(BM_openssl)->Arg(1)->Arg(2)->Arg(3);
BENCHMARK(BM_nettle)->Arg(1)->Arg(2)->Arg(3);

} // namespace

BENCHMARK_MAIN();
