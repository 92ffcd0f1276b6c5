// The parser on OpenPGP data made by independent implementations: every
// file reads without an error, copies octet for octet, and every truncation
// of a real keyring gives the parser's errors, never a crash or a hang.
#include "packet_testutil.h"

#include "mpi/mpi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

using namespace pkttest;

namespace
{

// Each path is handed to read_test_data, and both the parsing test and the copying test walk the
// whole list. A file added here must therefore parse without a counted error and also survive
// copying unchanged. The truncation test names its own smaller set.
const char *const binary_fixtures[] = {
    "keys/mallory.pub.pgp",
    "keys/pubring-foreign-cert.pgp",
    "keys/pubring-tampered.pgp",
    "keys/pubring.pgp",
    "keys/secring.pgp",
    "keys/v3-dsa-vera.pgp",
    "keys/v3-rsa-oscar.pgp",
    "messages/alice-note-zip-rmd160.pgp",
    "messages/blob.alice-tampered.sig",
    "messages/blob.bob-md5.sig",
    "messages/blob.dave-v3.sig",
    "messages/blob.mallory.sig",
    "messages/bob-note-zlib-text.pgp",
    "messages/carol-poem-partial.pgp",
    "messages/nested-compressed.pgp",
    "messages/two-signers.pgp",
    "pgpy/pgpy-dsa.pub.pgp",
    "pgpy/pgpy-dsa.sec.pgp",
    "pgpy/pgpy-note.dsa-zip.pgp",
    "pgpy/pgpy-note.dsa-zlib.pgp",
    "pgpy/pgpy-note.dsa.pgp",
    "pgpy/pgpy-note.rsa-zlib.pgp",
    "pgpy/pgpy-note.txt.dsa.sig",
    "pgpy/pgpy-ring.pgp",
    "pgpy/pgpy-rsa.pub.pgp",
    "pgpy/pgpy-rsa.sec.pgp",
    "sq/sq-cv25519.pub.pgp",
    "sq/sq-cv25519.sec.pgp",
    "sq/sq-long.cv.pgp",
    "sq/sq-note.enc-zip.pgp",
    "sq/sq-note.rsa.pgp",
    "sq/sq-note.txt.cv.sig",
    "sq/sq-note.txt.rsa.sig",
    "sq/sq-ring.pgp",
    "sq/sq-rsa3k.pub.pgp",
    "sq/sq-rsa3k.sec.pgp",
    "shared/keys/pubring.pgp",
    "shared/keys/secring.pgp",
    "shared/keys/judy.sec-usage254.pgp",
    "shared/messages/blob.bin.judy-sha1.sig",
    "shared/messages/enc-pk-cast5-judy.pgp",
    "shared/messages/enc-sk-s2k3-sha1-3des.pgp",
    "shared/messages/ivan-note-sha1-zip.pgp",
};

// Types that are read without a record (and so give "unknown packet type").
bool no_record_type(int type)
{
    // Anything not named here is expected to return 0. At the upper edge, type 61 must still
    // parse, while 62 and up must give the unknown type code.
    return type == PKT_MARKER || type == PKT_TRUST || type == 18 || type == 19 || type == 20 ||
           type == 21 || type > 61;
}

TEST(Fixtures, EveryFileParsesWithoutAnError)
{
    for (const char *name : binary_fixtures) {
        SCOPED_TRACE(name);
        bytes data = read_test_data(name);
        // An empty buffer would parse with no results and no errors, so it is refused first.
        // ASSERT leaves the whole test, so the fixtures after a failing one are not tried.
        ASSERT_FALSE(data.empty());
        // Diagnostics are captured around the parse so that a nonzero error count can be shown
        // together with its text.
        start_capture();
        parse_run r = parse_all(data);
        captured c = end_capture();
        EXPECT_EQ(r.errors, 0u) << c.err;
        ASSERT_FALSE(r.rcs.empty());
        for (size_t i = 0; i < r.rcs.size(); i++) {
            // rcs and types run in parallel: index i is the same packet in both.
            if (no_record_type(r.types[i]))
                EXPECT_EQ(r.rcs[i], VEKERR_UNKNOWN_PACKET_TYPE);
            else
                EXPECT_EQ(r.rcs[i], 0) << "packet " << i << " type " << r.types[i];
        }
    }
}

TEST(Fixtures, CopyPacketsReproducesEveryFile)
{
    for (const char *name : binary_fixtures) {
        SCOPED_TRACE(name);
        bytes data = read_test_data(name);
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        iobuf *out = iobuf_temp();
        // -1 means the copy ran to the end of the input, so it is the success result here.
        EXPECT_EQ(copy_packets(a, out), -1);
        // Flush before asking for the buffer and its length, so that output still pending is part
        // of the comparison.
        iobuf_flush_temp(out);
        bytes copy(iobuf_get_temp_buffer(out),
                   iobuf_get_temp_buffer(out) + iobuf_get_temp_length(out));
        // A plain truth test keeps a mismatch from printing two whole binary files.
        EXPECT_TRUE(copy == data);
        iobuf_close(out);
        iobuf_close(a);
    }
}

TEST(Fixtures, ProtectedSecretKeysKeepTheirForm)
{
    // Facts from the fixtures' own descriptions (README.md of each set).
    struct {
        const char *file;
        int usage, cipher, mode, hash;
        const char *salt, *iv;
        uint32_t count;
    } cases[] = {
        {"shared/keys/judy.sec-usage254.pgp", 254, 3, 3, 2, "056fc13845f95c37", "71b96ff6164b35d6",
         96},
        {"shared/keys/secring.pgp", 255, 3, 3, 2, "264c81669eb26ce4", "93ad3aa88b2dce66", 96},
        {"pgpy/pgpy-dsa.sec.pgp", 254, 3, 3, 2, "f94e58207268b5b9", "ca3d4ab227354a28", 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        bytes data = read_test_data(c.file);
        iobuf *a = iobuf_temp_from(data.data(), data.size());
        Packet pkt;
        init_packet(&pkt);
        bool found = false;
        int rc;
        // -1 ends the loop and any other nonzero code fails the test, so a file used here may hold
        // only packets that yield a record.
        while ((rc = parse_packet(a, &pkt)) != -1) {
            ASSERT_EQ(rc, 0);
            if (pkt.pkttype == PKT_SECRET_KEY) {
                SecretKey *sk = pkt.pkt.secret_key;
                // A file may hold several secret keys; usage and salt together pick out the one
                // the row describes. If none matches, found stays false and the check after the
                // loop fails.
                if (sk->protect.usage == c.usage && hex(sk->protect.s2k.salt, 8, true) == c.salt) {
                    found = true;
                    EXPECT_EQ(sk->is_protected, 1);
                    EXPECT_EQ(sk->protect.algo, c.cipher);
                    EXPECT_EQ(sk->protect.s2k.mode, c.mode);
                    EXPECT_EQ(sk->protect.s2k.hash_algo, c.hash);
                    EXPECT_EQ(sk->protect.s2k.count, c.count);
                    EXPECT_EQ(hex(sk->protect.iv, 8, true), c.iv);
                    EXPECT_TRUE(mpi_is_opaque(sk->skey[4]));
                }
            }
            // The same Packet is used again on the next turn, and parse_packet requires it to be
            // empty.
            free_packet(&pkt);
        }
        EXPECT_TRUE(found);
        iobuf_close(a);
    }
}

// Standard output to /dev/null while the listing runs over many inputs.
struct quiet_stdout {
    int saved;
    quiet_stdout()
    {
        // Text already buffered belongs to the real output, so it is flushed before descriptor 1
        // is redirected.
        std::fflush(stdout);
        saved = dup(1);
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        close(fd);
    }
    ~quiet_stdout()
    {
        // Flushed while descriptor 1 still points to /dev/null; otherwise the buffered rest of the
        // listing would appear once the real output is restored.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

TEST(Fixtures, TruncationAtEveryOffset)
{
    const int allowed[] = {0, -1, VEKERR_INVALID_PACKET, VEKERR_UNKNOWN_PACKET_TYPE,
                           VEKERR_INVALID_KEYRING};
    for (const char *name :
         {"keys/pubring.pgp", "keys/secring.pgp", "messages/carol-poem-partial.pgp",
          "sq/sq-cv25519.sec.pgp", "pgpy/pgpy-dsa.sec.pgp"}) {
        SCOPED_TRACE(name);
        bytes data = read_test_data(name);
        // With the listing on, the cut packets also run through the printing code. The previous
        // setting is kept and put back after the loop.
        int old = set_packet_listing(1);
        quiet_stdout q;
        testing::internal::CaptureStderr();
        unsigned with_errors = 0;
        // n is the number of octets kept, from none up to one short of the whole file, so the
        // intact file is not among the inputs.
        for (size_t n = 0; n < data.size(); n++) {
            bytes cut(data.begin(), data.begin() + static_cast<long>(n));
            parse_run r = parse_all(cut);
            for (int rc : r.rcs)
                EXPECT_TRUE(std::find(std::begin(allowed), std::end(allowed), rc) !=
                            std::end(allowed))
                    << "offset " << n << " rc " << rc;
            // Counts cuts, not errors, so one offset adds at most 1 and the total can be compared
            // with the file size: 1000 octets need at least 501 such cuts.
            if (r.errors) with_errors++;
        }
        // The text is dropped, but the capture must end here because only one stderr capture can
        // be active when the next file starts its own.
        testing::internal::GetCapturedStderr();
        set_packet_listing(old);
        // Most cuts land inside a packet and are reported.
        EXPECT_GT(with_errors, data.size() / 2);
    }
}

} // namespace
