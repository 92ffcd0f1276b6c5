// Key schedules, the pool's mixing state and gathered entropy must not stay
// behind on the stack once the function that made them has returned.
//
// The functions under test are called through a noinline wrapper; then a
// second noinline function at the same call depth reads the stack area
// those calls used (an uninitialised array, which is the point: it holds
// what the previous frames left) and looks for a run of the secret words.
// A wipe that the compiler has dropped as a dead store shows up as a hit.
// Each path runs once on other data first: the dynamic linker, resolving a
// library function on its first call, saves the vector registers on the
// stack, and those may hold anything the path had in them.
#include "cipher/cipher.h"
#include "cipher/dynload.h"
#include "cipher/md.h"
#include "cipher/random.h"
#include "cipher/rndlinux.h"
#include "cipher/sha1.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t SCAN_WORDS = 8192;

// How often the run words[0 .. n-1] stands in the stack area below the
// caller.
__attribute__((noinline)) int leftovers(const uint32_t *words, size_t n)
{
    uint32_t area[SCAN_WORDS];
    // The empty statement stands for whatever wrote the area before: the
    // compiler must take its contents as they are.
    asm volatile("" : : "r"(area) : "memory");
    int hits = 0;
    for (size_t i = 0; i + n <= SCAN_WORDS; i++) {
        size_t j = 0;
        while (j < n && area[i + j] == words[j])
            j++;
        if (j == n) hits++;
    }
    return hits;
}

__attribute__((noinline)) int setkey_through(cipher_handle h, const unsigned char *key, unsigned n)
{
    return cipher_setkey(h, key, n);
}

// A key whose bytes are all odd, so that the key with its parity bits
// cleared differs from the key itself.
std::vector<unsigned char> test_key(size_t n, unsigned seed)
{
    std::vector<unsigned char> key(n);
    for (size_t i = 0; i < n; i++)
        key[i] = static_cast<unsigned char>((seed + 37 * i) | 1);
    return key;
}

TEST(StackWipe, KeySchedules)
{
    struct Case {
        int algo;
        unsigned keylen;
        size_t offset; // words of the schedule to look for, from here
    } cases[] = {
        {CIPHER_ALGO_CAST5, 16, 0},  // the masking keys
        {CIPHER_ALGO_3DES, 24, 0},   // the first key's round keys
        {CIPHER_ALGO_3DES, 24, 64},  // the third's
        {CIPHER_ALGO_3DES, 24, 128}, // the second's, in decryption order
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> key = test_key(c.keylen, static_cast<unsigned>(c.algo * 7));
        cipher_handle h = cipher_open(c.algo, MODE_CFB, 1);
        ASSERT_EQ(setkey_through(h, test_key(c.keylen, 99).data(), c.keylen), 0);
        ASSERT_EQ(setkey_through(h, key.data(), c.keylen), 0) << c.algo;
        uint32_t words[4];
        std::memcpy(words, reinterpret_cast<uint32_t *>(h->ctx) + c.offset, sizeof words);
        EXPECT_EQ(leftovers(words, 4), 0) << "cipher " << c.algo << " at word " << c.offset;
        cipher_close(h);
    }
}

TEST(StackWipe, WeakKeyTestAndSboxCheck)
{
    // The weak-key test of 3DES compares the key with its parity bits
    // cleared; the Blowfish check sorts each S-box.
    std::vector<unsigned char> key = test_key(24, 5);
    cipher_handle h = cipher_open(CIPHER_ALGO_3DES, MODE_CFB, 1);
    ASSERT_EQ(setkey_through(h, test_key(24, 99).data(), 24), 0);
    ASSERT_EQ(setkey_through(h, key.data(), 24), 0);
    uint32_t cleared[2];
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<unsigned char>(key[16 + i] & 0xfe);
    std::memcpy(cleared, bytes, 8);
    EXPECT_EQ(leftovers(cleared, 2), 0);
    cipher_close(h);

    key = test_key(16, 9);
    h = cipher_open(CIPHER_ALGO_BLOWFISH, MODE_CFB, 1);
    ASSERT_EQ(setkey_through(h, test_key(16, 99).data(), 16), 0);
    ASSERT_EQ(setkey_through(h, key.data(), 16), 0);
    // The last S-box, sorted as the check sorts it.
    const uint32_t *s3 = reinterpret_cast<uint32_t *>(h->ctx) + 3 * 256;
    std::vector<uint32_t> sorted(s3, s3 + 256);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(leftovers(sorted.data() + 100, 4), 0);
    cipher_close(h);
}

std::vector<unsigned char> gathered;

void collect(const void *buffer, size_t length, int)
{
    const unsigned char *p = static_cast<const unsigned char *>(buffer);
    gathered.insert(gathered.end(), p, p + length);
}

__attribute__((noinline)) int gather_through(random_gather_func gather, size_t n)
{
    return gather(collect, 3, n, 2);
}

TEST(StackWipe, GatheredEntropy)
{
    rndlinux_register();
    auto gather = reinterpret_cast<random_gather_func>(find_gather_random());
    ASSERT_NE(gather, nullptr);
    ASSERT_EQ(gather_through(gather, 200), 0);
    gathered.clear();
    ASSERT_EQ(gather_through(gather, 200), 0);
    ASSERT_EQ(gathered.size(), 200u);
    uint32_t words[4];
    std::memcpy(words, gathered.data() + 100, sizeof words);
    EXPECT_EQ(leftovers(words, 4), 0);
}

__attribute__((noinline)) void read_through(unsigned char *out, size_t n, int level)
{
    unsigned char *p = random_bits(n * 8, level, 1);
    std::memcpy(out, p, n);
    m_free(p);
}

TEST(StackWipe, PoolMixingState)
{
    // After a level-0 read the output pool stays as the last mix left it;
    // that mix ended with the state that made its last 20-byte block.
    unsigned char out[16];
    read_through(out, sizeof out, 0);
    read_through(out, sizeof out, 0);
    random_test_view v = random_test_peek();
    uint32_t words[5];
    std::memcpy(words, v.output_pool + 580, sizeof words);
    EXPECT_EQ(leftovers(words, 5), 0);
}

TEST(StackWipe, ReadBytesInThePoolMix)
{
    // The last compression of a mix takes the pool's first 44 bytes, which
    // a read from position 0 has just handed out.
    random_test_reset(nullptr, nullptr);
    unsigned char out[16];
    read_through(out, sizeof out, 1);
    read_through(out, sizeof out, 1);
    uint32_t words[4];
    std::memcpy(words, out, sizeof words);
    EXPECT_EQ(leftovers(words, 4), 0);
    random_test_reset(nullptr, nullptr);
}

__attribute__((noinline)) void hash_through(int algo, const unsigned char *p, size_t n)
{
    md_handle h = md_new(algo, 1);
    md_write(h, p, n);
    md_finish(h);
    md_release(h);
}

uint32_t be32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Hashes a 100-byte secret (a passphrase, say) with a secure handle and
// counts what of it is left on the stack. Its last 36 bytes share the final
// block with the padding, so the words of that block are the secret's:
// looked for as MD5 and RIPEMD-160 load them (little-endian), as SHA-1 does
// (big-endian), and as SHA-1's last schedule words, from which the block
// can be worked back.
int digest_leftovers(int algo, unsigned seed)
{
    unsigned char secret[100];
    for (size_t i = 0; i < sizeof secret; i++)
        secret[i] = static_cast<unsigned char>(i * seed + 5);
    hash_through(algo, secret, sizeof secret);

    unsigned char last[64] = {0};
    std::memcpy(last, secret + 64, 36);
    last[36] = 0x80;
    uint32_t le[9], be[9], w[80];
    for (int i = 0; i < 9; i++) {
        std::memcpy(&le[i], last + 4 * i, 4);
        be[i] = be32(last + 4 * i);
    }
    for (int t = 0; t < 16; t++)
        w[t] = be32(last + 4 * t);
    uint64_t bits = 8 * sizeof secret;
    w[14] = static_cast<uint32_t>(bits >> 32);
    w[15] = static_cast<uint32_t>(bits);
    for (int t = 16; t < 80; t++)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    int hits = leftovers(w + 68, 4) + leftovers(w + 76, 4);
    for (int i = 0; i + 4 <= 9; i++)
        hits += leftovers(le + i, 4) + leftovers(be + i, 4);
    return hits;
}

TEST(StackWipe, MessageWordsOfASecureDigest)
{
    struct Case {
        int algo, sha1_impl;
    } cases[] = {{1, 0}, {3, 0}, {2, SHA1_IMPL_PORTABLE}, {2, SHA1_IMPL_AUTO}};
    for (const Case &c : cases) {
        if (c.sha1_impl) {
            ASSERT_EQ(sha1_select_impl(c.sha1_impl), 0);
        }
        digest_leftovers(c.algo, 11);
        EXPECT_EQ(digest_leftovers(c.algo, 73), 0) << "algorithm " << c.algo;
    }
    sha1_select_impl(SHA1_IMPL_AUTO);
}

} // namespace
