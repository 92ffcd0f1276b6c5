// The terminal: the controlling terminal of the process when it has one,
// otherwise standard error for output (standard input and output carry the
// user's data and are never used as the terminal).
#pragma once

#include "util/errors.h"

// Formats to the terminal, counts the characters towards the prompt length
// and flushes.
void tty_printf(const char *fmt, ...) SRL_PRINTF(1, 2);
