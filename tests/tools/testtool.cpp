// A small driver for the scenario tests of the terminal, lock and
// character-set services: each command calls one service the way the
// program does, and reports on standard output in hex so that the test can
// tell every byte apart.
//
//   testtool get PROMPT            tty_get
//   testtool hidden PROMPT         tty_get_hidden
//   testtool cpr KEY PROMPT        cpr_get
//   testtool cpr-hidden KEY PROMPT cpr_get_hidden
//   testtool yes KEY PROMPT        cpr_get_answer_is_yes
//   testtool overwrite FILE [--batch|--yes|--no]   overwrite_filep
//   testtool lock FILE             acquire_lock (unlimited wait), report,
//                                  wait for a line on stdin, release_lock
//   testtool utf8 CHARSET          native_to_utf8 of standard input
//
// After a prompt, the rest of standard input is reported too, to show that
// the prompt left the data stream alone.
#include "io/openfile.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

void put_hex(const char *label, const unsigned char *p, size_t n)
{
    std::printf("%s=", label);
    for (size_t i = 0; i < n; i++)
        std::printf("%02x", p[i]);
    std::printf("\n");
}

std::string read_stdin()
{
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        s.append(buf, n);
    return s;
}

void report_answer(char *answer, int secure_expected)
{
    put_hex("answer", reinterpret_cast<unsigned char *>(answer), std::strlen(answer));
    if (secure_expected) std::printf("secure=%d\n", m_is_secure(answer));
    m_free(answer);
    std::string rest = read_stdin();
    put_hex("stdin", reinterpret_cast<const unsigned char *>(rest.data()), rest.size());
}

int usage()
{
    std::fprintf(stderr,
                 "usage: testtool get|hidden|cpr|cpr-hidden|yes|overwrite|lock|utf8 ARGS\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    secmem_init(0);
    log_set_name("testtool");
    init_signals();
    if (argc < 2) return usage();
    std::string cmd = argv[1];

    if (cmd == "get" && argc == 3) {
        report_answer(tty_get(argv[2]), 0);
    } else if (cmd == "hidden" && argc == 3) {
        report_answer(tty_get_hidden(argv[2]), 1);
    } else if (cmd == "cpr" && argc == 4) {
        report_answer(cpr_get(argv[2], argv[3]), 0);
    } else if (cmd == "cpr-hidden" && argc == 4) {
        report_answer(cpr_get_hidden(argv[2], argv[3]), 1);
    } else if (cmd == "yes" && argc == 4) {
        std::printf("yes=%d\n", cpr_get_answer_is_yes(argv[2], argv[3]));
    } else if (cmd == "overwrite" && (argc == 3 || argc == 4)) {
        std::string opt = argc == 4 ? argv[3] : "";
        settings.batch = opt == "--batch";
        settings.assume_yes = opt == "--yes";
        settings.assume_no = opt == "--no";
        std::printf("overwrite=%d\n", overwrite_filep(argv[2]));
    } else if (cmd == "lock" && argc == 3) {
        lock_handle h = acquire_lock(argv[2], LOCK_WAIT_FOREVER);
        std::printf("%s\n", h ? "locked" : "refused");
        std::fflush(stdout);
        if (!h) return 1;
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) line[0] = 0;
        release_lock(h);
        std::printf("released\n");
    } else if (cmd == "utf8" && argc == 3) {
        if (set_native_charset(argv[2])) {
            log_error("%s is not a valid character set\n", argv[2]);
            return 2;
        }
        std::string in = read_stdin();
        char *out = native_to_utf8(in.c_str());
        std::fwrite(out, 1, std::strlen(out), stdout);
        m_free(out);
    } else {
        return usage();
    }
    std::fflush(stdout);
    return log_get_errorcount(0) ? 2 : 0;
}
