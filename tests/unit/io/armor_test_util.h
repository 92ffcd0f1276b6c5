// Runs the armor filter over byte strings held in memory streams, and
// reads the fixture files of tests/data/armor.
#pragma once

#include "io/armor.h"
#include "io/iobuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace armor_test
{

inline std::string read_data(const std::string &name)
{
    std::ifstream in(std::string(SRLM_TEST_DATA) + "/armor/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct read_result {
    std::string out;  // every byte up to the filter's end
    int stream_error; // the stream was marked failed
    std::string err;  // what was logged
    int fatal_calls;  // how often a malformed header ended the "run"
};

inline int fatal_calls;
inline void count_fatal(int code)
{
    EXPECT_EQ(code, 1);
    fatal_calls++;
}

// Reads `input` through a fresh armor filter (as --dearmor does), with the
// fatal exit replaced so that the test goes on.
inline read_result dearmor_string(const std::string &input, int only_keyblocks = 0)
{
    read_result r{};
    fatal_calls = 0;
    auto saved = armor_fatal_exit;
    armor_fatal_exit = count_fatal;
    testing::internal::CaptureStderr();

    iobuf *inp = iobuf_temp_from(input.data(), input.size());
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.only_keyblocks = only_keyblocks;
    iobuf_push_filter(inp, armor_filter, &afx);
    uint8_t buf[IOBUF_BUFFER_SIZE];
    int n;
    while ((n = iobuf_peek(inp, buf, sizeof buf)) > 0) {
        iobuf_read(inp, buf, static_cast<size_t>(n));
        r.out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    r.stream_error = inp->error;
    iobuf_close(inp);

    r.err = testing::internal::GetCapturedStderr();
    armor_fatal_exit = saved;
    r.fatal_calls = fatal_calls;
    return r;
}

// The lines logged, without the program-name prefix of each line.
inline std::vector<std::string> logged_lines(const std::string &err)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl == std::string::npos ? nl : nl - pos);
        size_t colon = line.find(": ");
        if (colon != std::string::npos && line.compare(0, colon, "?") == 0)
            line = line.substr(colon + 2);
        lines.push_back(line);
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return lines;
}

// Writes `data` through an armor filter into a memory stream, `pieces`
// bytes per write (0: all at once).
inline std::string enarmor_string(const std::string &data, int what = ARMOR_ARMORED_FILE,
                                  const char *hdrlines = nullptr, size_t pieces = 0)
{
    iobuf *out = iobuf_temp();
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.what = what;
    afx.hdrlines = hdrlines;
    EXPECT_EQ(iobuf_push_filter(out, armor_filter, &afx), 0);
    size_t step = pieces ? pieces : data.size();
    for (size_t i = 0; i < data.size(); i += step) {
        size_t k = data.size() - i < step ? data.size() - i : step;
        EXPECT_EQ(iobuf_write(out, data.data() + i, k), 0);
        if (pieces) iobuf_flush(out); // every piece reaches the filter by itself
    }
    iobuf_flush_temp(out);
    std::string text(reinterpret_cast<const char *>(iobuf_get_temp_buffer(out)),
                     iobuf_get_temp_length(out));
    iobuf_close(out);
    return text;
}

} // namespace armor_test
