// Clear-signed text read through the armor filter comes out as the packets
// of a signed message: one-pass signatures for the announced digests, a
// literal packet whose body is in the two-byte block format, and the
// signature packet. Texts signed by an independent implementation (pgpy and
// the shared fixture set) are checked against the text and the signature
// packet that implementation wrote.
#include "armor_test_util.h"

#include "io/armor.h"

#include <gmock/gmock.h>

using armor_test::dearmor_string;
using armor_test::logged_lines;
using armor_test::read_data;
using testing::ElementsAre;

namespace
{

// Builds the expected one-pass packet octet by octet. The length 13 counts what follows it: four
// octets up to and including the zero after the digest, eight zero octets for the key id, and the
// closing flag. The flag is 1 only on the last packet of a run.
std::string one_pass(int digest_algo, bool last)
{
    std::string p = {'\x90', 13, 3, 1, static_cast<char>(digest_algo), 0};
    p += std::string(8, '\0');
    p += static_cast<char>(last);
    return p;
}

// The length is given explicitly because the string contains zero octets and would otherwise end
// at the first one. The first block has length 6: the 't', an empty name and four zero octets of
// date.
const std::string literal_head = std::string("\xAF\x00\x06t\x00\x00\x00\x00\x00", 9);

// The packets split into their parts; the literal body is reassembled from
// its blocks, so the test does not depend on where the blocks end.
struct faked_packets {
    std::string one_pass; // everything before the literal header
    std::string text;     // the literal body after its first block
    std::string rest;     // what follows the block that ends the body
    // Set only when the body was closed by a zero length. The other fields may hold partial data
    // while this is false.
    bool well_formed;
};

faked_packets split(const std::string &out)
{
    // Starts with well_formed false, so each early return below reports broken output.
    faked_packets f{};
    size_t pos = out.find(literal_head);
    if (pos == std::string::npos) return f;
    f.one_pass = out.substr(0, pos);
    pos += literal_head.size();
    for (;;) {
        if (pos + 2 > out.size()) return f;
        // The length has its high octet first, so 01 02 means 258. The casts keep octets from 0x80
        // up from turning negative where char is signed.
        size_t len = (static_cast<uint8_t>(out[pos]) << 8) | static_cast<uint8_t>(out[pos + 1]);
        pos += 2;
        // A block of length zero ends the body. Running out of data before it means the literal
        // packet was not closed.
        if (!len) break;
        if (pos + len > out.size()) return f;
        f.text += out.substr(pos, len);
        pos += len;
    }
    f.rest = out.substr(pos);
    f.well_formed = true;
    return f;
}

// A small armor block whose data the filter delivers as "abc". The tests compare the rest with
// that text, which shows that nothing was lost or added between the text and the signature.
const char sig_armor[] = "-----BEGIN PGP SIGNATURE-----\n\nYWJj\n=uhx7\n"
                         "-----END PGP SIGNATURE-----\n";

// Each header and the text must bring their own newline. The one added here is the empty line that
// ends the headers, and the text's last newline puts the signature armor on a line of its own.
std::string signed_message(const std::string &headers, const std::string &text)
{
    return "-----BEGIN PGP SIGNED MESSAGE-----\n" + headers + "\n" + text + sig_armor;
}

TEST(ArmorClearsig, TextsSignedByPgpy)
{
    const struct {
        const char *name;
        int digest_algo;
    } cases[] = {{"sha1", 2}, {"md5", 1}};
    for (const auto &c : cases) {
        std::string base = std::string("clear-") + c.name;
        auto r = dearmor_string(read_data(base + ".asc"));
        auto f = split(r.out);
        ASSERT_TRUE(f.well_formed) << c.name;
        // One digest is named, so there is a single packet and it carries the last flag.
        EXPECT_EQ(f.one_pass, one_pass(c.digest_algo, true)) << c.name;
        // every line ends in CR LF; the last one is not signed
        EXPECT_EQ(f.text, read_data(base + ".text") + "\r\n") << c.name;
        EXPECT_EQ(f.rest, read_data(base + ".sig")) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST(ArmorClearsig, SharedFixtureWithADashEscapedLine)
{
    auto r = dearmor_string(read_data("memo-ivan-sha1-clear.asc"));
    auto f = split(r.out);
    ASSERT_TRUE(f.well_formed);
    EXPECT_EQ(f.one_pass, one_pass(2, true));
    // memo.txt with CR LF line ends (101 octets, see the fixture README),
    // then the empty line before the signature armor
    std::string memo = read_data("memo.txt"), want;
    // Turns each LF into CR LF, the form in which the filter delivers lines of clear-signed text.
    for (char ch : memo)
        want += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // Guards the fixture itself: if the file was changed, this fails before the comparison that
    // depends on it.
    ASSERT_EQ(want.size(), 101u);
    EXPECT_EQ(f.text, want + "\r\n");
    // The mask keeps the low six bits, which hold the packet type in a new-format header: C2 gives
    // 2.
    EXPECT_EQ(static_cast<uint8_t>(f.rest[0]) & 0x3F, 2) << "a signature packet follows";
    EXPECT_EQ(r.err, "");
}

TEST(ArmorClearsig, HashHeaders)
{
    // The packets come out in a fixed order of digests, 3, 2, 1, 6, whatever order the header
    // uses. "SHA1, RIPEMD160" therefore gives 3 and then 2, with the flag on the 2. Several Hash
    // lines add up, blanks around commas do not matter, and an empty name after the last comma is
    // ignored.
    const struct {
        const char *headers;
        std::vector<std::pair<int, bool>> one_pass_packets;
    } cases[] = {
        {"", {{1, true}}}, // none named: MD5
        {"Hash: SHA1\n", {{2, true}}},
        {"Hash: SHA1, RIPEMD160\n", {{3, false}, {2, true}}},
        {"Hash: SHA1,RIPEMD160\n", {{3, false}, {2, true}}},
        {"Hash: SHA1 , \tRIPEMD160\n", {{3, false}, {2, true}}},
        {"Hash: MD5, TIGER, SHA1, RIPEMD160\n", {{3, false}, {2, false}, {1, false}, {6, true}}},
        {"Hash: SHA1\nHash: MD5\n", {{2, false}, {1, true}}},
        // a leading part of a known name stands for it
        {"Hash: S, R\n", {{3, false}, {2, true}}},
        {"Hash: SHA1,\n", {{2, true}}},
        {"NotDashEscaped: yes\n", {{1, true}}},
    };
    for (const auto &c : cases) {
        auto r = dearmor_string(signed_message(c.headers, "text\n"));
        auto f = split(r.out);
        ASSERT_TRUE(f.well_formed) << c.headers;
        std::string want;
        for (auto [algo, last] : c.one_pass_packets)
            want += one_pass(algo, last);
        EXPECT_EQ(f.one_pass, want) << c.headers;
        EXPECT_EQ(f.rest, "abc") << c.headers;
        EXPECT_EQ(r.err, "") << c.headers;
    }
}

TEST(ArmorClearsig, InvalidHeadersEndTheRun)
{
    // Digest names are matched with case, so "sha1" is refused, and so is a list that lacks a
    // comma or holds thirteen names, though each of them is known. A line without a colon or
    // without a value gets the other message, which quotes the line.
    const struct {
        const char *headers;
        std::vector<std::string> errors;
    } cases[] = {
        {"Hash: SHA256\n", {"invalid clearsig header"}},
        {"Hash: sha1\n", {"invalid clearsig header"}},
        {"Hash: SHA1 MD5\n", {"invalid clearsig header"}},
        {"Hash: SHA1,MD5,SHA1,MD5,SHA1,MD5,SHA1,MD5,SHA1,MD5,SHA1,MD5,SHA1\n",
         {"invalid clearsig header"}},
        {"Comment: not allowed here\n", {"invalid clearsig header"}},
        {"NotDashEscaped:\n", {"invalid armor header: NotDashEscaped:"}},
        {"Hash SHA1\n", {"invalid armor header: Hash SHA1"}},
    };
    for (const auto &c : cases) {
        auto r = dearmor_string(signed_message(c.headers, "text\n"));
        // The run ends through one fatal call, and the general message follows the specific one.
        EXPECT_EQ(r.fatal_calls, 1) << c.headers;
        auto want = c.errors;
        want.push_back("no valid OpenPGP data found.");
        EXPECT_EQ(logged_lines(r.err), want) << c.headers;
    }
}

// A digest registry of the test's choosing, handed to the reader as the
// program hands it its own; restored when the case ends.
std::vector<int> registry_algos;
int registry_check(int algo)
{
    for (int a : registry_algos)
        if (a == algo) return 0;
    return 1;
}
struct registry_guard {
    explicit registry_guard(std::vector<int> algos)
    {
        registry_algos = std::move(algos);
        armor_digest_check = registry_check;
    }
    ~registry_guard() { armor_digest_check = nullptr; }
};

TEST(ArmorClearsig, NamesOfModuleDigests)
{
    const std::vector<int> all = {8, 9, 10, 11};
    const struct {
        std::vector<int> registry;
        const char *headers;
        std::vector<std::pair<int, bool>> one_pass_packets; // empty: the header is invalid
    } cases[] = {
        {all, "Hash: SHA256\n", {{8, true}}},
        {all, "Hash: SHA384\n", {{9, true}}},
        {all, "Hash: SHA512\n", {{10, true}}},
        {all, "Hash: SHA224\n", {{11, true}}},
        // the reader's own order: its four names first, then by number
        {all, "Hash: SHA224,SHA384\n", {{9, false}, {11, true}}},
        {all,
         "Hash: SHA512, SHA1, SHA256, RIPEMD160\n",
         {{3, false}, {2, false}, {8, false}, {10, true}}},
        {all, "Hash: SHA1\nHash: SHA256\n", {{2, false}, {8, true}}},
        {all,
         "Hash: TIGER,MD5,SHA1,RIPEMD160\nHash: SHA224,SHA512,SHA384,SHA256\n",
         {{3, false},
          {2, false},
          {1, false},
          {6, false},
          {8, false},
          {9, false},
          {10, false},
          {11, true}}},
        {all, "Hash: SHA256,SHA256\n", {{8, true}}},
        // a leading part still stands for one of the reader's own names only
        {all, "Hash: SHA\n", {{2, true}}},
        {all, "Hash: SHA2\n", {}},
        {all, "Hash: SHA25\n", {}},
        {all, "Hash: SHA5\n", {}},
        {all, "Hash: SHA2560\n", {}},
        {all, "Hash: sha256\n", {}},
        {all, "Hash: SHA3-256\n", {}},
        {all, "Hash: SHA256, FOO\n", {}},
        {all, "Hash: SHA256 SHA512\n", {}},
        // only what the registry has
        {{8}, "Hash: SHA256\n", {{8, true}}},
        {{8}, "Hash: SHA512\n", {}},
        {{8}, "Hash: SHA256,SHA512\n", {}},
        {{}, "Hash: SHA256\n", {}},
        {{}, "Hash: SHA1\n", {{2, true}}},
    };
    for (const auto &c : cases) {
        registry_guard guard(c.registry);
        auto r = dearmor_string(signed_message(c.headers, "text\n"));
        if (c.one_pass_packets.empty()) {
            EXPECT_EQ(r.fatal_calls, 1) << c.headers;
            EXPECT_THAT(logged_lines(r.err),
                        ElementsAre("invalid clearsig header", "no valid OpenPGP data found."))
                << c.headers;
            continue;
        }
        auto f = split(r.out);
        ASSERT_TRUE(f.well_formed) << c.headers;
        std::string want;
        for (auto [algo, last] : c.one_pass_packets)
            want += one_pass(algo, last);
        EXPECT_EQ(f.one_pass, want) << c.headers;
        EXPECT_EQ(f.text, "text\r\n") << c.headers;
        EXPECT_EQ(f.rest, "abc") << c.headers;
        EXPECT_EQ(r.err, "") << c.headers;
        EXPECT_EQ(r.fatal_calls, 0) << c.headers;
    }
}

TEST(ArmorClearsig, NoRegistryNoModuleDigests)
{
    // Without a lookup handed in (as in a program that sets none) the
    // module names are unknown, whatever else the line names.
    ASSERT_EQ(armor_digest_check, nullptr);
    for (const char *headers : {"Hash: SHA256\n", "Hash: SHA1, SHA512\n", "Hash: SHA224\n"}) {
        auto r = dearmor_string(signed_message(headers, "text\n"));
        EXPECT_EQ(r.fatal_calls, 1) << headers;
        EXPECT_THAT(logged_lines(r.err),
                    ElementsAre("invalid clearsig header", "no valid OpenPGP data found."))
            << headers;
    }
}

TEST(ArmorClearsig, DashEscapesAndLineEnds)
{
    // A leading "- " is taken off once, so "- - x" becomes "- x", while "-- x" and "-x" have no
    // such prefix and stay whole. A note is logged when the unescaped line starts with neither a
    // dash nor "From ", but the line is still delivered. Blanks at the end of a line are dropped,
    // and both LF and CR LF come out as CR LF.
    const struct {
        const char *text, *delivered;
        std::vector<std::string> notes;
    } cases[] = {
        {"- -----\n", "-----\r\n", {}},
        {"- foo\n", "foo\r\n", {"invalid dash escaped line: - foo"}},
        {"- From me\n", "From me\r\n", {}},
        {"- - x\n", "- x\r\n", {}},
        {"-- x\n", "-- x\r\n", {}},
        {"trailing  \t \r\n", "trailing\r\n", {}},
        {"a\r\nb\n\n", "a\r\nb\r\n\r\n", {}},
        {"-x\n----\n", "-x\r\n----\r\n", {}},
    };
    for (const auto &c : cases) {
        auto r = dearmor_string(signed_message("Hash: SHA1\n", c.text));
        auto f = split(r.out);
        ASSERT_TRUE(f.well_formed) << c.text;
        EXPECT_EQ(f.text, c.delivered) << c.text;
        EXPECT_EQ(f.rest, "abc") << c.text;
        EXPECT_EQ(logged_lines(r.err), c.notes) << c.text;
    }
}

TEST(ArmorClearsig, NotDashEscapedTextIsDeliveredAsIs)
{
    auto r = dearmor_string(
        signed_message("NotDashEscaped: yes\n", "- keep  \r\nFrom x\n- -----\nlast\n"));
    auto f = split(r.out);
    ASSERT_TRUE(f.well_formed);
    // Nothing is rewritten in this mode: the trailing blanks, the dashes and the mix of CR LF and
    // bare LF all come through, and no note is logged.
    EXPECT_EQ(f.text, "- keep  \r\nFrom x\n- -----\nlast\n");
    EXPECT_EQ(f.rest, "abc");
    EXPECT_EQ(r.err, "");
}

TEST(ArmorClearsig, ALongTextSpansSeveralBlocks)
{
    std::string text, want;
    for (int i = 0; i < 3000; i++) {
        // The run of x grows from 0 to 69 and starts over, so block limits fall at varying places
        // within the lines.
        std::string line = "line " + std::to_string(i) + std::string(i % 70, 'x');
        text += line + "\n";
        want += line + "\r\n";
    }
    auto r = dearmor_string(signed_message("Hash: SHA1\n", text));
    auto f = split(r.out);
    ASSERT_TRUE(f.well_formed);
    // Makes sure the text is really long, over 24576 octets, so that a shortened loop cannot turn
    // this into a test of a single block.
    EXPECT_GT(want.size(), 3u * 8192);
    EXPECT_EQ(f.text, want);
    EXPECT_EQ(f.rest, "abc");
    EXPECT_EQ(r.err, "");
}

TEST(ArmorClearsig, OtherArmorEndsTheText)
{
    // A different armor line ends the text too; it is noted, and its data
    // is taken as the signature.
    std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\ntext\n"
                      "-----BEGIN PGP MESSAGE-----\n\nYWJj\n=uhx7\n-----END PGP MESSAGE-----\n";
    auto r = dearmor_string(msg);
    auto f = split(r.out);
    ASSERT_TRUE(f.well_formed);
    EXPECT_EQ(f.text, "text\r\n");
    EXPECT_EQ(f.rest, "abc");
    // The line is logged but not fatal, and this is the only message of the run.
    EXPECT_THAT(logged_lines(r.err), ElementsAre("unexpected armor:-----BEGIN PGP MESSAGE-----"));
}

TEST(ArmorClearsig, NestedSignedMessagesEndTheRun)
{
    std::string inner = signed_message("Hash: SHA1\n", "inner text\n");
    auto r = dearmor_string(signed_message("Hash: SHA1\n", "outer text\n" + inner));
    EXPECT_EQ(r.fatal_calls, 1);
    // Only these two lines are required, so further messages may be logged around them and their
    // order is not checked.
    EXPECT_THAT(logged_lines(r.err),
                testing::IsSupersetOf({"unexpected armor:-----BEGIN PGP SIGNED MESSAGE-----",
                                       "nested clear text signatures"}));
}

TEST(ArmorClearsig, TwoMessagesInARowEachWithItsOwnHeaders)
{
    std::string first = signed_message("Hash: SHA1\nNotDashEscaped: yes\n", "- one  \n");
    // Has neither a Hash nor a NotDashEscaped header, so a setting left over from the first
    // message would show up as the wrong digest or as text with its dash still in place.
    std::string second = signed_message("", "- two  \n");
    auto r = dearmor_string(first + second);
    auto f1 = split(r.out);
    ASSERT_TRUE(f1.well_formed);
    EXPECT_EQ(f1.one_pass, one_pass(2, true));
    EXPECT_EQ(f1.text, "- one  \n");
    // split stops after the first literal packet, so the rest holds the first signature followed
    // by all packets of the second message; those are split again from the fourth octet on.
    ASSERT_EQ(f1.rest.substr(0, 3), "abc");
    auto f2 = split(f1.rest.substr(3));
    ASSERT_TRUE(f2.well_formed);
    EXPECT_EQ(f2.one_pass, one_pass(1, true)); // no "Hash:": MD5
    EXPECT_EQ(f2.text, "two\r\n");             // dash-escaped again
    EXPECT_EQ(f2.rest, "abc");
    EXPECT_THAT(logged_lines(r.err), ElementsAre("invalid dash escaped line: - two"));
}

TEST(ArmorClearsig, TextWithoutSignature)
{
    auto r = dearmor_string("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA1\n\ntext\n");
    auto f = split(r.out);
    // The literal packet is still closed by its zero-length block when the input ends early, so
    // the text can be read and the missing signature is reported by the message alone.
    ASSERT_TRUE(f.well_formed);
    EXPECT_EQ(f.text, "text\r\n");
    EXPECT_THAT(logged_lines(r.err), ElementsAre("no valid OpenPGP data found."));
}

TEST(ArmorClearsigDeathTest, ASmallUnderflowBufferIsAnInternalError)
{
    armor_context afx{};
    iobuf *inp = iobuf_temp_from("x", 1);
    // Far too small for what the filter demands of an underflow buffer, so the call has to stop
    // before it delivers any data.
    uint8_t buf[74];
    size_t len = sizeof buf;
    // The failing call runs in a child process. The buffer in this process is untouched by it and
    // still has to be closed below.
    EXPECT_DEATH(armor_filter(&afx, IOBUFCTRL_UNDERFLOW, inp, buf, &len), "this is a bug");
    iobuf_close(inp);
}

TEST(ArmorClearsigDeathTest, EveryDigestNamedNeedsRoomForItsPackets)
{
    // Eight one-pass packets and the literal header are 129 bytes: a
    // buffer below that is an internal error, never a write past its end.
    registry_guard guard({8, 9, 10, 11});
    const std::string msg = signed_message(
        "Hash: RIPEMD160,SHA1,MD5,TIGER\nHash: SHA256,SHA384,SHA512,SHA224\n", "text\n");
    for (size_t size : {size_t{128}, size_t{129}}) {
        armor_context afx{};
        iobuf *inp = iobuf_temp_from(msg.data(), msg.size());
        std::vector<uint8_t> buf(size);
        size_t len = size;
        if (size < 129) {
            EXPECT_DEATH(armor_filter(&afx, IOBUFCTRL_UNDERFLOW, inp, buf.data(), &len),
                         "this is a bug");
        } else {
            EXPECT_EQ(armor_filter(&afx, IOBUFCTRL_UNDERFLOW, inp, buf.data(), &len), 0);
            EXPECT_EQ(len, 129u);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + 120, 9), literal_head);
            armor_filter(&afx, IOBUFCTRL_FREE, inp, nullptr, &len);
        }
        iobuf_close(inp);
    }
}

} // namespace
