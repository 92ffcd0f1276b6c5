// Signature checking: every key signature of the fixture keyrings against
// the verdicts independent implementations gave (tests/data/verdicts.txt,
// made from the sets' facts.json), the hashing rules of the trailer and of
// long user ids, the time and algorithm tests, and the frame handed to the
// public-key algorithm.
#include "testutil.h"

#include "keys/sig-check.h"

#include "cipher/md.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::string data_file(const std::string &rel)
{
    return test_data_path(rel);
}

// The same path on each call: the file behind it is overwritten by set_ring, while the
// registration made once in Ring stays as it is.
std::string ring_path()
{
    return program_temp_dir().file("ring.pgp");
}

// The one public keyring of this program: each test puts into it the keys
// the signers are to be looked up in.
void set_ring(const std::vector<std::string> &files)
{
    // A keyring file is just packets in a row, so the files are joined byte for byte in the given
    // order. An empty list gives an empty ring, in which no signer is found.
    bytes ring;
    for (const std::string &f : files) {
        bytes d = read_file(data_file(f));
        ring.insert(ring.end(), d.begin(), d.end());
    }
    write_file(ring_path(), ring);
    // The reset has to follow the write: key lookups made after this point must start from the new
    // file and not from what was read before it.
    getkey_test_reset();
}

// Sets up the state shared by the whole program before the first test runs. The log name matters
// to the tests, because the messages they compare start with "srlm: ".
class Ring : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        log_set_name("srlm");
        // The empty ring is written first so that the file exists by the time it is registered.
        set_ring({});
        register_test_keyrings({ring_path()}, 0);
    }
};

// Initialising this variable registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const ::testing::Environment *const ring_env = ::testing::AddGlobalTestEnvironment(new Ring);

// The keyblocks of a keyring file, read packet by packet.
std::vector<KeyblockNode *> read_keyblocks(const std::string &path)
{
    // Each key packet that is not a subkey opens a new block, and the packets after it are
    // appended to that block until the next such key. The nodes own their packets, and the caller
    // frees them all with release().
    std::vector<KeyblockNode *> out;
    iobuf *a = iobuf_open(path.c_str());
    // A file that cannot be opened gives an empty vector, not an error, which is why the tests
    // assert on the number of blocks before they index into it.
    if (!a) return out;
    for (;;) {
        Packet *pkt = static_cast<Packet *>(m_alloc_clear(sizeof(Packet)));
        int rc = parse_packet(a, pkt);
        // -1 is the end of the input. A parse error also ends the loop and the blocks read so far
        // are returned, whereas a packet of unknown type is only skipped.
        if (rc == -1 || (rc && rc != VEKERR_UNKNOWN_PACKET_TYPE)) {
            m_free(pkt);
            break;
        }
        if (rc) {
            free_packet(pkt);
            m_free(pkt);
            continue;
        }
        // Data packets keep reading from the stream, which ends here; a
        // keyring reader drops them.
        bool stream_bound = pkt->pkttype == PKT_COMPRESSED || pkt->pkttype == PKT_ENCRYPTED ||
                            pkt->pkttype == PKT_LITERAL;
        if (stream_bound) {
            free_packet(pkt);
            m_free(pkt);
        } else if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY)
            out.push_back(kbnode_new(pkt));
        else if (!out.empty())
            kbnode_append(out.back(), kbnode_new(pkt));
        else {
            // A packet ahead of the first key has no block to join, so it is freed here.
            free_packet(pkt);
            m_free(pkt);
        }
    }
    iobuf_close(a);
    return out;
}

void release(std::vector<KeyblockNode *> &kbs)
{
    for (KeyblockNode *k : kbs)
        kbnode_release_all(k);
    // Emptied so that no pointers to freed nodes remain in the caller's vector.
    kbs.clear();
}

std::string hex_keyid(const uint32_t *k)
{
    // Sixteen digits and the terminating zero. The words {0xC6457827, 0xCA3DCD56} give
    // "C6457827CA3DCD56", with leading zeros kept in both halves so that ids can be compared as
    // strings.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%08lX%08lX", static_cast<unsigned long>(k[0]),
                  static_cast<unsigned long>(k[1]));
    return buf;
}

// The first two digest octets as lower-case hex, the form used in the verdict file and in
// find_sig: 0x95 0xC5 becomes "95c5".
std::string hex2(const uint8_t *p)
{
    char buf[5];
    std::snprintf(buf, sizeof buf, "%02x%02x", p[0], p[1]);
    return buf;
}

template <typename F> std::string stderr_of(F f)
{
    // The capture holds back whatever f writes to stderr. Results other than the text have to
    // leave f through variables it captures by reference. GoogleTest allows one stderr capture at
    // a time, so calls must not be nested.
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// One expected outcome. The strings issuer and digest_start have the spelling of hex_keyid and
// hex2, so that they can be compared with a parsed signature directly.
struct verdict_line {
    std::string issuer, cls, digest_start, verdict;
    int digest_algo, pubkey_algo;
};

// Maps each keyring file to its expected outcomes. The order of the lines within a file is kept
// and has to be the order of the signature packets there, since the test pairs the two by
// position.
std::map<std::string, std::vector<verdict_line>> load_verdicts()
{
    std::map<std::string, std::vector<verdict_line>> out;
    std::ifstream f(data_file("verdicts.txt"));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream is(line);
        std::string file;
        verdict_line v;
        is >> file >> v.issuer >> v.cls >> v.digest_start >> v.digest_algo >> v.pubkey_algo >>
            v.verdict;
        out[file].push_back(v);
    }
    return out;
}

// Turns a verdict into the return code of the check. The order of the tests matters: "nokey" with
// digest 2 gives VEKERR_PUBLIC_KEY_NOT_FOUND, but with digest 8 the unknown digest is reported
// first. "unsupported" with digest 2 can then only be due to the public-key algorithm.
int expected_rc(const verdict_line &v)
{
    if (v.verdict == "good") return 0;
    if (v.verdict == "bad") return VEKERR_BAD_SIGNATURE;
    // The digest is checked before the signer is looked up.
    bool builtin_digest = v.digest_algo >= 1 && v.digest_algo <= 3;
    if (v.verdict == "nokey") return builtin_digest ? VEKERR_PUBLIC_KEY_NOT_FOUND : VEKERR_UNKNOWN_DIGEST_ALGO;
    // Unsupported: SHA-2 digests are unknown to the digest registry, RSA
    // and EdDSA to the public-key registry.
    if (!builtin_digest) return VEKERR_UNKNOWN_DIGEST_ALGO;
    return VEKERR_UNKNOWN_PUBKEY_ALGO;
}

// Starts each test with an empty ring, quiet settings and an error count of zero. A test that
// needs a signer from the ring has to call set_ring itself.
class SigCheck : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        set_ring({});
        settings.verbose = 0;
        settings.debug = 0;
        log_get_errorcount(1);
    }
};

TEST_F(SigCheck, EveryFixtureSignatureGetsItsVerdict)
{
    auto verdicts = load_verdicts();
    // Without this a missing or empty verdict file would leave the loop below with nothing to do.
    ASSERT_GE(verdicts.size(), 10u);
    size_t checked = 0;
    std::map<std::string, int> kinds;
    for (auto &[file, lines] : verdicts) {
        SCOPED_TRACE(file);
        // The signers are looked up among the keys of the same file.
        set_ring({file});
        std::vector<KeyblockNode *> kbs = read_keyblocks(data_file(file));
        ASSERT_FALSE(kbs.empty());
        size_t i = 0;
        for (KeyblockNode *root : kbs) {
            uint32_t primary[2];
            keyid_of_public_key(root->pkt->pkt.public_key, primary);
            for (KeyblockNode *n = root; n; n = n->next) {
                if (n->pkt->pkttype != PKT_SIGNATURE) continue;
                // Stops before reading past the list when the file has more signatures than
                // verdicts; the comparison after the loop catches the opposite case.
                ASSERT_LT(i, lines.size());
                const verdict_line &v = lines[i++];
                Signature *sig = n->pkt->pkt.signature;
                SCOPED_TRACE("signature " + v.issuer + " class " + v.cls + " " + v.digest_start);
                // Issuer and digest octets confirm that packet and verdict belong together. Once
                // the two are out of step each later comparison would be meaningless, hence an
                // assertion that ends the test.
                ASSERT_EQ(hex_keyid(sig->keyid), v.issuer);
                ASSERT_EQ(hex2(sig->digest_start), v.digest_start);
                // Neither 0 nor 1, so a check that leaves the output untouched fails the
                // comparisons below.
                int selfsig = -1;
                int rc = 0;
                stderr_of([&] { rc = check_keyblock_signature(root, n, &selfsig); });
                EXPECT_EQ(rc, expected_rc(v));
                kinds[v.verdict]++;
                checked++;
                if (v.verdict == "good" || v.verdict == "bad") {
                    // The flags are looked at only where the signature could really be verified.
                    // For a missing key or an unsupported algorithm there is no verdict to record.
                    EXPECT_TRUE(sig->flags.checked);
                    EXPECT_EQ(sig->flags.valid, v.verdict == "good");
                    int cls = sig->sig_class;
                    bool by_primary = v.issuer == hex_keyid(primary);
                    // Revocations of a key (0x20) and of a subkey (0x28) are reported with selfsig
                    // 0 even when the primary key itself made them. For the other classes the
                    // issuer decides.
                    if (cls == 0x20 || cls == 0x28) {
                        EXPECT_EQ(selfsig, 0);
                    } else {
                        EXPECT_EQ(selfsig, by_primary ? 1 : 0);
                    }
                }
            }
        }
        EXPECT_EQ(i, lines.size());
        release(kbs);
    }
    // Lower bounds, so that the test cannot pass with a fixture set that lacks one of the four
    // kinds of verdict.
    EXPECT_GE(checked, 90u);
    EXPECT_GT(kinds["good"], 0);
    EXPECT_GT(kinds["bad"], 0);
    EXPECT_GT(kinds["nokey"], 0);
    EXPECT_GT(kinds["unsupported"], 0);
}

// The hashed primary key is reused from one signature to the next only
// while the key is the same: a key one second older, or with another
// public value, makes the same self-signature bad; put back, it is good.
TEST_F(SigCheck, HashOfThePrimaryKeyFollowsTheKey)
{
    set_ring({"keys/pubring.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    ASSERT_FALSE(kbs.empty());
    KeyblockNode *root = kbs[0], *self = nullptr;
    // Points into the keyblock, so the changes made through it below alter the very key that the
    // check hashes.
    PublicKey *pk = root->pkt->pkt.public_key;
    uint32_t primary[2];
    keyid_of_public_key(pk, primary);
    // Looks for the first positive certification (class 0x13) issued by the primary key, which is
    // a signature whose hash covers that key.
    for (KeyblockNode *n = root; n && !self; n = n->next)
        if (n->pkt->pkttype == PKT_SIGNATURE &&
            n->pkt->pkt.signature->keyid[0] == primary[0] &&
            n->pkt->pkt.signature->keyid[1] == primary[1] &&
            n->pkt->pkt.signature->sig_class == 0x13)
            self = n;
    ASSERT_TRUE(self);
    // The result starts as -1, so it cannot be mistaken for a good signature if the check is never
    // reached.
    auto check = [&] {
        int rc = -1;
        stderr_of([&] { rc = check_keyblock_signature(root, self, nullptr); });
        return rc;
    };
    EXPECT_EQ(check(), 0);
    pk->timestamp -= 1;
    EXPECT_EQ(check(), VEKERR_BAD_SIGNATURE);
    pk->timestamp += 1;
    // The good result after each undoing matters as much as the bad one: it shows that neither the
    // hash of the changed key nor the bad verdict lingers.
    EXPECT_EQ(check(), 0);
    mpi_add_ui(pk->pkey[3], pk->pkey[3], 2);
    EXPECT_EQ(check(), VEKERR_BAD_SIGNATURE);
    mpi_sub_ui(pk->pkey[3], pk->pkey[3], 2);
    EXPECT_EQ(check(), 0);
    release(kbs);
}

TEST_F(SigCheck, SharedFixturesAreAllGood)
{
    set_ring({"shared/keys/pubring.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("shared/keys/pubring.pgp"));
    ASSERT_EQ(kbs.size(), 3u);
    int n_sigs = 0;
    for (KeyblockNode *root : kbs)
        for (KeyblockNode *n = root; n; n = n->next) {
            if (n->pkt->pkttype != PKT_SIGNATURE) continue;
            n_sigs++;
            int selfsig = -1;
            EXPECT_EQ(0, check_keyblock_signature(root, n, &selfsig));
        }
    // Packet sequence [6,13,2,2,2,14,2,6,13,2,14,2,6,13,2,13,2,14,2].
    EXPECT_EQ(n_sigs, 9);
    // No stderr capture is needed above, because good signatures must not log errors; the count,
    // zeroed in SetUp, confirms that. The nine signatures are spread over the three blocks as 4, 2
    // and 3.
    EXPECT_EQ(log_get_errorcount(0), 0u);
    release(kbs);
}

// A signature checked again gives the same verdict (the outcomes of recent
// checks are remembered), and a change of the key, of the signed material
// or of the signature after a good check gives a bad one.
TEST_F(SigCheck, CheckedAgainAndChangedAfterAGoodCheck)
{
    set_ring({"shared/keys/pubring.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("shared/keys/pubring.pgp"));
    ASSERT_EQ(kbs.size(), 3u);
    KeyblockNode *root = kbs[0];
    KeyblockNode *self = root->next->next; // Ivan's self-signature on his user id
    ASSERT_EQ(self->pkt->pkttype, PKT_SIGNATURE);
    // The first round does the full check; the second may be answered from the remembered outcome
    // and has to agree with it.
    for (int round = 0; round < 2; round++)
        EXPECT_EQ(0, check_keyblock_signature(root, self, nullptr));

    // (what is changed, how it is put back)
    MPI y = root->pkt->pkt.public_key->pkey[3];
    // The second of the two numbers of a DSA signature; like y and uid it is used in place, so a
    // flip changes the keyblock itself.
    MPI s = self->pkt->pkt.signature->data[1];
    UserId *uid = root->next->pkt->pkt.user_id;
    // Each flip toggles a single bit and so is its own inverse: called once it makes the change,
    // called again it restores the old value.
    struct change {
        const char *what;
        std::function<void()> flip;
    } changes[] = {
        {"key", [&] { mpi_test_bit(y, 0) ? mpi_clear_bit(y, 0) : mpi_set_bit(y, 0); }},
        {"signature", [&] { mpi_test_bit(s, 3) ? mpi_clear_bit(s, 3) : mpi_set_bit(s, 3); }},
        {"user id", [&] { uid->name[0] ^= 1; }},
    };
    for (auto &c : changes) {
        SCOPED_TRACE(c.what);
        c.flip();
        // The record also carries its key id, which depends on the key material. It is zeroed
        // after the change and again after the undoing, so that no id of the other state of the
        // key stays behind.
        root->pkt->pkt.public_key->keyid[0] = root->pkt->pkt.public_key->keyid[1] = 0;
        int rc = 0;
        stderr_of([&] { rc = check_keyblock_signature(root, self, nullptr); });
        // Any failure will do here. The exact code is left open, since the three changes reach the
        // check in different ways.
        EXPECT_NE(rc, 0);
        c.flip();
        root->pkt->pkt.public_key->keyid[0] = root->pkt->pkt.public_key->keyid[1] = 0;
        EXPECT_EQ(0, check_keyblock_signature(root, self, nullptr));
    }
    // The failed checks may have logged errors; the count is cleared so that they are not carried
    // along.
    log_get_errorcount(1);
    release(kbs);
}

// The signature node of the keyblock whose issuer and digest octets these
// are.
KeyblockNode *find_sig(KeyblockNode *root, const char *issuer, const char *digest_start)
{
    // Needs both values because one issuer can have several signatures in a block. Returns the
    // first match, or nullptr, which callers have to test before use.
    for (KeyblockNode *n = root; n; n = n->next)
        if (n->pkt->pkttype == PKT_SIGNATURE && hex_keyid(n->pkt->pkt.signature->keyid) == issuer &&
            hex2(n->pkt->pkt.signature->digest_start) == digest_start)
            return n;
    return nullptr;
}

TEST_F(SigCheck, ForeignCertificationIsGoodOnceTheKeyIsThere)
{
    // Mallory's certification of Bob's first user id: no key, then good.
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring-foreign-cert.pgp"));
    ASSERT_GE(kbs.size(), 2u);
    KeyblockNode *sig = find_sig(kbs[1], "C6457827CA3DCD56", "95c5");
    ASSERT_NE(sig, nullptr);
    set_ring({"keys/pubring.pgp"});
    int selfsig = -1;
    EXPECT_EQ(check_keyblock_signature(kbs[1], sig, &selfsig), VEKERR_PUBLIC_KEY_NOT_FOUND);
    // The signature is known to be foreign from its issuer alone, so selfsig is set even though
    // the lookup failed.
    EXPECT_EQ(selfsig, 0);
    // The same node is checked again with Mallory's key added to the ring. The earlier "not found"
    // must therefore not stick to the signature.
    set_ring({"keys/pubring.pgp", "keys/mallory.pub.pgp"});
    EXPECT_EQ(check_keyblock_signature(kbs[1], sig, nullptr), 0);
    release(kbs);
}

TEST_F(SigCheck, LongUserIdsInBothVersions)
{
    // 300-octet user ids: the v4 self-signature hashes B4 00 00 01 2C before
    // the name, the v3 one the name alone. Both were checked with
    // cryptography when they were made.
    set_ring({"getkey/longuid.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("getkey/longuid.pgp"));
    ASSERT_EQ(kbs.size(), 1u);
    std::vector<int> versions;
    for (KeyblockNode *n = kbs[0]; n; n = n->next) {
        if (n->pkt->pkttype == PKT_USER_ID) {
            // 300 is 0x012C, which gives the length octets 00 00 01 2C of the version 4 hash; a
            // single length octet could not express it.
            EXPECT_EQ(n->pkt->pkt.user_id->len, 300);
        }
        if (n->pkt->pkttype != PKT_SIGNATURE) continue;
        versions.push_back(n->pkt->pkt.signature->version);
        int selfsig = 0;
        EXPECT_EQ(0, check_keyblock_signature(kbs[0], n, &selfsig));
        EXPECT_EQ(selfsig, 1);
    }
    // Shows that both signatures were seen, the version 4 one first, so the loop cannot have
    // passed by skipping one.
    EXPECT_EQ(versions, (std::vector<int>{4, 3}));
    release(kbs);
}

TEST_F(SigCheck, ElGamalSignatureAndAKeyTooShortForTheFrame)
{
    set_ring({"getkey/elg-sign.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("getkey/elg-sign.pgp"));
    ASSERT_EQ(kbs.size(), 2u);
    KeyblockNode *s1 = kbnode_find(kbs[0], PKT_SIGNATURE);
    KeyblockNode *s2 = kbnode_find(kbs[1], PKT_SIGNATURE);
    ASSERT_TRUE(s1 && s2);
    EXPECT_EQ(0, check_keyblock_signature(kbs[0], s1, nullptr));
    // The frame of a SHA-1 digest needs 20 + 15 + 5 octets; the key has 32.
    int rc = 0;
    // The numbers in the message are bits: 20 octets of digest make 160, and the 32 octets of the
    // key make 256. The 40 octets needed do not fit.
    std::string err = stderr_of([&] { rc = check_keyblock_signature(kbs[1], s2, nullptr); });
    EXPECT_EQ(err, "srlm: can't encode a 160 bit MD into a 256 bits frame\n");
    EXPECT_EQ(rc, VEKERR_BAD_PUBLIC_KEY);
    EXPECT_EQ(log_get_errorcount(0), 1u);
    // The key was unusable, so nothing was learned about the signature and no verdict may be
    // recorded in it.
    EXPECT_FALSE(s2->pkt->pkt.signature->flags.checked);
    release(kbs);
}

TEST_F(SigCheck, MissingUserIdOrSubkey)
{
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    ASSERT_GE(kbs.size(), 1u);
    KeyblockNode *alice = kbs[0];
    const struct {
        int cls;
        const char *message;
    } cases[] = {
        {0x18, "srlm: no subkey for key signature packet\n"},
        {0x28, "srlm: no subkey for subkey revocation packet\n"},
        {0x10, "srlm: no user id for key signature packet\n"},
        {0x13, "srlm: no user id for key signature packet\n"},
        {0x30, "srlm: no user id for key signature packet\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cls);
        // The signature stands right after the primary key.
        Signature *sig = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
        // A copy of a real signature of Alice's block, so that apart from the class, overwritten
        // next, it is a complete record.
        copy_signature_record(sig, kbnode_find(alice, PKT_SIGNATURE)->pkt->pkt.signature);
        sig->sig_class = static_cast<uint8_t>(c.cls);
        Packet *pkt = static_cast<Packet *>(m_alloc_clear(sizeof(Packet)));
        pkt->pkttype = PKT_SIGNATURE;
        pkt->pkt.signature = sig;
        // The clone is the primary key node alone. With the signature appended, the block holds
        // neither a user id nor a subkey, which is the situation each case needs. Alice's own
        // block stays unchanged for the next case.
        KeyblockNode *root = kbnode_clone(alice);
        KeyblockNode *node = kbnode_new(pkt);
        kbnode_append(root, node);
        int rc = 0, selfsig = -1;
        // Cleared for each case, so that the count of 1 below belongs to this check only.
        log_get_errorcount(1);
        EXPECT_EQ(stderr_of([&] { rc = check_keyblock_signature(root, node, &selfsig); }),
                  c.message);
        EXPECT_EQ(rc, VEKERR_UNKNOWN_SIG_CLASS);
        EXPECT_EQ(selfsig, 0);
        EXPECT_EQ(log_get_errorcount(0), 1u);
        kbnode_release_all(root);
    }
    release(kbs);
}

// Alice's primary key, read from the fixture keyring.
PublicKey *alice_key(std::vector<KeyblockNode *> &kbs)
{
    // The returned key belongs to the blocks stored in kbs, so the caller must keep them until it
    // is done with the key and then release them. An empty result makes at() throw.
    kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    return kbs.at(0)->pkt->pkt.public_key;
}

Signature *new_sig(int version, uint32_t timestamp)
{
    // A well-formed DSA signature record (algorithm 17) whose two numbers are both 1, so it is
    // expected to fail verification. The cleared allocation leaves the flags at zero and the
    // hashed area absent; tests that need more fill it in.
    Signature *sig = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
    sig->version = static_cast<uint8_t>(version);
    sig->sig_class = 0x10;
    sig->pubkey_algo = 17;
    sig->digest_algo = DIGEST_ALGO_SHA1;
    sig->timestamp = timestamp;
    sig->data[0] = mpi_new_ui(1);
    sig->data[1] = mpi_new_ui(1);
    return sig;
}

void free_sig(Signature *sig)
{
    clear_signature_record(sig);
    m_free(sig);
}

std::vector<uint8_t> sha1_of(const std::vector<uint8_t> &bytes)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    md_write(md, bytes.data(), bytes.size());
    // The context has to be finished before the digest can be read, and the 20 octets are copied
    // out because they belong to the context released below.
    md_finish(md);
    const unsigned char *d = md_read(md, DIGEST_ALGO_SHA1);
    std::vector<uint8_t> out(d, d + 20);
    md_release(md);
    return out;
}

TEST_F(SigCheck, TrailerHashedAfterTheData)
{
    std::vector<KeyblockNode *> kbs;
    PublicKey *pk = alice_key(kbs);
    const uint32_t when = 0x43000000; // after Alice's key was made, in the past
    const std::vector<uint8_t> data = {'s', 'i', 'g', 'n', 'e', 'd'};
    // One subpacket: length 5 counts the type octet 2 and the four octets of the time, which is
    // the same value as in "when".
    const std::vector<uint8_t> area = {0x05, 0x02, 0x43, 0x00, 0x00, 0x00}; // creation time
    const struct {
        // The version 4 trailer starts with version 4, class 0x10, algorithm 17 (0x11) and digest
        // 2, then ends with 04 FF and a four-octet count. With the area the count is 4 + 2 length
        // octets + 6 octets of contents = 12 (0x0c); the closing six octets are not counted.
        int version;
        bool with_area;
        std::vector<uint8_t> trailer;
    } cases[] = {
        // No hashed area: six octets of fields, counted as 6.
        {4, false, {0x04, 0x10, 0x11, 0x02, 0x04, 0xff, 0x00, 0x00, 0x00, 0x06}},
        // An area: its length octets and contents, counted in.
        {4,
         true,
         {0x04, 0x10, 0x11, 0x02, 0x00, 0x06, 0x05, 0x02, 0x43, 0x00, 0x00, 0x00, 0x04, 0xff, 0x00,
          0x00, 0x00, 0x0c}},
        // Version 3: the class and the creation time.
        {3, false, {0x10, 0x43, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        Signature *sig = new_sig(c.version, when);
        if (c.with_area) {
            // The stored area begins with its length as two octets, high octet first, hence the
            // two extra bytes; for this area they are 00 06.
            sig->hashed_data = static_cast<uint8_t *>(m_alloc(area.size() + 2));
            sig->hashed_data[0] = 0;
            sig->hashed_data[1] = static_cast<uint8_t>(area.size());
            std::memcpy(sig->hashed_data + 2, area.data(), area.size());
        }
        md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
        md_write(md, data.data(), data.size());
        // Bad is the expected outcome for the made-up numbers. What counts is that the check has
        // added the trailer to md and finished it, so that the digest can be compared below.
        EXPECT_EQ(check_signature_with_key(pk, sig, md), VEKERR_BAD_SIGNATURE);
        EXPECT_TRUE(sig->flags.checked);
        EXPECT_FALSE(sig->flags.valid);
        std::vector<uint8_t> all = data;
        all.insert(all.end(), c.trailer.begin(), c.trailer.end());
        std::vector<uint8_t> want = sha1_of(all);
        EXPECT_EQ(0, std::memcmp(md_read(md, DIGEST_ALGO_SHA1), want.data(), 20));
        md_release(md);

        // A context that does not run the signature's digest yet (a
        // detached signature over nothing): the check enables it.
        md = md_new(0, 0);
        // Cleared so that the verdict left by the first call cannot stand in for a second check.
        sig->flags.checked = 0;
        EXPECT_EQ(check_signature_with_key(pk, sig, md), VEKERR_BAD_SIGNATURE);
        // Nothing was written to this context, so the digest covers the trailer alone.
        want = sha1_of(c.trailer);
        EXPECT_EQ(0, std::memcmp(md_read(md, DIGEST_ALGO_SHA1), want.data(), 20));
        md_release(md);
        free_sig(sig);
    }
    release(kbs);
}

TEST_F(SigCheck, TimeConflictsLeaveTheDigestAlone)
{
    std::vector<KeyblockNode *> kbs;
    PublicKey *pk = alice_key(kbs);
    const uint32_t created = pk->timestamp;
    const struct {
        // One second and five seconds before the key was made, to cover the singular and the
        // plural of the message.
        uint32_t sig_time;
        const char *message;
    } cases[] = {
        {created - 1, "srlm: public key is 1 second newer than the signature\n"},
        {created - 5, "srlm: public key is 5 seconds newer than the signature\n"},
    };
    for (const auto &c : cases) {
        Signature *sig = new_sig(4, c.sig_time);
        md_handle md = md_new(0, 0);
        int rc = 0;
        EXPECT_EQ(stderr_of([&] { rc = check_signature_with_key(pk, sig, md); }), c.message);
        EXPECT_EQ(rc, VEKERR_TIMESTAMP_CONFLICT);
        // No digest was enabled and nothing was buffered: the time tests come before any hashing,
        // so a refused signature leaves the caller's context as it was.
        EXPECT_EQ(md->list, nullptr);
        EXPECT_EQ(md->buf_used, 0);
        EXPECT_FALSE(sig->flags.checked);
        md_release(md);
        free_sig(sig);
    }

    // A key made in the future.
    PublicKey *future = copy_public_key_record(nullptr, pk);
    future->timestamp = make_timestamp() + 100000;
    // Ten seconds after the key was made, so the signature is not older than the key and the check
    // gets as far as comparing the key with the clock.
    Signature *sig = new_sig(4, future->timestamp + 10);
    md_handle md = md_new(0, 0);
    int rc = 0;
    std::string err = stderr_of([&] { rc = check_signature_with_key(future, sig, md); });
    EXPECT_EQ(rc, VEKERR_TIMESTAMP_CONFLICT);
    EXPECT_EQ(err.rfind("srlm: key has been created ", 0), 0u) << err;
    // The number of seconds is not compared, because the clock may move on between building the
    // key and checking it.
    EXPECT_NE(err.find(" seconds in future (time warp or clock problem)\n"), std::string::npos);
    EXPECT_EQ(md->list, nullptr);
    md_release(md);
    free_sig(sig);
    free_public_key_record(future);
    release(kbs);
}

TEST_F(SigCheck, ElGamalEncryptOnlyV4KeysDoNotSign)
{
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    KeyblockNode *sub = kbnode_find(kbs.at(0), PKT_PUBLIC_SUBKEY);
    ASSERT_NE(sub, nullptr);
    PublicKey *pk = sub->pkt->pkt.public_key;
    ASSERT_EQ(pk->pubkey_algo, 16);
    // A time after the key's creation passes the time tests, so the refusal can only come from the
    // algorithm.
    Signature *sig = new_sig(4, pk->timestamp + 10);
    sig->pubkey_algo = 16;
    md_handle md = md_new(0, 0);
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = check_signature_with_key(pk, sig, md); }),
              "srlm: this is a PGP generated ElGamal key which is NOT secure for signatures!\n");
    EXPECT_EQ(rc, VEKERR_UNKNOWN_PUBKEY_ALGO);
    md_release(md);
    free_sig(sig);
    release(kbs);
}

TEST_F(SigCheck, UnknownCriticalSubpacketMakesAGoodSignatureBad)
{
    set_ring({"keys/pubring.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    KeyblockNode *n = find_sig(kbs.at(0), "1FE21B92D7EE7BD6", "91ab");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(0, check_keyblock_signature(kbs[0], n, nullptr));
    // Only the flag changes; the signed material and the numbers still match. The good outcome of
    // the check just made must not override it.
    n->pkt->pkt.signature->flags.unknown_critical = 1;
    int rc = 0;
    EXPECT_EQ(stderr_of([&] { rc = check_keyblock_signature(kbs[0], n, nullptr); }),
              "srlm: assuming bad signature due to an unknown critical bit\n");
    EXPECT_EQ(rc, VEKERR_BAD_SIGNATURE);
    EXPECT_TRUE(n->pkt->pkt.signature->flags.checked);
    EXPECT_FALSE(n->pkt->pkt.signature->flags.valid);
    release(kbs);
}

// Status lines written while f runs.
template <typename F> std::string status_of(F f)
{
    // The status lines go into a pipe that is read only after f has returned, so their total must
    // fit into the pipe's buffer; with more, f would block while writing.
    int fds[2];
    if (pipe(fds)) std::abort();
    status_set_fd(fds[1]);
    f();
    // Status output is switched off before the descriptor is closed, so that nothing is written to
    // a closed or reused one.
    status_set_fd(-1);
    // The write end has to be closed before reading starts: read() reports the end of the data
    // only when no writer is left, and the loop below would otherwise wait forever.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return out;
}

TEST_F(SigCheck, ExpiredSigningKeyStillVerifies)
{
    // Carol's key expired on 2006-03-01; her certification of Alice is good.
    set_ring({"keys/pubring.pgp"});
    std::vector<KeyblockNode *> kbs = read_keyblocks(data_file("keys/pubring.pgp"));
    KeyblockNode *n = find_sig(kbs.at(0), "EF1055E3A5B487DF", "a8ab");
    ASSERT_NE(n, nullptr);
    int rc = -1;
    std::string err;
    // The result and both outputs come from one single check: the status pipe is the outer layer,
    // the stderr capture the inner one.
    std::string status = status_of(
        [&] { err = stderr_of([&] { rc = check_keyblock_signature(kbs[0], n, nullptr); }); });
    // An expired signing key does not spoil the signature; the expiry shows only in the status
    // line and the note.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, "[SARLO:] SIGEXPIRED\n");
    EXPECT_EQ(err,
              std::string("srlm: NOTE: signature key expired ") + asctimestamp(1141203600) + "\n");
    release(kbs);
}

TEST_F(SigCheck, DataSignatureByAnAbsentKey)
{
    const struct {
        int algo;
        const char *status;
    } cases[] = {{17, ""}, {1, "[SARLO:] RSA_OR_IDEA\n"}, {3, "[SARLO:] RSA_OR_IDEA\n"}};
    for (const auto &c : cases) {
        Signature *sig = new_sig(4, 0x43000000);
        sig->pubkey_algo = static_cast<uint8_t>(c.algo);
        // A key id that cannot be found, because SetUp left the ring empty. The return code is
        // then the same for all the algorithms, and only the status line tells 1 and 3 apart from
        // 17.
        sig->keyid[0] = 0x01020304;
        sig->keyid[1] = 0x05060708;
        md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
        int rc = 0;
        EXPECT_EQ(status_of([&] { rc = check_data_signature(sig, md); }), c.status);
        EXPECT_EQ(rc, VEKERR_PUBLIC_KEY_NOT_FOUND);
        md_release(md);
        sig->pubkey_algo = 17; // freed as the two-MPI record it was made as
        free_sig(sig);
    }
}

// ---- The frame ----

std::vector<uint8_t> frame_bytes(MPI a)
{
    unsigned n = 0;
    // The conversion drops leading zero octets, so a frame that begins with 0 comes back one octet
    // shorter than its nominal size.
    unsigned char *p = mpi_to_bytes(a, &n, nullptr);
    std::vector<uint8_t> v(p, p + n);
    m_free(p);
    return v;
}

TEST(DigestFrame, PaddedFrameForEachDigest)
{
    log_set_name("srlm");
    // Digests of "abc" (RFC 1321, FIPS 180-1, the RIPEMD-160 paper) and the
    // DER prefixes of RFC 2440 5.2.2.
    const struct {
        int algo;
        const char *digest;
        const char *prefix;
    } cases[] = {
        {DIGEST_ALGO_MD5, "900150983cd24fb0d6963f7d28e17f72",
         "3020300c06082a864886f70d020505000410"},
        {DIGEST_ALGO_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d",
         "3021300906052b0e03021a05000414"},
        {DIGEST_ALGO_RMD160, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc",
         "3021300906052b2403020105000414"},
    };
    for (const auto &c : cases) {
        // 1020 bits round up to the same 128 octets as 1024, which tests key sizes that are not a
        // multiple of eight.
        for (unsigned nbits : {1024u, 1020u, 2048u}) {
            SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(nbits));
            md_handle md = md_new(c.algo, 0);
            md_write(md, reinterpret_cast<const unsigned char *>("abc"), 3);
            md_finish(md);
            // The first octet of the frame is 0, so the number starts with
            // the digest algorithm.
            std::vector<uint8_t> want = {static_cast<uint8_t>(c.algo)};
            std::vector<uint8_t> d = unhex(c.digest), p = unhex(c.prefix);
            size_t nframe = (nbits + 7) / 8;
            // The 3 stands for the leading 0, the algorithm octet and the 0 after the padding. For
            // SHA-1 and 1024 bits that leaves 128 - 20 - 15 - 3 = 90 octets of 0xFF.
            want.insert(want.end(), nframe - d.size() - p.size() - 3, 0xff);
            want.push_back(0);
            want.insert(want.end(), p.begin(), p.end());
            want.insert(want.end(), d.begin(), d.end());
            // With 0 as the algorithm the frame has to use the digest the context was opened with,
            // and the result must be the same.
            for (int algo_arg : {c.algo, 0}) {
                MPI f = make_digest_frame(20, md, algo_arg, nbits);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(frame_bytes(f), want);
                EXPECT_FALSE(mpi_is_secure(f));
                mpi_free(f);
            }
            md_release(md);
        }
    }
}

TEST(DigestFrame, DsaGetsTheDigestItself)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 1);
    md_write(md, reinterpret_cast<const unsigned char *>("abc"), 3);
    md_finish(md);
    // For algorithm 17 the 1024 bits do not lead to any padding: the number is just the 20 octets
    // of the digest.
    MPI f = make_digest_frame(17, md, 0, 1024);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(frame_bytes(f), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // A secure context gives a secure frame.
    EXPECT_TRUE(mpi_is_secure(f));
    mpi_free(f);
    MPI g = make_digest_frame(16, md, DIGEST_ALGO_SHA1, 1024);
    EXPECT_TRUE(mpi_is_secure(g));
    mpi_free(g);
    md_release(md);
}

TEST(DigestFrame, SmallestKeyThatHoldsTheFrame)
{
    log_set_name("srlm");
    const struct {
        int algo;
        // The 5 is made up of the leading 0, the algorithm octet, two octets of 0xFF and the
        // closing 0. MD5 therefore needs 39 octets, both others 40.
        unsigned min_bytes; // digest + prefix + 5
    } cases[] = {{DIGEST_ALGO_MD5, 16 + 18 + 5},
                 {DIGEST_ALGO_SHA1, 20 + 15 + 5},
                 {DIGEST_ALGO_RMD160, 20 + 15 + 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.algo);
        md_handle md = md_new(c.algo, 0);
        // The digest of no data is enough here, since the layout depends on the length of the
        // digest and not on its value.
        md_finish(md);
        // Exactly enough: two 0xFF octets.
        MPI f = make_digest_frame(20, md, c.algo, c.min_bytes * 8);
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> b = frame_bytes(f);
        // One less than the frame size because the leading 0 is lost in the conversion; b[0] is
        // thus the algorithm octet and the padding starts at b[1].
        ASSERT_EQ(b.size(), c.min_bytes - 1);
        EXPECT_EQ(b[1], 0xff);
        EXPECT_EQ(b[2], 0xff);
        EXPECT_EQ(b[3], 0x00);
        mpi_free(f);
        // One bit's worth of octets fewer: an error, not an abort.
        unsigned nbits = (c.min_bytes - 1) * 8;
        log_get_errorcount(1);
        std::string err = stderr_of([&] { f = make_digest_frame(20, md, c.algo, nbits); });
        // f still held the pointer freed above, so this also shows that the failed call returned a
        // null frame.
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(err, "srlm: can't encode a " + std::to_string(md_get_length(c.algo) * 8) +
                           " bit MD into a " + std::to_string(nbits) + " bits frame\n");
        EXPECT_EQ(log_get_errorcount(0), 1u);
        md_release(md);
    }
}

} // namespace
