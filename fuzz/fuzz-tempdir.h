// The temporary directory of a fuzz target: made on first use, under a name
// that says which target made it, and removed with everything in it when the
// process ends, so that replays in the suite leave nothing behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzz
{

inline std::string &temp_dir_name()
{
    static std::string name;
    return name;
}

inline void remove_temp_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_name(), ec);
}

// The directory's path; `target` is the fuzz target's name.
inline const std::string &temp_dir(const char *target)
{
    std::string &name = temp_dir_name();
    if (name.empty()) {
        std::string tmpl = std::string("/tmp/srlm-fuzz-") + target + "-XXXXXX";
        if (!mkdtemp(tmpl.data())) std::abort();
        name = tmpl;
        std::atexit(remove_temp_dir);
    }
    return name;
}

} // namespace fuzz
