// Known answers of the block ciphers and of CFB with and without the OpenPGP
// resynchronisation, read from tests/data/cipher/{ecb,cfb}.txt (made by
// scripts/make-cipher-vectors.py with Python's cryptography as the oracle).
// Every CFB vector is run in one call, byte by byte, split at every offset,
// in seeded random pieces, in place, and decrypted back the same ways.
#include "testutil.h"

#include "cipher/cipher.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct cipher_vector {
    std::string section;
    int line;
    std::map<std::string, std::string> fields;
};

// Records of "Name = value" lines, ended by a blank line; "[NAME]" starts a
// section, "#" a comment.
std::vector<cipher_vector> load(const char *name)
{
    std::string path = std::string(SRLM_TEST_DATA) + "/cipher/" + name;
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<cipher_vector> out;
    std::string section, line;
    cipher_vector cur;
    int lineno = 0;
    auto flush = [&] {
        if (!cur.fields.empty()) out.push_back(cur);
        cur = cipher_vector{};
    };
    while (std::getline(in, line)) {
        lineno++;
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line[0] == '[') {
            flush();
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) eq = line.find(" =");
        EXPECT_NE(eq, std::string::npos) << path << ":" << lineno;
        if (eq == std::string::npos) continue;
        if (cur.fields.empty()) {
            cur.section = section;
            cur.line = lineno;
        }
        std::string value = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
        cur.fields[line.substr(0, eq)] = value;
    }
    flush();
    return out;
}

std::vector<size_t> parse_offsets(const std::string &s)
{
    std::vector<size_t> v;
    std::istringstream in(s);
    for (size_t x; in >> x;)
        v.push_back(x);
    return v;
}

cipher_handle open_keyed(int algo, int mode, const bytes &key, const bytes &iv)
{
    cipher_handle c = cipher_open(algo, mode, 1);
    int rc = cipher_setkey(c, key.data(), static_cast<unsigned>(key.size()));
    // Weak DES keys (the test tables use some) still get their schedule.
    EXPECT_TRUE(rc == 0 || rc == VEKERR_WEAK_KEY) << rc;
    cipher_setiv(c, iv.empty() ? nullptr : iv.data());
    return c;
}

TEST(CipherKat, EcbVectors)
{
    auto vs = load("ecb.txt");
    std::map<std::string, int> count;
    for (const auto &v : vs) {
        SCOPED_TRACE("ecb.txt:" + std::to_string(v.line));
        int algo = cipher_name_to_id(v.section.c_str());
        ASSERT_NE(algo, 0) << v.section;
        bytes key = unhex(v.fields.at("Key")), in = unhex(v.fields.at("In")),
              expect = unhex(v.fields.at("Out"));
        cipher_handle c = open_keyed(algo, MODE_ECB, key, {});
        bytes out(in.size());
        cipher_encrypt(c, out.data(), in.data(), in.size());
        EXPECT_EQ(hex(out), hex(expect));
        cipher_decrypt(c, out.data(), out.data(), out.size());
        EXPECT_EQ(hex(out), hex(in));
        cipher_close(c);
        count[v.section]++;
    }
    EXPECT_EQ(count["3DES"], 3 + 64 + 56 + 19 + 3);
    EXPECT_EQ(count["CAST5"], 17);
    EXPECT_EQ(count["BLOWFISH"], 33 + 24 + 1);
}

// Runs CFB over `in` in the pieces given by `cuts` (ascending offsets),
// resynchronising at every offset of `syncs`.
bytes run_cfb(int algo, int mode, const cipher_vector &v, const bytes &in, bool decrypt,
              std::vector<size_t> cuts, bool in_place)
{
    bytes key = unhex(v.fields.at("Key")), iv = unhex(v.fields.at("IV"));
    std::vector<size_t> syncs;
    if (v.fields.count("Sync")) syncs = parse_offsets(v.fields.at("Sync"));
    cuts.insert(cuts.end(), syncs.begin(), syncs.end());
    cuts.push_back(in.size());
    std::sort(cuts.begin(), cuts.end());

    cipher_handle c = open_keyed(algo, mode, key, iv);
    bytes out(in.size());
    if (in_place) out = in;
    size_t pos = 0;
    for (size_t cut : cuts) {
        if (cut > in.size()) cut = in.size();
        if (cut > pos) {
            const unsigned char *src = in_place ? out.data() + pos : in.data() + pos;
            if (decrypt)
                cipher_decrypt(c, out.data() + pos, src, cut - pos);
            else
                cipher_encrypt(c, out.data() + pos, src, cut - pos);
            pos = cut;
        }
        if (std::find(syncs.begin(), syncs.end(), cut) != syncs.end()) cipher_sync(c);
    }
    cipher_close(c);
    return out;
}

TEST(CipherKat, CfbVectorsInAnyPieces)
{
    auto vs = load("cfb.txt");
    ASSERT_EQ(vs.size(), 4u * (2 + 17));
    unsigned seed = std::random_device{}();
    std::printf("random pieces seeded with %u\n", seed);
    std::mt19937 rng(seed);
    for (const auto &v : vs) {
        SCOPED_TRACE("cfb.txt:" + std::to_string(v.line));
        int algo = cipher_name_to_id(v.section.c_str());
        ASSERT_NE(algo, 0) << v.section;
        bool sync = v.fields.count("Sync") != 0;
        int mode = sync ? MODE_CFB_SYNC : MODE_CFB;
        bytes in = unhex(v.fields.at("In")), expect = unhex(v.fields.at("Out"));

        std::vector<std::vector<size_t>> schedules;
        schedules.push_back({});
        std::vector<size_t> every;
        for (size_t i = 1; i < in.size(); i++)
            every.push_back(i);
        schedules.push_back(every);
        for (size_t split = 1; split < in.size(); split++)
            schedules.push_back({split});
        std::vector<size_t> pieces_1_3_7;
        for (size_t pos = 0, i = 0; pos < in.size(); i++) {
            pos += i % 3 == 0 ? 1 : i % 3 == 1 ? 3 : 7;
            pieces_1_3_7.push_back(pos);
        }
        schedules.push_back(pieces_1_3_7);
        for (int r = 0; r < 20; r++) {
            std::vector<size_t> cuts;
            for (size_t pos = 0; pos < in.size();) {
                pos += 1 + rng() % 19;
                cuts.push_back(pos);
            }
            schedules.push_back(cuts);
        }
        for (const auto &cuts : schedules) {
            for (bool in_place : {false, true}) {
                ASSERT_EQ(hex(run_cfb(algo, mode, v, in, false, cuts, in_place)), hex(expect))
                    << "encrypt, " << cuts.size() << " cuts, in place " << in_place;
                ASSERT_EQ(hex(run_cfb(algo, mode, v, expect, true, cuts, in_place)), hex(in))
                    << "decrypt, " << cuts.size() << " cuts, in place " << in_place;
            }
        }

        if (!sync) {
            // Every prefix gives the same prefix of ciphertext.
            for (size_t n = 0; n <= in.size(); n++) {
                bytes part(in.begin(), in.begin() + static_cast<long>(n));
                bytes got = run_cfb(algo, mode, v, part, false, {}, false);
                ASSERT_EQ(hex(got),
                          hex(bytes(expect.begin(), expect.begin() + static_cast<long>(n))))
                    << n;
            }
        } else {
            // Without the resynchronisation the ciphertext differs after the
            // first sync point that falls inside a block.
            cipher_vector plain = v;
            plain.fields.erase("Sync");
            bytes got = run_cfb(algo, MODE_CFB_SYNC, plain, in, false, {}, false);
            size_t first = parse_offsets(v.fields.at("Sync"))[0];
            EXPECT_EQ(hex(bytes(got.begin(), got.begin() + static_cast<long>(first))),
                      hex(bytes(expect.begin(), expect.begin() + static_cast<long>(first))));
            bool aligned_only = true;
            for (size_t s : parse_offsets(v.fields.at("Sync")))
                aligned_only &= s % 8 == 0;
            if (aligned_only)
                EXPECT_EQ(hex(got), hex(expect)); // nothing pending at a block boundary
            else
                EXPECT_NE(hex(got), hex(expect));
        }
    }
}

// A sync in plain CFB mode (what BLOWFISH160 gets) changes nothing.
TEST(CipherKat, SyncIgnoredInPlainCfb)
{
    for (const auto &v : load("cfb.txt")) {
        if (!v.fields.count("Sync")) continue;
        SCOPED_TRACE("cfb.txt:" + std::to_string(v.line));
        int algo = cipher_name_to_id(v.section.c_str());
        bytes in = unhex(v.fields.at("In"));
        cipher_vector plain = v;
        plain.fields.erase("Sync");
        bytes without = run_cfb(algo, MODE_CFB, plain, in, false, {}, false);
        bytes with = run_cfb(algo, MODE_CFB, v, in, false, {}, false);
        EXPECT_EQ(hex(with), hex(without));
    }
}

// RFC 2144, appendix B.2: a and b start as the same key; a million times,
// both halves of a are encrypted under b and then both halves of b under a.
TEST(CipherKat, Cast5MaintenanceTest)
{
    unsigned char a[16] = {0x01, 0x23, 0x45, 0x67, 0x12, 0x34, 0x56, 0x78,
                           0x23, 0x45, 0x67, 0x89, 0x34, 0x56, 0x78, 0x9A};
    unsigned char b[16];
    std::memcpy(b, a, 16);
    cipher_handle c = cipher_open(CIPHER_ALGO_CAST5, MODE_ECB, 1);
    for (int i = 0; i < 1000000; i++) {
        ASSERT_EQ(cipher_setkey(c, b, 16), 0);
        cipher_encrypt(c, a, a, 16);
        ASSERT_EQ(cipher_setkey(c, a, 16), 0);
        cipher_encrypt(c, b, b, 16);
    }
    cipher_close(c);
    EXPECT_EQ(hex(bytes(a, a + 16)), "EEA9D0A249FD3BA6B3436FB89D6DCA92");
    EXPECT_EQ(hex(bytes(b, b + 16)), "B2C95EB00C31AD7180AC05B8E83D696E");
}

} // namespace
