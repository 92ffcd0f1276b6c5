// Locks are between processes, so every test forks a contender.
#include "util/util.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs `body` in a child process and returns its exit code.
template <typename F> int in_child(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// 0 when the child got the lock at once, 1 when it was refused.
int contender_try(const std::string &name)
{
    return in_child([&] { return acquire_lock(name.c_str(), 0) ? 0 : 1; });
}

TEST(Lock, SecondProcessIsRefusedUntilRelease)
{
    TempDir dir;
    std::string name = dir.file("trustdb.srl");
    lock_handle h = acquire_lock(name.c_str(), -1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(access((name + ".lock").c_str(), F_OK), 0);
    EXPECT_EQ(contender_try(name), 1);
    release_lock(h);
    EXPECT_EQ(contender_try(name), 0);
    // Another file has its own lock.
    h = acquire_lock(name.c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(contender_try(dir.file("pubring.srl")), 0);
    release_lock(h);
}

TEST(Lock, UnlimitedWaitEndsWhenTheHolderReleases)
{
    TempDir dir;
    std::string name = dir.file("pubring.srl");
    lock_handle h = acquire_lock(name.c_str(), -1);
    ASSERT_NE(h, nullptr);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        lock_handle c = acquire_lock(name.c_str(), -1);
        char r = c ? 'L' : 'R';
        _exit(write(p[1], &r, 1) == 1 ? 0 : 1);
    }
    close(p[1]);
    struct pollfd pfd = {p[0], POLLIN, 0};
    // The contender is still waiting after a while ...
    EXPECT_EQ(poll(&pfd, 1, 700), 0);
    release_lock(h);
    // ... and gets the lock once it is released.
    EXPECT_EQ(poll(&pfd, 1, 10000), 1);
    char r = 0;
    EXPECT_EQ(read(p[0], &r, 1), 1);
    EXPECT_EQ(r, 'L');
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Lock, TimedWaitGivesUp)
{
    TempDir dir;
    std::string name = dir.file("trustdb.srl");
    lock_handle h = acquire_lock(name.c_str(), -1);
    ASSERT_NE(h, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(in_child([&] { return acquire_lock(name.c_str(), 1) ? 0 : 1; }), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    release_lock(h);
}

TEST(Lock, HoldsAreCountedWithinAProcess)
{
    TempDir dir;
    std::string name = dir.file("trustdb.srl");
    lock_handle a = acquire_lock(name.c_str(), 0);
    ASSERT_NE(a, nullptr);
    // The same lock file by another name is the same lock.
    std::string other = dir.path + "/./trustdb.srl";
    lock_handle b = acquire_lock(other.c_str(), 0);
    EXPECT_EQ(a, b);
    release_lock(b);
    EXPECT_EQ(contender_try(name), 1); // still held once
    release_lock(a);
    EXPECT_EQ(contender_try(name), 0);
}

TEST(Lock, EndsWithTheProcess)
{
    TempDir dir;
    std::string name = dir.file("secring.srl");
    // A holder that ends without releasing, normally and by a signal.
    EXPECT_EQ(in_child([&] { return acquire_lock(name.c_str(), 0) ? 0 : 1; }), 0);
    EXPECT_EQ(in_child([&] {
                  if (!acquire_lock(name.c_str(), 0)) return 1;
                  raise(SIGKILL);
                  return 2;
              }),
              100 + SIGKILL);
    lock_handle h = acquire_lock(name.c_str(), 0);
    EXPECT_NE(h, nullptr);
    release_lock(h);
}

TEST(Lock, RefusedWhenNoLockFileCanBeMade)
{
    TempDir dir;
    std::string name = dir.file("missing-dir/trustdb.srl");
    EXPECT_EQ(acquire_lock(name.c_str(), 0), nullptr);
    EXPECT_EQ(acquire_lock(name.c_str(), -1), nullptr);
}

TEST(LockDeathTest, ReleasingTwiceIsABug)
{
    TempDir dir;
    std::string name = dir.file("x");
    EXPECT_DEATH(
        {
            lock_handle h = acquire_lock(name.c_str(), 0);
            release_lock(h);
            release_lock(h);
        },
        "Ohhhh jeeee: ");
}

} // namespace
