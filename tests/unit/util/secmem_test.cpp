// Checked allocation and secure memory: the pool's arithmetic (block sizes,
// first fit without splitting, exhaustion), the four-pass wipe, the area
// used while the pool is disabled, and wiping at release and termination.
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define SRL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SRL_UNDER_ASAN 1
#endif
#endif

namespace
{

std::string stats()
{
    ::testing::internal::CaptureStderr();
    secmem_dump_stats();
    return ::testing::internal::GetCapturedStderr();
}

std::string usage(unsigned cur, unsigned max, unsigned blocks, unsigned maxblocks, unsigned used,
                  unsigned size)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "secmem usage: %u/%u bytes in %u/%u blocks of pool %u/%u\n", cur,
                  max, blocks, maxblocks, used, size);
    return buf;
}

unsigned cur_alloced()
{
    unsigned cur = 0;
    std::sscanf(stats().c_str(), "secmem usage: %u/", &cur);
    return cur;
}

// Bytes of secure memory as they are now, through the test seam.
std::vector<uint8_t> peek(const void *p, size_t n)
{
    std::vector<uint8_t> v(n);
    EXPECT_EQ(secmem_test_read(p, v.data(), n), 0);
    return v;
}

bool all_zero(const std::vector<uint8_t> &v)
{
    for (uint8_t b : v)
        if (b) return false;
    return true;
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps, and the
// mapping's size.
std::string vm_flags(const void *p, size_t *size = nullptr)
{
    std::ifstream in("/proc/self/smaps");
    std::string line;
    auto addr = reinterpret_cast<uintptr_t>(p);
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long lo, hi;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(' ') > 8) {
            inside = addr >= lo && addr < hi;
            if (inside && size) *size = hi - lo;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return "";
}

class Secmem : public ::testing::Test
{
  protected:
    void SetUp() override { secmem_test_reset(); }
    void TearDown() override { secmem_test_reset(); }
};

TEST_F(Secmem, PoolOfMinimumSizeHolds256SmallBlocks)
{
    ::testing::internal::CaptureStderr();
    secmem_init(1);
    ::testing::internal::GetCapturedStderr(); // maybe the note on unlockable memory
    EXPECT_EQ(stats(), usage(0, 0, 0, 0, 0, 8196));
    std::vector<void *> blocks;
    for (int i = 0; i < 256; i++) {
        void *p = secmem_malloc(1);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_TRUE(m_is_secure(p));
        blocks.push_back(p);
    }
    EXPECT_EQ(stats(), usage(8192, 8192, 256, 256, 8192, 8196));
    // Only 4 bytes are left: the 257th request fails.
    EXPECT_EQ(secmem_malloc(1), nullptr);
    for (void *p : blocks)
        m_free(p);
    EXPECT_EQ(stats(), usage(0, 8192, 0, 256, 8192, 8196));
}

TEST_F(Secmem, BlockSizes)
{
    secmem_init(65536);
    struct Case {
        size_t request;
        unsigned block;
    } cases[] = {{0, 32}, {1, 32}, {24, 32}, {25, 64}, {56, 64}, {57, 96}, {1000, 1024}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        unsigned before = cur_alloced();
        void *p = secmem_malloc(c.request);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(cur_alloced() - before, c.block);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    }
}

TEST_F(Secmem, FirstFitWithoutSplitting)
{
    secmem_init(8196);
    void *big = secmem_malloc(100); // a 128-byte block
    void *mid = secmem_malloc(40);  // 64
    void *guard = secmem_malloc(1);
    ASSERT_TRUE(big && mid && guard);
    secmem_free(big);
    secmem_free(mid); // the free list is now mid (64), big (128)
    EXPECT_EQ(stats(), usage(32, 224, 1, 3, 224, 8196));

    // A smaller request takes the first released block that is large
    // enough, whole: mid for 10 bytes, then big for 30 (mid is gone).
    EXPECT_EQ(secmem_malloc(10), mid);
    EXPECT_EQ(secmem_malloc(30), big);
    EXPECT_EQ(stats(), usage(224, 224, 3, 3, 224, 8196));
    // Nothing released is left: a new block is cut from the top.
    void *fresh = secmem_malloc(10);
    EXPECT_EQ(static_cast<uint8_t *>(fresh), static_cast<uint8_t *>(guard) + 32);
}

TEST_F(Secmem, ReleaseWipesTheBlock)
{
    secmem_init(8196);
    auto *p = static_cast<uint8_t *>(m_alloc_secure(100)); // 128-byte block, 120 for data
    std::memset(p, 0xC3, 120);
    m_free(p);
    // The size word is restored, the link to the next free block (none)
    // is in the first data word, and every other byte is zero.
    std::vector<uint8_t> hdr = peek(p - 8, 4);
    uint32_t size;
    std::memcpy(&size, hdr.data(), 4);
    EXPECT_EQ(size, 128u);
    EXPECT_TRUE(all_zero(peek(p, 120)));

    // With a block already on the free list the link is not zero, but no
    // secret byte is left anywhere.
    auto *q = static_cast<uint8_t *>(m_alloc_secure(100));
    auto *r = static_cast<uint8_t *>(m_alloc_secure(100));
    std::memset(q, 0xC3, 120);
    std::memset(r, 0xC3, 120);
    m_free(q);
    m_free(r);
    // The first data word of r is the link to q, and nothing else.
    std::vector<uint8_t> rest = peek(r, 120);
    uint8_t *link;
    std::memcpy(&link, rest.data(), sizeof link);
    EXPECT_EQ(link, q - 8);
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(rest.begin() + sizeof link, rest.end())));
}

TEST_F(Secmem, PoolRealloc)
{
    secmem_init(8196);
    auto *p = static_cast<uint8_t *>(m_alloc_secure(20)); // 32-byte block, 24 for data
    std::memset(p, 0x5A, 24);
    EXPECT_EQ(m_realloc(p, 10), p); // never shrinks
    EXPECT_EQ(m_realloc(p, 24), p);
    // 28 is below the block size but above its data: it needs a new block.
    auto *q = static_cast<uint8_t *>(m_realloc(p, 28));
    EXPECT_NE(q, p);
    std::vector<uint8_t> want(28, 0);
    std::fill_n(want.begin(), 24, 0x5A);
    EXPECT_EQ(std::vector<uint8_t>(q, q + 28), want);
    std::vector<uint8_t> old = peek(p + 8, 16);
    EXPECT_TRUE(all_zero(old));
    m_free(q);
}

TEST_F(Secmem, ExhaustedPoolIsFatal)
{
    secmem_init(8196);
    EXPECT_EXIT(
        {
            for (;;)
                m_alloc_secure(1);
        },
        ::testing::ExitedWithCode(2), "fatal: out of secure memory while allocating 1 bytes\n");
}

TEST_F(Secmem, SecondInitIsAnError)
{
    secmem_init(8196);
    unsigned before = log_get_errorcount(0);
    ::testing::internal::CaptureStderr();
    secmem_init(20000);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with(": Oops, secure memory pool already initialized\n")) << err;
    EXPECT_EQ(log_get_errorcount(0), before + 1);
    EXPECT_EQ(stats(), usage(0, 0, 0, 0, 0, 8196));
}

TEST_F(Secmem, DisabledPool)
{
    secmem_init(0);
    EXPECT_EQ(stats(), "");
    EXPECT_DEATH(secmem_init(8196), "Ohhhh jeeee: secure memory is disabled");
}

TEST_F(Secmem, AreaServesRequestsWithoutAPool)
{
    secmem_init(0);
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(17), size_t(1000), size_t(70000),
                     size_t(5) << 20}) {
        SCOPED_TRACE(n);
        auto *p = static_cast<uint8_t *>(m_alloc_secure(n));
        EXPECT_TRUE(m_is_secure(p));
        EXPECT_TRUE(m_is_secure(p + (n ? n - 1 : 0)));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_TRUE(all_zero(std::vector<uint8_t>(p, p + n)));
        std::memset(p, 0xA7, n);
        m_free(p);
        EXPECT_TRUE(all_zero(peek(p, n ? n : 1)));
        // A released block of the same class is handed out again.
        void *again = m_alloc_secure(n);
        EXPECT_EQ(again, p);
        m_free(again);
    }
    EXPECT_EQ(stats(), "");
}

TEST_F(Secmem, AreaRealloc)
{
    auto *p = static_cast<uint8_t *>(m_alloc_secure(10));
    std::memcpy(p, "secret key", 10);
    EXPECT_EQ(m_realloc(p, 16), p); // still inside the block
    auto *q = static_cast<uint8_t *>(m_realloc(p, 300));
    EXPECT_NE(q, p);
    EXPECT_TRUE(m_is_secure(q));
    EXPECT_EQ(std::memcmp(q, "secret key", 10), 0);
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(q + 16, q + 300)));
    EXPECT_TRUE(all_zero(peek(p, 16)));
    m_free(q);
}

TEST_F(Secmem, TermWipesLiveBlocks)
{
    auto *a = static_cast<uint8_t *>(m_alloc_secure(64));
    std::memset(a, 0x77, 64);
    secmem_init(8196);
    auto *b = static_cast<uint8_t *>(m_alloc_secure(64));
    std::memset(b, 0x77, 64);
    ASSERT_TRUE(m_is_secure(a) && m_is_secure(b));
    secmem_term();
    EXPECT_TRUE(all_zero(peek(a, 64)));
    EXPECT_TRUE(all_zero(peek(b - 8, 96)));
    // Late releases of wiped blocks are harmless, and new requests work.
    m_free(a);
    m_free(b);
    EXPECT_TRUE(m_is_secure(b));
    void *c = m_alloc_secure(64);
    EXPECT_TRUE(m_is_secure(c));
    EXPECT_NE(c, a);
    m_free(c);
}

volatile sig_atomic_t handler_ran;

void term_from_handler(int)
{
    secmem_term();
    handler_ran = 1;
}

TEST_F(Secmem, TermFromASignalHandler)
{
    auto *a = static_cast<uint8_t *>(m_alloc_secure(32));
    std::memset(a, 0x99, 32);
    struct sigaction sa {
    }, old{};
    sa.sa_handler = term_from_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
    handler_ran = 0;
    raise(SIGUSR2);
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_EQ(handler_ran, 1);
    EXPECT_TRUE(all_zero(peek(a, 32)));
}

// Locked memory of the process in bytes, from /proc/self/status.
size_t locked_now()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmLck:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

TEST_F(Secmem, LockedWhenTheLimitAllows)
{
#ifdef SRL_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's mlock does nothing";
#endif
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &rl), 0);
    size_t before = locked_now();
    void *p = m_alloc_secure(8);
    size_t after = locked_now();
    // The request mapped a new region; when the limit leaves room for it,
    // it is locked (otherwise the area works unlocked).
    size_t size = 0;
    std::string flags = vm_flags(p, &size);
    ASSERT_GT(size, 0u);
    if (rl.rlim_cur == RLIM_INFINITY || before + size <= rl.rlim_cur) {
        EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
        EXPECT_GT(after, before); // (the mapping may have merged with an older one)
    }
    std::memset(p, 1, 8);
    m_free(p);
}

TEST_F(Secmem, KeptOutOfCoreDumps)
{
    std::string flags_area = vm_flags(m_alloc_secure(8));
    EXPECT_NE(flags_area.find(" dd"), std::string::npos) << flags_area;
    secmem_init(8196);
    std::string flags_pool = vm_flags(m_alloc_secure(8));
    EXPECT_NE(flags_pool.find(" dd"), std::string::npos) << flags_pool;
}

TEST_F(Secmem, OrdinaryMemory)
{
    m_free(nullptr);
    auto *p = static_cast<uint8_t *>(m_alloc_clear(100));
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(p, p + 100)));
    EXPECT_FALSE(m_is_secure(p));
    int local = 0;
    EXPECT_FALSE(m_is_secure(&local));
    p = static_cast<uint8_t *>(m_realloc(p, 100000));
    EXPECT_FALSE(m_is_secure(p));
    m_free(p);
    char *s = m_strdup("copy me");
    EXPECT_STREQ(s, "copy me");
    m_free(s);
    auto *z = static_cast<uint8_t *>(m_alloc_secure_clear(50));
    EXPECT_TRUE(all_zero(std::vector<uint8_t>(z, z + 50)));
    m_free(z);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_size(z), 0u);
    EXPECT_TRUE(
        ::testing::internal::GetCapturedStderr().ends_with(": DBG: Ooops, m_size called\n"));
    EXPECT_EQ(secmem_test_read(&local, &local, sizeof local), -1);
}

TEST_F(Secmem, Flags)
{
    EXPECT_EQ(secmem_get_flags(), 0);
    const int both = SECMEM_NO_WARNING | SECMEM_WARNING_SUSPENDED;
    for (int f : {int(SECMEM_NO_WARNING), int(SECMEM_WARNING_SUSPENDED), both, 0}) {
        secmem_set_flags(f);
        EXPECT_EQ(secmem_get_flags(), f);
    }
}

TEST_F(Secmem, HeapExhaustionIsFatal)
{
#ifdef SRL_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator reports huge requests itself";
#else
    // The size shows as the largest %u value; note the two blanks.
    EXPECT_EXIT(m_alloc(SIZE_MAX / 2), ::testing::ExitedWithCode(2),
                "fatal: out of  memory while allocating 4294967295 bytes\n");
#endif
}

TEST_F(Secmem, DoubleReleaseIsAnInternalError)
{
    EXPECT_DEATH(
        {
            void *p = m_alloc_secure(10);
            m_free(p);
            m_free(p);
        },
        "freed twice");
    EXPECT_DEATH(
        {
            secmem_init(8196);
            void *p = m_alloc_secure(10);
            m_free(p);
            m_free(p);
        },
        "freed twice");
}

} // namespace
