// Small helpers the unit test programs share: byte strings and their hex
// form, files of the test data, whole files and streams, temporary
// directories, and the registration of test keyrings.
#pragma once

#include "io/iobuf.h"
#include "keyring/ringedit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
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

// The path of a file of the test data (tests/data/<rel>).
inline std::string test_data_path(const std::string &rel)
{
    return std::string(SRLM_TEST_DATA) + "/" + rel;
}

// A whole file; empty when it cannot be read.
inline bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_file_text(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// Creates or replaces the file with exactly these octets.
inline void write_file(const std::string &path, std::string_view data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    EXPECT_TRUE(f.good()) << path;
}

inline void write_file(const std::string &path, const bytes &data)
{
    write_file(path, std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
}

// A file of the test data, whole.
inline bytes read_test_data(const std::string &name)
{
    std::ifstream f(test_data_path(name), std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One known answer of a digest vector file of tests/data/digests: blocks
// under "[ALGO]" of `In = "text"`, an optional `Repeat = n` and `Out = hex`.
struct DigestVector {
    std::string algo; // section name: the registry's algorithm name
    std::string in;   // the message (after repetition)
    std::string out;  // expected digest, lower-case hex
    std::string what; // a short description for failure messages
};

inline std::vector<DigestVector> read_digest_vectors(const std::string &name)
{
    std::string path = test_data_path("digests/" + name);
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << path;
    std::vector<DigestVector> v;
    std::string line, section, in;
    long repeat = 1;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find(" = ");
        if (eq == std::string::npos) {
            ADD_FAILURE() << "bad line in " << path << ": " << line;
            continue;
        }
        std::string key = line.substr(0, eq), val = line.substr(eq + 3);
        if (key == "In") {
            in = val.substr(1, val.size() - 2);
            repeat = 1;
        } else if (key == "Repeat") {
            repeat = std::strtol(val.c_str(), nullptr, 10);
        } else if (key == "Out") {
            DigestVector x{section, "", val,
                           section + " \"" + in.substr(0, 24) + "\" x " + std::to_string(repeat)};
            for (long i = 0; i < repeat; i++)
                x.in += in;
            v.push_back(x);
        }
    }
    return v;
}

// A fresh directory of its own, /tmp/srlm-<tag>-XXXXXX (mode 0700), which
// is removed with everything in it when the object goes.
struct TempDir {
    explicit TempDir(const std::string &tag = "test")
    {
        std::string tmpl = "/tmp/srlm-" + tag + "-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path = tmpl;
        else
            ADD_FAILURE() << "no temporary directory " << tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// The temporary directory of the whole test program, for files that a
// global set-up hands to the library (keyrings it registers): made on first
// use, removed when the program ends.
inline const TempDir &program_temp_dir()
{
    static TempDir dir("unit");
    return dir;
}

// Registers keyring files as the program does at start-up (`secret` for
// secret keyrings); a failure fails the test.
inline void register_test_keyrings(const std::vector<std::string> &paths, int secret)
{
    for (const std::string &p : paths)
        ASSERT_EQ(0, register_keyring(p.c_str(), 0, secret)) << p;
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
