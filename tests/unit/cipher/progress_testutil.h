// The progress output of prime and key generation, checked character by
// character: a search can write thousands of progress characters, and the
// standard regex matcher recurses once per character, which overflows the
// stack of a sanitizer build on a long run.
#pragma once

#include <cstring>
#include <string>

namespace progresstest
{

// Whether `line` (without its newline) is any number of characters from
// `body` followed by at least `min_tail` copies of `tail`.
inline bool progress_line(const std::string &line, const char *body, char tail = 0,
                          size_t min_tail = 0)
{
    size_t end = line.size();
    size_t tails = 0;
    while (tail && end > 0 && line[end - 1] == tail) {
        end--;
        tails++;
    }
    if (tails < min_tail) return false;
    for (size_t i = 0; i < end; i++)
        if (!std::strchr(body, line[i])) return false;
    return true;
}

// Splits `text` into its lines; false unless it ends with a newline and has
// exactly `count` of them.
inline bool split_lines(const std::string &text, size_t count, std::string *lines)
{
    size_t start = 0;
    for (size_t i = 0; i < count; i++) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) return false;
        lines[i] = text.substr(start, nl - start);
        start = nl + 1;
    }
    return start == text.size();
}

} // namespace progresstest
