// Session-key frames: the layout 02, nonzero padding, 00, cipher, key,
// checksum, and every way a frame can be wrong. The frames are written out
// byte by byte here; a canary after the DEK shows that no decoding writes
// past its key.
#include "message/seskey.h"

#include "message/passphrase.h"
#include "testutil.h"

#include "cipher/cipher.h"
#include "util/errors.h"
#include "util/status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

namespace
{

// Successive bytes differ by 37 modulo 256, so a shifted or swapped byte shows up in a comparison:
// from 200 the key runs 200, 237, 18.
bytes key_of(size_t n, uint8_t first)
{
    bytes k(n);
    for (size_t i = 0; i < n; i++)
        k[i] = static_cast<uint8_t>(first + 37 * i);
    return k;
}

// 02, `pad` nonzero bytes, 00, the cipher, the key, and the checksum
// (the sum of the key bytes, plus `csum_delta`).
bytes frame(int cipher, const bytes &key, size_t pad = 40, int csum_delta = 0)
{
    bytes f{2};
    // The values run from 1 to 255 and then start again at 1, so the padding never holds a 0 that
    // would end it early.
    for (size_t i = 0; i < pad; i++)
        f.push_back(static_cast<uint8_t>(1 + i % 255));
    f.push_back(0);
    f.push_back(static_cast<uint8_t>(cipher));
    f.insert(f.end(), key.begin(), key.end());
    unsigned sum = 0;
    for (uint8_t b : key)
        sum += b;
    // Wraps to 16 bits, stored high byte first below.
    sum = (sum + static_cast<unsigned>(csum_delta)) & 0xFFFF;
    f.push_back(static_cast<uint8_t>(sum >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    return f;
}

// The canary follows the DEK directly, so a write running past its end changes these bytes.
struct Guarded {
    DEK dek;
    uint8_t canary[64];
};

struct Case {
    const char *what;
    bytes f;
    int rc;
    // Checked on failure too: it stays 0 when the frame is refused before its cipher is accepted,
    // but holds the cipher when only the key length or checksum is wrong.
    int algo;    // expected dek->algo
    bytes key;   // expected key on success
};

TEST(DekFrame, Decoding)
{
    bytes k16 = key_of(16, 3), k24 = key_of(24, 9), k20 = key_of(20, 200), k32 = key_of(32, 1);
    bytes old{1};
    old.insert(old.end(), k16.begin(), k16.end());
    bytes tail{0x12, 0x34, 0, 9, 9, 9, 9, 3, 2};
    old.insert(old.end(), tail.begin(), tail.end());
    // Every zero is replaced, so that no later byte can pass for the end of the padding.
    bytes no_zero = frame(3, k16);
    for (auto &b : no_zero)
        if (!b) b = 7;
    // After the zero come the cipher and two bytes, enough for a checksum but not for any key.
    bytes few_left{2, 5, 5, 0, 3, 1, 2};
    // frame() sums the 15 bytes it is given, so the checksum is right and only the length is
    // wrong.
    bytes k16_short(k16.begin(), k16.end() - 1);

    // The sum for k16 is 0x0688; the deltas make it 0x0689 and 0x0788, so each checksum byte is
    // wrong once.
    Case cases[] = {
        {"CAST5", frame(3, k16), 0, 3, k16},
        {"3DES", frame(2, k24), 0, 2, k24},
        {"Blowfish", frame(4, k16, 1), 0, 4, k16},
        {"Blowfish-160", frame(42, k20, 100), 0, 42, k20},
        {"checksum off by one", frame(3, k16, 40, 1), VEKERR_WRONG_SECRET_KEY, 3, {}},
        {"checksum of another key", frame(3, k16, 40, 0x100), VEKERR_WRONG_SECRET_KEY, 3, {}},
        {"six bytes", {2, 1, 0, 3, 0, 0}, VEKERR_WRONG_SECRET_KEY, 0, {}},
        {"empty", {}, VEKERR_WRONG_SECRET_KEY, 0, {}},
        {"old layout", old, VEKERR_UNKNOWN_CIPHER_ALGO, 0, {}},
        {"starts with 03", [&] {
             bytes f = frame(3, k16);
             f[0] = 3;
             return f;
         }(),
         VEKERR_WRONG_SECRET_KEY, 0, {}},
        {"no zero after the padding", no_zero, VEKERR_WRONG_SECRET_KEY, 0, {}},
        {"three bytes after the zero", few_left, VEKERR_WRONG_SECRET_KEY, 0, {}},
        {"key one byte short", frame(3, k16_short), VEKERR_WRONG_SECRET_KEY, 3, {}},
        {"3DES with a 16-byte key", frame(2, k16), VEKERR_WRONG_SECRET_KEY, 2, {}},
        {"AES-256 (not here)", frame(9, k32), VEKERR_UNKNOWN_CIPHER_ALGO, 0, {}},
        {"IDEA (not here)", frame(1, k16), VEKERR_UNKNOWN_CIPHER_ALGO, 0, {}},
        {"cipher 0", frame(0, k16), VEKERR_UNKNOWN_CIPHER_ALGO, 0, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded g;
        std::memset(&g, 0, sizeof g);
        // Must come after the memset of the whole struct, which would clear the canary.
        std::memset(g.canary, 0xA5, sizeof g.canary);
        EXPECT_EQ(decode_dek_frame(c.f.data(), c.f.size(), &g.dek), c.rc);
        EXPECT_EQ(g.dek.algo, c.algo);
        if (!c.rc) {
            EXPECT_EQ(g.dek.keylen, static_cast<int>(c.key.size()));
            EXPECT_EQ(bytes(g.dek.key, g.dek.key + g.dek.keylen), c.key);
        } else {
            // A refused frame leaves no key behind.
            EXPECT_EQ(g.dek.keylen, 0);
            EXPECT_EQ(bytes(g.dek.key, g.dek.key + DEK_MAX_KEYLEN), bytes(DEK_MAX_KEYLEN, 0));
        }
        EXPECT_EQ(bytes(g.canary, g.canary + sizeof g.canary), bytes(sizeof g.canary, 0xA5));
    }
}

TEST(DekFrame, IdeaIsAnnounced)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    status_set_fd(fds[1]);
    DEK dek;
    std::memset(&dek, 0, sizeof dek);
    bytes f = frame(1, key_of(16, 1));
    EXPECT_EQ(decode_dek_frame(f.data(), f.size(), &dek), VEKERR_UNKNOWN_CIPHER_ALGO);
    // A good CAST5 frame follows, and the exact comparison at the end shows that it adds no status
    // line.
    f = frame(3, key_of(16, 1));
    EXPECT_EQ(decode_dek_frame(f.data(), f.size(), &dek), 0);
    status_set_fd(-1);
    // With the write end closed, the read below returns 0 instead of blocking if nothing was
    // written.
    close(fds[1]);
    char buf[128] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    // A failed read gives -1, which must not be cast to a huge length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[SARLO:] RSA_OR_IDEA\n");
}

} // namespace
