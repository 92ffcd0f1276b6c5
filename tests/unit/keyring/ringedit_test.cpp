// Keyblock resources below the level of files: recognising gdbm databases
// by their first four octets, reading keyblocks from a stream with the
// packet count a later replacement relies on, and the identity by which a
// keyblock is found again.
#include "io/iobuf.h"
#include "keyring/ringedit-internal.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gdbm.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

// Returns the whole fixture file as octets. If the file cannot be opened, the failure is recorded
// and an empty string comes back, so the caller runs on with no data. EXPECT is used because
// ASSERT returns without a value, which a function returning a string cannot do.
std::string read_data(const char *name)
{
    std::string path = std::string(SRLM_TEST_DATA) + "/keys/" + name;
    FILE *fp = std::fopen(path.c_str(), "rb");
    EXPECT_NE(fp, nullptr) << path;
    std::string s;
    if (!fp) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    std::fclose(fp);
    return s;
}

// Puts the high octet first whatever the machine's own order, since shifts work on values and not
// on memory: 0x13579ACE becomes 13 57 9A CE.
std::string be32(uint32_t v)
{
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    // The explicit length keeps zero octets; be32(0) must be four octets long, not empty.
    return std::string(b, 4);
}

std::string reversed(std::string s)
{
    return std::string(s.rbegin(), s.rend());
}

// Looks at the lowest-addressed octet of the number 1, which is 1 only where the low octet is
// stored first.
bool little_endian()
{
    const uint32_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// The magic as this machine would write it, and in the other byte order.
std::string native(uint32_t v)
{
    return little_endian() ? reversed(be32(v)) : be32(v);
}

// No length is passed on, so first4 must hold at least four octets. The tests expect 0 for a magic
// in this machine's order, 1 for the swapped order and -1 for anything else.
int kind_of(const std::string &first4)
{
    return gdbm_magic_kind(reinterpret_cast<const uint8_t *>(first4.data()));
}

// The expected results are the same on every machine because native() adapts. On a little-endian
// one 0x13579ACE is tried as CE 9A 57 13, giving 0, and then as 13 57 9A CE, giving 1.
TEST(GdbmMagic, EveryFormatInBothByteOrders)
{
    const uint32_t magics[] = {0x13579ACE, 0x13579ACD, 0x13579ACF, 0x13579AD0, 0x13579AD1};
    for (uint32_t m : magics) {
        SCOPED_TRACE(m);
        EXPECT_EQ(kind_of(native(m)), 0);
        EXPECT_EQ(kind_of(reversed(native(m))), 1);
    }
    // Neighbouring numbers and keyring contents are no gdbm files.
    for (uint32_t v : {0x13579ACCu, 0x13579AD2u, 0u, 0xFFFFFFFFu})
        EXPECT_EQ(kind_of(native(v)), -1) << v;
    EXPECT_EQ(kind_of(std::string("\x99\x01\xa2\x04", 4)), -1);
}

// What the linked library itself writes at the start of a new database, in
// its standard and its extended (numsync) format.
TEST(GdbmMagic, DatabasesTheLinkedLibraryCreates)
{
    TempDir tmp("ringedit-gdbm");
    const std::string &dir = tmp.path;
    // The flag value is part of the path, so the two formats go to separate files.
    for (int flags : {0, GDBM_NUMSYNC}) {
        std::string path = dir + "/db" + std::to_string(flags);
        GDBM_FILE db = gdbm_open(path.c_str(), 0, GDBM_NEWDB | flags, 0600, nullptr);
        ASSERT_NE(db, nullptr) << gdbm_strerror(gdbm_errno);
        datum k = {const_cast<char *>("k"), 1}, v = {const_cast<char *>("v"), 1};
        ASSERT_EQ(gdbm_store(db, k, v, GDBM_INSERT), 0);
        // Closing comes before the file is read back, so that what the library still holds in
        // memory has reached the file.
        gdbm_close(db);
        char first[4];
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_EQ(read(fd, first, 4), 4);
        close(fd);
        std::string head(first, 4);
        SCOPED_TRACE(flags);
        EXPECT_EQ(kind_of(head), 0);
        EXPECT_EQ(kind_of(reversed(head)), 1);
    }
}

// ---- reading keyblocks from a stream ----

// Offsets of the packets of a keyring: a minimal header reader for the test
// inputs (old format with 1, 2 or 4 length octets, new format with the
// one-, two- and five-octet lengths).
std::vector<std::pair<int, std::string>> split_packets(const std::string &data)
{
    // Each entry holds the tag and the complete packet, header included, so joining the strings of
    // well-formed input gives that input again. KeyblockRead relies on this when it cuts the ring
    // into pieces.
    std::vector<std::pair<int, std::string>> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t start = pos;
        unsigned c = static_cast<unsigned char>(data[pos++]);
        int tag;
        size_t len;
        // Bit 0x40 marks the new format, which has six tag bits; the old format has four, with the
        // length type in the two bits below them.
        if (c & 0x40) {
            tag = c & 0x3f;
            unsigned l = static_cast<unsigned char>(data[pos++]);
            if (l < 192) {
                len = l;
            } else if (l < 224) {
                // Two-octet lengths continue where the one-octet ones stop, at 192. The octets C5
                // FB give (197 - 192) * 256 + 251 + 192 = 1723.
                len = ((l - 192) << 8) + static_cast<unsigned char>(data[pos++]) + 192;
            } else {
                len = 0;
                for (int i = 0; i < 4; i++)
                    len = len << 8 | static_cast<unsigned char>(data[pos++]);
            }
        } else {
            tag = (c >> 2) & 15;
            // Length types 0, 1 and 2 mean 1, 2 and 4 length octets. A first octet of 0x99 has tag
            // 6 and type 1, so two length octets follow.
            int n = 1 << (c & 3);
            len = 0;
            for (int i = 0; i < n; i++)
                len = len << 8 | static_cast<unsigned char>(data[pos++]);
        }
        pos += len;
        out.emplace_back(tag, data.substr(start, pos - start));
    }
    return out;
}

// A null root gives an empty list, which is how a read that returned no keyblock appears in the
// tests.
std::vector<int> node_types(KeyblockNode *root)
{
    std::vector<int> types;
    for (KeyblockNode *n = root; n; n = n->next)
        types.push_back(n->pkt->pkttype);
    return types;
}

// The count covers packets consumed from the stream, while types lists only those kept in the
// keyblock, so the two may differ.
struct read_result {
    int rc;
    uint32_t count;
    std::vector<int> types;
};

// Reads a single keyblock and closes the stream, so no pending packet is asked for. Root and count
// are set beforehand to give defined results when the read fails, and the types are copied out
// before the nodes are released.
read_result read_one(const std::string &data, int without_sigs = 0)
{
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    KeyblockNode *root = nullptr;
    read_result r;
    r.count = 0;
    r.rc = read_keyblock_from(a, nullptr, &root, &r.count, without_sigs);
    r.types = node_types(root);
    kbnode_release_all(root);
    iobuf_close(a);
    return r;
}

// Length type 0 means one length octet, so the body may have at most 255 octets and the tag may be
// at most 15. Tag 13 gives the first octet 0xB4.
std::string old_packet(int tag, const std::string &body)
{
    return std::string(1, static_cast<char>(0x80 | tag << 2)) +
           std::string(1, static_cast<char>(body.size())) + body;
}

// Takes tags up to 63, which old_packet cannot express. The single length octet is valid only for
// bodies shorter than 192 octets.
std::string new_packet(int tag, const std::string &body)
{
    return std::string(1, static_cast<char>(0xc0 | tag)) +
           std::string(1, static_cast<char>(body.size())) + body;
}

std::string raw_deflate(const std::string &in)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits make zlib write a bare deflate stream without its own header and
    // checksum, the form used by compression algorithm 1 in a compressed packet.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -13, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Very short input can grow when deflated. The 64 spare octets let one Z_FINISH call complete;
    // the string is cut to the real size afterwards.
    std::string out(in.size() + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef *>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

class KeyblockRead : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ring = read_data("pubring.pgp");
        packets = split_packets(ring);
        // Alice's keyblock: the packets up to Bob's key.
        for (size_t i = 0; i < packets.size(); i++) {
            // The test on i keeps the ring's first packet, itself a public key, from ending the
            // keyblock before it has begun.
            if (i && packets[i].first == PKT_PUBLIC_KEY) break;
            alice += packets[i].second;
            alice_types.push_back(packets[i].first);
        }
        // Alice's packets start at offset 0, so their total size is also the offset of the next
        // key.
        rest = ring.substr(alice.size());
    }
    std::string ring, alice, rest;
    std::vector<std::pair<int, std::string>> packets;
    std::vector<int> alice_types;
};

// Inputs are built around Alice's keyblock, so the expected count is its packet number plus the
// extras: 13 packets with a trust and a marker packet make 15. Without a key the result is -1, yet
// the packets passed over still count.
TEST_F(KeyblockRead, CountsEveryPacketItConsumes)
{
    const std::string trust = old_packet(PKT_TRUST, std::string("\x00\x07", 2));
    const std::string marker = old_packet(PKT_MARKER, "PGP");
    const std::string comment = new_packet(PKT_COMMENT, "a comment");
    const std::string inner = old_packet(PKT_USER_ID, "Hidden");
    // The leading octet 1 names the algorithm. The user id inside must not turn up among the
    // types.
    const std::string compressed = old_packet(PKT_COMPRESSED, "\x01" + raw_deflate(inner));
    std::vector<int> with_comment = alice_types;
    with_comment.push_back(PKT_COMMENT);
    struct {
        const char *what;
        std::string data;
        int rc;
        uint32_t count;
        std::vector<int> types;
    } cases[] = {
        {"keyblock alone", alice, 0, static_cast<uint32_t>(alice_types.size()), alice_types},
        {"up to the next key", alice + rest, 0, static_cast<uint32_t>(alice_types.size()),
         alice_types},
        {"trust and marker packets counted, not kept", alice + trust + marker + rest, 0,
         static_cast<uint32_t>(alice_types.size() + 2), alice_types},
        {"packets before the key counted, not kept", comment + trust + alice, 0,
         static_cast<uint32_t>(alice_types.size() + 2), alice_types},
        {"a comment in the keyblock is kept", alice + comment + rest, 0,
         static_cast<uint32_t>(alice_types.size() + 1), with_comment},
        {"compressed packet counted, not kept", alice + compressed + rest, 0,
         static_cast<uint32_t>(alice_types.size() + 1), alice_types},
        {"compressed packet inside the keyblock",
         packets[0].second + packets[1].second + compressed +
             alice.substr(packets[0].second.size() + packets[1].second.size()) + rest,
         0, static_cast<uint32_t>(alice_types.size() + 1), alice_types},
        // Literal data stays in its stream: it is consumed, never kept.
        {"literal packet counted, not kept",
         alice + old_packet(PKT_LITERAL, std::string("b\x01x\0\0\0\0data", 11)) + rest, 0,
         static_cast<uint32_t>(alice_types.size() + 1), alice_types},
        {"nothing", "", -1, 0, {}},
        {"no key at all", comment + trust, -1, 2, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        read_result r = read_one(c.data);
        EXPECT_EQ(r.rc, c.rc);
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.types, c.types);
    }
    EXPECT_GT(log_get_errorcount(1), 0u); // the compressed packet was reported
}

TEST_F(KeyblockRead, WithoutSignaturesAndComments)
{
    // Dropped signatures and the dropped comment still count, so only the types shrink.
    read_result r = read_one(alice + new_packet(PKT_COMMENT, "x") + rest, 1);
    std::vector<int> want;
    for (int t : alice_types)
        if (t != PKT_SIGNATURE) want.push_back(t);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.types, want);
    EXPECT_EQ(r.count, alice_types.size() + 1);
}

// The end of a keyblock is noticed only once the next key has been read from the stream. That
// packet is handed back through pending, and the same variable must go into the next call, or the
// following keyblock would lose its primary key.
TEST_F(KeyblockRead, PendingKeyBeginsTheNextKeyblock)
{
    iobuf *a = iobuf_temp_from(ring.data(), ring.size());
    Packet *pending = nullptr;
    std::vector<size_t> sizes;
    KeyblockNode *root;
    uint32_t count;
    int rc;
    while (!(rc = read_keyblock_from(a, &pending, &root, &count, 0))) {
        EXPECT_EQ(root->pkt->pkttype, PKT_PUBLIC_KEY);
        sizes.push_back(node_types(root).size());
        kbnode_release_all(root);
    }
    // The loop stops on any nonzero code; only -1 means that the input simply ended.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(pending, nullptr);
    iobuf_close(a);
    // The packet sequence of the fixture's README: 13, 10, 7 and 7 packets.
    EXPECT_EQ(sizes, (std::vector<size_t>{13, 10, 7, 7}));
}

TEST_F(KeyblockRead, BrokenPacketIsAnInvalidKeyring)
{
    // A user id whose length runs past the end of the input.
    read_result r = read_one(alice.substr(0, alice.size()) + std::string("\xb4\x40short", 7));
    // The bad header announces 0x40, that is 64, octets, but only five follow. Alice's complete
    // packets come first, yet none of them is returned.
    EXPECT_EQ(r.rc, VEKERR_INVALID_KEYRING);
    EXPECT_TRUE(r.types.empty());
    EXPECT_GT(log_get_errorcount(1), 0u);
}

// ---- the identity of a keyblock's primary key ----

std::vector<Packet *> parse_all(const std::string &data)
{
    // The caller owns the packets and releases them with free_all.
    std::vector<Packet *> pkts;
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    for (;;) {
        Packet *p = static_cast<Packet *>(std::calloc(1, sizeof(Packet)));
        init_packet(p);
        int rc = parse_packet(a, p);
        if (rc == -1) {
            // The attempt that meets the end of input has already allocated a packet, which never
            // joins the list and so is freed here.
            std::free(p);
            break;
        }
        EXPECT_EQ(rc, 0);
        pkts.push_back(p);
    }
    iobuf_close(a);
    return pkts;
}

// free_packet releases what a packet holds, and free the structure allocated in parse_all. The
// vector keeps the old pointers, so it must not be used afterwards.
void free_all(std::vector<Packet *> &pkts)
{
    for (Packet *p : pkts) {
        free_packet(p);
        std::free(p);
    }
}

TEST(KeyblockId, NamesOnePrimaryKey)
{
    std::vector<Packet *> pub = parse_all(read_data("pubring.pgp"));
    std::vector<Packet *> again = parse_all(read_data("pubring.pgp"));
    std::vector<Packet *> sec = parse_all(read_data("secring.pgp"));
    std::vector<std::vector<uint8_t>> ids;
    for (size_t i = 0; i < pub.size(); i++) {
        uint8_t id[KEYBLOCK_ID_LEN], id2[KEYBLOCK_ID_LEN];
        int rc = keyblock_id_of_packet(pub[i], id);
        // Packets other than a primary public key have no id, and the function must say so with
        // -1.
        if (pub[i]->pkttype != PKT_PUBLIC_KEY) {
            EXPECT_EQ(rc, -1) << i;
            continue;
        }
        ASSERT_EQ(rc, 0);
        // The same index names the same packet in both lists because both come from the same file.
        // Equal ids show that the id depends on the key's contents, not on the packet object.
        ASSERT_EQ(keyblock_id_of_packet(again[i], id2), 0);
        EXPECT_EQ(std::memcmp(id, id2, sizeof id), 0) << "the same key read twice";
        ids.emplace_back(id, id + sizeof id);
    }
    for (Packet *p : sec) {
        if (p->pkttype != PKT_SECRET_KEY) continue;
        uint8_t id[KEYBLOCK_ID_LEN];
        ASSERT_EQ(keyblock_id_of_packet(p, id), 0);
        ids.emplace_back(id, id + sizeof id);
    }
    // Four public and the four secret forms of the same keys: all distinct.
    ASSERT_EQ(ids.size(), 8u);
    // Compares each pair once, so a public key is also checked against its own secret form.
    for (size_t i = 0; i < ids.size(); i++)
        for (size_t j = i + 1; j < ids.size(); j++)
            EXPECT_NE(ids[i], ids[j]) << i << " " << j;
    free_all(pub);
    free_all(again);
    free_all(sec);
}

} // namespace
