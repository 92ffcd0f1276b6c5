#include "frontend/settings.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct BugEmulation {
    explicit BugEmulation(unsigned flags) : saved(settings.bug_emulation)
    {
        settings.bug_emulation = flags;
    }
    ~BugEmulation() { settings.bug_emulation = saved; }
    unsigned saved;
};

TEST(Checksum, SumOfBytesModulo65536)
{
    EXPECT_EQ(checksum(nullptr, 0), 0);
    const unsigned char abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(checksum(abc, 3), 0x61 + 0x62 + 0x63);
    std::vector<unsigned char> ff(257, 0xFF);
    EXPECT_EQ(checksum(ff.data(), 257), 0xFFFF); // 257 * 255 = 65535
    ff.push_back(0xFF);
    EXPECT_EQ(checksum(ff.data(), 258), 254); // 65790 - 65536
}

TEST(Checksum, U16WithAndWithoutTheBug)
{
    struct Case {
        unsigned v;
        uint16_t sum, ored;
    } cases[] = {
        {0x0301, 4, 3}, {0x0102, 3, 3}, {0x0000, 0, 0},       {0xFFFF, 0x1FE, 0xFF},
        {0x0800, 8, 8}, {0x0404, 8, 4}, {0x00FF, 0xFF, 0xFF},
    };
    for (const Case &c : cases) {
        {
            BugEmulation none(0);
            EXPECT_EQ(checksum_u16(c.v), c.sum) << c.v;
            EXPECT_EQ(checksum_u16_nobug(c.v), c.sum);
        }
        {
            BugEmulation bug(EMULATE_CHECKSUM_BUG);
            testing::internal::CaptureStderr();
            EXPECT_EQ(checksum_u16(c.v), c.ored) << c.v;
            EXPECT_EQ(checksum_u16_nobug(c.v), c.sum);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("DBG: csum_u16 emulated for n=" + std::to_string(c.v) + "\n"),
                      std::string::npos)
                << err;
        }
    }
}

} // namespace
