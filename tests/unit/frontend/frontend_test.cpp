/*
 * Compares the front end's decision functions with tables of inputs and expected results, then
 * runs parse_settings on hand-built argument vectors and on option files in a temporary home
 * directory. That call leaves its results in three places: the global settings, a startup_info
 * owned by the caller, and the caller's argc and argv, which end up covering just the arguments
 * after the options. The cases of a table share the global settings, so they depend on each call
 * starting from the defaults. The keyring lists in startup_info are the test's to free.
 */
#include "frontend/frontend.h"
#include "frontend/options.h"
#include "keys/keylist.h"
#include "util/argparse.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The rows fix an order of precedence: a nonzero code is passed on as it is, then any counted
// error gives 2, then a failed signature gives 1. So {1, 5, 0} stays 1 in spite of five errors,
// and {0, 3, 1} gives 2, not 1.
TEST(Frontend, ExitCode)
{
    struct Case {
        int code;
        unsigned errors;
        int signature_failed;
        int expect;
    } cases[] = {
        {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 2}, {0, 3, 1, 2},
        {2, 0, 0, 2}, {1, 5, 0, 1}, {8, 0, 1, 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(exit_code(c.code, c.errors, c.signature_failed), c.expect)
            << c.code << " " << c.errors << " " << c.signature_failed;
}

// The level can depend on more than the command. CMD_LIST_TRUSTDB gives 0 without arguments and 1
// with one; CMD_CHECK_SIGS without arguments leaves the database closed unless colon output is on,
// while CMD_LIST_SIGS gives 1 even then.
TEST(Frontend, TrustdbLevel)
{
    const int none = TRUSTDB_NOT_OPENED;
    struct Case {
        // with_colons carries the separator character itself, or 0 when colon output is off, which
        // is also how settings.with_colons stores it.
        int cmd, nargs, with_colons, expect;
    } cases[] = {
        {CMD_GEN_PRIME, 1, 0, none},
        {CMD_PRINT_MD, 1, ':', none},
        {CMD_PRINT_MDS, 0, 0, none},
        {CMD_FIX_TRUSTDB, 0, 0, none},
        {CMD_DEARMOR, 0, ':', none},
        {CMD_ENARMOR, 1, 0, none},
        {CMD_GEN_RANDOM, 1, 0, none},
        {CMD_LIST_KEYS, 0, 0, none},
        {CMD_LIST_KEYS, 2, ':', 1},
        {CMD_LIST_SECRET_KEYS, 0, 0, none},
        {CMD_LIST_SECRET_KEYS, 0, ':', 1},
        {CMD_CHECK_SIGS, 0, 0, none},
        {CMD_CHECK_SIGS, 0, ':', 1},
        {CMD_LIST_SIGS, 0, 0, 1},
        {CMD_EXPORT_OWNERTRUST, 0, 0, 0},
        {CMD_LIST_TRUSTDB, 0, 0, 0},
        {CMD_LIST_TRUSTDB, 1, 0, 1},
        {0, 0, 0, 1},
        {CMD_LIST_PACKETS, 1, 0, 1},
        {CMD_IMPORT, 0, 0, 1},
        {CMD_EXPORT, 0, 0, 1},
        {CMD_DELETE_KEY, 1, 0, 1},
        {CMD_IMPORT_OWNERTRUST, 0, 0, 1},
        {CMD_UPDATE_TRUSTDB, 0, 0, 1},
        {CMD_CHECK_TRUSTDB, 0, 0, 1},
        {CMD_LIST_TRUST_PATH, 1, 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(trustdb_level(c.cmd, c.nargs, c.with_colons), c.expect) << c.cmd;
}

// Command 0, meaning that no command was given, still expects keyrings, and so does CMD_PRINT_MD,
// for which trustdb_level leaves the trust database closed. Neither answer can therefore be
// derived from the other.
TEST(Frontend, KeyringsForEveryCommandButTheArmorConversions)
{
    struct Case {
        int cmd, expect;
    } cases[] = {
        {CMD_DEARMOR, 0},     {CMD_ENARMOR, 0},      {0, 1},
        {CMD_LIST_KEYS, 1},   {CMD_PRINT_MD, 1},     {CMD_GEN_RANDOM, 1},
        {CMD_FIX_TRUSTDB, 1}, {CMD_LIST_PACKETS, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command_uses_keyrings(c.cmd), c.expect) << c.cmd;
}

// Verbosity turns KEYLIST_NO_SIGS into KEYLIST_SIGS for the two plain listings. The two signature
// commands give the same answer at either verbosity, so a verbose CMD_CHECK_SIGS is not reduced to
// merely listing them.
TEST(Frontend, SignaturesOfTheKeyListings)
{
    struct Case {
        int cmd, verbose, expect;
    } cases[] = {
        {CMD_LIST_KEYS, 0, KEYLIST_NO_SIGS},        {CMD_LIST_KEYS, 1, KEYLIST_SIGS},
        {CMD_LIST_SECRET_KEYS, 0, KEYLIST_NO_SIGS}, {CMD_LIST_SECRET_KEYS, 2, KEYLIST_SIGS},
        {CMD_LIST_SIGS, 0, KEYLIST_SIGS},           {CMD_LIST_SIGS, 1, KEYLIST_SIGS},
        {CMD_CHECK_SIGS, 0, KEYLIST_CHECK_SIGS},    {CMD_CHECK_SIGS, 1, KEYLIST_CHECK_SIGS},
    };
    // keylist_signatures takes the verbosity from the global settings, not from an argument. The
    // old value is put back at the end, which is reached even after a mismatch because EXPECT_EQ
    // does not leave the function.
    int saved = settings.verbose;
    for (const auto &c : cases) {
        settings.verbose = c.verbose;
        EXPECT_EQ(keylist_signatures(c.cmd), c.expect) << c.cmd << " verbose " << c.verbose;
    }
    settings.verbose = saved;
}

// A fake registry: 1, 3 and 109 usable with names, 2 usable without a
// name, 4 named but unusable, 110 beyond the range that is walked.
const char *fake_name(int algo)
{
    switch (algo) {
    case 1: return "ONE";
    case 3: return "THREE";
    case 4: return "FOUR";
    case 109: return "LAST";
    case 110: return "DUMMY";
    default: return nullptr;
    }
}
int fake_check(int algo)
{
    // Zero means usable, as in a real check function. The conditional operator binds more loosely
    // than ||, so the whole chain is its condition. Algorithm 110 passes here and has a name, so
    // nothing but the range limit can keep it out of the list.
    return (algo >= 1 && algo <= 3) || algo == 109 || algo == 110 ? 0 : 1;
}
int none_usable(int)
{
    // The value of the code does not matter to the test; it has to be nonzero to count as
    // unusable.
    return VEKERR_UNKNOWN_CIPHER_ALGO;
}

// Each number missing from the result tests a different condition: 2 has no name, 4 fails the
// check and 110 is out of range. LAST, at 109, shows that the upper end of the range is included.
TEST(Frontend, BuildAlgoList)
{
    char *s = build_algo_list("Cipher: ", fake_name, fake_check);
    EXPECT_STREQ(s, "Cipher: ONE, THREE, LAST\n");
    m_free(s);
    s = build_algo_list("Hash: ", fake_name, none_usable);
    // When nothing is usable, the label and the newline are dropped too. The result is an empty
    // string rather than null, and the caller frees it like any other.
    EXPECT_STREQ(s, "");
    m_free(s);
}

// The arguments a, b, c come back as c, b, a, so code that walks the list meets the last name
// first. No arguments give a null list, which such a loop takes as empty.
TEST(Frontend, NameListIsReversed)
{
    char a[] = "a", b[] = "b", c[] = "c";
    char *args[] = {a, b, c};
    strlist sl = make_name_list(3, args);
    std::vector<std::string> got;
    for (strlist p = sl; p; p = p->next)
        got.push_back(p->d);
    EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a"}));
    free_strlist(sl);
    EXPECT_EQ(make_name_list(0, args), nullptr);
}

// usage_text answers null for a level it leaves to the parser, so both kinds of answer are checked
// from one table. Level 19 is tested by its shape instead of its full wording.
TEST(Frontend, UsageTexts)
{
    struct Case {
        int level;
        const char *expect; // null: left to the parser
    } cases[] = {
        {1, "Usage: srlm [options] [files] (-h for help)"},
        {40, "Usage: srlm [options] [files] (-h for help)"},
        {11, "srlm (Sarlo)"},
        {13, "0.9.2"},
        {17, "OS/2"},
        {31, "\nSupported algorithms:\n"},
        {41, "Syntax: srlm [options] [files]\nSarlo maintenance utility\n"},
        {12, nullptr},
        {14, nullptr},
        {15, nullptr},
        {16, nullptr},
        {18, nullptr},
        {20, nullptr},
    };
    for (const auto &c : cases) {
        if (c.expect)
            EXPECT_STREQ(usage_text(c.level), c.expect) << c.level;
        else
            EXPECT_EQ(usage_text(c.level), nullptr) << c.level;
    }
    // The bug-report request is one line, ending in a newline.
    std::string bugs = usage_text(19);
    // The first newline has to be the last character, which rules out a second line as well as a
    // missing line end.
    EXPECT_EQ(bugs.find('\n'), bugs.size() - 1);
    // The parser supplies the copyright, warranty and licence texts.
    for (int level : {14, 15, 16})
        EXPECT_NE(argparse_text(level), nullptr) << level;
    EXPECT_EQ(std::string(argparse_text(14)).find('\n'), std::string::npos);
    std::string warranty = argparse_text(15);
    EXPECT_EQ(std::count(warranty.begin(), warranty.end(), '\n'), 3);
    EXPECT_NE(warranty.find("COPYING"), std::string::npos);
}

// The table has no stored length: an entry with id 0 ends it, so no real option may use that id.
TEST(Frontend, OptionTableShape)
{
    int n = 0, named = 0;
    while (option_table[n].id) {
        if (option_table[n].long_name) named++;
        n++;
    }
    // Adding an option changes both counts, or just the first if it has no long name. One added
    // before the second heading also moves that heading away from index 25, which is checked
    // below.
    EXPECT_EQ(n, 85);
    EXPECT_EQ(named, 83);
    // After the loop n is the index of the terminator, so this reads the end entry itself and not
    // one beyond the table.
    const option_entry &end = option_table[n];
    EXPECT_EQ(end.long_name, nullptr);
    EXPECT_EQ(end.flags, 0u);
    EXPECT_EQ(end.help, nullptr);
    EXPECT_EQ(option_table[0].id, 300);
    EXPECT_STREQ(option_table[0].help, "@Commands:\n ");
    EXPECT_EQ(option_table[25].id, 301);
    EXPECT_STREQ(option_table[25].help, "@\nOptions:\n ");
    // Every long name is unique, so option files can find each exactly.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (option_table[i].long_name && option_table[j].long_name) {
                // Two entries have no long name, and EXPECT_STRNE takes two null pointers as equal
                // strings. Without the test for null, that pair would be reported as a duplicate.
                EXPECT_STRNE(option_table[i].long_name, option_table[j].long_name);
            }
}

// Giving the same command twice is accepted, and only a different one is a conflict. EXPECT_EXIT
// runs its statement in a child process, so the exit does not end the test program and cmd here
// keeps its value.
TEST(FrontendDeath, ConflictingCommands)
{
    int cmd = 0;
    select_command(&cmd, CMD_LIST_KEYS);
    select_command(&cmd, CMD_LIST_KEYS);
    EXPECT_EQ(cmd, CMD_LIST_KEYS);
    EXPECT_EXIT(select_command(&cmd, CMD_EXPORT), testing::ExitedWithCode(2),
                "conflicting commands");
    // The expected message is a regular expression, so the brackets around "options" are escaped
    // to stand for themselves.
    EXPECT_EXIT(usage_error("--delete-key username"), testing::ExitedWithCode(2),
                "usage: srlm \\[options\\] --delete-key username");
}

// Runs parse_settings in a fresh home directory holding `option_file`
// (none when null) and hands the result to `check`.
class ParseSettings : public testing::Test
{
  protected:
    // Both variables point to the temporary directory, so that the option file of whoever runs the
    // tests cannot change the results. The 1 makes setenv replace a value that is already set.
    void SetUp() override
    {
        setenv("SARLOHOME", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
    }
    void write(const char *name, const char *text) { write_file(tmp.file(name), text); }
    // tmp must be declared before dir: members are initialised in the order of declaration, and
    // dir copies its path.
    TempDir tmp{"frontend"};
    std::string dir = tmp.path;
};

// Copies the strings, so the vector stays valid after free_strlist. A null list gives an empty
// vector.
std::vector<std::string> list_of(strlist sl)
{
    std::vector<std::string> v;
    for (; sl; sl = sl->next)
        v.push_back(sl->d);
    return v;
}

TEST_F(ParseSettings, EveryOptionsEffect)
{
    using W = std::vector<std::string>;
    using S = std::vector<std::string>;
    // words holds what follows the program name and --no-options. check receives argc and argv as
    // parse_settings left them, so argv[0] is the first remaining argument and no longer the
    // program. An ASSERT inside a check leaves that lambda alone, and the cleanup after it still
    // runs.
    struct Case {
        W words;
        std::function<void(const startup_info &, int argc, char **argv)> check;
    } cases[] = {
        {{},
         [](const startup_info &st, int argc, char **) {
             // With no options given, this case records the defaults. Later cases rely on them,
             // such as the digest 3 and cipher 4 that must still be there after the s2k names have
             // been parsed.
             EXPECT_EQ(st.cmd, 0);
             EXPECT_EQ(argc, 0);
             EXPECT_EQ(st.greeting, 1);
             EXPECT_EQ(st.add_default_keyrings, 1);
             EXPECT_EQ(settings.compress_algo, 2);
             EXPECT_EQ(settings.s2k_cipher_algo, 4);
             EXPECT_EQ(settings.s2k_digest_algo, 3);
             EXPECT_EQ(settings.s2k_mode, 1);
             EXPECT_EQ(settings.compress_level, -1);
             EXPECT_EQ(settings.marginals_needed, 3);
             EXPECT_EQ(settings.completes_needed, 1);
             EXPECT_EQ(settings.max_cert_depth, 5);
         }},
        {{"-a"},
         [](auto &, int, char **) {
             // Each of the two armor options clears the other's flag, so the one given last wins.
             // The next two cases give them in both orders.
             EXPECT_EQ(settings.armor, 1);
             EXPECT_EQ(settings.no_armor, 0);
         }},
        {{"-a", "--no-armor"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.armor, 0);
             EXPECT_EQ(settings.no_armor, 1);
         }},
        {{"--no-armor", "-a"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.armor, 1);
             EXPECT_EQ(settings.no_armor, 0);
         }},
        {{"-o", "out"}, [](auto &, int, char **) { EXPECT_STREQ(settings.output_file, "out"); }},
        {{"-vv"},
         [](auto &, int, char **) {
             // Joined short options count one by one, so -vv gives 2. The level is copied to
             // algo_verbose as well, and the two must stay in step.
             EXPECT_EQ(settings.verbose, 2);
             EXPECT_EQ(algo_verbose, 2);
             EXPECT_EQ(keylist_signatures(CMD_LIST_KEYS), KEYLIST_SIGS);
         }},
        {{"-v", "--no-verbose"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.verbose, 0);
             EXPECT_EQ(algo_verbose, 0);
             EXPECT_EQ(keylist_signatures(CMD_LIST_KEYS), KEYLIST_NO_SIGS);
         }},
        {{"-q"}, [](auto &, int, char **) { EXPECT_EQ(settings.quiet, 1); }},
        {{"--force-v3-sigs"}, [](auto &, int, char **) { EXPECT_EQ(settings.force_v3_sigs, 1); }},
        {{"--batch"},
         [](auto &st, int, char **) {
             EXPECT_EQ(settings.batch, 1);
             EXPECT_EQ(st.greeting, 0);
         }},
        {{"--batch", "--no-batch"},
         [](auto &st, int, char **) {
             EXPECT_EQ(settings.batch, 0);
             // --no-batch takes back batch mode but not its side effect: the greeting that --batch
             // turned off stays off.
             EXPECT_EQ(st.greeting, 0);
         }},
        {{"--no-greeting"},
         [](auto &st, int, char **) {
             EXPECT_EQ(settings.batch, 0);
             EXPECT_EQ(st.greeting, 0);
         }},
        {{"--yes", "--no"},
         [](auto &, int, char **) {
             // The two answers are independent flags and do not cancel each other, unlike the
             // armor pair.
             EXPECT_EQ(settings.assume_yes, 1);
             EXPECT_EQ(settings.assume_no, 1);
         }},
        {{"--keyring", "a", "--keyring=b", "--secret-keyring", "s"},
         [](auto &st, int, char **) {
             // The list keeps the order of the command line, and a value may follow as its own
             // word or after an equals sign.
             EXPECT_EQ(list_of(st.pub_keyrings), (S{"a", "b"}));
             EXPECT_EQ(list_of(st.sec_keyrings), (S{"s"}));
         }},
        {{"--default-key", "K", "--keyserver", "H"},
         [](auto &, int, char **) {
             EXPECT_STREQ(settings.default_key, "K");
             EXPECT_STREQ(settings.keyserver, "H");
         }},
        {{"--debug", "0x20", "--debug", "1"},
         [](auto &, int, char **) { EXPECT_EQ(settings.debug, 33u); }},
        {{"--debug-all"}, [](auto &, int, char **) { EXPECT_EQ(settings.debug, 0xffffffffu); }},
        {{"--no-comment"}, [](auto &, int, char **) { EXPECT_EQ(settings.no_comment, 1); }},
        {{"--completes-needed", "4", "--marginals-needed", "5", "--max-cert-depth", "7"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.completes_needed, 4);
             EXPECT_EQ(settings.marginals_needed, 5);
             EXPECT_EQ(settings.max_cert_depth, 7);
         }},
        {{"--rfc1991"},
         [](auto &, int, char **) {
             // One option sets three fields, so the two implied ones must be on although their own
             // options were not given.
             EXPECT_EQ(settings.rfc1991, 1);
             EXPECT_EQ(settings.no_comment, 1);
             EXPECT_EQ(settings.escape_from_lines, 1);
         }},
        {{"--s2k-mode", "3", "--s2k-digest-algo", "D", "--s2k-cipher-algo", "C"},
         [](auto &st, int, char **) {
             EXPECT_EQ(settings.s2k_mode, 3);
             // D and C name no algorithm here and still cause no error, because parsing merely
             // stores the strings.
             EXPECT_STREQ(st.s2k_digest_name, "D");
             EXPECT_STREQ(st.s2k_cipher_name, "C");
             // Converted only after parsing.
             EXPECT_EQ(settings.s2k_digest_algo, 3);
             EXPECT_EQ(settings.s2k_cipher_algo, 4);
         }},
        {{"--cipher-algo", "x", "--digest-algo", "y", "--no-secmem-warning"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.cipher_algo, 0);
             EXPECT_EQ(settings.digest_algo, 0);
         }},
        {{"--compress-algo", "1"},
         [](auto &, int, char **) { EXPECT_EQ(settings.compress_algo, 1); }},
        {{"--trustdb-name", "T"},
         [](auto &st, int, char **) { EXPECT_STREQ(st.trustdb_name, "T"); }},
        {{"--no-default-keyring"},
         [](auto &st, int, char **) { EXPECT_EQ(st.add_default_keyrings, 0); }},
        {{"--homedir", "/nonexistent/h"},
         [](auto &, int, char **) { EXPECT_STREQ(settings.homedir, "/nonexistent/h"); }},
        {{"--with-colons"}, [](auto &, int, char **) { EXPECT_EQ(settings.with_colons, ':'); }},
        {{"--skip-verify", "--compress-keys", "--compress-sigs", "--always-trust"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.skip_verify, 1);
             EXPECT_EQ(settings.compress_keys, 1);
             EXPECT_EQ(settings.compress_sigs, 1);
             EXPECT_EQ(settings.always_trust, 1);
         }},
        {{"--emulate-checksum-bug"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.bug_emulation, unsigned(EMULATE_CHECKSUM_BUG));
         }},
        {{"--set-filename", "n", "--comment", "c"},
         [](auto &, int, char **) {
             EXPECT_STREQ(settings.set_filename, "n");
             EXPECT_STREQ(settings.comment, "c");
         }},
        {{"--not-dash-escaped", "--escape-from-lines", "--lock-once"},
         [](auto &, int, char **) {
             EXPECT_EQ(settings.not_dash_escaped, 1);
             EXPECT_EQ(settings.escape_from_lines, 1);
             EXPECT_EQ(settings.lock_once, 1);
         }},
        {{"--fingerprint", "--fingerprint"},
         [](auto &st, int, char **) {
             // The option counts its uses and is not a command, so cmd stays 0 and a real command
             // can be combined with it.
             EXPECT_EQ(settings.fingerprint, 2);
             EXPECT_EQ(st.cmd, 0);
         }},
        {{"--list-keys", "--list-key", "a", "b"},
         [](auto &st, int argc, char **argv) {
             // Both spellings select the same command, which select_command accepts as a repeat.
             // The names after them are left over as arguments.
             EXPECT_EQ(st.cmd, CMD_LIST_KEYS);
             ASSERT_EQ(argc, 2);
             EXPECT_STREQ(argv[0], "a");
             EXPECT_STREQ(argv[1], "b");
         }},
        {{"--list-ownertrust"},
         [](auto &st, int, char **) { EXPECT_EQ(st.cmd, CMD_EXPORT_OWNERTRUST); }},
        {{"--list-trustdb"}, [](auto &st, int, char **) { EXPECT_EQ(st.cmd, CMD_LIST_TRUSTDB); }},
        {{"--list-trust-path"},
         [](auto &st, int, char **) { EXPECT_EQ(st.cmd, CMD_LIST_TRUST_PATH); }},
        {{"--delete-secret-key"},
         [](auto &st, int, char **) { EXPECT_EQ(st.cmd, CMD_DELETE_SECRET_KEY); }},
        {{"file", "-a"},
         [](auto &, int argc, char **argv) {
             // Parsing stops at the first word that is not an option, so the -a after it stays an
             // ordinary argument and armor keeps its default, although an earlier case had set it
             // to 1.
             EXPECT_EQ(settings.armor, 0);
             ASSERT_EQ(argc, 2);
             EXPECT_STREQ(argv[1], "-a");
         }},
        {{"--", "-a"},
         [](auto &, int argc, char **argv) {
             // The double dash ends the options and is itself consumed, so one argument is left
             // and not two.
             ASSERT_EQ(argc, 1);
             EXPECT_STREQ(argv[0], "-a");
         }},
    };
    for (auto &c : cases) {
        W words = {"srlm", "--no-options"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char *> ptrs;
        // The pointers lead into the strings of words, so the loop takes references: a copy would
        // be gone after each pass. words must not change from here on.
        for (auto &w : words)
            ptrs.push_back(w.data());
        // A null pointer ends the array, as it does for main, and argc does not count it.
        ptrs.push_back(nullptr);
        int argc = static_cast<int>(words.size());
        char **argv = ptrs.data();
        startup_info st;
        parse_settings(&argc, &argv, &st);
        // Names the case in a failure message by its first own word. Indexes 0 and 1 are the
        // program and --no-options, so a size of 2 means that the case has no words.
        SCOPED_TRACE(words.size() > 2 ? words[2] : "(none)");
        c.check(st, argc, argv);
        EXPECT_STREQ(st.program_path, "srlm");
        free_strlist(st.pub_keyrings);
        free_strlist(st.sec_keyrings);
    }
    // The count covers all cases together, so an error logged by one of them shows up here without
    // its name.
    EXPECT_EQ(log_get_errorcount(0), 0u);
}

TEST_F(ParseSettings, OptionFilesInOrder)
{
    // The default file, then the command line; an --options file on the
    // command line is read where it stands; "options" inside a file is
    // ignored.
    write("options", "keyring one\noptions other\nhomedir /from/file\nverbose\n");
    // The two verbose lines differ in number from the single one in the default file, so the final
    // level tells which file was read.
    write("other", "keyring two\nverbose\nverbose\n");
    std::string other = dir + "/other";
    std::vector<std::string> words = {"srlm", "--keyring", "cmd1", "--options",
                                      other,  "--keyring", "cmd2", "rest"};
    struct Case {
        bool with_options_word;
        std::vector<std::string> keyrings;
        int verbose;
    } cases[] = {
        // With --options on the command line the default file is not read.
        {true, {"cmd1", "two", "cmd2"}, 2},
        {false, {"one", "cmd1", "cmd2"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> w = words;
        // Removes indexes 3 and 4, which are --options and its path. The default file is then
        // read, giving keyrings one, cmd1, cmd2 and verbosity 1. Had its "options other" line been
        // followed, two would be in the list and the level would be 3.
        if (!c.with_options_word) w.erase(w.begin() + 3, w.begin() + 5);
        std::vector<char *> ptrs;
        for (auto &x : w)
            ptrs.push_back(x.data());
        ptrs.push_back(nullptr);
        int argc = static_cast<int>(w.size());
        char **argv = ptrs.data();
        startup_info st;
        parse_settings(&argc, &argv, &st);
        EXPECT_EQ(list_of(st.pub_keyrings), c.keyrings);
        EXPECT_EQ(settings.verbose, c.verbose);
        ASSERT_EQ(argc, 1);
        EXPECT_STREQ(argv[0], "rest");
        if (!c.with_options_word) {
            // The path comes from the default file, so it can be expected only in the case that
            // reads that file.
            EXPECT_STREQ(settings.homedir, "/from/file");
        }
        free_strlist(st.pub_keyrings);
        free_strlist(st.sec_keyrings);
    }
    // An "options" line inside an option file is passed over silently and does not count as an
    // error.
    EXPECT_EQ(log_get_errorcount(0), 0u);
}

} // namespace
