// The I/O buffer on a 1 GiB file, against the system calls and stdio in
// the same run: iobuf_read in 1 MiB requests against read(2) in 1 MiB
// blocks, iobuf_get byte by byte against getc_unlocked, and writing through
// the partial-length block filter against write(2) in 1 MiB blocks. Every
// reader's checksum is compared with the generator's, and the partial
// output is read back through the block filter, so that a fast wrong answer
// cannot pass. The file lives in $SRLM_BENCH_DIR (default /tmp) and is
// read from the page cache.
#include "io/iobuf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// The sizes depend on each other: the file is a whole number of blocks (1024), and a block is a
// multiple of the 8 bytes that fill writes at a time. One byte in 4096 is sampled, 262144 in all.
const size_t FILE_SIZE = size_t(1) << 30;
const size_t BLOCK = size_t(1) << 20;
const size_t SAMPLE = 4096; // block readers sum the bytes at multiples of this offset

// The block readers fill sampled and the byte readers fill all, so summing costs the block readers
// little. The generator fills both, and size is checked in either case.
struct sums {
    uint64_t all;     // sum of every byte
    uint64_t sampled; // sum of the bytes at offsets that are multiples of SAMPLE
    // Doubles as the current file offset while sample works through the blocks.
    size_t size;
};

// An empty variable counts as unset.
std::string dir()
{
    const char *d = std::getenv("SRLM_BENCH_DIR");
    return d && *d ? d : "/tmp";
}

// The process id keeps two runs at the same time from using one file.
std::string input_name()
{
    return dir() + "/srlm-bench-iobuf-" + std::to_string(getpid());
}
std::string output_name()
{
    return input_name() + ".out";
}

// Set by make_input, which must run before any benchmark calls check.
sums expected;

// A xorshift generator whose state x is the caller's, so consecutive calls continue one sequence.
// That is why make_input, going block by block, and write_source, in a single call, produce the
// same bytes. n must be a multiple of 8, as a whole word is always stored, and x must not be zero,
// which would yield only zeros.
void fill(uint8_t *p, size_t n, uint64_t &x)
{
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, 8);
    }
}

void sample(sums &s, const uint8_t *buf, size_t n)
{
    // Rounds the file offset up to the next sampled one, so the sum does not depend on how the
    // data is cut into reads. With 5000 bytes already seen, first is 9095 / 4096 * 4096 = 8192; a
    // read of 4000 bytes then adds buf[3192] and leaves size at 9000.
    size_t first = (s.size + SAMPLE - 1) / SAMPLE * SAMPLE;
    for (size_t off = first; off < s.size + n; off += SAMPLE)
        s.sampled += buf[off - s.size];
    s.size += n;
}

bool make_input()
{
    int fd = open(input_name().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> buf(BLOCK);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    expected = sums{};
    for (size_t done = 0; done < FILE_SIZE; done += BLOCK) {
        fill(buf.data(), BLOCK, x);
        // Every byte is added here, outside any timing, for the two byte-by-byte readers.
        for (uint8_t b : buf)
            expected.all += b;
        sample(expected, buf.data(), BLOCK);
        if (write(fd, buf.data(), BLOCK) != static_cast<ssize_t>(BLOCK)) return false;
    }
    // Clean pages in the cache: the runs then measure reading, not writeback.
    fdatasync(fd);
    close(fd);
    return true;
}

void check(benchmark::State &state, const sums &got, bool all)
{
    if (got.size != expected.size ||
        (all ? got.all != expected.all : got.sampled != expected.sampled))
        state.SkipWithError("the bytes read differ from the file's");
    // The size of one pass is the right total only because REGISTER fixes each repetition at a
    // single iteration.
    state.SetBytesProcessed(static_cast<int64_t>(got.size));
}

void BM_read_syscall(benchmark::State &state)
{
    std::vector<uint8_t> buf(BLOCK);
    sums s{};
    for (auto _ : state) {
        // Started afresh for each pass; otherwise size would grow past the file's and check would
        // fail.
        s = sums{};
        int fd = open(input_name().c_str(), O_RDONLY);
        ssize_t n;
        while ((n = read(fd, buf.data(), BLOCK)) > 0)
            sample(s, buf.data(), static_cast<size_t>(n));
        close(fd);
    }
    check(state, s, false);
}

void BM_iobuf_read(benchmark::State &state)
{
    std::vector<uint8_t> buf(BLOCK);
    sums s{};
    for (auto _ : state) {
        s = sums{};
        iobuf *a = iobuf_open(input_name().c_str());
        int n;
        // Zero or a negative value ends the loop. A read that stops early is noticed afterwards,
        // because check compares the size.
        while ((n = iobuf_read(a, buf.data(), BLOCK)) > 0)
            sample(s, buf.data(), static_cast<size_t>(n));
        iobuf_close(a);
    }
    check(state, s, false);
}

void BM_getc_unlocked(benchmark::State &state)
{
    sums s{};
    for (auto _ : state) {
        s = sums{};
        FILE *fp = std::fopen(input_name().c_str(), "rb");
        // An int, so that the byte 255 and the end marker stay distinct; the same holds for
        // iobuf_get below.
        int c;
        uint64_t sum = 0;
        size_t n = 0;
        while ((c = getc_unlocked(fp)) != EOF) {
            sum += static_cast<unsigned>(c);
            n++;
        }
        std::fclose(fp);
        s.all = sum;
        s.size = n;
    }
    check(state, s, true);
}

void BM_iobuf_get(benchmark::State &state)
{
    sums s{};
    for (auto _ : state) {
        s = sums{};
        iobuf *a = iobuf_open(input_name().c_str());
        int c;
        uint64_t sum = 0;
        size_t n = 0;
        while ((c = iobuf_get(a)) != -1) {
            sum += static_cast<unsigned>(c);
            n++;
        }
        iobuf_close(a);
        s.all = sum;
        s.size = n;
    }
    check(state, s, true);
}

// The data written by both writers: the input file's bytes, made again.
const std::vector<uint8_t> &write_source()
{
    // Holds the full 1 GiB in memory from its first use to the end of the process. Both writers
    // fetch it before their loops, so generating it is not timed.
    static std::vector<uint8_t> src = [] {
        std::vector<uint8_t> v(FILE_SIZE);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        fill(v.data(), v.size(), x);
        return v;
    }();
    return src;
}

void BM_write_syscall(benchmark::State &state)
{
    const auto &src = write_source();
    unlink(output_name().c_str());
    for (auto _ : state) {
        int fd = open(output_name().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Nothing is synced to disk, in this writer or the other one, so no wait for the disk is
        // forced on either.
        for (size_t done = 0; done < FILE_SIZE; done += BLOCK)
            if (write(fd, src.data() + done, BLOCK) != static_cast<ssize_t>(BLOCK))
                state.SkipWithError("write failed");
        close(fd);
    }
    unlink(output_name().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(FILE_SIZE));
}

// Reads the partial-length body back through the block filter.
bool partial_output_is_right()
{
    iobuf *a = iobuf_open(output_name().c_str());
    if (!a) return false;
    // The first length octet is read by hand and passed on as the mode, which is how the filter
    // learns the size of the first chunk.
    iobuf_set_partial_block_mode(a, iobuf_get(a));
    std::vector<uint8_t> buf(BLOCK);
    sums s{};
    int n;
    while ((n = iobuf_read(a, buf.data(), BLOCK)) > 0)
        sample(s, buf.data(), static_cast<size_t>(n));
    // Nothing may follow the body: a leftover byte would mean that the lengths written do not
    // match the data.
    bool at_end = iobuf_get(a) == -1;
    iobuf_close(a);
    return at_end && s.size == expected.size && s.sampled == expected.sampled;
}

void BM_iobuf_partial_write(benchmark::State &state)
{
    const auto &src = write_source();
    unlink(output_name().c_str());
    // Goes to false on any failed write or close and stays there; a failure also spares the
    // reading back after the loop.
    bool ok = true;
    for (auto _ : state) {
        iobuf *a = iobuf_create(output_name().c_str());
        iobuf_set_partial_block_mode(a, OP_MIN_PARTIAL_CHUNK);
        for (size_t done = 0; done < FILE_SIZE; done += BLOCK)
            if (iobuf_write(a, src.data() + done, BLOCK)) ok = false;
        // Switches the partial mode off again after the last block and before the close, so that
        // the body is ended while the stream is still open.
        iobuf_set_partial_block_mode(a, 0);
        if (iobuf_close(a)) ok = false;
    }
    if (!ok || !partial_output_is_right()) state.SkipWithError("partial output is wrong");
    unlink(output_name().c_str());
    state.SetBytesProcessed(static_cast<int64_t>(FILE_SIZE));
}

// v must not be empty; with REGISTER it holds the times of the five repetitions.
double min_of(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

// One pass over 1 GiB is long enough for an iteration. The minimum of five is the pass least
// disturbed by other load, and wall time is used because time spent waiting counts too. The name
// "min" is what ratio_reporter looks for.
#define REGISTER(f)                                                                                \
    BENCHMARK(f)                                                                                   \
        ->Iterations(1)                                                                            \
        ->Repetitions(5)                                                                           \
        ->ComputeStatistics("min", min_of)                                                         \
        ->ReportAggregatesOnly(true)                                                               \
        ->UseRealTime()                                                                            \
        ->Unit(benchmark::kMillisecond)

REGISTER(BM_read_syscall);
REGISTER(BM_iobuf_read);
REGISTER(BM_getc_unlocked);
REGISTER(BM_iobuf_get);
REGISTER(BM_write_syscall);
REGISTER(BM_iobuf_partial_write);

// Keeps the fastest time of every benchmark for the ratios at the end.
struct ratio_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // A failed benchmark gets no entry, so main prints no ratio from its time. The key is the
        // bare function name, without the suffixes for iterations and repetitions, and so equals
        // the names in goals.
        for (const auto &r : runs)
            if (r.aggregate_name == "min" && !r.error_occurred)
                best[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!make_input()) {
        std::fprintf(stderr, "bench_iobuf: can't write %s\n", input_name().c_str());
        return 1;
    }
    ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    unlink(input_name().c_str());

    struct goal {
        const char *what, *mine, *reference;
        double limit;
    } goals[] = {
        {"iobuf_read / read(2)", "BM_iobuf_read", "BM_read_syscall", 1.10},
        {"iobuf_get / getc_unlocked", "BM_iobuf_get", "BM_getc_unlocked", 1.00},
        {"partial write / write(2)", "BM_iobuf_partial_write", "BM_write_syscall", 2.00},
    };
    int failed = 0;
    std::printf("\n%-28s %8s %8s\n", "time ratio (min of 5)", "ratio", "goal");
    for (const auto &g : goals) {
        // A pair with either time missing, for example because of --benchmark_filter, is left out
        // and does not count as missed.
        if (!rep.best.count(g.mine) || !rep.best.count(g.reference)) continue;
        // Time over time, so lower is better: 210 ms against 200 ms is 1.05, which is within a
        // limit of 1.10.
        double r = rep.best[g.mine] / rep.best[g.reference];
        bool ok = r <= g.limit;
        failed += !ok;
        // Cutting at seven characters leaves two decimals: "<= 1.100000" becomes "<= 1.10".
        std::printf("%-28s %8.3f %8s %s\n", g.what, r,
                    ("<= " + std::to_string(g.limit)).substr(0, 7).c_str(), ok ? "met" : "MISSED");
    }
    benchmark::Shutdown();
    // Status 2 means a missed goal, 1 that the input could not be written.
    return failed ? 2 : 0;
}
