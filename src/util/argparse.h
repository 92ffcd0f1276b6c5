// The table-driven parser for the command line and option files. The caller
// pulls one result per call; the parser keeps its place in a parse_args
// record between calls.
#pragma once

#include <cstdio>

// Flags of an option_entry: bits 0-2 hold the argument type.
enum {
    ARGPARSE_TYPE_NONE = 0,
    ARGPARSE_TYPE_INT = 1,
    ARGPARSE_TYPE_STRING = 2,
    ARGPARSE_TYPE_LONG = 3,
    ARGPARSE_TYPE_ULONG = 4,
    ARGPARSE_TYPE_MASK = 7,
    ARGPARSE_OPTIONAL = 8, // the argument may be left out
    ARGPARSE_PREFIX = 16,  // numbers may carry "0x" (hex) or "0" (octal)
    ARGPARSE_COMMAND = 256 // the entry is a command, not an option
};

// One entry of a caller's option table; the table ends with an entry whose
// identifier is 0. One-letter options use their character code as
// identifier; entries with equal identifiers are aliases of each other.
struct option_entry {
    int id;
    const char *long_name;
    unsigned flags;
    const char *help;
};

// Behaviour bits for parse_args.flags.
enum {
    ARGPARSE_FLAG_WORDS = 2,       // after the options stop, return each word as -1
    ARGPARSE_FLAG_MIXED = 4,       // plain words between options come back as -1
    ARGPARSE_FLAG_KEEP_DASHES = 8, // "--" does not stop option processing
    ARGPARSE_FLAG_KEEP_FIRST = 16, // the first word is not the program name
    ARGPARSE_FLAG_ONE_DASH = 32,   // long options may be written with one dash
    ARGPARSE_FLAG_NO_VERSION = 64, // pass over --version instead of acting on it
    ARGPARSE_FLAG_INIT = 0x8000    // set by the parser once the record is set up
};

// Results of parse_command_line and parse_option_file (besides a positive
// identifier).
enum {
    ARGPARSE_END = 0,
    ARGPARSE_WORD = -1,
    ARGPARSE_INVALID_OPTION = -2,
    ARGPARSE_MISSING_ARG = -3,
    ARGPARSE_KEYWORD_TOO_LONG = -4,
    ARGPARSE_READ_ERROR = -5,
    ARGPARSE_UNEXPECTED_ARG = -6,
    ARGPARSE_INVALID_COMMAND = -7,
    ARGPARSE_AMBIGUOUS = -8,
    ARGPARSE_INVALID_ALIAS = -10,
    // An option file that yields more text than any real one (or never
    // ends, as a device may not), or holds more errors than any real one:
    // reported, and the file ends there.
    ARGPARSE_FILE_TOO_LONG = -11,
    ARGPARSE_TOO_MANY_ERRORS = -12
};

// The bounds of one option file: the octets read from it plus the values
// its aliases put in, and the errors it may report before it is given up.
enum { ARGPARSE_MAX_FILE_TEXT = 4 * 1024 * 1024, ARGPARSE_MAX_FILE_ERRORS = 300 };

// Error modes the caller sets after a negative result; the next call
// reports that result.
enum { ARGPARSE_ERR_NONE = 0, ARGPARSE_ERR_CONTINUE = 1, ARGPARSE_ERR_EXIT = 2 };

// A definition made by an alias line of an option file.
struct argparse_alias {
    argparse_alias *next;
    char *name;
    char *value;
};

struct parse_args {
    int *argc;    // the caller's remaining word count, advanced by the parser
    char ***argv; // the caller's word pointer, advanced by the parser
    unsigned flags;
    int err;    // error mode, see above
    int r_opt;  // identifier found, or a result code
    int r_type; // 0 no argument, else the argument type
    union {
        int ret_int;
        long ret_long;
        unsigned long ret_ulong;
        char *ret_str;
    } r;
    int idx;                 // words consumed so far
    int inarg;               // position inside a group such as -avq; 0 outside
    int stopped;             // option processing has stopped
    const char *last;        // the word being examined, for messages
    argparse_alias *aliases; // newest first
    // The option file being read (reset when a file starts, with its line
    // counter at 0): text taken from it so far, errors it gave, and
    // whether it went past ARGPARSE_MAX_FILE_TEXT.
    size_t file_text;
    unsigned file_errors;
    int file_over;
};

// Takes the next result from the words.
int parse_command_line(parse_args *arg, const option_entry *opts);

// Takes the next result from an open option file; with fp null it is
// parse_command_line. The caller opens and closes the file and keeps the
// line counter (starting at 0). A string argument comes back as a new
// allocation the caller owns.
int parse_option_file(FILE *fp, const char *filename, unsigned *lineno, parse_args *arg,
                      const option_entry *opts);

// Index of the entry whose long name is `keyword` or uniquely begins with
// it; -1 when none, -2 when ambiguous.
int find_long_option(const option_entry *opts, const char *keyword);

// Level 0: the greeting line on standard error; 1: the short usage on
// standard error, exit 2; 2: the syntax line on standard output, exit 0.
void usage(int level);

// The program's texts for the usage levels, or null for a level it leaves
// to the parser. Supplied by the program.
const char *usage_text(int level);

// The text for a level: the program's, else the parser's own default.
const char *argparse_text(int level);

// Releases the alias definitions held by the record.
void argparse_release(parse_args *arg);
