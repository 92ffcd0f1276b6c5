/*
 * Tests how output files are named, guarded against overwriting and opened, and how the signed
 * data belonging to a detached signature is found from the signature's name. The code under test
 * takes its choices from the global settings record, so a case that changes a setting first takes
 * a snapshot that is put back when its scope ends. Files live in a temporary directory made per
 * test. Captured stderr and the error count are checked along with the return values.
 */
#include "io/iobuf.h"
#include "io/openfile.h"
#include "testutil.h"
#include "util/errors.h"
#include "util/settings.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct SavedSettings {
    // Copies the whole global record. The destructor writes it back even when a failing ASSERT
    // returns early from the test, so no setting leaks into the next case.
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
    // The first three rows set no to 1 and still expect 1: no name, "-" and a missing file leave
    // nothing to overwrite. For the existing file, yes permits, while batch or no alone refuses.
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
    // Even the cases answered with 1 leave the file alone; the function only decides.
    EXPECT_EQ(read_file_text(exists), "data");
}

TEST(OpenFile, OutputNames)
{
    TempDir dir;
    // Only the name matters here; the file is never created.
    std::string data = dir.file("data");
    struct Case {
        int mode;
        const char *output_file; // relative to the directory
        const char *created;
    } cases[] = {
        {1, nullptr, "data.asc"}, {2, nullptr, "data.sig"},  {0, nullptr, "data.srl"},
        {3, nullptr, "data.srl"}, {1, "out.bin", "out.bin"}, // used unchanged, whatever the mode
    };
    for (const Case &c : cases) {
        SavedSettings keep;
        // The settings hold a bare pointer into this string, so it must live until open_outfile
        // has returned.
        std::string out = c.output_file ? dir.file(c.output_file) : "";
        settings.output_file = c.output_file ? out.c_str() : nullptr;
        settings.verbose = 1;
        iobuf *a = reinterpret_cast<iobuf *>(1);
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_outfile(data.c_str(), c.mode, &a), 0) << c.created;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "?: writing to `" + dir.file(c.created) + "'\n");
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(iobuf_write(a, "xyz", 3), 0);
        EXPECT_EQ(iobuf_close(a), 0);
        EXPECT_EQ(read_file_text(dir.file(c.created)), "xyz");
        // Modes 0 and 3 both create data.srl; without the removal the second would meet an
        // existing file and the overwrite check.
        std::remove(dir.file(c.created).c_str());
    }
}

TEST(OpenFile, OutputToStdout)
{
    // The cast gives both list elements the type const char *, which the loop needs to deduce the
    // list's type.
    for (const char *iname : {static_cast<const char *>(nullptr), "-"}) {
        SavedSettings keep;
        settings.verbose = 1;
        iobuf *a = nullptr;
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_outfile(iname, 1, &a), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "?: writing to stdout\n");
        ASSERT_NE(a, nullptr);
        EXPECT_STREQ(iobuf_get_fname(a), "[stdout]");
        EXPECT_EQ(iobuf_close(a), 0);
    }
}

TEST(OpenFile, OutputRefusedOrFailed)
{
    TempDir dir;
    std::string data = dir.file("data");
    write_file(data + ".asc", "keep me");
    unsigned errors = log_get_errorcount(0);
    {
        SavedSettings keep;
        settings.batch = 1; // an existing file is never overwritten in batch mode
        // A non-null dummy, never dereferenced, so the null check below proves that the failing
        // call cleared it.
        iobuf *a = reinterpret_cast<iobuf *>(1);
        EXPECT_EQ(open_outfile(data.c_str(), 1, &a), VEKERR_FILE_EXISTS);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(read_file_text(data + ".asc"), "keep me");
    }
    {
        SavedSettings keep;
        settings.assume_yes = 1;
        iobuf *a = nullptr;
        ASSERT_EQ(open_outfile(data.c_str(), 1, &a), 0);
        EXPECT_EQ(iobuf_close(a), 0);
        // Nothing was written through the stream, so opening and closing alone dropped the old
        // text.
        EXPECT_EQ(read_file_text(data + ".asc"), ""); // --yes: overwritten
    }
    // Neither a refusal nor an overwrite counts as an error; the failed create below adds exactly
    // one.
    EXPECT_EQ(log_get_errorcount(0), errors);
    std::string nodir = dir.file("no-such-dir/data");
    iobuf *a = reinterpret_cast<iobuf *>(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_outfile(nodir.c_str(), 2, &a), VEKERR_FILE_CREATE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + nodir + ".sig: can't create: No such file or directory\n");
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(log_get_errorcount(0), errors + 1);
}

TEST(OpenFile, SignedDataOfADetachedSignature)
{
    TempDir dir;
    write_file(dir.file("msg"), "signed data");
    write_file(dir.file("sig"), "a file named sig");
    // Only msg exists, not msg.sig or msg.asc, so the result rests on the name: the ending is cut
    // off, matched by case, and the remaining file must open. Thus nothing.sig fails because there
    // is no file called nothing.
    struct Case {
        std::string name;
        bool opens;
    } cases[] = {
        {dir.file("msg.sig"), true},
        {dir.file("msg.asc"), true},
        {dir.file("msg.txt"), false},
        {dir.file("msg.SIG"), false},
        {dir.file("nothing.sig"), false},
        {"-", false},
        {".sig", false}, // too short to name a file
    };
    for (const Case &c : cases) {
        SavedSettings keep;
        settings.verbose = 1;
        testing::internal::CaptureStderr();
        iobuf *a = open_sigfile(c.name.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(a != nullptr, c.opens) << c.name;
        if (!a) {
            // Failure is silent even in verbose mode.
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(err, "?: assuming signed data in `" + dir.file("msg") + "'\n");
        char buf[32];
        // The count is the length of "signed data", short of the 32 requested. The buffer gets no
        // terminator, hence the explicit length below.
        EXPECT_EQ(iobuf_read(a, buf, sizeof buf), 11);
        EXPECT_EQ(std::string(buf, 11), "signed data");
        iobuf_close(a);
    }
    EXPECT_EQ(open_sigfile(nullptr), nullptr);
}

} // namespace
