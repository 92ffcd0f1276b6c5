/*
 * Covers two file helpers: the decision whether an output file may be overwritten, and the
 * creation of an options file from a skeleton. Each test works in its own temporary directory, and
 * the global settings are put back after every row. The skeleton tests compare the copied bytes,
 * the exact stderr text and the change in the logger's error count.
 */
#include "frontend/settings.h"
#include "util/errors.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

struct TempDir {
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/srlm-openfile-XXXXXX";
        path = mkdtemp(tmpl);
    }
    // rm removes a symbolic link itself and not its target, so a link to /dev/full in the
    // directory leaves the device alone.
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const char *name) const { return path + "/" + name; }
    std::string path;
};

void write_file(const std::string &name, const std::string &data)
{
    // The temporary stream is destroyed at the end of the statement, so the data is flushed and
    // the file closed before any reader opens it.
    std::ofstream(name, std::ios::binary) << data;
}

std::string read_file(const std::string &name)
{
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct SavedSettings {
    // Copies the whole settings record, so a test may change any field without listing it here.
    SavedSettings() : saved(settings) {}
    ~SavedSettings() { settings = saved; }
    settings_rec saved;
};

// The cases that never ask: the question itself is tested on a terminal.
TEST(OpenFile, OverwriteWithoutAsking)
{
    TempDir dir;
    std::string exists = dir.file("exists");
    write_file(exists, "data");
    std::string missing = dir.file("missing");
    // The first three rows set no = 1 and still expect 1, since there is no existing file to
    // protect. The last two show that either batch or no alone refuses.
    struct Case {
        const char *name;
        int batch, yes, no;
        int may_write;
    } cases[] = {
        {nullptr, 1, 0, 1, 1},         {"-", 1, 0, 1, 1},
        {missing.c_str(), 1, 0, 1, 1}, {exists.c_str(), 0, 1, 0, 1},
        {exists.c_str(), 1, 1, 0, 1}, // --yes wins over --batch
        {exists.c_str(), 1, 0, 0, 0},  {exists.c_str(), 0, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SavedSettings keep;
        settings.batch = c.batch;
        settings.assume_yes = c.yes;
        settings.assume_no = c.no;
        EXPECT_EQ(overwrite_filep(c.name), c.may_write) << (c.name ? c.name : "(none)");
    }
    // overwrite_filep only decides; the file keeps its content even after the answers that allow
    // writing.
    EXPECT_EQ(read_file(exists), "data");
}

TEST(OpenFile, OptionsSkeletonSkipsThreeLines)
{
    TempDir dir;
    std::string skel = dir.file("options.skel");
    // The blank line, control bytes, CRLF and missing final newline show that the rest is copied
    // byte for byte.
    std::string body = "# options\n\n#no-greeting\n\x01\x02 binary\r\nlast line without newline";
    write_file(skel, "line one\nline two\n\nline four is kept\n" + body);
    testing::internal::CaptureStderr();
    unsigned errors = log_get_errorcount(0);
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    // The empty third line counts as one of the three skipped.
    EXPECT_EQ(read_file(dir.file("options")), "line four is kept\n" + body);
    EXPECT_EQ(err, "?: " + dir.file("options") + ": new options file created\n");
    EXPECT_EQ(log_get_errorcount(0), errors);

    // Fewer than three lines: nothing is left to copy.
    write_file(skel, "one\ntwo\n");
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    testing::internal::GetCapturedStderr();
    // The second copy also replaces the options file left by the first.
    EXPECT_EQ(read_file(dir.file("options")), "");
}

TEST(OpenFile, OptionsSkeletonFailures)
{
    TempDir dir;
    std::string skel = dir.file("options.skel");
    unsigned errors = log_get_errorcount(0);

    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + skel + ": can't open: No such file or directory\n");
    // A skeleton that cannot be opened must not leave an empty options file behind.
    EXPECT_NE(access(dir.file("options").c_str(), F_OK), 0);

    write_file(skel, "a\nb\nc\nbody\n");
    std::string nodir = dir.file("no-such-dir");
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), nodir.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + nodir + "/options: can't create: No such file or directory\n");

    // A full disk is an error, not a new options file.
    ASSERT_EQ(symlink("/dev/full", dir.file("options").c_str()), 0);
    // Opening /dev/full succeeds and only writing fails, so this reaches the write error and not
    // "can't create".
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + dir.file("options") + ": write error: No space left on device\n");
    EXPECT_EQ(log_get_errorcount(0), errors + 3);
}

} // namespace
