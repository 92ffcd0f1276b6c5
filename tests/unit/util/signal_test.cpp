/*
 * Checks the names given to signals, the handling set up by init_signals, and the pair that blocks
 * and restores the signal mask. Cases that end the process or change how a signal is handled run
 * in the child of a death test, so the test process keeps its own handlers. The mask test runs in
 * the test process itself and has to clean up after itself.
 */
#include "util/errors.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace
{

TEST(Signals, Names)
{
    EXPECT_STREQ(get_signal_name(2), "signal 2");
    EXPECT_STREQ(get_signal_name(15), "signal 15");
    // A number that is no signal still gets a text.
    EXPECT_STREQ(get_signal_name(-1), "signal -1");
}

TEST(SignalsDeathTest, FatalSignalsExitWith8)
{
    // The patterns are anchored at both ends, so the message, with its leading newline, must be
    // all that reaches stderr.
    struct Case {
        int sig;
        const char *message;
    } cases[] = {
        {SIGINT, "^\nsrlm: signal 2 caught \\.\\.\\. exiting\n$"},
        {SIGHUP, "^\nsrlm: signal 1 caught \\.\\.\\. exiting\n$"},
        {SIGTERM, "^\nsrlm: signal 15 caught \\.\\.\\. exiting\n$"},
        {SIGQUIT, "^\nsrlm: signal 3 caught \\.\\.\\. exiting\n$"},
        {SIGSEGV, "^\nsrlm: signal 11 caught \\.\\.\\. exiting\n$"},
    };
    for (const Case &c : cases) {
        // _exit(0) is reached only if raise returns, and then the status is not the expected 8.
        EXPECT_EXIT(
            {
                log_set_name("srlm");
                init_signals();
                raise(c.sig);
                _exit(0);
            },
            testing::ExitedWithCode(8), c.message)
            << c.sig;
    }
}

TEST(SignalsDeathTest, IgnoredSignalsStayIgnored)
{
    // Status 3 is reached only if init_signals left both signals ignored; its handler would exit
    // with 8.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            init_signals();
            raise(SIGHUP);
            raise(SIGTERM);
            _exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST(SignalsDeathTest, BrokenPipeIsIgnoredAndUsr1OnlyRecorded)
{
    // SIGPIPE starts at its default, which would kill the child, so the EPIPE from write shows
    // that init_signals changed it. Status 1 means a failed step, 5 that SIGUSR1 returned too.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            init_signals();
            int p[2];
            if (pipe(p)) _exit(1);
            close(p[0]);
            ssize_t r = write(p[1], "x", 1);
            if (r != -1 || errno != EPIPE) _exit(1);
            raise(SIGUSR1);
            _exit(5);
        },
        testing::ExitedWithCode(5), "");
}

TEST(Signals, BlockAndUnblockRestoreTheMask)
{
    sigset_t before, during, after;
    // SIGUSR2 is blocked beforehand to tell restoring the old mask from merely clearing it.
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, nullptr), 0);

    block_all_signals();
    // With a null set, sigprocmask only reports the current mask.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &during), 0);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        EXPECT_TRUE(sigismember(&during, sig)) << sig;
    unblock_all_signals();

    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR1, SIGALRM})
        EXPECT_FALSE(sigismember(&after, sig)) << sig;
    sigemptyset(&before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// The calls must alternate, starting with a block: they do not nest.
TEST(SignalsDeathTest, BlockingTwiceOrUnblockingTwiceIsABug)
{
    EXPECT_DEATH(
        {
            block_all_signals();
            block_all_signals();
        },
        "Ohhhh jeeee: signals are already blocked\n");
    EXPECT_DEATH(
        {
            block_all_signals();
            unblock_all_signals();
            unblock_all_signals();
        },
        "Ohhhh jeeee: signals are not blocked\n");
    EXPECT_DEATH(unblock_all_signals(), "Ohhhh jeeee: signals are not blocked\n");
}

} // namespace
