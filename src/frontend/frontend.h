// The program spine: start-up, the selection of the one command of a run,
// the per-command argument checks, and the single exit path.
#pragma once

#include "util/util.h"

// The run: fills the settings from the defaults, the option file and the
// command line, registers the keyrings, opens the trust database as the
// command needs, runs the command and leaves through program_exit.
[[noreturn]] void srlm_main(int argc, char **argv);

// What the option passes collect besides the settings record.
struct startup_info {
    int cmd = 0; // the selected command, 0 for none
    strlist pub_keyrings = nullptr;
    strlist sec_keyrings = nullptr;
    int add_default_keyrings = 1;
    int greeting = 1;
    int debug_count = 0;          // --debug and --debug-all seen in the first pass
    int read_default_options = 1; // neither --options nor --no-options given
    const char *trustdb_name = nullptr;
    const char *s2k_cipher_name = nullptr;
    const char *s2k_digest_name = nullptr;
    const char *program_path = nullptr; // first word of the argument vector
};

// The settings from the defaults, then the option file and the command line
// in two passes; leaves *argc and *argv at the words after the options.
// Errors from an option file are logged and parsing goes on; an error on
// the command line ends the run with exit code 2.
void parse_settings(int *argc, char ***argv, startup_info *st);

// Ends the process: secure-memory statistics when debugging, secure memory
// wiped and released, then exit_code(code, ...).
[[noreturn]] void program_exit(int code);

// The exit code of a run: `code` when it is not 0, else 2 after any logged
// error, else 1 when a signature failed to verify, else 0.
int exit_code(int code, unsigned error_count, int signature_failed);

// Records `new_cmd` as the command of the run; a different command already
// recorded is the error "conflicting commands" and exit code 2.
void select_command(int *cmd, int new_cmd);

// "usage: srlm [options] " and `text` on standard error, exit code 2.
[[noreturn]] void usage_error(const char *text);

// Hands the debug bits of settings.debug to the trace switches of the
// subsystems that keep their own.
void apply_debug_flags();

// "heading" and the names of the usable algorithms among the identifiers
// 1..109, separated by ", ", then "\n"; the empty string when there are
// none. The result is a new allocation.
char *build_algo_list(const char *heading, const char *(*name_of)(int), int (*check)(int));

enum { TRUSTDB_NOT_OPENED = -1 };

// The level the trust database is opened at for a command (0 choose the
// file, 1 also create it and load the trusted keys), or TRUSTDB_NOT_OPENED.
int trustdb_level(int cmd, int nargs, int with_colons);

// Whether the command shows values from the trust database: the key
// listings in colon format.
int command_shows_trust_values(int cmd, int with_colons);

// What a key listing command shows of the signatures (a KEYLIST_ value):
// --list-sigs lists them, --check-sigs checks them too, and the other
// listings list them when verbose.
int keylist_signatures(int cmd);

// Whether the keyrings are registered before the command runs (all but
// the armor conversions).
int command_uses_keyrings(int cmd);

// Runs the selected command (0 for none) over the remaining arguments,
// after checking their number.
void run_command(int cmd, int argc, char **argv);

// The name list of --export and its relatives: each argument is put in
// front, so the list runs in reverse order of the arguments.
strlist make_name_list(int argc, char **argv);
