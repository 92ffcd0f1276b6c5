// Fuzz target for the rsa extension module on numbers from outside data:
// keys, signatures and encrypted session keys from keyrings and messages,
// which may be anything. The module is loaded from the build tree (a
// private copy of it) as the program loads it.
//
// Input: one byte choosing the algorithm (1, 2 or 3 by its value mod 3),
// one choosing the operation, then wire-form MPIs. Every answer must be one
// of the operation's codes, with a result exactly on success; nothing may
// crash or run forever. Numbers are capped at 1100 bits (the module works
// on keys from 1024 bits on) to keep runs short.
#include "fuzz-tempdir.h"
#include "cipher/dynload.h"
#include "cipher/pubkey.h"
#include "util/errors.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace
{

constexpr int MAX_MPIS = 8;
constexpr unsigned MAX_BITS = 1100;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_rsa: %s\n", what);
        std::abort();
    }
}

void load_module()
{
    static bool done;
    if (done) return;
    done = true;
    std::string to = fuzz::temp_dir("rsa") + "/rsa";
    std::filesystem::copy_file(std::string(SRLM_BUILD_DIR) + "/rsa", to);
    chmod(to.c_str(), 0755);
    register_extension("fuzz", to.c_str());
    check(pubkey_check_usage(PUBKEY_ALGO_RSA, 0) == 0, "the rsa module did not load");
}

bool one_of(int rc, std::initializer_list<int> codes)
{
    for (int c : codes)
        if (rc == c) return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    load_module();
    if (size < 2 || size > 2 * MAX_MPIS * (2 + MAX_BITS / 8 + 1)) return 0;
    int algo = 1 + data[0] % 3;
    int op = data[1] % 5;
    MPI v[MAX_MPIS] = {};
    size_t pos = 2;
    int n = 0;
    for (; n < MAX_MPIS && pos < size; n++) {
        if (size - pos >= 2 && ((data[pos] << 8) | data[pos + 1]) > static_cast<int>(MAX_BITS))
            break;
        unsigned len = static_cast<unsigned>(size - pos);
        v[n] = mpi_decode_buffer(data + pos, &len, 0);
        if (!v[n]) break;
        pos += len;
    }
    const int unusable = VEKERR_UNUSABLE_PUBKEY_ALGO;

    switch (op) {
    case 0: // frame, signature, public key
        if (n < 4) break;
        check(one_of(pubkey_verify(algo, v[0], v + 1, v + 2, nullptr, nullptr),
                     {0, VEKERR_BAD_SIGNATURE, VEKERR_BAD_PUBLIC_KEY, unusable}),
              "pubkey_verify gave another code");
        break;
    case 1: // secret key
        if (n < 6) break;
        check(one_of(pubkey_check_secret_key(algo, v), {0, VEKERR_BAD_SECRET_KEY}),
              "pubkey_check_secret_key gave another code");
        break;
    case 2: { // encrypted value, secret key
        if (n < 7) break;
        MPI plain = MPI_NULL;
        int rc = pubkey_decrypt(algo, &plain, v, v + 1);
        check(one_of(rc, {0, VEKERR_BAD_MPI, VEKERR_BAD_SECRET_KEY, unusable}),
              "pubkey_decrypt gave another code");
        check((rc == 0) == (plain != MPI_NULL), "pubkey_decrypt result and code disagree");
        mpi_free(plain);
        break;
    }
    case 3: { // frame, secret key
        if (n < 7) break;
        MPI sig[1] = {};
        int rc = pubkey_sign(algo, sig, v[0], v + 1);
        check(one_of(rc, {0, VEKERR_BAD_MPI, VEKERR_BAD_SECRET_KEY, unusable}),
              "pubkey_sign gave another code");
        check((rc == 0) == (sig[0] != MPI_NULL), "pubkey_sign result and code disagree");
        // A signature handed out is a valid one.
        if (!rc)
            check(pubkey_verify(algo, v[0], sig, v + 1, nullptr, nullptr) == 0,
                  "a signature made does not verify");
        mpi_free(sig[0]);
        break;
    }
    default: { // value, public key
        if (n < 3) break;
        MPI c[1] = {};
        int rc = pubkey_encrypt(algo, c, v[0], v + 1);
        check(one_of(rc, {0, VEKERR_BAD_MPI, VEKERR_BAD_PUBLIC_KEY, unusable}),
              "pubkey_encrypt gave another code");
        check((rc == 0) == (c[0] != MPI_NULL), "pubkey_encrypt result and code disagree");
        mpi_free(c[0]);
        break;
    }
    }
    for (MPI a : v)
        mpi_free(a);
    return 0;
}
