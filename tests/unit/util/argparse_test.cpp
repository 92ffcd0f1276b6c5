/*
 * Runs the option parser over command lines and option files, and the help formatter over small
 * tables, and compares what comes back with expected values. parse_words and parse_file_text call
 * the parser until it returns 0 and turn each result into a short string with describe, so a case
 * is just an input and a list of strings. A negative result is an error code; a caller has it
 * reported by setting err and calling the parser again with the same parse_args, and the report
 * tests depend on that order of two calls. The log name belongs to the whole process, so tests
 * that match messages set it to "t" first.
 */
#include "util/argparse-help.h"
#include "util/argparse.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// All above 255, so describe prints them as numbers and they cannot be mistaken for an option
// letter.
enum { ID_LIST = 500, ID_DEBUG = 501, ID_COUNT = 502, ID_OPTARG = 503, ID_LONGVAL = 504 };

// A small table with every kind of entry the parser distinguishes.
const option_entry test_opts[] = {
    {'a', "armor", 0, "armor"},
    {'o', "output", ARGPARSE_TYPE_STRING, "output"},
    {'v', "verbose", 0, "verbose"},
    {ID_LIST, "list-keys", ARGPARSE_COMMAND, "list"},
    {ID_LIST, "list-key", 0, "@"},
    {ID_DEBUG, "debug", ARGPARSE_TYPE_ULONG | ARGPARSE_PREFIX, "debug"},
    {ID_COUNT, "count", ARGPARSE_TYPE_INT, "count"},
    {ID_OPTARG, "opt-arg", ARGPARSE_TYPE_STRING | ARGPARSE_OPTIONAL, "optional"},
    {ID_LONGVAL, "long-val", ARGPARSE_TYPE_LONG, "long"},
    {0, nullptr, 0, nullptr},
};

// The same names, but the table's end entry marks a command table.
const option_entry command_opts[] = {
    {'a', "armor", 0, "armor"},
    {0, nullptr, ARGPARSE_COMMAND, nullptr},
};

// One result as text: "a" or "500" for an identifier, ":" and the value
// when there is an argument; "E-2" for an error code; "W:word" for a word.
std::string describe(const parse_args &pa)
{
    if (pa.r_opt == ARGPARSE_WORD) return std::string("W:") + pa.r.ret_str;
    // Errors leave before r_type is looked at, so no value is read for them.
    if (pa.r_opt < 0) return "E" + std::to_string(pa.r_opt);
    // An identifier below 256 is the option's letter: 'a' gives "a", while 500 gives "500".
    std::string s =
        pa.r_opt < 256 ? std::string(1, static_cast<char>(pa.r_opt)) : std::to_string(pa.r_opt);
    switch (pa.r_type) {
    case ARGPARSE_TYPE_NONE: break;
    case ARGPARSE_TYPE_INT: s += ":" + std::to_string(pa.r.ret_int); break;
    case ARGPARSE_TYPE_LONG: s += ":" + std::to_string(pa.r.ret_long); break;
    case ARGPARSE_TYPE_ULONG: s += ":" + std::to_string(pa.r.ret_ulong); break;
    // Any other type is taken as a string, so ret_str must be set here. An optional argument that
    // was left out has to arrive as ARGPARSE_TYPE_NONE, which is how "503" comes out without a
    // colon.
    default: s += std::string(":") + pa.r.ret_str; break;
    }
    return s;
}

// Parses the words (the first is the program name unless KEEP_FIRST) and
// gives every result, then "rest:" and each word left over.
std::vector<std::string> parse_words(std::vector<std::string> words, unsigned flags = 1,
                                     const option_entry *opts = test_opts)
{
    // These pointers lead into the strings of `words`, which is why the words are taken by value
    // and must not be resized until parsing is done. The closing null pointer follows the argv
    // convention and is not counted in argc.
    std::vector<char *> ptrs;
    for (auto &w : words)
        ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char **argv = ptrs.data();
    parse_args pa{};
    // The parser gets the addresses of argc and argv and moves both on as it consumes words, so
    // afterwards they describe what is left.
    pa.argc = &argc;
    pa.argv = &argv;
    pa.flags = flags;
    std::vector<std::string> out;
    // Errors are nonzero too, so parsing goes on past them and a case can expect results after an
    // error. The guard ends the loop after 50 results, so a parser that never returns 0 fails the
    // comparison instead of hanging.
    for (int guard = 0; guard < 50 && parse_command_line(&pa, opts); guard++)
        out.push_back(describe(pa));
    for (int i = 0; i < argc; i++)
        out.push_back(std::string("rest:") + argv[i]);
    argparse_release(&pa);
    return out;
}

using V = std::vector<std::string>;

TEST(ArgParse, CommandLineWords)
{
    // A unique prefix of a long name is enough, but "--list-k" fits two entries and is ambiguous
    // (-8) although both carry identifier 500; "--list-key" is an exact name and wins over the
    // longer one. A required argument takes the next word even if it starts with dashes, also
    // after an empty "=", so "--output=" "y" gives "o:y". An optional one leaves "-a" alone unless
    // joined by "=". In "-azv" the unknown z gives -2 and v is still read. The first plain word,
    // "-" or "--" ends the options.
    struct Case {
        V words;
        V expect;
    } cases[] = {
        {{"p"}, {}},
        {{"p", "-avo", "out.file"}, {"a", "v", "o:out.file"}},
        {{"p", "-ofile"}, {"o:file"}},
        {{"p", "-o", "file", "x"}, {"o:file", "rest:x"}},
        {{"p", "--ver"}, {"v"}},
        {{"p", "--list-k"}, {"E-8"}},
        {{"p", "--list-keys", "--list-key"}, {"500", "500"}},
        {{"p", "--output"}, {"E-3"}},
        {{"p", "-o"}, {"E-3"}},
        {{"p", "--armor=yes"}, {"E-6"}},
        {{"p", "--armor=", "-v"}, {"E-6", "v"}},
        {{"p", "--output=x", "y"}, {"o:x", "rest:y"}},
        {{"p", "--output=", "y"}, {"o:y"}},
        {{"p", "--output", "--armor"}, {"o:--armor"}},
        {{"p", "file", "--armor", "-v"}, {"rest:file", "rest:--armor", "rest:-v"}},
        {{"p", "--", "-a"}, {"rest:-a"}},
        {{"p", "-", "-a"}, {"rest:-", "rest:-a"}},
        {{"p", "-z"}, {"E-2"}},
        {{"p", "-azv"}, {"a", "E-2", "v"}},
        {{"p", "--nosuch", "-a"}, {"E-2", "a"}},
        {{"p", "--", "--"}, {"rest:--"}},
        {{"p", "--opt-arg", "-a"}, {"503", "a"}},
        {{"p", "--opt-arg"}, {"503"}},
        {{"p", "--opt-arg", "x"}, {"503:x"}},
        {{"p", "--opt-arg=-a"}, {"503:-a"}},
    };
    // The label is the first word after the program name; for the case with one word, 1 % 1 is 0
    // and the program name is used, so the index stays in range.
    for (const auto &c : cases)
        EXPECT_EQ(parse_words(c.words), c.expect) << c.words[1 % c.words.size()];
}

TEST(ArgParse, NumberConversion)
{
    // The unsigned type follows the C prefixes: 0x20 is 32 and 010 is 8. The int type is decimal
    // and stops at the first other character: 0x2 gives 0, 010 gives 10, 12abc gives 12.
    // 4294967297 is 2^32 + 1, so cutting it to 32 bits would give 1 where INT_MAX is expected.
    struct Case {
        V words;
        V expect;
    } cases[] = {
        {{"p", "--debug", "0x20"}, {"501:32"}},
        {{"p", "--debug", "010"}, {"501:8"}},
        {{"p", "--debug", "12"}, {"501:12"}},
        {{"p", "--debug=0X1f"}, {"501:31"}},
        {{"p", "--count", "0x2"}, {"502:0"}},
        {{"p", "--count", "010"}, {"502:10"}},
        {{"p", "--count", "-7"}, {"502:-7"}},
        {{"p", "--count", "12abc"}, {"502:12"}},
        {{"p", "--count", "junk"}, {"502:0"}},
        // Too large for an int: saturated, never wrapped to a small value.
        {{"p", "--count", "4294967297"}, {"502:" + std::to_string(INT_MAX)}},
        {{"p", "--count", "-4294967297"}, {"502:" + std::to_string(INT_MIN)}},
        {{"p", "--long-val", "-123456"}, {"504:-123456"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_words(c.words), c.expect) << c.words[2];
}

TEST(ArgParse, CallerFlags)
{
    // MIXED returns words in their place and goes on with options; WORDS returns everything from
    // the first word on as words, so "-v" after "x" is one. With KEEP_DASHES, "--" is an invalid
    // option instead of the end of the options. ONE_DASH tries "-armor" as a long name and falls
    // back to letters for "-av". Without it "-armor" is read letter by letter: a, then r and m
    // unknown, then o with the rest of the word, "r", as its argument.
    struct Case {
        unsigned flags;
        V words;
        V expect;
    } cases[] = {
        {ARGPARSE_FLAG_KEEP_FIRST, {"-a", "-v"}, {"a", "v"}},
        {ARGPARSE_FLAG_MIXED, {"p", "x", "-a", "y"}, {"W:x", "a", "W:y"}},
        {ARGPARSE_FLAG_WORDS, {"p", "-a", "x", "-v"}, {"a", "W:x", "W:-v"}},
        {ARGPARSE_FLAG_WORDS, {"p", "--", "-a"}, {"W:-a"}},
        {ARGPARSE_FLAG_KEEP_DASHES, {"p", "--", "-a"}, {"E-2", "a"}},
        {ARGPARSE_FLAG_ONE_DASH, {"p", "-armor", "-output", "f", "-av"}, {"a", "o:f", "a", "v"}},
        {ARGPARSE_FLAG_ONE_DASH, {"p", "-output"}, {"E-3"}},
        {0, {"p", "-armor"}, {"a", "E-2", "E-2", "o:r"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_words(c.words, c.flags), c.expect) << c.flags;
}

TEST(ArgParse, UnknownInCommandTable)
{
    // With test_opts the same word gives -2; the ARGPARSE_COMMAND flag on the end entry turns an
    // unknown letter into -7.
    EXPECT_EQ(parse_words({"p", "-z"}, 1, command_opts), V{"E-7"});
    // Long names are not affected by the command flag of the end entry.
    EXPECT_EQ(parse_words({"p", "--zz"}, 1, command_opts), V{"E-2"});
}

TEST(ArgParse, FindLongOption)
{
    // The result is an index into the table, -1 for no match or -2 for an ambiguous prefix.
    // "list-key" must give 4 although entry 3 also starts with it, so an exact match has to beat
    // an earlier prefix match. "o" fits output and opt-arg, "ou" just output. The empty keyword
    // counts as no match, not as a prefix of everything.
    struct Case {
        const char *keyword;
        int expect;
    } cases[] = {
        {"armor", 0}, {"arm", 0},      {"list-k", -2}, {"list-keys", 3}, {"list-key", 4},
        {"list", -2}, {"", -1},        {"zzz", -1},    {"o", -2},        {"armorx", -1},
        {"c", 6},     {"long-val", 8}, {"ou", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(find_long_option(test_opts, c.keyword), c.expect) << c.keyword;
}

TEST(ArgParseDeath, NegativeCountIsABug)
{
    // The block runs in a child process, which must die with this message on stderr; the test
    // program itself goes on.
    EXPECT_DEATH(
        {
            int argc = -1;
            char **argv = nullptr;
            parse_args pa{};
            pa.argc = &argc;
            pa.argv = &argv;
            parse_command_line(&pa, test_opts);
        },
        "Ohhhh jeeee: Invalid argument for ArgParse");
}

// Reports an invalid option in error mode 2, which ends the process.
void report_and_exit()
{
    std::string w0 = "p", w1 = "--nosuch-option";
    char *words[] = {w0.data(), w1.data(), nullptr};
    int argc = 2;
    char **argv = words;
    parse_args pa{};
    pa.argc = &argc;
    pa.argv = &argv;
    pa.flags = 1;
    log_set_name("t");
    // The first call just returns the error. The mode set here takes effect in the next call,
    // which prints the report and ends the process with status 2.
    if (parse_command_line(&pa, test_opts) < 0) pa.err = ARGPARSE_ERR_EXIT;
    parse_command_line(&pa, test_opts);
    // Reached when the parser did not exit; status 0 then fails the expectation of 2.
    std::exit(0);
}

TEST(ArgParseDeath, CommandLineErrorModeExits)
{
    EXPECT_EXIT(report_and_exit(), testing::ExitedWithCode(2),
                "t: Invalid option \"--nosuch-option\"");
}

// Runs the option-file parser over `text`; each result is described as on
// the command line and prefixed with the line counter ("2 a").
V parse_file_text(const std::string &text, parse_args *shared = nullptr)
{
    FILE *fp = std::tmpfile();
    // Written by length, not as a C string, because some cases hold NUL bytes. The rewind after it
    // is needed before the same stream can be read.
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    int argc = 0;
    char **argv = nullptr;
    parse_args local{};
    // A shared parse_args carries aliases from one text to the next; its owner must have filled it
    // in and releases it. Otherwise a local one is used and released below.
    parse_args *pa = shared ? shared : &local;
    if (!shared) {
        pa->argc = &argc;
        pa->argv = &argv;
        pa->flags = 1;
    }
    unsigned lineno = 0;
    V out;
    for (int guard = 0; guard < 50; guard++) {
        // The parser counts lines through lineno, so the number printed is that of the line the
        // result came from.
        int r = parse_option_file(fp, "opts", &lineno, pa, test_opts);
        if (!r) break;
        out.push_back(std::to_string(lineno) + " " + describe(*pa));
        // String values from an option file are allocated and belong to the caller. describe has
        // copied the text by now, and an error (r below 0) has nothing to free.
        if (r > 0 && pa->r_type == ARGPARSE_TYPE_STRING) m_free(pa->r.ret_str);
    }
    std::fclose(fp);
    if (!shared) argparse_release(pa);
    return out;
}

TEST(ArgParse, OptionFileLines)
{
    std::string long99(99, 'k'), long100(100, 'k');
    std::string longarg(10000, 'x');
    struct Case {
        std::string text;
        V expect;
    } cases[] = {
        {"", {}},
        {"\n\n   \n\t\n", {}},
        {"armor\n", {"1 a"}},
        {"# comment\narmor\n", {"2 a"}},
        {"   # indented comment armor yes\n", {}},
        {" \t\v\f\r armor \t\r\n", {"1 a"}},
        {"output\n", {"1 E-3"}},
        {"output   \n", {"1 E-3"}},
        {"armor yes\n", {"1 E-6"}},
        {"output  my ring  \n", {"1 o:my ring"}},
        {"output a # b\n", {"1 o:a # b"}},
        {"verb\n", {"1 E-2"}},
        {"list-k\n", {"1 E-2"}},
        {"list-key\nlist-keys\n", {"1 500", "2 500"}},
        {"debug 0x20\ncount 0x2\ncount 17\n", {"1 501:32", "2 502:0", "3 502:17"}},
        {"opt-arg\n", {"1 503"}},
        {long99 + "\narmor\n", {"1 E-2", "2 a"}},
        {long100 + " rest of line\narmor\n", {"1 E-4", "2 a"}},
        {std::string(5000, 'z') + "\narmor\n", {"1 E-4", "2 a"}},
        {"output " + longarg + "\n", {"1 o:" + longarg}},
        // A last line without a newline is counted as a line of its own.
        {"armor\noutput", {"1 a", "2 E-3"}},
        {"armor\n\nverbose", {"1 a", "3 v"}},
        // Bytes that are no part of any keyword, and NUL bytes anywhere.
        {"\xff\xfe\x01\n", {"1 E-2"}},
        {std::string("arm\0or\n", 7), {"1 E-2"}},
        {std::string("armor\0\n", 7), {"1 E-2"}},
        {std::string("output a\0b\narmor\n", 17), {"1 E-2", "2 a"}},
        {"errors\nstop\nnothing\narmor\n", {"1 E-2", "2 E-2", "3 E-2", "4 a"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_file_text(c.text), c.expect) << c.text.substr(0, 40);
}

TEST(ArgParse, OptionFileAliases)
{
    std::string long_value = "output " + std::string(150, 'v');
    struct Case {
        std::string text;
        V expect;
    } cases[] = {
        // A definition does not end the file, whatever its length.
        {"alias x armor\nverbose\n", {"2 v"}},
        {"alias x " + long_value + "\nx\nverbose\n", {"2 o:" + std::string(150, 'v'), "3 v"}},
        {"alias kr output /x\nkr\n", {"2 o:/x"}},
        {"alias kr   output   /x  \nkr\n", {"2 o:/x"}},
        {"alias out output\nout file name\n", {"2 o:file name"}},
        {"alias kr output a\nkr b\n", {"2 o:a b"}},
        {"alias a1 armor\na1\na1 extra\n", {"2 a", "3 E-6"}},
        {"alias o1 output\no1\n", {"2 E-3"}},
        {"alias x armor\nalias x verbose\nx\n", {"3 v"}},
        {"alias\n", {"1 E-10"}},
        {"alias x\n", {"1 E-10"}},
        {"alias x   \n", {"1 E-10"}},
        {"alias armor verbose\n", {"1 E-10"}},
        {"alias alias armor\n", {"1 E-10"}},
        {"alias x nosuch\n", {"1 E-10"}},
        {"alias x ver\n", {"1 E-10"}},
        {"alias y x\n", {"1 E-10"}},
        {"alias " + std::string(100, 'n') + " armor\n", {"1 E-10"}},
        {"alias #c armor\n", {"1 E-10"}},
        // An alias is known only after its definition.
        {"x\nalias x armor\nx\n", {"1 E-2", "3 a"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_file_text(c.text), c.expect) << c.text.substr(0, 40);
}

TEST(ArgParse, AliasesCarryOverToLaterFilesButNotToTheCommandLine)
{
    std::string w0 = "p", w1 = "--x", w2 = "-x";
    char *words[] = {w0.data(), w1.data(), w2.data(), nullptr};
    int argc = 3;
    char **argv = words;
    parse_args pa{};
    pa.argc = &argc;
    pa.argv = &argv;
    pa.flags = 1;
    // The option files leave argc and argv alone, so both words are still there for the command
    // line afterwards.
    EXPECT_EQ(parse_file_text("alias x verbose\n", &pa), V{});
    EXPECT_EQ(parse_file_text("x\n", &pa), V{"1 v"});
    // Neither the long form --x nor the letter -x finds the alias.
    EXPECT_EQ(parse_command_line(&pa, test_opts), ARGPARSE_INVALID_OPTION);
    EXPECT_EQ(parse_command_line(&pa, test_opts), ARGPARSE_INVALID_OPTION);
    argparse_release(&pa);
    EXPECT_EQ(pa.aliases, nullptr);
}

TEST(ArgParse, OptionFileReadError)
{
    // Reading a directory fails after a successful open.
    FILE *fp = std::fopen("/", "r");
    ASSERT_NE(fp, nullptr);
    int argc = 0;
    char **argv = nullptr;
    parse_args pa{};
    pa.argc = &argc;
    pa.argv = &argv;
    unsigned lineno = 0;
    EXPECT_EQ(parse_option_file(fp, "/", &lineno, &pa, test_opts), ARGPARSE_READ_ERROR);
    // Reported on the next call, which then ends the file.
    pa.err = ARGPARSE_ERR_CONTINUE;
    log_set_name("t");
    testing::internal::CaptureStderr();
    // No line was read, hence the line number 0 in the message.
    EXPECT_EQ(parse_option_file(fp, "/", &lineno, &pa, test_opts), ARGPARSE_END);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "t: /:0: read error\n");
    log_get_errorcount(1);
    std::fclose(fp);
}

TEST(ArgParse, OptionFileErrorReports)
{
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"armor yes\n", "t: opts:1: argument not expected\n"},
        {"\noutput\n", "t: opts:2: missing argument\n"},
        {std::string(120, 'k') + "\n", "t: opts:1: keyword too long\n"},
        {"nosuch\n", "t: opts:1: invalid option\n"},
        {"alias x\n", "t: opts:1: invalid alias definition\n"},
    };
    log_set_name("t");
    for (const auto &c : cases) {
        FILE *fp = std::tmpfile();
        std::fwrite(c.text.data(), 1, c.text.size(), fp);
        // Gives the second call something to return: it reports the error from the case and then
        // reads this line. Each text ends in a newline, so the option stands on its own line.
        std::fputs("verbose\n", fp);
        std::rewind(fp);
        int argc = 0;
        char **argv = nullptr;
        parse_args pa{};
        pa.argc = &argc;
        pa.argv = &argv;
        unsigned lineno = 0;
        // The count grows from case to case, so it is compared with its value before the error.
        unsigned errors = log_get_errorcount(0);
        EXPECT_LT(parse_option_file(fp, "opts", &lineno, &pa, test_opts), 0);
        pa.err = ARGPARSE_ERR_CONTINUE;
        testing::internal::CaptureStderr();
        int r = parse_option_file(fp, "opts", &lineno, &pa, test_opts);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(r, 'v') << "reading goes on after the report";
        // The parser clears the mode after the report, so a caller must set it again for each
        // error.
        EXPECT_EQ(pa.err, ARGPARSE_ERR_NONE);
        EXPECT_EQ(log_get_errorcount(0), errors + 1);
        std::fclose(fp);
    }
    log_get_errorcount(1);
}

TEST(ArgParse, CommandLineErrorReports)
{
    // The report names the whole word, "-avz", not the letter that failed. A long word is cut to
    // 50 characters: two dashes and 48 of the 60 letters.
    struct Case {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"p", "--output"}, "t: Missing argument for option \"--output\"\n"},
        {{"p", "--armor=1"}, "t: Option \"--armor=1\" does not expect an argument\n"},
        {{"p", "--list-k"}, "t: Option \"--list-k\" is ambiguous\n"},
        {{"p", "-avz"}, "t: Invalid option \"-avz\"\n"},
        {{"p", "--" + std::string(60, 'y')},
         "t: Invalid option \"--" + std::string(48, 'y') + "\"\n"},
    };
    log_set_name("t");
    // Not const, since the parser takes char pointers and data() of a const string would not give
    // them.
    for (auto &c : cases) {
        std::vector<char *> ptrs;
        for (auto &w : c.words)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
        int argc = static_cast<int>(c.words.size());
        char **argv = ptrs.data();
        parse_args pa{};
        pa.argc = &argc;
        pa.argv = &argv;
        int r;
        // Passes over the good results, such as a and v of "-avz", up to the first error. It also
        // stops at 0, which the assertion below catches.
        while ((r = parse_command_line(&pa, test_opts)) > 0) {
        }
        ASSERT_LT(r, 0);
        pa.err = ARGPARSE_ERR_CONTINUE;
        testing::internal::CaptureStderr();
        parse_command_line(&pa, test_opts);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
    log_get_errorcount(1);
}

TEST(ArgParse, HelpLayout)
{
    // Widths: armor 5, output FILE 11, long-only 9, eq=VAL 6; the long
    // option is over the limit of 34 and does not count. Indent 11 + 10.
    const option_entry opts[] = {
        {'a', "armor", 0, "create armor"},
        {'o', "output", ARGPARSE_TYPE_STRING, "|FILE|write to FILE"},
        {600, "long-only", 0, "first line\nsecond line\n"},
        {601, "an-option-name-that-is-longer-than-34", 0, "text"},
        {602, "eq", ARGPARSE_TYPE_STRING, "|=VAL|set"},
        {603, "hidden", 0, "@"},
        {604, nullptr, 0, "@Heading\n"},
        {'z', nullptr, ARGPARSE_TYPE_INT, "|N|letter only"},
        {0, nullptr, 0, nullptr},
    };
    // Text between bars names the argument: "|FILE|" follows the name after a space, "|=VAL|"
    // directly. The help text starts at column 21, so " -a, --armor" (12 characters) gets 9
    // spaces. The name of 37 characters does not fit, so its text goes on the next line at the
    // same column. An entry with help "@" is left out.
    std::string expect = "Options:\n"
                         " -a, --armor         create armor\n"
                         " -o, --output FILE   write to FILE\n"
                         "     --long-only     first line\n"
                         "                     second line\n"
                         "     --an-option-name-that-is-longer-than-34   \n"
                         "                     text\n"
                         "     --eq=VAL        set\n"
                         "Heading\n"
                         " -z N                letter only\n";
    // The text is allocated for the caller, who frees it with m_free.
    char *got = argparse_format_options(opts);
    EXPECT_EQ(got, expect);
    m_free(got);

    // A table whose first entry is a heading prints no "Options:" line; a
    // table whose first entry has no help text prints no option lines.
    const option_entry headed[] = {
        {700, nullptr, 0, "@Commands:\n "},
        {701, "go", 0, "|[X]|run"},
        {0, nullptr, 0, nullptr},
    };
    got = argparse_format_options(headed);
    // Converted to a string because comparing the pointer with a literal would compare addresses.
    // The heading does not end in a newline, so one is added; "@Heading\n" above gets no second
    // one. The widest entry is "go [X]" with 6, which puts the text at 6 + 10 = 16.
    EXPECT_EQ(std::string(got), "Commands:\n \n     --go [X]   run\n");
    m_free(got);
    const option_entry bare[] = {{'a', "armor", 0, nullptr}, {0, nullptr, 0, nullptr}};
    got = argparse_format_options(bare);
    EXPECT_EQ(std::string(got), "");
    m_free(got);
}

} // namespace
