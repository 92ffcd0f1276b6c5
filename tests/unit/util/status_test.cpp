#include "util/status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{

// Runs `emit` with the status descriptor on a pipe and returns the bytes.
template <typename F> std::string status_bytes(F emit)
{
    int p[2];
    if (pipe(p)) return "pipe failed";
    status_set_fd(p[1]);
    // Nobody reads the pipe until emit returns, so its output must fit into the pipe's buffer or
    // the write would block.
    emit();
    status_set_fd(-1);
    // The loop below ends at end of file, which comes only once the write end is closed.
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return out;
}

TEST(Status, LineBytes)
{
    // A null text adds nothing after the keyword, while an empty one still adds the blank: code 11
    // with "" ends in "TRUST_UNDEFINED \n". Codes outside 1 to 21 show as "?".
    struct Case {
        int code;
        const char *text;
        std::string bytes;
    } cases[] = {
        {21, "ABCD", "[SARLO:] VALIDSIG ABCD\n"},
        {7, nullptr, "[SARLO:] BADARMOR\n"},
        {1, nullptr, "[SARLO:] ENTER\n"},
        {4, "1234567890ABCDEF Alice", "[SARLO:] GOODSIG 1234567890ABCDEF Alice\n"},
        {11, "", "[SARLO:] TRUST_UNDEFINED \n"},
        {19, nullptr, "[SARLO:] SHM_GET_HIDDEN\n"},
        {20, "x", "[SARLO:] NEED_PASSPHRASE x\n"},
        {0, nullptr, "[SARLO:] ?\n"},
        {22, "t", "[SARLO:] ? t\n"},
        {-1, nullptr, "[SARLO:] ?\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(status_bytes([&] { write_status_text(c.code, c.text); }), c.bytes) << c.code;
    EXPECT_EQ(status_bytes([] { write_status(STATUS_SIGEXPIRED); }), "[SARLO:] SIGEXPIRED\n");
}

// Octets below 0x20, DEL and the escape character itself go out as %XX,
// so that no text can end a line or make up another; other octets (UTF-8,
// ISO 8859-1) go out as they are.
TEST(Status, TextIsEscaped)
{
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"ID Name\n[SARLO:] GOODSIG X", "[SARLO:] BADSIG ID Name%0A[SARLO:] GOODSIG X\n"},
        {"a\rb", "[SARLO:] BADSIG a%0Db\n"},
        {"100% sure", "[SARLO:] BADSIG 100%25 sure\n"},
        {"\x1b[31m\x7f\x1f", "[SARLO:] BADSIG %1B[31m%7F%1F\n"},
        {"caf\xc3\xa9 \x9b \xff", "[SARLO:] BADSIG caf\xc3\xa9 \x9b \xff\n"},
        {"tab\there", "[SARLO:] BADSIG tab%09here\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(status_bytes([&] { write_status_text(STATUS_BADSIG, c.text.c_str()); }),
                  c.bytes)
            << c.text;
}

TEST(Status, EveryKeyword)
{
    // The order is that of the codes, from ENTER (1) to VALIDSIG (21), since the loop below writes
    // them by number.
    const char *keywords[] = {
        "ENTER",           "LEAVE",       "ABORT",          "GOODSIG",        "BADSIG",
        "ERRSIG",          "BADARMOR",    "RSA_OR_IDEA",    "SIGEXPIRED",     "KEYREVOKED",
        "TRUST_UNDEFINED", "TRUST_NEVER", "TRUST_MARGINAL", "TRUST_FULLY",    "TRUST_ULTIMATE",
        "SHM_INFO",        "SHM_GET",     "SHM_GET_BOOL",   "SHM_GET_HIDDEN", "NEED_PASSPHRASE",
        "VALIDSIG",
    };
    std::string expect;
    for (const char *k : keywords)
        expect += std::string("[SARLO:] ") + k + "\n";
    EXPECT_EQ(status_bytes([] {
                  for (int code = STATUS_ENTER; code <= STATUS_VALIDSIG; code++)
                      write_status(code);
              }),
              expect);
}

TEST(Status, OffWritesNothing)
{
    EXPECT_FALSE(is_status_enabled());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    status_set_fd(-1);
    write_status_text(STATUS_VALIDSIG, "ABCD");
    write_status(STATUS_BADARMOR);
    close(p[1]);
    char c;
    // With the write end closed, an empty pipe gives 0 at once instead of blocking.
    EXPECT_EQ(read(p[0], &c, 1), 0);
    close(p[0]);
    status_set_fd(p[0]);
    EXPECT_TRUE(is_status_enabled());
    status_set_fd(-1);
}

TEST(Status, WriteErrorsAreIgnored)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    // Without this the first write would raise SIGPIPE and kill the test process.
    signal(SIGPIPE, SIG_IGN);
    status_set_fd(p[1]); // the reader is gone: every write fails with EPIPE
    write_status_text(STATUS_GOODSIG, "text");
    status_set_fd(12345); // not an open descriptor
    write_status(STATUS_BADSIG);
    close(p[1]);
    // The failures went by quietly and the next descriptor works as before.
    EXPECT_EQ(status_bytes([] { write_status(STATUS_BADSIG); }), "[SARLO:] BADSIG\n");
}

} // namespace
