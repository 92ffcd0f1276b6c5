// The armor core in memory: CRC-24, radix-64 groups, and the whole armor
// filter in both directions over a 1 MiB buffer, next to OpenSSL's base64
// (EVP_EncodeBlock / EVP_DecodeBlock, which have neither lines nor a
// checksum) as the reference.
#include "io/armor.h"
#include "io/iobuf.h"
#include "io/radix64.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{

// 1 MiB is not a multiple of three: N / 3 is 349525 groups, which cover 1048575 bytes and leave
// one over. The benchmarks that handle whole groups therefore report N / 3 * 3 bytes per
// iteration, the others the full N.
constexpr size_t N = 1 << 20;

// Built on the first call and shared from then on. The benchmarks call it before their timing
// loops, so generating the bytes is not measured.
const std::vector<unsigned char> &input()
{
    static std::vector<unsigned char> data = [] {
        std::vector<unsigned char> d(N);
        // The fixed seed gives the same bytes in every run, which keeps figures from different
        // runs comparable.
        std::mt19937 rng(1);
        for (auto &c : d)
            c = static_cast<unsigned char>(rng());
        return d;
    }();
    return data;
}

// Into a memory stream, which grows as it fills (only for preparing input).
std::string enarmor(const unsigned char *p, size_t n)
{
    iobuf *out = iobuf_temp();
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    afx.what = ARMOR_MESSAGE;
    iobuf_push_filter(out, armor_filter, &afx);
    iobuf_write(out, p, n);
    // The flush has to come before the buffer is looked at, and the text is copied into its own
    // string before the stream that holds the buffer is closed.
    iobuf_flush_temp(out);
    std::string text(reinterpret_cast<const char *>(iobuf_get_temp_buffer(out)),
                     iobuf_get_temp_length(out));
    iobuf_close(out);
    return text;
}

// Returns the number of decoded bytes. Every peek may ask for IOBUF_BUFFER_SIZE bytes at out + n,
// so out needs that much room beyond the decoded size, even for the last peek that finds nothing.
size_t dearmor(const std::string &text, unsigned char *out)
{
    iobuf *inp = iobuf_temp_from(text.data(), text.size());
    armor_context afx;
    std::memset(&afx, 0, sizeof afx);
    iobuf_push_filter(inp, armor_filter, &afx);
    size_t n = 0;
    int k;
    // The peek tells how many bytes are at hand, and the read then consumes exactly those k, into
    // the same place. Zero or a negative count ends the loop.
    while ((k = iobuf_peek(inp, out + n, IOBUF_BUFFER_SIZE)) > 0) {
        iobuf_read(inp, out + n, static_cast<size_t>(k));
        n += static_cast<size_t>(k);
    }
    iobuf_close(inp);
    return n;
}

void BM_crc24(benchmark::State &state)
{
    const auto &d = input();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc24_update(CRC24_INIT, d.data(), N));
    state.SetBytesProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_crc24);

void BM_radix64_encode_groups(benchmark::State &state)
{
    const auto &d = input();
    std::vector<char> out(N / 3 * 4 + 4);
    for (auto _ : state) {
        radix64_encode_groups(out.data(), d.data(), N / 3);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (N / 3 * 3));
}
BENCHMARK(BM_radix64_encode_groups);

void BM_radix64_decode_groups(benchmark::State &state)
{
    const auto &d = input();
    std::vector<unsigned char> text(N / 3 * 4), out(N);
    radix64_encode_groups(reinterpret_cast<char *>(text.data()), d.data(), N / 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(radix64_decode_groups(out.data(), text.data(), text.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (N / 3 * 3));
}
BENCHMARK(BM_radix64_decode_groups);

void BM_openssl_EncodeBlock(benchmark::State &state)
{
    const auto &d = input();
    // The byte left over after the last whole group still becomes four characters, and
    // EVP_EncodeBlock adds a NUL: 349526 * 4 + 1 = 1398105 bytes, which fit in the 1398108
    // allotted here.
    std::vector<unsigned char> out(N / 3 * 4 + 8);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), d.data(), static_cast<int>(N)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_openssl_EncodeBlock);

void BM_openssl_DecodeBlock(benchmark::State &state)
{
    const auto &d = input();
    std::vector<unsigned char> text(N / 3 * 4 + 8), out(N + 8);
    // Whole groups only, so the text has no padding, which EVP_DecodeBlock would turn into extra
    // zero bytes. The returned len does not count the final NUL.
    int len = EVP_EncodeBlock(text.data(), d.data(), static_cast<int>(N / 3 * 3));
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), text.data(), len));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (N / 3 * 3));
}
BENCHMARK(BM_openssl_DecodeBlock);

// Through the armor filter and a file stream to /dev/null, as --enarmor
// writes.
void BM_armor_filter_write(benchmark::State &state)
{
    const auto &d = input();
    for (auto _ : state) {
        // The stream is created and closed inside the loop, so its setup and whatever the close
        // still has to write are part of the time.
        iobuf *out = iobuf_create("/dev/null");
        armor_context afx;
        std::memset(&afx, 0, sizeof afx);
        afx.what = ARMOR_MESSAGE;
        iobuf_push_filter(out, armor_filter, &afx);
        iobuf_write(out, d.data(), N);
        iobuf_close(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_armor_filter_write);

void BM_armor_filter_read(benchmark::State &state)
{
    const auto &d = input();
    std::string text = enarmor(d.data(), N);
    std::vector<unsigned char> out(N + IOBUF_BUFFER_SIZE);
    // One round trip is compared before timing. The length is tested first, so memcmp runs only on
    // a complete result.
    if (dearmor(text, out.data()) != N || std::memcmp(out.data(), d.data(), N)) std::abort();
    for (auto _ : state)
        benchmark::DoNotOptimize(dearmor(text, out.data()));
    state.SetBytesProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_armor_filter_read);

} // namespace

BENCHMARK_MAIN();
