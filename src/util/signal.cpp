// Signal handling: fatal signals wipe secure memory and end the run with
// exit code 8; all signals can be blocked around critical file updates.
#include "util/errors.h"
#include "util/memory.h"
#include "util/ttyio.h"
#include "util/util.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{

// Set on the first fatal signal and never cleared, so a later one takes the short way out in
// got_fatal_signal.
volatile sig_atomic_t caught_fatal_sig;
volatile sig_atomic_t caught_sigusr1;
bool signals_blocked;
sigset_t saved_mask;
char signal_name_buf[32];

// The file a run is writing that must not outlive it: an output that is
// still incomplete. Removed by a fatal signal and by any exit; the name is
// kept in a fixed buffer so that the signal handler can use it.
char cleanup_name[4096];
volatile sig_atomic_t cleanup_set;
bool cleanup_registered;

void remove_cleanup_file()
{
    if (!cleanup_set) return;
    cleanup_set = 0;
    unlink(cleanup_name);
}

// What follows runs inside the handler: only async-signal-safe calls.

void safe_write(const char *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    write_all(STDERR_FILENO, s, n);
}

// "signal %d" without the formatted-output functions.
void safe_signal_name(char *buf, int signum)
{
    // The longest result, "signal -2147483648", takes 19 bytes with its terminator, so buf needs
    // at least that many.
    static const char prefix[] = "signal ";
    char *p = buf;
    for (const char *s = prefix; *s;)
        *p++ = *s++;
    char digits[12];
    int nd = 0;
    // Negating as unsigned keeps INT_MIN from overflowing. The loop below stores digits from the
    // lowest up, so 15 gives '5', '1' and is copied out backwards as "15".
    unsigned v = signum < 0 ? 0u - static_cast<unsigned>(signum) : static_cast<unsigned>(signum);
    do
        digits[nd++] = static_cast<char>('0' + v % 10);
    while (v /= 10);
    if (signum < 0) *p++ = '-';
    while (nd)
        *p++ = digits[--nd];
    *p = 0;
}

void got_fatal_signal(int sig)
{
    if (caught_fatal_sig) {
        // A second fatal signal while the first is handled: let it kill.
        struct sigaction sa;
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
        raise(sig);
        return;
    }
    caught_fatal_sig = 1;

    tty_restore_after_signal();
    char name[32];
    safe_signal_name(name, sig);
    safe_write("\n");
    safe_write(log_get_name());
    safe_write(": ");
    safe_write(name);
    safe_write(" caught ... exiting\n");
    if (cleanup_set) unlink(cleanup_name);
    secmem_term();
    _exit(8);
}

void got_usr_signal(int)
{
    caught_sigusr1 = 1;
}

void install(int sig, void (*handler)(int), bool keep_ignored, int flags)
{
    struct sigaction old;
    // A signal the parent process set to be ignored stays ignored, as SIGHUP does under nohup.
    if (keep_ignored && !sigaction(sig, nullptr, &old) && old.sa_handler == SIG_IGN) return;
    struct sigaction sa;
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

} // namespace

void init_signals()
{
    static const int fatal[] = {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGSEGV};
    for (int sig : fatal)
        install(sig, got_fatal_signal, true, 0);
    install(SIGUSR1, got_usr_signal, false, SA_RESTART);
    // With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of killing the
    // process.
    install(SIGPIPE, SIG_IGN, false, 0);
}

void block_all_signals()
{
    // Calls must not nest: a second one would save the full mask over saved_mask, and unblocking
    // would then leave everything blocked.
    if (signals_blocked) log_bug("signals are already blocked\n");
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &saved_mask);
    signals_blocked = true;
}

void unblock_all_signals()
{
    if (!signals_blocked) log_bug("signals are not blocked\n");
    // Restores the earlier mask rather than clearing it, so signals the caller had already blocked
    // stay blocked.
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    signals_blocked = false;
}

int set_cleanup_file(const char *fname)
{
    if (!fname) {
        cleanup_set = 0;
        return 0;
    }
    size_t n = std::strlen(fname);
    if (n >= sizeof cleanup_name) return -1;
    if (!cleanup_registered) {
        std::atexit(remove_cleanup_file);
        cleanup_registered = true;
    }
    cleanup_set = 0;
    std::memcpy(cleanup_name, fname, n + 1);
    cleanup_set = 1;
    return 0;
}

const char *get_signal_name(int signum)
{
    std::snprintf(signal_name_buf, sizeof signal_name_buf, "signal %d", signum);
    return signal_name_buf;
}
