// Differential fuzzing of the digests: the input is hashed in one call with
// each algorithm's own operations, and again through a handle in pieces
// whose sizes come from the input itself (single bytes, writes, a copy of
// the handle taken half-way), and, for SHA-1, with both compression
// functions. Any difference aborts.
#include "cipher/md.h"
#include "cipher/md5.h"
#include "cipher/rmd160.h"
#include "cipher/sha1.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

const int ALGOS[3] = {DIGEST_ALGO_MD5, DIGEST_ALGO_SHA1, DIGEST_ALGO_RMD160};

void one_shot(int algo, const uint8_t *data, size_t size, unsigned char *out)
{
    size_t ctx_size;
    const unsigned char *der;
    int der_len, len;
    md_init_func init;
    md_write_func write;
    md_finish_func finish;
    md_read_func read;
    md_info_func info = algo == 1 ? md5_info : algo == 2 ? sha1_info : rmd160_info;
    info(algo, &ctx_size, &der, &der_len, &len, &init, &write, &finish, &read);
    std::vector<unsigned char> ctx(ctx_size);
    init(ctx.data());
    write(ctx.data(), data, size);
    finish(ctx.data());
    std::memcpy(out, read(ctx.data()), static_cast<size_t>(len));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) return 0;
    unsigned char want[2][3][20] = {};
    for (int impl = 0; impl < 2; impl++) {
        if (sha1_select_impl(impl ? SHA1_IMPL_SHANI : SHA1_IMPL_PORTABLE)) {
            std::memcpy(want[1], want[0], sizeof want[0]);
            continue;
        }
        for (int i = 0; i < 3; i++) one_shot(ALGOS[i], data, size, want[impl][i]);
    }
    sha1_select_impl(SHA1_IMPL_AUTO);
    if (std::memcmp(want[0], want[1], sizeof want[0])) std::abort();

    // Piece sizes: each input byte in turn says how many of the following
    // bytes to write at once (0 writes one byte with md_putbyte).
    md_handle md = md_new(0, size & 1);
    for (int algo : ALGOS) md_enable(md, algo);
    md_handle copy = nullptr;
    size_t pos = 0, step = 0, copied_at = 0;
    while (pos < size) {
        size_t n = data[step++ % size];
        if (n == 0) {
            md_putbyte(md, data[pos++]);
        } else {
            if (n > size - pos) n = size - pos;
            md_write(md, data + pos, n);
            pos += n;
        }
        if (!copy && pos >= size / 2) {
            copy = md_dup(md);
            copied_at = pos;
        }
    }
    if (!copy) copy = md_dup(md); // empty input
    // The copy goes on from where it was made, with the rest in one write.
    md_write(copy, data + copied_at, size - copied_at);

    md_finish(md);
    md_finish(copy);
    for (int i = 0; i < 3; i++) {
        size_t len = i ? 20 : 16;
        if (std::memcmp(md_read(md, ALGOS[i]), want[0][i], len)) std::abort();
        if (std::memcmp(md_read(copy, ALGOS[i]), want[0][i], len)) std::abort();
    }
    md_release(md);
    md_release(copy);
    return 0;
}
