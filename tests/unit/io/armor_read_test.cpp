// Reading armor: input made by an independent implementation (sq, and the
// shared fixtures) decodes to the bytes it was made from; the header rules,
// the checksum and the errors for damaged armor.
#include "armor_test_util.h"

#include "io/armor.h"
#include "io/radix64.h"
#include "util/settings.h"

#include <gmock/gmock.h>

using armor_test::dearmor_string;
using armor_test::logged_lines;
using armor_test::read_data;
using testing::ElementsAre;
using testing::IsEmpty;

namespace
{

// The armor of `data` with the checksum line computed by the definition
// (bit by bit, not by the code under test) and the given body lines.
std::string checksum_line(const std::string &data)
{
    uint32_t crc = CRC24_INIT;
    for (unsigned char c : data) {
        crc ^= uint32_t(c) << 16;
        for (int i = 0; i < 8; i++) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= CRC24_POLY;
        }
    }
    std::string s = "=";
    for (int shift = 18; shift >= 0; shift -= 6)
        s += radix64_alphabet[(crc >> shift) & 63];
    return s + "\n";
}

const char begin_msg[] = "-----BEGIN PGP MESSAGE-----\n";
const char end_msg[] = "-----END PGP MESSAGE-----\n";

TEST(ArmorRead, DecodesWhatSqArmored)
{
    for (int n : {1, 2, 3, 4, 47, 48, 49, 100, 1000}) {
        auto r = dearmor_string(read_data("data-" + std::to_string(n) + ".sq.asc"));
        EXPECT_EQ(r.out, read_data("data-" + std::to_string(n) + ".bin")) << n;
        EXPECT_EQ(r.stream_error, 0);
        EXPECT_EQ(r.err, "");
    }
    const struct {
        const char *asc, *bin;
    } labelled[] = {
        {"message-100.sq.asc", "data-100.bin"},
        {"sig-47.sq.asc", "data-47.bin"},
        // CR LF line ends, made by the independent fixture set
        {"ivan.pub.asc", "ivan.pub.pgp"},
    };
    for (const auto &c : labelled) {
        auto r = dearmor_string(read_data(c.asc));
        EXPECT_EQ(r.out, read_data(c.bin)) << c.asc;
        EXPECT_EQ(r.err, "") << c.asc;
    }
}

TEST(ArmorRead, SeveralBlocksAreDecodedInTurn)
{
    auto r = dearmor_string(read_data("two-blocks.sq.asc"));
    EXPECT_EQ(r.out, read_data("data-48.bin") + read_data("data-100.bin"));
    EXPECT_EQ(r.err, "");

    // The end of a block may fall anywhere relative to the buffers the
    // filter fills (8192 bytes): just before, at, and after their end.
    for (size_t n : {8191u, 8192u, 8193u, 16384u}) {
        std::string a(n, '\0'), b = "second";
        for (size_t i = 0; i < n; i++)
            a[i] = static_cast<char>(i * 7 + 1);
        std::string text = armor_test::enarmor_string(a) + "text between\n" +
                           armor_test::enarmor_string(b, ARMOR_MESSAGE);
        auto r2 = dearmor_string(text);
        EXPECT_EQ(r2.out, a + b) << n;
        EXPECT_EQ(r2.err, "") << n;
    }
}

TEST(ArmorRead, HeaderLineRules)
{
    const std::string body = "\nYWJj\n" + checksum_line("abc") + end_msg;
    const struct {
        std::string text;
        bool found;
    } cases[] = {
        {begin_msg + body, true},
        {"some words first\n\n" + std::string(begin_msg) + body, true},
        {"-----BEGIN PGP MESSAGE-----\r\n" + body, true},
        {"-----BEGIN PGP MESSAGE----- \n" + body, false},
        {"-----BEGIN PGP MESSAGE------\n" + body, false},
        {" -----BEGIN PGP MESSAGE-----\n" + body, false},
        {"-----BEGIN PGP  MESSAGE-----\n" + body, false},
        {"-----begin pgp message-----\n" + body, false},
        {"-----BEGIN PGP-----\n" + body, false},
    };
    for (const auto &c : cases) {
        auto r = dearmor_string(c.text);
        if (c.found) {
            EXPECT_EQ(r.out, "abc") << c.text;
            EXPECT_EQ(r.err, "") << c.text;
        } else {
            EXPECT_EQ(r.out, "") << c.text;
            EXPECT_THAT(logged_lines(r.err), ElementsAre("no valid OpenPGP data found.")) << c.text;
        }
    }
}

TEST(ArmorRead, EveryHeaderOfTheTableIsRecognised)
{
    const char *kinds[] = {"MESSAGE",      "PUBLIC KEY BLOCK",  "SIGNATURE",
                           "ARMORED FILE", "PRIVATE KEY BLOCK", "SECRET KEY BLOCK"};
    for (const char *k : kinds) {
        std::string text = std::string("-----BEGIN PGP ") + k + "-----\nComment: x\n\nYWJj\n" +
                           checksum_line("abc") + "-----END PGP " + k + "-----\n";
        auto r = dearmor_string(text);
        EXPECT_EQ(r.out, "abc") << k;
        EXPECT_EQ(r.err, "") << k;
    }
}

TEST(ArmorRead, OnlyKeyblocksSkipsOtherArmor)
{
    std::string msg = std::string(begin_msg) + "\nYWJj\n" + checksum_line("abc") + end_msg;
    std::string key = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nZGVm\n" + checksum_line("def") +
                      "-----END PGP PUBLIC KEY BLOCK-----\n";
    EXPECT_EQ(dearmor_string(msg + key, 1).out, "def");
    EXPECT_EQ(dearmor_string(msg + key, 0).out, "abcdef");
    auto r = dearmor_string(msg, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(logged_lines(r.err), ElementsAre("no valid OpenPGP data found."));
}

TEST(ArmorRead, BinaryInputPassesThroughUnchanged)
{
    std::string key = read_data("ivan.pub.pgp");
    auto r = dearmor_string(key);
    EXPECT_EQ(r.out, key);
    EXPECT_EQ(r.err, "");

    // No newline among the first 20000 bytes: the first line is cut, which
    // alone marks the input as not armored, and every byte still comes
    // through.
    std::string text(50000, 'x');
    text += "\nend\n";
    r = dearmor_string(text);
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(r.err, "");
}

TEST(ArmorRead, RadixCharactersAndWhiteSpace)
{
    // blanks, tabs and CRs anywhere in the data; a group split over lines
    std::string text = std::string(begin_msg) + "\n Y W\tJ\r\nj\n" + checksum_line("abc");
    auto r = dearmor_string(text);
    EXPECT_EQ(r.out, "abc");
    EXPECT_EQ(r.err, "");

    // characters outside the alphabet are reported and skipped
    text = std::string(begin_msg) + "\nYW*Jj\xc3\n" + checksum_line("abc") + end_msg;
    r = dearmor_string(text);
    EXPECT_EQ(r.out, "abc");
    EXPECT_THAT(logged_lines(r.err), ElementsAre("invalid radix64 character 2a skipped",
                                                 "invalid radix64 character c3 skipped"));
    EXPECT_EQ(r.stream_error, 0);
}

TEST(ArmorRead, PaddingAndALoneCharacter)
{
    const struct {
        const char *radix;
        std::string data;
    } cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        // one character of a group before "=": its six bits make a byte
        {"Zm9vZ=", "foo\x64"},
    };
    for (const auto &c : cases) {
        std::string text =
            std::string(begin_msg) + "\n" + c.radix + "\n" + checksum_line(c.data) + end_msg;
        auto r = dearmor_string(text);
        EXPECT_EQ(r.out, c.data) << c.radix;
        EXPECT_EQ(r.err, "") << c.radix;
    }
}

TEST(ArmorRead, DamagedChecksums)
{
    const std::string head = std::string(begin_msg) + "\nYWJj\n";
    const struct {
        std::string tail;
        const char *error;
    } cases[] = {
        // the computed value first, then the one in the armor
        {"=uhx8\n" + std::string(end_msg), "CRC error; ba1c7b - ba1c7c"},
        {"=uhx\n" + std::string(end_msg), "malformed CRC"},
        {"=uh*7\n", "malformed CRC"},
        {"=uhx", "premature eof (in CRC)"},
        {"=", "premature eof (no CRC)"},
        {"=\n\n  ", "premature eof (no CRC)"},
    };
    for (const auto &c : cases) {
        auto r = dearmor_string(head + c.tail);
        EXPECT_EQ(r.out, "abc") << c.tail;
        EXPECT_EQ(r.stream_error, 1) << c.tail;
        EXPECT_THAT(logged_lines(r.err), ElementsAre(c.error)) << c.tail;
    }
    // No checksum at all: the data runs into the trailer line, whose
    // dashes are not radix-64, and no checksum is ever reached.
    auto r = dearmor_string(head + end_msg);
    EXPECT_EQ(r.stream_error, 0);
    EXPECT_THAT(
        logged_lines(r.err),
        ElementsAre("invalid radix64 character 2d skipped", "invalid radix64 character 2d skipped",
                    "invalid radix64 character 2d skipped", "invalid radix64 character 2d skipped",
                    "invalid radix64 character 2d skipped", "invalid radix64 character 2d skipped",
                    "invalid radix64 character 2d skipped", "invalid radix64 character 2d skipped",
                    "invalid radix64 character 2d skipped", "invalid radix64 character 2d skipped",
                    "no valid OpenPGP data found."));
}

TEST(ArmorRead, QuotedPrintableEscape)
{
    // A mail system wrote "=3D" for "=": the escape stands for the "=" that
    // ends the data; the checksum follows it.
    std::string text = std::string(begin_msg) + "\nYWJj=3D\n" + checksum_line("abc") + end_msg;
    auto r = dearmor_string(text);
    EXPECT_EQ(r.out, "abc");
    EXPECT_THAT(logged_lines(r.err),
                ElementsAre("quoted printable character in armor - probably a buggy MTA has "
                            "been used"));
    // "=" and two hex digits not followed by a line end or blank is no
    // escape: "=" ends the data and "3Dab" is taken as the checksum.
    r = dearmor_string(std::string(begin_msg) + "\nYWJj=3Dab\n");
    EXPECT_THAT(logged_lines(r.err), ElementsAre("CRC error; ba1c7b - dc369b"));
}

TEST(ArmorRead, LongLinesAreCutAndReported)
{
    // A radix-64 line over the limit loses its end: the checksum no longer
    // matches, and the cut is reported when the filter ends.
    std::string data(16000, 'a');
    std::string armored = armor_test::enarmor_string(data);
    size_t body = armored.find("\n\n") + 2, sum = armored.find("\n=") + 1;
    std::string joined;
    for (char c : armored.substr(body, sum - body))
        if (c != '\n') joined += c;
    std::string text = begin_msg + ("\n" + joined + "\n") + armored.substr(sum);
    auto r = dearmor_string(text);
    ASSERT_EQ(r.out.size(), 15000u);
    auto lines = logged_lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0].rfind("CRC error; ", 0), 0u);
    EXPECT_EQ(lines[1], "invalid armor: line longer than 20000 characters");

    // A line of exactly 20000 characters is whole.
    std::string ok = std::string(begin_msg) + "\n" + std::string(20000, 'A') + "\n" +
                     checksum_line(std::string(15000, '\0')) + end_msg;
    r = dearmor_string(ok);
    EXPECT_EQ(r.out, std::string(15000, '\0'));
    EXPECT_EQ(r.err, "");
}

TEST(ArmorRead, InvalidHeaderLinesEndTheRun)
{
    const struct {
        const char *line;
        const char *shown;
    } cases[] = {
        {"Version\n", "Version"},
        {"Key:\n", "Key:"},
        {"Key:   \r\n", "Key:"},
        {"   \n", ""},
        {"Bad\x01header\n", "Bad\\x01header"},
    };
    for (const auto &c : cases) {
        std::string text = std::string(begin_msg) + "Version: x\n" + c.line + "\nYWJj\n" +
                           checksum_line("abc") + end_msg;
        auto r = dearmor_string(text);
        EXPECT_EQ(r.fatal_calls, 1) << c.line;
        EXPECT_EQ(r.out, "") << c.line;
        EXPECT_THAT(logged_lines(r.err),
                    ElementsAre(std::string("invalid armor header: ") + c.shown,
                                "no valid OpenPGP data found."))
            << c.line;
    }
}

TEST(ArmorRead, TruncationAtEveryPositionIsReported)
{
    std::string text = read_data("data-49.sq.asc");
    std::string data = read_data("data-49.bin");
    size_t complete = text.find("\n-----END") + 1; // the checksum line is whole
    for (size_t cut = 0; cut < text.size(); cut++) {
        auto r = dearmor_string(text.substr(0, cut));
        if (cut >= complete - 1) {
            // only the trailer (or the checksum line's newline) is missing
            EXPECT_EQ(r.out, data) << cut;
            EXPECT_EQ(r.err, "") << cut;
        } else {
            // one of the errors for armor that ends too early
            auto lines = logged_lines(r.err);
            ASSERT_FALSE(lines.empty()) << "truncated at " << cut << " but no error";
            EXPECT_THAT(lines.back(),
                        testing::AnyOf("no valid OpenPGP data found.", "premature eof (no CRC)",
                                       "premature eof (in CRC)", "malformed CRC"))
                << cut;
        }
    }
}

TEST(ArmorRead, VerboseEchoesHeaders)
{
    std::string text = std::string(begin_msg) + "Version: x\nComment: a\tb  \n\nYWJj\n" +
                       checksum_line("abc") + end_msg;
    settings.verbose = 2;
    auto r = dearmor_string(text);
    settings.verbose = 0;
    EXPECT_EQ(r.out, "abc");
    EXPECT_THAT(logged_lines(r.err),
                ElementsAre("armor: BEGIN PGP MESSAGE", "armor header: Version: x",
                            "armor header: Comment: a\\x09b"));
}

} // namespace
