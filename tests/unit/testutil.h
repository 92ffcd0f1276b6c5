// Small helpers the unit test programs share: byte strings and their hex
// form, files of the test data, and whole streams.
#pragma once

#include "io/iobuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Two digits a byte, upper case unless asked for lower.
inline std::string hex(const uint8_t *p, size_t n, bool lower = false)
{
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const bytes &b, bool lower = false)
{
    return hex(b.data(), b.size(), lower);
}

// The bytes of a string of hex digit pairs (a last odd digit is ignored).
inline bytes unhex(const std::string &s)
{
    bytes v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// A file of the test data (tests/data/<name>), whole.
inline bytes read_test_data(const std::string &name)
{
    std::ifstream f(std::string(SRLM_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Byte by byte, to the first end of data (iobuf_read would run on past a
// filter's end into the bytes after it).
inline bytes read_all(iobuf *a)
{
    bytes v;
    int c;
    while ((c = iobuf_get(a)) != -1)
        v.push_back(static_cast<uint8_t>(c));
    return v;
}
