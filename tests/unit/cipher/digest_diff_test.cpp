// Differential test against Python's hashlib: every length from 0 to 300
// bytes of seeded random data, written in random pieces through
// md_write/md_putbyte, with a handle copied mid-stream and digests taken
// from the running handle. Set SRLM_TEST_SEED to repeat a run.
#include "digest_vectors.h"

#include "cipher/md.h"
#include "cipher/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <unistd.h>

using namespace digest_test;

namespace
{

// Three times RIPEMD-160's, SHA-1's and MD5's 64-byte block and more, so that pieces can start and
// end at many places within and across blocks.
constexpr size_t MAX_LEN = 300;
const int ALGOS[3] = {DIGEST_ALGO_MD5, DIGEST_ALGO_SHA1, DIGEST_ALGO_RMD160};

// A value in the environment is read as decimal. Text that does not start with a number makes
// strtoul return 0, so it selects seed 0, not a random one. The seed is printed before it is used,
// so it is in the output even if the run stops early.
uint32_t test_seed()
{
    const char *s = std::getenv("SRLM_TEST_SEED");
    uint32_t seed =
        s ? static_cast<uint32_t>(std::strtoul(s, nullptr, 10)) : std::random_device{}();
    std::printf("digest differential test: SRLM_TEST_SEED=%u\n", seed);
    testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// oracle[len][i]: hashlib's digest of the first len bytes for ALGOS[i].
std::vector<std::vector<std::string>> hashlib_oracle(const std::string &data)
{
    // mkstemp replaces the X's in place, so this must be a writable array; the finished name is
    // then pasted into the command.
    char path[] = "/tmp/srlm-digest-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // Single quotes carry the script through the shell unchanged, so it may hold double quotes and
    // newlines but no single quote. It prints one line for each prefix length from 0 to the full
    // size, in the algorithm order of ALGOS, which makes output line n the row oracle[n].
    std::string cmd = std::string("/usr/bin/python3 -c '") +
                      "import hashlib,sys\n"
                      "d=open(sys.argv[1],\"rb\").read()\n"
                      "for n in range(len(d)+1):\n"
                      " print(*[hashlib.new(a,d[:n]).hexdigest() for a in "
                      "(\"md5\",\"sha1\",\"ripemd160\")])\n' " +
                      path;
    std::FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::vector<std::vector<std::string>> oracle;
    char line[512];
    // A failed EXPECT does not leave the function, hence the test of p. A line holds 32 + 40 + 40
    // hex digits, two spaces and a newline, 115 characters, and fits the buffer.
    while (p && std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::vector<std::string> row(3);
        in >> row[0] >> row[1] >> row[2];
        oracle.push_back(row);
    }
    if (p) {
        EXPECT_EQ(pclose(p), 0);
    }
    unlink(path);
    // A short oracle is still returned; the tests assert its size before they index it.
    EXPECT_EQ(oracle.size(), data.size() + 1) << "hashlib oracle failed";
    return oracle;
}

// Feeds data[from, to) in random pieces: single bytes, writes of random
// length, and empty flushes.
void feed(md_handle md, const std::string &data, size_t from, size_t to, std::mt19937 &rng)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
    while (from < to) {
        switch (rng() % 4) {
        case 0:
        case 1: md_putbyte(md, p[from++]); break;
        case 2: {
            // The range includes both 0 and everything left: with 5 bytes to go, n is 0 to 5. An
            // empty piece does not advance, and the loop simply draws again.
            size_t n = rng() % (to - from + 1);
            md_write(md, p + from, n);
            from += n;
            break;
        }
        default: md_write(md, nullptr, 0); break;
        }
    }
}

class DigestDiff : public testing::Test
{
  protected:
    // Python runs once for the whole suite; both tests then share the data and the oracle and only
    // read them.
    static void SetUpTestSuite()
    {
        seed_ = test_seed();
        std::mt19937 rng(seed_);
        data_.resize(MAX_LEN);
        for (auto &c : data_)
            c = static_cast<char>(rng());
        oracle_ = hashlib_oracle(data_);
    }
    static uint32_t seed_;
    static std::string data_;
    static std::vector<std::vector<std::string>> oracle_;
};
uint32_t DigestDiff::seed_;
std::string DigestDiff::data_;
std::vector<std::vector<std::string>> DigestDiff::oracle_;

TEST_F(DigestDiff, DirectWithRandomPieces)
{
    ASSERT_EQ(oracle_.size(), MAX_LEN + 1);
    // Each test seeds its own generator from seed_ plus a different number, so its pieces stay the
    // same when it is run alone.
    std::mt19937 rng(seed_ + 1);
    int saved = sha1_current_impl();
    for (int impl : sha1_impls()) {
        ASSERT_EQ(sha1_select_impl(impl), 0);
        for (int i = 0; i < 3; i++) {
            Algo a = builtin_algo(ALGOS[i]);
            for (size_t len = 0; len <= MAX_LEN; len++) {
                std::string msg = data_.substr(0, len);
                std::vector<size_t> cuts;
                for (size_t left = len; left;) {
                    // Pieces are 0 to 129 bytes long, enough to span two block boundaries, and
                    // never longer than the rest: with 5 bytes left the draw is 0 to 5.
                    // Zero-length cuts stay in the list and become empty writes.
                    size_t c = rng() % (left < 130 ? left + 1 : 130);
                    cuts.push_back(c);
                    left -= c;
                }
                ASSERT_EQ(direct_digest(a, msg, cuts), oracle_[len][i])
                    << a.name << " len " << len << " " << sha1_impl_name(impl) << " seed " << seed_;
            }
        }
    }
    sha1_select_impl(saved);
}

TEST_F(DigestDiff, HandlesWithDupAndRunningDigest)
{
    ASSERT_EQ(oracle_.size(), MAX_LEN + 1);
    std::mt19937 rng(seed_ + 2);
    int saved = sha1_current_impl();
    for (int impl : sha1_impls()) {
        ASSERT_EQ(sha1_select_impl(impl), 0);
        for (size_t len = 0; len <= MAX_LEN; len++) {
            SCOPED_TRACE("len " + std::to_string(len) + " " + sha1_impl_name(impl) + " seed " +
                         std::to_string(seed_));
            int secure = static_cast<int>(rng() % 2);
            md_handle md = md_new(0, secure);
            for (int algo : ALGOS)
                md_enable(md, algo);

            // Both points lie in 0 to len and are put in order: draws of 7 and 3 give peek 3 and
            // fork 7. They may coincide or fall on either end, so a digest of nothing and a copy
            // with nothing left to write also occur.
            size_t peek = rng() % (len + 1), fork = rng() % (len + 1);
            if (peek > fork) std::swap(peek, fork);
            feed(md, data_, 0, peek, rng);
            for (int i = 0; i < 3; i++) {
                unsigned char out[20];
                int n = md_digest(md, ALGOS[i], out, sizeof out);
                ASSERT_EQ(n, i == 0 ? 16 : 20);
                // The snapshot must match the prefix written so far. The final comparison, at the
                // full length, then shows that taking it did not disturb the running state.
                EXPECT_EQ(hex(out, static_cast<size_t>(n), true), oracle_[peek][i]) << "md_digest";
            }
            feed(md, data_, peek, fork, rng);
            md_handle copy = md_dup(md);
            // Source and copy take the rest in different pieces.
            feed(md, data_, fork, len, rng);
            feed(copy, data_, fork, len, rng);
            md_finish(md);
            md_finish(copy);
            for (int i = 0; i < 3; i++) {
                size_t dlen = i == 0 ? 16 : 20;
                EXPECT_EQ(hex(md_read(md, ALGOS[i]), dlen, true), oracle_[len][i]) << ALGOS[i];
                EXPECT_EQ(hex(md_read(copy, ALGOS[i]), dlen, true), oracle_[len][i]) << ALGOS[i];
            }
            md_release(md);
            md_release(copy);
            // EXPECT failures do not stop the loop, so the test leaves at the first bad length,
            // after releasing both handles.
            if (HasFailure()) return;
        }
    }
    sha1_select_impl(saved);
}

} // namespace
