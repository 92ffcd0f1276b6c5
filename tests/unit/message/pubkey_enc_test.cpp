// Session keys from public-key session key packets, with the secret keys of
// the shared fixtures (Ivan's not protected, Judy's protected, "judy
// secret") in a registered secret keyring: the recovered key is the one the
// sender used (the shared README's for enc-pk-cast5-judy.pgp, facts.json's
// for the messages of tests/data/decrypt), a hidden recipient is found by
// trying each key, and packets that cannot work are refused without asking
// for a passphrase. Questions are counted by their NEED_PASSPHRASE lines.
// No error is logged while a session key is recovered.
#include "message/pubkey-enc.h"

#include "message/passphrase.h"
#include "message_testutil.h"

#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

class Keyrings : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        log_set_name("srlm");
        std::string data = SRLM_TEST_DATA;
        ASSERT_EQ(0, register_keyring((data + "/shared/keys/pubring.pgp").c_str(), 0, 0));
        ASSERT_EQ(0, register_keyring((data + "/decrypt/judy.pgp").c_str(), 0, 1));
        // A new trust database, for the preference check.
        ASSERT_EQ(0, init_trustdb(1, program_temp_dir().file("trustdb.srl").c_str()));
    }
    void TearDown() override { trustdb_test_reset(); }
};

const ::testing::Environment *const keyrings_env =
    ::testing::AddGlobalTestEnvironment(new Keyrings);

struct Recovered {
    int rc;
    int algo;
    std::string key;
    int questions;
};

// The session key of the message's first (or n-th) public-key packet,
// answering questions with `answer`.
Recovered recover(const std::string &file, const char *answer, int nth = 1)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    status_set_fd(fds[1]);
    passphrase_test_set_answer(answer);
    settings.batch = 1; // an unanswered question would end the run

    MessageReader m(read_test_data(file));
    Packet pkt;
    for (int i = 0; i < nth; i++) {
        if (i) free_packet(&pkt);
        EXPECT_EQ(m.next(&pkt, PKT_PUBKEY_ENC), 0) << file;
    }
    DEK *dek = dek_new(0);
    Recovered r{};
    unsigned errors = log_get_errorcount(0);
    r.rc = pubkey_session_key(pkt.pkt.pubkey_enc, dek);
    // Only wrong passphrases are errors ("Invalid passphrase; ...").
    if (std::string(answer) != "judy's secret") {
        EXPECT_EQ(log_get_errorcount(0), errors);
    }
    r.algo = dek->algo;
    r.key = hex(dek->key, static_cast<size_t>(dek->keylen), true);
    if (r.rc) {
        EXPECT_EQ(bytes(dek->key, dek->key + DEK_MAX_KEYLEN), bytes(DEK_MAX_KEYLEN, 0));
    }
    m_free(dek);
    free_packet(&pkt);

    passphrase_test_set_answer(nullptr);
    settings.batch = 0;
    status_set_fd(-1);
    close(fds[1]);
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    for (size_t at = 0; (at = s.find("NEED_PASSPHRASE", at)) != std::string::npos; at++)
        r.questions++;
    return r;
}

TEST(PubkeySessionKey, RecoversTheSendersKey)
{
    Recovered r = recover("shared/messages/enc-pk-cast5-judy.pgp", "judy secret");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.algo, 3);
    EXPECT_EQ(r.key, "9874afffc6da4e8bf61bce280b5e01b8");
    EXPECT_EQ(r.questions, 1);

    struct {
        const char *file;
        int questions;
        int nth;
    } cases[] = {
        {"pk-ivan-cast5.pgp", 0, 1},     {"pk-ivan-3des.pgp", 0, 1},
        {"pk-ivan-blowfish.pgp", 0, 1},  {"pk-judy-cast5.pgp", 1, 1},
        {"pk-judy-3des.pgp", 1, 1},      {"pk-judy-blowfish.pgp", 1, 1},
        {"pk-anonymous-ivan.pgp", 0, 1}, {"pk-anonymous-judy.pgp", 1, 1},
        {"pk-ken-ivan.pgp", 0, 2},       {"pk-ivan-weak-3des.pgp", 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        r = recover(std::string("decrypt/") + c.file, "judy secret", c.nth);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.algo, std::stoi(fact(c.file, "cipher")));
        EXPECT_EQ(r.key, fact(c.file, "session_key"));
        EXPECT_EQ(r.questions, c.questions);
    }
}

TEST(PubkeySessionKey, Refusals)
{
    struct {
        const char *file;
        const char *answer;
        int rc;
        int questions;
    } cases[] = {
        {"pk-ken.pgp", "judy secret", VEKERR_SECRET_KEY_NOT_AVAILABLE, 0},
        {"pk-ken-ivan.pgp", "judy secret", VEKERR_SECRET_KEY_NOT_AVAILABLE, 0},
        // A signing algorithm, for Ivan's and for Judy's (protected) key.
        {"bad-dsa-pkesk.pgp", "judy secret", VEKERR_UNUSABLE_PUBKEY_ALGO, 0},
        {"bad-dsa-pkesk-judy.pgp", "judy secret", VEKERR_UNUSABLE_PUBKEY_ALGO, 0},
        {"bad-rsa-pkesk.pgp", "judy secret", VEKERR_UNKNOWN_PUBKEY_ALGO, 0},
        {"bad-dek-checksum.pgp", "", VEKERR_WRONG_SECRET_KEY, 0},
        {"bad-old-dek.pgp", "", VEKERR_UNKNOWN_CIPHER_ALGO, 0},
        {"bad-aes-frame.pgp", "", VEKERR_UNKNOWN_CIPHER_ALGO, 0},
        {"bad-idea-frame.pgp", "", VEKERR_UNKNOWN_CIPHER_ALGO, 0},
        // Three wrong answers for Judy's key; a hidden recipient gets one
        // try per key.
        {"pk-judy-cast5.pgp", "judy's secret", VEKERR_BAD_PASSPHRASE, 3},
        {"pk-anonymous-judy.pgp", "judy's secret", VEKERR_SECRET_KEY_NOT_AVAILABLE, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        Recovered r = recover(std::string("decrypt/") + c.file, c.answer);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.questions, c.questions);
    }
}

} // namespace
