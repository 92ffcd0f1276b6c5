// The writer against what was read: every key packet of the fixtures made
// by independent implementations is written back octet for octet (header
// form included), other packets keep their bodies, keyrings in the old
// header format are rewritten unchanged, and the key ids and fingerprints
// computed from the keys read are those the peers report.
#include "packet_testutil.h"

#include "cipher/md.h"
#include "cipher/rmd160.h"
#include "mpi/mpi.h"
#include "util/memory.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

using namespace pkttest;

namespace
{

// One packet as read: its type, the octets it occupied, the record.
struct read_packet {
    int rc;
    Packet pkt;
    bytes raw;
};

std::vector<read_packet> read_packets(const bytes &data)
{
    std::vector<read_packet> v;
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    for (;;) {
        read_packet r;
        init_packet(&r.pkt);
        size_t start = iobuf_tell(a);
        r.rc = parse_packet(a, &r.pkt);
        if (r.rc == -1) break;
        int t = r.pkt.pkttype;
        if (t == PKT_LITERAL || t == PKT_COMPRESSED || t == PKT_ENCRYPTED) {
            // Their data is still in the stream: freeing reads it.
            free_packet(&r.pkt);
            continue;
        }
        size_t end = iobuf_tell(a);
        r.raw.assign(data.begin() + static_cast<long>(start),
                     data.begin() + static_cast<long>(end));
        v.push_back(r);
        if (r.rc == VEKERR_INVALID_PACKET) break;
    }
    iobuf_close(a);
    return v;
}

void free_packets(std::vector<read_packet> *v)
{
    for (auto &r : *v)
        free_packet(&r.pkt);
}

bytes write_packet(Packet *pkt, int *rc)
{
    iobuf *a = iobuf_temp();
    *rc = build_packet(a, pkt);
    iobuf_flush_temp(a);
    bytes out(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a));
    iobuf_close(a);
    return out;
}

// The body of a packet with a definite length; empty for other framings.
bytes body_of(const bytes &p)
{
    if (p.size() < 2) return {};
    size_t hdr;
    if (p[0] & 0x40) {
        int c = p[1];
        hdr = c < 192 ? 2 : c < 224 ? 3 : c == 255 ? 6 : 0;
    } else {
        int lt = p[0] & 3;
        hdr = lt == 3 ? 0 : 1 + (size_t(1) << lt);
    }
    if (!hdr || hdr > p.size()) return {};
    return bytes(p.begin() + static_cast<long>(hdr), p.end());
}

bool is_key(int type)
{
    return type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY || type == PKT_SECRET_KEY ||
           type == PKT_SECRET_SUBKEY;
}

// Every binary OpenPGP file of the test data.
std::vector<std::string> binary_files()
{
    namespace fs = std::filesystem;
    std::vector<std::string> v;
    for (const char *dir : {"keys", "messages", "pgpy", "sq", "modules", "shared/keys", "shared/messages"}) {
        for (const auto &e : fs::directory_iterator(test_data_path(dir))) {
            std::string ext = e.path().extension().string();
            if (e.is_regular_file() && (ext == ".pgp" || ext == ".sig"))
                v.push_back(std::string(dir) + "/" + e.path().filename().string());
        }
    }
    std::sort(v.begin(), v.end());
    return v;
}

TEST(RoundTrip, EveryKeyPacketIsWrittenBackAsRead)
{
    int keys = 0, new_format = 0, protected_254 = 0;
    for (const std::string &name : binary_files()) {
        std::vector<read_packet> pkts = read_packets(read_test_data(name));
        for (auto &r : pkts) {
            if (r.rc || !is_key(r.pkt.pkttype) || !r.pkt.pkt.generic) continue;
            int rc;
            bytes out = write_packet(&r.pkt, &rc);
            EXPECT_EQ(rc, 0) << name;
            EXPECT_EQ(out, r.raw) << name << ": type " << r.pkt.pkttype;
            keys++;
            new_format += (r.raw[0] & 0x40) != 0;
            if (r.pkt.pkttype == PKT_SECRET_KEY || r.pkt.pkttype == PKT_SECRET_SUBKEY)
                protected_254 += r.pkt.pkt.secret_key->protect.usage == 254;
        }
        free_packets(&pkts);
    }
    // Both header formats, and secret keys in today's protected form.
    EXPECT_GT(keys, 60);
    EXPECT_GT(new_format, 20);
    EXPECT_GE(protected_254, 4);
}

TEST(RoundTrip, OtherPacketsKeepTheirBodies)
{
    int checked = 0;
    for (const std::string &name : binary_files()) {
        std::vector<read_packet> pkts = read_packets(read_test_data(name));
        for (auto &r : pkts) {
            int t = r.pkt.pkttype;
            if (r.rc || !r.pkt.pkt.generic) continue;
            if (t != PKT_SIGNATURE && t != PKT_USER_ID && t != PKT_ONEPASS_SIG &&
                t != PKT_SYMKEY_ENC && t != PKT_PUBKEY_ENC && t != PKT_COMMENT)
                continue;
            // The encrypted data of a public-key session key of an unknown
            // algorithm is not kept.
            if (t == PKT_PUBKEY_ENC && !r.pkt.pkt.pubkey_enc->data[0]) continue;
            int rc;
            bytes out = write_packet(&r.pkt, &rc);
            EXPECT_EQ(rc, 0) << name;
            bytes body = body_of(r.raw);
            ASSERT_FALSE(body.empty()) << name;
            EXPECT_EQ(body_of(out), body) << name << ": type " << t;
            // The header may differ (a new-format one becomes old), never
            // the packet type.
            int type_out = out[0] & 0x40 ? out[0] & 0x3f : (out[0] >> 2) & 15;
            EXPECT_EQ(type_out, t);
            checked++;
        }
        free_packets(&pkts);
    }
    EXPECT_GT(checked, 100);
}

// Keyrings whose packets all have old-format headers come out of a parse
// and a rewrite octet for octet the same, trust packets excepted (the
// reader of a keyring drops those).
TEST(RoundTrip, OldFormatKeyringsRewriteUnchanged)
{
    for (const char *name :
         {"keys/pubring.pgp", "keys/secring.pgp", "keys/v3-dsa-vera.pgp", "keys/v3-rsa-oscar.pgp",
          "keys/pubring-foreign-cert.pgp", "keys/pubring-tampered.pgp", "keys/mallory.pub.pgp"}) {
        bytes data = read_test_data(name);
        std::vector<read_packet> pkts = read_packets(data);
        iobuf *a = iobuf_temp();
        for (auto &r : pkts) {
            ASSERT_EQ(r.rc, 0) << name;
            EXPECT_EQ(build_packet(a, &r.pkt), 0);
        }
        iobuf_flush_temp(a);
        bytes out(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a));
        iobuf_close(a);
        EXPECT_EQ(out, data) << name;
        free_packets(&pkts);
    }
}

// A v3 secret key with a validity period, as PGP 2 wrote them: written
// back with the same validity.
TEST(RoundTrip, OldSecretKeyKeepsItsValidity)
{
    bytes n = fill(128, 1), e = {0x01, 0x00, 0x01}, d = fill(128, 2), p = fill(64, 3),
          q = fill(64, 4), u = fill(64, 5);
    n[0] |= 0x80;
    d[0] |= 0x80;
    p[0] |= 0x80;
    q[0] |= 0x80;
    u[0] |= 0x80;
    bytes body = cat({{3},
                      be32(0x31000000),
                      be16(30),
                      {1},
                      mpi_wire(n),
                      mpi_wire(e),
                      {0},
                      mpi_wire(d),
                      mpi_wire(p),
                      mpi_wire(q),
                      mpi_wire(u),
                      be16(0xbeef)});
    bytes packet = cat({old_header(PKT_SECRET_KEY, body.size(), 2), body});
    std::vector<read_packet> pkts = read_packets(packet);
    ASSERT_EQ(pkts.size(), 1u);
    ASSERT_EQ(pkts[0].rc, 0);
    EXPECT_EQ(pkts[0].pkt.pkt.secret_key->pk.expiredate, 0x31000000u + 30 * 86400);
    int rc;
    EXPECT_EQ(write_packet(&pkts[0].pkt, &rc), packet);
    free_packets(&pkts);
}

// v3 DSA keys whose validity ends past the 32-bit clock: more than 49710
// days do not fit in the seconds of a 32-bit date, and a time stamp late
// enough overflows with fewer. The expiry is capped at the end of the
// clock; the packet is written back with the days read, and the
// fingerprint (RIPEMD-160 over 0x99, the length and the body as read)
// hashes them too.
TEST(RoundTrip, OldKeyValidityPastTheClock)
{
    bytes p = fill(128, 1), q = fill(20, 2), g = fill(128, 3), y = fill(128, 4);
    for (bytes *m : {&p, &q, &g, &y})
        (*m)[0] |= 0x80;
    const struct {
        uint32_t timestamp;
        unsigned days;
        uint32_t expiredate;
    } cases[] = {
        {0x40000000, 10, 0x40000000 + 10 * 86400},
        {0x40000000, 36000, 0x40000000 + 36000u * 86400},
        {0x40000000, 50000, 0xffffffff},
        {0x40000000, 65535, 0xffffffff},
        {0xfff00000, 30, 0xffffffff},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.days);
        bytes body = cat({{3},
                          be32(c.timestamp),
                          be16(c.days),
                          {17},
                          mpi_wire(p),
                          mpi_wire(q),
                          mpi_wire(g),
                          mpi_wire(y)});
        bytes packet = cat({old_header(PKT_PUBLIC_KEY, body.size(), 2), body});
        std::vector<read_packet> pkts = read_packets(packet);
        ASSERT_EQ(pkts.size(), 1u);
        ASSERT_EQ(pkts[0].rc, 0);
        PublicKey *pk = pkts[0].pkt.pkt.public_key;
        EXPECT_EQ(pk->expiredate, c.expiredate);
        int rc;
        EXPECT_EQ(write_packet(&pkts[0].pkt, &rc), packet);

        bytes hashed = cat({{0x99}, be16(static_cast<unsigned>(body.size())), body});
        uint8_t want[20], fpr[MAX_FINGERPRINT_LEN];
        rmd160_hash(want, hashed.data(), hashed.size());
        size_t len = 0;
        fingerprint_of_public_key(pk, fpr, &len);
        ASSERT_EQ(len, 20u);
        EXPECT_EQ(hex(fpr, len), hex(want, 20));

        // The same key read twice compares equal; with other days it does not.
        std::vector<read_packet> again = read_packets(packet);
        bytes other_body = body;
        other_body[6] ^= 1; // low octet of the days
        std::vector<read_packet> other =
            read_packets(cat({old_header(PKT_PUBLIC_KEY, other_body.size(), 2), other_body}));
        EXPECT_EQ(compare_public_keys(pk, again[0].pkt.pkt.public_key), 0);
        EXPECT_NE(compare_public_keys(pk, other[0].pkt.pkt.public_key), 0);
        free_packets(&other);
        free_packets(&again);
        free_packets(&pkts);
    }
}

// Fingerprints and long key ids of every key in file order, as the fixture
// facts give them (tests/data/*/facts.json, checked there with sq inspect
// and pgpdump; tests/data/shared/README.md for the shared fixtures).
struct key_ids {
    const char *file;
    std::vector<std::pair<const char *, const char *>> ids; // fingerprint, key id
};

const key_ids fixture_ids[] = {
    {"keys/mallory.pub.pgp",
     {{"99A478AC3E33C92987E7DD7FC6457827CA3DCD56", "C6457827CA3DCD56"},
      {"CBFC61D69B0C42B5EB049F60B23934F3EC774504", "B23934F3EC774504"}}},
    {"keys/pubring.pgp",
     {{"DD013A093B40E429621FBF6F1FE21B92D7EE7BD6", "1FE21B92D7EE7BD6"},
      {"CF165319D5A6BB49972E05EAB493A935DC45FA1B", "B493A935DC45FA1B"},
      {"35A8112CCA66F28C7552EE8A2C1BCE9D2E668835", "2C1BCE9D2E668835"},
      {"AF225068B1AE88F60CAAFBF65AA0D0EE4F58F71F", "5AA0D0EE4F58F71F"},
      {"FEA64BD65E4E59AFCBE466945358D111413E2102", "5358D111413E2102"},
      {"385DAFCA9716C463A6CC35C7EF1055E3A5B487DF", "EF1055E3A5B487DF"},
      {"036B0054B11702F2A54E1A3A337856D1D07A1790", "337856D1D07A1790"},
      {"80D53AD0461ED44BD618DADFE532A0380379FF9F", "E532A0380379FF9F"},
      {"0A13ECE4D6E5CFC7B4CE5B1AA8E7DF387FE0968E", "A8E7DF387FE0968E"}}},
    {"keys/secring.pgp",
     {{"DD013A093B40E429621FBF6F1FE21B92D7EE7BD6", "1FE21B92D7EE7BD6"},
      {"CF165319D5A6BB49972E05EAB493A935DC45FA1B", "B493A935DC45FA1B"},
      {"35A8112CCA66F28C7552EE8A2C1BCE9D2E668835", "2C1BCE9D2E668835"},
      {"AF225068B1AE88F60CAAFBF65AA0D0EE4F58F71F", "5AA0D0EE4F58F71F"},
      {"FEA64BD65E4E59AFCBE466945358D111413E2102", "5358D111413E2102"},
      {"385DAFCA9716C463A6CC35C7EF1055E3A5B487DF", "EF1055E3A5B487DF"},
      {"036B0054B11702F2A54E1A3A337856D1D07A1790", "337856D1D07A1790"},
      {"80D53AD0461ED44BD618DADFE532A0380379FF9F", "E532A0380379FF9F"},
      {"0A13ECE4D6E5CFC7B4CE5B1AA8E7DF387FE0968E", "A8E7DF387FE0968E"}}},
    {"keys/v3-dsa-vera.pgp",
     {{"C15A146EFEDD78878081C79429969D7B5FAD9388", "29969D7B5FAD9388"},
      {"E5911AB3369C0BF7394B008CFFFFCCDC69A12603", "FFFFCCDC69A12603"}}},
    {"keys/v3-rsa-oscar.pgp", {{"57086EE26E7289234C304B8BE2A5E659", "A3C4613928DBAC91"}}},
    {"pgpy/pgpy-dsa.sec.pgp", {{"DB65B972484BAE166E46FDAC77D738A47118C604", "77D738A47118C604"}}},
    {"pgpy/pgpy-ring.pgp",
     {{"DB65B972484BAE166E46FDAC77D738A47118C604", "77D738A47118C604"},
      {"221714B01559F7EEFBD39ECDE93FDF4B20C6E1CF", "E93FDF4B20C6E1CF"},
      {"16B7A85AADEC11B979AF517FC9E8DD033BBCA848", "C9E8DD033BBCA848"}}},
    {"pgpy/pgpy-rsa.sec.pgp",
     {{"221714B01559F7EEFBD39ECDE93FDF4B20C6E1CF", "E93FDF4B20C6E1CF"},
      {"16B7A85AADEC11B979AF517FC9E8DD033BBCA848", "C9E8DD033BBCA848"}}},
    {"sq/sq-ring.pgp",
     {{"5272EDFC364F194C784CFBF9B67E0FFCF5B82B29", "B67E0FFCF5B82B29"},
      {"24BD6AE85BADBF2131016E5AB32FE53AFF7D8B85", "B32FE53AFF7D8B85"},
      {"2671749DAF98EBAD3C0A073EA9456E74B55F0DE9", "A9456E74B55F0DE9"},
      {"FF367D9D6CFC6B3B319327FA7D5DE0C8BFEC4500", "7D5DE0C8BFEC4500"},
      {"FCCBF861492EC3832EBF815DFA4EB3484C58E2CA", "FA4EB3484C58E2CA"},
      {"05C24B08A910130E774C43E43AF63F1E1A39F458", "3AF63F1E1A39F458"}}},
    {"sq/sq-rsa3k.sec.pgp",
     {{"5272EDFC364F194C784CFBF9B67E0FFCF5B82B29", "B67E0FFCF5B82B29"},
      {"24BD6AE85BADBF2131016E5AB32FE53AFF7D8B85", "B32FE53AFF7D8B85"},
      {"2671749DAF98EBAD3C0A073EA9456E74B55F0DE9", "A9456E74B55F0DE9"}}},
    {"shared/keys/pubring.pgp",
     {{"A3902513DD886E35D7739046389F5391D46EFDD2", "389F5391D46EFDD2"},
      {"D77D17C2AD0A9E6F2A8A5593C812009097DDC2C7", "C812009097DDC2C7"},
      {"B6DC913E9A19FF0B26F0BD9AC90FB4AC88E894C8", "C90FB4AC88E894C8"},
      {"A6347657CE781F13AC821602D787D9DA4477BF9E", "D787D9DA4477BF9E"},
      {"AEA80AFA33A4FC92D54932185B6504F05A763B61", "5B6504F05A763B61"},
      {"95AE1CA5448EA42D9EBE396A9A81A96B8B59C9AC", "9A81A96B8B59C9AC"}}},
    {"shared/keys/secring.pgp",
     {{"A3902513DD886E35D7739046389F5391D46EFDD2", "389F5391D46EFDD2"},
      {"D77D17C2AD0A9E6F2A8A5593C812009097DDC2C7", "C812009097DDC2C7"},
      {"B6DC913E9A19FF0B26F0BD9AC90FB4AC88E894C8", "C90FB4AC88E894C8"},
      {"A6347657CE781F13AC821602D787D9DA4477BF9E", "D787D9DA4477BF9E"}}},
    {"shared/keys/judy.sec-usage254.pgp",
     {{"B6DC913E9A19FF0B26F0BD9AC90FB4AC88E894C8", "C90FB4AC88E894C8"},
      {"A6347657CE781F13AC821602D787D9DA4477BF9E", "D787D9DA4477BF9E"}}},
};

TEST(RoundTrip, KeyIdsAndFingerprintsAreThoseOfThePeers)
{
    for (const auto &f : fixture_ids) {
        std::vector<read_packet> pkts = read_packets(read_test_data(f.file));
        size_t i = 0;
        for (auto &r : pkts) {
            if (r.rc || !is_key(r.pkt.pkttype)) continue;
            ASSERT_LT(i, f.ids.size()) << f.file;
            uint8_t fpr[MAX_FINGERPRINT_LEN];
            size_t len = 0;
            uint32_t kid[2];
            if (r.pkt.pkttype == PKT_PUBLIC_KEY || r.pkt.pkttype == PKT_PUBLIC_SUBKEY) {
                fingerprint_of_public_key(r.pkt.pkt.public_key, fpr, &len);
                keyid_of_public_key(r.pkt.pkt.public_key, kid);
            } else {
                fingerprint_of_secret_key(r.pkt.pkt.secret_key, fpr, &len);
                keyid_of_secret_key(r.pkt.pkt.secret_key, kid);
            }
            char kidhex[17];
            std::snprintf(kidhex, sizeof kidhex, "%08X%08X", kid[0], kid[1]);
            EXPECT_EQ(hex(fpr, len), f.ids[i].first) << f.file << " key " << i;
            EXPECT_EQ(std::string(kidhex), f.ids[i].second) << f.file << " key " << i;
            i++;
        }
        EXPECT_EQ(i, f.ids.size()) << f.file;
        free_packets(&pkts);
    }
}

// Key signatures are made over the key hashed as 0x99, a two-octet length
// and the body: for a key read with a new-format header, that is the body
// read behind a different header.
TEST(RoundTrip, HashedKeyIsTheBodyBehindAnOldHeader)
{
    std::vector<read_packet> pkts = read_packets(read_test_data("sq/sq-rsa3k.pub.pgp"));
    int n = 0;
    for (auto &r : pkts) {
        if (r.rc || (r.pkt.pkttype != PKT_PUBLIC_KEY && r.pkt.pkttype != PKT_PUBLIC_SUBKEY))
            continue;
        ASSERT_EQ(r.raw[0] & 0x40, 0x40);
        bytes body = body_of(r.raw);
        bytes expect = cat({{0x99}, be16(static_cast<unsigned>(body.size())), body});
        md_handle want = md_new(DIGEST_ALGO_SHA1, 0), got = md_new(DIGEST_ALGO_SHA1, 0);
        md_write(want, expect.data(), expect.size());
        hash_public_key_packet(got, r.pkt.pkt.public_key);
        md_finish(want);
        md_finish(got);
        EXPECT_EQ(0, std::memcmp(md_read(want, 0), md_read(got, 0), 20));
        md_release(want);
        md_release(got);
        n++;
    }
    EXPECT_EQ(n, 3);
    free_packets(&pkts);
}

} // namespace
