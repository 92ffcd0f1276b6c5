// Known-answer tests of MD5, SHA-1 and RIPEMD-160: every published vector
// one-shot, byte by byte, split at every offset (also continuing in a copied
// context), in pieces around the block size, and through the registry.
#include "digest_vectors.h"

#include "cipher/md.h"
#include "cipher/md5.h"
#include "cipher/rmd160.h"
#include "cipher/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace digest_test;

namespace
{

std::string handle_digest(int algo, const std::string &data, bool bytewise, int secure)
{
    md_handle md = md_new(algo, secure);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
    if (bytewise)
        for (size_t i = 0; i < data.size(); i++)
            md_putbyte(md, p[i]);
    else
        md_write(md, p, data.size());
    md_finish(md);
    std::string h = hex(md_read(md, algo), static_cast<size_t>(md_get_length(algo)), true);
    md_release(md);
    return h;
}

// Runs `body` once per compression function for SHA-1, once for the others.
template <typename F> void for_each_impl(const Vector &v, F body)
{
    if (v.algo != "SHA1") {
        body("");
        return;
    }
    int saved = sha1_current_impl();
    for (int impl : sha1_impls()) {
        ASSERT_EQ(sha1_select_impl(impl), 0);
        body(sha1_impl_name(impl));
    }
    sha1_select_impl(saved);
}

TEST(DigestKat, VectorFileIsComplete)
{
    auto vs = load_vectors();
    int count[4] = {};
    for (const auto &v : vs)
        count[algo_id(v.algo)]++;
    EXPECT_EQ(count[0], 0);
    EXPECT_EQ(count[1], 8); // RFC 1321 suite and one million "a"
    EXPECT_EQ(count[2], 5);
    EXPECT_EQ(count[3], 9);
}

TEST(DigestKat, OneShotAndBytewise)
{
    for (const auto &v : load_vectors()) {
        Algo a = builtin_algo(algo_id(v.algo));
        for_each_impl(v, [&](const char *impl) {
            SCOPED_TRACE(v.what + " " + impl);
            EXPECT_EQ(direct_digest(a, v.in), v.out);
            std::vector<size_t> ones(v.in.size(), 1);
            EXPECT_EQ(direct_digest(a, v.in, ones), v.out);
        });
    }
}

TEST(DigestKat, PiecesAroundTheBlockSize)
{
    const std::vector<std::vector<size_t>> patterns = {
        {63, 1, 64, 65}, {64, 64, 0, 64}, {1, 127, 129}, {55, 9, 56}, {128, 1, 63},
    };
    for (const auto &v : load_vectors()) {
        Algo a = builtin_algo(algo_id(v.algo));
        for_each_impl(v, [&](const char *impl) {
            for (const auto &pat : patterns) {
                // Repeat the pattern over the whole message.
                std::vector<size_t> cuts;
                size_t total = 0;
                while (total < v.in.size())
                    for (size_t c : pat) {
                        cuts.push_back(c);
                        total += c;
                    }
                SCOPED_TRACE(v.what + " " + impl + " pattern " + std::to_string(pat[0]));
                EXPECT_EQ(direct_digest(a, v.in, cuts), v.out);
            }
        });
    }
}

TEST(DigestKat, SplitAtEveryOffsetWithCopiedContext)
{
    for (const auto &v : load_vectors()) {
        if (v.in.size() > 1000) continue;
        Algo a = builtin_algo(algo_id(v.algo));
        for_each_impl(v, [&](const char *impl) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(v.in.data());
            for (size_t k = 0; k <= v.in.size(); k++) {
                SCOPED_TRACE(v.what + " " + impl + " split at " + std::to_string(k));
                EXPECT_EQ(direct_digest(a, v.in, {k}), v.out);
                // A context is a plain record: a copy carries on the computation.
                std::vector<unsigned char> ctx(a.ctx_size), copy(a.ctx_size);
                a.init(ctx.data());
                a.write(ctx.data(), p, k);
                copy = ctx;
                a.write(ctx.data(), p + k, v.in.size() - k); // the original goes on too
                a.write(copy.data(), p + k, v.in.size() - k);
                a.finish(copy.data());
                a.finish(ctx.data());
                EXPECT_EQ(hex(a.read(copy.data()), a.digest_len, true), v.out);
                EXPECT_EQ(hex(a.read(ctx.data()), a.digest_len, true), v.out);
            }
        });
    }
}

TEST(DigestKat, ThroughTheRegistry)
{
    for (const auto &v : load_vectors()) {
        int id = algo_id(v.algo);
        EXPECT_EQ(digest_name_to_id(v.algo.c_str()), id);
        for_each_impl(v, [&](const char *impl) {
            SCOPED_TRACE(v.what + " " + impl);
            EXPECT_EQ(handle_digest(id, v.in, false, 0), v.out);
            EXPECT_EQ(handle_digest(id, v.in, true, 0), v.out);
            EXPECT_EQ(handle_digest(id, v.in, true, 1), v.out);
        });
    }
}

TEST(DigestKat, Rmd160Hash)
{
    for (const auto &v : load_vectors()) {
        if (v.algo != "RIPEMD160") continue;
        unsigned char out[20];
        std::memset(out, 0xAA, sizeof out);
        rmd160_hash(out, reinterpret_cast<const unsigned char *>(v.in.data()), v.in.size());
        EXPECT_EQ(hex(out, 20, true), v.out) << v.what;
    }
}

// The bare compression step over a message padded by hand gives the
// published digest: one block for "abc", two for the 56-byte message (the
// chaining state carries over from the first step to the second).
TEST(DigestKat, Rmd160MixOnPaddedBlocks)
{
    struct Case {
        std::string msg;
        const char *digest; // published RIPEMD-160 values
    } cases[] = {
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    };
    for (const auto &c : cases) {
        size_t nblocks = c.msg.size() < 56 ? 1 : 2;
        std::vector<unsigned char> padded(64 * nblocks, 0);
        std::memcpy(padded.data(), c.msg.data(), c.msg.size());
        padded[c.msg.size()] = 0x80;
        uint64_t bits = c.msg.size() * 8;
        for (int i = 0; i < 8; i++)
            padded[padded.size() - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));

        rmd160_state st;
        rmd160_init(&st);
        unsigned char block[64];
        for (size_t b = 0; b < nblocks; b++) {
            std::memcpy(block, padded.data() + 64 * b, 64);
            rmd160_mix(&st, block);
        }
        EXPECT_EQ(hex(block, 20, true), c.digest) << c.msg;
        // The bytes after the first 20 are left as they were.
        EXPECT_EQ(std::memcmp(block + 20, padded.data() + 64 * (nblocks - 1) + 20, 44), 0);
    }
}

} // namespace

namespace
{

// /proc/cpuinfo is an independent witness of the processor's SHA support.
TEST(Sha1Impl, ChoiceFollowsTheProcessor)
{
    std::FILE *f = std::fopen("/proc/cpuinfo", "r");
    if (!f) GTEST_SKIP() << "no /proc/cpuinfo";
    bool sha_ni = false;
    char line[8192];
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, "flags", 5) && std::strstr(line, " sha_ni")) sha_ni = true;
    std::fclose(f);

    int saved = sha1_current_impl();
    EXPECT_EQ(sha1_select_impl(SHA1_IMPL_SHANI), sha_ni ? 0 : -1);
    EXPECT_EQ(sha1_select_impl(SHA1_IMPL_AUTO), 0);
    EXPECT_EQ(sha1_current_impl(), sha_ni ? SHA1_IMPL_SHANI : SHA1_IMPL_PORTABLE);
    EXPECT_EQ(sha1_select_impl(SHA1_IMPL_PORTABLE), 0);
    EXPECT_EQ(sha1_current_impl(), SHA1_IMPL_PORTABLE);
    EXPECT_EQ(sha1_select_impl(7), -1);
    EXPECT_EQ(sha1_current_impl(), SHA1_IMPL_PORTABLE);
    sha1_select_impl(saved);
}

} // namespace

namespace
{

// Long inputs: the counters carry into their high words, and the length
// that finish appends is the full one. The expected digest is made by
// appending the padding by hand to a copy of the context and compressing.
template <typename State> void check_long_count(int algo, bool be)
{
    Algo a = builtin_algo(algo);
    State ctx;
    a.init(&ctx);
    ctx.blocks = 0xFFFFFFFF;
    std::string block(64, 'a');
    a.write(&ctx, reinterpret_cast<const unsigned char *>(block.data()), 64);
    a.write(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
    EXPECT_EQ(ctx.blocks, 0u);
    EXPECT_EQ(ctx.blocks_hi, 1u);

    State manual = ctx;
    a.finish(&ctx);

    uint64_t bits = ((uint64_t{1} << 32) * 64 + 3) * 8;
    unsigned char pad[61] = {0x80};
    for (int i = 0; i < 8; i++)
        pad[53 + i] = static_cast<unsigned char>(bits >> (be ? 56 - 8 * i : 8 * i));
    a.write(&manual, pad, sizeof pad);
    a.write(&manual, nullptr, 0); // compresses the full buffer
    EXPECT_EQ(manual.used, 0);
    uint32_t h[5] = {manual.h0, manual.h1, manual.h2, manual.h3, manual.h4};
    unsigned char want[20];
    for (int i = 0; i < 20; i++)
        want[i] = static_cast<unsigned char>(h[i / 4] >> (be ? 24 - 8 * (i % 4) : 8 * (i % 4)));
    EXPECT_EQ(hex(a.read(&ctx), 20, true), hex(want, 20, true)) << a.name;
}

TEST(DigestCounters, Sha1AndRmd160CountPast2To32Blocks)
{
    check_long_count<sha1_state>(DIGEST_ALGO_SHA1, true);
    check_long_count<rmd160_state>(DIGEST_ALGO_RMD160, false);
}

TEST(DigestCounters, Md5CountsPast2To32Bytes)
{
    Algo a = builtin_algo(DIGEST_ALGO_MD5);
    md5_state ctx;
    a.init(&ctx);
    ctx.bytes_done[0] = 0xFFFFFFC0;
    std::string data(128 + 5, 'q'); // two blocks compressed, 5 bytes buffered
    a.write(&ctx, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    EXPECT_EQ(ctx.bytes_done[1], 1u);
    EXPECT_EQ(ctx.bytes_done[0], 0x40u);
    EXPECT_EQ(ctx.used, 5u);

    md5_state manual = ctx;
    a.finish(&ctx);
    uint64_t bits = ((uint64_t{1} << 32) + 0x40 + 5) * 8;
    unsigned char pad[59] = {0x80};
    for (int i = 0; i < 8; i++)
        pad[51 + i] = static_cast<unsigned char>(bits >> (8 * i));
    a.write(&manual, pad, sizeof pad); // 64 bytes buffered: MD5 keeps them
    EXPECT_EQ(manual.used, 64u);
    // Compress the buffered block by pushing one more byte through.
    unsigned char one = 0;
    a.write(&manual, &one, 1);
    uint32_t h[4] = {manual.A, manual.B, manual.C, manual.D};
    unsigned char want[16];
    for (int i = 0; i < 16; i++)
        want[i] = static_cast<unsigned char>(h[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(hex(a.read(&ctx), 16, true), hex(want, 16, true));
}

} // namespace
