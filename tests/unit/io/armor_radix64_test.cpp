// Radix-64 groups and CRC-24 against published vectors and against the
// checksums that an independent implementation (sq) wrote into the armor
// fixtures of tests/data/armor (see make-fixtures.sh there).
#include "io/radix64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

std::string read_data(const std::string &name)
{
    std::ifstream in(std::string(SRLM_TEST_DATA) + "/armor/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const unsigned char *bytes(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// The checksum line of an armored text ("=" and four characters), decoded
// without the code under test.
uint32_t checksum_of(const std::string &armor)
{
    size_t pos = armor.find("\n=");
    EXPECT_NE(pos, std::string::npos);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const char *p = std::strchr(radix64_alphabet, armor[pos + 2 + i]);
        EXPECT_NE(p, nullptr);
        v = (v << 6) | static_cast<uint32_t>(p - radix64_alphabet);
    }
    return v;
}

// Bit by bit, straight from the definition: the reference for the table
// method.
uint32_t crc24_bitwise(const unsigned char *p, size_t n)
{
    uint32_t crc = CRC24_INIT;
    while (n--) {
        crc ^= uint32_t(*p++) << 16;
        for (int i = 0; i < 8; i++) {
            crc <<= 1;
            if (crc & 0x1000000) crc ^= CRC24_POLY;
        }
    }
    return crc & 0xFFFFFF;
}

TEST(ArmorRadix64, AlphabetAndDecodingTable)
{
    ASSERT_EQ(std::strlen(radix64_alphabet), 64u);
    for (int c = 0; c < 256; c++) {
        const char *p = c ? std::strchr(radix64_alphabet, c) : nullptr;
        unsigned char want = p ? static_cast<unsigned char>(p - radix64_alphabet) : 0xFF;
        EXPECT_EQ(radix64_asctobin[c], want) << c;
    }
}

// RFC 4648, section 10, the inputs made of whole groups.
TEST(ArmorRadix64, EncodeAndDecodeWholeGroups)
{
    const struct {
        const char *bin;
        size_t n;
        const char *text;
    } cases[] = {
        {"", 0, ""},
        {"foo", 3, "Zm9v"},
        {"foobar", 6, "Zm9vYmFy"},
        {"\xff\xff\xff", 3, "////"},
        {"\xfb\xef\xbe", 3, "++++"},
        {"\0\0\0", 3, "AAAA"},
    };
    for (const auto &c : cases) {
        size_t n = c.n;
        std::string out(n / 3 * 4, '?');
        radix64_encode_groups(out.data(), reinterpret_cast<const unsigned char *>(c.bin), n / 3);
        EXPECT_EQ(out, c.text);
        std::vector<unsigned char> back(n + 1, 0xAA);
        size_t used = radix64_decode_groups(
            back.data(), reinterpret_cast<const unsigned char *>(c.text), std::strlen(c.text));
        EXPECT_EQ(used, std::strlen(c.text));
        EXPECT_EQ(0, std::memcmp(back.data(), c.bin, n));
        EXPECT_EQ(back[n], 0xAA) << "wrote past the groups";
    }
}

// Against a plain coder written from the definition, for every group count
// up to 200 (the fast path takes four groups at a time and needs 16 bytes
// to load).
TEST(ArmorRadix64, EncodeMatchesTheDefinitionForAnyGroupCount)
{
    std::vector<unsigned char> in(600);
    uint32_t x = 99;
    for (auto &c : in)
        c = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    for (size_t ngroups = 0; ngroups <= 200; ngroups++) {
        std::string want;
        for (size_t g = 0; g < ngroups; g++) {
            uint32_t v =
                (uint32_t(in[3 * g]) << 16) | (uint32_t(in[3 * g + 1]) << 8) | in[3 * g + 2];
            for (int shift = 18; shift >= 0; shift -= 6)
                want += radix64_alphabet[(v >> shift) & 63];
        }
        std::string out(ngroups * 4 + 1, '#');
        radix64_encode_groups(out.data(), in.data(), ngroups);
        ASSERT_EQ(out.substr(0, ngroups * 4), want) << ngroups;
        ASSERT_EQ(out.back(), '#') << "wrote past the groups: " << ngroups;
    }
}

// Against the decoding table, over runs of every length up to 100 with a
// character outside the alphabet (or none) at every position: the fast path
// takes sixteen characters at a time.
TEST(ArmorRadix64, DecodeMatchesTheTableForAnyRunAndStop)
{
    std::string text;
    uint32_t x = 7;
    for (int i = 0; i < 100; i++)
        text += radix64_alphabet[(x = x * 1103515245 + 12345) >> 26];
    const unsigned char stoppers[] = {'=', '\n', ' ', '-', 0x80, 0xC3, 0, '@', '[', '`', '{'};
    for (size_t n = 0; n <= text.size(); n++)
        for (size_t bad = 0; bad <= n; bad++)
            for (unsigned char stop : stoppers) {
                std::string t = text.substr(0, n);
                if (bad < n) t[bad] = static_cast<char>(stop);
                size_t groups = (bad < n ? bad : n) / 4;
                std::vector<unsigned char> want(groups * 3);
                for (size_t g = 0; g < groups; g++) {
                    uint32_t v = 0;
                    for (int k = 0; k < 4; k++)
                        v = (v << 6) | radix64_asctobin[static_cast<uint8_t>(t[4 * g + k])];
                    want[3 * g] = static_cast<unsigned char>(v >> 16);
                    want[3 * g + 1] = static_cast<unsigned char>(v >> 8);
                    want[3 * g + 2] = static_cast<unsigned char>(v);
                }
                std::vector<unsigned char> out(n + 1, 0xEE);
                size_t used = radix64_decode_groups(
                    out.data(), reinterpret_cast<const unsigned char *>(t.data()), n);
                ASSERT_EQ(used, groups * 4) << n << " " << bad;
                ASSERT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + groups * 3), want)
                    << n << " " << bad;
                ASSERT_EQ(out[groups * 3], 0xEE) << "wrote past the groups " << n << " " << bad;
                if (bad == n) break; // no stopper to vary
            }
}

TEST(ArmorRadix64, DecodeStopsBeforeAGroupItCannotTake)
{
    const struct {
        const char *text;
        size_t used;
    } cases[] = {
        {"Zm9vYmFy", 8},   {"Zm9vYmF", 4},     {"Zm9vYm=y", 4},
        {"Zm9v\nYmFy", 4}, {"Zm9 vYmFy", 0},   {"Zm9vYmFy==", 8},
        {"-m9v", 0},       {"Zm9vYmF\xc3", 4}, {"Zm9vYmFyZg==", 8},
    };
    for (const auto &c : cases) {
        unsigned char out[16];
        EXPECT_EQ(radix64_decode_groups(out, reinterpret_cast<const unsigned char *>(c.text),
                                        std::strlen(c.text)),
                  c.used)
            << c.text;
    }
}

TEST(ArmorCrc24, MatchesTheChecksumsWrittenBySq)
{
    for (int n : {1, 2, 3, 4, 47, 48, 49, 100, 1000}) {
        std::string bin = read_data("data-" + std::to_string(n) + ".bin");
        std::string asc = read_data("data-" + std::to_string(n) + ".sq.asc");
        ASSERT_EQ(bin.size(), static_cast<size_t>(n));
        EXPECT_EQ(crc24_update(CRC24_INIT, bytes(bin), bin.size()), checksum_of(asc)) << n;
    }
    // a key armored by another implementation, with CR LF line ends
    std::string key = read_data("ivan.pub.pgp");
    EXPECT_EQ(crc24_update(CRC24_INIT, bytes(key), key.size()),
              checksum_of(read_data("ivan.pub.asc")));
    // "abc" armored by sq gives the checksum line "=uhx7"
    EXPECT_EQ(crc24_update(CRC24_INIT, reinterpret_cast<const unsigned char *>("abc"), 3),
              checksum_of("x\n=uhx7\n"));
}

TEST(ArmorCrc24, FastMethodsEqualTheDefinition)
{
    // every length up to 300 at every start offset within 16 bytes (the
    // folding path takes 16 bytes at a time and starts at 64), and some
    // large ones, from several starting registers
    std::vector<unsigned char> buf(70000);
    uint32_t x = 12345;
    for (auto &c : buf)
        c = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 16);
    for (size_t off = 0; off < 16; off++)
        for (size_t n = 0; n <= 300; n++) {
            const unsigned char *p = buf.data() + off;
            uint32_t want = crc24_bitwise(p, n);
            ASSERT_EQ(crc24_update(CRC24_INIT, p, n), want) << off << " " << n;
            ASSERT_EQ(crc24_update_by_table(CRC24_INIT, p, n), want) << off << " " << n;
        }
    for (size_t n : {4096ul, 65536ul, 69999ul}) {
        uint32_t want = crc24_bitwise(buf.data(), n);
        EXPECT_EQ(crc24_update(CRC24_INIT, buf.data(), n), want) << n;
        EXPECT_EQ(crc24_update_by_table(CRC24_INIT, buf.data(), n), want) << n;
        // a running CRC continued from any register value
        uint32_t mid = crc24_update(CRC24_INIT, buf.data(), 1000);
        EXPECT_EQ(crc24_update(mid, buf.data() + 1000, n - 1000), want) << n;
    }
}

TEST(ArmorCrc24, TableMethodEqualsTheDefinitionAtEverySplit)
{
    std::string bin = read_data("data-1000.bin");
    const unsigned char *p = bytes(bin);
    for (size_t n : {0ul, 1ul, 7ul, 8ul, 9ul, 15ul, 16ul, 17ul, 63ul, 64ul, 65ul, 1000ul}) {
        uint32_t whole = crc24_update(CRC24_INIT, p, n);
        EXPECT_EQ(whole, crc24_bitwise(p, n)) << n;
        for (size_t cut = 0; cut <= n; cut++)
            ASSERT_EQ(crc24_update(crc24_update(CRC24_INIT, p, cut), p + cut, n - cut), whole)
                << n << " split at " << cut;
    }
    EXPECT_EQ(crc24_update(CRC24_INIT, p, 0), CRC24_INIT);
}

} // namespace
