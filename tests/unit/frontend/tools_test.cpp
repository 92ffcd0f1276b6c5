// --print-md and --print-mds through their functions: the grouping of
// print_hex, the labels, standard input and the per-file errors.
#include "frontend/tools-md.h"
#include "frontend/tools.h"
#include "util/errors.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct Output {
    std::string out, err;
};

// Runs f and returns what it wrote to each stream. GoogleTest allows one capture of a stream at a
// time, so f must not start its own.
template <typename F> Output capture(F f)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    // Flushed while the streams are still redirected, so that buffered text ends up in the
    // capture.
    std::fflush(stdout);
    std::fflush(stderr);
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

class PrintMd : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The log name becomes the "srlm: " in front of the error messages expected below.
        log_set_name("srlm");
        write_file(path("empty"), "");
        write_file(path("abc"), "abc");
    }
    std::string path(const std::string &name) { return tmp_.file(name); }
    TempDir tmp_{"printmd"};
    // Initialised from tmp_, which therefore has to be declared first. It also serves as an
    // argument that exists but is not a regular file.
    std::string dir_ = tmp_.path;
};

// Published digests of the empty string and of "abc" (RFC 1321, FIPS 180-1,
// the RIPEMD-160 paper), grouped as the program prints them.
const char MD5_EMPTY[] = "D4 1D 8C D9 8F 00 B2 04  E9 80 09 98 EC F8 42 7E";
const char SHA1_EMPTY[] = "DA39 A3EE 5E6B 4B0D 3255  BFEF 9560 1890 AFD8 0709";
const char RMD_EMPTY[] = "9C11 85A5 C5E9 FC54 6128  0897 7EE8 F548 B225 8D31";
const char MD5_ABC[] = "90 01 50 98 3C D2 4F B0  D6 96 3F 7D 28 E1 7F 72";
const char SHA1_ABC[] = "A999 3E36 4706 816A BA3E  2571 7850 C26C 9CD0 D89D";
const char RMD_ABC[] = "8EB2 08F7 E05D 987A 9B04  4A8E 98C6 B087 F15A 0BFC";

// The length alone selects the layout: 20 bytes print in pairs with a wider gap after ten, 24 in
// fours with the gap after twelve, and other lengths as single bytes with a gap after every
// eighth. So 21 falls back to single bytes. No length leaves a space or newline at the end.
TEST(PrintHex, Grouping)
{
    unsigned char b[32];
    // The bytes count up from A0, so each printed value also shows its position, and a lost or
    // swapped byte is easy to spot.
    for (int i = 0; i < 32; i++)
        b[i] = static_cast<unsigned char>(0xA0 + i);
    struct {
        size_t n;
        const char *text;
    } cases[] = {
        {0, ""},
        {1, "A0"},
        {8, "A0 A1 A2 A3 A4 A5 A6 A7"},
        {9, "A0 A1 A2 A3 A4 A5 A6 A7  A8"},
        {16, "A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF"},
        {17, "A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF  B0"},
        {20, "A0A1 A2A3 A4A5 A6A7 A8A9  AAAB ACAD AEAF B0B1 B2B3"},
        {21, "A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF  B0 B1 B2 B3 B4"},
        {24, "A0A1A2A3 A4A5A6A7 A8A9AAAB  ACADAEAF B0B1B2B3 B4B5B6B7"},
    };
    for (const auto &c : cases) {
        Output o = capture([&] { print_hex(b, c.n); });
        EXPECT_EQ(o.out, c.text) << c.n;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(PrintMd, AllDigestsOfAnEmptyFile)
{
    std::string f = path("empty");
    // Algorithm 0 asks for all three digests. Their labels are padded on the left to six
    // characters, so that the equals signs line up.
    Output o = capture([&] { print_mds(f.c_str(), 0); });
    EXPECT_EQ(o.out, f + ":    MD5 = " + MD5_EMPTY + "\n" + f + ":   SHA1 = " + SHA1_EMPTY + "\n" +
                         f + ": RMD160 = " + RMD_EMPTY + "\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(PrintMd, OneDigestPerNameAndCase)
{
    std::string f = path("abc");
    struct {
        const char *name;
        const char *digest;
    } cases[] = {
        {"MD5", MD5_ABC},   {"md5", MD5_ABC},       {"SHA1", SHA1_ABC},     {"sha1", SHA1_ABC},
        {"Sha1", SHA1_ABC}, {"RIPEMD160", RMD_ABC}, {"ripemd160", RMD_ABC}, {"RipeMd160", RMD_ABC},
    };
    for (const auto &c : cases) {
        // The first argument is the algorithm name and not the program; files follow it. A single
        // digest is printed without a label, and the name is matched without regard to case.
        char *argv[] = {const_cast<char *>(c.name), f.data()};
        Output o = capture([&] { cmd_print_md(2, argv); });
        EXPECT_EQ(o.out, f + ": " + c.digest + "\n") << c.name;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(PrintMd, StandardInput)
{
    std::string f = path("abc");
    // Keeps a second descriptor for the real standard input, since freopen closes the one the
    // stream had.
    int saved = dup(0);
    ASSERT_NE(std::freopen(f.c_str(), "rb", stdin), nullptr);
    char name[] = "SHA1";
    char *argv[] = {name};
    Output o = capture([&] { cmd_print_md(1, argv); });
    EXPECT_EQ(o.out, std::string(SHA1_ABC) + "\n");
    EXPECT_EQ(o.err, "");

    // The first run has read the file to its end, so it is opened again to start from the
    // beginning.
    ASSERT_NE(std::freopen(f.c_str(), "rb", stdin), nullptr);
    o = capture([&] { cmd_print_mds(0, nullptr); });
    EXPECT_EQ(o.out, std::string("   MD5 = ") + MD5_ABC + "\n  SHA1 = " + SHA1_ABC +
                         "\nRMD160 = " + RMD_ABC + "\n");
    EXPECT_EQ(o.err, "");

    ASSERT_EQ(dup2(saved, 0), 0);
    close(saved);
    // Clears the end-of-file mark that reading left on the stream, so that later readers of stdin
    // are not stopped by it.
    clearerr(stdin);
}

TEST_F(PrintMd, UnknownName)
{
    std::string f = path("abc");
    char name[] = "SHA256";
    char *argv[] = {name, f.data()};
    // The count runs on through the whole test program, so the difference is checked and not the
    // total.
    unsigned before = log_get_errorcount(0);
    Output o = capture([&] { cmd_print_md(2, argv); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "srlm: invalid hash algorithm `SHA256'\n");
    EXPECT_EQ(log_get_errorcount(0), before + 1);
}

TEST_F(PrintMd, BadFilesThenAGoodOne)
{
    std::string missing = path("missing"), good = path("abc");
    char name[] = "md5";
    char *argv[] = {name, missing.data(), dir_.data(), good.data()};
    unsigned before = log_get_errorcount(0);
    Output o = capture([&] { cmd_print_md(4, argv); });
    EXPECT_EQ(o.out, good + ": " + MD5_ABC + "\n");
    // Each bad file costs one message and one counted error, and the run goes on to the next. On
    // Linux a directory can be opened for reading and then fails when read, so it fails at a later
    // step than the missing file.
    EXPECT_EQ(o.err, "srlm: " + missing + ": No such file or directory\n" + "srlm: " + dir_ +
                         ": Is a directory\n");
    EXPECT_EQ(log_get_errorcount(0), before + 2);

    char *argv2[] = {missing.data(), good.data()};
    o = capture([&] { cmd_print_mds(2, argv2); });
    EXPECT_EQ(o.out, good + ":    MD5 = " + MD5_ABC + "\n" + good + ":   SHA1 = " + SHA1_ABC +
                         "\n" + good + ": RMD160 = " + RMD_ABC + "\n");
    EXPECT_EQ(o.err, "srlm: " + missing + ": No such file or directory\n");
}

TEST_F(PrintMd, OutputThatCannotBeWrittenIsAnError)
{
    std::string f = path("abc");
    // Text still buffered from earlier must reach the real output now, or it would be written to
    // the full device and fail there.
    std::fflush(stdout);
    int saved = dup(1);
    struct stat st;
    if (stat("/dev/full", &st) || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full device";
    int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ASSERT_EQ(dup2(full, 1), 1);
    close(full);
    unsigned before = log_get_errorcount(0);
    testing::internal::CaptureStderr();
    // Nothing here flushes stdout afterwards, so the expected message appears only if print_mds
    // finds the failed write before it returns.
    print_mds(f.c_str(), 2);
    std::fflush(stderr);
    std::string err = testing::internal::GetCapturedStderr();
    // Standard output is restored before the checks, so that a failure report can be seen.
    ASSERT_EQ(dup2(saved, 1), 1);
    close(saved);
    EXPECT_EQ(err, "srlm: " + f + ": No space left on device\n");
    EXPECT_EQ(log_get_errorcount(0), before + 1);
}

} // namespace
