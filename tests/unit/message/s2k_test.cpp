// String-to-key hashing: the known answers of tests/data/decrypt/s2k-vectors.txt
// (made with hashlib, see scripts/fixtures/make_decrypt.py) for the simple,
// salted and iterated modes with every digest and key length, the 3DES key
// of the shared passphrase message (from the fixture's README, found by
// independent implementations), the count decoding, the checks made before
// anybody is asked, and the passphrase request itself.
#include "message/passphrase.h"

#include "message_testutil.h"

#include "cipher/cipher.h"
#include "cipher/md.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <unistd.h>

namespace
{

// A cipher with the key length of each vector.
int cipher_for_keylen(int keylen)
{
    switch (keylen) {
    case 16: return CIPHER_ALGO_CAST5;
    case 20: return CIPHER_ALGO_BLOWFISH160;
    case 24: return CIPHER_ALGO_3DES;
    default: ADD_FAILURE() << keylen; return 0;
    }
}

S2k make_s2k(int mode, int hash, const bytes &salt, unsigned count)
{
    S2k s;
    std::memset(&s, 0, sizeof s);
    s.mode = static_cast<uint8_t>(mode);
    s.hash_algo = static_cast<uint8_t>(hash);
    if (!salt.empty()) std::memcpy(s.salt, salt.data(), 8);
    s.count = count;
    return s;
}

std::string derive(int cipher, const std::string &pw, const S2k &s)
{
    DEK *dek = dek_new(cipher);
    hash_passphrase(dek, pw.c_str(), &s);
    std::string key = hex(dek->key, static_cast<size_t>(dek->keylen), true);
    EXPECT_TRUE(m_is_secure(dek));
    m_free(dek);
    return key;
}

TEST(S2k, KnownAnswers)
{
    bytes file = read_test_data("decrypt/s2k-vectors.txt");
    std::istringstream in(std::string(file.begin(), file.end()));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        int mode, hash, keylen;
        unsigned count;
        std::string salt, pw, key;
        f >> mode >> hash >> salt >> count >> keylen >> pw >> key;
        bytes pwb = pw == "-" ? bytes() : unhex(pw);
        SCOPED_TRACE(line);
        S2k s = make_s2k(mode, hash, salt == "-" ? bytes() : unhex(salt), count);
        EXPECT_EQ(derive(cipher_for_keylen(keylen), std::string(pwb.begin(), pwb.end()), s), key);
        n++;
    }
    EXPECT_GE(n, 15);
}

TEST(S2k, SharedFixtureKey)
{
    // enc-sk-s2k3-sha1-3des.pgp: "open sesame", SHA-1, coded count 96.
    S2k s = make_s2k(3, DIGEST_ALGO_SHA1, unhex("b9768c097d7231af"), 96);
    EXPECT_EQ(derive(CIPHER_ALGO_3DES, "open sesame", s),
              "55ff456fdf260e7f3a4ddd77414a535436c58139b906851c");
}

TEST(S2k, CountDecoding)
{
    struct {
        uint32_t coded, bytes;
    } cases[] = {{0, 1024}, {96, 65536}, {255, 65011712}, {17, 17 << 7}, {0x1ff, 65011712}};
    for (auto &c : cases)
        EXPECT_EQ(s2k_decode_count(c.coded), c.bytes) << c.coded;
}

TEST(S2k, UnusableSpecifiersAreRefusedBeforeAsking)
{
    struct {
        int cipher, mode, hash, rc;
    } cases[] = {
        {CIPHER_ALGO_CAST5, 3, DIGEST_ALGO_SHA1, 0},
        {CIPHER_ALGO_3DES, 0, DIGEST_ALGO_MD5, 0},
        {9, 3, 8, VEKERR_UNKNOWN_CIPHER_ALGO},          // AES-256, SHA-256
        {CIPHER_ALGO_CAST5, 3, 8, VEKERR_UNKNOWN_DIGEST_ALGO}, // SHA-256
        {CIPHER_ALGO_CAST5, 3, 0, VEKERR_UNKNOWN_DIGEST_ALGO},
        {CIPHER_ALGO_CAST5, 2, DIGEST_ALGO_SHA1, VEKERR_NOT_SUPPORTED},
        {CIPHER_ALGO_CAST5, 101, DIGEST_ALGO_SHA1, VEKERR_NOT_SUPPORTED},
        {0, 1, DIGEST_ALGO_SHA1, VEKERR_UNKNOWN_CIPHER_ALGO},
    };
    for (auto &c : cases) {
        S2k s = make_s2k(c.mode, c.hash, bytes(8, 1), 96);
        EXPECT_EQ(check_passphrase_s2k(c.cipher, &s), c.rc) << c.cipher << "/" << c.mode;
        // In batch mode asking would end the program: the error comes first.
        int batch = settings.batch;
        settings.batch = 1;
        DEK *dek = reinterpret_cast<DEK *>(1);
        if (c.rc) {
            EXPECT_EQ(passphrase_to_key(&dek, nullptr, 0, c.cipher, &s), c.rc);
            EXPECT_EQ(dek, nullptr);
        }
        settings.batch = batch;
    }
    // No specifier: the simple S2K with the configured digest.
    EXPECT_EQ(check_passphrase_s2k(CIPHER_ALGO_BLOWFISH, nullptr), 0);
    int digest = settings.s2k_digest_algo;
    settings.s2k_digest_algo = 8;
    EXPECT_EQ(check_passphrase_s2k(CIPHER_ALGO_BLOWFISH, nullptr), VEKERR_UNKNOWN_DIGEST_ALGO);
    settings.s2k_digest_algo = digest;
}

// Reads what a status descriptor received.
std::string drain(int fd)
{
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST(Passphrase, RequestHashesTheAnswerAndAnnouncesTheKey)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    status_set_fd(fds[1]);
    int batch = settings.batch;
    settings.batch = 1; // nobody to show the key to; the answer comes from the seam
    passphrase_test_set_answer("open sesame");

    S2k s = make_s2k(3, DIGEST_ALGO_SHA1, unhex("b9768c097d7231af"), 96);
    DEK *dek = nullptr;
    // A subkey (and its primary key), a primary key, a message.
    uint32_t subkey[4] = {0xD787D9DA, 0x4477BF9E, 0xC90FB4AC, 0x88E894C8};
    uint32_t primary[4] = {0xC90FB4AC, 0x88E894C8, 0, 0};
    ASSERT_EQ(passphrase_to_key(&dek, subkey, 16, CIPHER_ALGO_3DES, &s), 0);
    EXPECT_EQ(hex(dek->key, 24, true), "55ff456fdf260e7f3a4ddd77414a535436c58139b906851c");
    EXPECT_EQ(dek->algo, CIPHER_ALGO_3DES);
    EXPECT_EQ(dek->keylen, 24);
    EXPECT_TRUE(m_is_secure(dek));
    m_free(dek);
    ASSERT_EQ(passphrase_to_key(&dek, primary, 17, CIPHER_ALGO_CAST5, nullptr), 0);
    // The simple S2K with RIPEMD-160 (the default digest setting; hashlib).
    EXPECT_EQ(hex(dek->key, 16, true), "bdb2bba6ec93bd566dc1181cadbc9217");
    m_free(dek);
    ASSERT_EQ(passphrase_to_key(&dek, nullptr, 0, CIPHER_ALGO_CAST5, &s), 0);
    m_free(dek);

    passphrase_test_set_answer(nullptr);
    settings.batch = batch;
    status_set_fd(-1);
    close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "[SARLO:] NEED_PASSPHRASE D787D9DA4477BF9E C90FB4AC88E894C8\n"
                             "[SARLO:] NEED_PASSPHRASE C90FB4AC88E894C8\n");
    close(fds[0]);
}

} // namespace
