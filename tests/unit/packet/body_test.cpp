// The body parsers: fields, diagnostics and listing of each packet type,
// made octet by octet.
#include "packet_testutil.h"

#include "mpi/mpi.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstring>

using namespace pkttest;

namespace
{

// Parses the first packet of data; the next packet (when given) must
// parse after it, which shows the body was used up exactly.
struct one_packet {
    // Result of the first parse; the caller checks it before looking into pkt.
    int rc = 0;
    Packet pkt{};
    captured io;
    // Counts the errors logged by both parses, so an expected 0 or 1 also covers the trailing user
    // ID packet.
    unsigned errors = 0;
    // Stays at -2 until the second parse has run; 0 means the trailing packet came out whole, and
    // -3 that something parsed but was not a user ID of four octets.
    int next_rc = -2;
};

// Parses packet with a small user ID packet placed behind it, and collects result code, record,
// captured output and error count. The caller owns the record in the returned value and hands it
// to release(), which must come after this function has closed the stream.
one_packet parse_one(const bytes &packet, bool listing = false)
{
    // With listing on, this packet adds ':user id packet: "next"' to the output, which is why the
    // expected listings below end with that line.
    bytes next = old_packet(13, {'n', 'e', 'x', 't'});
    bytes data = cat({packet, next});
    one_packet r;
    init_packet(&r.pkt);
    // The listing switch is global, so the old setting is kept and put back at the end; otherwise
    // a listing test would change the output of those that run after it.
    int old = set_packet_listing(listing ? 1 : 0);
    // The returned count is dropped: the call is here to clear what earlier tests logged, so that
    // tests can expect exact numbers in r.errors.
    log_get_errorcount(1);
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    start_capture();
    r.rc = parse_packet(a, &r.pkt);
    // The unread data of a literal or encrypted packet must be drained
    // when it is freed: free a copy of the record and keep the original
    // for the test.
    if ((r.pkt.pkttype == PKT_LITERAL || r.pkt.pkttype == PKT_ENCRYPTED) && r.pkt.pkt.generic) {
        // A literal record keeps its file name in its tail, so namelen octets are added to the
        // struct size. An encrypted record has a fixed size.
        size_t size = r.pkt.pkttype == PKT_ENCRYPTED
                          ? sizeof(Encrypted)
                          : sizeof(Literal) + static_cast<size_t>(r.pkt.pkt.literal->namelen);
        // A shallow copy: copy and original point to the same stream until the original's buf is
        // cleared below.
        Packet copy = r.pkt;
        copy.pkt.generic = m_alloc(size);
        std::memcpy(copy.pkt.generic, r.pkt.pkt.generic, size);
        if (r.pkt.pkttype == PKT_LITERAL)
            r.pkt.pkt.literal->buf = nullptr;
        else
            r.pkt.pkt.encrypted->buf = nullptr;
        // The copy is now the one record with the stream pointer, so this call reads the body to
        // its end and frees the copied block. Without it the next parse would start in the middle
        // of the data.
        free_packet(&copy);
    }
    Packet next_pkt;
    init_packet(&next_pkt);
    r.next_rc = parse_packet(a, &next_pkt);
    // A parse that began at a wrong offset could still yield some packet, so the type and the
    // length of "next" are checked as well as the result code.
    if (!r.next_rc && (next_pkt.pkttype != PKT_USER_ID || next_pkt.pkt.user_id->len != 4))
        r.next_rc = -3;
    free_packet(&next_pkt);
    r.io = end_capture();
    // Read after the second parse, and cleared again for the next caller.
    r.errors = log_get_errorcount(1);
    // From here on a stream pointer left in the record, such as that of a compressed packet, is
    // dangling; release() clears it before freeing.
    iobuf_close(a);
    set_packet_listing(old);
    return r;
}

// Frees the record; its stream is gone by now.
void release(one_packet &r)
{
    // free_packet() drains a stream it finds in the record, so the pointer has to be cleared
    // first. The record pointer is tested too, because a rejected literal packet leaves none.
    if (r.pkt.pkttype == PKT_LITERAL && r.pkt.pkt.literal) r.pkt.pkt.literal->buf = nullptr;
    // parse_one() does not drain compressed packets, so here buf may still point to the closed
    // stream.
    if (r.pkt.pkttype == PKT_COMPRESSED && r.pkt.pkt.compressed)
        r.pkt.pkt.compressed->buf = nullptr;
    if (r.pkt.pkttype == PKT_ENCRYPTED && r.pkt.pkt.encrypted) r.pkt.pkt.encrypted->buf = nullptr;
    free_packet(&r.pkt);
}

bool contains(const std::string &s, const std::string &what)
{
    return s.find(what) != std::string::npos;
}

// ---- keys ----

bytes dsa_mpis()
{
    // Four values of 1024, 160, 1024 and 1024 bits. The start octets 0x81, 0x91, 0xA1 and 0xB1 all
    // have the top bit set, so the bit count is exactly eight times the octet count; the listings
    // rely on that.
    return cat({mpi_wire(fill(128, 0x81)), mpi_wire(fill(20, 0x91)), mpi_wire(fill(128, 0xA1)),
                mpi_wire(fill(128, 0xB1))});
}

// Builds the common head of public and secret key bodies: version, creation time, validity days
// before version 4, algorithm, then rest. For version 4 the days argument is ignored, as that
// format has no such field.
bytes key_body(int version, uint32_t created, unsigned days, int algo, const bytes &rest)
{
    bytes b = {static_cast<uint8_t>(version)};
    b = cat({b, be32(created)});
    if (version < 4) b = cat({b, be16(days)});
    b.push_back(static_cast<uint8_t>(algo));
    return cat({b, rest});
}

TEST(KeyPacket, PublicKeyFields)
{
    one_packet r = parse_one(old_packet(6, key_body(4, 1105347600, 0, 17, dsa_mpis())));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_EQ(r.errors, 0u);
    PublicKey *pk = r.pkt.pkt.public_key;
    EXPECT_EQ(pk->version, 4);
    EXPECT_EQ(pk->timestamp, 1105347600u);
    EXPECT_EQ(pk->expiredate, 0u);
    EXPECT_EQ(pk->pubkey_algo, 17);
    EXPECT_EQ(pk->hdrbytes, 3); // 418 octets need two length octets
    // Parsing alone does not work out the key ID; both words stay zero.
    EXPECT_EQ(pk->keyid[0] | pk->keyid[1], 0u);
    for (int i = 0; i < 4; i++)
        ASSERT_NE(pk->pkey[i], nullptr);
    // The second value is the 20-octet one, so its 160 bits show that the values landed in wire
    // order.
    EXPECT_EQ(mpi_get_nbit_info(pk->pkey[1]), 160u);
    release(r);
}

// The expiry date is creation time plus days times 86400: 1000000 with 10 days gives 1864000, and
// 1 day gives 1086400. Version 2 carries the same days field as version 3; version 4 has none and
// so gets 0.
TEST(KeyPacket, VersionThreeExpiry)
{
    // Validity days: 0 means no expiry; 10 days are 864000 seconds.
    struct {
        int version;
        unsigned days;
        uint32_t expires;
    } cases[] = {{3, 0, 0}, {3, 10, 1000000 + 864000}, {2, 1, 1000000 + 86400}, {4, 0, 0}};
    for (const auto &c : cases) {
        one_packet r =
            parse_one(old_packet(14, key_body(c.version, 1000000, c.days, 16,
                                              cat({mpi_wire({5}), mpi_wire({2}), mpi_wire({3})}))));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_EQ(r.pkt.pkttype, PKT_PUBLIC_SUBKEY);
        EXPECT_EQ(r.pkt.pkt.public_key->expiredate, c.expires);
        release(r);
    }
}

TEST(KeyPacket, Rfc1991CommentInASubkeyPacket)
{
    // The leading '#' is what tells this comment from a real subkey, whose body starts with a
    // version number. The listing drops the '#' and escapes 0x7f.
    bytes body = {'#', ' ', 'h', 'i', 0x7f};
    one_packet r = parse_one(old_packet(14, body), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.pkt.pkttype, PKT_PUBLIC_SUBKEY);
    // The record holds no key, and says so.
    PublicKey unread{};
    unread.unreadable = 1;
    ASSERT_NE(r.pkt.pkt.public_key, nullptr);
    // Comparing the whole record, not single fields, shows that apart from the unreadable mark
    // everything was left at zero.
    EXPECT_EQ(std::memcmp(r.pkt.pkt.public_key, &unread, sizeof unread), 0);
    EXPECT_EQ(r.io.out, ":rfc1991 comment packet: \" hi\\x7f\"\n:user id packet: \"next\"\n");
    release(r);
}

// A key that cannot be read is not a parse failure: the result is 0, the record is marked
// unreadable, one error is logged and the body is skipped. The second body has eleven octets,
// which include version, time and algorithm, and still counts as too short.
TEST(KeyPacket, UnknownVersionAndShortBodies)
{
    struct {
        bytes packet;
        const char *message;
    } cases[] = {
        {old_packet(6, key_body(5, 1, 0, 17, dsa_mpis())), "packet(6) with unknown version 5\n"},
        {old_packet(6, {4, 0, 0, 0, 1, 17, 0, 0, 0, 0, 0}), "packet(6) too short\n"},
    };
    for (const auto &c : cases) {
        one_packet r = parse_one(c.packet, true);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_EQ(r.errors, 1u);
        EXPECT_TRUE(contains(r.io.err, c.message)) << r.io.err;
        EXPECT_EQ(r.pkt.pkt.public_key->unreadable, 1);
        EXPECT_EQ(r.io.out, ":user id packet: \"next\"\n"); // nothing listed of it
        release(r);
    }
}

TEST(KeyPacket, UnknownAlgorithmKeepsTheBody)
{
    bytes rest = fill(40, 3);
    int old_verbose = settings.verbose;
    // The note about an unknown algorithm is checked in the first parse, so verbose output has to
    // be on before it.
    settings.verbose = 1;
    // The note comes once per algorithm.
    one_packet r = parse_one(old_packet(6, key_body(4, 7, 0, 222, rest)), true);
    // The same algorithm number in a secret key packet: the note has already been given, so this
    // parse must log nothing, which the last check relies on. Swapping the two parses would move
    // the note to the wrong result.
    one_packet r2 = parse_one(old_packet(5, key_body(4, 7, 0, 222, rest)));
    settings.verbose = old_verbose;
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    auto *opaque = r.pkt.pkt.public_key->opaque;
    ASSERT_NE(opaque, nullptr);
    EXPECT_EQ(opaque_data_length(opaque), 40u);
    // The block starts with a two-octet length, so the 40 octets of data lie at offsets 2 to 41.
    EXPECT_EQ(bytes(opaque + 2, opaque + 42), rest);
    EXPECT_EQ(r.pkt.pkt.public_key->pkey[0], nullptr); // no MPI slot holds it
    EXPECT_TRUE(contains(r.io.out, "\tunknown algorithm 222\n"));
    EXPECT_TRUE(contains(r.io.err, "can't handle public key algorithm 222\n"));
    auto *sopaque = r2.pkt.pkt.secret_key->opaque;
    ASSERT_NE(sopaque, nullptr);
    EXPECT_EQ(opaque_data_length(sopaque), 40u);
    // The body mixes public and secret parts: the public part holds none.
    EXPECT_EQ(r2.pkt.pkt.secret_key->pk.pkey[0], nullptr);
    EXPECT_EQ(r2.pkt.pkt.secret_key->pk.opaque, nullptr);
    EXPECT_EQ(r2.pkt.pkt.secret_key->skey[0], nullptr);
    EXPECT_EQ(r2.io.err, "");
    release(r);
    release(r2);
}

TEST(KeyPacket, MpiCrossingThePacketEndIsInvalid)
{
    // The first value is whole. The second announces 1024 bits, that is 128 octets, and just 10
    // follow, so reading on would run into the next packet.
    bytes mpis = cat({mpi_wire(fill(128, 1)), be16(1024), fill(10)});
    one_packet r = parse_one(old_packet(6, key_body(4, 7, 0, 17, mpis)));
    EXPECT_EQ(r.rc, VEKERR_INVALID_PACKET);
    // The rest of a rejected body is skipped as well, so the stream stands at the next packet even
    // after an error.
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_TRUE(contains(r.io.err, "mpi crosses packet border\n")) << r.io.err;
    release(r);

    // 16385 bits need 2049 octets, and all of them are present. The value is therefore refused for
    // its announced size and not for crossing the packet end.
    bytes big = cat({be16(16385), fill(2049)});
    r = parse_one(old_packet(6, key_body(4, 7, 0, 17, big)));
    EXPECT_EQ(r.rc, VEKERR_INVALID_PACKET);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_TRUE(contains(r.io.err, "mpi too large (16385 bits)\n")) << r.io.err;
    release(r);
}

bytes elg_public()
{
    // Three public values of 512, 2 and 512 bits. The single octet 2 is binary 10, hence the two
    // bits in the listing.
    return cat({mpi_wire(fill(64, 0x81)), mpi_wire({2}), mpi_wire(fill(64, 0x91))});
}

TEST(SecretKeyPacket, Unprotected)
{
    // The octet 0 after the public values means no protection: the secret value follows in the
    // clear, and then a two-octet checksum.
    bytes body =
        key_body(4, 9, 0, 16, cat({elg_public(), {0}, mpi_wire(fill(20, 0xC1)), be16(0xBEEF)}));
    one_packet r = parse_one(old_packet(5, body), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    SecretKey *sk = r.pkt.pkt.secret_key;
    // Packet type 5 is a primary secret key; type 7, used in the next test, is a subkey.
    EXPECT_EQ(sk->is_primary, 1);
    EXPECT_EQ(sk->is_protected, 0);
    EXPECT_EQ(sk->protect.usage, 0);
    // The checksum is stored but not verified here. The secret value takes 22 octets on the wire,
    // which sum to at most 22 * 255 = 5610, so 0xBEEF (48879) cannot be their sum, and yet the
    // parse succeeds.
    EXPECT_EQ(sk->csum, 0xBEEF);
    // Secret values are indexed after the public ones: with three public values in slots 0 to 2,
    // the secret one is in slot 3.
    ASSERT_NE(sk->skey[3], nullptr);
    // The clear secret value lives in secure memory.
    EXPECT_TRUE(mpi_is_secure(sk->skey[3]));
    // The public MPIs are the public part's, in ordinary memory; their
    // places among the secret ones stay empty.
    ASSERT_NE(sk->pk.pkey[0], nullptr);
    EXPECT_FALSE(mpi_is_secure(sk->pk.pkey[0]));
    EXPECT_EQ(sk->skey[0], nullptr);
    EXPECT_EQ(sk->pk.pkey[3], nullptr);
    EXPECT_EQ(r.io.out, ":secret key packet:\n"
                        "\tversion 4, algo 16, created 9, expires 0\n"
                        "\tskey[0]: [512 bits]\n"
                        "\tskey[1]: [2 bits]\n"
                        "\tskey[2]: [512 bits]\n"
                        "\tskey[3]: [160 bits]\n"
                        "\tchecksum: beef\n"
                        ":user id packet: \"next\"\n");
    release(r);
}

TEST(SecretKeyPacket, S2kProtectedInBothForms)
{
    // 255: the RFC 2440 form; 254: today's form with a SHA-1 check. Both
    // keep everything after the IV as one opaque MPI.
    bytes salt = {1, 2, 3, 4, 5, 6, 7, 8}, iv = {9, 10, 11, 12, 13, 14, 15, 16};
    bytes secret = fill(37, 0x55);
    for (int usage : {255, 254}) {
        // In order: usage, cipher 3, S2K mode 3, hash 2, eight octets of salt, the coded count 96,
        // eight octets of IV, then the encrypted part.
        bytes prot = cat({{static_cast<uint8_t>(usage), 3, 3, 2}, salt, {96}, iv, secret});
        one_packet r =
            parse_one(old_packet(7, key_body(4, 9, 0, 17, cat({dsa_mpis(), prot}))), true);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        SecretKey *sk = r.pkt.pkt.secret_key;
        EXPECT_EQ(sk->is_primary, 0);
        EXPECT_EQ(sk->is_protected, 1);
        EXPECT_EQ(sk->protect.usage, usage);
        EXPECT_EQ(sk->protect.algo, 3);
        EXPECT_EQ(sk->protect.s2k.mode, 3);
        EXPECT_EQ(sk->protect.s2k.hash_algo, 2);
        EXPECT_EQ(bytes(sk->protect.s2k.salt, sk->protect.s2k.salt + 8), salt);
        // The count is kept as the coded octet and is not expanded; code that derives a key from
        // it has to decode it first.
        EXPECT_EQ(sk->protect.s2k.count, 96u);
        EXPECT_EQ(bytes(sk->protect.iv, sk->protect.iv + 8), iv);
        // DSA has four public values, so the encrypted remainder goes into slot 4. Its inner
        // structure cannot be read before decryption, hence the opaque form.
        ASSERT_TRUE(mpi_is_opaque(sk->skey[4]));
        unsigned n = 0;
        auto *p = static_cast<const uint8_t *>(mpi_get_opaque(sk->skey[4], &n));
        // All 37 octets are kept, whatever check value they end with, since that too is encrypted.
        EXPECT_EQ(bytes(p, p + n), secret);
        EXPECT_EQ(r.io.out, ":secret sub key packet:\n"
                            "\tversion 4, algo 17, created 9, expires 0\n"
                            "\tskey[0]: [1024 bits]\n"
                            "\tskey[1]: [160 bits]\n"
                            "\tskey[2]: [1024 bits]\n"
                            "\tskey[3]: [1024 bits]\n"
                            "\titer+salt S2K, algo: 3, hash: 2, salt: 0102030405060708\n"
                            "\tprotect count: 96\n"
                            "\tprotect IV:  09 0a 0b 0c 0d 0e 0f 10\n"
                            "\tencrypted stuff follows\n"
                            ":user id packet: \"next\"\n");
        release(r);
    }
}

TEST(SecretKeyPacket, S2kModesAndOldStyleProtection)
{
    bytes iv = {1, 1, 2, 2, 3, 3, 4, 4};
    // Mode 0 has neither salt nor count, and mode 1 has a salt but no count, so the IV starts at a
    // different offset in each case; a wrong offset would show in the listed IV.
    struct {
        int version;
        int algo;
        bytes prot;
        const char *listing;
    } cases[] = {
        {4, 17, cat({{255, 4, 0, 1}, iv, fill(5)}),
         "\tsimple S2K, algo: 4, hash: 1\n\tprotect IV:  01 01 02 02 03 03 04 04\n"
         "\tencrypted stuff follows\n"},
        {4, 17, cat({{254, 2, 1, 3}, fill(8, 0xA0), iv, fill(5)}),
         "\tsalted S2K, algo: 2, hash: 3, salt: a0a7aeb5bcc3cad1\n"
         "\tprotect IV:  01 01 02 02 03 03 04 04\n\tencrypted stuff follows\n"},
        // Old style: the octet is the cipher; 42 with ElGamal 16 hashes with
        // RIPEMD-160, anything else with MD5.
        {3, 16, cat({{42}, iv, mpi_wire(fill(20, 0xC1)), be16(0x1234)}),
         "\tprotect algo: 42  (hash algo: 3)\n\tprotect IV:  01 01 02 02 03 03 04 04\n"
         "\tskey[3]: [encrypted]\n\tchecksum: 1234\n"},
        {3, 20, cat({{42}, iv, mpi_wire(fill(20, 0xC1)), be16(0x1234)}),
         "\tprotect algo: 42  (hash algo: 1)\n\tprotect IV:  01 01 02 02 03 03 04 04\n"
         "\tskey[3]: [encrypted]\n\tchecksum: 1234\n"},
    };
    for (const auto &c : cases) {
        // The protection octets must follow exactly as many public values as the algorithm has:
        // four for 17, three for the others here.
        bytes pub = c.algo == 17 ? dsa_mpis() : elg_public();
        one_packet r =
            parse_one(old_packet(5, key_body(c.version, 9, 0, c.algo, cat({pub, c.prot}))), true);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_TRUE(contains(r.io.out, c.listing)) << r.io.out;
        SecretKey *sk = r.pkt.pkt.secret_key;
        // In the old style the first octet is itself the cipher number, so usage is 42 there and
        // not 254 or 255.
        EXPECT_EQ(sk->protect.usage, c.prot[0]);
        // Version 3 encrypts the value but leaves its bit count and the checksum readable. So the
        // secret is an ordinary numbered value marked as protected, and the checksum can be read
        // now.
        if (c.version < 4) {
            ASSERT_NE(sk->skey[3], nullptr);
            EXPECT_TRUE(mpi_is_protected(sk->skey[3]));
            EXPECT_EQ(sk->csum, 0x1234);
        }
        release(r);
    }
}

// Damage after the public values makes the whole packet invalid, whereas a key with an unknown
// version gives 0 and an unreadable record. In each case the parser must stop at the packet end
// and leave the following packet intact.
TEST(SecretKeyPacket, BadProtectionIsInvalid)
{
    bytes iv = fill(8);
    struct {
        bytes prot;
        const char *message;
    } cases[] = {
        {{255, 3}, "packet(5) too short\n"},
        {cat({{255, 3, 101, 2}, fill(20)}), "unknown S2K 101\n"},
        {cat({{255, 3, 3, 2}, fill(8)}), "packet(5) too short\n"},            // no count
        {cat({{255, 3, 0, 2}, fill(7)}), "packet(5) too short\n"},            // short IV
        {cat({{3}, fill(7)}), "packet(5) too short\n"},                       // short IV
        {{}, "packet(5) too short\n"},                                        // no protection octet
        {cat({{0}, mpi_wire(fill(20, 0xC1))}), "packet(5) too short\n"},      // no checksum
        {cat({{0}, mpi_wire(fill(20, 0xC1)), {1}}), "packet(5) too short\n"}, // half a checksum
    };
    for (const auto &c : cases) {
        // Several cases share one message, so the protection octets are printed to tell which one
        // failed.
        SCOPED_TRACE(testing::PrintToString(c.prot));
        one_packet r = parse_one(old_packet(5, key_body(4, 9, 0, 17, cat({dsa_mpis(), c.prot}))));
        EXPECT_EQ(r.rc, VEKERR_INVALID_PACKET);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_TRUE(contains(r.io.err, c.message)) << r.io.err;
        release(r);
    }
}

// ---- signatures ----

bytes sp(int type, const bytes &value, bool critical = false)
{
    // The length octet counts the type octet too: sp(2, be32(5)) gives 05 02 00 00 00 05. The top
    // bit of the type marks it critical. This one-octet length form holds for values of up to 190
    // octets; a longer one needs the two-octet form.
    return cat({{static_cast<uint8_t>(value.size() + 1),
                 static_cast<uint8_t>(type | (critical ? 0x80 : 0))},
                value});
}

// Builds a version 4 signature of class 0x13 with digest 2. Each area is preceded by its two-octet
// length, and AB CD are the first two digest octets.
bytes sig_v4(const bytes &hashed, const bytes &unhashed, int algo = 17)
{
    // For an algorithm other than 17 nine plain octets stand in place of the two values, since the
    // parser has no way to split them.
    bytes mpis = algo == 17 ? cat({mpi_wire(fill(20, 0x81)), mpi_wire(fill(20, 0x91))}) : fill(9);
    return cat({{4, 0x13, static_cast<uint8_t>(algo), 2},
                be16(static_cast<unsigned>(hashed.size())),
                hashed,
                be16(static_cast<unsigned>(unhashed.size())),
                unhashed,
                {0xAB, 0xCD},
                mpis});
}

// As a key ID this is 1FE21B92D7EE7BD6: the first four octets become keyid[0], the last four
// keyid[1].
const bytes issuer = {0x1F, 0xE2, 0x1B, 0x92, 0xD7, 0xEE, 0x7B, 0xD6};

TEST(SignaturePacket, VersionFourFields)
{
    bytes hashed = cat({sp(2, be32(1105347600)), sp(27, {3})});
    one_packet r = parse_one(old_packet(2, sig_v4(hashed, sp(16, issuer))), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_EQ(r.errors, 0u);
    Signature *sig = r.pkt.pkt.signature;
    EXPECT_EQ(sig->version, 4);
    EXPECT_EQ(sig->sig_class, 0x13);
    EXPECT_EQ(sig->timestamp, 1105347600u);
    EXPECT_EQ(sig->keyid[0], 0x1FE21B92u);
    EXPECT_EQ(sig->keyid[1], 0xD7EE7BD6u);
    EXPECT_EQ(sig->digest_start[0], 0xAB);
    EXPECT_EQ(sig->flags.unknown_critical, 0u);
    ASSERT_NE(sig->hashed_data, nullptr);
    // The hashed area is kept with its length in front: here 6 + 3 = 9 octets of subpackets, so
    // eleven octets starting with 00 09.
    EXPECT_EQ(bytes(sig->hashed_data, sig->hashed_data + 2 + hashed.size()),
              cat({be16(static_cast<unsigned>(hashed.size())), hashed}));
    // The readable date is taken from strtimestamp() itself, so the expected text does not depend
    // on how that function formats it. The listed lengths leave out the type octet, hence "len 4"
    // for the creation time.
    std::string expected = std::string(":signature packet: algo 17, keyid 1FE21B92D7EE7BD6\n"
                                       "\tversion 4, created 1105347600, md5len 0, sigclass 13\n"
                                       "\tdigest algo 2, begin of digest ab cd\n"
                                       "\thashed subpkt 2 len 4 (sig created ") +
                           strtimestamp(1105347600) +
                           ")\n"
                           "\thashed subpkt 27 len 1 (key flags)\n"
                           "\tsubpkt 16 len 8 (issuer key ID 1FE21B92D7EE7BD6)\n"
                           "\tdata: [160 bits]\n"
                           "\tdata: [160 bits]\n"
                           ":user id packet: \"next\"\n";
    EXPECT_EQ(r.io.out, expected);
    release(r);
}

TEST(SignaturePacket, TimestampAndIssuerRules)
{
    // The time counts just in the hashed area: with the time unhashed, the timestamp stays 0 and
    // an error is logged. The issuer may be in either area, and the hashed one wins when both have
    // it. A missing field is logged, but the signature still parses.
    struct {
        const char *what;
        bytes hashed, unhashed;
        uint32_t timestamp;
        uint32_t keyid_low;
        const char *error;
    } cases[] = {
        {"issuer only unhashed", sp(2, be32(5)), sp(16, issuer), 5, 0xD7EE7BD6, nullptr},
        // fill(8, 1) is 01 08 0F 16 1D 24 2B 32.
        {"issuer hashed first", cat({sp(2, be32(5)), sp(16, fill(8, 1))}), sp(16, issuer), 5,
         0x1D242B32, nullptr},
        {"no hashed time", sp(16, issuer), sp(2, be32(5)), 0, 0xD7EE7BD6,
         "signature packet without timestamp\n"},
        {"no issuer", sp(2, be32(5)), {}, 5, 0, "signature packet without keyid\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        one_packet r = parse_one(old_packet(2, sig_v4(c.hashed, c.unhashed)));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_EQ(r.pkt.pkt.signature->timestamp, c.timestamp);
        EXPECT_EQ(r.pkt.pkt.signature->keyid[1], c.keyid_low);
        if (c.error) {
            EXPECT_EQ(r.errors, 1u);
            EXPECT_TRUE(contains(r.io.err, c.error)) << r.io.err;
        } else {
            EXPECT_EQ(r.errors, 0u);
        }
        // An empty area is stored as a null pointer, not as a block with length zero, so users of
        // the field must test for null.
        if (c.unhashed.empty()) {
            EXPECT_EQ(r.pkt.pkt.signature->unhashed_data, nullptr);
        }
        release(r);
    }
}

TEST(SignaturePacket, CriticalSubpackets)
{
    bytes t = sp(2, be32(5)), i = sp(16, issuer);
    // Type 5 with the critical bit sets the flag in whichever area it stands. A critical creation
    // time is understood and does not, and type 20 without the bit does not either.
    struct {
        bytes hashed, unhashed;
        unsigned flagged;
    } cases[] = {
        {cat({t, sp(5, {1, 2}, true)}), i, 1},    {t, cat({i, sp(5, {1, 2}, true)}), 1},
        {cat({sp(2, be32(5), true)}), i, 0},      {cat({t, i}), {}, 0}, // no unhashed area
        {cat({t, sp(20, fill(8), false)}), i, 0},
    };
    for (const auto &c : cases) {
        one_packet r = parse_one(old_packet(2, sig_v4(c.hashed, c.unhashed)));
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.pkt.pkt.signature->flags.unknown_critical, c.flagged);
        release(r);
    }
}

TEST(SignaturePacket, AHashedAreaOf300Octets)
{
    // C0 5A is a two-octet subpacket length: (0xC0 - 192) * 256 + 0x5A + 192 = 282, made up of the
    // type octet and 281 octets of data. The area adds up to 6 + 3 + 281 + 10 = 300.
    bytes hashed =
        cat({sp(2, be32(5)), bytes{0xC0, 0x5A, 20}, fill(0x5A + 192 - 1), sp(16, issuer)});
    ASSERT_EQ(hashed.size(), 300u);
    one_packet r = parse_one(new_packet(2, sig_v4(hashed, {})));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    const uint8_t *h = r.pkt.pkt.signature->hashed_data;
    ASSERT_NE(h, nullptr);
    // 0x012C is 300: with a size above 255 both octets of the stored length matter.
    EXPECT_EQ(h[0], 0x01);
    EXPECT_EQ(h[1], 0x2C);
    // The issuer stands behind the long subpacket, so it is found just when the two-octet length
    // was decoded correctly.
    EXPECT_EQ(r.pkt.pkt.signature->keyid[1], 0xD7EE7BD6u);
    release(r);
}

TEST(SignaturePacket, BadAreas)
{
    bytes t = sp(2, be32(5));
    // All 10001 octets are really there, so the refusal comes from the limit on the area size and
    // not from running out of data.
    bytes long_area = cat({{4, 0, 17, 2}, be16(10001), fill(10001), be16(0), {1, 2}});
    // The hashed area claims 200 octets, but 6 + 20 = 26 are left in the packet.
    bytes past = cat({{4, 0, 17, 2}, be16(200), t, fill(20)});
    // Here the hashed area is good, and the unhashed one claims 300 octets with 20 left.
    bytes past_unhashed = cat({{4, 0, 17, 2}, be16(6), t, be16(300), fill(20)});
    // Two kinds of outcome: damage found inside the areas or the values gives an error code, while
    // a body that is too short from the start or of unknown version gives 0 and an unreadable
    // record.
    struct {
        bytes packet;
        int rc;
        const char *message;
    } cases[] = {
        {old_packet(2, long_area), VEKERR_INVALID_PACKET,
         "signature packet: hashed data too long\n"},
        {old_packet(2, past), VEKERR_INVALID_PACKET,
         "premature eof while reading hashed signature data\n"},
        {old_packet(2, past_unhashed), VEKERR_INVALID_PACKET,
         "premature eof while reading unhashed signature data\n"},
        {old_packet(2, cat({{4, 0, 17, 2}, be16(6), t, be16(0), {1, 2, 3, 4}})),
         VEKERR_INVALID_PACKET, "packet(2) too short\n"},
        {old_packet(2, fill(15)), 0, "packet(2) too short\n"},
        {old_packet(2, cat({{5}, fill(20)})), 0, "packet(2) with unknown version 5\n"},
    };
    for (const auto &c : cases) {
        one_packet r = parse_one(c.packet, true);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_TRUE(contains(r.io.err, c.message)) << r.io.err;
        // Nothing of the signature is listed; one that could not be read
        // at all says so.
        EXPECT_FALSE(contains(r.io.out, ":signature packet:")) << r.io.out;
        if (!c.rc) {
            EXPECT_EQ(r.pkt.pkt.signature->flags.unreadable, 1u);
        }
        release(r);
    }
}

TEST(SignaturePacket, AreaCutByTheEndOfInput)
{
    // The header promises 400 octets and the area claims 100, so the area would fit the packet.
    // But 30 octets follow, and it is the input that ends.
    bytes data = cat({old_header(2, 400, 2), bytes{4, 0, 17, 2}, be16(100), fill(30)});
    start_capture();
    parse_run r = parse_all(data);
    captured c = end_capture();
    // A broken packet, not the end of the input.
    ASSERT_EQ(r.rcs.size(), 1u);
    EXPECT_EQ(r.rcs[0], VEKERR_INVALID_PACKET);
    EXPECT_TRUE(contains(c.err, "premature eof while reading hashed signature data\n"));
}

TEST(SignaturePacket, VersionThree)
{
    // A version 3 signature has no subpackets: md5len 5, class, time, issuer, algorithm, digest
    // and the first two digest octets stand at fixed places, followed by the two values.
    bytes body = cat({{3, 5, 0x10},
                      be32(886334400),
                      issuer,
                      {17, 2, 0x8C, 0xFE},
                      mpi_wire(fill(20, 0x81)),
                      mpi_wire(fill(20, 0x91))});
    one_packet r = parse_one(old_packet(2, body), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    Signature *sig = r.pkt.pkt.signature;
    EXPECT_EQ(sig->version, 3);
    EXPECT_EQ(sig->sig_class, 0x10);
    EXPECT_EQ(sig->timestamp, 886334400u);
    EXPECT_EQ(sig->keyid[0], 0x1FE21B92u);
    // With no hashed area in this format the pointer must stay null.
    EXPECT_EQ(sig->hashed_data, nullptr);
    EXPECT_TRUE(contains(r.io.out, ":signature packet: algo 17, keyid 1FE21B92D7EE7BD6\n"
                                   "\tversion 3, created 886334400, md5len 5, sigclass 10\n"
                                   "\tdigest algo 2, begin of digest 8c fe\n"
                                   "\tdata: [160 bits]\n"));
    release(r);
}

TEST(SignaturePacket, VersionThreeOfSixteenOctetsDoesNotReadOn)
{
    // The fixed fields of a v3 signature need 17 octets after the length
    // check of 16: the last one must not come from the next packet.
    bytes body = cat({{3, 5, 0x10}, be32(1), issuer, {17}});
    // 1 + 1 + 1 + 4 + 8 + 1 = 16: the body stops right after the public key algorithm, and the
    // digest algorithm would be the next octet read.
    ASSERT_EQ(body.size(), 16u);
    one_packet r = parse_one(old_packet(2, body));
    EXPECT_EQ(r.rc, VEKERR_INVALID_PACKET);
    // Had an octet been taken from beyond the body, the following packet would no longer start at
    // its header.
    EXPECT_EQ(r.next_rc, 0);
    release(r);
}

TEST(SignaturePacket, UnknownAlgorithmKeepsTheRest)
{
    one_packet r = parse_one(old_packet(2, sig_v4(sp(2, be32(5)), sp(16, issuer), 22)), true);
    ASSERT_EQ(r.rc, 0);
    auto *opaque = r.pkt.pkt.signature->opaque;
    ASSERT_NE(opaque, nullptr);
    // Nine is the number of octets sig_v4() appends for an algorithm other than 17; they are kept
    // whole for later use.
    EXPECT_EQ(opaque_data_length(opaque), 9u);
    EXPECT_TRUE(contains(r.io.out, "\tunknown algorithm 22\n"));
    release(r);
}

// ---- the other types ----

TEST(OnepassPacket, FieldsAndVersion)
{
    // Thirteen octets in all: version, class, digest, public key algorithm, eight octets of key ID
    // and the last flag. The 12-octet body further down is thus one short.
    bytes body = cat({{3, 0x01, 2, 17}, issuer, {1}});
    one_packet r = parse_one(old_packet(4, body), true);
    ASSERT_EQ(r.rc, 0);
    OnepassSig *ops = r.pkt.pkt.onepass_sig;
    EXPECT_EQ(ops->sig_class, 1);
    EXPECT_EQ(ops->digest_algo, 2);
    EXPECT_EQ(ops->pubkey_algo, 17);
    EXPECT_EQ(ops->keyid[1], 0xD7EE7BD6u);
    EXPECT_EQ(ops->last, 1);
    EXPECT_EQ(r.io.out, ":onepass_sig packet: keyid 1FE21B92D7EE7BD6\n"
                        "\tversion 3, sigclass 01, digest 2, pubkey 17, last=1\n"
                        ":user id packet: \"next\"\n");
    release(r);

    // Changing the version alone shows that an otherwise good body is skipped, with an unreadable
    // record and no listing.
    body[0] = 4;
    r = parse_one(old_packet(4, body), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_TRUE(contains(r.io.err, "onepass_sig with unknown version 4\n"));
    EXPECT_EQ(r.pkt.pkt.onepass_sig->unreadable, 1);
    EXPECT_EQ(r.io.out, ":user id packet: \"next\"\n");
    release(r);

    r = parse_one(old_packet(4, fill(12)));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_TRUE(contains(r.io.err, "packet(4) too short\n"));
    EXPECT_EQ(r.pkt.pkt.onepass_sig->unreadable, 1);
    release(r);
}

TEST(SymkeyPacket, ModesAndLimits)
{
    bytes salt = {0xB9, 0x76, 0x8C, 0x09, 0x7D, 0x72, 0x31, 0xAF};
    // A null err means that the packet must be read. In the others the body is too short, of
    // unknown version, too large (4 + 198 = 202 octets), of unknown mode 2, or lacks the count of
    // mode 3.
    struct {
        bytes body;
        int seskeylen;
        const char *out;
        const char *err;
    } cases[] = {
        {{4, 2, 0, 1}, 0, ":symkey enc packet: version 4, cipher 2, s2k 0, hash 1\n", nullptr},
        {cat({{4, 3, 1, 2}, salt}), 0,
         ":symkey enc packet: version 4, cipher 3, s2k 1, hash 2\n\tsalt b9768c097d7231af\n",
         nullptr},
        {cat({{4, 2, 3, 2}, salt, {96}}), 0,
         ":symkey enc packet: version 4, cipher 2, s2k 3, hash 2\n"
         "\tsalt b9768c097d7231af, count 96\n\n",
         nullptr},
        {cat({{4, 2, 3, 2}, salt, {96}, fill(17)}), 17,
         ":symkey enc packet: version 4, cipher 2, s2k 3, hash 2\n"
         "\tsalt b9768c097d7231af, count 96\n\n",
         nullptr},
        {{4, 2, 0}, 0, "", "packet(3) too short\n"},
        {{3, 2, 0, 1}, 0, "", "packet(3) with unknown version 3\n"},
        {cat({{4, 2, 0, 1}, fill(198)}), 0, "", "packet(3) too large\n"},
        {{4, 2, 2, 1}, 0, "", "unknown S2K 2\n"},
        {cat({{4, 2, 3, 2}, salt}), 0, "", "packet with S2K 3 too short\n"},
    };
    for (const auto &c : cases) {
        one_packet r = parse_one(old_packet(3, c.body), true);
        // Even the bad bodies give 0, so a caller has to look at the unreadable mark before using
        // the fields.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.next_rc, 0);
        ASSERT_NE(r.pkt.pkt.symkey_enc, nullptr);
        EXPECT_EQ(r.io.out, std::string(c.out) + ":user id packet: \"next\"\n");
        EXPECT_EQ(r.pkt.pkt.symkey_enc->unreadable, c.err ? 1 : 0);
        if (c.err) {
            EXPECT_TRUE(contains(r.io.err, c.err)) << r.io.err;
        } else {
            EXPECT_EQ(r.io.err, "");
            // What remains after the S2K fields is the encrypted session key. With 17 octets
            // behind the count seskeylen is 17; with none it is 0.
            EXPECT_EQ(r.pkt.pkt.symkey_enc->seskeylen, c.seskeylen);
            EXPECT_EQ(r.pkt.pkt.symkey_enc->cipher_algo, c.body[1]);
        }
        release(r);
    }
}

TEST(PubkeyEncPacket, KnownAndUnknownAlgorithms)
{
    bytes head = cat({{3}, issuer});
    one_packet r = parse_one(
        old_packet(1, cat({head, {16}, mpi_wire(fill(64, 0x81)), mpi_wire(fill(64, 0x91))})), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_NE(r.pkt.pkt.pubkey_enc->data[1], nullptr);
    EXPECT_EQ(r.io.out, ":pubkey enc packet: version 3, algo 16, keyid 1FE21B92D7EE7BD6\n"
                        "\tdata: [512 bits]\n\tdata: [512 bits]\n:user id packet: \"next\"\n");
    release(r);

    // An unsupported algorithm still gives a listing and a readable record, but no data values;
    // its 40 octets are skipped.
    r = parse_one(old_packet(1, cat({head, {18}, fill(40)})), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_EQ(r.pkt.pkt.pubkey_enc->data[0], nullptr);
    EXPECT_TRUE(contains(r.io.out, "\tunsupported algorithm 18\n"));
    release(r);

    // An unknown version is treated more strictly than an unknown algorithm: nothing is listed and
    // the record is marked unreadable.
    r = parse_one(old_packet(1, cat({{4}, issuer, {16}, fill(10)})), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_TRUE(contains(r.io.err, "packet(1) with unknown version 4\n"));
    EXPECT_EQ(r.pkt.pkt.pubkey_enc->unreadable, 1);
    EXPECT_EQ(r.io.out, ":user id packet: \"next\"\n");
    release(r);
}

TEST(LiteralPacket, FieldsListingAndShortBodies)
{
    // Mode, name length, name, time stamp, then the data. pt->len counts the data alone, so 70 and
    // not the size of the whole body.
    bytes body =
        cat({{'t', 8}, bytes{'_', 'C', 'O', 'N', 'S', 'O', 'L', 'E'}, be32(1120176000), fill(70)});
    one_packet r = parse_one(old_packet(11, body), true);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0); // the unread data was drained
    Literal *pt = r.pkt.pkt.literal;
    EXPECT_EQ(pt->mode, 't');
    EXPECT_EQ(pt->namelen, 8);
    EXPECT_EQ(std::memcmp(pt->name, "_CONSOLE", 8), 0);
    EXPECT_EQ(pt->timestamp, 1120176000u);
    EXPECT_EQ(pt->len, 70u);
    EXPECT_EQ(r.io.out, ":literal data packet:\n"
                        "\tmode t, created 1120176000, name=\"_CONSOLE\",\n"
                        "\traw data: 70 bytes\n:user id packet: \"next\"\n");
    release(r);

    // Mode, name length and the four-octet time stamp need at least six octets, so 1 to 5 must
    // fail. There is then no record at all, unlike the unreadable ones of other types.
    for (size_t n = 1; n <= 5; n++) {
        r = parse_one(old_packet(11, fill(n, 'b')));
        EXPECT_EQ(r.rc, VEKERR_INVALID_PACKET);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_EQ(r.pkt.pkt.literal, nullptr);
        EXPECT_TRUE(contains(r.io.err, "packet(11) too short (" + std::to_string(n) + ")\n"));
        release(r);
    }
    // A name that does not fit leaves room for the time stamp.
    r = parse_one(old_packet(11, cat({{0x01, 200}, fill(8)})), true);
    ASSERT_EQ(r.rc, 0);
    // The name length says 200 but eight octets follow. Four are reserved for the time stamp, so
    // the name is cut to 8 - 4 = 4 and no data is left. The mode octet 0x01 is not printable and
    // is listed as '?'.
    EXPECT_EQ(r.pkt.pkt.literal->namelen, 4);
    EXPECT_EQ(r.pkt.pkt.literal->len, 0u);
    EXPECT_TRUE(contains(r.io.out, "\tmode ?, created "));
    release(r);
}

TEST(OtherPackets, Listings)
{
    // Marker, trust and unknown packets are listed and used up, yet return an error code because
    // no record is made for them. An empty compressed packet has no algorithm octet and shows 255.
    // The length listed for encrypted data is ten less than the body: 110 gives 100.
    struct {
        bytes packet;
        int rc;
        const char *out;
    } cases[] = {
        {old_packet(PKT_MARKER, {0x50, 0x47, 0x50}), VEKERR_UNKNOWN_PACKET_TYPE,
         ":marker packet:\n 50 47 50\n"},
        {new_packet(60, fill(30)), VEKERR_UNKNOWN_PACKET_TYPE,
         ":unknown packet: type 60, length 30\n"
         "dump: 00 07 0e 15 1c 23 2a 31  38 3f 46 4d 54 5b 62 69  70 77 7e 85 8c 93 9a a1\n"
         "  24: a8 af b6 bd c4 cb\n"},
        {new_packet(8, {}), 0, ":compressed packet: algo=255\n"},
        {old_packet(PKT_TRUST, {0x07, 0x01}), VEKERR_UNKNOWN_PACKET_TYPE,
         ":trust packet: flag=07\n"},
        {new_packet(13, {'a', 0x7b, 0x0a, 0x1f, ' ', 'z'}), 0,
         ":user id packet: \"a\\x7b\\x0a\\x1f z\"\n"},
        {new_packet(16, {'d', 'r'}), 0, ":OpenPGP draft comment packet: \"dr\"\n"},
        {new_packet(61, {'p', 'r'}), 0, ":comment packet: \"pr\"\n"},
        {new_packet(9, fill(10)), 0, ":encrypted data packet:\n\tlength: 0\n"},
        {new_packet(9, fill(110)), 0, ":encrypted data packet:\n\tlength: 100\n"},
    };
    for (const auto &c : cases) {
        one_packet r = parse_one(c.packet, true);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.next_rc, 0);
        EXPECT_EQ(r.io.out, std::string(c.out) + ":user id packet: \"next\"\n");
        release(r);
    }
}

TEST(OtherPackets, UnknownPacketCutShort)
{
    // Twelve octets are announced and nine follow. The dump prints those nine, the last one after
    // the double gap between groups of eight, and then EOF in place of the missing ones.
    bytes data = cat({new_header(60, 12), fill(9)});
    std::string out = list_all(data).out;
    EXPECT_EQ(out, ":unknown packet: type 60, length 12\ndump: 00 07 0e 15 1c 23 2a 31  38 EOF\n");
}

TEST(OtherPackets, EncryptedPacketsTooShort)
{
    // Nine octets are one below the ten that the previous test lists as length 0. The record
    // exists but has no stream, and the parser itself has skipped the body, so the next packet
    // still parses.
    one_packet r = parse_one(new_packet(9, fill(9)));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.next_rc, 0);
    EXPECT_EQ(r.pkt.pkt.encrypted->buf, nullptr);
    EXPECT_TRUE(contains(r.io.err, "packet(9) too short\n"));
    release(r);
}

} // namespace
