/*
 * Lets the digest tests drive an algorithm without a handle: its information function supplies the
 * sizes and operations, and a digest is computed with them over a context held in a plain byte
 * vector. The SHA-1 helpers find the compression functions that can be selected, so that tests can
 * loop over them.
 */
#include "digest_vectors.h"

#include "cipher/md5.h"
#include "cipher/rmd160.h"
#include "cipher/sha1.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace digest_test
{

int algo_id(const std::string &name)
{
    if (name == "MD5") return 1;
    if (name == "SHA1") return 2;
    if (name == "RIPEMD160") return 3;
    return 0;
}

Algo builtin_algo(int id)
{
    Algo a{};
    a.id = id;
    const unsigned char *der;
    int der_len;
    md_info_func info = id == 1 ? md5_info : id == 2 ? sha1_info : rmd160_info;
    a.name =
        info(id, &a.ctx_size, &der, &der_len, &a.digest_len, &a.init, &a.write, &a.finish, &a.read);
    EXPECT_NE(a.name, nullptr) << id;
    return a;
}

std::string direct_digest(const Algo &a, const std::string &data, const std::vector<size_t> &cuts)
{
    std::vector<unsigned char> ctx(a.ctx_size);
    a.init(ctx.data());
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
    size_t left = data.size();
    for (size_t c : cuts) {
        // A cut beyond the end is shortened, so a repeated pattern may overrun the message; the
        // cuts after it become empty writes.
        if (c > left) c = left;
        a.write(ctx.data(), p, c);
        p += c;
        left -= c;
    }
    a.write(ctx.data(), p, left);
    a.finish(ctx.data());
    return hex(a.read(ctx.data()), static_cast<size_t>(a.digest_len), true);
}

std::vector<int> sha1_impls()
{
    std::vector<int> v{SHA1_IMPL_PORTABLE};
    // Availability is probed by actually selecting, so the previous choice must be put back.
    int saved = sha1_current_impl();
    if (sha1_select_impl(SHA1_IMPL_SHANI) == 0) v.push_back(SHA1_IMPL_SHANI);
    sha1_select_impl(saved);
    return v;
}

const char *sha1_impl_name(int impl)
{
    return impl == SHA1_IMPL_SHANI ? "sha-ni" : "portable";
}

} // namespace digest_test
