// Helpers of the public-key tests: MPIs from and to hexadecimal text, and
// the vector files of tests/data/pubkey (see make_vectors.py there).
#pragma once

#include "mpi/mpi.h"
#include "util/memory.h"

#include <cstdio>
#include <initializer_list>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pktest
{

inline MPI mpi_from_hex(const std::string &hex)
{
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::vector<unsigned char> bytes(h.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<unsigned char>(std::stoul(h.substr(2 * i, 2), nullptr, 16));
    MPI a = mpi_alloc(static_cast<unsigned>(bytes.size() / 4 + 1));
    mpi_from_bytes(a, bytes.data(), static_cast<unsigned>(bytes.size()), 0);
    mpi_normalise(a);
    return a;
}

inline std::string mpi_to_hex(MPI a)
{
    unsigned n = 0;
    unsigned char *bytes = mpi_to_bytes(a, &n, nullptr);
    std::string s;
    char buf[3];
    for (unsigned i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        s += buf;
    }
    m_free(bytes);
    size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}

// One vector: its section and its named values as hex text.
struct vector_rec {
    std::string section;
    std::map<std::string, std::string> values;
    int line;
};

// The vectors of a file: a blank line ends a vector (one that set S or B);
// values set before stay in force until the next section.
inline std::vector<vector_rec> read_vectors(const std::string &path)
{
    std::ifstream f(path);
    std::vector<vector_rec> out;
    std::string line, section;
    std::map<std::string, std::string> values;
    bool pending = false;
    int number = 0, start = 0;
    auto end_vector = [&]() {
        if (pending) out.push_back({section, values, start});
        pending = false;
        start = 0;
    };
    while (std::getline(f, line)) {
        number++;
        if (!line.empty() && line[0] == '#') continue;
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            values.clear();
            pending = false;
        } else if (size_t eq = line.find(" = "); eq != std::string::npos) {
            std::string name = line.substr(0, eq);
            values[name] = line.substr(eq + 3);
            if (name == "S" || name == "B") pending = true;
            if (!start) start = number;
        } else {
            end_vector();
        }
    }
    end_vector();
    return out;
}

inline std::string data_path(const char *name)
{
    return std::string(SRLM_TEST_DATA) + "/pubkey/" + name;
}

} // namespace pktest

namespace pktest
{

// Runs the independent checker (tests/data/pubkey/check_vectors.py) on a
// vector file; returns its exit code and puts its report into *report.
inline int run_checker(const std::string &path, std::string *report)
{
    std::string cmd = "/usr/bin/python3 " + data_path("check_vectors.py") + " '" + path + "' 2>&1";
    std::FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[512];
    report->clear();
    while (std::fgets(buf, sizeof buf, p))
        *report += buf;
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes `name = hex` for each value.
inline void write_values(std::FILE *f, std::initializer_list<std::pair<const char *, MPI>> values)
{
    for (const auto &[name, value] : values)
        std::fprintf(f, "%s = %s\n", name, mpi_to_hex(value).c_str());
}

} // namespace pktest
