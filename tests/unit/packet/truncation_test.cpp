// Packets cut short. Every packet of the fixtures (keys, secret keys,
// signatures, user ids, literal, compressed and one-pass packets), given a
// header that claims more octets than follow, is a broken packet: "invalid
// packet" from the parser, or from skip_packet_data for the data a literal
// or compressed packet leaves in the stream, and an error logged. Never a
// packet read as if whole, and never the end of the input.
#include "packet_testutil.h"

#include "io/iobuf.h"
#include "packet/packet.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pkttest;

namespace
{

struct raw_packet {
    int type;
    bytes body;
};

// The top-level packets of a file whose headers all give a definite length
// (a minimal reader for the fixtures, independent of the parser).
std::vector<raw_packet> split(const bytes &d)
{
    std::vector<raw_packet> out;
    size_t i = 0;
    while (i < d.size()) {
        int ctb = d[i++];
        int type;
        size_t len = 0;
        if (ctb & 0x40) {
            type = ctb & 0x3f;
            int c = d[i++];
            if (c < 192) {
                len = static_cast<size_t>(c);
            } else if (c < 224) {
                len = static_cast<size_t>((c - 192) * 256 + d[i++] + 192);
            } else if (c == 255) {
                for (int k = 0; k < 4; k++)
                    len = len << 8 | d[i++];
            } else {
                ADD_FAILURE() << "partial length in a fixture";
                return out;
            }
        } else {
            type = (ctb >> 2) & 0xf;
            if ((ctb & 3) == 3) {
                len = d.size() - i; // indeterminate: to the end of the file
            } else {
                int n = 1 << (ctb & 3);
                for (int k = 0; k < n; k++)
                    len = len << 8 | d[i++];
            }
        }
        if (i + len > d.size()) {
            ADD_FAILURE() << "a fixture packet runs past its file";
            return out;
        }
        out.push_back({type, bytes(d.begin() + static_cast<long>(i),
                                   d.begin() + static_cast<long>(i + len))});
        i += len;
    }
    return out;
}

bytes header5(int type, uint32_t len)
{
    return cat({bytes{static_cast<uint8_t>(0xC0 | type), 0xFF}, be32(len)});
}

// The result of reading one packet and passing over the data it left in
// the stream, and the number of errors logged.
struct outcome {
    int rc;
    unsigned errors;
    std::string err;
};

outcome read_one(const bytes &data)
{
    log_get_errorcount(1);
    start_capture();
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    int rc = parse_packet(a, &pkt);
    if (!rc) rc = skip_packet_data(&pkt);
    free_packet(&pkt);
    // Nothing follows the broken packet: a further read is the end.
    if (rc != -1) {
        Packet next;
        init_packet(&next);
        EXPECT_EQ(parse_packet(a, &next), -1);
        free_packet(&next);
    }
    iobuf_close(a);
    captured c = end_capture();
    return {rc, log_get_errorcount(1), c.err};
}

TEST(Truncation, EveryFixturePacketWithALongerLength)
{
    const char *files[] = {"keys/pubring.pgp",
                           "keys/secring.pgp",
                           "keys/v3-rsa-oscar.pgp",
                           "keys/v3-dsa-vera.pgp",
                           "messages/alice-note-zip-rmd160.pgp",
                           "messages/bob-note-zlib-text.pgp",
                           "messages/two-signers.pgp",
                           "messages/blob.bob-md5.sig"};
    std::vector<int> types_seen;
    for (const char *f : files) {
        std::vector<raw_packet> pkts = split(read_test_data(f));
        ASSERT_FALSE(pkts.empty()) << f;
        for (size_t n = 0; n < pkts.size(); n++) {
            const raw_packet &p = pkts[n];
            uint32_t len = static_cast<uint32_t>(p.body.size());
            // One octet more than there is, many more, the largest length,
            // and a header with nothing after it.
            struct {
                uint32_t claimed;
                bytes body;
            } cases[] = {{len + 1, p.body},
                         {len + 1000, p.body},
                         {0xFFFFFFFFu, p.body},
                         {len ? len : 1, {}}};
            for (const auto &c : cases) {
                SCOPED_TRACE(std::string(f) + " packet " + std::to_string(n) + " type " +
                             std::to_string(p.type) + " claimed " + std::to_string(c.claimed));
                outcome o = read_one(cat({header5(p.type, c.claimed), c.body}));
                EXPECT_EQ(o.rc, VEKERR_INVALID_PACKET) << o.err;
                EXPECT_GE(o.errors, 1u) << o.err;
                // The old format's longest length says the same.
                if (p.type < 16) {
                    outcome old = read_one(cat({old_header(p.type, c.claimed, 4), c.body}));
                    EXPECT_EQ(old.rc, VEKERR_INVALID_PACKET) << old.err;
                    EXPECT_GE(old.errors, 1u) << old.err;
                }
            }
            types_seen.push_back(p.type);
        }
    }
    // The fixtures hold every kind this test means to cover.
    for (int t : {PKT_SIGNATURE, PKT_ONEPASS_SIG, PKT_SECRET_KEY, PKT_PUBLIC_KEY, PKT_SECRET_SUBKEY,
                  PKT_COMPRESSED, PKT_USER_ID, PKT_PUBLIC_SUBKEY})
        EXPECT_NE(std::find(types_seen.begin(), types_seen.end(), t), types_seen.end()) << t;
}

// Types that no fixture has: a literal packet (the fixtures' ones are
// compressed), a marker, a trust packet, comments, a symmetric session
// key, and a type nobody knows.
TEST(Truncation, OtherTypesWithALongerLength)
{
    struct {
        const char *what;
        int type;
        bytes body;
        const char *message;
    } cases[] = {
        {"literal data", PKT_LITERAL, cat({{'b', 1, 'x'}, be32(0), fill(20)}),
         "premature eof while reading packet(11)\n"},
        {"literal header", PKT_LITERAL, {'b', 9, 'x'}, "packet(11) too short"},
        {"marker", PKT_MARKER, {'P', 'G', 'P'}, "premature eof while reading packet(10)\n"},
        {"trust", PKT_TRUST, {0x07, 0x00}, "premature eof while reading packet(12)\n"},
        {"comment", PKT_COMMENT, {'c', 'o', 'm'}, "packet(61) too short\n"},
        {"old comment", PKT_OLD_COMMENT, {'c', 'o', 'm'}, "packet(16) too short\n"},
        {"symkey", PKT_SYMKEY_ENC, {4, 3, 0, 2}, "premature eof while reading packet(3)\n"},
        {"unknown type", 40, fill(10), "premature eof while reading packet(40)\n"},
        {"encrypted", PKT_ENCRYPTED, fill(30), "premature eof while reading packet(9)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        outcome o =
            read_one(cat({header5(c.type, static_cast<uint32_t>(c.body.size() + 50)), c.body}));
        EXPECT_EQ(o.rc, VEKERR_INVALID_PACKET) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// The same packets with their true lengths are read without a word: the
// checks above are about the cut, not about the packets.
TEST(Truncation, TheSamePacketsWhole)
{
    std::vector<raw_packet> pkts = split(read_test_data("keys/secring.pgp"));
    std::vector<raw_packet> more = split(read_test_data("messages/alice-note-zip-rmd160.pgp"));
    pkts.insert(pkts.end(), more.begin(), more.end());
    pkts.push_back({PKT_LITERAL, cat({{'b', 1, 'x'}, be32(0), fill(20)})});
    pkts.push_back({PKT_MARKER, {'P', 'G', 'P'}});
    for (const raw_packet &p : pkts) {
        SCOPED_TRACE(p.type);
        outcome o = read_one(cat({header5(p.type, static_cast<uint32_t>(p.body.size())), p.body}));
        EXPECT_TRUE(o.rc == 0 || (o.rc == VEKERR_UNKNOWN_PACKET_TYPE && p.type == PKT_MARKER))
            << o.rc << o.err;
        EXPECT_EQ(o.errors, 0u) << o.err;
    }
}

} // namespace
