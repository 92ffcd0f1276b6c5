// Decryption of encrypted data packets with a known session key: the
// messages of the shared fixtures (made by independent implementations;
// their keys are in the shared README) and of tests/data/decrypt (made
// with Python's cryptography; keys and the SHA-1 of each plaintext in its
// facts.json), the quick check, and the packets the decryptor must refuse
// or read no further than their end.
#include "message/encr-data.h"

#include "message/passphrase.h"
#include "message_testutil.h"

#include "cipher/cipher.h"
#include "io/iobuf.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

DEK *make_dek(int algo, const std::string &key_hex)
{
    DEK *dek = dek_new(algo);
    bytes k = unhex(key_hex);
    dek->keylen = static_cast<int>(k.size());
    std::memcpy(dek->key, k.data(), k.size());
    return dek;
}

// What the decrypted contents are handed to: up to `limit` bytes are read
// and kept, then the consumer stops. A short read is the end of the data
// (reading on would take the bytes below the filter).
struct Collector {
    bytes got;
    size_t limit = SIZE_MAX;
    int calls = 0;
};

int collect(iobuf *plain, void *opaque)
{
    auto *c = static_cast<Collector *>(opaque);
    c->calls++;
    uint8_t buf[333]; // an odd size, so that reads and blocks do not line up
    while (c->got.size() < c->limit) {
        size_t want = sizeof buf;
        if (c->limit - c->got.size() < want) want = c->limit - c->got.size();
        int n = iobuf_read(plain, buf, want);
        if (n <= 0) break;
        c->got.insert(c->got.end(), buf, buf + n);
        if (static_cast<size_t>(n) < want) break;
    }
    return 0;
}

struct Decrypted {
    int rc;
    Collector c;
    int after; // parse result of the packet after the encrypted one
    int after_type;
};

// Reads the message up to its encrypted packet, decrypts it, frees it and
// parses what follows.
Decrypted decrypt_file(const std::string &file, DEK *dek, size_t limit = SIZE_MAX)
{
    Decrypted d{};
    d.c.limit = limit;
    MessageReader m(read_test_data(file));
    Packet pkt;
    EXPECT_EQ(m.next(&pkt, PKT_ENCRYPTED), 0) << file;
    d.rc = decrypt_data(pkt.pkt.encrypted, dek, collect, &d.c);
    free_packet(&pkt);
    init_packet(&pkt);
    d.after = parse_packet(m.in, &pkt);
    d.after_type = pkt.pkttype;
    free_packet(&pkt);
    m_free(dek);
    return d;
}

TEST(DecryptData, MessagesOfIndependentMakers)
{
    struct {
        const char *file;
        int algo;
        const char *key;
        const char *plaintext; // the literal data inside
    } cases[] = {
        {"shared/messages/enc-pk-cast5-judy.pgp", CIPHER_ALGO_CAST5,
         "9874afffc6da4e8bf61bce280b5e01b8", "shared/data/for-judy.txt"},
        {"shared/messages/enc-sk-s2k3-sha1-3des.pgp", CIPHER_ALGO_3DES,
         "55ff456fdf260e7f3a4ddd77414a535436c58139b906851c", "shared/data/sesame.txt"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        Decrypted d = decrypt_file(c.file, make_dek(c.algo, c.key));
        ASSERT_EQ(d.rc, 0);
        // The plaintext is one literal packet whose data is the file.
        bytes data = read_test_data(c.plaintext);
        ASSERT_GT(d.c.got.size(), data.size());
        EXPECT_EQ(bytes(d.c.got.end() - static_cast<long>(data.size()), d.c.got.end()), data);
        EXPECT_EQ(d.after, -1);
    }
}

TEST(DecryptData, OwnFixtures)
{
    const char *files[] = {"pk-ivan-cast5.pgp",     "pk-ivan-3des.pgp",      "pk-ivan-blowfish.pgp",
                           "pk-judy-3des.pgp",      "pk-ivan-partial.pgp",   "pk-ivan-weak-3des.pgp",
                           "pk-ivan-signed.pgp",    "sk-s2k0-md5-cast5.pgp", "sk-s2k1-sha1-3des.pgp",
                           "sk-s2k3-sha1-blowfish.pgp", "sk-utf8-passphrase.pgp"};
    for (const char *f : files) {
        SCOPED_TRACE(f);
        std::string key = fact(f, "session_key"), sha1 = fact(f, "inner_sha1");
        int algo = std::stoi(fact(f, "cipher"));
        ASSERT_FALSE(key.empty());
        Decrypted d = decrypt_file(std::string("decrypt/") + f, make_dek(algo, key));
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.c.calls, 1);
        EXPECT_EQ(sha1_hex(d.c.got), sha1);
        EXPECT_EQ(d.after, -1);
    }
}

TEST(DecryptData, WrongKeyFailsTheQuickCheck)
{
    std::string key = fact("pk-ivan-cast5.pgp", "session_key");
    key[0] = key[0] == '0' ? '1' : '0';
    Decrypted d = decrypt_file("decrypt/pk-ivan-cast5.pgp", make_dek(CIPHER_ALGO_CAST5, key));
    EXPECT_EQ(d.rc, VEKERR_BAD_KEY);
    EXPECT_EQ(d.c.calls, 0); // nothing of the plaintext is handed on
    EXPECT_EQ(d.after, -1);  // and the rest of the packet was passed over
}

TEST(DecryptData, ReadsOnlyItsOwnPacket)
{
    // After the encrypted packet comes a literal packet in the clear; the
    // plaintext inside is a compressed packet that runs to the end of what
    // it is read from.
    std::string key = fact("bad-trailing.pgp", "session_key");
    ASSERT_FALSE(key.empty());
    Decrypted d = decrypt_file("decrypt/bad-trailing.pgp", make_dek(CIPHER_ALGO_CAST5, key));
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(sha1_hex(d.c.got), fact("bad-trailing.pgp", "inner_sha1"));
    EXPECT_EQ(d.after, 0);
    EXPECT_EQ(d.after_type, PKT_LITERAL);
}

TEST(DecryptData, WhatTheConsumerLeavesIsPassedOver)
{
    for (const char *f : {"pk-ivan-blowfish.pgp", "pk-ivan-partial.pgp", "bad-trailing.pgp"}) {
        SCOPED_TRACE(f);
        int algo = std::stoi(fact(f, "cipher"));
        Decrypted d =
            decrypt_file(std::string("decrypt/") + f, make_dek(algo, fact(f, "session_key")), 5);
        EXPECT_EQ(d.rc, 0);
        EXPECT_EQ(d.c.got.size(), 5u);
        EXPECT_EQ(d.after, std::string(f) == "bad-trailing.pgp" ? 0 : -1);
    }
}

TEST(DecryptData, CutShortIsAnInvalidPacket)
{
    std::string key = fact("bad-truncated.pgp", "session_key");
    ASSERT_FALSE(key.empty());
    Decrypted d = decrypt_file("decrypt/bad-truncated.pgp", make_dek(CIPHER_ALGO_CAST5, key));
    EXPECT_EQ(d.rc, VEKERR_INVALID_PACKET);
    EXPECT_EQ(d.c.calls, 1);
}

TEST(DecryptData, TooShortForThePrefix)
{
    // A known length of 9: the parser keeps no body.
    {
        MessageReader m(read_test_data("decrypt/bad-short-known.pgp"));
        Packet pkt;
        ASSERT_EQ(m.next(&pkt, PKT_ENCRYPTED), 0);
        EXPECT_EQ(pkt.pkt.encrypted->buf, nullptr);
        EXPECT_EQ(check_encrypted_packet(pkt.pkt.encrypted, CIPHER_ALGO_BLOWFISH),
                  VEKERR_INVALID_PACKET);
        Collector c;
        EXPECT_EQ(decrypt_data(pkt.pkt.encrypted, make_dek(3, std::string(32, '1')), collect, &c),
                  VEKERR_INVALID_PACKET);
        free_packet(&pkt);
    }
    // A partial body of 5 octets in all: fewer than the prefix.
    std::string key = fact("bad-short-partial.pgp", "session_key");
    Decrypted d = decrypt_file("decrypt/bad-short-partial.pgp",
                               make_dek(CIPHER_ALGO_CAST5, std::string(32, 'a')));
    EXPECT_EQ(d.rc, VEKERR_INVALID_PACKET);
    EXPECT_EQ(d.c.calls, 0);
    EXPECT_EQ(d.after, -1);

    // Known lengths around the prefix of an 8-byte block cipher.
    struct {
        uint32_t len;
        int rc;
    } lens[] = {{9, VEKERR_INVALID_PACKET}, {10, 0}, {11, 0}, {0, 0}};
    iobuf *body = iobuf_temp_from("x", 1);
    for (auto &l : lens) {
        Encrypted ed{l.len, 0, body};
        EXPECT_EQ(check_encrypted_packet(&ed, CIPHER_ALGO_CAST5), l.rc) << l.len;
    }
    Encrypted ed{20, 0, body};
    EXPECT_EQ(check_encrypted_packet(&ed, 9), VEKERR_UNKNOWN_CIPHER_ALGO);
    iobuf_close(body);
}

TEST(DecryptData, UnusableKeys)
{
    // An unknown cipher, and a key the cipher refuses: nothing is decrypted
    // under a key that was never set.
    struct {
        int algo;
        const char *key;
        int rc;
        unsigned errors;
    } cases[] = {
        {9, "00112233445566778899aabbccddeeff", VEKERR_UNKNOWN_CIPHER_ALGO, 0},
        {CIPHER_ALGO_CAST5, "0011223344", VEKERR_KEY_LENGTH, 1},
        {CIPHER_ALGO_3DES, "00112233445566778899aabbccddeeff", VEKERR_KEY_LENGTH, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        unsigned before = log_get_errorcount(0);
        Decrypted d = decrypt_file("decrypt/pk-ivan-cast5.pgp", make_dek(c.algo, c.key));
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_EQ(d.c.calls, 0);
        EXPECT_EQ(log_get_errorcount(0) - before, c.errors); // "key setup failed: ..."
        EXPECT_EQ(d.after, -1);
    }
}

} // namespace
