// Literal data packets whose bodies are framed by the partial-length writer
// are read back by independent OpenPGP readers: Python's pgpy gives the
// literal data, pgpdump lists the chunks.
#include "io/iobuf.h"
#include "util/memory.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Returns what the command prints to stdout; stderr is included just where the command redirects
// it. The exit status is dropped and a failed popen gives an empty string, so callers have to
// judge by the text.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A new-format literal data packet (tag 11) with the body in partial mode:
// format 'b', no name, time 0, then the data written in random pieces.
void write_literal(const std::string &name, const bytes &d, unsigned seed)
{
    iobuf *a = iobuf_create(name.c_str());
    ASSERT_NE(a, nullptr);
    // 0xCB is 0xC0 | 11. The tag byte goes out before partial mode starts, otherwise it would be
    // framed as part of the body.
    iobuf_writebyte(a, 0xCB);
    iobuf_set_partial_block_mode(a, 512);
    const uint8_t head[6] = {'b', 0, 0, 0, 0, 0};
    iobuf_write(a, head, sizeof head);
    std::mt19937 rng(seed);
    for (size_t pos = 0; pos < d.size();) {
        // The 1 + keeps each piece non-empty, so the loop moves on with each turn.
        size_t k = std::min<size_t>(d.size() - pos, 1 + rng() % 20000);
        ASSERT_EQ(iobuf_write(a, d.data() + pos, k), 0);
        if (rng() % 2) iobuf_flush(a);
        pos += k;
    }
    // Leaving partial mode writes the last, definite length, without which the body has no end. It
    // has to happen before the close.
    iobuf_set_partial_block_mode(a, 0);
    ASSERT_EQ(iobuf_close(a), 0);
}

TEST(BlockFilterPeers, PgpyReadsTheLiteralData)
{
    if (access("/usr/bin/python3", X_OK) ||
        run("/usr/bin/python3 -c 'import pgpy' 2>/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "pgpy is not installed";
    TempDir tmp("peer");
    const std::string &dir = tmp.path;
    const size_t sizes[] = {0, 1, 505, 506, 1000, 8186, 8192, 70000, 300001};
    std::mt19937 rng(7);
    for (size_t i = 0; i < std::size(sizes); i++) {
        bytes d(sizes[i]);
        for (auto &b : d)
            b = static_cast<uint8_t>(rng());
        write_file(dir + "/" + std::to_string(i) + ".raw", d);
        write_literal(dir + "/" + std::to_string(i) + ".pgp", d, static_cast<unsigned>(i));
    }
    std::string script = "import pgpy, sys, warnings\n"
                         "warnings.simplefilter('ignore')\n"
                         "for i in range(" +
                         std::to_string(std::size(sizes)) +
                         "):\n"
                         "    pkt = open('" +
                         dir +
                         "/%d.pgp' % i, 'rb').read()\n"
                         "    raw = open('" +
                         dir +
                         "/%d.raw' % i, 'rb').read()\n"
                         "    m = pgpy.PGPMessage.from_blob(pkt)\n"
                         "    print(i, 'ok' if bytes(m.message) == raw else 'DIFFERS')\n";
    write_file(dir + "/check.py", bytes(script.begin(), script.end()));
    std::string want;
    for (size_t i = 0; i < std::size(sizes); i++)
        want += std::to_string(i) + " ok\n";
    EXPECT_EQ(run("/usr/bin/python3 " + dir + "/check.py 2>&1"), want);

    // pgpdump sees a partial start, continuations and a definite end, and
    // the chunk lengths add up to the body.
    if (!access("/usr/bin/pgpdump", X_OK)) {
        std::string dump = run("/usr/bin/pgpdump " + dir + "/7.pgp 2>&1");
        EXPECT_NE(dump.find("Literal Data Packet(tag 11)"), std::string::npos) << dump;
        EXPECT_NE(dump.find("partial start"), std::string::npos) << dump;
        EXPECT_NE(dump.find("partial end"), std::string::npos) << dump;
        size_t total = 0;
        for (size_t at = dump.find('('); at != std::string::npos; at = dump.find('(', at + 1)) {
            unsigned long n;
            if (std::sscanf(dump.c_str() + at, "(%lu bytes)", &n) == 1) total += n;
        }
        EXPECT_EQ(total, 70000u + 6) << dump;
    }
}

} // namespace
