// Writing armor: the exact header and trailer lines, and the radix-64 body
// and checksum lines compared with what sq writes for the same bytes.
#include "armor_test_util.h"

#include "io/armor.h"
#include "util/settings.h"

#include <gmock/gmock.h>

#include <random>

using armor_test::dearmor_string;
using armor_test::enarmor_string;
using armor_test::read_data;

namespace
{

// Stops before the empty line that ends the header, so a test can append either that line or extra
// header lines.
const char standard_head[] = "-----BEGIN PGP ARMORED FILE-----\n"
                             "Version: Sarlo v0.9.2 (OS/2)\n"
                             "Comment: For info see https://srlm.example.org/\n";

// The lines after the empty line that ends the header: body, checksum and
// trailer.
std::string after_header(const std::string &armor)
{
    // The first empty line ends the header, so this cut drops the header lines, which may differ
    // between the two programs. Text with no empty line gives an empty string.
    size_t pos = armor.find("\n\n");
    return pos == std::string::npos ? std::string() : armor.substr(pos + 2);
}

TEST(ArmorWrite, HeaderAndTrailerLines)
{
    // The checksum of no data is the initial value B7 04 CE, in radix-64
    // "twTO" (RFC 4648 encoding of those three bytes).
    EXPECT_EQ(enarmor_string(""),
              std::string(standard_head) + "\n=twTO\n-----END PGP ARMORED FILE-----\n");
    // Extra header lines bring their own newlines and go after the standard ones, still ahead of
    // the empty line.
    EXPECT_EQ(enarmor_string("", ARMOR_ARMORED_FILE, "Comment: one\nComment: two\n"),
              std::string(standard_head) +
                  "Comment: one\nComment: two\n\n=twTO\n-----END PGP ARMORED FILE-----\n");

    // A signed message has no matching END line here: the trailer expected for it is literally
    // "END dummy".
    const struct {
        int what;
        const char *head, *tail;
    } kinds[] = {
        {ARMOR_MESSAGE, "BEGIN PGP MESSAGE", "END PGP MESSAGE"},
        {ARMOR_PUBLIC_KEY_BLOCK, "BEGIN PGP PUBLIC KEY BLOCK", "END PGP PUBLIC KEY BLOCK"},
        {ARMOR_SIGNATURE, "BEGIN PGP SIGNATURE", "END PGP SIGNATURE"},
        {ARMOR_SIGNED_MESSAGE, "BEGIN PGP SIGNED MESSAGE", "END dummy"},
        {ARMOR_ARMORED_FILE, "BEGIN PGP ARMORED FILE", "END PGP ARMORED FILE"},
        {ARMOR_PRIVATE_KEY_BLOCK, "BEGIN PGP PRIVATE KEY BLOCK", "END PGP PRIVATE KEY BLOCK"},
        {ARMOR_SECRET_KEY_BLOCK, "BEGIN PGP SECRET KEY BLOCK", "END PGP SECRET KEY BLOCK"},
    };
    for (const auto &k : kinds) {
        // Three bytes fill one radix-64 group, so "abc" becomes YWJj without padding. The checksum
        // covers only the data and is therefore =uhx7 for each kind.
        std::string text = enarmor_string("abc", k.what);
        EXPECT_EQ(text, std::string("-----") + k.head + "-----\n" +
                            "Version: Sarlo v0.9.2 (OS/2)\n"
                            "Comment: For info see https://srlm.example.org/\n"
                            "\nYWJj\n=uhx7\n-----" +
                            k.tail + "-----\n")
            << k.what;
    }
}

TEST(ArmorWriteDeathTest, AnUnknownKindIsAnInternalError)
{
    // The statement runs in a child process, so its abort does not end the test run.
    EXPECT_DEATH(enarmor_string("x", 7), "afx->what=7");
}

TEST(ArmorWrite, CommentSettingIsWrittenWithEscapes)
{
    // Newline, return and vertical tab must come out as backslash and letter, or the comment would
    // spill out of its header line; a tab passes unchanged.
    settings.comment = "line one\nline\rtwo\vthree\tand a tab";
    std::string text = enarmor_string("abc");
    // The setting is global, so it is reset before the check; the other tests expect the default
    // comment line.
    settings.comment = nullptr;
    EXPECT_EQ(text, "-----BEGIN PGP ARMORED FILE-----\n"
                    "Version: Sarlo v0.9.2 (OS/2)\n"
                    "Comment: line one\\nline\\rtwo\\vthree\tand a tab\n"
                    "\nYWJj\n=uhx7\n-----END PGP ARMORED FILE-----\n");
}

TEST(ArmorWrite, BodyAndChecksumAreThoseSqWrites)
{
    // Sizes 1 to 3 cover both padding lengths and none; 47 to 49 surround 48 bytes, which encode
    // to exactly 64 characters.
    for (int n : {1, 2, 3, 4, 47, 48, 49, 100, 1000}) {
        std::string data = read_data("data-" + std::to_string(n) + ".bin");
        std::string sq = read_data("data-" + std::to_string(n) + ".sq.asc");
        std::string ours = enarmor_string(data);
        // Checked separately because after_header discards it; the minus one leaves out the
        // array's terminating NUL.
        EXPECT_EQ(ours.substr(0, sizeof standard_head - 1), standard_head);
        EXPECT_EQ(after_header(ours), after_header(sq)) << n;
    }
}

TEST(ArmorWrite, PiecesOfAnySizeGiveTheSameText)
{
    std::string data = read_data("data-1000.bin");
    std::string whole = enarmor_string(data);
    // Pieces that are not a multiple of three leave one or two bytes to carry into the next flush.
    for (size_t piece : {1u, 2u, 3u, 5u, 47u, 48u, 49u, 64u, 999u})
        EXPECT_EQ(enarmor_string(data, ARMOR_ARMORED_FILE, nullptr, piece), whole) << piece;
}

TEST(ArmorWrite, RoundTripsThroughTheReader)
{
    std::mt19937 rng(20240601);
    std::printf("seed 20240601\n");
    // 8191 to 8193 surround the stream's 8192-byte buffer.
    for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 47u, 48u, 49u, 8191u, 8192u, 8193u, 100000u}) {
        std::string data(n, '\0');
        for (auto &c : data)
            c = static_cast<char>(rng());
        auto r = dearmor_string(enarmor_string(data));
        EXPECT_EQ(r.out, data) << n;
        // Correct output is not enough: any logged complaint also fails the round trip.
        EXPECT_EQ(r.err, "") << n;
    }
}

} // namespace
