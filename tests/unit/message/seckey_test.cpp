// Unprotecting secret keys: Ivan's ElGamal subkey of the shared fixtures,
// protected by pgpy (usage 254, coded count 255) and by the fixture maker
// (usage 255 and 254 with every S2K mode and digest, the old form whose
// protection octet is the cipher, version 3 with each MPI enciphered on
// its own), and Judy's keys as the shared fixtures hold them. A right
// passphrase gives the secret value of the unprotected original; a wrong
// one leaves the key exactly as it was; a damaged key or a protection the
// system lacks is not asked about again. Passphrase questions are counted
// by their NEED_PASSPHRASE status lines.
#include "message/seckey-cert.h"

#include "message/passphrase.h"
#include "message_testutil.h"

#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// The secret subkey (or, with primary, the primary key) of a keyring file.
SecretKey *read_key(const std::string &file, bool primary = false)
{
    MessageReader m(read_test_data(file));
    Packet pkt;
    int type = primary ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY;
    EXPECT_EQ(m.next(&pkt, type), 0) << file;
    if (pkt.pkttype != type) return nullptr;
    SecretKey *sk = pkt.pkt.secret_key;
    pkt.pkt.generic = nullptr;
    return sk;
}

std::string secret_hex(SecretKey *sk)
{
    int npkey = pubkey_count_pkey(sk->pk.pubkey_algo);
    MPI x = sk->skey[npkey];
    if (!x || mpi_is_opaque(x) || mpi_is_protected(x)) return "";
    EXPECT_TRUE(mpi_is_secure(x));
    unsigned n = 0;
    uint8_t *b = mpi_to_secure_bytes(x, &n, nullptr);
    std::string h = hex(b, n);
    m_free(b);
    return h;
}

// Passphrase questions are answered with `answer`; the status lines on a
// pipe count them.
struct Questions {
    int fds[2];
    explicit Questions(const char *answer)
    {
        EXPECT_EQ(pipe(fds), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        status_set_fd(fds[1]);
        passphrase_test_set_answer(answer);
        settings.batch = 1; // a question not answered by the seam would end the run
    }
    ~Questions()
    {
        passphrase_test_set_answer(nullptr);
        status_set_fd(-1);
        close(fds[0]);
        close(fds[1]);
        settings.batch = 0;
    }
    int asked()
    {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        int count = 0;
        for (size_t at = 0; (at = s.find("NEED_PASSPHRASE", at)) != std::string::npos; at++)
            count++;
        return count;
    }
};

const char *const IVAN = "ivan secret";

std::string ivan_x()
{
    static std::string x = [] {
        SecretKey *sk = read_key("decrypt/ivan.pgp");
        EXPECT_EQ(unprotect_secret_key(sk, 1), 0);
        std::string h = secret_hex(sk);
        free_secret_key_record(sk);
        return h;
    }();
    return x;
}

TEST(Unprotect, RightPassphrase)
{
    const char *files[] = {
        "decrypt/pgpy-254-cast5-sha1.pgp",       "decrypt/pgpy-254-3des-md5.pgp",
        "decrypt/pgpy-254-blowfish-rmd160.pgp",  "decrypt/sec-255-cast5-s2k3-sha1.pgp",
        "decrypt/sec-255-3des-s2k1-md5.pgp",     "decrypt/sec-255-blowfish-s2k0-rmd160.pgp",
        "decrypt/sec-254-cast5-s2k3-rmd160.pgp", "decrypt/sec-254-3des-s2k0-md5.pgp",
        "decrypt/sec-old-cast5.pgp",             "decrypt/sec-old-blowfish160.pgp",
    };
    ASSERT_FALSE(ivan_x().empty());
    for (const char *f : files) {
        SCOPED_TRACE(f);
        SecretKey *sk = read_key(f);
        ASSERT_TRUE(sk);
        EXPECT_EQ(secret_key_protection(sk), sk->protect.algo);
        EXPECT_NE(secret_key_protection(sk), 0);
        Questions q(IVAN);
        EXPECT_EQ(unprotect_secret_key(sk, 0), 0);
        EXPECT_EQ(q.asked(), 1);
        EXPECT_EQ(sk->is_protected, 0);
        EXPECT_EQ(secret_key_protection(sk), 0);
        EXPECT_EQ(secret_hex(sk), ivan_x());
        // Now usable as it is.
        EXPECT_EQ(unprotect_secret_key(sk, 0), 0);
        EXPECT_EQ(q.asked(), 0);
        free_secret_key_record(sk);
    }
}

TEST(Unprotect, SharedFixtureKeys)
{
    // Judy's keys in the usage 255 form (secring.pgp) and the usage 254
    // form (judy.sec-usage254.pgp); primary DSA key and ElGamal subkey.
    for (const char *f : {"shared/keys/secring.pgp", "shared/keys/judy.sec-usage254.pgp"}) {
        for (bool primary : {true, false}) {
            SCOPED_TRACE(std::string(f) + (primary ? " primary" : " subkey"));
            MessageReader m(read_test_data(f));
            Packet pkt;
            // secring.pgp holds Ivan's keys first.
            SecretKey *sk = nullptr;
            int type = primary ? PKT_SECRET_KEY : PKT_SECRET_SUBKEY;
            while (!sk && m.next(&pkt, type) == 0) {
                if (pkt.pkt.secret_key->is_protected) {
                    sk = pkt.pkt.secret_key;
                    pkt.pkt.generic = nullptr;
                } else {
                    free_packet(&pkt);
                }
            }
            ASSERT_TRUE(sk);
            Questions q("judy secret");
            EXPECT_EQ(unprotect_secret_key(sk, 1), 0);
            EXPECT_EQ(q.asked(), 1);
            MPI all[MAX_SKEY_MPIS];
            secret_key_mpis(sk, all);
            EXPECT_EQ(pubkey_check_secret_key(sk->pk.pubkey_algo, all), 0);
            free_secret_key_record(sk);
        }
    }
}

TEST(Unprotect, WrongPassphraseLeavesTheKeyAsItWas)
{
    for (const char *f : {"decrypt/pgpy-254-cast5-sha1.pgp", "decrypt/sec-255-3des-s2k1-md5.pgp",
                          "decrypt/sec-old-cast5.pgp", "decrypt/sec-v3-cast5.key"}) {
        SCOPED_TRACE(f);
        bool v3 = std::string(f).find("v3") != std::string::npos;
        SecretKey *sk = read_key(f, v3);
        ASSERT_TRUE(sk);
        SecretKey *before = copy_secret_key_record(nullptr, sk);
        Questions q("ivan secret?");
        unsigned errors = log_get_errorcount(0);
        EXPECT_EQ(unprotect_secret_key(sk, 0), VEKERR_BAD_PASSPHRASE);
        EXPECT_EQ(q.asked(), 3);
        EXPECT_EQ(log_get_errorcount(0) - errors, 2u); // "Invalid passphrase; please try again"
        EXPECT_EQ(unprotect_secret_key(sk, 1), VEKERR_BAD_PASSPHRASE);
        EXPECT_EQ(q.asked(), 1);
        EXPECT_EQ(log_get_errorcount(0) - errors, 2u);
        // Still protected, stored IV, checksum and enciphered MPIs unchanged.
        EXPECT_EQ(sk->is_protected, 1);
        EXPECT_EQ(bytes(sk->protect.iv, sk->protect.iv + 8),
                  bytes(before->protect.iv, before->protect.iv + 8));
        EXPECT_EQ(sk->csum, before->csum);
        EXPECT_EQ(compare_secret_keys(sk, before), 0);
        int npkey = pubkey_count_pkey(sk->pk.pubkey_algo);
        unsigned n1 = 0, n2 = 0;
        uint8_t *a = mpi_to_bytes(sk->skey[npkey], &n1, nullptr);
        uint8_t *b = mpi_to_bytes(before->skey[npkey], &n2, nullptr);
        if (mpi_is_opaque(sk->skey[npkey])) {
            const void *pa = mpi_get_opaque(sk->skey[npkey], &n1);
            const void *pb = mpi_get_opaque(before->skey[npkey], &n2);
            EXPECT_EQ(bytes(static_cast<const uint8_t *>(pa), static_cast<const uint8_t *>(pa) + n1),
                      bytes(static_cast<const uint8_t *>(pb), static_cast<const uint8_t *>(pb) + n2));
        } else {
            EXPECT_TRUE(mpi_is_protected(sk->skey[npkey]));
            EXPECT_EQ(bytes(a, a + n1), bytes(b, b + n2));
        }
        m_free(a);
        m_free(b);
        // And the right passphrase still opens it.
        passphrase_test_set_answer(IVAN);
        EXPECT_EQ(unprotect_secret_key(sk, 1), 0);
        if (!v3) {
            EXPECT_EQ(secret_hex(sk), ivan_x());
        }
        free_secret_key_record(before);
        free_secret_key_record(sk);
    }
}

TEST(Unprotect, VersionThreeAndTheChecksumBug)
{
    // The same key with a checksum made the old wrong way (the bytes of the
    // bit count, 5 and 5, ORed instead of added): refused, unless the bug
    // is emulated, and then the algorithm's check of the key decides.
    struct {
        const char *file;
        unsigned emulation;
        const char *answer;
        int rc;
    } cases[] = {
        {"decrypt/sec-v3-cast5.key", 0, IVAN, 0},
        {"decrypt/sec-v3-cast5.key", EMULATE_CHECKSUM_BUG, IVAN, 0},
        {"decrypt/sec-v3-cast5-bug.key", 0, IVAN, VEKERR_BAD_PASSPHRASE},
        {"decrypt/sec-v3-cast5-bug.key", EMULATE_CHECKSUM_BUG, IVAN, 0},
        {"decrypt/sec-v3-cast5-bug.key", EMULATE_CHECKSUM_BUG, "wrong", VEKERR_BAD_PASSPHRASE},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.answer);
        SecretKey *sk = read_key(c.file, true);
        ASSERT_TRUE(sk);
        EXPECT_EQ(sk->pk.version, 3);
        settings.bug_emulation = c.emulation;
        {
            Questions q(c.answer);
            EXPECT_EQ(unprotect_secret_key(sk, 1), c.rc);
            EXPECT_EQ(q.asked(), 1);
        }
        settings.bug_emulation = 0;
        EXPECT_EQ(sk->is_protected, c.rc ? 1 : 0);
        if (!c.rc) {
            // The exponent of this key is 1285 bits long (the same y).
            EXPECT_EQ(mpi_get_nbit_info(sk->skey[3]), 1285u);
            MPI all[MAX_SKEY_MPIS];
            secret_key_mpis(sk, all);
            EXPECT_EQ(pubkey_check_secret_key(sk->pk.pubkey_algo, all), 0);
        }
        free_secret_key_record(sk);
    }
}

TEST(Unprotect, KeysThatCanNeverBeOpened)
{
    struct {
        const char *file;
        int rc;
        int questions;
    } cases[] = {
        // Decrypted right, but the value does not belong to the public key.
        {"decrypt/sec-255-damaged.pgp", VEKERR_BAD_SECRET_KEY, 1},
        {"decrypt/sec-254-damaged.pgp", VEKERR_BAD_SECRET_KEY, 1},
        // A protection cipher (AES-128) and an S2K digest (SHA-256) the
        // system does not have: nobody is asked.
        {"decrypt/sec-aes-protection.pgp", VEKERR_UNKNOWN_CIPHER_ALGO, 0},
        {"decrypt/sec-sha256-s2k.pgp", VEKERR_UNKNOWN_DIGEST_ALGO, 0},
        // A secret part of one byte: no room for the checksum.
        {"decrypt/sec-255-short.pgp", VEKERR_BAD_PASSPHRASE, 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        SecretKey *sk = read_key(c.file);
        ASSERT_TRUE(sk);
        Questions q(IVAN);
        EXPECT_EQ(unprotect_secret_key(sk, 0), c.rc);
        EXPECT_EQ(q.asked(), c.questions);
        EXPECT_EQ(sk->is_protected, 1);
        free_secret_key_record(sk);
    }
}

TEST(Unprotect, ProtectionCipherZeroIsRefused)
{
    // A packet may say "protected" and name cipher 0: no internal error,
    // no question.
    SecretKey *sk = read_key("decrypt/sec-255-cast5-s2k3-sha1.pgp");
    ASSERT_TRUE(sk);
    sk->protect.algo = 0;
    Questions q(IVAN);
    EXPECT_EQ(unprotect_secret_key(sk, 0), VEKERR_UNKNOWN_CIPHER_ALGO);
    EXPECT_EQ(q.asked(), 0);
    free_secret_key_record(sk);
}

TEST(Unprotect, UnprotectedKeysAreChecked)
{
    // Ivan's keys are not protected: their stored checksums are checked.
    SecretKey *sk = read_key("decrypt/ivan.pgp");
    ASSERT_TRUE(sk);
    EXPECT_EQ(secret_key_protection(sk), 0);
    EXPECT_EQ(unprotect_secret_key(sk, 0), 0);
    sk->csum ^= 1;
    EXPECT_EQ(unprotect_secret_key(sk, 0), VEKERR_CHECKSUM);
    free_secret_key_record(sk);
}

} // namespace
