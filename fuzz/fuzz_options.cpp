// The option parser on untrusted input: an option file (first byte even)
// or a command line of NUL-separated words (first byte odd).
#include "frontend/options.h"
#include "util/argparse.h"
#include "util/memory.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// Every built-in word is an entry here, so the command-line parser never
// prints help or version text and ends the process.
const option_entry fuzz_table[] = {
    {'a', "armor", 0, "a"},
    {'o', "output", ARGPARSE_TYPE_STRING, "o"},
    {'h', "help", 0, "h"},
    {'?', "version", 0, "v"},
    {300, "warranty", ARGPARSE_COMMAND, "w"},
    {301, "dump-options", 0, "d"},
    {302, "count", ARGPARSE_TYPE_INT | ARGPARSE_PREFIX, "c"},
    {303, "size", ARGPARSE_TYPE_ULONG, "s"},
    {304, "maybe", ARGPARSE_TYPE_STRING | ARGPARSE_OPTIONAL, "m"},
    {0, nullptr, 0, nullptr},
};

// Input larger than this says nothing new about a line parser.
constexpr size_t max_input = 64 * 1024;

void parse_file(const uint8_t *data, size_t size)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!fp) return;
    int argc = 0;
    char **argv = nullptr;
    parse_args pa{};
    pa.argc = &argc;
    pa.argv = &argv;
    pa.flags = 1;
    unsigned lineno = 0;
    int r;
    while ((r = parse_option_file(fp, "fuzz", &lineno, &pa, option_table))) {
        if (r > 0 && pa.r_type == ARGPARSE_TYPE_STRING) m_free(pa.r.ret_str);
        if (r < 0) pa.err = ARGPARSE_ERR_CONTINUE;
    }
    std::fclose(fp);
    argparse_release(&pa);
}

void parse_words(unsigned flags, const uint8_t *data, size_t size)
{
    std::vector<std::string> words(1, "fuzz");
    words.emplace_back();
    for (size_t i = 0; i < size; i++) {
        if (data[i])
            words.back() += static_cast<char>(data[i]);
        else
            words.emplace_back();
    }
    std::vector<char *> ptrs;
    for (auto &w : words)
        ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    char **argv = ptrs.data();
    parse_args pa{};
    pa.argc = &argc;
    pa.argv = &argv;
    pa.flags = flags & 0x3e; // every caller flag but the built-in ones
    while (parse_command_line(&pa, fuzz_table))
        if (pa.r_opt < 0) pa.err = ARGPARSE_ERR_CONTINUE;
    argparse_release(&pa);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size || size > max_input) return 0;
    if (data[0] & 1)
        parse_words(data[0], data + 1, size - 1);
    else
        parse_file(data + 1, size - 1);
    return 0;
}
