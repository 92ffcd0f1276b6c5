// Throughput of the sha2 module's digests on a 64 KiB buffer in memory,
// against OpenSSL's libcrypto in the same run: the module loaded by the
// registry as the program loads it (md_new, md_write, md_finish), and the
// SHA-256 compression functions called directly. Rounds take turns between
// the two sides; the best round of each counts. Every digest is compared
// with OpenSSL's first, so a fast wrong answer cannot pass.
//
//   ./build/bench/bench_sha2 [ROUNDS]        (default 30)
#include "cipher/dynload.h"
#include "cipher/md.h"
#include "sha2.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

const size_t LEN = 64 * 1024;
const int PER_ROUND = 200; // buffers hashed per round

std::vector<unsigned char> make_input()
{
    std::vector<unsigned char> b(LEN);
    for (size_t i = 0; i < LEN; i++)
        b[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
    return b;
}
const std::vector<unsigned char> input = make_input();

struct algo {
    int id;
    const char *name;
    int len;
};
const algo algos[] = {{8, "SHA256", 32}, {10, "SHA512", 64}, {9, "SHA384", 48}, {11, "SHA224", 28}};

void openssl_digest(const algo &a, unsigned char *out)
{
    static const EVP_MD *md[12];
    if (!md[a.id]) md[a.id] = EVP_MD_fetch(nullptr, a.name, nullptr);
    unsigned n;
    EVP_Digest(input.data(), LEN, out, &n, md[a.id], nullptr);
}

void registry_digest(const algo &a, unsigned char *out)
{
    md_handle h = md_new(a.id, 0);
    md_write(h, input.data(), LEN);
    md_finish(h);
    std::memcpy(out, md_read(h, a.id), static_cast<size_t>(a.len));
    md_release(h);
}

void direct_sha256(const algo &, unsigned char *out)
{
    sha256_state s;
    sha256_init(&s);
    sha256_write(&s, input.data(), LEN);
    sha256_finish(&s);
    std::memcpy(out, sha256_read(&s), 32);
}

void direct_sha512(const algo &, unsigned char *out)
{
    sha512_state s;
    sha512_init(&s);
    sha512_write(&s, input.data(), LEN);
    sha512_finish(&s);
    std::memcpy(out, sha512_read(&s), 64);
}

// MiB/s of the best of `rounds` rounds of `f`, alternating with `g`; the
// same for `g` in *g_rate.
double race(const algo &a, void (*f)(const algo &, unsigned char *),
            void (*g)(const algo &, unsigned char *), int rounds, double *g_rate)
{
    double best[2] = {0, 0};
    unsigned char out[64];
    for (int r = 0; r < rounds; r++)
        for (int side = 0; side < 2; side++) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < PER_ROUND; i++)
                (side ? g : f)(a, out);
            auto t1 = std::chrono::steady_clock::now();
            double mib = PER_ROUND * (LEN / 1048576.0);
            double rate = mib / std::chrono::duration<double>(t1 - t0).count();
            if (rate > best[side]) best[side] = rate;
        }
    *g_rate = best[1];
    return best[0];
}

bool same_as_openssl(const algo &a, void (*f)(const algo &, unsigned char *))
{
    unsigned char x[64], y[64];
    f(a, x);
    openssl_digest(a, y);
    return !std::memcmp(x, y, static_cast<size_t>(a.len));
}

// A private copy of the built module: the loader refuses a build tree that
// others may write.
std::string module_copy()
{
    char tmpl[] = "/tmp/srlm-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    std::string to = std::string(tmpl) + "/sha2";
    std::filesystem::copy_file(std::string(SRLM_BUILD_DIR) + "/sha2", to);
    chmod(to.c_str(), 0755);
    return to;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
    std::string path = module_copy();
    register_extension("bench", path.c_str());
    if (digest_check_id(8)) {
        std::fprintf(stderr, "bench_sha2: the sha2 module did not load from %s\n", path.c_str());
        return 2;
    }
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());

    bool ok = true;
    std::printf("64 KiB in memory, best of %d rounds  srlm MiB/s  OpenSSL MiB/s  ratio\n", rounds);
    auto row = [&](const char *label, const algo &a, void (*f)(const algo &, unsigned char *),
                   const char *goal) {
        if (!same_as_openssl(a, f)) {
            std::printf("%-34s digest differs from OpenSSL's\n", label);
            ok = false;
            return;
        }
        double theirs;
        double ours = race(a, f, openssl_digest, rounds, &theirs);
        std::printf("%-34s %10.0f  %13.0f  %5.2f%s\n", label, ours, theirs, ours / theirs, goal);
    };
    for (const algo &a : algos) {
        std::string label = std::string(a.name) + ", module via registry";
        row(label.c_str(), a, registry_digest, a.id == 8 || a.id == 10 ? " (goal >= 0.90)" : "");
    }
    for (int impl : {SHA256_IMPL_SHANI, SHA256_IMPL_PORTABLE}) {
        if (sha256_select_impl(impl)) continue;
        row(impl == SHA256_IMPL_SHANI ? "SHA256, SHA instructions, direct" : "SHA256, portable, direct",
            algos[0], direct_sha256, "");
    }
    sha256_select_impl(SHA256_IMPL_AUTO);
    const struct {
        int impl;
        const char *label;
    } impl512[] = {{SHA512_IMPL_AVX512, "SHA512, AVX-512 schedule, direct"},
                   {SHA512_IMPL_AVX, "SHA512, AVX schedule, direct"},
                   {SHA512_IMPL_PORTABLE, "SHA512, portable, direct"}};
    for (const auto &i : impl512) {
        if (sha512_select_impl(i.impl)) continue;
        row(i.label, algos[1], direct_sha512, "");
    }
    return ok ? 0 : 1;
}
