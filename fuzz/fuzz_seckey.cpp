// Unprotecting secret keys over arbitrary input. The first input byte
// picks what the rest is:
//   0, 1  the decrypted secret part of a version 4 key (the MPIs and their
//         checksum, or for 1 their SHA-1): it is enciphered here as the
//         protection of Ivan's ElGamal subkey (usage 255 or 254, CAST5,
//         simple S2K of "fuzz"), and the key is then unprotected with that
//         passphrase, so that the fuzzer works on what the decryption
//         hands to the MPI reader;
//   2     a secret key packet body (any version and protection), parsed and
//         unprotected with the passphrase "fuzz".
#include "cipher/cipher.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "message/passphrase.h"
#include "message/seckey-cert.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

const size_t MAX_INPUT = 1 << 14;
const uint8_t IV[8] = {9, 8, 7, 6, 5, 4, 3, 2};

SecretKey *ivan_subkey;

void setup()
{
    log_set_name("fuzz");
    settings.batch = 1;
    passphrase_test_set_answer("fuzz");
    std::ifstream f(std::string(SRLM_TEST_DATA) + "/decrypt/ivan.pgp", std::ios::binary);
    std::vector<uint8_t> ring((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    iobuf *a = iobuf_temp_from(ring.data(), ring.size());
    Packet pkt;
    for (;;) {
        init_packet(&pkt);
        if (parse_packet(a, &pkt)) std::abort();
        if (pkt.pkttype == PKT_SECRET_SUBKEY) break;
        free_packet(&pkt);
    }
    ivan_subkey = pkt.pkt.secret_key;
    iobuf_close(a);
}

// Ivan's subkey with the input as its enciphered secret part.
void unprotect_v4(const uint8_t *plain, size_t n, int usage)
{
    SecretKey *sk = copy_secret_key_record(nullptr, ivan_subkey);
    int npkey = pubkey_count_pkey(sk->pk.pubkey_algo);
    mpi_free(sk->skey[npkey]);
    sk->is_protected = 1;
    sk->protect.algo = CIPHER_ALGO_CAST5;
    sk->protect.usage = static_cast<uint8_t>(usage);
    std::memset(&sk->protect.s2k, 0, sizeof sk->protect.s2k);
    sk->protect.s2k.mode = 0;
    sk->protect.s2k.hash_algo = 2;
    std::memcpy(sk->protect.iv, IV, sizeof IV);

    DEK *dek = dek_new(CIPHER_ALGO_CAST5);
    hash_passphrase(dek, "fuzz", &sk->protect.s2k);
    cipher_handle c = cipher_open(CIPHER_ALGO_CAST5, MODE_CFB, 1);
    cipher_setkey(c, dek->key, static_cast<unsigned>(dek->keylen));
    cipher_setiv(c, IV);
    auto *enc = static_cast<uint8_t *>(m_alloc(n ? n : 1));
    cipher_encrypt(c, enc, plain, n);
    cipher_close(c);
    m_free(dek);
    sk->skey[npkey] = mpi_make_opaque(MPI_NULL, enc, static_cast<unsigned>(n));

    unprotect_secret_key(sk, 1);
    free_secret_key_record(sk);
}

void unprotect_packet(const uint8_t *body, size_t n)
{
    std::vector<uint8_t> pkt = {0x95, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    pkt.insert(pkt.end(), body, body + n);
    iobuf *a = iobuf_temp_from(pkt.data(), pkt.size());
    Packet p;
    init_packet(&p);
    if (!parse_packet(a, &p) && p.pkttype == PKT_SECRET_KEY) {
        // Long counts only cost time here.
        if (p.pkt.secret_key->protect.s2k.count > 96) p.pkt.secret_key->protect.s2k.count = 96;
        unprotect_secret_key(p.pkt.secret_key, 2);
    }
    free_packet(&p);
    iobuf_close(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        setup();
        ready = true;
    }
    if (!size || size > MAX_INPUT) return 0;
    switch (data[0] % 3) {
    case 0: unprotect_v4(data + 1, size - 1, 255); break;
    case 1: unprotect_v4(data + 1, size - 1, 254); break;
    default: unprotect_packet(data + 1, size - 1); break;
    }
    return 0;
}
