// Names a user gives for a key: which lookup mode each form selects, which
// key id or fingerprint it carries, and how the text modes match user ids.
#include "keyring/getkey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

struct name_case {
    const char *name;
    int mode;
    uint32_t keyid[2]; // for modes 10 and 11
    const char *text;  // for the text modes: what is matched
};

TEST(ClassifyName, EveryForm)
{
    const name_case cases[] = {
        // Short key ids, with and without "0x", an extra "0", blanks around.
        {"0x12345678", LKUP_SHORT_KID, {0, 0x12345678}, nullptr},
        {"12345678", LKUP_SHORT_KID, {0, 0x12345678}, nullptr},
        {"012345678", LKUP_SHORT_KID, {0, 0x12345678}, nullptr},
        {"  12345678  ", LKUP_SHORT_KID, {0, 0x12345678}, nullptr},
        {"\t0x0d7ee7bd6", LKUP_SHORT_KID, {0, 0xD7EE7BD6}, nullptr},
        {"0xD7EE7BD6", LKUP_SHORT_KID, {0, 0xD7EE7BD6}, nullptr},
        // Long key ids: the first eight digits are the high word.
        {"1FE21B92D7EE7BD6", LKUP_LONG_KID, {0x1FE21B92, 0xD7EE7BD6}, nullptr},
        {"0x5aa0d0ee4f58f71f", LKUP_LONG_KID, {0x5AA0D0EE, 0x4F58F71F}, nullptr},
        {"01FE21B92D7EE7BD6 ", LKUP_LONG_KID, {0x1FE21B92, 0xD7EE7BD6}, nullptr},
        // A key id that begins with a letter without "0x" is text.
        {"DEADBEEF", LKUP_SUBSTR, {0, 0}, "DEADBEEF"},
        {"D7EE7BD6", LKUP_SUBSTR, {0, 0}, "D7EE7BD6"},
        // Text forms and their prefixes.
        {"=Alice Example <alice@example.org>",
         LKUP_EXACT,
         {0, 0},
         "Alice Example <alice@example.org>"},
        {"*alice", LKUP_SUBSTR, {0, 0}, "alice"},
        {"alice", LKUP_SUBSTR, {0, 0}, "alice"},
        {"  Bob Example", LKUP_SUBSTR, {0, 0}, "Bob Example"},
        {"<bob@example.org>", LKUP_MAIL, {0, 0}, "<bob@example.org>"},
        {"@example.org", LKUP_MAIL_PART, {0, 0}, "example.org"},
        {".org", LKUP_MAIL_END, {0, 0}, "org"},
        // Invalid: digits of another count, something after the digits,
        // an empty name, a comment.
        {"12345678abc", 0, {0, 0}, nullptr},
        {"1234567", 0, {0, 0}, nullptr},
        {"123456789", 0, {0, 0}, nullptr},
        {"12345678x", 0, {0, 0}, nullptr},
        {"2005 report", 0, {0, 0}, nullptr},
        {"0x", 0, {0, 0}, nullptr},
        {"0xg1234567", 0, {0, 0}, nullptr},
        {"", 0, {0, 0}, nullptr},
        {"   ", 0, {0, 0}, nullptr},
        {"#12345678", 0, {0, 0}, nullptr},
        {"# alice", 0, {0, 0}, nullptr},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        uint32_t keyid[2] = {0xAAAAAAAA, 0xAAAAAAAA};
        uint8_t fpr[20];
        const char *text = nullptr;
        int mode = classify_name(c.name, keyid, fpr, &text);
        EXPECT_EQ(mode, c.mode);
        if (mode == LKUP_SHORT_KID || mode == LKUP_LONG_KID) {
            EXPECT_EQ(keyid[0], c.keyid[0]);
            EXPECT_EQ(keyid[1], c.keyid[1]);
        }
        if (c.text) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        }
    }
}

TEST(ClassifyName, Fingerprints)
{
    // Carol's and Alice's fingerprints from the fixture facts, and a v3 RSA
    // (MD5) one. Alice's begins with a letter: without "0x" it is text.
    const char *carol = "385DAFCA9716C463A6CC35C7EF1055E3A5B487DF";
    const uint8_t want_carol[20] = {0x38, 0x5D, 0xAF, 0xCA, 0x97, 0x16, 0xC4, 0x63, 0xA6, 0xCC,
                                    0x35, 0xC7, 0xEF, 0x10, 0x55, 0xE3, 0xA5, 0xB4, 0x87, 0xDF};
    const char *alice = "DD013A093B40E429621FBF6F1FE21B92D7EE7BD6";
    const uint8_t want_alice[20] = {0xDD, 0x01, 0x3A, 0x09, 0x3B, 0x40, 0xE4, 0x29, 0x62, 0x1F,
                                    0xBF, 0x6F, 0x1F, 0xE2, 0x1B, 0x92, 0xD7, 0xEE, 0x7B, 0xD6};
    const char *fpr16 = "57086ee26e7289234c304b8be2a5e659";
    const uint8_t want16[16] = {0x57, 0x08, 0x6E, 0xE2, 0x6E, 0x72, 0x89, 0x23,
                                0x4C, 0x30, 0x4B, 0x8B, 0xE2, 0xA5, 0xE6, 0x59};
    const struct {
        std::string name;
        int mode;
        const uint8_t *want;
    } cases[] = {
        {carol, LKUP_FPR20, want_carol},
        {std::string("0") + carol, LKUP_FPR20, want_carol},
        {std::string("0x") + carol + "\n", LKUP_FPR20, want_carol},
        {std::string("0x") + alice, LKUP_FPR20, want_alice},
        {std::string("0x0") + alice + " ", LKUP_FPR20, want_alice},
        {alice, LKUP_SUBSTR, nullptr},
        {fpr16, LKUP_FPR16, want16},
        {std::string(" 0") + fpr16, LKUP_FPR16, want16},
        {std::string(carol) + "0", 0, nullptr},  // 41 digits not starting with 0
        {std::string(carol) + "00", 0, nullptr}, // 42 digits
        {std::string(carol).substr(1), 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("name \"" + c.name + "\"");
        uint8_t fpr[20] = {};
        uint32_t keyid[2];
        const char *text;
        int mode = classify_name(c.name.c_str(), keyid, fpr, &text);
        ASSERT_EQ(mode, c.mode);
        if (c.want) {
            EXPECT_EQ(0, std::memcmp(fpr, c.want, static_cast<size_t>(mode)));
        }
    }
}

TEST(ClassifyName, OutputsMayBeNull)
{
    EXPECT_EQ(classify_name("0x12345678", nullptr, nullptr, nullptr), LKUP_SHORT_KID);
    EXPECT_EQ(classify_name("385DAFCA9716C463A6CC35C7EF1055E3A5B487DF", nullptr, nullptr, nullptr),
              LKUP_FPR20);
    EXPECT_EQ(classify_name("=x", nullptr, nullptr, nullptr), LKUP_EXACT);
}

// Matches of the names of the text modes against user ids, each name
// classified first as a user would type it.
TEST(CompareName, TextModes)
{
    const char *uid1 = "Test <jx7>";
    const char *uid2 = "Test <JX7>";
    const char *alice = "Alice Example (work) <alice@work.example.org>";
    const struct {
        const char *name;
        const char *uid;
        bool match;
    } cases[] = {
        {"<jx7>", uid1, true},
        {"<jx7>", uid2, false},
        {"@X7", uid1, true},
        {"@X7", uid2, true},
        {"=Test", uid1, false},
        {"=Test", uid2, false},
        {"=Test <jx7>", uid1, true},
        {"=test <jx7>", uid1, false},
        {"test", uid1, true},
        {"test", uid2, true},
        {"*JX7", uid1, true},
        {".jx7", uid1, false},
        {".", uid1, false},
        {"<alice@work.example.org>", alice, true},
        {"<alice@work.example.or>", alice, false},
        {"<ALICE@work.example.org>", alice, false},
        {"@WORK.example", alice, true},
        // "work" stands in the comment too, but only the address counts.
        {"@(work)", alice, false},
        {"(work)", alice, true},
        {"Example (work) <alice", alice, true},
        {"alice@example.org", alice, false},
        // No address part at all.
        {"<x>", "no brackets", false},
        {"@x", "no brackets x", false},
        {"<x>", "open <x but not closed", false},
        {"<>", "empty <>", true},
        {"<>", "Test <jx7>", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\" on \"" + c.uid + "\"");
        const char *text = nullptr;
        int mode = classify_name(c.name, nullptr, nullptr, &text);
        ASSERT_GE(mode, LKUP_EXACT);
        ASSERT_LE(mode, LKUP_MAIL_END);
        int rc = compare_name(c.uid, std::strlen(c.uid), text, mode);
        EXPECT_EQ(rc == 0, c.match);
    }
}

TEST(CompareName, OctetsAfterANul)
{
    // A user id may hold any octet; the length, not a terminator, ends it.
    const char uid[] = {'a', '\0', 'b', '<', 'x', '>'};
    EXPECT_EQ(0, compare_name(uid, sizeof uid, "b<X", LKUP_SUBSTR));
    EXPECT_EQ(0, compare_name(uid, sizeof uid, "<x>", LKUP_MAIL));
    EXPECT_NE(0, compare_name(uid, 3, "<x>", LKUP_MAIL));
    EXPECT_NE(0, compare_name(uid, sizeof uid, "a", LKUP_EXACT));
}

} // namespace
