// Helpers of the extension-module tests: the modules built beside the
// program, registered by absolute path from a private copy (the loader
// refuses files in a directory that others may write, which a build tree
// made under a permissive umask can be), and the digest vector files.
#pragma once

#include "cipher/dynload.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace modtest
{

// The path of a private copy of the module `name` of the build tree.
inline std::string module_file(const std::string &name)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/srlm-modules-XXXXXX";
        if (!mkdtemp(tmpl)) return "";
        dir = tmpl; // mode 0700
    }
    std::string to = dir + "/" + name;
    if (!std::filesystem::exists(to)) {
        std::filesystem::copy_file(std::string(SRLM_BUILD_DIR) + "/" + name, to);
        chmod(to.c_str(), 0755);
    }
    return to;
}

// Registers the sha2 and rsa modules, once per process, before any
// registry lookup (the registries enumerate the modules only once).
inline void load_modules()
{
    static bool done;
    if (done) return;
    done = true;
    register_extension("srlm", module_file("sha2").c_str());
    register_extension("srlm", module_file("rsa").c_str());
}

struct digest_vector {
    std::string algo, in, out, what;
};

// A vector file of tests/data/digests (the format of kat.txt).
inline std::vector<digest_vector> read_digest_vectors(const std::string &name)
{
    std::string path = std::string(SRLM_TEST_DATA) + "/digests/" + name;
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << path;
    std::vector<digest_vector> v;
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
            digest_vector x{section, "", val, section + " \"" + in.substr(0, 24) + "\" x " +
                                                  std::to_string(repeat)};
            for (long i = 0; i < repeat; i++)
                x.in += in;
            v.push_back(x);
        }
    }
    return v;
}

inline std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

} // namespace modtest
