// Helpers of the extension-module tests: the modules built beside the
// program, registered by absolute path from a private copy (the loader
// refuses files in a directory that others may write, which a build tree
// made under a permissive umask can be), and the digest vector files.
#pragma once

#include "cipher/dynload.h"
#include "testutil.h"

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
    std::string to = program_temp_dir().file(name); // a directory of mode 0700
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

} // namespace modtest
