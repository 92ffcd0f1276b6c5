// Freeing, copying and comparing packet records.
#include "packet_testutil.h"

#include "mpi/mpi.h"
#include "util/memory.h"

#include <cstring>

using namespace pkttest;

namespace
{

MPI mpi_of(uint32_t v)
{
    return mpi_new_ui(v);
}

// Builds a small DSA-shaped key whose first three MPIs are fixed at 23, 11 and 4, so two keys
// differ only where the arguments differ. The y values are picked just to be equal or unequal, not
// to form working keys. The caller owns the record and its MPIs.
PublicKey *dsa_key(uint32_t created, uint32_t expires, int version, uint32_t y)
{
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    pk->timestamp = created;
    pk->expiredate = expires;
    pk->version = static_cast<uint8_t>(version);
    pk->pubkey_algo = 17;
    pk->pkey[0] = mpi_of(23);
    pk->pkey[1] = mpi_of(11);
    pk->pkey[2] = mpi_of(4);
    pk->pkey[3] = mpi_of(y);
    return pk;
}

// Lays out a buffer as a two-octet big-endian length followed by the data: 300 octets become 0x01
// 0x2C and then the data, 302 octets in all. The prefix holds lengths up to 65535. The record the
// buffer is stored in owns it and frees it.
uint8_t *opaque(const bytes &data)
{
    auto *p = static_cast<uint8_t *>(m_alloc(data.size() + 2));
    p[0] = static_cast<uint8_t>(data.size() >> 8);
    p[1] = static_cast<uint8_t>(data.size());
    std::memcpy(p + 2, data.data(), data.size());
    return p;
}

TEST(PacketRecord, FreeingNothingAndFreeingTwice)
{
    free_packet(nullptr);
    Packet pkt;
    init_packet(&pkt);
    // A type with a null record must be accepted, because that is the state free_packet itself
    // leaves behind.
    pkt.pkttype = PKT_USER_ID;
    free_packet(&pkt); // empty
    auto *uid = static_cast<UserId *>(m_alloc(sizeof(UserId) + 3));
    uid->len = 3;
    std::memcpy(uid->name, "abc", 3);
    pkt.pkt.user_id = uid;
    free_packet(&pkt);
    EXPECT_EQ(pkt.pkt.generic, nullptr);
    // Only the pointer is cleared and the type stays, so the second call below finds a typed
    // packet with nothing in it.
    EXPECT_EQ(pkt.pkttype, PKT_USER_ID);
    free_packet(&pkt);
}

TEST(PacketRecord, FreeingEveryKindOfRecord)
{
    // Records as the parser makes them, including opaque buffers of
    // unknown algorithms; the sanitizer build checks that all is released.
    Packet p;
    // The one Packet is reused without init_packet, so type and record pointer are both set by
    // hand before each free.
    p.pkttype = PKT_PUBLIC_KEY;
    p.pkt.public_key = dsa_key(1, 0, 4, 5);
    p.pkt.public_key->namehash = static_cast<uint8_t *>(m_alloc_clear(20));
    free_packet(&p);

    p.pkttype = PKT_PUBLIC_SUBKEY;
    p.pkt.public_key = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    // No MPI layout is known for algorithm 99, so the key material sits in the opaque buffer and
    // the MPI slots stay null.
    p.pkt.public_key->pubkey_algo = 99;
    p.pkt.public_key->opaque = opaque(fill(10));
    free_packet(&p);

    p.pkttype = PKT_SECRET_KEY;
    p.pkt.secret_key = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
    p.pkt.secret_key->pk.pubkey_algo = 16;
    for (int i = 0; i < 3; i++)
        p.pkt.secret_key->pk.pkey[i] = mpi_of(7);
    // The secret array is indexed on from the public MPIs: algorithm 16 has three of them, in
    // slots 0 to 2, so its secret value goes in slot 3.
    p.pkt.secret_key->skey[3] = mpi_alloc_secure(1);
    p.pkt.secret_key->pk.namehash = static_cast<uint8_t *>(m_alloc_clear(20));
    free_packet(&p);

    p.pkttype = PKT_SIGNATURE;
    p.pkt.signature = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
    p.pkt.signature->pubkey_algo = 22;
    p.pkt.signature->opaque = opaque(fill(3));
    // Both subpacket areas use the same length-prefixed layout as the opaque buffer, and each is a
    // separate allocation that must go with the signature.
    p.pkt.signature->hashed_data = opaque(fill(6));
    p.pkt.signature->unhashed_data = opaque(fill(10));
    free_packet(&p);

    p.pkttype = PKT_PUBKEY_ENC;
    p.pkt.pubkey_enc = static_cast<PubkeyEnc *>(m_alloc_clear(sizeof(PubkeyEnc)));
    p.pkt.pubkey_enc->pubkey_algo = 16;
    p.pkt.pubkey_enc->data[0] = mpi_of(1);
    p.pkt.pubkey_enc->data[1] = mpi_of(2);
    free_packet(&p);
    EXPECT_EQ(p.pkt.generic, nullptr);
}

TEST(PacketRecord, FreeingAStreamPacketDrainsItsBody)
{
    // A literal's unread data, then a compressed packet's body that runs to
    // the end of its stream.
    bytes data = cat({fill(10), bytes{0xB4, 1, 'u'}});
    iobuf *a = iobuf_temp_from(data.data(), data.size());
    Packet p;
    p.pkttype = PKT_LITERAL;
    p.pkt.literal = static_cast<Literal *>(m_alloc_clear(sizeof(Literal)));
    // The stream holds 13 octets, 10 of literal data and a 3-octet user id packet. Draining has to
    // stop at 10 and leave that packet unread.
    p.pkt.literal->len = 10;
    p.pkt.literal->buf = a;
    free_packet(&p);
    EXPECT_EQ(iobuf_tell(a), 10u);

    p.pkttype = PKT_COMPRESSED;
    p.pkt.compressed = static_cast<Compressed *>(m_alloc_clear(sizeof(Compressed)));
    // The length stays zero from the cleared allocation, so the body has no known end and freeing
    // reads on to octet 13, taking the user id packet along.
    p.pkt.compressed->buf = a;
    free_packet(&p);
    EXPECT_EQ(iobuf_tell(a), data.size());
    // Freeing a packet drains the stream but does not close it, so the test closes it itself.
    iobuf_close(a);

    // An encrypted packet with a known length stops at it.
    a = iobuf_temp_from(data.data(), data.size());
    p.pkttype = PKT_ENCRYPTED;
    p.pkt.encrypted = static_cast<Encrypted *>(m_alloc_clear(sizeof(Encrypted)));
    p.pkt.encrypted->len = 7;
    p.pkt.encrypted->buf = a;
    free_packet(&p);
    EXPECT_EQ(iobuf_tell(a), 7u);
    iobuf_close(a);
}

TEST(PacketRecord, CompressedPacketOfKnownLengthIsFreedToItsEnd)
{
    // Compressed data nobody inflated (here algorithm 3, BZip2) is dropped
    // with its packet; with a known length only that packet goes, so the
    // next one can still be parsed. An empty body has nothing to drop.
    bytes next = new_packet(PKT_USER_ID, {'n', 'e', 'x', 't'});
    // The bodies cover several length forms: one octet, an old-format two-octet length (301 is
    // 0x012D), and the five-octet form. That last header is written by hand because new_header
    // would pick two octets for 1001. The final packet lacks even the algorithm octet.
    const bytes packets[] = {
        new_packet(PKT_COMPRESSED, {3, 'B', 'Z', 'h', '9'}),
        old_packet(PKT_COMPRESSED, cat({{3}, fill(300)})),
        cat({{0xC8, 0xFF}, be32(1001), {3}, fill(1000)}),
        new_packet(PKT_COMPRESSED, {3}),
        new_packet(PKT_COMPRESSED, {}),
    };
    for (const bytes &packet : packets) {
        bytes data = cat({packet, next});
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet p;
        init_packet(&p);
        ASSERT_EQ(parse_packet(a, &p), 0);
        ASSERT_EQ(p.pkttype, PKT_COMPRESSED);
        free_packet(&p);
        // The position must equal header plus body, for example 2 + 5 = 7 for the first packet, or
        // the parse below would start in the wrong place.
        EXPECT_EQ(iobuf_tell(a), packet.size());
        init_packet(&p);
        ASSERT_EQ(parse_packet(a, &p), 0);
        ASSERT_EQ(p.pkttype, PKT_USER_ID);
        EXPECT_EQ(p.pkt.user_id->len, 4);
        free_packet(&p);
        iobuf_close(a);
    }
}

TEST(PacketRecord, PublicKeyComparison)
{
    struct {
        const char *what;
        PublicKey *a, *b;
        bool equal;
    } cases[] = {
        {"same", dsa_key(5, 0, 4, 9), dsa_key(5, 0, 4, 9), true},
        {"v4 keys differ only in expiry", dsa_key(5, 100, 4, 9), dsa_key(5, 200, 4, 9), true},
        {"v3 keys differ only in expiry", dsa_key(5, 100, 3, 9), dsa_key(5, 200, 3, 9), false},
        {"creation time", dsa_key(5, 0, 4, 9), dsa_key(6, 0, 4, 9), false},
        {"an MPI", dsa_key(5, 0, 4, 9), dsa_key(5, 0, 4, 10), false},
    };
    for (auto &c : cases) {
        // Only equality is tested here; the sign of a nonzero result is not relied on.
        EXPECT_EQ(compare_public_keys(c.a, c.b) == 0, c.equal) << c.what;
        free_public_key_record(c.a);
        free_public_key_record(c.b);
    }

    // Unknown algorithms never compare equal, even with the same octets.
    PublicKey *u1 = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    u1->pubkey_algo = 99;
    u1->opaque = opaque(fill(12));
    // A null destination makes the copy function allocate the record, which the caller then frees.
    PublicKey *u2 = copy_public_key_record(nullptr, u1);
    EXPECT_NE(compare_public_keys(u1, u2), 0);
    EXPECT_NE(compare_public_keys(u1, u1), 0);
    free_public_key_record(u1);
    free_public_key_record(u2);
}

TEST(PacketRecord, PublicKeyCopyIsIndependent)
{
    PublicKey *pk = dsa_key(5, 0, 4, 9);
    pk->namehash = static_cast<uint8_t *>(m_alloc(20));
    std::memset(pk->namehash, 0xAB, 20);
    PublicKey *copy = copy_public_key_record(nullptr, pk);
    ASSERT_NE(copy->namehash, nullptr);
    EXPECT_NE(copy->namehash, pk->namehash);
    EXPECT_EQ(std::memcmp(copy->namehash, pk->namehash, 20), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_NE(copy->pkey[i], pk->pkey[i]);
    EXPECT_EQ(compare_public_keys(copy, pk), 0);
    free_public_key_record(copy);
    // The source is intact.
    EXPECT_EQ(mpi_cmp_ui(pk->pkey[3], 9), 0);
    EXPECT_EQ(pk->namehash[19], 0xAB);

    uint8_t other[20];
    std::memset(other, 0x11, 20);
    // A namehash passed as the third argument takes the place of the key's own. It is copied,
    // since the array here is on the stack and the record frees its own buffer.
    copy = copy_public_key_record(nullptr, pk, other);
    EXPECT_EQ(copy->namehash[0], 0x11);
    free_public_key_record(copy);

    pk->namehash[0] = 0;
    m_free(pk->namehash);
    pk->namehash = nullptr;
    copy = copy_public_key_record(nullptr, pk);
    EXPECT_EQ(copy->namehash, nullptr);
    free_public_key_record(copy);
    free_public_key_record(pk);
}

TEST(PacketRecord, SecretKeysAndTheirPublicParts)
{
    // The public values repeat dsa_key(5, 0, 4, 9), so that the comparison with that key further
    // down finds them equal.
    auto *sk = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
    sk->pk.timestamp = 5;
    sk->pk.version = 4;
    sk->pk.pubkey_algo = 17;
    for (int i = 0; i < 4; i++)
        sk->pk.pkey[i] = mpi_of(i == 0 ? 23 : i == 1 ? 11 : i == 2 ? 4 : 9);
    // A protected v4 key: its secret part is one opaque MPI.
    auto *enc = static_cast<uint8_t *>(m_alloc(5));
    std::memcpy(enc, "\x01\x02\x03\x04\x05", 5);
    // The MPI takes over enc, which is released with sk and can therefore still be read for the
    // comparison below.
    sk->skey[4] = mpi_make_opaque(MPI_NULL, enc, 5);
    sk->is_protected = 1;
    sk->protect.usage = 254;

    // The registry's order: the public MPIs, then the secret one.
    MPI all[MAX_SKEY_MPIS];
    // The array receives the key's own MPI pointers, not copies, so its entries must not be freed.
    // Unused slots are set to null.
    secret_key_mpis(sk, all);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(all[i], sk->pk.pkey[i]) << i;
    EXPECT_EQ(all[4], sk->skey[4]);
    EXPECT_EQ(all[5], nullptr);

    PublicKey *pk = dsa_key(5, 0, 4, 9);
    EXPECT_EQ(compare_public_secret_key(pk, sk), 0);
    mpi_free(pk->pkey[3]);
    pk->pkey[3] = mpi_of(10);
    EXPECT_NE(compare_public_secret_key(pk, sk), 0);

    SecretKey *copy = copy_secret_key_record(nullptr, sk);
    EXPECT_EQ(compare_secret_keys(copy, sk), 0);
    EXPECT_EQ(copy->protect.usage, 254);
    ASSERT_TRUE(mpi_is_opaque(copy->skey[4]));
    unsigned n;
    EXPECT_EQ(std::memcmp(mpi_get_opaque(copy->skey[4], &n), enc, 5), 0);
    EXPECT_EQ(n, 5u);
    // The copy owns its own public MPIs.
    EXPECT_NE(copy->pk.pkey[0], sk->pk.pkey[0]);
    EXPECT_EQ(mpi_cmp(copy->pk.pkey[0], sk->pk.pkey[0]), 0);
    copy->pk.timestamp = 6;
    EXPECT_NE(compare_secret_keys(copy, sk), 0);
    free_secret_key_record(copy);
    free_secret_key_record(sk);
    free_public_key_record(pk);
}

TEST(PacketRecord, Signatures)
{
    auto *a = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
    a->pubkey_algo = 17;
    a->keyid[0] = 1;
    a->keyid[1] = 2;
    a->timestamp = 100;
    a->sig_class = 0x10;
    a->data[0] = mpi_of(3);
    a->data[1] = mpi_of(4);
    a->hashed_data = opaque(fill(300));
    Signature *b = copy_signature_record(nullptr, a);
    ASSERT_NE(b->hashed_data, a->hashed_data);
    // 302 is the two length octets plus the 300 octets of data.
    EXPECT_EQ(std::memcmp(b->hashed_data, a->hashed_data, 302), 0);
    EXPECT_EQ(b->unhashed_data, nullptr);
    // Time and class do not take part.
    b->timestamp = 200;
    b->sig_class = 0x13;
    EXPECT_EQ(compare_signatures(a, b), 0);
    b->keyid[0] = 7;
    EXPECT_NE(compare_signatures(a, b), 0);
    // The key id is put back first, so that the next difference can come only from the MPI.
    b->keyid[0] = 1;
    mpi_free(b->data[1]);
    b->data[1] = mpi_of(5);
    EXPECT_NE(compare_signatures(a, b), 0);
    Packet p;
    p.pkttype = PKT_SIGNATURE;
    p.pkt.signature = a;
    free_packet(&p);
    // The type is still PKT_SIGNATURE after the first free, so setting the pointer is enough.
    p.pkt.signature = b;
    free_packet(&p);
}

TEST(PacketRecord, UserIds)
{
    // The name is stored without a terminating zero; len alone says where it ends.
    auto make = [](const char *s) {
        size_t n = std::strlen(s);
        auto *u = static_cast<UserId *>(m_alloc(sizeof(UserId) + n));
        u->len = static_cast<int>(n);
        std::memcpy(u->name, s, n);
        return u;
    };
    UserId *a = make("Alice"), *b = make("Alicf"), *c = make("Al");
    EXPECT_LT(compare_user_ids(a, b), 0);
    EXPECT_GT(compare_user_ids(b, a), 0);
    // "Al" is a prefix of "Alice", so the result is the difference of the lengths, 5 - 2 = 3.
    EXPECT_EQ(compare_user_ids(a, c), 3);
    UserId *d = copy_user_id_record(nullptr, a);
    EXPECT_EQ(compare_user_ids(a, d), 0);
    for (UserId *u : {a, b, c, d})
        m_free(u);
    EXPECT_EQ(copy_opaque_data(nullptr), nullptr);
}

} // namespace
