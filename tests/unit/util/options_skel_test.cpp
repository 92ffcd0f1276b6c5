/*
 * Exercises copy_options_skeleton with the shared helpers from testutil.h: first the copy that
 * drops three lines, then a missing skeleton, a missing target directory and a full disk. The
 * checks cover file content, stderr text and the logger's error count, and the full-disk part runs
 * only where the device exists.
 */
#include "testutil.h"
#include "util/errors.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

TEST(OptionsFile, SkeletonSkipsThreeLines)
{
    TempDir dir;
    std::string skel = dir.file("options.skel");
    std::string body = "# options\n\n#no-greeting\n\x01\x02 binary\r\nlast line without newline";
    write_file(skel, "line one\nline two\n\nline four is kept\n" + body);
    testing::internal::CaptureStderr();
    unsigned errors = log_get_errorcount(0);
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file_text(dir.file("options")), "line four is kept\n" + body);
    // The "?" prefix appears only while no logger name is set, so this text depends on that global
    // state.
    EXPECT_EQ(err, "?: " + dir.file("options") + ": new options file created\n");
    EXPECT_EQ(log_get_errorcount(0), errors);

    // Fewer than three lines: nothing is left to copy.
    write_file(skel, "one\ntwo\n");
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    testing::internal::GetCapturedStderr();
    // An empty string here means the old content was truncated, not appended to.
    EXPECT_EQ(read_file_text(dir.file("options")), "");
}

TEST(OptionsFile, SkeletonFailures)
{
    TempDir dir;
    std::string skel = dir.file("options.skel");
    // The error count is shared by the whole process, so only the increase over this value is
    // checked.
    unsigned errors = log_get_errorcount(0);

    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + skel + ": can't open: No such file or directory\n");
    EXPECT_NE(access(dir.file("options").c_str(), F_OK), 0);

    write_file(skel, "a\nb\nc\nbody\n");
    std::string nodir = dir.file("no-such-dir");
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), nodir.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + nodir + "/options: can't create: No such file or directory\n");

    // Checked before the possible skip below, so the first two failures are verified even on hosts
    // without the device.
    EXPECT_EQ(log_get_errorcount(0), errors + 2);

    // A full disk is an error, not a new options file. The symlink is only
    // made to the real device: through a dangling one the copy would create
    // a plain file in /dev.
    struct stat st;
    // st is read only when stat succeeded. GTEST_SKIP returns from the test, so nothing below runs
    // without a character device.
    if (stat("/dev/full", &st) || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full device";
    // symlink fails if the name exists, so this also relies on neither earlier failure having
    // created an options file.
    ASSERT_EQ(symlink("/dev/full", dir.file("options").c_str()), 0);
    testing::internal::CaptureStderr();
    copy_options_skeleton(skel.c_str(), dir.path.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "?: " + dir.file("options") + ": write error: No space left on device\n");
    EXPECT_EQ(log_get_errorcount(0), errors + 3);
}

} // namespace
