// Key ids, fingerprints, key sizes, dates and algorithm letters, on keys
// made in memory (with the digest input built here by hand) and on the v3
// keys of tests/data/keys, whose ids the fixture README gives (computed
// there by independent code: MD5 and the modulus for RSA, RIPEMD-160 for
// DSA and ElGamal).
#include "testutil.h"

#include "cipher/md.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::string keyid_hex(const uint32_t *kid)
{
    char b[17];
    std::snprintf(b, sizeof b, "%08X%08X", kid[0], kid[1]);
    return b;
}

MPI mpi_of(const bytes &b)
{
    MPI a = mpi_alloc((static_cast<unsigned>(b.size()) + 3) / 4);
    mpi_from_bytes(a, b.data(), static_cast<unsigned>(b.size()), 0);
    return a;
}

bytes filled(size_t n, uint8_t seed)
{
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    v[0] |= 0x80;
    return v;
}

bytes sha1(const bytes &in)
{
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    md_write(md, in.data(), in.size());
    md_finish(md);
    bytes out(md_read(md, 0), md_read(md, 0) + 20);
    md_release(md);
    return out;
}

// A v4 DSA key whose p, q, g and y have 128, 20, 128 and 128 magnitude
// octets: the length fed after 0x99 is 6 + 130 + 22 + 130 + 130 = 418.
TEST(Keyid, FingerprintInputOfV4DsaKey)
{
    bytes p = filled(128, 1), q = filled(20, 2), g = filled(128, 3), y = filled(128, 4);
    // One MPI with leading zero octets: its magnitude counts without them.
    bytes y_padded = y;
    y_padded.insert(y_padded.begin(), {0, 0});
    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    pk.version = 4;
    pk.timestamp = 0x41e24a00;
    pk.pubkey_algo = 17;
    pk.pkey[0] = mpi_of(p);
    pk.pkey[1] = mpi_of(q);
    pk.pkey[2] = mpi_of(g);
    pk.pkey[3] = mpi_of(y_padded);

    bytes input = {0x99, 0x01, 0xa2, 4, 0x41, 0xe2, 0x4a, 0x00, 17};
    for (const bytes *m : {&p, &q, &g, &y}) {
        unsigned bits = static_cast<unsigned>(m->size()) * 8;
        input.push_back(static_cast<uint8_t>(bits >> 8));
        input.push_back(static_cast<uint8_t>(bits));
        input.insert(input.end(), m->begin(), m->end());
    }
    ASSERT_EQ(input.size(), 3u + 418u);
    bytes want = sha1(input);

    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t len = 0;
    EXPECT_EQ(fingerprint_of_public_key(&pk, fpr, &len), fpr);
    ASSERT_EQ(len, 20u);
    EXPECT_EQ(bytes(fpr, fpr + 20), want);

    uint32_t kid[2];
    uint32_t low = keyid_of_public_key(&pk, kid);
    EXPECT_EQ(keyid_hex(kid), hex(want.data() + 12, 8));
    EXPECT_EQ(low, kid[1]);
    EXPECT_EQ(pk.keyid[0], kid[0]); // cached
    EXPECT_EQ(pk.keyid[1], kid[1]);
    // The cache answers from now on, even if the key changes.
    pk.timestamp++;
    uint32_t again[2];
    EXPECT_EQ(keyid_of_public_key(&pk, again), low);
    EXPECT_EQ(again[0], kid[0]);
    pk.timestamp--;

    // A newly allocated buffer when none is given.
    uint8_t *mine = fingerprint_of_public_key(&pk, nullptr, &len);
    EXPECT_EQ(bytes(mine, mine + len), want);
    m_free(mine);

    EXPECT_EQ(nbits_of_public_key(&pk), 1024u);
    for (MPI &m : pk.pkey)
        mpi_free(m);
}

// The public MPIs of an old-format key packet as the files store them:
// tag, length, version, time, validity days, algorithm, MPIs.
struct file_key {
    int tag;
    PublicKey pk;
};

std::vector<file_key> read_v3_keys(const bytes &f)
{
    std::vector<file_key> keys;
    size_t i = 0;
    while (i < f.size()) {
        int ctb = f[i];
        EXPECT_EQ(ctb & 0xc0, 0x80); // old format only in these files
        int tag = (ctb >> 2) & 15;
        size_t nlen = size_t(1) << (ctb & 3);
        size_t len = 0;
        for (size_t k = 0; k < nlen; k++)
            len = len << 8 | f[i + 1 + k];
        size_t body = i + 1 + nlen;
        i = body + len;
        if (tag != PKT_PUBLIC_KEY && tag != PKT_PUBLIC_SUBKEY) continue;
        file_key k;
        k.tag = tag;
        std::memset(&k.pk, 0, sizeof k.pk);
        const uint8_t *p = f.data() + body;
        k.pk.version = p[0];
        k.pk.timestamp = static_cast<uint32_t>(p[1]) << 24 | p[2] << 16 | p[3] << 8 | p[4];
        unsigned days = p[5] << 8 | p[6];
        k.pk.expiredate = days ? k.pk.timestamp + days * 86400 : 0;
        k.pk.pubkey_algo = p[7];
        size_t off = 8;
        int n = p[7] == 1 ? 2 : p[7] == 17 ? 4 : 3;
        for (int m = 0; m < n; m++) {
            unsigned bits = p[off] << 8 | p[off + 1];
            unsigned nb = (bits + 7) / 8;
            k.pk.pkey[m] = mpi_of(bytes(p + off + 2, p + off + 2 + nb));
            off += 2 + nb;
        }
        EXPECT_EQ(off, len);
        keys.push_back(k);
    }
    return keys;
}

TEST(Keyid, OldKeysOfTheFixtures)
{
    struct {
        const char *file;
        std::vector<std::pair<std::string, std::string>> ids; // fingerprint, key id
        std::vector<unsigned> nbits;
    } cases[] = {
        // The key id of v3 RSA is the low 64 bits of n, its fingerprint MD5.
        {"keys/v3-rsa-oscar.pgp",
         {{"57086EE26E7289234C304B8BE2A5E659", "A3C4613928DBAC91"}},
         {1024}},
        // v3 DSA and ElGamal: RIPEMD-160 over the v3 key material, with the
        // validity of 10 days among it.
        {"keys/v3-dsa-vera.pgp",
         {{"C15A146EFEDD78878081C79429969D7B5FAD9388", "29969D7B5FAD9388"},
          {"E5911AB3369C0BF7394B008CFFFFCCDC69A12603", "FFFFCCDC69A12603"}},
         {1024, 1024}},
    };
    for (const auto &c : cases) {
        std::vector<file_key> keys = read_v3_keys(read_test_data(c.file));
        ASSERT_EQ(keys.size(), c.ids.size()) << c.file;
        for (size_t i = 0; i < keys.size(); i++) {
            PublicKey *pk = &keys[i].pk;
            uint8_t fpr[MAX_FINGERPRINT_LEN];
            size_t len = 0;
            fingerprint_of_public_key(pk, fpr, &len);
            EXPECT_EQ(hex(fpr, len), c.ids[i].first) << c.file << " " << i;
            uint32_t kid[2];
            keyid_of_public_key(pk, kid);
            EXPECT_EQ(keyid_hex(kid), c.ids[i].second) << c.file << " " << i;
            EXPECT_EQ(nbits_of_public_key(pk), c.nbits[i]);

            // The same through the public part of a secret key.
            SecretKey sk;
            std::memset(&sk, 0, sizeof sk);
            sk.pk = *pk;                         // shares the MPIs, which pk frees
            sk.pk.keyid[0] = sk.pk.keyid[1] = 0; // not the id cached above
            fingerprint_of_secret_key(&sk, fpr, &len);
            EXPECT_EQ(hex(fpr, len), c.ids[i].first);
            keyid_of_secret_key(&sk, kid);
            EXPECT_EQ(keyid_hex(kid), c.ids[i].second);
            EXPECT_EQ(nbits_of_secret_key(&sk), c.nbits[i]);
            for (MPI &m : pk->pkey)
                mpi_free(m);
        }
    }
}

TEST(Keyid, UnknownAlgorithmHashesTheWholeBody)
{
    // sq's Ed25519 primary key of tests/data/sq (fingerprint from sq
    // inspect): the system keeps its body after the algorithm octet opaque.
    bytes f = read_test_data("sq/sq-cv25519.pub.pgp");
    ASSERT_GE(f.size(), 3u);
    ASSERT_EQ(f[0], 0xc6);
    size_t len = f[1];
    ASSERT_LT(len, 192u);
    const uint8_t *body = f.data() + 2;
    ASSERT_EQ(body[0], 4);
    ASSERT_EQ(body[5], 22);
    bytes opaque = {0, static_cast<uint8_t>(len - 6)};
    opaque.insert(opaque.end(), body + 6, body + len);
    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    pk.version = 4;
    pk.timestamp = static_cast<uint32_t>(body[1]) << 24 | body[2] << 16 | body[3] << 8 | body[4];
    pk.pubkey_algo = 22;
    pk.opaque = opaque.data();
    uint8_t fpr[MAX_FINGERPRINT_LEN];
    size_t n = 0;
    fingerprint_of_public_key(&pk, fpr, &n);
    EXPECT_EQ(hex(fpr, n), "FF367D9D6CFC6B3B319327FA7D5DE0C8BFEC4500");
    uint32_t kid[2];
    keyid_of_public_key(&pk, kid);
    EXPECT_EQ(keyid_hex(kid), "7D5DE0C8BFEC4500");
    EXPECT_EQ(nbits_of_public_key(&pk), 0u);
}

TEST(Keyid, SignatureKeyId)
{
    Signature sig;
    std::memset(&sig, 0, sizeof sig);
    sig.keyid[0] = 0xcafe0001;
    sig.keyid[1] = 0xbeef0002;
    uint32_t kid[2];
    EXPECT_EQ(keyid_of_signature(&sig, kid), 0xbeef0002u);
    EXPECT_EQ(kid[0], 0xcafe0001u);
    EXPECT_EQ(keyid_of_signature(&sig, nullptr), 0xbeef0002u);
}

TEST(Keyid, Dates)
{
    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    SecretKey sk;
    std::memset(&sk, 0, sizeof sk);
    Signature sig;
    std::memset(&sig, 0, sizeof sig);
    pk.timestamp = 1105315200;    // 2005-01-10 00:00:00 UTC
    sk.pk.timestamp = 1073725200; // 2004-01-10 09:00:00 UTC
    sig.timestamp = 951868799;    // 2000-02-29 23:59:59 UTC
    EXPECT_STREQ(expiry_of_public_key(&pk), "never     ");
    EXPECT_EQ(std::strlen(expiry_of_public_key(&pk)), 10u);
    EXPECT_STREQ(expiry_of_secret_key(&sk), "never     ");
    pk.expiredate = 1136073600;    // 2006-01-01
    sk.pk.expiredate = 4102444799; // 2099-12-31 23:59:59
    // Each function has its own buffer.
    const char *a = date_of_public_key(&pk), *b = date_of_secret_key(&sk),
               *c = date_of_signature(&sig), *d = expiry_of_public_key(&pk),
               *e = expiry_of_secret_key(&sk);
    EXPECT_STREQ(a, "2005-01-10");
    EXPECT_STREQ(b, "2004-01-10");
    EXPECT_STREQ(c, "2000-02-29");
    EXPECT_STREQ(d, "2006-01-01");
    EXPECT_STREQ(e, "2099-12-31");
}

TEST(Keyid, AlgorithmLetters)
{
    struct {
        int algo;
        int letter;
    } cases[] = {{1, 'R'}, {2, 'r'}, {3, 's'},  {16, 'g'}, {17, 'D'}, {20, 'G'},
                 {0, '?'}, {4, '?'}, {18, '?'}, {22, '?'}, {255, '?'}};
    for (const auto &c : cases)
        EXPECT_EQ(pubkey_algo_letter(c.algo), c.letter) << c.algo;
}

} // namespace
