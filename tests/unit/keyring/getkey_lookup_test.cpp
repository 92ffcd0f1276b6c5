// Key lookup against the fixture keyrings: every name form, the choice of
// primary key or subkey, the expiry taken from self-signatures, the three
// caches and their limits, the user-id texts, the secret-key lookups and
// the walk over all secret keys.
//
// Key ids, fingerprints and dates below are the facts of the fixture sets
// (tests/data/keys/README.md, tests/data/shared/README.md, and for
// tests/data/getkey the fingerprints sq reports).
#include "testutil.h"

#include "keyring/getkey.h"

#include "keyring/ringedit.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string data_file(const std::string &rel)
{
    return test_data_path(rel);
}

// A scratch public keyring, empty at the start.
std::string temp_ring_path()
{
    return program_temp_dir().file("extra.pgp");
}

// The keyrings every test of this program sees: registered once, as the
// program itself registers its keyrings at start-up. The last public one
// is a scratch keyring that starts empty.
class Keyrings : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        log_set_name("srlm");
        write_file(temp_ring_path(), bytes{});
        register_test_keyrings({data_file("keys/pubring.pgp"), data_file("shared/keys/pubring.pgp"),
                                data_file("keys/v3-rsa-oscar.pgp"), data_file("getkey/jx7.pgp"),
                                data_file("getkey/expiry.pgp"), temp_ring_path()},
                               0);
        register_test_keyrings(
            {data_file("keys/secring.pgp"), data_file("shared/keys/secring.pgp")}, 1);
    }
};

const ::testing::Environment *const keyrings_env =
    ::testing::AddGlobalTestEnvironment(new Keyrings);

struct KeyId {
    uint32_t w[2];
};

KeyId kid(const char *hex16)
{
    KeyId k;
    char a[9] = {}, b[9] = {};
    std::memcpy(a, hex16, 8);
    std::memcpy(b, hex16 + 8, 8);
    k.w[0] = static_cast<uint32_t>(std::strtoul(a, nullptr, 16));
    k.w[1] = static_cast<uint32_t>(std::strtoul(b, nullptr, 16));
    return k;
}

std::string hex_keyid(PublicKey *pk)
{
    uint32_t k[2];
    keyid_of_public_key(pk, k);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(k[0]),
                  static_cast<unsigned long>(k[1]));
    return buf;
}

std::string hex_keyid(SecretKey *sk)
{
    uint32_t k[2];
    keyid_of_secret_key(sk, k);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(k[0]),
                  static_cast<unsigned long>(k[1]));
    return buf;
}

PublicKey *new_pk()
{
    return static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
}

SecretKey *new_sk()
{
    return static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
}

template <typename F> std::string stderr_of(F f)
{
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

class Lookup : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        getkey_test_reset();
        settings.verbose = 0;
        settings.debug = 0;
        settings.default_key = nullptr;
        log_get_errorcount(1);
    }
    void TearDown() override
    {
        settings.verbose = 0;
        settings.debug = 0;
        settings.default_key = nullptr;
    }
};

const char *ALICE = "1FE21B92D7EE7BD6";
const char *ALICE_SUB1 = "B493A935DC45FA1B"; // ELG-E 1024, revoked
const char *ALICE_SUB2 = "2C1BCE9D2E668835"; // ELG-E 2048
const char *BOB = "5AA0D0EE4F58F71F";
const char *CAROL = "EF1055E3A5B487DF";
const char *CAROL_SUB = "337856D1D07A1790"; // ELG (20)
const char *DAVE = "E532A0380379FF9F";
const char *MALLORY = "C6457827CA3DCD56";
const char *IVAN = "389F5391D46EFDD2";
const char *IVAN_SUB = "C812009097DDC2C7";
const char *JUDY = "C90FB4AC88E894C8";
const char *OSCAR = "A3C4613928DBAC91";
const char *T1 = "0BC7DE3F8A47EC40"; // Test <jx7>
const char *T2 = "60980F7973351598"; // Test <JX7>

TEST_F(Lookup, ByNameInEveryForm)
{
    const struct {
        const char *name;
        const char *want; // key id handed out, or null
        int rc;
    } cases[] = {
        {"0xD7EE7BD6", ALICE, 0},
        {"D7EE7BD6", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND}, // text, not a key id
        {"1FE21B92D7EE7BD6", ALICE, 0},
        {"01FE21B92D7EE7BD6", ALICE, 0},
        {"0x4F58F71F", BOB, 0},
        // A subkey's id or fingerprint by name gives its primary key.
        {"0x2C1BCE9D2E668835", ALICE, 0},
        {"0x036B0054B11702F2A54E1A3A337856D1D07A1790", CAROL, 0},
        {"385DAFCA9716C463A6CC35C7EF1055E3A5B487DF", CAROL, 0},
        {"0385DAFCA9716C463A6CC35C7EF1055E3A5B487DF", CAROL, 0},
        {"57086EE26E7289234C304B8BE2A5E659", OSCAR, 0}, // v3 RSA, MD5 fingerprint
        {"<bob@example.org>", BOB, 0},
        {"=Bob Old <bob@old.example.org>", BOB, 0},
        {"=Bob Old", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"@work.example", ALICE, 0},
        {"carol", CAROL, 0},
        {"*DAVE EXAMPLE", DAVE, 0},
        {"  ivan", IVAN, 0},
        {"0xC812009097DDC2C7", IVAN, 0},
        {"<judy@example.net>", JUDY, 0},
        {".org", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"nobody at all", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"0x12345678", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"0xDD013A093B40E429621FBF6F1FE21B92D7EE7BD7", nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"12345678abc", nullptr, VEKERR_MALFORMED_USER_ID},
        {"", nullptr, VEKERR_MALFORMED_USER_ID},
        {"#1", nullptr, VEKERR_MALFORMED_USER_ID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        PublicKey *pk = new_pk();
        int rc = get_public_key_by_name(nullptr, pk, c.name, nullptr);
        EXPECT_EQ(rc, c.rc);
        if (c.want && !rc) {
            EXPECT_EQ(hex_keyid(pk), c.want);
        }
        free_public_key_record(pk);
    }
}

TEST_F(Lookup, NameHashOfTheUserIdFound)
{
    // RIPEMD-160 of "Alice Example <alice@example.org>", by the pure-Python
    // digest of scripts/fixtures/rmd160.py.
    const uint8_t want[20] = {0x4a, 0x80, 0xc3, 0x1b, 0x2e, 0x76, 0xee, 0x98, 0x55, 0x64,
                              0x67, 0xc4, 0xf5, 0x14, 0x78, 0x6a, 0x02, 0xeb, 0xd7, 0x9e};
    PublicKey *pk = new_pk();
    ASSERT_EQ(0, get_public_key_by_name(nullptr, pk, "<alice@example.org>", nullptr));
    ASSERT_NE(pk->namehash, nullptr);
    EXPECT_EQ(0, std::memcmp(pk->namehash, want, 20));
    free_public_key_record(pk);

    // Found by key id: no user id was involved.
    pk = new_pk();
    ASSERT_EQ(0, get_public_key_by_name(nullptr, pk, "0xD7EE7BD6", nullptr));
    EXPECT_EQ(pk->namehash, nullptr);
    free_public_key_record(pk);
}

// Runs a search by name to its end; the key ids handed out in order.
std::vector<std::string> all_matches(const char *name)
{
    std::vector<std::string> out;
    LookupContext *ctx = nullptr;
    PublicKey *pk = new_pk();
    KeyblockNode *kb = nullptr;
    int rc = get_public_key_by_name(&ctx, pk, name, &kb);
    while (!rc) {
        out.push_back(hex_keyid(pk));
        // The keyblock handed over is the one of the key.
        EXPECT_EQ(hex_keyid(kb->pkt->pkt.public_key), out.back());
        kbnode_release_all(kb);
        kb = nullptr;
        free_public_key_record(pk);
        pk = new_pk();
        rc = get_public_key_next(ctx, pk, &kb);
    }
    EXPECT_EQ(rc, VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(kb, nullptr);
    free_public_key_record(pk);
    get_public_key_end(ctx);
    return out;
}

TEST_F(Lookup, SearchGoesOnThroughEveryMatchingKeyblock)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(all_matches("@example.org"), (V{ALICE, BOB, CAROL, DAVE}));
    EXPECT_EQ(all_matches("@example.net"), (V{IVAN, JUDY, "5B6504F05A763B61"}));
    // Mail addresses of different case, as the edge cases of the name
    // forms ask.
    EXPECT_EQ(all_matches("<jx7>"), (V{T1}));
    EXPECT_EQ(all_matches("<JX7>"), (V{T2}));
    EXPECT_EQ(all_matches("@X7"), (V{T1, T2}));
    EXPECT_EQ(all_matches("=Test"), (V{}));
    EXPECT_EQ(all_matches("test <"), (V{T1, T2}));
    EXPECT_EQ(all_matches(".example.org"), (V{}));
    get_public_key_end(nullptr);
}

TEST_F(Lookup, ByKeyIdGivesTheKeyItself)
{
    const struct {
        const char *keyid;
        int algo;
        uint32_t created;
    } cases[] = {
        {ALICE, 17, 1105347600},    {ALICE_SUB2, 16, 1117616400}, {CAROL_SUB, 20, 1109667600},
        {IVAN_SUB, 16, 1073725200}, {OSCAR, 1, 830952000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyid);
        KeyId k = kid(c.keyid);
        PublicKey *pk = new_pk();
        ASSERT_EQ(0, get_public_key(pk, k.w));
        EXPECT_EQ(hex_keyid(pk), c.keyid);
        EXPECT_EQ(pk->pubkey_algo, c.algo);
        EXPECT_EQ(pk->timestamp, c.created);
        free_public_key_record(pk);
    }
    KeyId m = kid(MALLORY);
    EXPECT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
    KeyId a = kid(ALICE);
    EXPECT_EQ(get_public_key(nullptr, a.w), 0);
}

TEST_F(Lookup, ByFingerprint)
{
    const uint8_t alice_sub2[20] = {0x35, 0xA8, 0x11, 0x2C, 0xCA, 0x66, 0xF2, 0x8C, 0x75, 0x52,
                                    0xEE, 0x8A, 0x2C, 0x1B, 0xCE, 0x9D, 0x2E, 0x66, 0x88, 0x35};
    const uint8_t oscar[16] = {0x57, 0x08, 0x6E, 0xE2, 0x6E, 0x72, 0x89, 0x23,
                               0x4C, 0x30, 0x4B, 0x8B, 0xE2, 0xA5, 0xE6, 0x59};
    PublicKey *pk = new_pk();
    ASSERT_EQ(0, get_public_key_by_fpr(pk, alice_sub2, 20));
    EXPECT_EQ(hex_keyid(pk), ALICE_SUB2);
    free_public_key_record(pk);

    pk = new_pk();
    ASSERT_EQ(0, get_public_key_by_fpr(pk, oscar, 16));
    EXPECT_EQ(hex_keyid(pk), OSCAR);
    free_public_key_record(pk);

    pk = new_pk();
    EXPECT_EQ(get_public_key_by_fpr(pk, oscar, 15), VEKERR_GENERAL);
    free_public_key_record(pk);

    KeyblockNode *kb = nullptr;
    ASSERT_EQ(0, get_keyblock_by_fpr(&kb, alice_sub2, 20));
    ASSERT_NE(kb, nullptr);
    EXPECT_EQ(kb->pkt->pkttype, PKT_PUBLIC_KEY);
    EXPECT_EQ(hex_keyid(kb->pkt->pkt.public_key), ALICE);
    kbnode_release_all(kb);
    kb = nullptr;
    uint8_t other[20] = {};
    EXPECT_EQ(get_keyblock_by_fpr(&kb, other, 20), VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(kb, nullptr);
    EXPECT_EQ(get_keyblock_by_fpr(&kb, other, 3), VEKERR_GENERAL);
}

TEST_F(Lookup, UsageChoosesASubkey)
{
    const struct {
        const char *name;
        int usage;
        const char *want;
        const char *note; // the information line, or null for none
    } cases[] = {
        // By key id the primary key is found; it cannot encrypt, so an
        // ElGamal encrypt-only subkey is taken.
        {"0xD7EE7BD6", 2, ALICE_SUB1,
         "srlm: using secondary key DC45FA1B instead of primary key D7EE7BD6\n"},
        // Carol's only subkey is ElGamal 20, taken when no 16 is there.
        {"0xA5B487DF", 2, CAROL_SUB,
         "srlm: using secondary key D07A1790 instead of primary key A5B487DF\n"},
        // By user id the first key fit for encryption is found directly.
        {"alice", 2, ALICE_SUB1, nullptr},
        // Signing: the DSA primary key itself.
        {"alice", 1, ALICE, nullptr},
        {"0xD7EE7BD6", 1, ALICE, nullptr},
        // No usage: always the primary key.
        {"0x337856D1D07A1790", 0, CAROL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\" usage " + std::to_string(c.usage));
        PublicKey *pk = new_pk();
        pk->pubkey_usage = static_cast<uint8_t>(c.usage);
        int rc = -2;
        std::string err =
            stderr_of([&] { rc = get_public_key_by_name(nullptr, pk, c.name, nullptr); });
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(hex_keyid(pk), c.want);
        EXPECT_EQ(err, c.note ? c.note : "");
        free_public_key_record(pk);
    }
}

TEST_F(Lookup, NoKeyFitForTheUsage)
{
    // Ken's keys are DSA and ElGamal encrypt-only: no RSA key anywhere.
    PublicKey *pk = new_pk();
    pk->pubkey_algo = 1;
    int rc = 0;
    std::string err =
        stderr_of([&] { rc = get_public_key_by_name(nullptr, pk, "<ken@example.net>", nullptr); });
    EXPECT_EQ(rc, VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(err, "srlm: RSA key cannot be used in this version\n");
    free_public_key_record(pk);

    pk = new_pk();
    pk->pubkey_algo = 20;
    err =
        stderr_of([&] { rc = get_public_key_by_name(nullptr, pk, "<ken@example.net>", nullptr); });
    EXPECT_EQ(rc, VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(err, "srlm: No key for userid\n");
    free_public_key_record(pk);
    EXPECT_EQ(log_get_errorcount(0), 2u);
}

TEST_F(Lookup, ExpiryFromTheNewestSelfSignature)
{
    const uint32_t t0 = 1125565200; // 2005-09-01 09:00:00 UTC, creation of E1 to E4
    const struct {
        const char *keyid;
        uint32_t expiry;
    } cases[] = {
        // An older self-signature with a one-day expiry, a newer one
        // without: the key does not expire.
        {"996D6FCDCC6598F6", 0},
        // The subkey: the newer of its two bindings says two days.
        {"9962F7CE44535279", t0 + 2 * 86400},
        // A key expiry of zero means the key does not expire.
        {"E46E035D53DE17E3", 0},
        // Past the end of the clock: the end of the clock.
        {"AFF512995FDE74FD", 0xFFFFFFFFu},
        // Only the hashed area of the key's own signatures counts.
        {"43ACA996C40CBF3E", t0 + 1000 * 86400},
        // Carol: 2006-03-01 09:00:00 UTC.
        {CAROL, 1141203600},
        // v3 keys keep what their packet says (none for these).
        {OSCAR, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keyid);
        KeyId k = kid(c.keyid);
        PublicKey *pk = new_pk();
        ASSERT_EQ(0, get_public_key(pk, k.w));
        EXPECT_EQ(pk->expiredate, c.expiry);
        free_public_key_record(pk);
    }
}

TEST_F(Lookup, MergeSelfSigExpiryOverAWholeKeyblock)
{
    const uint8_t e1[20] = {0x60, 0xEF, 0x7F, 0x7A, 0xC2, 0x54, 0xFA, 0x7A, 0x65, 0xAA,
                            0xF4, 0x97, 0x99, 0x6D, 0x6F, 0xCD, 0xCC, 0x65, 0x98, 0xF6};
    KeyblockNode *kb = nullptr;
    ASSERT_EQ(0, get_keyblock_by_fpr(&kb, e1, 20));
    for (KeyblockNode *n = kb; n; n = n->next)
        if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
            n->pkt->pkt.public_key->expiredate = 12345;
    merge_self_sig_expiry(kb);
    std::vector<uint32_t> got;
    for (KeyblockNode *n = kb; n; n = n->next)
        if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY)
            got.push_back(n->pkt->pkt.public_key->expiredate);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 1125565200 + 2 * 86400}));
    kbnode_release_all(kb);
    merge_self_sig_expiry(nullptr);
}

TEST_F(Lookup, FailedKeyIdIsRememberedUntilTheCachesGo)
{
    KeyId m = kid(MALLORY);
    ASSERT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(getkey_test_cache_counts().unk_entries, 1u);

    // Mallory's key arrives in a keyring; the miss is still remembered.
    write_file(temp_ring_path(), read_file(data_file("keys/mallory.pub.pgp")));
    EXPECT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
    // A search by name does not use the caches.
    PublicKey *pk = new_pk();
    EXPECT_EQ(get_public_key_by_name(nullptr, pk, "0xCA3DCD56", nullptr), 0);
    free_public_key_record(pk);

    disable_key_caches();
    getkey_cache_counts c = getkey_test_cache_counts();
    EXPECT_EQ(c.unk_entries, 0u);
    EXPECT_EQ(c.pk_entries, 0u);
    EXPECT_FALSE(c.pk_enabled);
    EXPECT_FALSE(c.unk_enabled);
    pk = new_pk();
    EXPECT_EQ(get_public_key(pk, m.w), 0);
    EXPECT_EQ(hex_keyid(pk), MALLORY);
    free_public_key_record(pk);
    // With the caches off nothing is remembered either way.
    EXPECT_EQ(getkey_test_cache_counts().pk_entries, 0u);
    write_file(temp_ring_path(), bytes{});
    EXPECT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
    EXPECT_EQ(getkey_test_cache_counts().unk_entries, 0u);
}

// A DSA key record that is in no keyring, with its key id set.
PublicKey *synthetic_key(uint32_t hi, uint32_t lo)
{
    PublicKey *pk = new_pk();
    pk->version = 4;
    pk->pubkey_algo = 17;
    pk->timestamp = 1000000000 + lo;
    for (int i = 0; i < 4; i++)
        pk->pkey[i] = mpi_new_ui(i + 2);
    pk->keyid[0] = hi;
    pk->keyid[1] = lo;
    return pk;
}

TEST_F(Lookup, PublicKeyCacheHoldsFifty)
{
    // A cached key is served without any keyring: none holds these.
    for (uint32_t i = 1; i <= 50; i++) {
        PublicKey *pk = synthetic_key(0xCAC4E000, i);
        cache_public_key(pk);
        free_public_key_record(pk);
    }
    getkey_cache_counts c = getkey_test_cache_counts();
    EXPECT_EQ(c.pk_entries, 50u);
    EXPECT_TRUE(c.pk_enabled);
    uint32_t k7[2] = {0xCAC4E000, 7};
    PublicKey *pk = new_pk();
    ASSERT_EQ(0, get_public_key(pk, k7));
    EXPECT_EQ(pk->timestamp, 1000000007u);
    free_public_key_record(pk);

    // The same key again is not a new entry.
    settings.debug = DEBUG_CACHE;
    pk = synthetic_key(0xCAC4E000, 7);
    EXPECT_EQ(stderr_of([&] { cache_public_key(pk); }),
              "srlm: DBG: cache_public_key: already in cache\n");
    free_public_key_record(pk);
    settings.debug = 0;

    // The 51st switches the cache off, with a note at verbose level 2.
    settings.verbose = 2;
    pk = synthetic_key(0xCAC4E000, 51);
    EXPECT_EQ(stderr_of([&] { cache_public_key(pk); }),
              "srlm: too many entries in pk cache - disabled\n");
    free_public_key_record(pk);
    settings.verbose = 0;
    c = getkey_test_cache_counts();
    EXPECT_EQ(c.pk_entries, 50u);
    EXPECT_FALSE(c.pk_enabled);

    // From then on a key fetched from a keyring is not cached, and the
    // entries there stay usable.
    KeyId a = kid(ALICE);
    EXPECT_EQ(0, get_public_key(nullptr, a.w));
    EXPECT_EQ(getkey_test_cache_counts().pk_entries, 50u);
    EXPECT_EQ(0, get_public_key(nullptr, k7));
}

TEST_F(Lookup, OnlyKnownAlgorithmsAreCached)
{
    PublicKey *pk = synthetic_key(0xCAC4E001, 1);
    pk->pubkey_algo = 22;
    cache_public_key(pk);
    EXPECT_EQ(getkey_test_cache_counts().pk_entries, 0u);
    for (int algo : {1, 2, 3, 16, 17, 20}) {
        pk->pubkey_algo = static_cast<uint8_t>(algo);
        pk->keyid[1] = static_cast<uint32_t>(algo);
        cache_public_key(pk);
    }
    EXPECT_EQ(getkey_test_cache_counts().pk_entries, 6u);
    pk->pubkey_algo = 17; // frees as the DSA record it is
    free_public_key_record(pk);
}

TEST_F(Lookup, UnknownKeyCacheHoldsAThousand)
{
    for (uint32_t i = 1; i <= 1000; i++) {
        uint32_t k[2] = {0x0BAD0000, i};
        ASSERT_EQ(get_public_key(nullptr, k), VEKERR_PUBLIC_KEY_NOT_FOUND);
    }
    getkey_cache_counts c = getkey_test_cache_counts();
    EXPECT_EQ(c.unk_entries, 1000u);
    EXPECT_TRUE(c.unk_enabled);
    settings.verbose = 2;
    uint32_t k1001[2] = {0x0BAD0000, 1001};
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = get_public_key(nullptr, k1001); }),
              "srlm: too many entries in unk cache - disabled\n");
    EXPECT_EQ(rc, VEKERR_PUBLIC_KEY_NOT_FOUND);
    settings.verbose = 0;
    c = getkey_test_cache_counts();
    EXPECT_EQ(c.unk_entries, 1000u);
    EXPECT_FALSE(c.unk_enabled);
    // The entries already there still answer.
    uint32_t k5[2] = {0x0BAD0000, 5};
    EXPECT_EQ(get_public_key(nullptr, k5), VEKERR_PUBLIC_KEY_NOT_FOUND);
}

TEST_F(Lookup, UserIdTexts)
{
    KeyId a = kid(ALICE);
    char *s = user_id_text_short(a.w);
    EXPECT_STREQ(s, "D7EE7BD6 Alice Example <alice@example.org>");
    m_free(s);
    s = user_id_text_long(a.w);
    EXPECT_STREQ(s, "1FE21B92D7EE7BD6 Alice Example <alice@example.org>");
    m_free(s);
    // A subkey's text is the first user id of its keyblock.
    KeyId sub = kid(IVAN_SUB);
    size_t n = 0;
    char *o = get_user_id_octets(sub.w, &n);
    EXPECT_EQ(std::string(o, n), "Ivan Example <ivan@example.net>");
    m_free(o);

    KeyId none = kid("0000000012345678");
    s = user_id_text_short(none.w);
    EXPECT_STREQ(s, "12345678 [?]");
    m_free(s);
    KeyId none2 = kid("ABCDEF0112345678");
    s = user_id_text_long(none2.w);
    EXPECT_STREQ(s, "ABCDEF0112345678 [?]");
    m_free(s);
    o = get_user_id_octets(none2.w, &n);
    EXPECT_EQ(std::string(o, n), "[User id not found]");
    EXPECT_EQ(n, 19u);
    m_free(o);
}

TEST_F(Lookup, UserIdCacheDropsItsNewestWhenFull)
{
    for (uint32_t i = 1; i <= 50; i++) {
        std::string name = "cached " + std::to_string(i);
        UserId *uid = static_cast<UserId *>(m_alloc(sizeof(UserId) + name.size()));
        uid->len = static_cast<int>(name.size());
        std::memcpy(uid->name, name.data(), name.size());
        uint32_t k[2] = {0x51D00000, i};
        cache_user_id(uid, k);
        m_free(uid);
    }
    EXPECT_EQ(getkey_test_cache_counts().uid_entries, 50u);

    const char extra[] = "the fifty-first";
    UserId *uid = static_cast<UserId *>(m_alloc(sizeof(UserId) + sizeof extra - 1));
    uid->len = sizeof extra - 1;
    std::memcpy(uid->name, extra, sizeof extra - 1);
    uint32_t k51[2] = {0x51D00000, 51};
    settings.debug = DEBUG_CACHE;
    cache_user_id(uid, k51);
    EXPECT_EQ(stderr_of([&] { cache_user_id(uid, k51); }),
              "srlm: DBG: cache_user_id: already in cache\n");
    settings.debug = 0;
    m_free(uid);
    EXPECT_EQ(getkey_test_cache_counts().uid_entries, 50u);

    const struct {
        uint32_t lo;
        const char *text;
    } cases[] = {{1, "00000001 cached 1"},
                 {49, "00000031 cached 49"},
                 {50, "00000032 [?]"}, // the newest went to make room
                 {51, "00000033 the fifty-first"}};
    for (const auto &c : cases) {
        uint32_t k[2] = {0x51D00000, c.lo};
        char *s = user_id_text_short(k);
        EXPECT_STREQ(s, c.text);
        m_free(s);
    }
}

TEST_F(Lookup, CacheDebugLines)
{
    settings.debug = DEBUG_CACHE;
    KeyId k = kid(OSCAR);
    std::string err = stderr_of([&] { EXPECT_EQ(0, get_public_key(nullptr, k.w)); });
    EXPECT_NE(err.find("srlm: DBG: lookup keyid=a3c4613928dbac91 req_algo=0 mode=11\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("srlm: DBG:          aki=1fe21b92d7ee7bd6 algo=17\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("srlm: DBG:          aki=a3c4613928dbac91 algo=1\n"), std::string::npos)
        << err;
}

TEST_F(Lookup, ListingIsOffDuringALookup)
{
    int old = set_packet_listing(1);
    testing::internal::CaptureStdout();
    PublicKey *pk = new_pk();
    EXPECT_EQ(0, get_public_key_by_name(nullptr, pk, "judy", nullptr));
    free_public_key_record(pk);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(set_packet_listing(old), 1);
}

TEST_F(Lookup, StatisticsAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto lookups = [] {
        settings.debug = DEBUG_MEMSTAT;
        KeyId a = kid(ALICE), m = kid(MALLORY);
        get_public_key(nullptr, a.w);
        get_public_key(nullptr, m.w);
        get_public_key_by_name(nullptr, nullptr, "bob", nullptr);
        get_public_key_by_name(nullptr, nullptr, "nobody", nullptr);
        get_public_key_by_name(nullptr, nullptr, "nobody else", nullptr);
        std::exit(0);
    };
    EXPECT_EXIT(lookups(), ::testing::ExitedWithCode(0),
                "lookup stats: mode=2   ok=1       nokey=2       err=0     \n"
                "lookup stats: mode=11  ok=1       nokey=1       err=0     \n");
}

// ---- Secret keys ----

TEST_F(Lookup, SecretKeyByName)
{
    const struct {
        const char *name;
        int usage;
        const char *want;
        int rc;
    } cases[] = {
        {"alice", 0, ALICE, 0},
        {"<judy@example.net>", 0, JUDY, 0},
        {"0xDC45FA1B", 0, ALICE, 0}, // a subkey's id gives the primary key
        {"alice", 2, ALICE_SUB1, 0}, // a usage gives the key found
        {"0x4F58F71F", 0, BOB, 0},
        {"mallory", 0, nullptr, VEKERR_SECRET_KEY_NOT_AVAILABLE},
        {"ken", 0, nullptr, VEKERR_SECRET_KEY_NOT_AVAILABLE}, // public key only
        {"", 0, nullptr, VEKERR_MALFORMED_USER_ID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        SecretKey *sk = new_sk();
        sk->pk.pubkey_usage = static_cast<uint8_t>(c.usage);
        EXPECT_EQ(get_secret_key_by_name(sk, c.name, 0), c.rc);
        if (c.want && !c.rc) {
            EXPECT_EQ(hex_keyid(sk), c.want);
        }
        free_secret_key_record(sk);
    }
}

TEST_F(Lookup, DefaultSecretKey)
{
    SecretKey *sk = new_sk();
    ASSERT_EQ(0, get_secret_key_by_name(sk, nullptr, 0));
    EXPECT_EQ(hex_keyid(sk), ALICE); // the first key of the first secret keyring
    free_secret_key_record(sk);

    settings.default_key = "ivan";
    sk = new_sk();
    ASSERT_EQ(0, get_secret_key_by_name(sk, nullptr, 0));
    EXPECT_EQ(hex_keyid(sk), IVAN);
    free_secret_key_record(sk);

    settings.default_key = "";
    sk = new_sk();
    ASSERT_EQ(0, get_secret_key_by_name(sk, nullptr, 0));
    EXPECT_EQ(hex_keyid(sk), ALICE);
    free_secret_key_record(sk);
}

TEST_F(Lookup, SecretKeyByKeyId)
{
    // Alice's keys are not protected, so they are ready for use at once.
    KeyId sub = kid(ALICE_SUB2);
    SecretKey *sk = new_sk();
    ASSERT_EQ(0, get_secret_key(sk, sub.w));
    EXPECT_EQ(hex_keyid(sk), ALICE_SUB2);
    EXPECT_FALSE(sk->is_primary);
    free_secret_key_record(sk);

    sk = new_sk();
    ASSERT_EQ(0, get_primary_secret_key(sk, sub.w));
    EXPECT_EQ(hex_keyid(sk), ALICE);
    EXPECT_TRUE(sk->is_primary);
    free_secret_key_record(sk);

    // Judy's key is protected and stays so when only the primary is asked.
    KeyId j = kid(JUDY);
    sk = new_sk();
    ASSERT_EQ(0, get_primary_secret_key(sk, j.w));
    EXPECT_TRUE(sk->is_protected);
    free_secret_key_record(sk);

    EXPECT_EQ(0, have_secret_key(j.w));
    EXPECT_EQ(0, have_secret_key(sub.w));
    KeyId k = kid("5B6504F05A763B61"); // Ken: public key only
    EXPECT_EQ(VEKERR_SECRET_KEY_NOT_AVAILABLE, have_secret_key(k.w));
}

TEST_F(Lookup, EnumSecretKeys)
{
    for (int with_subkeys : {0, 1}) {
        SCOPED_TRACE(with_subkeys);
        void *ctx = nullptr;
        std::vector<std::string> got;
        SecretKey *sk = new_sk();
        while (!enum_secret_keys(&ctx, sk, with_subkeys))
            got.push_back(hex_keyid(sk) + (sk->is_primary ? "" : " sub"));
        EXPECT_EQ(enum_secret_keys(&ctx, sk, with_subkeys), -1);
        EXPECT_EQ(enum_secret_keys(&ctx, nullptr, 0), 0);
        EXPECT_EQ(ctx, nullptr);
        free_secret_key_record(sk);
        std::vector<std::string> want = {ALICE, BOB, CAROL, DAVE, IVAN, JUDY};
        if (with_subkeys)
            want = {ALICE,
                    std::string(ALICE_SUB1) + " sub",
                    std::string(ALICE_SUB2) + " sub",
                    BOB,
                    "5358D111413E2102 sub",
                    CAROL,
                    std::string(CAROL_SUB) + " sub",
                    DAVE,
                    "A8E7DF387FE0968E sub",
                    IVAN,
                    std::string(IVAN_SUB) + " sub",
                    JUDY,
                    "D787D9DA4477BF9E sub"};
        EXPECT_EQ(got, want);
    }
    // Ending a walk that has not begun is harmless.
    void *ctx = nullptr;
    EXPECT_EQ(enum_secret_keys(&ctx, nullptr, 0), 0);
}

} // namespace

namespace
{

// Every key id of the registered public keyrings, and some that are not.
std::vector<std::string> keyids_to_try()
{
    return {ALICE,
            ALICE_SUB1,
            ALICE_SUB2,
            BOB,
            "5358D111413E2102",
            CAROL,
            CAROL_SUB,
            DAVE,
            "A8E7DF387FE0968E",
            IVAN,
            IVAN_SUB,
            JUDY,
            "D787D9DA4477BF9E",
            OSCAR,
            T1,
            T2,
            "996D6FCDCC6598F6",
            "9962F7CE44535279",
            "E46E035D53DE17E3",
            "43ACA996C40CBF3E",
            MALLORY,
            "00000000D7EE7BD6",
            "1FE21B92D7EE7BD7"};
}

TEST_F(Lookup, IndexAnswersAsTheWalkDoes)
{
    // With cache debugging the lookups walk every keyring; without it a
    // lookup by key id reads the keyblock the index names.
    for (const std::string &id : keyids_to_try()) {
        SCOPED_TRACE(id);
        KeyId k = kid(id.c_str());
        PublicKey *walked = new_pk(), *indexed = new_pk();
        getkey_test_reset();
        settings.debug = DEBUG_CACHE;
        int rc_walk = 0;
        stderr_of([&] { rc_walk = get_public_key(walked, k.w); });
        char *uid_walk = user_id_text_long(k.w);
        settings.debug = 0;
        getkey_test_reset();
        int rc_index = get_public_key(indexed, k.w);
        // Every key of the registered rings is in the index: 4 keys and 5
        // subkeys in keys/pubring.pgp, 3 + 3 in the shared ring, oscar, 2
        // in jx7.pgp, 4 + 1 in expiry.pgp.
        EXPECT_EQ(getkey_test_cache_counts().index_entries, 23u);
        char *uid_index = user_id_text_long(k.w);
        EXPECT_EQ(rc_walk, rc_index);
        EXPECT_STREQ(uid_walk, uid_index);
        if (!rc_walk && !rc_index) {
            EXPECT_EQ(0, compare_public_keys(walked, indexed));
            EXPECT_EQ(walked->expiredate, indexed->expiredate);
            EXPECT_EQ(walked->version, indexed->version);
        }
        m_free(uid_walk);
        m_free(uid_index);
        free_public_key_record(walked);
        free_public_key_record(indexed);
    }
}

// What a lookup through the index took from a keyblock answers the next
// lookups of the same keys without a read: with the key caches off, every
// key id asked three times gives what the walk over the keyrings gives
// (key, expiry, user id text, result), and says the same each time.
TEST_F(Lookup, IndexKeepsWhatItReadWithoutAWord)
{
    for (const std::string &id : keyids_to_try()) {
        SCOPED_TRACE(id);
        KeyId k = kid(id.c_str());
        getkey_test_reset();
        disable_key_caches();
        PublicKey *walked = new_pk();
        settings.debug = DEBUG_CACHE;
        int rc_walk = 0;
        stderr_of([&] { rc_walk = get_public_key(walked, k.w); });
        settings.debug = 0;
        char *uid_walk = user_id_text_long(k.w);
        std::string said[3];
        unsigned errors[3];
        for (int i = 0; i < 3; i++) {
            PublicKey *pk = new_pk();
            log_get_errorcount(1);
            int rc = 0;
            said[i] = stderr_of([&] { rc = get_public_key(pk, k.w); });
            errors[i] = log_get_errorcount(1);
            EXPECT_EQ(rc, rc_walk) << i;
            if (!rc && !rc_walk) {
                EXPECT_EQ(0, compare_public_keys(walked, pk)) << i;
                EXPECT_EQ(walked->expiredate, pk->expiredate) << i;
                EXPECT_EQ(walked->version, pk->version) << i;
                EXPECT_EQ(walked->pubkey_algo, pk->pubkey_algo) << i;
            }
            char *uid = user_id_text_long(k.w);
            EXPECT_STREQ(uid, uid_walk) << i;
            m_free(uid);
            free_public_key_record(pk);
            EXPECT_EQ(said[i], said[0]) << i;
            EXPECT_EQ(errors[i], errors[0]) << i;
        }
        m_free(uid_walk);
        free_public_key_record(walked);
    }
}

// A keyblock whose reading the parser has something to say about (here a
// signature with an unknown critical subpacket) is read again by every
// lookup, which says it again each time, as the walk would.
TEST_F(Lookup, IndexReadsAgainWhatHasSomethingToSay)
{
    bytes ring = read_file(data_file("keys/mallory.pub.pgp"));
    // A v4 certification: hashed creation time and a critical subpacket of
    // type 100, unhashed issuer (Mallory), DSA r and s of one octet each.
    const unsigned char sig[] = {0x88, 0x23, 4,    0x10, 17,   2,    0,    9,    5,    2,
                                 0x42, 0,    0,    0,    2,    0xE4, 1,    0,    10,   9,
                                 16,   0xC6, 0x45, 0x78, 0x27, 0xCA, 0x3D, 0xCD, 0x56, 0xAB,
                                 0xCD, 0,    8,    0x7F, 0,    8,    0x7F};
    ring.insert(ring.end(), sig, sig + sizeof sig);
    write_file(temp_ring_path(), ring);
    disable_key_caches();
    KeyId m = kid(MALLORY);
    for (int i = 0; i < 3; i++) {
        int rc = -1;
        std::string err = stderr_of([&] { rc = get_public_key(nullptr, m.w); });
        EXPECT_EQ(rc, 0) << i;
        EXPECT_NE(err.find("subpacket of type 100 has critical bit set"), std::string::npos)
            << i << ": " << err;
    }
    EXPECT_GT(getkey_test_cache_counts().index_entries, 0u);
    write_file(temp_ring_path(), bytes{});
}

TEST_F(Lookup, IndexFollowsAReplacedKeyring)
{
    // The scratch keyring is replaced by other files between lookups, as an
    // import in another process would do; the caches are off so that every
    // lookup asks the keyrings.
    disable_key_caches();
    KeyId m = kid(MALLORY), k = kid("77D738A47118C604"); // pgpy's DSA key
    EXPECT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
    write_file(temp_ring_path(), read_file(data_file("keys/mallory.pub.pgp")));
    EXPECT_EQ(get_public_key(nullptr, m.w), 0);
    EXPECT_EQ(get_public_key(nullptr, k.w), VEKERR_PUBLIC_KEY_NOT_FOUND);

    // The same size in a new file: a different keyring all the same.
    bytes pgpy = read_file(data_file("pgpy/pgpy-ring.pgp"));
    bytes both = pgpy;
    bytes mal = read_file(data_file("keys/mallory.pub.pgp"));
    both.insert(both.begin(), mal.begin(), mal.end());
    std::string tmp = temp_ring_path() + ".new";
    write_file(tmp, both);
    std::filesystem::rename(tmp, temp_ring_path());
    PublicKey *pk = new_pk();
    EXPECT_EQ(get_public_key(pk, k.w), 0);
    EXPECT_EQ(hex_keyid(pk), "77D738A47118C604");
    free_public_key_record(pk);
    EXPECT_EQ(get_public_key(nullptr, m.w), 0);

    // Mallory moved behind the pgpy keys.
    both = mal;
    both.insert(both.begin(), pgpy.begin(), pgpy.end());
    write_file(tmp, both);
    std::filesystem::rename(tmp, temp_ring_path());
    KeyblockNode *kb = nullptr;
    const uint8_t mallory_fpr[20] = {0x99, 0xA4, 0x78, 0xAC, 0x3E, 0x33, 0xC9, 0x29, 0x87, 0xE7,
                                     0xDD, 0x7F, 0xC6, 0x45, 0x78, 0x27, 0xCA, 0x3D, 0xCD, 0x56};
    ASSERT_EQ(get_keyblock_by_fpr(&kb, mallory_fpr, 20), 0);
    EXPECT_EQ(hex_keyid(kb->pkt->pkt.public_key), MALLORY);
    kbnode_release_all(kb);

    write_file(temp_ring_path(), bytes{});
    EXPECT_EQ(get_public_key(nullptr, m.w), VEKERR_PUBLIC_KEY_NOT_FOUND);
}

TEST_F(Lookup, UserIdOfACachedKeyAfterItsUserIdWasDropped)
{
    // 49 user ids, then Alice's (the newest) through a lookup that also
    // caches her key, then one more, which pushes hers out.
    auto add_uid = [](uint32_t i) {
        std::string name = "filler " + std::to_string(i);
        UserId *uid = static_cast<UserId *>(m_alloc(sizeof(UserId) + name.size()));
        uid->len = static_cast<int>(name.size());
        std::memcpy(uid->name, name.data(), name.size());
        uint32_t k[2] = {0xF1000000, i};
        cache_user_id(uid, k);
        m_free(uid);
    };
    for (uint32_t i = 1; i <= 49; i++)
        add_uid(i);
    KeyId a = kid(ALICE);
    ASSERT_EQ(0, get_public_key(nullptr, a.w));
    add_uid(50);
    getkey_cache_counts c = getkey_test_cache_counts();
    EXPECT_EQ(c.uid_entries, 50u);
    EXPECT_EQ(c.pk_entries, 1u);
    // The key is still known: its user id is read again.
    char *s = user_id_text_short(a.w);
    EXPECT_STREQ(s, "D7EE7BD6 Alice Example <alice@example.org>");
    m_free(s);
}

TEST_F(Lookup, IndexStandsAsideForWhatOnlyTheWalkReports)
{
    // A keyring with a compressed packet: the reader reports it each time
    // it passes it, so lookups walk the keyrings again, and say so.
    bytes ring = read_file(data_file("keys/mallory.pub.pgp"));
    const uint8_t compressed[] = {0xa0, 0x01, 0x01}; // 1-octet length: algorithm 1 only
    ring.insert(ring.begin(), compressed, compressed + sizeof compressed);
    write_file(temp_ring_path(), ring);
    KeyId m = kid(MALLORY);
    int rc = -1;
    std::string err = stderr_of([&] { rc = get_public_key(nullptr, m.w); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(getkey_test_cache_counts().index_entries, 0u);
    EXPECT_NE(err.find("skipped compressed packet in keyring"), std::string::npos) << err;

    // Partial lengths and an unknown algorithm likewise.
    const std::vector<bytes> rings = {
        {0xc6, 0xe1, 'a', 'b'},                   // partial body length
        {0x98, 0x06, 4, 0, 0, 0, 0, 22},          // key of algorithm 22
        {0x98, 0x10, 4, 0, 0, 0, 0, 17, 0x40, 0}, // MPI past the body
    };
    for (const auto &r : rings) {
        write_file(temp_ring_path(), r);
        getkey_test_reset();
        stderr_of([&] { get_public_key(nullptr, m.w); });
        EXPECT_EQ(getkey_test_cache_counts().index_entries, 0u);
    }
    write_file(temp_ring_path(), bytes{});
    getkey_test_reset();
    KeyId a = kid(ALICE);
    EXPECT_EQ(get_public_key(nullptr, a.w), 0);
    EXPECT_EQ(getkey_test_cache_counts().index_entries, 23u);
}

// Registers a gdbm keyring holding Mallory's key, in a child process so that
// the other tests keep their resources, and runs f there; the child's exit
// code is what f returns, its messages go to standard error.
template <typename F> void with_gdbm_ring(F f)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        std::string db = temp_ring_path() + ".gdbm";
        std::filesystem::remove(db);
        if (register_keyring(("sarlo-gdbm:" + db).c_str(), 1, 0)) std::exit(10);
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        if (get_keyring_handle(db.c_str(), 0, &pos)) std::exit(11);
        // Mallory's keyblock, read from its file through a scratch keyring.
        write_file(temp_ring_path(), read_file(data_file("keys/mallory.pub.pgp")));
        KeyblockNode *kb = nullptr;
        const uint8_t fpr[20] = {0x99, 0xA4, 0x78, 0xAC, 0x3E, 0x33, 0xC9, 0x29, 0x87, 0xE7,
                                 0xDD, 0x7F, 0xC6, 0x45, 0x78, 0x27, 0xCA, 0x3D, 0xCD, 0x56};
        if (get_keyblock_by_fpr(&kb, fpr, 20)) std::exit(12);
        if (insert_keyblock(&pos, kb)) std::exit(13);
        kbnode_release_all(kb);
        write_file(temp_ring_path(), bytes{});
        getkey_test_reset();
        std::exit(f());
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Lookup, GdbmIndexBesideKeyringFiles)
{
    with_gdbm_ring([] {
        KeyId m = kid(MALLORY), a = kid(ALICE);
        // Found through the gdbm index.
        if (get_public_key(nullptr, m.w)) return 1;
        // Not in the gdbm database: the keyring files are walked.
        PublicKey *pk = new_pk();
        if (get_public_key(pk, a.w) || hex_keyid(pk) != ALICE) return 2;
        free_public_key_record(pk);
        // A search by key id found in the gdbm index ends after that
        // keyblock instead of meeting it again in the walk.
        LookupContext *ctx = nullptr;
        if (get_public_key_by_name(&ctx, nullptr, "0xCA3DCD56", nullptr)) return 3;
        if (get_public_key_next(ctx, nullptr, nullptr) != VEKERR_PUBLIC_KEY_NOT_FOUND) return 4;
        get_public_key_end(ctx);
        // The same by fingerprint, and a name the walk finds in the files.
        if (all_matches("0x99A478AC3E33C92987E7DD7FC6457827CA3DCD56").size() != 1) return 5;
        if (all_matches("<bob@example.org>") != std::vector<std::string>{BOB}) return 6;
        // With a gdbm resource the index of the keyring files stands aside.
        if (getkey_test_cache_counts().index_entries != 0) return 7;
        return 0;
    });
}

TEST_F(Lookup, KeyblockFoundByName)
{
    // The keyring searches by name rest on the lookup: the key it finds,
    // then the keyblock that begins with it.
    const struct {
        const char *name;
        int secret;
        const char *want; // primary key id of the keyblock read, or null
        int rc;
    } cases[] = {
        {"<bob@example.org>", 0, BOB, 0},
        {"0x2C1BCE9D2E668835", 0, ALICE, 0},
        {"ken", 0, "5B6504F05A763B61", 0},
        {"judy", 1, JUDY, 0},
        {"0xDC45FA1B", 1, ALICE, 0},
        {"ken", 1, nullptr, VEKERR_SECRET_KEY_NOT_AVAILABLE},
        {"nobody", 0, nullptr, VEKERR_PUBLIC_KEY_NOT_FOUND},
        {"", 0, nullptr, VEKERR_MALFORMED_USER_ID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\" secret " + std::to_string(c.secret));
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        int rc = c.secret ? find_secret_keyblock_by_name(&pos, c.name)
                          : find_keyblock_by_name(&pos, c.name);
        ASSERT_EQ(rc, c.rc);
        if (rc) continue;
        KeyblockNode *kb = nullptr;
        ASSERT_EQ(0, read_keyblock(&pos, &kb));
        if (c.secret) {
            ASSERT_EQ(kb->pkt->pkttype, PKT_SECRET_KEY);
            EXPECT_EQ(hex_keyid(kb->pkt->pkt.secret_key), c.want);
        } else {
            ASSERT_EQ(kb->pkt->pkttype, PKT_PUBLIC_KEY);
            EXPECT_EQ(hex_keyid(kb->pkt->pkt.public_key), c.want);
        }
        kbnode_release_all(kb);
    }
}

TEST_F(Lookup, EnumSecretKeysPassesOverAGdbmDatabase)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        std::string db = temp_ring_path() + ".sec.gdbm";
        std::filesystem::remove(db);
        if (register_keyring(("sarlo-gdbm:" + db).c_str(), 1, 1)) std::exit(10);
        log_get_errorcount(1);
        void *ctx = nullptr;
        SecretKey *sk = new_sk();
        int n = 0;
        while (!enum_secret_keys(&ctx, sk, 0))
            n++;
        enum_secret_keys(&ctx, nullptr, 0);
        free_secret_key_record(sk);
        // The six secret keys of the two keyring files, and no complaint
        // about the database.
        std::exit(n == 6 && !log_get_errorcount(0) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
