// The terminal: the controlling terminal of the process (/dev/tty), opened
// for reading and writing. Standard input and output carry the user's data
// and are never used as the terminal: without a controlling terminal,
// terminal output goes to standard error and every prompt reads end of
// input, answered with the single character 4.
#pragma once

#include "util/errors.h"

#include <cstddef>

// Formats to the terminal, counts the characters towards the prompt length
// and flushes.
void tty_printf(const char *fmt, ...) SRL_PRINTF(1, 2);
// Writes n bytes, control characters as \n, \0 or \xNN.
void tty_print_string(const unsigned char *p, size_t n);
// Shows the prompt and reads one line (echoed, or hidden); a new string
// (in secure memory for hidden input). End of input gives "\x04".
char *tty_get(const char *prompt);
char *tty_get_hidden(const char *prompt);
// The same for names from data: C1 controls of the native character set
// are escaped too.
void tty_print_name_string(const unsigned char *p, size_t n);
// 1 when the process has a controlling terminal to ask, else 0 (prompts
// then read end of input).
int tty_is_available();
// Erases what was shown since the last prompt began.
void tty_kill_prompt();
int tty_get_answer_is_yes(const char *prompt);
// Puts back terminal settings that hidden input changed; only
// async-signal-safe calls, for the fatal-signal handler.
void tty_restore_after_signal();

// Prompts with online help: answering "?" shows the help text for the key
// and asks again.
char *cpr_get(const char *keyword, const char *prompt);
char *cpr_get_utf8(const char *keyword, const char *prompt);
char *cpr_get_hidden(const char *keyword, const char *prompt);
int cpr_get_answer_is_yes(const char *keyword, const char *prompt);
void cpr_kill_prompt();
// 0: no coprocess ever answers the prompts.
int cpr_enabled();
// Shows the help text for the key (or that there is none) on the terminal.
void display_online_help(const char *keyword);
