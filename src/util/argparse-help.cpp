// Help, version and usage output of the option parser, and the texts it
// supplies when the program leaves a usage level to it.
#include "util/argparse-help.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Help texts wider than this do not widen the help column.
constexpr size_t max_counted_width = 34;

const char *default_text(int level)
{
    // Null means there is no default for the level, which lets argparse_show_version leave out
    // lines the program did not supply.
    switch (level) {
    case 14: return "Copyright (C) 2026 the srlm developers";
    case 15:
        return "This program comes with ABSOLUTELY NO WARRANTY.\n"
               "It is free software, and you may redistribute it under\n"
               "the conditions stated in the file COPYING.\n";
    case 16:
        return "This program is free software; you can redistribute it and/or modify\n"
               "it under the terms of the GNU General Public License as published by\n"
               "the Free Software Foundation; either version 3 of the License, or\n"
               "(at your option) any later version.\n"
               "\n"
               "This program is distributed in the hope that it will be useful,\n"
               "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
               "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
               "GNU General Public License for more details.\n"
               "\n"
               "You should have received a copy of the GNU General Public License\n"
               "along with this program; if not, see <https://www.gnu.org/licenses/>.";
    case 40:
    case 41: return "";
    default: return nullptr;
    }
}

// For output calls that need a real string; where a missing text should drop the whole line,
// argparse_text is used instead.
const char *text_or_empty(int level)
{
    const char *p = argparse_text(level);
    return p ? p : "";
}

// Ends the process with `code` once standard output is written out; output
// that could not be written makes it a failure.
[[noreturn]] void exit_after_stdout(int code)
{
    // fflush reports a failure to write what is still buffered, and ferror catches one from an
    // earlier write. Both are needed for a full disk to end in exit code 2 whatever `code` was.
    if (std::fflush(stdout) || std::ferror(stdout)) {
        log_error("%s: write error: %s\n", "[stdout]", std::strerror(errno));
        std::exit(2);
    }
    std::exit(code);
}

// Splits "|NAME|text" into the argument name and the text after it.
void split_help(const char *help, std::string *argname, const char **text)
{
    argname->clear();
    *text = help;
    // "|FILE|write to FILE" gives "FILE" and "write to FILE". Without a closing bar the text stays
    // whole and the name empty. A null help is accepted and comes back as a null text.
    if (help && help[0] == '|') {
        const char *end = std::strchr(help + 1, '|');
        if (end) {
            argname->assign(help + 1, end);
            *text = end + 1;
        }
    }
}

// Counts the long name and its argument: "output" with "FILE" is 6 + 1 + 4 = 11, the 1 being the
// blank between them. An argument starting with '=' is attached directly and needs no blank. The
// entry must have a long name.
size_t option_width(const option_entry &e)
{
    std::string argname;
    const char *text;
    split_help(e.help, &argname, &text);
    size_t n = std::strlen(e.long_name);
    if (!argname.empty()) n += argname.size() + (argname[0] == '=' ? 0 : 1);
    return n;
}

} // namespace

const char *argparse_text(int level)
{
    // The program's own text wins over the default.
    const char *p = usage_text(level);
    return p ? p : default_text(level);
}

void usage(int level)
{
    // Level 0 prints to stderr and returns, level 1 ends the process with code 2, and level 2
    // prints to stdout and ends it with 0. Other levels do nothing.
    if (level == 0) {
        std::fprintf(stderr, "%s %s; %s\n", text_or_empty(11), text_or_empty(13),
                     text_or_empty(14));
        std::fflush(stderr);
    } else if (level == 1) {
        std::fputs(text_or_empty(40), stderr);
        std::exit(2);
    } else if (level == 2) {
        std::fputs(text_or_empty(41), stdout);
        std::putc('\n', stdout);
        exit_after_stdout(0);
    }
}

void argparse_show_version()
{
    const char *p;
    std::fputs(text_or_empty(11), stdout);
    if ((p = argparse_text(12))) std::printf(" (%s)", p);
    std::printf(" %s\n", text_or_empty(13));
    // Texts 20 to 29 get a newline each, whereas those from 30 to 39 are printed as they are and
    // must bring their own.
    for (int i = 20; i < 30; i++)
        if ((p = argparse_text(i))) std::printf("%s\n", p);
    if ((p = argparse_text(14))) std::printf("%s\n", p);
    if ((p = argparse_text(15))) std::fputs(p, stdout);
    if ((p = argparse_text(18))) std::fputs(p, stdout);
    for (int i = 30; i < 40; i++)
        if ((p = argparse_text(i))) std::fputs(p, stdout);
    std::fflush(stdout);
}

void argparse_show_version_and_exit()
{
    argparse_show_version();
    exit_after_stdout(0);
}

// Builds the option list as one string, which the caller releases with m_free. The table ends at
// the first entry whose id is 0. If its first entry has no help text the result is empty.
char *argparse_format_options(const option_entry *opts)
{
    std::string out;
    if (opts[0].help) {
        size_t indent = 0;
        // The first pass finds the widest option, so that all help texts can start in the same
        // column.
        for (int i = 0; opts[i].id; i++) {
            if (!opts[i].long_name || !opts[i].help || opts[i].help[0] == '@') continue;
            size_t w = option_width(opts[i]);
            if (w <= max_counted_width && w > indent) indent = w;
        }
        // The 10 covers what surrounds the counted width: seven characters before the name, as in
        // " -o, --", and three blanks after it. A width of 11 gives column 21, which that line
        // fills exactly.
        indent += 10;

        if (opts[0].help[0] != '@') out += "Options:\n";
        for (int i = 0; opts[i].id; i++) {
            const option_entry &e = opts[i];
            const char *help = e.help ? e.help : "";
            // An entry whose help starts with '@' is a heading, not an option. A lone "@" prints
            // nothing, which at the top of the table merely suppresses "Options:".
            if (help[0] == '@') {
                if (help[1]) {
                    std::string heading(help + 1);
                    if (heading.back() == '\n') heading.pop_back();
                    out += heading;
                    out += '\n';
                }
                continue;
            }
            std::string argname;
            const char *text;
            split_help(help, &argname, &text);

            std::string line;
            // An id from 1 to 255 is also the option's letter; larger ids mark options that have
            // only a long name.
            bool letter = e.id > 0 && e.id <= 255;
            if (letter) {
                line += " -";
                line += static_cast<char>(e.id);
            } else {
                line += "   ";
            }
            if (e.long_name) {
                line += letter ? ", --" : "  --";
                line += e.long_name;
                if (!argname.empty()) {
                    if (argname[0] != '=') line += ' ';
                    line += argname;
                }
                line += "   ";
            } else if (!argname.empty()) {
                line += ' ';
                line += argname;
            }
            // Only lines left out of the column computation, or without a long name, can be longer
            // than the column. Their help text moves to the next line and still starts at the same
            // position.
            if (line.size() > indent) {
                line += '\n';
                line.append(indent, ' ');
            } else {
                line.append(indent - line.size(), ' ');
            }
            for (const char *s = text; *s; s++) {
                if (*s == '\n') {
                    // A line break inside the help text continues at the help column. One at the
                    // very end is dropped, since the entry gets its own newline below.
                    if (s[1]) {
                        line += '\n';
                        line.append(indent, ' ');
                    }
                } else {
                    line += *s;
                }
            }
            out += line;
            out += '\n';
        }
    }
    // The string object dies on return, so the caller gets a copy.
    return m_strdup(out.c_str());
}

// Prints version, usage text, options and closing notes to stdout, then ends the process. Write
// errors along the way surface in the final exit_after_stdout.
void argparse_show_help(const option_entry *opts, unsigned flags)
{
    argparse_show_version();
    std::putc('\n', stdout);
    std::fputs(text_or_empty(41), stdout);
    std::putc('\n', stdout);
    char *body = argparse_format_options(opts);
    std::fputs(body, stdout);
    m_free(body);
    if (flags & ARGPARSE_FLAG_ONE_DASH)
        std::fputs("\n(A single dash may be used instead of the double ones)\n", stdout);
    // Level 19 has no default, so this closing text appears only if the program supplies one.
    if (const char *s = argparse_text(19)) {
        std::putc('\n', stdout);
        std::fputs(s, stdout);
    }
    exit_after_stdout(0);
}

void argparse_show_warranty()
{
    std::fputs(text_or_empty(16), stdout);
    std::putc('\n', stdout);
    exit_after_stdout(0);
}

void argparse_dump_options(const option_entry *opts)
{
    // Entries without a long name, whatever their help text, are skipped.
    for (int i = 0; opts[i].id; i++)
        if (opts[i].long_name) std::printf("--%s\n", opts[i].long_name);
    exit_after_stdout(0);
}
