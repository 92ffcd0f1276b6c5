// DSA signatures on digests longer than q: cryptography (OpenSSL) signs
// the leftmost bits of the digest, as many as q has; make_digest_frame
// must cut the digest the same way for the built-in DSA to verify them
// (digests from the sha2 module). Altered signatures and the uncut digest
// must fail.
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "cipher/pubkey_testutil.h"
#include "keys/sig-check.h"
#include "module_testutil.h"
#include "util/errors.h"

#include <gtest/gtest.h>

#include <string>

using pktest::mpi_from_hex;

namespace
{

std::string unhex(const std::string &hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

md_handle finished(const std::string &message, int algo)
{
    md_handle md = md_new(algo, 0);
    md_write(md, reinterpret_cast<const unsigned char *>(message.data()), message.size());
    md_finish(md);
    return md;
}

TEST(DsaLongDigests, VerifyWithTheLeftmostBitsOfTheDigest)
{
    modtest::load_modules();
    auto vectors = pktest::read_vectors(pktest::data_path("dsa2_vectors.txt"));
    ASSERT_EQ(vectors.size(), 7u);
    int cut = 0;
    for (const auto &v : vectors) {
        SCOPED_TRACE("dsa2_vectors.txt:" + std::to_string(v.line));
        MPI pk[4];
        const char *names[4] = {"P", "Q", "G", "Y"};
        for (int i = 0; i < 4; i++)
            pk[i] = mpi_from_hex(v.values.at(names[i]));
        MPI sig[2] = {mpi_from_hex(v.values.at("R")), mpi_from_hex(v.values.at("S"))};
        int algo = std::stoi(v.values.at("MD"), nullptr, 16);
        unsigned qbits = mpi_bit_count(pk[1]);

        md_handle md = finished(unhex(v.values.at("M")), algo);
        MPI frame = make_digest_frame(PUBKEY_ALGO_DSA, md, algo, qbits);
        EXPECT_LE(mpi_bit_count(frame), qbits);
        EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, frame, sig, pk, nullptr, nullptr), 0);

        // The whole digest, where it is longer than q, is another number.
        unsigned dbits = static_cast<unsigned>(md_get_length(algo)) * 8;
        if (dbits > qbits) {
            cut++;
            MPI whole = make_digest_frame(PUBKEY_ALGO_DSA, md, algo, dbits);
            EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, whole, sig, pk, nullptr, nullptr),
                      VEKERR_BAD_SIGNATURE);
            mpi_free(whole);
        }
        mpi_add_ui(sig[1], sig[1], 1);
        EXPECT_EQ(pubkey_verify(PUBKEY_ALGO_DSA, frame, sig, pk, nullptr, nullptr),
                  VEKERR_BAD_SIGNATURE);
        md_release(md);
        mpi_free(frame);
        for (MPI a : pk)
            mpi_free(a);
        for (MPI a : sig)
            mpi_free(a);
    }
    EXPECT_EQ(cut, 5); // q of 160 bits with SHA-224, -256, -512; of 256 bits with SHA-512 twice
}

} // namespace
