// The rsa module against Python's `cryptography` (OpenSSL): the module,
// loaded by the registry, verifies cryptography's PKCS #1 v1.5 signatures
// (with frames from make_digest_frame and digests from the sha2 module)
// and makes the same signatures, decrypts cryptography's encryptions, and
// what it encrypts, signs and generates is checked by the independent
// script tests/data/pubkey/check_rsa_vectors.py. Broken keys, values out
// of range and operations a number's usage forbids are refused.
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "cipher/pubkey_testutil.h"
#include "keys/sig-check.h"
#include "module_testutil.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using pktest::mpi_from_hex;
using pktest::mpi_to_hex;

namespace
{

// A key of rsa_vectors.txt and the vectors that follow it.
struct rsa_vector {
    std::map<std::string, std::string> v; // MD, M, S or M, C
    int line;
};
struct rsa_key {
    std::map<std::string, std::string> k; // N, E, D, P, Q, U
    std::vector<rsa_vector> vectors;
};

std::vector<rsa_key> read_keys()
{
    std::ifstream f(pktest::data_path("rsa_vectors.txt"));
    EXPECT_TRUE(f.good());
    std::vector<rsa_key> keys;
    std::string line;
    rsa_vector cur{{}, 0};
    int number = 0;
    auto end_vector = [&]() {
        if (!cur.v.empty() && !keys.empty()) keys.back().vectors.push_back(cur);
        cur = {{}, 0};
    };
    while (std::getline(f, line)) {
        number++;
        if (!line.empty() && line[0] == '#') continue;
        if (line == "[RSA]") {
            end_vector();
            keys.push_back({});
        } else if (size_t eq = line.find(" = "); eq != std::string::npos) {
            std::string name = line.substr(0, eq), value = line.substr(eq + 3);
            if (name.size() == 1 && std::string("NEDPQU").find(name) != std::string::npos)
                keys.back().k[name] = value;
            else
                cur.v[name] = value, cur.line = cur.line ? cur.line : number;
        } else {
            end_vector();
        }
    }
    end_vector();
    return keys;
}

// The MPIs of one key, freed together.
struct key_mpis {
    MPI sk[6];
    unsigned nbits;
    explicit key_mpis(const rsa_key &key)
    {
        const char *names[6] = {"N", "E", "D", "P", "Q", "U"};
        for (int i = 0; i < 6; i++)
            sk[i] = mpi_from_hex(key.k.at(names[i]));
        nbits = mpi_bit_count(sk[0]);
    }
    ~key_mpis()
    {
        for (MPI a : sk)
            mpi_free(a);
    }
    MPI *pk() { return sk; }
};

// Upper-case hex, as in the vector files.
std::string bytes_hex(const std::string &s)
{
    std::string h = hex(reinterpret_cast<const unsigned char *>(s.data()), s.size(), true);
    for (char &c : h)
        c = static_cast<char>(std::toupper(c));
    return h;
}

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The signature frame of `message` for an RSA key of nbits bits, built as
// signature checking builds it, with `pubkey_algo` choosing the frame.
MPI frame_of(const std::string &message, int digest_algo, unsigned nbits, int pubkey_algo = 1)
{
    md_handle md = md_new(digest_algo, 0);
    md_write(md, reinterpret_cast<const unsigned char *>(message.data()), message.size());
    md_finish(md);
    MPI frame = make_digest_frame(pubkey_algo, md, digest_algo, nbits);
    md_release(md);
    return frame;
}

class RsaModule : public testing::Test
{
  protected:
    void SetUp() override
    {
        modtest::load_modules();
        if (pubkey_check_usage(PUBKEY_ALGO_RSA, 0)) GTEST_FAIL() << "the rsa module did not load";
    }
    static const std::vector<rsa_key> &keys()
    {
        static std::vector<rsa_key> k = read_keys();
        return k;
    }
};

TEST_F(RsaModule, RegistersThreeNumbers)
{
    struct {
        int algo;
        const char *name;
        int sign_rc, encrypt_rc;
    } cases[] = {
        {1, "RSA", 0, 0},
        {2, "RSA-E", VEKERR_UNUSABLE_PUBKEY_ALGO, 0},
        {3, "RSA-S", 0, VEKERR_UNUSABLE_PUBKEY_ALGO},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(pubkey_id_to_name(c.algo), c.name);
        EXPECT_EQ(pubkey_name_to_id(c.name), c.algo);
        EXPECT_EQ(pubkey_check_usage(c.algo, PUBKEY_USAGE_SIG), c.sign_rc) << c.name;
        EXPECT_EQ(pubkey_check_usage(c.algo, PUBKEY_USAGE_ENC), c.encrypt_rc) << c.name;
        EXPECT_EQ(pubkey_count_pkey(c.algo), 2);
        EXPECT_EQ(pubkey_count_skey(c.algo), 6);
        EXPECT_EQ(pubkey_count_sig(c.algo), 1);
        EXPECT_EQ(pubkey_count_enc(c.algo), 1);
    }
    EXPECT_EQ(pubkey_name_to_id("rsa-s"), 3);
}

TEST_F(RsaModule, VectorFileIsComplete)
{
    std::map<unsigned, int> sizes;
    int sigs = 0, encs = 0;
    for (const auto &key : keys()) {
        key_mpis m(key);
        sizes[m.nbits]++;
        for (const auto &v : key.vectors)
            (v.v.count("S") ? sigs : encs)++;
    }
    EXPECT_EQ(sizes, (std::map<unsigned, int>{{1024, 1}, {2048, 2}, {3072, 1}, {4096, 1}, {8192, 1}}));
    EXPECT_EQ(sigs, 4 * 6 + 2 * 2);
    EXPECT_EQ(encs, 4 * 2 + 2);
}

// cryptography's signatures verify, under RSA and RSA-S; PKCS #1 v1.5 is
// deterministic, so signing the same frame gives the same signature.
TEST_F(RsaModule, SignaturesOfCryptographyVerifyAndAreReproduced)
{
    for (const auto &key : keys()) {
        key_mpis m(key);
        for (const auto &vec : key.vectors) {
            if (!vec.v.count("S")) continue;
            SCOPED_TRACE("rsa_vectors.txt:" + std::to_string(vec.line));
            int md = std::stoi(vec.v.at("MD"), nullptr, 16);
            MPI frame = frame_of(unhex(vec.v.at("M")), md, m.nbits);
            ASSERT_NE(frame, nullptr);
            MPI sig = mpi_from_hex(vec.v.at("S"));
            EXPECT_EQ(pubkey_verify(1, frame, &sig, m.pk(), nullptr, nullptr), 0);
            EXPECT_EQ(pubkey_verify(3, frame, &sig, m.pk(), nullptr, nullptr), 0);
            EXPECT_EQ(pubkey_verify(2, frame, &sig, m.pk(), nullptr, nullptr),
                      VEKERR_UNUSABLE_PUBKEY_ALGO);
            for (int algo : {1, 3}) {
                MPI mine[1] = {};
                ASSERT_EQ(pubkey_sign(algo, mine, frame, m.sk), 0);
                EXPECT_EQ(mpi_to_hex(mine[0]), mpi_to_hex(sig));
                mpi_free(mine[0]);
            }
            MPI mine[1] = {};
            EXPECT_EQ(pubkey_sign(2, mine, frame, m.sk), VEKERR_UNUSABLE_PUBKEY_ALGO);
            EXPECT_EQ(mine[0], nullptr);
            mpi_free(sig);
            mpi_free(frame);
        }
    }
}

TEST_F(RsaModule, AlteredSignaturesAndFramesFail)
{
    const rsa_key &key = keys()[1]; // 2048 bits
    key_mpis m(key);
    const rsa_vector *vec = nullptr;
    for (const auto &v : key.vectors)
        if (v.v.count("S") && std::stoi(v.v.at("MD"), nullptr, 16) == 8) vec = &v;
    ASSERT_NE(vec, nullptr);
    std::string msg = unhex(vec->v.at("M"));
    MPI frame = frame_of(msg, 8, m.nbits);
    MPI good = mpi_from_hex(vec->v.at("S"));
    ASSERT_EQ(pubkey_verify(1, frame, &good, m.pk(), nullptr, nullptr), 0);

    MPI plus1 = mpi_alloc(0), plusn = mpi_alloc(0), zero = mpi_alloc(0);
    mpi_add_ui(plus1, good, 1);
    mpi_add(plusn, good, m.sk[0]); // the same value modulo n, but out of range
    for (MPI s : {plus1, plusn, zero, m.sk[0]})
        EXPECT_EQ(pubkey_verify(1, frame, &s, m.pk(), nullptr, nullptr), VEKERR_BAD_SIGNATURE);

    // Another message, another digest, and the frame with the digest's number
    // as its second byte (the frame of the other algorithms).
    MPI other = frame_of(msg + "x", 8, m.nbits);
    MPI other_md = frame_of(msg, 10, m.nbits);
    MPI elg_frame = frame_of(msg, 8, m.nbits, PUBKEY_ALGO_ELGAMAL);
    for (MPI f : {other, other_md, elg_frame})
        EXPECT_EQ(pubkey_verify(1, f, &good, m.pk(), nullptr, nullptr), VEKERR_BAD_SIGNATURE);
    // cryptography's signature is on the frame with block type 1.
    unsigned n;
    unsigned char *b = mpi_to_bytes(frame, &n, nullptr);
    EXPECT_EQ(n, m.nbits / 8 - 1);
    EXPECT_EQ(b[0], 1);
    m_free(b);
    for (MPI a : {frame, good, plus1, plusn, zero, other, other_md, elg_frame})
        mpi_free(a);
}

// cryptography's encryptions decrypt to a PKCS #1 v1.5 block of type 2:
// 02, at least eight nonzero bytes, 00, the message; in secure memory.
TEST_F(RsaModule, EncryptionsOfCryptographyDecrypt)
{
    for (const auto &key : keys()) {
        key_mpis m(key);
        for (const auto &vec : key.vectors) {
            if (!vec.v.count("C")) continue;
            SCOPED_TRACE("rsa_vectors.txt:" + std::to_string(vec.line));
            MPI c = mpi_from_hex(vec.v.at("C"));
            for (int algo : {1, 2}) {
                MPI plain = nullptr;
                ASSERT_EQ(pubkey_decrypt(algo, &plain, &c, m.sk), 0);
                EXPECT_TRUE(mpi_is_secure(plain));
                unsigned n;
                unsigned char *b = mpi_to_bytes(plain, &n, nullptr);
                std::string block(reinterpret_cast<char *>(b), n);
                m_free(b);
                mpi_free(plain);
                ASSERT_EQ(block.size(), (m.nbits + 7) / 8 - 1);
                EXPECT_EQ(block[0], 2);
                size_t zero = block.find('\0', 1);
                ASSERT_NE(zero, std::string::npos);
                EXPECT_GE(zero, 9u);
                EXPECT_EQ(bytes_hex(block.substr(zero + 1)), vec.v.at("M"));
            }
            MPI plain = nullptr;
            EXPECT_EQ(pubkey_decrypt(3, &plain, &c, m.sk), VEKERR_UNUSABLE_PUBKEY_ALGO);
            EXPECT_EQ(plain, nullptr);
            MPI big = mpi_alloc(0);
            mpi_add(big, c, m.sk[0]);
            EXPECT_EQ(pubkey_decrypt(1, &plain, &big, m.sk), VEKERR_BAD_MPI);
            mpi_free(big);
            mpi_free(c);
        }
    }
}

// The frame of an encrypted session key: 02, nonzero padding, 00, message.
MPI session_frame(const std::string &message, unsigned nbits)
{
    size_t k = (nbits + 7) / 8;
    std::string block = std::string(1, '\2');
    for (size_t i = 0; block.size() < k - 2 - message.size(); i++)
        block += static_cast<char>(1 + i % 255);
    block += std::string(1, '\0') + message;
    MPI a = mpi_alloc(static_cast<unsigned>(k / 4 + 1));
    mpi_from_bytes(a, reinterpret_cast<const unsigned char *>(block.data()),
                   static_cast<unsigned>(block.size()), 0);
    mpi_normalise(a);
    return a;
}

void write_key(std::FILE *f, MPI *sk)
{
    std::fprintf(f, "\n[RSA]\n");
    pktest::write_values(f, {{"N", sk[0]}, {"E", sk[1]}, {"D", sk[2]}, {"P", sk[3]},
                             {"Q", sk[4]}, {"U", sk[5]}});
}

// Signs one message with each digest and encrypts one session frame, for
// the checker.
void write_outputs(std::FILE *f, MPI *sk, const std::string &tag)
{
    unsigned nbits = mpi_bit_count(sk[0]);
    for (int md : {2, 8, 9, 10, 11}) {
        std::string msg = "signed by the rsa module: " + tag + " " + std::to_string(md);
        MPI frame = frame_of(msg, md, nbits);
        MPI sig[1] = {};
        ASSERT_EQ(pubkey_sign(1, sig, frame, sk), 0);
        std::fprintf(f, "\nMD = %02X\nM = %s\n", md, bytes_hex(msg).c_str());
        pktest::write_values(f, {{"S", sig[0]}});
        mpi_free(sig[0]);
        mpi_free(frame);
    }
    std::string msg = "session key for " + tag;
    MPI frame = session_frame(msg, nbits);
    MPI c[1] = {};
    ASSERT_EQ(pubkey_encrypt(1, c, frame, sk), 0);
    std::fprintf(f, "\nM = %s\n", bytes_hex(msg).c_str());
    pktest::write_values(f, {{"C", c[0]}});
    MPI c2[1] = {};
    EXPECT_EQ(pubkey_encrypt(3, c2, frame, sk), VEKERR_UNUSABLE_PUBKEY_ALGO);
    mpi_free(c[0]);
    mpi_free(frame);
}

std::string run_rsa_checker(const std::string &path, int *rc)
{
    std::string cmd =
        "/usr/bin/python3 " + pktest::data_path("check_rsa_vectors.py") + " '" + path + "' 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    std::string report;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p))
        report += buf;
    int status = p ? pclose(p) : -1;
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return report;
}

// What the module signs, encrypts and generates, for every key of the
// vector file and for two keys of its own, passes cryptography's checks.
TEST_F(RsaModule, OutputsPassTheIndependentChecker)
{
    char path[] = "/tmp/srlm-rsa-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::FILE *f = fdopen(fd, "w");
    for (const auto &key : keys()) {
        key_mpis m(key);
        write_key(f, m.sk);
        write_outputs(f, m.sk, std::to_string(m.nbits));
    }
    for (unsigned bits : {1024u, 2048u}) {
        MPI sk[6] = {};
        ASSERT_EQ(pubkey_generate(1, bits, sk, nullptr), 0);
        EXPECT_EQ(mpi_bit_count(sk[0]), bits);
        EXPECT_LT(mpi_cmp(sk[3], sk[4]), 0);
        EXPECT_EQ(pubkey_check_secret_key(1, sk), 0);
        write_key(f, sk);
        write_outputs(f, sk, "generated " + std::to_string(bits));
        for (MPI a : sk)
            mpi_free(a);
    }
    std::fclose(f);
    int rc;
    std::string report = run_rsa_checker(path, &rc);
    EXPECT_EQ(rc, 0) << report;
    EXPECT_NE(report.find("8 keys, 48 vectors, 0 failed"), std::string::npos) << report;

    // The checker is no yes-man: a signature of another message fails it.
    std::ofstream bad(path, std::ios::app);
    const rsa_key &k = keys()[0];
    bad << "\n[RSA]\n";
    for (const char *name : {"N", "E", "D", "P", "Q", "U"})
        bad << name << " = " << k.k.at(name) << "\n";
    bad << "\nMD = 08\nM = 00\nS = " << keys()[0].vectors[2].v.at("S") << "\n";
    bad.close();
    report = run_rsa_checker(path, &rc);
    EXPECT_EQ(rc, 1) << report;
    unlink(path);
}

TEST_F(RsaModule, InconsistentSecretKeysAreRefused)
{
    const rsa_key &key = keys()[1];
    key_mpis m(key);
    EXPECT_EQ(pubkey_check_secret_key(1, m.sk), 0);
    MPI frame = frame_of("message", 8, m.nbits);
    // Each secret value altered in turn: the check refuses the key, and a
    // signature with it is refused rather than handed out wrong.
    for (int i : {0, 2, 3, 4, 5}) {
        SCOPED_TRACE("value " + std::to_string(i));
        MPI saved = m.sk[i];
        m.sk[i] = mpi_alloc(0);
        mpi_add_ui(m.sk[i], saved, 2);
        EXPECT_EQ(pubkey_check_secret_key(1, m.sk), VEKERR_BAD_SECRET_KEY);
        if (i) {
            MPI sig[1] = {};
            EXPECT_EQ(pubkey_sign(1, sig, frame, m.sk), VEKERR_BAD_SECRET_KEY);
            EXPECT_EQ(sig[0], nullptr);
        }
        mpi_free(m.sk[i]);
        m.sk[i] = saved;
    }
    mpi_free(frame);
}

// Public keys the module does not work with: sizes outside 1024 to 8192
// bits, an even modulus, exponents that are even, 1 or not below n; and
// values to encrypt outside (0, n).
TEST_F(RsaModule, UnusablePublicKeysAndValuesAreRefused)
{
    key_mpis m(keys()[1]);
    auto odd_of_bits = [](unsigned bits) {
        MPI a = mpi_alloc(0);
        mpi_set_bit(a, bits - 1);
        mpi_set_bit(a, 0);
        return a;
    };
    MPI small = odd_of_bits(1023), large = odd_of_bits(8193), ok1024 = odd_of_bits(1024);
    MPI even = mpi_alloc(0);
    mpi_sub_ui(even, m.sk[0], 1);
    MPI e1 = mpi_new_ui(1), e2 = mpi_new_ui(65536), e_big = mpi_dup(m.sk[0]);
    MPI sig = mpi_new_ui(12345), frame = mpi_new_ui(777);
    struct {
        MPI n, e;
        int rc;
    } cases[] = {
        {small, m.sk[1], VEKERR_BAD_PUBLIC_KEY}, {large, m.sk[1], VEKERR_BAD_PUBLIC_KEY},
        {even, m.sk[1], VEKERR_BAD_PUBLIC_KEY},  {m.sk[0], e1, VEKERR_BAD_PUBLIC_KEY},
        {m.sk[0], e2, VEKERR_BAD_PUBLIC_KEY},    {m.sk[0], e_big, VEKERR_BAD_PUBLIC_KEY},
        {ok1024, m.sk[1], VEKERR_BAD_SIGNATURE},
    };
    for (const auto &c : cases) {
        MPI pk[2] = {c.n, c.e};
        EXPECT_EQ(pubkey_verify(1, frame, &sig, pk, nullptr, nullptr), c.rc);
        MPI out[1] = {};
        int erc = pubkey_encrypt(1, out, frame, pk);
        EXPECT_EQ(erc, c.rc == VEKERR_BAD_SIGNATURE ? 0 : c.rc);
        mpi_free(out[0]);
    }
    MPI zero = mpi_alloc(0);
    for (MPI data : {zero, m.sk[0]}) {
        MPI out[1] = {};
        EXPECT_EQ(pubkey_encrypt(1, out, data, m.pk()), VEKERR_BAD_MPI);
        EXPECT_EQ(pubkey_sign(1, out, data, m.sk), VEKERR_BAD_MPI);
        EXPECT_EQ(out[0], nullptr);
    }
    MPI sk_small[6] = {small, m.sk[1], m.sk[2], m.sk[3], m.sk[4], m.sk[5]};
    EXPECT_EQ(pubkey_check_secret_key(1, sk_small), VEKERR_BAD_SECRET_KEY);
    MPI skey[6] = {};
    EXPECT_EQ(pubkey_generate(1, 1000, skey, nullptr), VEKERR_INVALID_ARGUMENT);
    EXPECT_EQ(pubkey_generate(1, 8200, skey, nullptr), VEKERR_INVALID_ARGUMENT);
    EXPECT_EQ(pubkey_nbits(1, m.pk()), 2048u);
    for (MPI a : {small, large, ok1024, even, e1, e2, e_big, sig, frame, zero})
        mpi_free(a);
}

} // namespace
