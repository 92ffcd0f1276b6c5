// Deciding whether input is armored: the first byte of binary OpenPGP data
// names one of the packet types a message, key or signature starts with.
#include "armor_test_util.h"

#include "io/armor.h"

using armor_test::read_data;

namespace
{

// A set bit 7 marks a packet header. With bit 6 clear (old format) the type is in bits 5 to 2, so
// 0x85 gives (0x85 >> 2) & 15 = 1; with bit 6 set (new format) it is the low six bits, so 0xC4
// gives 4.
TEST(ArmorDetect, FirstBytes)
{
    // Bit 7 alone does not make input binary: types that only occur inside a message or key count
    // as armored too. Secret key 0x95 (type 5) gives 0, secret subkey 0x9D (type 7) gives 1.
    const struct {
        int c;
        int armored;
        const char *what;
    } cases[] = {
        {'-', 1, "text"},
        {'\n', 1, "an empty line"},
        {0x7F, 1, "bit 7 clear"},
        {0x85, 0, "old format, public-key session key"},
        {0x89, 0, "old format, signature"},
        {0x8C, 0, "old format, symmetric session key"},
        {0x90, 0, "old format, one-pass signature"},
        {0xC4, 0, "new format, one-pass signature"},
        {0x95, 0, "old format, secret key"},
        {0x99, 0, "old format, public key"},
        {0xA3, 0, "old format, compressed, indeterminate length"},
        {0xA4, 0, "old format, encrypted"},
        {0xA8, 0, "old format, marker"},
        {0xAC, 0, "old format, literal"},
        {0xD0, 0, "new format, comment of a draft"},
        {0xFD, 0, "new format, comment"},
        {0x80, 1, "old format, type 0"},
        {0xC0, 1, "new format, type 0"},
        {0x9D, 1, "old format, secret subkey"},
        {0xC7, 1, "new format, secret subkey"},
        {0xB0, 1, "old format, trust"},
        {0xB4, 1, "old format, user id"},
        {0xCD, 1, "new format, user id"},
        {0xB8, 1, "old format, public subkey"},
        {0xCE, 1, "new format, public subkey"},
        {0xD1, 1, "new format, type 17"},
        {0xFF, 1, "new format, type 63"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_armored(c.c), c.armored) << c.what;
}

TEST(ArmorDetect, FilesMadeByOtherImplementations)
{
    // The two ivan.pub files hold the same key, so only their encoding can change the answer.
    const struct {
        const char *name;
        int use_armor;
    } cases[] = {
        {"ivan.pub.pgp", 0},
        // a signed message without compression starts with its one-pass
        // signature packet (made by sq)
        {"signed-onepass.sq.pgp", 0},
        {"ivan.pub.asc", 1},
        {"data-100.sq.asc", 1},
        {"clear-sha1.asc", 1},
    };
    for (const auto &c : cases) {
        std::string data = read_data(c.name);
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        // Has to come before iobuf_get, which consumes the byte.
        EXPECT_EQ(use_armor_filter(a), c.use_armor) << c.name;
        // the byte looked at is still there
        EXPECT_EQ(iobuf_get(a), static_cast<uint8_t>(data[0])) << c.name;
        iobuf_close(a);
    }
}

TEST(ArmorDetect, EmptyInputIsNotArmored)
{
    // With no first byte there is no packet type to judge, so end of input needs its own answer.
    iobuf *a = iobuf_temp_from("", 0);
    EXPECT_EQ(use_armor_filter(a), 0);
    iobuf_close(a);
}

TEST(ArmorDetect, ASignedMessageStartingWithAOnePassPacketPassesThrough)
{
    std::string msg = read_data("signed-onepass.sq.pgp");
    // If type 4 were taken for text, the filter would search for a BEGIN line instead of copying
    // the message.
    auto r = armor_test::dearmor_string(msg);
    EXPECT_EQ(r.out, msg);
    EXPECT_EQ(r.err, "");
}

} // namespace
