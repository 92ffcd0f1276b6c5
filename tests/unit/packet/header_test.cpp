// Packet headers: both formats, every length form, partial and block
// bodies, and the entry points that skip, search and copy packets.
#include "packet_testutil.h"

#include "util/memory.h"

#include <cstring>

using namespace pkttest;

namespace
{

// A literal data packet whose body is `body`, framed by the given header,
// then a marker packet: the literal data must be read whole and the marker
// must follow it exactly.
struct header_case {
    const char *what;
    bytes header; // the tag and any length octets before the framed body
    bytes body;   // the packet body
    bytes framed; // the body as it appears on the wire
};

bytes partial_frame(const bytes &body, const std::vector<int> &chunk_exps)
{
    // Partial chunks of 2^e octets, then a last chunk with a definite length.
    bytes out;
    size_t at = 0;
    for (int e : chunk_exps) {
        out.push_back(static_cast<uint8_t>(224 + e));
        out.insert(out.end(), body.begin() + static_cast<long>(at),
                   body.begin() + static_cast<long>(at + (size_t(1) << e)));
        at += size_t(1) << e;
    }
    size_t rest = body.size() - at;
    bytes h = new_header(0, rest);
    out.insert(out.end(), h.begin() + 1, h.end());
    out.insert(out.end(), body.begin() + static_cast<long>(at), body.end());
    return out;
}

bytes twobyte_frame(const bytes &body, size_t block)
{
    bytes out;
    for (size_t at = 0; at < body.size(); at += block) {
        size_t n = std::min(block, body.size() - at);
        bytes l = be16(static_cast<unsigned>(n));
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), body.begin() + static_cast<long>(at),
                   body.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// A literal body: format 'b', no name, a time stamp, then the data.
bytes literal_body(size_t n, uint8_t seed)
{
    return cat({{'b', 0}, be32(0x11223344), fill(n - 6, seed)});
}

std::vector<header_case> header_cases()
{
    bytes b100 = literal_body(100, 1), b300 = literal_body(300, 2), b1472 = literal_body(1472, 3);
    bytes b70000 = literal_body(70000, 4), b1000 = literal_body(1000, 5);
    bytes b191 = literal_body(191, 6), b192 = literal_body(192, 7);
    bytes b8383 = literal_body(8383, 8), b8384 = literal_body(8384, 9);
    return {
        {"old, 1 length octet", old_header(11, 100, 1), b100, b100},
        {"old, 2 length octets", old_header(11, 300, 2), b300, b300},
        {"old, 4 length octets", old_header(11, 70000, 4), b70000, b70000},
        {"old, 2 octets for a short body", old_header(11, 100, 2), b100, b100},
        {"new, 1 length octet", new_header(11, 100), b100, b100},
        {"new, 191", {0xCB, 191}, b191, b191},
        {"new, 192 (0xC0 0x00)", {0xCB, 0xC0, 0x00}, b192, b192},
        // (197 - 192) * 256 + 0 + 192
        {"new, 2 octets 0xC5 0x00 = 1472", {0xCB, 0xC5, 0x00}, b1472, b1472},
        {"new, 8383 (0xDF 0xFF)", {0xCB, 0xDF, 0xFF}, b8383, b8383},
        {"new, 5 octets", {0xCB, 0xFF, 0x00, 0x00, 0x20, 0xC0}, b8384, b8384},
        {"new, 5 octets for a short body", {0xCB, 0xFF, 0x00, 0x00, 0x00, 0x64}, b100, b100},
        {"partial 512+256, then 232", {0xCB}, b1000, partial_frame(b1000, {9, 8})},
        {"partial 4, then 2", {0xCB}, literal_body(6, 0), partial_frame(literal_body(6, 0), {2})},
        {"partial 1+1+1+1+2, then 0",
         {0xCB},
         literal_body(6, 0),
         partial_frame(literal_body(6, 0), {0, 0, 0, 0, 1})},
        {"old indeterminate, two-byte blocks", {0xAF}, b1000, twobyte_frame(b1000, 300)},
        {"old indeterminate, one block per octet", {0xAF}, b100, twobyte_frame(b100, 1)},
    };
}

TEST(PacketHeader, EveryLengthFormReadsTheWholeBody)
{
    bytes marker = old_packet(PKT_MARKER, {'P', 'G', 'P'});
    for (const auto &c : header_cases()) {
        SCOPED_TRACE(c.what);
        bytes data = cat({c.header, c.framed, marker});
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet pkt;
        init_packet(&pkt);
        ASSERT_EQ(parse_packet(a, &pkt), 0);
        ASSERT_EQ(pkt.pkttype, PKT_LITERAL);
        Literal *pt = pkt.pkt.literal;
        EXPECT_EQ(pt->timestamp, 0x11223344u);
        EXPECT_EQ(pt->new_ctb, (c.header[0] & 0x40) ? 1 : 0);
        bytes got;
        if (c.header.size() == 1) { // partial or indeterminate: to the end of the body
            EXPECT_EQ(pt->len, 0u);
            EXPECT_EQ(pt->to_end, 1);
            for (int ch; (ch = iobuf_get(pt->buf)) != -1;)
                got.push_back(static_cast<uint8_t>(ch));
            pt->buf = nullptr; // taken
        } else {
            EXPECT_EQ(pt->len, c.body.size() - 6);
            EXPECT_EQ(pt->to_end, 0);
            for (uint32_t i = 0; i < pt->len; i++)
                got.push_back(static_cast<uint8_t>(iobuf_get(pt->buf)));
            pt->len = 0;
        }
        EXPECT_EQ(got, bytes(c.body.begin() + 6, c.body.end()));
        free_packet(&pkt);
        // The marker is the next packet; it has no record.
        EXPECT_EQ(parse_packet(a, &pkt), VEKERR_UNKNOWN_PACKET_TYPE);
        EXPECT_EQ(pkt.pkttype, PKT_MARKER);
        EXPECT_EQ(pkt.pkt.generic, nullptr);
        EXPECT_EQ(parse_packet(a, &pkt), -1);
        iobuf_close(a);
    }
}

TEST(PacketHeader, UnreadLiteralDataIsDrainedWhenFreed)
{
    bytes marker = old_packet(PKT_MARKER, {'P', 'G', 'P'});
    for (const auto &c : header_cases()) {
        SCOPED_TRACE(c.what);
        bytes data = cat({c.header, c.framed, marker});
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet pkt;
        init_packet(&pkt);
        ASSERT_EQ(parse_packet(a, &pkt), 0);
        free_packet(&pkt);
        EXPECT_EQ(pkt.pkt.generic, nullptr);
        EXPECT_EQ(pkt.pkttype, PKT_LITERAL);
        EXPECT_EQ(parse_packet(a, &pkt), VEKERR_UNKNOWN_PACKET_TYPE);
        EXPECT_EQ(pkt.pkttype, PKT_MARKER);
        iobuf_close(a);
    }
}

TEST(PacketHeader, KeyPacketsWithPartialLengthsHaveNoKnownLength)
{
    // Only data packets may use partial lengths; a user id framed so has
    // no known length, is read as empty and the stream stays in step.
    bytes body = fill(700, 9);
    bytes data = cat({bytes{0xCD}, partial_frame(body, {9}), old_packet(13, {'x'})});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    EXPECT_EQ(pkt.pkt.user_id->len, 0);
    free_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    ASSERT_EQ(pkt.pkt.user_id->len, 1);
    EXPECT_EQ(pkt.pkt.user_id->name[0], 'x');
    free_packet(&pkt);
    iobuf_close(a);
}

TEST(PacketHeader, KeyHeadersFromTheExamples)
{
    // 0x99 0x01 0xA2: type 6, 418 octets; 0xC6 0xFF 0 0 1 0: type 6, 256
    // octets. An unknown algorithm keeps the rest of the body (after the
    // version, time and algorithm octets) as the opaque buffer, so its
    // length shows the body length the header gave.
    struct {
        bytes header;
        size_t body;
        int hdrbytes;
    } cases[] = {
        {{0x99, 0x01, 0xA2}, 418, 3},
        {{0xC6, 0xFF, 0x00, 0x00, 0x01, 0x00}, 256, 6},
        {{0x98, 0xC8}, 200, 2},
        {{0xC6, 0x64}, 100, 2},
    };
    for (const auto &c : cases) {
        bytes body = cat({{4}, be32(1000000), {99}, fill(c.body - 6)});
        bytes data = cat({c.header, body});
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet pkt;
        init_packet(&pkt);
        ASSERT_EQ(parse_packet(a, &pkt), 0);
        EXPECT_EQ(pkt.pkttype, PKT_PUBLIC_KEY);
        PublicKey *pk = pkt.pkt.public_key;
        EXPECT_EQ(pk->hdrbytes, c.hdrbytes);
        EXPECT_EQ(pk->timestamp, 1000000u);
        auto *opaque = pk->opaque;
        ASSERT_NE(opaque, nullptr);
        EXPECT_EQ(opaque_data_length(opaque), c.body - 6);
        EXPECT_EQ(std::memcmp(opaque + 2, body.data() + 6, c.body - 6), 0);
        EXPECT_EQ(iobuf_tell(a), data.size());
        free_packet(&pkt);
        iobuf_close(a);
    }
}

TEST(PacketHeader, UnknownAlgorithmBodyTooLongToKeep)
{
    // The opaque buffer's length prefix holds 65535 octets at most. A longer
    // body of a key or signature of an unknown algorithm makes the packet
    // invalid instead of a record without its body, which would be written
    // back as a key or signature of nothing.
    bytes sig_head = cat({{4, 0x00, 99, 2}, be16(6), {5, 2, 0, 0, 0, 1}, be16(0), {0xAB, 0xCD}});
    struct {
        int type;
        bytes head;
        size_t rest;
        int rc;
    } cases[] = {
        {PKT_PUBLIC_KEY, cat({{4}, be32(1000000), {99}}), 65535, 0},
        {PKT_PUBLIC_KEY, cat({{4}, be32(1000000), {99}}), 65536, VEKERR_INVALID_PACKET},
        {PKT_SIGNATURE, sig_head, 65535, 0},
        {PKT_SIGNATURE, sig_head, 70000, VEKERR_INVALID_PACKET},
    };
    for (const auto &c : cases) {
        bytes body = cat({c.head, fill(c.rest)});
        bytes data = cat({{static_cast<uint8_t>(0xC0 | c.type), 0xFF},
                          be32(static_cast<uint32_t>(body.size())),
                          body});
        start_capture();
        parse_run r = parse_all(data);
        captured out = end_capture();
        EXPECT_EQ(r.rcs, std::vector<int>{c.rc}) << c.rest;
        EXPECT_EQ(out.err.find("read_rest: can't store stream data\n") != std::string::npos,
                  c.rc != 0)
            << out.err;
    }
}

TEST(PacketHeader, SignatureHeaderFromTheExample)
{
    // 0xC2 0xC5 0x00: a type 2 packet of 1472 octets. A v4 signature of an
    // unknown algorithm keeps what follows the digest octets.
    bytes hashed = {5, 2, 0, 0, 0, 1};
    bytes unhashed = {9, 16, 1, 2, 3, 4, 5, 6, 7, 8};
    bytes head = cat({{4, 0x00, 99, 2}, be16(6), hashed, be16(10), unhashed, {0xAB, 0xCD}});
    bytes body = cat({head, fill(1472 - head.size())});
    bytes data = cat({{0xC2, 0xC5, 0x00}, body});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    ASSERT_EQ(pkt.pkttype, PKT_SIGNATURE);
    auto *opaque = pkt.pkt.signature->opaque;
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque_data_length(opaque), 1472 - head.size());
    EXPECT_EQ(iobuf_tell(a), data.size());
    free_packet(&pkt);
    iobuf_close(a);
}

TEST(PacketHeader, TagWithoutBit7IsInvalid)
{
    bytes data = {0x3F, 0x01, 0x00};
    start_capture();
    parse_run r = parse_all(data);
    captured c = end_capture();
    ASSERT_EQ(r.rcs.size(), 1u);
    EXPECT_EQ(r.rcs[0], VEKERR_INVALID_PACKET);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_NE(c.err.find("[don't know]: invalid packet (ctb=3f) near 1\n"), std::string::npos)
        << c.err;
}

TEST(PacketHeader, MissingLengthOctets)
{
    struct {
        bytes data;
        const char *message;
    } cases[] = {
        {{0xCD}, "[don't know]: 1st length byte missing\n"},
        {{0xCD, 0xC5}, "[don't know]: 2nd length byte missing\n"},
        {{0xCD, 0xFF, 0x00, 0x00}, "[don't know]: 4 byte length invalid\n"},
        {{0xCD, 0xFF, 0x00, 0x00, 0x01}, "[don't know]: 4 byte length invalid\n"},
        // The old format: cut after the tag or inside its length octets is
        // a broken packet, never one of length 0.
        {{0xB4}, "[don't know]: 1st length byte missing\n"},
        {{0xB5}, "[don't know]: 1st length byte missing\n"},
        {{0xB5, 0x01}, "[don't know]: 2nd length byte missing\n"},
        {{0xB6, 0x00, 0x00, 0x01}, "[don't know]: 4 byte length invalid\n"},
    };
    for (const auto &c : cases) {
        start_capture();
        parse_run r = parse_all(c.data);
        captured out = end_capture();
        ASSERT_EQ(r.rcs.size(), 1u);
        EXPECT_EQ(r.rcs[0], VEKERR_INVALID_PACKET);
        EXPECT_NE(out.err.find(c.message), std::string::npos) << out.err;
    }
}

TEST(PacketHeader, TypeZeroPacketsArePassedOver)
{
    bytes data = cat({new_packet(0, fill(5)), old_packet(0, fill(3)), new_packet(13, {'a', 'b'})});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    ASSERT_EQ(parse_packet(a, &pkt), 0);
    EXPECT_EQ(pkt.pkttype, PKT_USER_ID);
    EXPECT_EQ(pkt.pkt.user_id->len, 2);
    free_packet(&pkt);
    EXPECT_EQ(parse_packet(a, &pkt), -1);
    iobuf_close(a);
}

TEST(PacketHeader, EmptyInputIsTheEnd)
{
    parse_run r = parse_all({});
    EXPECT_TRUE(r.rcs.empty());
    EXPECT_EQ(r.errors, 0u);
}

bytes sample_stream()
{
    // user id, marker, literal (partial), trust, user id, literal (two-byte blocks)
    return cat({old_packet(13, {'o', 'n', 'e'}), new_packet(PKT_MARKER, {'P', 'G', 'P'}),
                bytes{0xCB}, partial_frame(literal_body(700, 1), {9}),
                old_packet(PKT_TRUST, {0x07, 0x00}), new_packet(13, fill(40, 3)), bytes{0xAF},
                twobyte_frame(literal_body(60, 2), 16)});
}

TEST(PacketEntryPoints, CopyPacketsReproducesEveryFraming)
{
    bytes data = sample_stream();
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    iobuf *out = iobuf_temp();
    EXPECT_EQ(copy_packets(a, out), -1);
    iobuf_flush_temp(out);
    bytes copy(iobuf_get_temp_buffer(out), iobuf_get_temp_buffer(out) + iobuf_get_temp_length(out));
    EXPECT_EQ(copy, data);
    iobuf_close(out);
    iobuf_close(a);
}

TEST(PacketEntryPoints, CopyOfATruncatedBodyIsAReadError)
{
    bytes data = cat({old_header(13, 50, 1), fill(20)});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    iobuf *out = iobuf_temp();
    EXPECT_EQ(copy_packets(a, out), VEKERR_FILE_READ);
    iobuf_close(out);
    iobuf_close(a);
}

TEST(PacketEntryPoints, CopyOfACutOldHeaderInventsNothing)
{
    // The input ends inside the length octets of the second packet: a
    // broken packet, of which nothing is copied.
    bytes one = old_packet(13, {'o', 'n', 'e'});
    bytes data = cat({one, bytes{0xB5, 0x01}});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    iobuf *out = iobuf_temp();
    start_capture();
    EXPECT_EQ(copy_packets(a, out), VEKERR_INVALID_PACKET);
    captured c = end_capture();
    EXPECT_NE(c.err.find("[don't know]: 2nd length byte missing\n"), std::string::npos) << c.err;
    iobuf_flush_temp(out);
    EXPECT_EQ(
        bytes(iobuf_get_temp_buffer(out), iobuf_get_temp_buffer(out) + iobuf_get_temp_length(out)),
        one);
    iobuf_close(out);
    iobuf_close(a);
}

TEST(PacketEntryPoints, CopyPacketsUntilStopsAtTheOffset)
{
    bytes one = old_packet(13, {'o', 'n', 'e'});
    bytes two = old_packet(13, {'t', 'w', 'o', '!'});
    bytes data = cat({one, two, old_packet(13, {'3'})});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    iobuf *out = iobuf_temp();
    EXPECT_EQ(copy_packets_until(a, out, one.size() + two.size()), 0);
    iobuf_flush_temp(out);
    EXPECT_EQ(iobuf_get_temp_length(out), one.size() + two.size());
    EXPECT_EQ(iobuf_tell(a), one.size() + two.size());
    iobuf_close(out);
    iobuf_close(a);
}

TEST(PacketEntryPoints, SkipAndFind)
{
    bytes data = sample_stream();
    {
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        EXPECT_EQ(skip_packets(a, 0), 0);
        EXPECT_EQ(iobuf_tell(a), 0u);
        EXPECT_EQ(skip_packets(a, 3), 0);
        // Next is the trust packet, then the block-framed user id.
        Packet pkt;
        init_packet(&pkt);
        EXPECT_EQ(parse_packet(a, &pkt), VEKERR_UNKNOWN_PACKET_TYPE);
        EXPECT_EQ(pkt.pkttype, PKT_TRUST);
        EXPECT_EQ(skip_packets(a, 5), -1);
        EXPECT_EQ(iobuf_tell(a), data.size());
        iobuf_close(a);
    }
    {
        // The second user id follows the first (5 octets), the marker (5),
        // the literal (1 + 513 + 1 + 188) and the trust packet (4).
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet pkt;
        init_packet(&pkt);
        size_t pos = 12345;
        EXPECT_EQ(find_packet(a, &pkt, PKT_USER_ID, &pos), 0);
        EXPECT_EQ(pos, 0u);
        free_packet(&pkt);
        EXPECT_EQ(find_packet(a, &pkt, PKT_USER_ID, &pos), 0);
        EXPECT_EQ(pos, 5u + 5 + 703 + 4);
        EXPECT_EQ(pkt.pkt.user_id->len, 40);
        free_packet(&pkt);
        EXPECT_EQ(find_packet(a, &pkt, PKT_USER_ID, &pos), -1);
        iobuf_close(a);
    }
}

TEST(PacketEntryPoints, ANonEmptyPacketIsAnInternalError)
{
    bytes data = old_packet(13, {'x'});
    EXPECT_DEATH(
        {
            iobuf *a = iobuf_temp_from(data.data(), data.size());
            Packet pkt;
            pkt.pkttype = PKT_USER_ID;
            pkt.pkt.generic = m_alloc(16);
            parse_packet(a, &pkt);
        },
        "");
}

} // namespace
