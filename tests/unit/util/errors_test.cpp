/*
 * Pins the text of error codes, the exact output of the logger, its two counters, and the way
 * fatal errors and internal bugs end the process. The logger's name, counters and muting are
 * global state, so tests set the name and clear the error count before relying on them.
 * log_get_errorcount(1) returns the count and then clears it, while an argument of 0 only reads
 * it.
 */
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{

TEST(ErrorString, Table)
{
    // Codes without a text of their own, whether gaps such as 44 and 49 or values outside the
    // table, come back as "vekerr=" and the number.
    struct Case {
        int code;
        const char *text;
    } cases[] = {
        {-1, "eof"},
        {0, "okay"},
        {1, "general error"},
        {8, "bad signature"},
        {14, "invalid packet"},
        {43, "weak key"},
        {44, "vekerr=44"},
        {45, "invalid argument"},
        {48, "network error"},
        {49, "vekerr=49"},
        {50, "selftest failed"},
        {51, "keyblock changed meanwhile"},
        {52, "vekerr=52"},
        {-2, "vekerr=-2"},
        {1000000, "vekerr=1000000"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(error_string(c.code), c.text) << c.code;
}

// A plain function pointer is taken, so only lambdas that capture nothing can be passed.
std::string captured(void (*fn)())
{
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

TEST(Logger, PrefixesAndCounting)
{
    // A null name reads back as an empty string, and messages then start with "?".
    log_set_name(nullptr);
    EXPECT_STREQ(log_get_name(), "");
    EXPECT_EQ(captured([] { log_info("x %d\n", 1); }), "?: x 1\n");
    EXPECT_EQ(captured([] { log_error_f("f.txt", "e\n"); }), "?:f.txt: e\n");

    log_set_name("srlm");
    EXPECT_STREQ(log_get_name(), "srlm");
    // Clears the error already counted by the log_error_f call above, which would otherwise show
    // in the next checks.
    log_get_errorcount(1);
    EXPECT_EQ(captured([] { log_info("note\n"); }), "srlm: note\n");
    EXPECT_EQ(log_get_errorcount(0), 0u);
    EXPECT_EQ(captured([] { log_error("bad %s\n", "thing"); }), "srlm: bad thing\n");
    EXPECT_EQ(captured([] { log_error_f("opts", "line\n"); }), "srlm:opts: line\n");
    EXPECT_EQ(captured([] { log_info_f("opts", "i\n"); }), "srlm:opts: i\n");
    // Only log_error and log_error_f were counted, not the two info calls. The old value is
    // returned before the reset, which the next line confirms.
    EXPECT_EQ(log_get_errorcount(1), 2u);
    EXPECT_EQ(log_get_errorcount(0), 0u);
    EXPECT_EQ(captured([] { log_debug("d\n"); }), "srlm: DBG: d\n");
    const unsigned char bytes[] = {0x01, 0xAB};
    testing::internal::CaptureStderr();
    log_hexdump("x:", bytes, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "srlm: x: 01 AB\n");
}

// Every kind of message is counted; a muted logger writes nothing and
// counts no error, but still counts the messages it swallowed.
TEST(Logger, MessageCountAndMuting)
{
    log_set_name("srlm");
    log_get_errorcount(1);
    struct Case {
        const char *what;
        void (*fn)();
        unsigned errors;
    } cases[] = {
        {"info", [] { log_info("i\n"); }, 0},
        {"info_f", [] { log_info_f("f", "i\n"); }, 0},
        {"error", [] { log_error("e\n"); }, 1},
        {"error_f", [] { log_error_f("f", "e\n"); }, 1},
        {"debug", [] { log_debug("d\n"); }, 0},
        {"hexdump", [] { log_hexdump("x:", "\x01", 1); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The message count is not reset here, so each row compares with its own starting value.
        unsigned before = log_get_message_count();
        EXPECT_NE(captured(c.fn), "");
        EXPECT_EQ(log_get_message_count(), before + 1);
        // Reading with 1 also clears the count, so the check after the muted call sees that call
        // alone.
        EXPECT_EQ(log_get_errorcount(1), c.errors);
        log_set_muted(1);
        EXPECT_EQ(captured(c.fn), "");
        // Unmuting is needed before the next row, which expects output again.
        log_set_muted(0);
        EXPECT_EQ(log_get_message_count(), before + 2);
        EXPECT_EQ(log_get_errorcount(1), 0u);
    }
}

TEST(LoggerDeathTest, FatalExitsWithTwo)
{
    // Each EXPECT_EXIT statement runs in a child process, so the secmem_init(0) in the first does
    // not carry over to the second.
    log_set_name("srlm");
    // As in the program, secure memory is disabled: no statistics follow.
    EXPECT_EXIT(
        {
            secmem_init(0);
            log_fatal("gone %d\n", 3);
        },
        testing::ExitedWithCode(2), "^srlm: fatal: gone 3\n$");
    // With secure memory in use, its statistics follow the message.
    EXPECT_EXIT(log_fatal("gone %d\n", 4), testing::ExitedWithCode(2),
                "^srlm: fatal: gone 4\nsecmem usage: [0-9]+/[0-9]+ bytes in [0-9]+/[0-9]+ "
                "blocks of pool [0-9]+/[0-9]+\n$");
}

TEST(LoggerDeathTest, BugAborts)
{
    log_set_name("srlm");
    // The message starts with a newline of its own. Dots and parentheses are escaped because the
    // expected text is a regular expression.
    EXPECT_DEATH(
        log_bug0("cipher", 72, "dummy_encrypt_block"),
        "^\nsrlm: Ohhhh jeeee: \\.\\.\\. this is a bug \\(cipher:72:dummy_encrypt_block\\)\n");
}

} // namespace
