// RSA with the rsa module, loaded by the registry as the program loads it,
// on the program's own MPI arithmetic, against OpenSSL's RSA_verify and
// RSA_sign on the same keys, in one run. Verification of RSA-2048 and
// RSA-4096 signatures (e = 65537) and, for information, signing with
// RSA-2048. The keys and SHA-256 signatures are those of
// tests/data/pubkey/rsa_vectors.txt (made by Python's cryptography).
// Before timing, both sides must accept every signature and refuse an
// altered one, and both must sign alike. Rounds take turns; the best round
// of each side counts.
//
//   ./build/bench/bench_rsa [ROUNDS]        (default 25)
#define OPENSSL_SUPPRESS_DEPRECATED // RSA_verify is the leanest path
#include "cipher/dynload.h"
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "keys/sig-check.h"
#include "mpi/mpi.h"
#include "util/memory.h"

#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

// An odd number of digits gets a leading zero, so that "10001" is read as "010001" and gives the
// bytes 01 00 01. std::stoul throws if a pair does not start with a hex digit.
std::vector<unsigned char> unhex(const std::string &h)
{
    std::string s = h.size() % 2 ? "0" + h : h;
    std::vector<unsigned char> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<unsigned char>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

// One key of the vector file with its SHA-256 signature and message.
struct key_vector {
    // The key's numbers in hex, under their one-letter names in the vector file.
    std::map<std::string, std::string> k;
    std::string msg, sig;
};

// Relies on the file's order: a [RSA] line must open a key before its values come, and MD and M
// must precede the S they belong to, since both are only remembered until that S arrives. An S
// under another digest lands in the map k, where make() does not look.
std::vector<key_vector> read_keys()
{
    std::ifstream f(std::string(SRLM_TEST_DATA) + "/pubkey/rsa_vectors.txt");
    std::vector<key_vector> keys;
    std::string line, md, m;
    while (std::getline(f, line)) {
        if (line == "[RSA]") keys.push_back({});
        size_t eq = line.find(" = ");
        if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
        std::string name = line.substr(0, eq), value = line.substr(eq + 3);
        if (name == "MD") md = value;
        else if (name == "M") m = value;
        else if (name == "S" && md == "08") keys.back().msg = m, keys.back().sig = value;
        else if (name.size() == 1) keys.back().k[name] = value;
    }
    return keys;
}

MPI mpi_of(const std::string &hex)
{
    auto b = unhex(hex);
    MPI a = mpi_alloc(static_cast<unsigned>(b.size() / 4 + 1));
    mpi_from_bytes(a, b.data(), static_cast<unsigned>(b.size()), 0);
    mpi_normalise(a);
    return a;
}

// BN_hex2bn allocates the number because it is handed a null pointer; the caller owns the result.
BIGNUM *bn_of(const std::string &hex)
{
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex.c_str());
    return b;
}

// Both sides' forms of one key and signature.
struct side_data {
    unsigned bits;
    MPI sk[6];
    MPI frame, sig, altered;
    RSA *rsa;
    unsigned char digest[32];
    std::vector<unsigned char> sig_bytes, altered_bytes;
};

// Throws std::out_of_range if the key lacks one of the six numbers.
side_data make(const key_vector &kv)
{
    side_data d{};
    // pubkey_verify and pubkey_sign both get this array, so the order matters; N must stay first
    // because the key size is taken from sk[0].
    const char *names[6] = {"N", "E", "D", "P", "Q", "U"};
    for (int i = 0; i < 6; i++)
        d.sk[i] = mpi_of(kv.k.at(names[i]));
    d.bits = mpi_bit_count(d.sk[0]);
    auto msg = unhex(kv.msg);
    md_handle md = md_new(8, 0);
    md_write(md, msg.data(), msg.size());
    md_finish(md);
    // The frame is built for the modulus size, so d.bits must be set and the digest finished by
    // now.
    d.frame = make_digest_frame(1, md, 8, d.bits);
    md_release(md);
    d.sig = mpi_of(kv.sig);
    d.altered = mpi_alloc(0);
    mpi_add_ui(d.altered, d.sig, 1);

    SHA256(msg.data(), msg.size(), d.digest);
    d.rsa = RSA_new();
    // cryptography's p and q in OpenSSL's order: iqmp = q^-1 mod p.
    BIGNUM *n = bn_of(kv.k.at("N")), *e = bn_of(kv.k.at("E")), *dd = bn_of(kv.k.at("D"));
    // With the two primes exchanged, the file's U, the inverse of its P modulo its Q, serves as
    // iqmp without being recomputed.
    BIGNUM *p = bn_of(kv.k.at("Q")), *q = bn_of(kv.k.at("P"));
    BIGNUM *dmp1 = BN_new(), *dmq1 = BN_new(), *iqmp = bn_of(kv.k.at("U"));
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *t = BN_new();
    BN_sub(t, p, BN_value_one());
    // The CRT exponents are D mod (p - 1) and D mod (q - 1); t holds each modulus in turn.
    BN_mod(dmp1, dd, t, ctx);
    BN_sub(t, q, BN_value_one());
    BN_mod(dmq1, dd, t, ctx);
    BN_free(t);
    BN_CTX_free(ctx);
    // The set0 calls hand the numbers over to d.rsa, so they must not be freed here, unlike t and
    // ctx.
    RSA_set0_key(d.rsa, n, e, dd);
    RSA_set0_factors(d.rsa, p, q);
    RSA_set0_crt_params(d.rsa, dmp1, dmq1, iqmp);
    d.sig_bytes = unhex(kv.sig);
    // RSA_verify wants exactly as many bytes as the modulus has. A 255-byte signature under a
    // 2048-bit key gets 256 - 255 = 1 zero byte in front.
    d.sig_bytes.insert(d.sig_bytes.begin(), d.bits / 8 - d.sig_bytes.size(), 0);
    d.altered_bytes = d.sig_bytes;
    // For an even signature this equals the MPI side's sig + 1; for an odd one it is sig - 1.
    // Either way it differs from the real signature.
    d.altered_bytes.back() ^= 1;
    return d;
}

bool srlm_verify(side_data &d, bool altered)
{
    return pubkey_verify(1, d.frame, altered ? &d.altered : &d.sig, d.sk, nullptr, nullptr) == 0;
}

bool openssl_verify(side_data &d, bool altered)
{
    const auto &s = altered ? d.altered_bytes : d.sig_bytes;
    return RSA_verify(NID_sha256, d.digest, 32, s.data(), static_cast<unsigned>(s.size()),
                      d.rsa) == 1;
}

// The unnamed flag only gives signing the function type that race() takes.
bool srlm_sign(side_data &d, bool)
{
    MPI out[1] = {};
    // This padding has no random part, so a correct signature equals the stored one. Both signing
    // functions compare inside the timed call, so neither side alone bears that cost.
    bool ok = pubkey_sign(1, out, d.frame, d.sk) == 0 && !mpi_cmp(out[0], d.sig);
    mpi_free(out[0]);
    return ok;
}

bool openssl_sign(side_data &d, bool)
{
    // RSA_sign writes as many bytes as the modulus has: 512 for a 4096-bit key.
    unsigned char out[1024];
    unsigned n = 0;
    return RSA_sign(NID_sha256, d.digest, 32, out, &n, d.rsa) == 1 && n == d.sig_bytes.size() &&
           !std::memcmp(out, d.sig_bytes.data(), n);
}

// Operations per second of the best of `rounds` rounds, the sides taking
// turns; *theirs gets OpenSSL's rate.
double race(side_data &d, bool (*ours)(side_data &, bool), bool (*ref)(side_data &, bool),
            int rounds, int per_round, double *theirs)
{
    double best[2] = {0, 0};
    for (int r = 0; r < rounds; r++)
        for (int side = 0; side < 2; side++) {
            auto t0 = std::chrono::steady_clock::now();
            int good = 0;
            for (int i = 0; i < per_round; i++)
                good += (side ? ref : ours)(d, false);
            auto t1 = std::chrono::steady_clock::now();
            // Checked after the clock has stopped, so a wrong answer ends the run without the test
            // adding to the time.
            if (good != per_round) {
                std::fprintf(stderr, "bench_rsa: an operation failed while timed\n");
                std::exit(1);
            }
            // 2000 operations in 0.05 s count as 40000 per second; the highest rate is the round
            // least disturbed by other work.
            best[side] =
                std::max(best[side], per_round / std::chrono::duration<double>(t1 - t0).count());
        }
    *theirs = best[1];
    return best[0];
}

// The loader refuses files that others may write, hence a copy with mode 0755 in a fresh private
// directory. copy_file throws if the module was not built.
std::string module_copy(const char *name, const std::string &dir)
{
    std::string to = dir + "/" + name;
    std::filesystem::copy_file(std::string(SRLM_BUILD_DIR) + "/" + name, to);
    chmod(to.c_str(), 0755);
    return to;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 25;
    char tmpl[] = "/tmp/srlm-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    register_extension("bench", module_copy("sha2", tmpl).c_str());
    register_extension("bench", module_copy("rsa", tmpl).c_str());
    // Both calls return nonzero when the algorithm is unavailable. They must come before the
    // directory is removed, while the module files still exist.
    if (pubkey_check_usage(1, 0) || digest_check_id(8)) {
        std::fprintf(stderr, "bench_rsa: the modules did not load from %s\n", tmpl);
        return 2;
    }
    std::filesystem::remove_all(tmpl);

    std::vector<side_data> keys;
    // The exponent is compared as hex text: 0x10001 is 65537. Keys with another exponent are never
    // converted.
    for (const auto &kv : read_keys())
        if (kv.k.at("E") == "10001") keys.push_back(make(kv));
    for (auto &d : keys)
        if (!srlm_verify(d, false) || !openssl_verify(d, false) || srlm_verify(d, true) ||
            openssl_verify(d, true) || !srlm_sign(d, false) || !openssl_sign(d, false)) {
            std::fprintf(stderr, "bench_rsa: the answers differ for the %u-bit key\n", d.bits);
            return 1;
        }

    std::printf("best of %d rounds                 srlm /s   OpenSSL /s  ratio\n", rounds);
    for (auto &d : keys) {
        // Keys of other sizes have passed the checks above but are not timed.
        if (d.bits != 2048 && d.bits != 4096) continue;
        double theirs, ours = race(d, srlm_verify, openssl_verify, rounds, 2000, &theirs);
        std::printf("RSA-%u verify (SHA-256)     %10.0f   %10.0f   %5.2f%s\n", d.bits, ours, theirs,
                    ours / theirs, d.bits == 2048 ? " (goal >= 0.50)" : "");
    }
    for (auto &d : keys) {
        if (d.bits != 2048) continue;
        // A private-key operation is far slower than a verification with a small exponent, hence
        // 50 per round instead of 2000.
        double theirs, ours = race(d, srlm_sign, openssl_sign, rounds, 50, &theirs);
        std::printf("RSA-%u sign (SHA-256)       %10.0f   %10.0f   %5.2f\n", d.bits, ours, theirs,
                    ours / theirs);
    }
    // Missing the goal does not change the exit status; only wrong answers or a failed setup do.
    return 0;
}
