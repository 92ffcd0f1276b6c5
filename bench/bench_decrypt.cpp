// The decryption pipeline against the raw cipher: a message of SIZE MiB
// (default 256) of random data, encrypted to Ivan's ElGamal key of the
// shared fixtures with a CAST5, Blowfish and 3DES session key, is read from
// a file, its session key recovered, the encrypted packet decrypted and the
// literal data inside written to a file; in the same run, taking turns,
// this program's cipher decrypts the same number of bytes in CFB in a
// 64 KiB buffer (what bench_cipher measures). The ratio is the pipeline's
// throughput over the raw cipher's; the output's SHA-1 (OpenSSL's) must
// equal the plaintext's. Peak memory of the pipeline, run as a process of
// its own, is compared for a 1 MiB and the full-size message. Last, the
// S2K hashing with the largest count for a 24-byte key and each digest.
//
//   build/bench/bench_decrypt [--size MIB] [--runs N]
//
// Exit code 1 when an output differs, memory grows with the size, the
// ratio is below 0.85 or an S2K takes a second or more.
#include "cipher/cipher.h"
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "message/encr-data.h"
#include "message/passphrase.h"
#include "message/pubkey-enc.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace
{

constexpr size_t CHUNK = 64 * 1024;
const uint32_t IVAN_SUBKEY[2] = {0xC8120090, 0x97DDC2C7};

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void setup_keys()
{
    std::string data = SRLM_TEST_DATA;
    if (register_keyring((data + "/shared/keys/pubring.pgp").c_str(), 0, 0) ||
        register_keyring((data + "/decrypt/ivan.pgp").c_str(), 0, 1)) {
        std::fprintf(stderr, "cannot register the fixture keyrings\n");
        std::exit(2);
    }
}

// OpenSSL's SHA-1, the check of the output.
struct Sha1 {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha1() { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
    ~Sha1() { EVP_MD_CTX_free(ctx); }
    void update(const uint8_t *p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
    std::string hex()
    {
        uint8_t md[20];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        char buf[41];
        for (int i = 0; i < 20; i++)
            std::snprintf(buf + 2 * i, 3, "%02x", md[i]);
        return buf;
    }
};

// ---- making the message ----

struct Plain {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    void fill(uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            p[i] = static_cast<uint8_t>(state >> 24);
        }
    }
};

void put_mpi(std::vector<uint8_t> &out, MPI a)
{
    unsigned nbits = mpi_bit_count(a), n = 0;
    uint8_t *b = mpi_to_bytes(a, &n, nullptr);
    out.push_back(static_cast<uint8_t>(nbits >> 8));
    out.push_back(static_cast<uint8_t>(nbits));
    out.insert(out.end(), b, b + n);
    m_free(b);
}

// The session key packet for Ivan's subkey.
std::vector<uint8_t> session_packet(int algo, const uint8_t *key, unsigned keylen)
{
    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    if (get_public_key(&pk, IVAN_SUBKEY)) std::abort();
    unsigned nframe = (mpi_bit_count(pk.pkey[0]) + 7) / 8 - 1;
    std::vector<uint8_t> frame(nframe);
    frame[0] = 2;
    size_t pad = nframe - 1 - 1 - 1 - keylen - 2;
    for (size_t i = 0; i < pad; i++)
        frame[1 + i] = static_cast<uint8_t>(1 + (i * 7) % 250);
    frame[1 + pad] = 0;
    frame[2 + pad] = static_cast<uint8_t>(algo);
    std::memcpy(&frame[3 + pad], key, keylen);
    unsigned sum = 0;
    for (unsigned i = 0; i < keylen; i++)
        sum += key[i];
    frame[nframe - 2] = static_cast<uint8_t>(sum >> 8);
    frame[nframe - 1] = static_cast<uint8_t>(sum);
    MPI m = mpi_alloc(0);
    mpi_from_bytes(m, frame.data(), nframe, 0);
    MPI enc[2] = {};
    if (pubkey_encrypt(PUBKEY_ALGO_ELGAMAL_E, enc, m, pk.pkey)) std::abort();
    std::vector<uint8_t> body = {3};
    for (int w = 0; w < 2; w++)
        for (int s = 24; s >= 0; s -= 8)
            body.push_back(static_cast<uint8_t>(IVAN_SUBKEY[w] >> s));
    body.push_back(PUBKEY_ALGO_ELGAMAL_E);
    put_mpi(body, enc[0]);
    put_mpi(body, enc[1]);
    mpi_free(m);
    mpi_free(enc[0]);
    mpi_free(enc[1]);
    clear_public_key_record(&pk);
    std::vector<uint8_t> pkt = {0x85, static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size())};
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

void put32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8)
        v.push_back(static_cast<uint8_t>(x >> s));
}

// Writes the message and returns the SHA-1 of its literal data.
std::string make_message(const std::string &path, int algo, size_t size)
{
    unsigned keylen = cipher_get_keylen(algo) / 8;
    uint8_t key[24];
    for (unsigned i = 0; i < keylen; i++)
        key[i] = static_cast<uint8_t>(0x5A + 29 * i);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::vector<uint8_t> head = session_packet(algo, key, keylen);

    const char name[] = "data.bin";
    std::vector<uint8_t> literal = {0xCB, 0xFF};
    put32(literal, static_cast<uint32_t>(size + 6 + sizeof name - 1));
    literal.push_back('b');
    literal.push_back(sizeof name - 1);
    literal.insert(literal.end(), name, name + sizeof name - 1);
    put32(literal, 1078099200);
    uint8_t prefix[10] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x77, 0x88};
    head.push_back(0xC9);
    head.push_back(0xFF);
    put32(head, static_cast<uint32_t>(sizeof prefix + literal.size() + size));

    cipher_handle c = cipher_open(algo, MODE_AUTO_CFB, 1);
    cipher_setkey(c, key, keylen);
    cipher_setiv(c, nullptr);
    cipher_encrypt(c, prefix, prefix, sizeof prefix);
    cipher_sync(c);
    cipher_encrypt(c, literal.data(), literal.data(), literal.size());
    head.insert(head.end(), prefix, prefix + sizeof prefix);
    head.insert(head.end(), literal.begin(), literal.end());
    std::fwrite(head.data(), 1, head.size(), f);

    Plain gen;
    Sha1 sha;
    std::vector<uint8_t> buf(CHUNK);
    for (size_t left = size; left;) {
        size_t n = std::min(left, CHUNK);
        gen.fill(buf.data(), n);
        sha.update(buf.data(), n);
        cipher_encrypt(c, buf.data(), buf.data(), n);
        std::fwrite(buf.data(), 1, n, f);
        left -= n;
    }
    cipher_close(c);
    std::fclose(f);
    return sha.hex();
}

std::string sha1_of_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "";
    Sha1 sha;
    std::vector<uint8_t> buf(CHUNK);
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0)
        sha.update(buf.data(), n);
    std::fclose(f);
    return sha.hex();
}

// ---- the pipeline ----

// Reads the literal packet of the decrypted data and writes its data.
int write_literal(iobuf *plain, void *opaque)
{
    const char *out = static_cast<const char *>(opaque);
    Packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(plain, &pkt);
    if (rc || pkt.pkttype != PKT_LITERAL) {
        free_packet(&pkt);
        return rc ? rc : VEKERR_UNEXPECTED_DATA;
    }
    Literal *pt = pkt.pkt.literal;
    std::FILE *f = std::fopen(out, "wb");
    if (!f) return VEKERR_FILE_CREATE;
    std::vector<uint8_t> buf(CHUNK);
    while (pt->len) {
        size_t want = std::min<size_t>(pt->len, buf.size());
        int n = iobuf_read(pt->buf, buf.data(), want);
        if (n <= 0) {
            rc = VEKERR_FILE_READ;
            break;
        }
        pt->len -= static_cast<uint32_t>(n);
        if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
            rc = VEKERR_FILE_WRITE;
            break;
        }
    }
    if (std::fclose(f)) rc = VEKERR_FILE_WRITE;
    free_packet(&pkt);
    return rc;
}

int run_pipeline(const char *msg, const char *out)
{
    iobuf *in = iobuf_open(msg);
    if (!in) return VEKERR_FILE_OPEN;
    DEK *dek = nullptr;
    Packet pkt;
    init_packet(&pkt);
    int rc, result = VEKERR_GENERAL;
    while ((rc = parse_packet(in, &pkt)) != -1) {
        if (!rc && pkt.pkttype == PKT_PUBKEY_ENC && !dek) {
            dek = dek_new(0);
            if ((result = pubkey_session_key(pkt.pkt.pubkey_enc, dek))) break;
        } else if (!rc && pkt.pkttype == PKT_ENCRYPTED && dek) {
            result = decrypt_data(pkt.pkt.encrypted, dek, write_literal, const_cast<char *>(out));
        }
        free_packet(&pkt);
    }
    free_packet(&pkt);
    m_free(dek);
    iobuf_close(in);
    return result;
}

double raw_cfb(int algo, size_t size)
{
    std::vector<uint8_t> buf(CHUNK, 0x3C);
    uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    double t0 = now();
    cipher_handle c = cipher_open(algo, MODE_AUTO_CFB, 1);
    cipher_setkey(c, key, cipher_get_keylen(algo) / 8);
    cipher_setiv(c, nullptr);
    for (size_t left = size; left;) {
        size_t n = std::min(left, CHUNK);
        cipher_decrypt(c, buf.data(), buf.data(), n);
        left -= n;
    }
    cipher_close(c);
    return now() - t0;
}

// Peak resident memory (KiB) of the pipeline run as a process of its own.
long peak_rss_kib(const char *self, const std::string &msg, const std::string &out,
                  const std::string &trustdb)
{
    const char *argv[] = {self, "--pipeline", msg.c_str(), out.c_str(), trustdb.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char **>(argv), environ)) return -1;
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status))
        return -1;
    return ru.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    secmem_init(0);
    log_set_name("bench_decrypt");
    setup_keys();
    // The pipeline as a process of its own, with a trust database of its own.
    if (argc == 5 && !std::strcmp(argv[1], "--pipeline"))
        return init_trustdb(1, argv[4]) || run_pipeline(argv[2], argv[3]) ? 1 : 0;

    size_t size_mib = 256;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--size")) size_mib = std::strtoul(argv[i + 1], nullptr, 10);
        if (!std::strcmp(argv[i], "--runs")) runs = std::atoi(argv[i + 1]);
    }
    size_t size = size_mib << 20;
    char tmpl[] = "/tmp/srlm-bench-decrypt-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    std::string dir = tmpl, msg = dir + "/msg.pgp", out = dir + "/out.bin";
    // The trust database the preference check reads.
    if (init_trustdb(1, (dir + "/trustdb.srl").c_str())) return 2;
    bool ok = true;

    std::printf("decrypt pipeline, %zu MiB message, best of %d (MB/s)\n\n", size_mib, runs);
    std::printf("| cipher | pipeline | raw CFB | ratio |\n|---|---|---|---|\n");
    struct {
        const char *name;
        int algo;
    } ciphers[] = {{"CAST5", CIPHER_ALGO_CAST5},
                   {"BLOWFISH", CIPHER_ALGO_BLOWFISH},
                   {"3DES", CIPHER_ALGO_3DES}};
    for (auto &c : ciphers) {
        std::string want = make_message(msg, c.algo, size);
        double best_pipe = 1e9, best_raw = 1e9;
        for (int r = 0; r < runs; r++) {
            best_raw = std::min(best_raw, raw_cfb(c.algo, size));
            std::remove(out.c_str());
            double t0 = now();
            int rc = run_pipeline(msg.c_str(), out.c_str());
            best_pipe = std::min(best_pipe, now() - t0);
            if (rc) {
                std::printf("%s: pipeline failed: %s\n", c.name, error_string(rc));
                ok = false;
            }
        }
        if (sha1_of_file(out) != want) {
            std::printf("%s: the output differs from the plaintext\n", c.name);
            ok = false;
        }
        double ratio = best_raw / best_pipe;
        std::printf("| %s | %.1f | %.1f | %.2f |\n", c.name, size / best_pipe / 1e6,
                    size / best_raw / 1e6, ratio);
        if (ratio < 0.85) ok = false;
    }

    // Memory: the same pipeline on 1 MiB and on the full size.
    make_message(msg, CIPHER_ALGO_CAST5, 1 << 20);
    long small = peak_rss_kib(argv[0], msg, out, dir + "/child-trustdb.srl");
    make_message(msg, CIPHER_ALGO_CAST5, size);
    long large = peak_rss_kib(argv[0], msg, out, dir + "/child-trustdb.srl");
    std::printf("\npeak RSS of the pipeline: %ld KiB at 1 MiB, %ld KiB at %zu MiB\n", small, large,
                size_mib);
    if (small < 0 || large < 0 || large > small + 512) ok = false;
    finish_trustdb();
    trustdb_test_reset();
    std::filesystem::remove_all(dir);

    // S2K with the largest count (65011712 bytes a pass), two passes for a
    // 24-byte key from a 16- or 20-byte digest.
    std::printf("\nS2K mode 3, coded count 255, 3DES key (s):");
    for (int md : {DIGEST_ALGO_MD5, DIGEST_ALGO_SHA1, DIGEST_ALGO_RMD160}) {
        S2k s;
        std::memset(&s, 0, sizeof s);
        s.mode = 3;
        s.hash_algo = static_cast<uint8_t>(md);
        s.count = 255;
        DEK *dek = dek_new(CIPHER_ALGO_3DES);
        double t0 = now();
        hash_passphrase(dek, "a passphrase of some length", &s);
        double t = now() - t0;
        m_free(dek);
        std::printf(" %s %.3f", digest_id_to_name(md), t);
        if (t >= 1.0) ok = false;
    }
    std::printf("\n%s\n", ok ? "goals met" : "GOALS NOT MET");
    return ok ? 0 : 1;
}
