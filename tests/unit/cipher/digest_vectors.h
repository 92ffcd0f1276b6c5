// Shared helpers of the digest tests: the known-answer vector file and the
// algorithms' own operations, taken from their information functions.
#pragma once

#include "cipher/md.h"
#include "testutil.h"

#include <string>
#include <vector>

namespace digest_test
{

using Vector = DigestVector;

// The vectors of tests/data/digests/kat.txt.
inline std::vector<Vector> load_vectors()
{
    return read_digest_vectors("kat.txt");
}

// An algorithm's operations, straight from its information function.
struct Algo {
    int id;
    const char *name;
    size_t ctx_size;
    int digest_len;
    md_init_func init;
    md_write_func write;
    md_finish_func finish;
    md_read_func read;
};
Algo builtin_algo(int id);
int algo_id(const std::string &name);

// Digest of `data` written in pieces: `cuts` lists the piece lengths (the
// rest of the data follows as a last piece).
std::string direct_digest(const Algo &a, const std::string &data,
                          const std::vector<size_t> &cuts = {});

// The SHA-1 compression functions this machine can run, for looping tests
// over each (SHA1_IMPL_PORTABLE always; SHA1_IMPL_SHANI when available).
std::vector<int> sha1_impls();
const char *sha1_impl_name(int impl);

} // namespace digest_test
