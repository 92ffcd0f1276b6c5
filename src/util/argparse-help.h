// The parser's built-in words: help, version, warranty and the option dump.
// Each prints to standard output and ends the process.
#pragma once

#include "util/argparse.h"

[[noreturn]] void argparse_show_help(const option_entry *opts, unsigned flags);
[[noreturn]] void argparse_show_version_and_exit();
[[noreturn]] void argparse_show_warranty();
[[noreturn]] void argparse_dump_options(const option_entry *opts);

// The version block (name, version, copyright, warranty notice, extra
// levels) on standard output, without ending the process.
void argparse_show_version();

// The help layout for a table, as a string (the part after the syntax
// line); used by argparse_show_help and by tests.
char *argparse_format_options(const option_entry *opts);
