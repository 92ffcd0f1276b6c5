// The packet writer on records made in memory: header formats and length
// forms, the header a key was read with, every body layout, literal data
// streaming with partial lengths, and the internal errors.
#include "cipher/md.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Joins octet strings in argument order. The tests use it to spell an expected packet as header,
// fields and MPIs, so a mismatch shows up as a difference between whole vectors.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes v;
    for (const auto &p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Makes a repeatable pattern: octet i is first + 7 * i modulo 256, so different start values give
// MPIs that can be told apart when fields get swapped. n must be at least 1, because the first
// octet is modified unconditionally.
bytes filled(size_t n, uint8_t first)
{
    bytes v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(first + i * 7);
    v[0] |= 0x80; // a top bit, so the MPI is exactly n octets
    return v;
}

// Turns big-endian octets into an MPI that the caller has to free or hand to a record that is
// cleared later.
MPI mpi_of(const bytes &b)
{
    // The size is asked for in units of four octets, rounded up: 19 and 20 octets both need 5, a
    // single octet needs 1.
    MPI a = mpi_alloc((static_cast<unsigned>(b.size()) + 3) / 4);
    mpi_from_bytes(a, b.data(), static_cast<unsigned>(b.size()), 0);
    return a;
}

// The wire form of an MPI whose top octet has its top bit set.
bytes wire(const bytes &b)
{
    // The count is in bits, not octets: 20 octets give 160, written as 00 a0, and 128 octets give
    // 1024, written as 04 00. With a clear top bit this would be too large, which is why the
    // one-octet RSA exponent further down is spelled by hand.
    unsigned bits = static_cast<unsigned>(b.size()) * 8;
    return cat({{static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)}, b});
}

// Big-endian, the octet order of timestamps and key id halves in packets.
bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

struct built {
    int rc;
    bytes out;
};

// Runs the writer into a memory stream and returns its result code with the octets produced. The
// packet and its record stay with the caller, so a test can change a field and build again.
built build(Packet *pkt)
{
    iobuf *a = iobuf_temp();
    built b;
    b.rc = build_packet(a, pkt);
    // Flushing comes first so that octets still held by a filter reach the temp buffer; the copy
    // is then taken before the close, which ends the life of that buffer.
    iobuf_flush_temp(a);
    const uint8_t *p = iobuf_get_temp_buffer(a);
    b.out.assign(p, p + iobuf_get_temp_length(a));
    iobuf_close(a);
    return b;
}

// An ElGamal public key (three MPIs) whose body is exactly `body_len`
// octets: version 3 adds the validity field.
struct elg_key {
    PublicKey pk;
    bytes p, g, y;
    // The expected packet body, assembled independently of the writer; tests put the expected
    // header in front of it.
    bytes body;
};

// Fills the record and the matching expected body together. The size of p and y is worked back
// from body_len: for version 4 and 200 octets, 6 fixed octets and 6 for the counts leave 188, so g
// takes 1, p 93 and y 94. body_len must be at least 15 for version 4 and 17 for version 3, or p
// and y would come out empty or the subtraction would wrap.
void make_elg(elg_key *k, int version, size_t body_len, uint32_t days)
{
    std::memset(&k->pk, 0, sizeof k->pk);
    k->pk.version = static_cast<uint8_t>(version);
    k->pk.timestamp = 0x3a4b5c6d;
    // The record stores an absolute expiry time while a version 3 body carries a number of days,
    // so the writer has to convert back. Zero means no expiry in both.
    k->pk.expiredate = days ? k->pk.timestamp + days * 86400 : 0;
    k->pk.pubkey_algo = 16;
    // Version, four octets of time and the algorithm make 6; the two-octet validity field of
    // version 3 makes it 8.
    size_t fixed = version < 4 ? 8 : 6; // fields, then 3 MPI counts
    size_t mpis = body_len - fixed - 6;
    // 0x85 has its top bit set, so wire() gives the right count of 8 bits for this one-octet
    // value.
    k->g = {0x85};
    size_t plen = (mpis - 1) / 2;
    k->p = filled(plen, 3);
    k->y = filled(mpis - 1 - plen, 9);
    k->pk.pkey[0] = mpi_of(k->p);
    k->pk.pkey[1] = mpi_of(k->g);
    k->pk.pkey[2] = mpi_of(k->y);
    bytes head = {static_cast<uint8_t>(version)};
    head = cat({head, be32(k->pk.timestamp)});
    if (version < 4)
        head = cat({head, {static_cast<uint8_t>(days >> 8), static_cast<uint8_t>(days)}});
    head.push_back(16);
    k->body = cat({head, wire(k->p), wire(k->g), wire(k->y)});
    // A fatal assertion leaves only this helper, not the test that called it, and it needs a
    // function returning void.
    ASSERT_EQ(k->body.size(), body_len);
}

void free_elg(elg_key *k)
{
    // Walks the whole array, not just the three values in use. The remaining slots are still null
    // from the memset, so this relies on mpi_free accepting null. Resetting the pointers keeps a
    // stale MPI from being used again.
    for (MPI &m : k->pk.pkey) {
        mpi_free(m);
        m = nullptr;
    }
}

built build_key(PublicKey *pk, int type = PKT_PUBLIC_KEY)
{
    // The packet is a temporary wrapper around the caller's key; nothing here frees the key.
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = type;
    pkt.pkt.public_key = pk;
    return build(&pkt);
}

TEST(BuildPacket, KeyHeaderFollowsTheHeaderItWasReadWith)
{
    // hdrbytes counts the tag octet plus the length octets, so 3 asks for a two-octet length, and
    // 0 leaves the choice to the writer, which takes the shortest. An old-format tag is 0x80 +
    // type * 4 + length code: type 6 with code 0, 1 or 2 gives 0x98, 0x99 or 0x9a. A new-format
    // tag is 0xc0 + type, here 0xc6. In the two-octet new form, 300 is stored as 300 - 192 = 108
    // with 0xc0 in front.
    struct {
        size_t body;
        int hdrbytes, new_ctb;
        bytes header; // for a type 6 packet
    } cases[] = {
        // Read with a two-octet length: kept, although one would do.
        {200, 3, 0, {0x99, 0x00, 200}},
        {200, 0, 0, {0x98, 200}},
        {300, 0, 0, {0x99, 0x01, 0x2c}},
        {200, 2, 0, {0x98, 200}},
        {300, 2, 0, {0x9a, 0, 0, 0x01, 0x2c}}, // no longer fits: four octets
        {200, 5, 0, {0x9a, 0, 0, 0, 200}},
        // New-format headers as other implementations write them.
        {150, 2, 1, {0xc6, 150}},
        {300, 3, 1, {0xc6, 0xc0, 300 - 192}},
        {150, 3, 1, {0xc6, 150}}, // below 192 there is no two-octet form
        {150, 6, 1, {0xc6, 0xff, 0, 0, 0, 150}},
        {300, 2, 1, {0xc6, 0xff, 0, 0, 0x01, 0x2c}},
    };
    for (const auto &c : cases) {
        elg_key k;
        make_elg(&k, 4, c.body, 0);
        k.pk.hdrbytes = static_cast<uint8_t>(c.hdrbytes);
        k.pk.new_ctb = static_cast<uint8_t>(c.new_ctb);
        built b = build_key(&k.pk);
        EXPECT_EQ(b.rc, 0);
        EXPECT_EQ(b.out, cat({c.header, k.body})) << c.body << " " << c.hdrbytes;
        free_elg(&k);
    }
}

TEST(BuildPacket, PublicKeyBodies)
{
    // v3 with a validity of 10 days, a subkey, a version 0 record (as 3).
    elg_key k;
    // For version 3 the body is 300 octets including the validity field, so the length reads 01
    // 2c. The subkey differs from the primary key only in its tag: type 14 gives 0xb9 where type 6
    // gives 0x99.
    make_elg(&k, 3, 300, 10);
    EXPECT_EQ(build_key(&k.pk, PKT_PUBLIC_SUBKEY).out, cat({{0xb9, 0x01, 0x2c}, k.body}));
    // The expected body still begins with 3, so a version 0 record must be written with version
    // octet 3 and with the validity field.
    k.pk.version = 0;
    EXPECT_EQ(build_key(&k.pk).out, cat({{0x99, 0x01, 0x2c}, k.body}));
    free_elg(&k);

    // An algorithm without MPI counts: the opaque rest of the body.
    PublicKey pk;
    std::memset(&pk, 0, sizeof pk);
    pk.version = 4;
    pk.timestamp = 1;
    pk.pubkey_algo = 22;
    // The first two octets hold the size of what follows, here 3, and are not written themselves.
    // The body is therefore 1 + 4 + 1 + 3 = 9 octets.
    uint8_t opaque[] = {0, 3, 0xaa, 0xbb, 0xcc};
    pk.opaque = opaque;
    EXPECT_EQ(build_key(&pk).out, (bytes{0x98, 9, 4, 0, 0, 0, 1, 22, 0xaa, 0xbb, 0xcc}));

    // A key whose MPI is missing is not written at all.
    pk.pubkey_algo = 17;
    // Algorithm 17 takes MPIs, and the first is absent. The empty output checks that the error is
    // found before a header goes out; otherwise a tag and length without a body would be left in
    // the stream.
    pk.pkey[0] = nullptr;
    built b = build_key(&pk);
    EXPECT_EQ(b.rc, VEKERR_BAD_MPI);
    EXPECT_TRUE(b.out.empty());
}

// Key signatures hash a key as a type 6 packet with 0x99 and a two-octet
// length, whatever its type and stored header.
TEST(BuildPacket, HashPublicKeyPacket)
{
    elg_key k;
    make_elg(&k, 4, 200, 0);
    // The reference digest is taken over octets spelled out here, so it does not depend on the
    // function under test.
    bytes expect = cat({{0x99, 0x00, 200}, k.body});
    md_handle ref = md_new(DIGEST_ALGO_SHA1, 0);
    md_write(ref, expect.data(), expect.size());
    md_finish(ref);
    for (int hdr : {0, 2, 3, 6}) {
        for (int new_ctb : {0, 1}) {
            // A new-format flag without a header size is left out, which leaves seven
            // combinations. For each of them the digest has to equal the same reference.
            if (new_ctb && !hdr) continue;
            k.pk.hdrbytes = static_cast<uint8_t>(hdr);
            k.pk.new_ctb = static_cast<uint8_t>(new_ctb);
            md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
            hash_public_key_packet(md, &k.pk);
            md_finish(md);
            // 20 octets is the size of a SHA-1 digest. Both handles have been finished before they
            // are read.
            EXPECT_EQ(0, std::memcmp(md_read(md, 0), md_read(ref, 0), 20)) << hdr << new_ctb;
            md_release(md);
        }
    }
    md_release(ref);
    free_elg(&k);
}

struct dsa_secret {
    SecretKey sk;
    bytes pub; // the body up to the end of the public MPIs
    bytes x;
};

// Builds an unprotected DSA secret key and, in pub, the expected octets up to the last public MPI.
// Callers append the protection part and the secret part, which are what the tests vary.
void make_dsa_secret(dsa_secret *d, int version)
{
    std::memset(&d->sk, 0, sizeof d->sk);
    d->sk.pk.version = static_cast<uint8_t>(version);
    d->sk.pk.timestamp = 0x40000000;
    d->sk.pk.pubkey_algo = 17;
    bytes p = filled(100, 1), q = filled(20, 2), g = filled(100, 3), y = filled(100, 4);
    d->x = filled(20, 5);
    d->sk.pk.pkey[0] = mpi_of(p);
    d->sk.pk.pkey[1] = mpi_of(q);
    d->sk.pk.pkey[2] = mpi_of(g);
    d->sk.pk.pkey[3] = mpi_of(y);
    // Secret values share the numbering of the public ones: DSA has four public MPIs in slots 0 to
    // 3, so x goes in slot 4.
    d->sk.skey[4] = mpi_of(d->x);
    // An arbitrary checksum, not the true sum over x. The tests expect it back as 12 34, which
    // shows that the stored value is written and not computed anew.
    d->sk.csum = 0x1234;
    bytes head = cat({{static_cast<uint8_t>(version)}, be32(d->sk.pk.timestamp)});
    // The version 3 validity field, zero for no expiry. It sits at offsets 5 and 6 of the body,
    // where a test with an expiry patches it.
    if (version < 4) head = cat({head, {0, 0}});
    head.push_back(17);
    d->pub = cat({head, wire(p), wire(q), wire(g), wire(y)});
}

void free_dsa_secret(dsa_secret *d)
{
    clear_secret_key_record(&d->sk);
}

// Returns the body alone, with the header cut off. The fixed cut of three octets fits only an
// old-format tag with a two-octet length, so a new test must keep its body within that range and
// leave the header fields of the record at zero.
bytes build_secret(SecretKey *sk, int type = PKT_SECRET_KEY)
{
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = type;
    pkt.pkt.secret_key = sk;
    built b = build(&pkt);
    EXPECT_EQ(b.rc, 0);
    // Past the header: these bodies are all 256..65535 octets.
    EXPECT_EQ(b.out[0] & 3, 1);
    return bytes(b.out.begin() + 3, b.out.end());
}

TEST(BuildPacket, SecretKeyProtectionForms)
{
    const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t salt[8] = {9, 9, 8, 8, 7, 7, 6, 6};
    bytes ivb(iv, iv + 8), saltb(salt, salt + 8);

    dsa_secret d;
    make_dsa_secret(&d, 4);
    // Unprotected form: a zero octet, the secret MPI in clear, then the checksum, high octet
    // first.
    EXPECT_EQ(build_secret(&d.sk), cat({d.pub, {0}, wire(d.x), {0x12, 0x34}}));

    // Protected v4: the encrypted rest after the IV is kept opaque.
    bytes rest = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    // The plain value is released before its slot is reused, or it would leak. In its place goes
    // an opaque MPI, expected in the output as raw octets with neither a bit count nor a checksum
    // after it.
    mpi_free(d.sk.skey[4]);
    void *data = m_alloc(rest.size());
    std::memcpy(data, rest.data(), rest.size());
    d.sk.skey[4] = mpi_make_opaque(nullptr, data, static_cast<unsigned>(rest.size()));
    d.sk.is_protected = 1;
    d.sk.protect.algo = 3;
    std::memcpy(d.sk.protect.iv, iv, 8);
    std::memcpy(d.sk.protect.s2k.salt, salt, 8);
    d.sk.protect.s2k.mode = 3;
    d.sk.protect.s2k.hash_algo = 2;
    d.sk.protect.s2k.count = 96;
    // The S2K forms read: usage, cipher, S2K mode, hash, salt, count, IV. The old-style form is
    // just the cipher octet and the IV, so the S2K fields set above must not appear there.
    struct {
        int usage;
        bytes protection;
    } forms[] = {
        {255, cat({{255, 3, 3, 2}, saltb, {96}, ivb})},
        // The SHA-1-checked form of today's implementations stays 254.
        {254, cat({{254, 3, 3, 2}, saltb, {96}, ivb})},
        // Made in memory: the S2K form with 255.
        {0, cat({{255, 3, 3, 2}, saltb, {96}, ivb})},
        // An old-style cipher octet as read stays that.
        {3, cat({{3}, ivb})},
    };
    for (const auto &f : forms) {
        d.sk.protect.usage = static_cast<uint8_t>(f.usage);
        EXPECT_EQ(build_secret(&d.sk), cat({d.pub, f.protection, rest})) << f.usage;
    }
    // Mode 1 has a salt but no count, and mode 0 has neither. The salt and count stay set in the
    // record, so this also checks that the writer goes by the mode and not by leftover values.
    d.sk.protect.usage = 255;
    d.sk.protect.s2k.mode = 1;
    EXPECT_EQ(build_secret(&d.sk, PKT_SECRET_SUBKEY),
              cat({d.pub, {255, 3, 1, 2}, saltb, ivb, rest}));
    d.sk.protect.s2k.mode = 0;
    EXPECT_EQ(build_secret(&d.sk), cat({d.pub, {255, 3, 0, 2}, ivb, rest}));
    free_dsa_secret(&d);
}

TEST(BuildPacket, OldSecretKeys)
{
    // A v3 key with an expiry keeps its validity period.
    dsa_secret d;
    make_dsa_secret(&d, 3);
    // 30 days after the creation time, so the writer must arrive at 30 again, stored as 00 1e.
    d.sk.pk.expiredate = d.sk.pk.timestamp + 30 * 86400;
    bytes body = build_secret(&d.sk);
    bytes expect = cat({d.pub, {0}, wire(d.x), {0x12, 0x34}});
    // pub was made with a zero validity, so the two octets after the version and the four of the
    // timestamp are replaced here.
    expect[5] = 0;
    expect[6] = 30;
    EXPECT_EQ(body, expect);

    // Protected v3 (the secret MPIs with their counts in clear, then the
    // checksum); a DSA key made in memory gets the S2K form, ...
    d.sk.pk.expiredate = 0;
    d.sk.is_protected = 1;
    d.sk.protect.algo = 4;
    d.sk.protect.s2k.mode = 0;
    d.sk.protect.s2k.hash_algo = 1;
    std::memset(d.sk.protect.iv, 0x55, 8);
    bytes ivb(8, 0x55);
    EXPECT_EQ(build_secret(&d.sk), cat({d.pub, {255, 4, 0, 1}, ivb, wire(d.x), {0x12, 0x34}}));
    free_dsa_secret(&d);

    // ... an RSA key made in memory with S2K mode 0 the old form.
    SecretKey sk;
    std::memset(&sk, 0, sizeof sk);
    sk.pk.version = 3;
    sk.pk.pubkey_algo = 1;
    // The exponent 0x11 has five significant bits, hence the count 00 05 in the expected body. The
    // first secret part is longer than the others and the start values differ, so a wrong order
    // would be noticed.
    bytes n = filled(128, 1), e = {0x11},
          parts[4] = {filled(64, 2), filled(32, 3), filled(32, 4), filled(32, 5)};
    sk.pk.pkey[0] = mpi_of(n);
    sk.pk.pkey[1] = mpi_of(e);
    // RSA has two public MPIs, so its secret ones start at slot 2.
    for (int i = 0; i < 4; i++)
        sk.skey[2 + i] = mpi_of(parts[i]);
    sk.is_protected = 1;
    sk.protect.algo = 1;
    std::memset(sk.protect.iv, 0x66, 8);
    bytes body2 = build_secret(&sk);
    // Here the protection part is the cipher octet 1 and the IV, with no 255 and no S2K fields.
    // The MPIs keep their counts as in other version 3 keys, and the final zeros are the checksum
    // left by the memset.
    bytes expect2 = cat({{3, 0, 0, 0, 0, 0, 0, 1},
                         wire(n),
                         {0, 5, 0x11},
                         {1},
                         bytes(8, 0x66),
                         wire(parts[0]),
                         wire(parts[1]),
                         wire(parts[2]),
                         wire(parts[3]),
                         {0, 0}});
    EXPECT_EQ(body2, expect2);
    clear_secret_key_record(&sk);
}

// The text is stored in the record's own trailing array, so the allocation is enlarged by its
// size. The length is kept in len; the caller frees the record with m_free.
Comment *new_comment(const std::string &text)
{
    auto *c = static_cast<Comment *>(m_alloc_clear(sizeof(Comment) + text.size()));
    c->len = static_cast<int>(text.size());
    std::memcpy(c->data, text.data(), text.size());
    return c;
}

TEST(BuildPacket, NewFormatLengths)
{
    // The sizes lie on both sides of the limits between length forms. 8383 - 192 = 8191 = 0x1fff,
    // which gives df ff, the largest two-octet value; 8384 needs ff and four octets, 00 00 20 c0.
    // The tag 0xfd is 0xc0 + 61.
    struct {
        size_t len;
        bytes header;
    } cases[] = {
        {0, {0xfd, 0x00}}, // an empty body is a length of 0, not the partial form
        {191, {0xfd, 0xbf}},        {192, {0xfd, 0xc0, 0x00}},
        {8383, {0xfd, 0xdf, 0xff}}, {8384, {0xfd, 0xff, 0x00, 0x00, 0x20, 0xc0}},
    };
    for (const auto &c : cases) {
        std::string text(c.len, 'c');
        Packet pkt;
        init_packet(&pkt);
        pkt.pkttype = PKT_COMMENT;
        pkt.pkt.comment = new_comment(text);
        built b = build(&pkt);
        EXPECT_EQ(b.rc, 0);
        EXPECT_EQ(b.out, cat({c.header, bytes(text.begin(), text.end())})) << c.len;
        m_free(pkt.pkt.comment);
    }
}

TEST(BuildPacket, CommentsAndUserIds)
{
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_OLD_COMMENT;
    pkt.pkt.comment = new_comment("hi");
    built b = build(&pkt);
    EXPECT_EQ(b.out, (bytes{0xfd, 2, 'h', 'i'}));
    // The writer changes the caller's packet: the old comment type is replaced by the current one.
    // The next build therefore starts from PKT_COMMENT.
    EXPECT_EQ(pkt.pkttype, PKT_COMMENT);
    // A global setting, put back right after the call so that later tests still get their
    // comments. A suppressed comment counts as success and leaves the stream empty.
    settings.no_comment = 1;
    b = build(&pkt);
    settings.no_comment = 0;
    EXPECT_EQ(b.rc, 0);
    EXPECT_TRUE(b.out.empty());
    m_free(pkt.pkt.comment);

    struct {
        std::string name;
        bytes header;
    } uids[] = {
        {"Alice", {0xb4, 5}},
        {"", {0xb4, 0}}, // empty: a zero length, and no block framing after it
        {std::string(256, 'u'), {0xb5, 0x01, 0x00}},
    };
    for (const auto &u : uids) {
        auto *uid = static_cast<UserId *>(m_alloc_clear(sizeof(UserId) + u.name.size()));
        uid->len = static_cast<int>(u.name.size());
        std::memcpy(uid->name, u.name.data(), u.name.size());
        init_packet(&pkt);
        pkt.pkttype = PKT_USER_ID;
        pkt.pkt.user_id = uid;
        // The stream is handled here and not through build(), because it has to stay open after
        // the packet.
        iobuf *a = iobuf_temp();
        EXPECT_EQ(build_packet(a, &pkt), 0);
        EXPECT_FALSE(iobuf_in_block_mode(a));
        // One more octet shows that the stream is back to plain output: it must follow the packet
        // directly, without a chunk or block length in front.
        iobuf_writestr(a, "!");
        iobuf_flush_temp(a);
        bytes out(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a));
        iobuf_close(a);
        EXPECT_EQ(out, cat({u.header, bytes(u.name.begin(), u.name.end()), {'!'}}));
        m_free(uid);
    }
}

TEST(BuildPacket, Signatures)
{
    Signature sig;
    std::memset(&sig, 0, sizeof sig);
    sig.version = 4;
    sig.sig_class = 0x13;
    sig.pubkey_algo = 17;
    sig.digest_algo = 2;
    // Both areas begin with a two-octet count of the octets behind it, 6 and 10 here. The count is
    // written along with the data, so 8 and 12 octets are expected in the body.
    uint8_t hashed[] = {0, 6, 5, 2, 0x41, 0x42, 0x43, 0x44};
    uint8_t unhashed[] = {0, 10, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8};
    sig.hashed_data = hashed;
    sig.unhashed_data = unhashed;
    sig.digest_start[0] = 0xab;
    sig.digest_start[1] = 0xcd;
    // The second value is one octet shorter, so its count is 152 bits and not 160; padding it to
    // the size of the first would fail.
    bytes r = filled(20, 1), s = filled(19, 2);
    sig.data[0] = mpi_of(r);
    sig.data[1] = mpi_of(s);
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_SIGNATURE;
    pkt.pkt.signature = &sig;
    bytes body4 = cat({{4, 0x13, 17, 2},
                       bytes(hashed, hashed + 8),
                       bytes(unhashed, unhashed + 12),
                       {0xab, 0xcd},
                       wire(r),
                       wire(s)});
    EXPECT_EQ(build(&pkt).out, cat({{0x88, static_cast<uint8_t>(body4.size())}, body4}));

    // Absent areas are written with length 0.
    sig.hashed_data = nullptr;
    sig.unhashed_data = nullptr;
    bytes body4b = cat({{4, 0x13, 17, 2, 0, 0, 0, 0, 0xab, 0xcd}, wire(r), wire(s)});
    EXPECT_EQ(build(&pkt).out, cat({{0x88, static_cast<uint8_t>(body4b.size())}, body4b}));

    // v3 (and version 0): the hashed-length octet 5, time and key id.
    sig.version = 0;
    sig.timestamp = 0x01020304;
    sig.keyid[0] = 0x11223344;
    sig.keyid[1] = 0x55667788;
    bytes body3 = cat({{3, 5, 0x13},
                       be32(0x01020304),
                       be32(0x11223344),
                       be32(0x55667788),
                       {17, 2, 0xab, 0xcd},
                       wire(r),
                       wire(s)});
    EXPECT_EQ(build(&pkt).out, cat({{0x88, static_cast<uint8_t>(body3.size())}, body3}));
    mpi_free(sig.data[0]);
    mpi_free(sig.data[1]);

    // An old RSA signature always has a two-octet length.
    sig.version = 3;
    sig.pubkey_algo = 1;
    bytes m = filled(16, 3);
    sig.data[0] = mpi_of(m);
    // RSA signatures have a single MPI. The old pointer was freed above, so it must not stay in
    // the record.
    sig.data[1] = nullptr;
    // The body is 19 + 18 = 37 octets, which one length octet could hold; the expected header is
    // nevertheless 89 00 25.
    bytes body_rsa = cat({{3, 5, 0x13},
                          be32(0x01020304),
                          be32(0x11223344),
                          be32(0x55667788),
                          {1, 2, 0xab, 0xcd},
                          wire(m)});
    EXPECT_EQ(build(&pkt).out, cat({{0x89, 0, static_cast<uint8_t>(body_rsa.size())}, body_rsa}));
    mpi_free(sig.data[0]);
}

TEST(BuildPacket, SessionKeyAndOnePassPackets)
{
    // Three extra octets leave room for the session key set in the second case. The first build
    // has seskeylen 0, so its 13 octets are 4 for version, cipher, mode and hash, 8 of salt and 1
    // of count.
    auto *enc = static_cast<SymkeyEnc *>(m_alloc_clear(sizeof(SymkeyEnc) + 3));
    enc->version = 4;
    enc->cipher_algo = 2;
    enc->s2k.mode = 3;
    enc->s2k.hash_algo = 2;
    std::memset(enc->s2k.salt, 0xee, 8);
    enc->s2k.count = 96;
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_SYMKEY_ENC;
    pkt.pkt.symkey_enc = enc;
    EXPECT_EQ(build(&pkt).out, cat({{0x8c, 13, 4, 2, 3, 2}, bytes(8, 0xee), {96}}));
    enc->s2k.mode = 0;
    enc->seskeylen = 3;
    enc->seskey[0] = 7;
    enc->seskey[1] = 8;
    enc->seskey[2] = 9;
    EXPECT_EQ(build(&pkt).out, (bytes{0x8c, 7, 4, 2, 0, 2, 7, 8, 9}));
    enc->s2k.mode = 2;
    // The death check runs the call in a child process, so this process goes on with the record
    // unchanged. The mode is put back before the version is spoiled, so that the next check fails
    // for the version alone.
    EXPECT_DEATH(build(&pkt), "do_symkey_enc: s2k=2");
    enc->s2k.mode = 0;
    enc->version = 5;
    EXPECT_DEATH(build(&pkt), "Ohhhh jeeee");
    m_free(enc);

    PubkeyEnc pke;
    std::memset(&pke, 0, sizeof pke);
    // Written as version 3, as the expected body shows.
    pke.version = 2;
    pke.keyid[0] = 0xa1a2a3a4;
    pke.keyid[1] = 0xb1b2b3b4;
    pke.pubkey_algo = 16;
    bytes a = filled(10, 1), b = filled(11, 2);
    pke.data[0] = mpi_of(a);
    pke.data[1] = mpi_of(b);
    init_packet(&pkt);
    pkt.pkttype = PKT_PUBKEY_ENC;
    pkt.pkt.pubkey_enc = &pke;
    bytes body = cat({{3}, be32(0xa1a2a3a4), be32(0xb1b2b3b4), {16}, wire(a), wire(b)});
    EXPECT_EQ(build(&pkt).out, cat({{0x84, static_cast<uint8_t>(body.size())}, body}));
    // A hidden key id becomes eight zero octets, so the packet keeps its size. The record's own
    // keyid is left set to show that it is not written.
    pke.hide_keyid = 1;
    bytes hidden = cat({{3}, bytes(8, 0), {16}, wire(a), wire(b)});
    EXPECT_EQ(build(&pkt).out, cat({{0x84, static_cast<uint8_t>(hidden.size())}, hidden}));
    mpi_free(pke.data[0]);
    mpi_free(pke.data[1]);

    OnepassSig ops;
    std::memset(&ops, 0, sizeof ops);
    ops.sig_class = 0x01;
    ops.digest_algo = 3;
    ops.pubkey_algo = 17;
    ops.keyid[0] = 0x01020304;
    ops.keyid[1] = 0x05060708;
    ops.last = 1;
    init_packet(&pkt);
    pkt.pkttype = PKT_ONEPASS_SIG;
    pkt.pkt.onepass_sig = &ops;
    // The leading 3 in the body is the version, supplied by the writer since the record sets none.
    // Class and hash come next, then the algorithm, the key id and the last flag.
    EXPECT_EQ(build(&pkt).out, (bytes{0x90, 13, 3, 1, 3, 17, 1, 2, 3, 4, 5, 6, 7, 8, 1}));
}

// Makes a literal record reading from data, which may be null when only the length is calculated.
// A len of 0 stands for an unknown length and leads to partial lengths or old blocks, depending on
// new_ctb.
Literal *new_literal(iobuf *data, uint32_t len, int new_ctb)
{
    auto *pt = static_cast<Literal *>(m_alloc_clear(sizeof(Literal) + 8));
    pt->len = len;
    pt->buf = data;
    pt->new_ctb = static_cast<uint8_t>(new_ctb);
    pt->mode = 'b';
    pt->timestamp = 0x11223344;
    pt->namelen = 8;
    std::memcpy(pt->name, "note.txt", 8);
    return pt;
}

struct literal_out {
    built b;
    std::string err;
};

// Writes a literal and returns the octets together with what was printed to stderr, where length
// mismatches are reported. The source stream and the record are released here after the writer has
// finished with them.
literal_out build_literal(const bytes &data, uint32_t len, int new_ctb)
{
    iobuf *src = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_LITERAL;
    pkt.pkt.literal = new_literal(src, len, new_ctb);
    ::testing::internal::CaptureStderr();
    literal_out r;
    iobuf *a = iobuf_temp();
    r.b.rc = build_packet(a, &pkt);
    EXPECT_FALSE(iobuf_in_block_mode(a)); // the body has been closed
    iobuf_flush_temp(a);
    r.b.out.assign(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a));
    iobuf_close(a);
    r.err = ::testing::internal::GetCapturedStderr();
    m_free(pkt.pkt.literal);
    iobuf_close(src);
    return r;
}

// Mode, name length, name and timestamp: 1 + 1 + 8 + 4 = 14 octets. This is the difference between
// the data sizes and the packet lengths in the literal tests.
const bytes literal_head = {'b', 8, 'n', 'o', 't', 'e', '.', 't', 'x', 't', 0x11, 0x22, 0x33, 0x44};

TEST(BuildPacket, LiteralInPartialLengths)
{
    bytes data = filled(1000, 4);
    literal_out r = build_literal(data, 0, 1);
    EXPECT_EQ(r.b.rc, 0);
    bytes body = cat({literal_head, data}); // 1014 octets
    // 0xe9 is 224 + 9, a partial chunk of 2^9 = 512 octets. The rest is 1014 - 512 = 502, and c1
    // 36 decodes to 256 + 54 + 192 = 502.
    bytes expect = cat({{0xcb, 0xe9},
                        bytes(body.begin(), body.begin() + 512),
                        {0xc1, 0x36}, // last chunk: 502 octets
                        bytes(body.begin() + 512, body.end())});
    EXPECT_EQ(r.b.out, expect);
    EXPECT_EQ(r.err, "");

    // Less than one chunk: only the closing chunk of definite length.
    bytes small = {1, 2, 3};
    r = build_literal(small, 0, 1);
    EXPECT_EQ(r.b.out, cat({{0xcb, 17}, literal_head, small}));
}

TEST(BuildPacket, LiteralInOldBlocks)
{
    // Old format, unknown length: the two-byte block format (blocks of at
    // most 8196 octets), closed by a zero length.
    bytes data = filled(9000, 5);
    literal_out r = build_literal(data, 0, 0);
    bytes body = cat({literal_head, data}); // 9014 octets
    // The stream hands the filter 8192 octets at a time, and a block is cut
    // at the end of what one flush brings.
    bytes expect = cat({{0xaf, 0x20, 0x00},
                        bytes(body.begin(), body.begin() + 8192),
                        {0x03, 0x36},
                        bytes(body.begin() + 8192, body.end()),
                        {0, 0}});
    EXPECT_EQ(r.b.out, expect);
}

TEST(BuildPacket, LiteralOfKnownLength)
{
    bytes data = filled(300, 6);
    literal_out r = build_literal(data, 300, 0);
    EXPECT_EQ(r.b.rc, 0);
    EXPECT_EQ(r.b.out, cat({{0xad, 0x01, 0x3a}, literal_head, data})); // 314 octets
    EXPECT_EQ(r.err, "");

    // A source longer than announced: the packet keeps its length, and the
    // difference is reported.
    r = build_literal(data, 200, 0);
    EXPECT_EQ(r.b.out, cat({{0xac, 214}, literal_head, bytes(data.begin(), data.begin() + 200)}));
    EXPECT_NE(r.err.find("do_plaintext(): wrote 300 bytes but expected 200 bytes\n"),
              std::string::npos);
    // Shorter: reported as well.
    r = build_literal(data, 400, 1);
    // The header goes out with the announced 414 octets although just 314 follow; the mismatch
    // shows only in the message.
    EXPECT_EQ(r.b.out, cat({{0xcb, 0xc0, 414 - 192}, literal_head, data}));
    EXPECT_NE(r.err.find("do_plaintext(): wrote 300 bytes but expected 400 bytes\n"),
              std::string::npos);
}

int failing_filter(void *, int control, iobuf *, uint8_t *buf, size_t *len)
{
    // Takes none of the data and fails, so the error must travel from the flush through
    // build_packet to its caller.
    if (control == IOBUFCTRL_FLUSH) {
        *len = 0;
        return VEKERR_FILE_WRITE;
    }
    // For this control the buffer argument is really the address of a string pointer that receives
    // the filter's name.
    if (control == IOBUFCTRL_DESC) *reinterpret_cast<const char **>(buf) = "failing";
    return 0;
}

TEST(BuildPacket, LiteralWriteFailure)
{
    // Large enough to fill the output buffer during the build. With little data the failing flush
    // would wait until the close, and build_packet could not report it.
    bytes data = filled(40000, 7);
    iobuf *src = iobuf_temp_from(data.data(), data.size());
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_LITERAL;
    pkt.pkt.literal = new_literal(src, static_cast<uint32_t>(data.size()), 0);
    iobuf *out = iobuf_alloc(IOBUF_OUTPUT, IOBUF_BUFFER_SIZE);
    out->filter = failing_filter;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(build_packet(out, &pkt), VEKERR_FILE_WRITE);
    iobuf_close(out);
    ::testing::internal::GetCapturedStderr();
    m_free(pkt.pkt.literal);
    iobuf_close(src);
}

TEST(BuildPacket, CalcPacketLength)
{
    // Expected values are the literal's 14 fixed octets plus the data plus the header. At 194
    // octets the new format already needs two length octets while the old one needs one; 65544 no
    // longer fits two octets in the old format, nor 8384 in the new. With an unknown length the
    // result is 1.
    struct {
        uint32_t len;
        int new_ctb;
        uint32_t expect;
    } cases[] = {
        {1000, 0, 1014 + 3},   {1000, 1, 1014 + 3}, {0, 0, 1},           {0, 1, 1},
        {100, 0, 114 + 2},     {100, 1, 114 + 2},   {180, 1, 194 + 3},   {180, 0, 194 + 2},
        {65530, 0, 65544 + 5}, {8370, 1, 8384 + 6}, {8369, 1, 8383 + 3},
    };
    for (const auto &c : cases) {
        Literal *pt = new_literal(nullptr, c.len, c.new_ctb);
        Packet pkt;
        init_packet(&pkt);
        pkt.pkttype = PKT_LITERAL;
        pkt.pkt.literal = pt;
        EXPECT_EQ(calc_packet_length(&pkt), c.expect) << c.len << " " << c.new_ctb;
        m_free(pt);
    }
    Packet other;
    init_packet(&other);
    other.pkttype = PKT_USER_ID;
    EXPECT_DEATH(calc_packet_length(&other), "invalid packet type in calc_packet_length\\(\\)");
}

TEST(BuildPacket, CompressedAndEncryptedHeaders)
{
    Compressed cd;
    std::memset(&cd, 0, sizeof cd);
    cd.algorithm = 1;
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_COMPRESSED;
    pkt.pkt.compressed = &cd;
    // Only the tag and the algorithm octet are written by build_packet; the caller sends the
    // compressed data into the same stream afterwards.
    iobuf *a = iobuf_temp();
    EXPECT_EQ(build_packet(a, &pkt), 0);
    EXPECT_FALSE(iobuf_in_block_mode(a)); // runs to the end, no blocks
    iobuf_flush_temp(a);
    EXPECT_EQ(bytes(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a)),
              (bytes{0xa3, 1}));
    iobuf_close(a);

    // New format: a partial-length body, closed when the stream is.
    cd.new_ctb = 1;
    a = iobuf_temp();
    EXPECT_EQ(build_packet(a, &pkt), 0);
    EXPECT_TRUE(iobuf_in_block_mode(a));
    // These octets join the body left open by the writer. The flush closes it with a definite
    // length of 3: the algorithm octet and the two letters.
    iobuf_writestr(a, "zz");
    iobuf_flush_temp(a);
    EXPECT_EQ(bytes(iobuf_get_temp_buffer(a), iobuf_get_temp_buffer(a) + iobuf_get_temp_length(a)),
              (bytes{0xc8, 3, 1, 'z', 'z'}));
    iobuf_close(a);

    Encrypted ed;
    std::memset(&ed, 0, sizeof ed);
    // The expected length octet is 110, ten more than len. With len 0 no length is stated, and the
    // tag changes from a4 to a7.
    ed.len = 100;
    init_packet(&pkt);
    pkt.pkttype = PKT_ENCRYPTED;
    pkt.pkt.encrypted = &ed;
    EXPECT_EQ(build(&pkt).out, (bytes{0xa4, 110}));
    ed.len = 0;
    EXPECT_EQ(build(&pkt).out, (bytes{0xa7}));
}

TEST(BuildPacket, InternalErrors)
{
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_USER_ID;
    EXPECT_DEATH(build(&pkt), "Ohhhh jeeee"); // no record
    uint8_t dummy[16] = {};
    for (int type : {int(PKT_MARKER), int(PKT_TRUST), 0, 15, 62}) {
        pkt.pkttype = type;
        // A non-null record gets past the check for a missing one, so the failure seen here comes
        // from the type itself.
        pkt.pkt.generic = dummy;
        EXPECT_DEATH(build(&pkt), "invalid packet type in build_packet\\(\\)") << type;
    }
}

TEST(BuildPacket, DebugLine)
{
    auto *uid = static_cast<UserId *>(m_alloc_clear(sizeof(UserId)));
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_USER_ID;
    pkt.pkt.user_id = uid;
    // A global switch, reset below so that other tests do not print debug lines.
    settings.debug = DEBUG_PACKET;
    ::testing::internal::CaptureStderr();
    build(&pkt);
    std::string err = ::testing::internal::GetCapturedStderr();
    settings.debug = 0;
    EXPECT_NE(err.find("DBG: build_packet() type=13\n"), std::string::npos) << err;
    m_free(uid);
}

} // namespace
