// The option parser: words of the command line and lines of option files
// become (identifier, argument) results for the caller's option table.
#include "util/argparse.h"
#include "util/argparse-help.h"
#include "util/errors.h"
#include "util/memory.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Keywords of option files hold at most this many characters.
constexpr size_t max_keyword_len = 99;

// Sets the cursor fields on the first call only. The INIT bit marks a record already set up, so
// the caller must hand over a new record with that bit clear; later calls then keep their place.
void init_state(parse_args *arg)
{
    if (!(arg->flags & ARGPARSE_FLAG_INIT)) {
        arg->idx = 0;
        arg->inarg = 0;
        arg->stopped = 0;
        arg->last = nullptr;
        arg->aliases = nullptr;
        arg->err = ARGPARSE_ERR_NONE;
        arg->flags |= ARGPARSE_FLAG_INIT;
    }
    // The option-file parser comes through here too, so argc must point to a valid count even when
    // no words are read.
    if (*arg->argc < 0) log_bug("Invalid argument for ArgParse\n");
}

// Reports the result of the previous call when the caller asked for it.
void report_previous(parse_args *arg, const char *filename, unsigned *lineno)
{
    if (!arg->err) return;
    if (filename) {
        const char *text;
        switch (arg->r_opt) {
        case ARGPARSE_UNEXPECTED_ARG: text = "argument not expected"; break;
        case ARGPARSE_READ_ERROR: text = "read error"; break;
        case ARGPARSE_KEYWORD_TOO_LONG: text = "keyword too long"; break;
        case ARGPARSE_MISSING_ARG: text = "missing argument"; break;
        case ARGPARSE_INVALID_COMMAND: text = "invalid command"; break;
        case ARGPARSE_INVALID_ALIAS: text = "invalid alias definition"; break;
        case ARGPARSE_FILE_TOO_LONG: text = "option file too long"; break;
        case ARGPARSE_TOO_MANY_ERRORS: text = "too many errors"; break;
        default: text = "invalid option"; break;
        }
        log_error("%s:%u: %s\n", filename, *lineno, text);
    } else {
        const char *s = arg->last ? arg->last : "[??]";
        switch (arg->r_opt) {
        case ARGPARSE_MISSING_ARG: log_error("Missing argument for option \"%.50s\"\n", s); break;
        case ARGPARSE_UNEXPECTED_ARG:
            log_error("Option \"%.50s\" does not expect an argument\n", s);
            break;
        case ARGPARSE_INVALID_COMMAND: log_error("Invalid command \"%.50s\"\n", s); break;
        case ARGPARSE_AMBIGUOUS: log_error("Option \"%.50s\" is ambiguous\n", s); break;
        default: log_error("Invalid option \"%.50s\"\n", s); break;
        }
    }
    if (arg->err != ARGPARSE_ERR_CONTINUE) std::exit(2);
    arg->err = ARGPARSE_ERR_NONE;
}

// Converts an argument as the entry's type asks. Numbers that do not fit
// an int saturate rather than wrap, so an oversized value can never come
// out as a small valid one.
void set_opt_arg(parse_args *arg, unsigned flags, char *s)
{
    // Base 0 lets the digits choose: with the PREFIX flag "010" gives 8 and "0x10" gives 16,
    // without it "010" gives 10.
    int base = (flags & ARGPARSE_PREFIX) ? 0 : 10;
    switch (arg->r_type = static_cast<int>(flags & ARGPARSE_TYPE_MASK)) {
    case ARGPARSE_TYPE_INT: {
        long v = std::strtol(s, nullptr, base);
        // Where long is wider than int, 3000000000 comes out as INT_MAX, 2147483647.
        if (v > INT_MAX) v = INT_MAX;
        if (v < INT_MIN) v = INT_MIN;
        arg->r.ret_int = static_cast<int>(v);
        break;
    }
    case ARGPARSE_TYPE_LONG: arg->r.ret_long = std::strtol(s, nullptr, base); break;
    case ARGPARSE_TYPE_ULONG: arg->r.ret_ulong = std::strtoul(s, nullptr, base); break;
    default: arg->r.ret_str = s; break;
    }
}

unsigned arg_type(const option_entry &e)
{
    return e.flags & ARGPARSE_TYPE_MASK;
}

// Compares by length, so keyword needs no terminating NUL and may point into a longer word such as
// "output=x". Entries without a long name are skipped, and the first of several equal names wins.
int exact_long_option(const option_entry *opts, const char *keyword, size_t len)
{
    for (int i = 0; opts[i].id; i++) {
        const char *name = opts[i].long_name;
        if (name && std::strlen(name) == len && !std::memcmp(name, keyword, len)) return i;
    }
    return -1;
}

// An exact name beats a prefix: with "out" and "output" in the table, "out" finds the first,
// "outp" the second and "ou" gives -2.
int find_long_option_n(const option_entry *opts, const char *keyword, size_t len)
{
    // An empty keyword is a prefix of every name, so it would otherwise match or be ambiguous.
    if (!len) return -1;
    int found = exact_long_option(opts, keyword, len);
    if (found >= 0) return found;
    for (int i = 0; opts[i].id; i++) {
        const char *name = opts[i].long_name;
        if (name && !std::strncmp(name, keyword, len)) {
            if (found >= 0) return -2;
            found = i;
        }
    }
    return found;
}

// The result for a name that is in no table entry.
int unknown_result(const option_entry *opts)
{
    // The flags of the closing entry (id 0) tell which kind of table this is, so a table of
    // commands must set ARGPARSE_COMMAND there.
    int i = 0;
    while (opts[i].id)
        i++;
    return (opts[i].flags & ARGPARSE_COMMAND) ? ARGPARSE_INVALID_COMMAND : ARGPARSE_INVALID_OPTION;
}

// Moves past one word and keeps the three counters in step. argc and argv are the caller's local
// copies; parse_command_line writes them back when its loop ends.
void consume(int &argc, char **&argv, parse_args *arg)
{
    argc--;
    argv++;
    arg->idx++;
}

// The argument of entry `e` from the next word (after the current one at
// argv[0]); consumes that word when it is taken.
void arg_from_next_word(parse_args *arg, const option_entry &e, int &argc, char **&argv)
{
    // argc still counts the option word itself, so fewer than 2 means that no word follows.
    if (argc < 2) {
        if (e.flags & ARGPARSE_OPTIONAL)
            arg->r_type = 0;
        else
            arg->r_opt = ARGPARSE_MISSING_ARG;
    } else if (argv[1][0] == '-' && (e.flags & ARGPARSE_OPTIONAL)) {
        // A word with a dash after an optional argument is left for the next round as an option. A
        // required argument takes it as its value: "-o -v" gives "-v".
        arg->r_type = 0;
    } else {
        set_opt_arg(arg, e.flags, argv[1]);
        // Only one step is made here; the caller's own consume makes the second. For "-o file x"
        // this leaves argv at "file", and the consume then moves it to "x".
        argc--;
        argv++;
        arg->idx++;
    }
}

// A word beginning "--".
void long_option(parse_args *arg, const option_entry *opts, int &argc, char **&argv)
{
    char *s = argv[0];
    char *kw = s + 2;
    char *eq = std::strchr(kw, '=');
    size_t kwlen = eq ? static_cast<size_t>(eq - kw) : std::strlen(kw);
    int i = find_long_option_n(opts, kw, kwlen);
    std::string keyword(kw, kwlen);

    // The built-in words act only when the table has no match, so a program can define its own
    // "help". They must be written in full, while table names may be shortened.
    if (i == -1 && keyword == "help") argparse_show_help(opts, arg->flags);
    if (i == -1 && keyword == "version" && !(arg->flags & ARGPARSE_FLAG_NO_VERSION))
        argparse_show_version_and_exit();
    if (i == -1 && keyword == "warranty") argparse_show_warranty();
    if (i == -1 && keyword == "dump-options") argparse_dump_options(opts);

    if (i == -2) {
        arg->r_opt = ARGPARSE_AMBIGUOUS;
    } else if (i == -1) {
        arg->r_opt = ARGPARSE_INVALID_OPTION;
        // Points behind the two dashes into the caller's word, so nothing is allocated and any
        // "=value" part is still attached.
        arg->r.ret_str = kw;
    } else {
        const option_entry &e = opts[i];
        arg->r_opt = e.id;
        char *argpos = eq ? eq + 1 : nullptr;
        if (arg_type(e)) {
            if (argpos && *argpos)
                set_opt_arg(arg, e.flags, argpos);
            else
                arg_from_next_word(arg, e, argc, argv);
        } else if (eq) {
            arg->r_opt = ARGPARSE_UNEXPECTED_ARG;
        } else {
            arg->r_type = 0;
        }
    }
    consume(argc, argv, arg);
}

// A group of one-letter options such as -avq, possibly continued from the
// previous call.
void short_options(parse_args *arg, const option_entry *opts, int &argc, char **&argv)
{
    char *s = argv[0];
    // inarg is the index of the next letter in the word. Zero means the word is new, and index 1
    // steps over the dash.
    if (!arg->inarg) {
        arg->inarg = 1;
        if (arg->flags & ARGPARSE_FLAG_ONE_DASH) {
            // The whole word is tried as a long name before it is read as letters, and only an
            // exact name counts. A shortened name would make groups such as "-avq" uncertain.
            int i = exact_long_option(opts, s + 1, std::strlen(s + 1));
            if (i >= 0) {
                const option_entry &e = opts[i];
                arg->r_opt = e.id;
                if (arg_type(e))
                    arg_from_next_word(arg, e, argc, argv);
                else
                    arg->r_type = 0;
                arg->inarg = 0;
                consume(argc, argv, arg);
                return;
            }
        }
    }

    // Read as unsigned so that bytes above 127 compare as positive numbers, like the identifiers
    // in the table.
    int c = static_cast<unsigned char>(s[arg->inarg]);
    int i;
    for (i = 0; opts[i].id && opts[i].id != c; i++) {
    }
    if (!opts[i].id) {
        // Reached only when the table has no entry for the letter, so a program may give 'h' or
        // '?' its own meaning.
        if (c == 'h' || c == '?') argparse_show_help(opts, arg->flags);
        arg->r_opt = unknown_result(opts);
        arg->r.ret_str = s + arg->inarg;
        // An unknown letter is stepped over and the group goes on: after the error for X in "-aXq"
        // the next call gives q.
        arg->inarg++;
    } else {
        const option_entry &e = opts[i];
        arg->r_opt = e.id;
        if (arg_type(e)) {
            char *rest = s + arg->inarg + 1;
            // The rest of the word is the argument when there is one: "-ofile" gives "file". An
            // option with an argument therefore ends its group.
            if (*rest)
                set_opt_arg(arg, e.flags, rest);
            else
                arg_from_next_word(arg, e, argc, argv);
            arg->inarg = 0;
            consume(argc, argv, arg);
            return;
        }
        arg->r_type = 0;
        arg->inarg++;
    }
    // At the end of the group the word is given up; otherwise it stays current for the next call.
    // "-avq" returns a, v and q with inarg going 1, 2, 3, and after q it is reset to 0.
    if (!s[arg->inarg]) {
        arg->inarg = 0;
        consume(argc, argv, arg);
    }
}

// '\r' counts as blank, so lines ending in CR LF leave no stray character on a value. '\n' is left
// out because it ends the line.
bool is_blank(int c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the keyword at the start of s (up to the first blank).
size_t keyword_length(const std::string &s)
{
    size_t n = 0;
    while (n < s.size() && !is_blank(static_cast<unsigned char>(s[n])))
        n++;
    return n;
}

// A string of blanks only becomes empty, because the second loop stops at b.
void trim_blanks(std::string &s)
{
    size_t b = 0;
    while (b < s.size() && is_blank(static_cast<unsigned char>(s[b])))
        b++;
    size_t e = s.size();
    while (e > b && is_blank(static_cast<unsigned char>(s[e - 1])))
        e--;
    s = s.substr(b, e - b);
}

// The next octet of the option file, or EOF at its end and once it has
// yielded more text than a real option file holds.
int next_char(FILE *fp, parse_args *arg)
{
    if (arg->file_over) return EOF;
    int c = std::getc(fp);
    if (c != EOF && ++arg->file_text > ARGPARSE_MAX_FILE_TEXT) {
        arg->file_over = 1;
        return EOF;
    }
    return c;
}

// Skips to the end of the current line.
void skip_line(FILE *fp, parse_args *arg, int c)
{
    while (c != EOF && c != '\n')
        c = next_char(fp, arg);
}

// Hands a result of the option file back, counting its errors: one past
// the bound is given back as "too many errors" instead.
int file_result(parse_args *arg, int r)
{
    if (r < 0 && r != ARGPARSE_READ_ERROR && r != ARGPARSE_FILE_TOO_LONG &&
        ++arg->file_errors > ARGPARSE_MAX_FILE_ERRORS)
        r = ARGPARSE_TOO_MANY_ERRORS;
    arg->r_opt = r;
    return r;
}

// The list is newest first, so a later definition of the same name hides the earlier one.
const argparse_alias *find_alias(const parse_args *arg, const std::string &name)
{
    for (const argparse_alias *a = arg->aliases; a; a = a->next)
        if (name == a->name) return a;
    return nullptr;
}

// An alias line: "alias NAME VALUE", where VALUE is a keyword of the table
// optionally followed by its argument. Gives 0 when the definition was
// stored, else the error result.
int define_alias(parse_args *arg, const option_entry *opts, const std::string &text)
{
    size_t sep = text.find_first_of(" \t");
    if (sep == std::string::npos) return ARGPARSE_INVALID_ALIAS;
    std::string name = text.substr(0, sep);
    std::string value = text.substr(sep + 1);
    trim_blanks(value);
    // These names could not be reached from a file: a longer keyword is rejected, '#' starts a
    // comment and "alias" starts a definition.
    if (value.empty() || name.size() > max_keyword_len || name[0] == '#' || name == "alias")
        return ARGPARSE_INVALID_ALIAS;
    // The table is searched before the aliases, so an alias with a table name would have no
    // effect.
    if (exact_long_option(opts, name.data(), name.size()) >= 0) return ARGPARSE_INVALID_ALIAS;
    // The value must start with a real table name, not another alias. One expansion is then enough
    // and no loop of aliases can arise.
    if (exact_long_option(opts, value.data(), keyword_length(value)) < 0)
        return ARGPARSE_INVALID_ALIAS;

    // The record owns the node and both string copies until argparse_release.
    argparse_alias *a = static_cast<argparse_alias *>(m_alloc(sizeof *a));
    a->name = m_strdup(name.c_str());
    a->value = m_strdup(value.c_str());
    a->next = arg->aliases;
    arg->aliases = a;
    return 0;
}

} // namespace

int find_long_option(const option_entry *opts, const char *keyword)
{
    return find_long_option_n(opts, keyword, std::strlen(keyword));
}

int parse_command_line(parse_args *arg, const option_entry *opts)
{
    init_state(arg);
    report_previous(arg, nullptr, nullptr);

    int argc = *arg->argc;
    char **argv = *arg->argv;

    // idx is 0 only before any word has been consumed, so the program name is skipped once and not
    // on later calls.
    if (!arg->idx && argc > 0 && !(arg->flags & ARGPARSE_FLAG_KEEP_FIRST)) consume(argc, argv, arg);

    for (;;) {
        if (!argc) {
            arg->r_opt = ARGPARSE_END;
            break;
        }
        char *s = argv[0];
        // Stored before the word is consumed, so that the next call can quote it in a message.
        arg->last = s;
        if (arg->stopped) {
            // Without the WORDS flag the remaining words stay in the caller's argc and argv, and
            // each further call gives END again.
            if (arg->flags & ARGPARSE_FLAG_WORDS) {
                arg->r_opt = ARGPARSE_WORD;
                arg->r_type = ARGPARSE_TYPE_STRING;
                arg->r.ret_str = s;
                consume(argc, argv, arg);
            } else {
                arg->r_opt = ARGPARSE_END;
            }
            break;
        }
        if (!arg->inarg && s[0] == '-' && s[1] == '-') {
            if (!s[2] && !(arg->flags & ARGPARSE_FLAG_KEEP_DASHES)) {
                arg->stopped = 1;
                consume(argc, argv, arg);
                continue;
            }
            long_option(arg, opts, argc, argv);
            break;
        }
        // A lone "-" has no letter after it and is treated as a plain word.
        if (arg->inarg || (s[0] == '-' && s[1])) {
            short_options(arg, opts, argc, argv);
            break;
        }
        if (arg->flags & ARGPARSE_FLAG_MIXED) {
            arg->r_opt = ARGPARSE_WORD;
            arg->r_type = ARGPARSE_TYPE_STRING;
            arg->r.ret_str = s;
            consume(argc, argv, arg);
            break;
        }
        // The first plain word stops the options but is not consumed; the next round handles it in
        // the stopped branch.
        arg->stopped = 1;
    }

    *arg->argc = argc;
    *arg->argv = argv;
    return arg->r_opt;
}

int parse_option_file(FILE *fp, const char *filename, unsigned *lineno, parse_args *arg,
                      const option_entry *opts)
{
    if (!fp) return parse_command_line(arg, opts);

    init_state(arg);
    report_previous(arg, filename, lineno);
    // A file that failed to read once, or was given up, is at its end:
    // reading it again would only fail again.
    if (arg->r_opt == ARGPARSE_READ_ERROR || arg->r_opt == ARGPARSE_FILE_TOO_LONG ||
        arg->r_opt == ARGPARSE_TOO_MANY_ERRORS) {
        arg->r_opt = ARGPARSE_END;
        return arg->r_opt;
    }
    if (!*lineno) {
        arg->file_text = 0;
        arg->file_errors = 0;
        arg->file_over = 0;
    }

    std::string keyword;
    std::string value;
    for (;;) {
        int c = next_char(fp, arg);
        if (c == EOF) {
            if (arg->file_over) return file_result(arg, ARGPARSE_FILE_TOO_LONG);
            return file_result(arg, std::ferror(fp) ? ARGPARSE_READ_ERROR : ARGPARSE_END);
        }
        // The counter is the number of the line being read, so that a
        // last line without a newline is reported with its own number.
        ++*lineno;
        while (c != EOF && c != '\n' && is_blank(c))
            c = next_char(fp, arg);
        if (c == EOF) continue; // ferror is looked at by the next round
        if (c == '\n') continue;
        if (c == '#') {
            skip_line(fp, arg, c);
            continue;
        }

        keyword.clear();
        bool has_nul = false;
        while (c != EOF && c != '\n' && !is_blank(c)) {
            if (keyword.size() >= max_keyword_len) {
                skip_line(fp, arg, c);
                if (arg->file_over) return file_result(arg, ARGPARSE_FILE_TOO_LONG);
                return file_result(arg, ARGPARSE_KEYWORD_TOO_LONG);
            }
            if (!c) has_nul = true;
            keyword += static_cast<char>(c);
            c = next_char(fp, arg);
        }
        while (c != EOF && c != '\n' && is_blank(c))
            c = next_char(fp, arg);
        value.clear();
        while (c != EOF && c != '\n') {
            if (!c) has_nul = true;
            value += static_cast<char>(c);
            c = next_char(fp, arg);
        }
        // A line cut off by the bound is not used.
        if (arg->file_over) return file_result(arg, ARGPARSE_FILE_TOO_LONG);
        trim_blanks(value);

        // A NUL byte can be no part of a name or of a string handed on.
        if (has_nul) return file_result(arg, ARGPARSE_INVALID_OPTION);

        int i = exact_long_option(opts, keyword.data(), keyword.size());
        if (i < 0 && keyword == "alias") {
            int rc = define_alias(arg, opts, value);
            if (rc) return file_result(arg, rc);
            continue;
        }
        if (i < 0) {
            if (const argparse_alias *a = find_alias(arg, keyword)) {
                // The value an alias puts in counts as text of the file,
                // so that a long value used again and again cannot make
                // more of the file than the bound allows.
                arg->file_text += std::strlen(a->value);
                if (arg->file_text > ARGPARSE_MAX_FILE_TEXT) {
                    arg->file_over = 1;
                    return file_result(arg, ARGPARSE_FILE_TOO_LONG);
                }
                std::string expanded = a->value;
                size_t kwend = keyword_length(expanded);
                keyword = expanded.substr(0, kwend);
                std::string inner = expanded.substr(kwend);
                trim_blanks(inner);
                if (!value.empty()) inner = inner.empty() ? value : inner + " " + value;
                value = inner;
                i = exact_long_option(opts, keyword.data(), keyword.size());
            }
        }
        if (i < 0) return file_result(arg, unknown_result(opts));

        const option_entry &e = opts[i];
        arg->r_opt = e.id;
        if (value.empty()) {
            if (arg_type(e) && !(e.flags & ARGPARSE_OPTIONAL))
                arg->r_opt = ARGPARSE_MISSING_ARG;
            else
                arg->r_type = 0;
        } else if (!arg_type(e)) {
            arg->r_opt = ARGPARSE_UNEXPECTED_ARG;
        } else if (arg_type(e) == ARGPARSE_TYPE_INT || arg_type(e) == ARGPARSE_TYPE_LONG ||
                   arg_type(e) == ARGPARSE_TYPE_ULONG) {
            set_opt_arg(arg, e.flags, value.data());
        } else {
            set_opt_arg(arg, e.flags, m_strdup(value.c_str()));
        }
        return file_result(arg, arg->r_opt);
    }
}

// Moves the head on before freeing each node and leaves the list empty, so a second call does
// nothing. String arguments already returned are not touched. The record must have been set up by
// a parse call or zeroed, because the head is read at once.
void argparse_release(parse_args *arg)
{
    while (argparse_alias *a = arg->aliases) {
        arg->aliases = a->next;
        m_free(a->name);
        m_free(a->value);
        m_free(a);
    }
}
