// The random pool: reads at the three levels, the balance, quick mode, the
// gatherer and fast-poll paths, the insecure fallback, and a whole sequence
// of reads against an independent model of the pool
// (tests/data/random/pool-model.txt, made by scripts/make-pool-vectors.py).
#include "testutil.h"

#include "cipher/dynload.h"
#include "cipher/random.h"
#include "cipher/rndlinux.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t POOLSIZE = 600;
constexpr size_t POOLBUF = 664; // the pool and its hashing buffer

struct gather_call {
    int requester;
    size_t length;
    int level;
    bool operator==(const gather_call &o) const
    {
        return requester == o.requester && length == o.length && level == o.level;
    }
};

std::vector<gather_call> calls;
unsigned long counter;
int gather_result;
int fast_polls;

// Delivers the bytes (7n + 1) mod 256 for n = 0, 1, 2, ... in one piece.
int test_gather(random_add_func add, int requester, size_t length, int level)
{
    calls.push_back({requester, length, level});
    if (gather_result < 0) return gather_result;
    std::vector<unsigned char> data(length);
    for (auto &b : data)
        b = static_cast<unsigned char>(7 * counter++ + 1);
    add(data.data(), data.size(), requester);
    return 0;
}

void silent_fast_poll(random_add_func, int)
{
    fast_polls++;
}

random_gather_func test_gather_lookup()
{
    return test_gather;
}
random_gather_func no_gatherer()
{
    return nullptr;
}
random_fast_poll_func silent_fast_poll_lookup()
{
    return silent_fast_poll;
}
random_fast_poll_func no_fast_poll()
{
    return nullptr;
}

// A fresh pool over the test gatherer; fast polls add nothing unless
// `timing` asks for the built-in time-of-day poll.
void fresh_pool(bool timing = false)
{
    calls.clear();
    counter = 0;
    gather_result = 0;
    fast_polls = 0;
    random_test_reset(test_gather_lookup, timing ? no_fast_poll : silent_fast_poll_lookup);
}

std::vector<unsigned char> read(size_t nbits, int level)
{
    unsigned char *p = random_bits(nbits, level, 0);
    std::vector<unsigned char> v(p, p + (nbits + 7) / 8);
    m_free(p);
    return v;
}

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

class RandomPool : public testing::Test
{
  protected:
    void TearDown() override { random_test_reset(nullptr, nullptr); }
};

TEST_F(RandomPool, SlowPollsUntilFilled)
{
    fresh_pool();
    read(128, 1);
    std::vector<gather_call> expect(5, gather_call{2, 120, 1});
    EXPECT_EQ(calls, expect);
    random_test_view v = random_test_peek();
    EXPECT_TRUE(v.filled);
    EXPECT_EQ(v.write_pos, 0u);
    EXPECT_EQ(v.read_pos, 16u);
    EXPECT_EQ(fast_polls, 1);
    calls.clear();
    read(128, 1);
    EXPECT_TRUE(calls.empty()); // filled: no more slow polls for levels 0 and 1
    EXPECT_EQ(fast_polls, 2);   // but a fast poll before every read
}

TEST_F(RandomPool, OutputPoolIsClearedAfterLevelOneAndTwo)
{
    fresh_pool();
    for (int level : {1, 2, 1, 2}) {
        read(8 * 16, level);
        ASSERT_TRUE(all_zero(random_test_peek().output_pool, POOLBUF)) << level;
    }
    // Level 0 serves weak randomness and leaves its output pool as it is.
    read(8 * 16, 0);
    EXPECT_FALSE(all_zero(random_test_peek().output_pool, POOLSIZE));
}

TEST_F(RandomPool, LevelZeroLeavesPositionAndBalance)
{
    fresh_pool();
    read(8 * 40, 1);
    random_test_view before = random_test_peek();
    std::vector<unsigned char> in_before(before.input_pool, before.input_pool + POOLSIZE);
    calls.clear();
    auto a = read(8 * 40, 0);
    random_test_view after = random_test_peek();
    EXPECT_EQ(after.read_pos, before.read_pos);
    EXPECT_EQ(after.balance, before.balance);
    EXPECT_EQ(after.write_pos, before.write_pos);
    EXPECT_TRUE(calls.empty());
    // The input pool was mixed all the same, so the next level-0 read differs.
    EXPECT_NE(std::vector<unsigned char>(after.input_pool, after.input_pool + POOLSIZE), in_before);
    EXPECT_NE(read(8 * 40, 0), a);
}

TEST_F(RandomPool, LevelTwoGathersTheShortfall)
{
    fresh_pool();
    read(8 * 16, 2);
    std::vector<gather_call> expect = {{3, 16, 2}};
    expect.insert(expect.end(), 5, gather_call{2, 120, 1});
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(random_test_peek().balance, 0);
    EXPECT_EQ(random_test_peek().read_pos, 16u);

    // More than a pool's worth is read, and gathered, in pieces of 600.
    calls.clear();
    read(8 * 1000, 2);
    expect = {{3, 600, 2}, {3, 400, 2}};
    EXPECT_EQ(calls, expect);
    EXPECT_EQ(random_test_peek().read_pos, (16u + 1000u) % 600u);
}

TEST_F(RandomPool, QuickModeServesLevelTwoAsLevelOne)
{
    fresh_pool();
    EXPECT_EQ(random_set_quick(1), 0);  // not faked: the previous setting
    EXPECT_EQ(random_set_quick(-1), 1); // -1 only asks
    EXPECT_TRUE(calls.empty());         // setting up gathers nothing
    read(8 * 32, 2);
    for (const auto &c : calls)
        EXPECT_NE(c.requester, 3);
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_EQ(random_set_quick(0), 1);
    calls.clear();
    read(8 * 32, 2);
    std::vector<gather_call> expect = {{3, 32, 2}};
    EXPECT_EQ(calls, expect);
}

TEST_F(RandomPool, LevelsOutsideTheRangeAreForcedIn)
{
    fresh_pool();
    read(8, 1);
    calls.clear();
    read(8 * 8, 7); // as level 2
    std::vector<gather_call> expect = {{3, 8, 2}};
    EXPECT_EQ(calls, expect);
    size_t pos = random_test_peek().read_pos;
    calls.clear();
    read(8 * 8, -3); // as level 0
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(random_test_peek().read_pos, pos);
}

TEST_F(RandomPool, SizesOfRequests)
{
    fresh_pool();
    read(1, 1); // one bit is one whole byte
    EXPECT_EQ(random_test_peek().read_pos, 1u);
    read(9, 1);
    EXPECT_EQ(random_test_peek().read_pos, 3u);
    read(0, 1);
    EXPECT_EQ(random_test_peek().read_pos, 3u);
    read(5000, 1); // 625 bytes in two reads
    EXPECT_EQ(random_test_peek().read_pos, (3u + 625u) % 600u);
}

TEST_F(RandomPool, SuccessiveReadsDiffer)
{
    fresh_pool();
    auto a = read(128, 1), b = read(128, 1);
    EXPECT_NE(a, b);
    // And with the real gatherer and the time-of-day poll.
    random_test_reset(nullptr, nullptr);
    auto c = read(128, 1), d = read(128, 1);
    EXPECT_NE(c, d);
    EXPECT_NE(c, a);
}

TEST_F(RandomPool, RandomFillFillsTheBuffer)
{
    fresh_pool();
    unsigned char buf[700];
    std::memset(buf, 0, sizeof buf);
    random_fill(buf, sizeof buf, 1);
    EXPECT_FALSE(all_zero(buf, 64));
    EXPECT_FALSE(all_zero(buf + 636, 64));
    EXPECT_EQ(random_test_peek().read_pos, 100u);
}

TEST_F(RandomPool, TimeOfDayFastPoll)
{
    fresh_pool(true);
    random_add("x", 1, 1);
    EXPECT_EQ(random_test_peek().write_pos, 1u);
    fast_random_poll();
    EXPECT_EQ(random_test_peek().write_pos, 9u); // seconds and microseconds
    fast_random_poll();
    EXPECT_EQ(random_test_peek().write_pos, 17u);
}

TEST_F(RandomPool, AddingStoresAndMixesAtTheEnd)
{
    fresh_pool();
    unsigned char bytes[601];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<unsigned char>(i);
    random_add(bytes, 599, 2);
    random_test_view v = random_test_peek();
    EXPECT_EQ(v.write_pos, 599u);
    EXPECT_EQ(std::memcmp(v.input_pool, bytes, 599), 0); // stored as they are
    EXPECT_FALSE(v.filled);
    random_add(bytes + 599, 1, 1);
    v = random_test_peek();
    EXPECT_EQ(v.write_pos, 0u);
    EXPECT_TRUE(v.mixed_last);
    EXPECT_FALSE(v.filled); // a fast poll's bytes do not count
    EXPECT_NE(std::memcmp(v.input_pool, bytes, 600), 0);
    random_add(bytes, 600, 2);
    EXPECT_TRUE(random_test_peek().filled);
    random_add(bytes, 601, 2);
    v = random_test_peek();
    EXPECT_EQ(v.write_pos, 1u);
    EXPECT_FALSE(v.mixed_last); // a byte came after the mix
}

// What the pool hands out for a fixed sequence of reads, against the model.
TEST_F(RandomPool, MatchesIndependentModel)
{
    std::ifstream in(std::string(SRLM_TEST_DATA) + "/random/pool-model.txt");
    ASSERT_TRUE(in);
    fresh_pool();
    std::map<std::string, std::string> rec;
    std::string line;
    int records = 0;
    auto run = [&] {
        if (rec.empty()) return;
        records++;
        SCOPED_TRACE("record " + std::to_string(records));
        calls.clear();
        auto out = read(std::stoul(rec["Bits"]), std::stoi(rec["Level"]));
        EXPECT_EQ(hex(out.data(), out.size()), rec["Out"]);
        std::string gathered;
        for (const auto &c : calls)
            gathered += (gathered.empty() ? "" : " ") + std::to_string(c.requester) + ":" +
                        std::to_string(c.length) + ":" + std::to_string(c.level);
        EXPECT_EQ(gathered, rec["Gathered"]);
        random_test_view v = random_test_peek();
        EXPECT_EQ(std::to_string(v.write_pos), rec["WritePos"]);
        EXPECT_EQ(std::to_string(v.read_pos), rec["ReadPos"]);
        EXPECT_EQ(hex(v.input_pool, POOLSIZE), rec["InputPool"]);
        rec.clear();
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            run();
            continue;
        }
        if (line[0] == '#') continue;
        size_t eq = line.find(" =");
        ASSERT_NE(eq, std::string::npos) << line;
        rec[line.substr(0, eq)] = eq + 3 <= line.size() ? line.substr(eq + 3) : "";
    }
    run();
    EXPECT_EQ(records, 7);
}

TEST_F(RandomPool, GathererFailureIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            fresh_pool();
            gather_result = -1;
            read(8, 1);
        },
        testing::ExitedWithCode(2), "fatal: No way to gather entropy for the RNG\n");
}

// Without a gatherer the insecure generator takes over, says so once per
// process on its first use, and random_set_quick reports it. The child
// leaves its session so that the terminal text goes to standard error.
TEST_F(RandomPool, InsecureFallbackWarnsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setsid();
            random_test_reset(no_gatherer, silent_fast_poll_lookup);
            bool ok = random_set_quick(-1) == 1 && random_test_peek().faked;
            auto a = read(8 * 16, 1);
            auto b = read(8 * 16, 2);
            ok &= a != b && random_set_quick(0) == 1;
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^[^\n]*: WARNING: using insecure random number generator!!\n"
        "The random number generator is only a kludge to let\n"
        "it run - it is in no way a strong RNG!\n\n"
        "DON'T USE ANY DATA GENERATED BY THIS PROGRAM!!\n\n$");
}

// The built-in gatherer: nothing faked, nothing said.
TEST_F(RandomPool, BuiltInGathererIsSilent)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setsid();
            random_test_reset(nullptr, nullptr);
            bool ok = random_set_quick(-1) == 0 && !random_test_peek().faked;
            auto a = read(8 * 16, 2);
            auto b = read(8 * 700, 1);
            std::exit(ok && a != std::vector<unsigned char>(16) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

std::vector<size_t> pieces;
std::vector<unsigned char> delivered;
int last_source;

void collect(const void *buf, size_t n, int source)
{
    pieces.push_back(n);
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    delivered.insert(delivered.end(), p, p + n);
    last_source = source;
}

TEST(RandomGatherer, KernelSourceThroughTheModuleInterface)
{
    rndlinux_register();
    rndlinux_register(); // once only
    auto gather = reinterpret_cast<random_gather_func>(find_gather_random());
    ASSERT_NE(gather, nullptr);
    EXPECT_EQ(find_fast_random_poll(), nullptr); // the time-of-day poll stays
    pieces.clear();
    delivered.clear();
    ASSERT_EQ(gather(collect, 3, 1000, 2), 0);
    EXPECT_EQ(delivered.size(), 1000u);
    for (size_t n : pieces)
        EXPECT_LE(n, 256u);
    EXPECT_EQ(last_source, 3);
    EXPECT_FALSE(all_zero(delivered.data(), 32));
    EXPECT_FALSE(all_zero(delivered.data() + 968, 32));
}

} // namespace
