// Fuzz target for the public-key operations on numbers from outside data:
// keys and signatures from keyrings and messages, which may be anything.
//
// Input: one byte choosing the algorithm (0: 16, 1: 17, 2: 20, 3: RSA 1,
// else the byte itself), one byte choosing the operation, then wire-form
// MPIs. Every answer must be one of the operation's codes; nothing may
// crash or run forever. Numbers are capped at 1100 bits to keep runs short.
#include "cipher/pubkey.h"
#include "util/errors.h"

#include <cstdio>
#include <cstdlib>

namespace
{

constexpr int MAX_MPIS = 7;
constexpr unsigned MAX_BITS = 1100;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_pubkey: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 2 * MAX_MPIS * (2 + MAX_BITS / 8 + 1)) return 0;
    const int choices[] = {PUBKEY_ALGO_ELGAMAL_E, PUBKEY_ALGO_DSA, PUBKEY_ALGO_ELGAMAL,
                           PUBKEY_ALGO_RSA};
    int algo = data[0] < 4 ? choices[data[0]] : data[0];
    int op = data[1] % 4;
    MPI v[MAX_MPIS] = {};
    size_t pos = 2;
    for (int i = 0; i < MAX_MPIS && pos < size; i++) {
        if (size - pos >= 2 && ((data[pos] << 8) | data[pos + 1]) > static_cast<int>(MAX_BITS))
            break;
        unsigned len = static_cast<unsigned>(size - pos);
        v[i] = mpi_decode_buffer(data + pos, &len, 0);
        if (!v[i]) break;
        pos += len;
    }

    switch (op) {
    case 0: { // hash, signature, public key
        int rc = pubkey_verify(algo, v[0], v + 1, v + 3, nullptr, nullptr);
        check(rc == 0 || rc == VEKERR_BAD_SIGNATURE || rc == VEKERR_UNKNOWN_PUBKEY_ALGO,
              "pubkey_verify gave another code");
        break;
    }
    case 1: {
        int rc = pubkey_check_secret_key(algo, v);
        check(rc == 0 || rc == VEKERR_BAD_SECRET_KEY || rc == VEKERR_UNKNOWN_PUBKEY_ALGO,
              "pubkey_check_secret_key gave another code");
        break;
    }
    case 2: { // encrypted session key, secret key
        if (pubkey_check_usage(algo, PUBKEY_USAGE_ENC)) break;
        MPI plain = MPI_NULL;
        int rc = pubkey_decrypt(algo, &plain, v, v + 2);
        check(rc == 0 || rc == VEKERR_BAD_MPI, "pubkey_decrypt gave another code");
        check((rc == 0) == (plain != MPI_NULL), "pubkey_decrypt result and code disagree");
        mpi_free(plain);
        break;
    }
    default: {
        unsigned nbits = pubkey_nbits(algo, v);
        check(!v[0] || nbits <= mpi_bit_count(v[0]) || pubkey_count_pkey(algo) == 0,
              "pubkey_nbits above the size of p");
        break;
    }
    }
    for (MPI a : v)
        mpi_free(a);
    return 0;
}
