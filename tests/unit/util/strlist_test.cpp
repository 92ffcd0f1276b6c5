/*
 * Tests the linked string list, whose head is passed by address so that adding can change it, and
 * the functions that build file names and choose the names shown for stdin and stdout.
 */
#include "util/memory.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies the strings in list order, so a list can be compared in one step; a null list gives an
// empty vector.
std::vector<std::string> items(strlist sl)
{
    std::vector<std::string> v;
    for (; sl; sl = sl->next) v.push_back(sl->d);
    return v;
}

TEST(Strlist, AddAppendPrevLast)
{
    strlist sl = nullptr;
    EXPECT_EQ(strlist_last(sl), nullptr);
    append_to_strlist(&sl, "b");
    add_to_strlist(&sl, "a");
    // Appending returns the new node, which is then used to check the last and previous lookups.
    strlist c = append_to_strlist(&sl, "c");
    EXPECT_EQ(items(sl), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(strlist_last(sl), c);
    EXPECT_STREQ(strlist_prev(sl, c)->d, "b");
    EXPECT_EQ(strlist_prev(sl, sl), nullptr);
    free_strlist(sl);
}

TEST(FileNames, HomeExpansion)
{
    // "~" is replaced only when a slash follows it and HOME is set and not empty; otherwise it
    // stays as written.
    struct Case {
        const char *home; // null: unset
        const char *first, *second;
        const char *expect;
    } cases[] = {
        {"/home/u", "~/.sarlo", "options", "/home/u/.sarlo/options"},
        {nullptr, "~/.sarlo", "options", "~/.sarlo/options"},
        {"", "~/.sarlo", "options", "~/.sarlo/options"},
        {"/home/u", "~x/.sarlo", "options", "~x/.sarlo/options"},
        {"/home/u", "/abs", "pubring.srl", "/abs/pubring.srl"},
    };
    const char *saved = std::getenv("HOME");
    // A copy is kept because changing HOME may invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    for (const auto &c : cases) {
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        // The null ends the list of parts, and the caller releases the result with m_free.
        char *name = make_filename(c.first, c.second, nullptr);
        EXPECT_STREQ(name, c.expect);
        m_free(name);
    }
    if (saved) setenv("HOME", keep.c_str(), 1);
    char *one = make_filename("only", nullptr);
    EXPECT_STREQ(one, "only");
    m_free(one);
    EXPECT_STREQ(print_fname_stdin(nullptr), "[stdin]");
    EXPECT_STREQ(print_fname_stdin("-"), "[stdin]");
    EXPECT_STREQ(print_fname_stdout("-"), "[stdout]");
    EXPECT_STREQ(print_fname_stdout("x"), "x");
}

} // namespace
