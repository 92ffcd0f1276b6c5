// The cipher registry, the handle modes, key checks and the extension path
// of the registry.
#include "testutil.h"

#include "cipher/cipher.h"
#include "cipher/dynload.h"
#include "util/errors.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Checks the cipher registry and the handles it opens, first with the built-in ciphers and then
// with a toy cipher offered by an extension. The toy functions form that extension: toy_enum hands
// out toy_info and a list of numbers, toy_info hands out the key and block functions, and
// reference_cfb16 computes the expected output independently. Registering an extension changes
// state shared by the whole process, so the module tests do it inside the child processes of death
// tests. There the result comes back as an exit status and as log text matched against a pattern.
TEST(CipherRegistry, NamesNumbersAndSizes)
{
    struct Case {
        int algo;
        const char *name;
        unsigned keylen, blocksize;
    } cases[] = {
        {4, "BLOWFISH", 128, 8},     {3, "CAST5", 128, 8},   {2, "3DES", 192, 8},
        {42, "BLOWFISH160", 160, 8}, {110, "DUMMY", 128, 8},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(cipher_id_to_name(c.algo), c.name);
        EXPECT_EQ(cipher_name_to_id(c.name), c.algo);
        EXPECT_EQ(cipher_check_id(c.algo), 0);
        EXPECT_EQ(cipher_get_keylen(c.algo), c.keylen) << c.name;
        EXPECT_EQ(cipher_get_blocksize(c.algo), c.blocksize) << c.name;
    }
    // Name lookup ignores case, and 0 is the answer for a name that is not found, so 0 can never
    // be a cipher's number.
    EXPECT_EQ(cipher_name_to_id("blowfish"), 4);
    EXPECT_EQ(cipher_name_to_id("Cast5"), 3);
    EXPECT_EQ(cipher_name_to_id("3des"), 2);
    EXPECT_EQ(cipher_name_to_id("IDEA"), 0);
    EXPECT_EQ(cipher_name_to_id(""), 0);
    // 41, 43, 109 and 111 sit right beside the valid numbers 42 and 110.
    for (int algo : {0, 1, 5, 41, 43, 100, 109, 111, -1})
        EXPECT_EQ(cipher_check_id(algo), VEKERR_UNKNOWN_CIPHER_ALGO) << algo;
    EXPECT_EQ(cipher_id_to_name(1), nullptr);
}

// What the --version cipher list is made of: the usable numbers 1 ... 109
// with a name.
TEST(CipherRegistry, AlgorithmListOrder)
{
    // The names come out in numeric order, 2, 3, 4, 42. DUMMY is registered too, but as number 110
    // it lies just past the end of the loop.
    std::string list;
    for (int algo = 1; algo <= 109; algo++) {
        if (cipher_check_id(algo)) continue;
        const char *name = cipher_id_to_name(algo);
        if (!name) continue;
        if (!list.empty()) list += ", ";
        list += name;
    }
    EXPECT_EQ(list, "3DES, CAST5, BLOWFISH, BLOWFISH160");
}

// MODE_AUTO_CFB is a request that cipher_open turns into a real mode: resynchronising CFB for 2, 3
// and 4, plain CFB for 42. An explicit mode is kept as asked, except that DUMMY gets MODE_COPY
// whatever is requested.
TEST(CipherHandle, ModeChoice)
{
    struct Case {
        int algo, requested, mode;
    } cases[] = {
        {2, MODE_AUTO_CFB, MODE_CFB_SYNC},  {3, MODE_AUTO_CFB, MODE_CFB_SYNC},
        {4, MODE_AUTO_CFB, MODE_CFB_SYNC},  {42, MODE_AUTO_CFB, MODE_CFB},
        {110, MODE_AUTO_CFB, MODE_COPY},    {110, MODE_ECB, MODE_COPY},
        {110, MODE_CFB_SYNC, MODE_COPY},    {4, MODE_ECB, MODE_ECB},
        {42, MODE_CFB_SYNC, MODE_CFB_SYNC}, {2, MODE_CFB, MODE_CFB},
        {3, MODE_COPY, MODE_COPY},
    };
    for (const auto &c : cases) {
        cipher_handle h = cipher_open(c.algo, c.requested, 1);
        EXPECT_EQ(h->mode, c.mode) << c.algo << " " << c.requested;
        EXPECT_EQ(h->algo, c.algo);
        EXPECT_EQ(h->blocksize, 8u);
        cipher_close(h);
    }
}

// The 13 bytes are the 12 characters and their terminating NUL. That is no multiple of the block
// size of 8, which copy mode accepts.
TEST(CipherHandle, DummyCopies)
{
    cipher_handle h = cipher_open(CIPHER_ALGO_DUMMY, MODE_AUTO_CFB, 1);
    // 14 bytes are 112 bits, not the 128 the registry states for DUMMY, so this cipher does not
    // enforce its key length.
    EXPECT_EQ(cipher_setkey(h, reinterpret_cast<const unsigned char *>("any key at all"), 14), 0);
    cipher_setiv(h, nullptr);
    const unsigned char in[13] = "hello, world";
    unsigned char out[13] = {0}, back[13] = {0};
    cipher_encrypt(h, out, in, sizeof in);
    EXPECT_EQ(std::memcmp(out, in, sizeof in), 0);
    cipher_decrypt(h, back, out, sizeof out);
    EXPECT_EQ(std::memcmp(back, in, sizeof in), 0);
    cipher_encrypt(h, out, out, sizeof out); // in place
    EXPECT_EQ(std::memcmp(out, in, sizeof in), 0);
    cipher_close(h);
}

// Returns the bare result of cipher_setkey. Each call opens its own handle, so no key's outcome
// depends on the one before, and the key length follows from the string: 48 hex digits make 24
// bytes.
int tripledes_setkey(const char *hexkey)
{
    auto key = unhex(hexkey);
    cipher_handle h = cipher_open(CIPHER_ALGO_3DES, MODE_AUTO_CFB, 1);
    int rc = cipher_setkey(h, key.data(), static_cast<unsigned>(key.size()));
    cipher_close(h);
    return rc;
}

TEST(CipherKeys, TripleDesWeakKeysAndLength)
{
    // Weak and semi-weak keys (FIPS 74, with parity) and some possibly weak
    // ones, in each of the three positions; their parity-cleared forms and
    // the forms with parity bits flipped are just as weak.
    const char *good = "0123456789ABCDEF";
    const char *good2 = "23456789ABCDEF01";
    const char *weak[] = {
        "0101010101010101", "FEFEFEFEFEFEFEFE", "E0E0E0E0F1F1F1F1", "1F1F1F1F0E0E0E0E",
        "011F011F010E010E", "1F011F010E010E01", "01E001E001F101F1", "E001E001F101F101",
        "01FE01FE01FE01FE", "FE01FE01FE01FE01", "1FE01FE00EF10EF1", "E01FE01FF10EF10E",
        "1FFE1FFE0EFE0EFE", "FE1FFE1FFE0EFE0E", "E0FEE0FEF1FEF1FE", "FEE0FEE0FEF1FEF1",
        "1F1F01010E0E0101", "011F1F01010E0E01", "E0E01F1FF1F10E0E", "FE1F01E0FE0E01F1",
        "0000000000000000", "E0E0E0E0F0F0F0F0", "1E1E1E1E0E0E0E0E", "FFFFFFFFFFFFFFFF",
    };
    // One bad third is enough to make the whole key weak. The lowest bit of each byte is parity
    // and does not count: 1E1E1E1E0E0E0E0E differs from 1F1F1F1F0E0E0E0E only there, so both are
    // reported.
    for (const char *w : weak) {
        EXPECT_EQ(tripledes_setkey((std::string(w) + good + good2).c_str()), VEKERR_WEAK_KEY) << w;
        EXPECT_EQ(tripledes_setkey((std::string(good) + w + good2).c_str()), VEKERR_WEAK_KEY) << w;
        EXPECT_EQ(tripledes_setkey((std::string(good) + good2 + w).c_str()), VEKERR_WEAK_KEY) << w;
    }
    EXPECT_EQ(tripledes_setkey("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123"), 0);
    // Near misses: one key bit away from a weak key.
    EXPECT_EQ(tripledes_setkey("0101010101010103"
                               "23456789ABCDEF01"
                               "456789ABCDEF0123"),
              0);
    // FA against FE differs in bit 2, again a real key bit, this time in the middle third.
    EXPECT_EQ(tripledes_setkey("0123456789ABCDEF"
                               "FEFEFEFEFEFEFEFA"
                               "456789ABCDEF0123"),
              0);
    // 16 bytes (two-key Triple-DES) and other lengths are refused.
    EXPECT_EQ(tripledes_setkey("0123456789ABCDEF23456789ABCDEF01"), VEKERR_KEY_LENGTH);
    // Pins the number as well as the name, so renumbering the error codes fails here.
    EXPECT_EQ(VEKERR_KEY_LENGTH, 44);
    EXPECT_EQ(tripledes_setkey("0123456789ABCDEF"), VEKERR_KEY_LENGTH);
    // 50 hex digits, or 25 bytes: one byte too many is refused rather than cut off.
    EXPECT_EQ(tripledes_setkey("0123456789ABCDEF23456789ABCDEF01456789ABCDEF012345"),
              VEKERR_KEY_LENGTH);
}

// A weak key still gets its schedule: encryption works with it.
TEST(CipherKeys, WeakKeyStillSchedules)
{
    // The middle third is the weak one. A caller may therefore treat VEKERR_WEAK_KEY as a warning
    // and go on, unlike VEKERR_KEY_LENGTH.
    auto key = unhex("0123456789ABCDEF0101010101010101456789ABCDEF0123");
    cipher_handle h = cipher_open(CIPHER_ALGO_3DES, MODE_ECB, 1);
    ASSERT_EQ(cipher_setkey(h, key.data(), 24), VEKERR_WEAK_KEY);
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8}, copy[8];
    std::memcpy(copy, block, 8);
    cipher_encrypt(h, block, block, 8);
    // The round trip below would also succeed if both directions left the block alone, so the
    // ciphertext must first be seen to differ.
    EXPECT_NE(std::memcmp(block, copy, 8), 0);
    cipher_decrypt(h, block, block, 8);
    EXPECT_EQ(std::memcmp(block, copy, 8), 0);
    cipher_close(h);
}

// CAST5 takes exactly 16 bytes. Blowfish takes every length from 1 to 64 tried here, whatever key
// length the registry gives for the algorithm.
TEST(CipherKeys, LengthsOfCast5AndBlowfish)
{
    // The bytes run 5, 42, 79 and so on, all different because 37 is odd. The Blowfish loop
    // expects 0 for every prefix, so another filling must not happen to produce a weak key.
    unsigned char key[64];
    for (unsigned i = 0; i < sizeof key; i++)
        key[i] = static_cast<unsigned char>(i * 37 + 5);
    for (unsigned n : {0u, 1u, 8u, 15u, 17u, 24u}) {
        cipher_handle h = cipher_open(CIPHER_ALGO_CAST5, MODE_AUTO_CFB, 1);
        EXPECT_EQ(cipher_setkey(h, key, n), VEKERR_KEY_LENGTH) << n;
        cipher_close(h);
    }
    cipher_handle h = cipher_open(CIPHER_ALGO_CAST5, MODE_AUTO_CFB, 1);
    EXPECT_EQ(cipher_setkey(h, key, 16), 0);
    cipher_close(h);
    for (int algo : {CIPHER_ALGO_BLOWFISH, CIPHER_ALGO_BLOWFISH160}) {
        for (unsigned n = 1; n <= 64; n++) {
            h = cipher_open(algo, MODE_AUTO_CFB, 1);
            EXPECT_EQ(cipher_setkey(h, key, n), 0) << n;
            cipher_close(h);
        }
        // Key bytes are used cyclically, so there must be at least one.
        h = cipher_open(algo, MODE_AUTO_CFB, 1);
        EXPECT_EQ(cipher_setkey(h, key, 0), VEKERR_KEY_LENGTH);
        cipher_close(h);
    }
}

// Keys found by searching; that their schedules repeat an S-box entry was
// checked with OpenSSL's BF_set_key (the first S-box holds one value twice).
TEST(CipherKeys, BlowfishSboxCollisionIsWeak)
{
    // The trailing zero bytes belong to the key. Key bytes are used cyclically, so passing a
    // shorter length would give a different schedule and the collision could vanish.
    for (const char *k : {"7765616B323039313500000000000000", "7765616B343938363200000000000000"}) {
        auto key = unhex(k);
        cipher_handle h = cipher_open(CIPHER_ALGO_BLOWFISH, MODE_ECB, 1);
        EXPECT_EQ(cipher_setkey(h, key.data(), 16), VEKERR_WEAK_KEY) << k;
        cipher_close(h);
    }
}

// The pending field counts the keystream bytes of the current block that are not used yet.
TEST(CipherHandle, SetivAndPending)
{
    unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    unsigned char data[20] = {0}, a[20], b[20];
    cipher_handle h = cipher_open(CIPHER_ALGO_CAST5, MODE_CFB, 1);
    ASSERT_EQ(cipher_setkey(h, key, 16), 0);
    cipher_setiv(h, iv);
    EXPECT_EQ(std::memcmp(h->iv, iv, 8), 0);
    cipher_encrypt(h, a, data, 5);
    // 5 of the 8 keystream bytes are used, which leaves 3 for the next call.
    EXPECT_EQ(h->pending, 3);
    // Loading the IV again starts over, whatever was pending.
    cipher_setiv(h, iv);
    EXPECT_EQ(h->pending, 0);
    // Had the 3 leftover bytes survived cipher_setiv, this output would start with them and differ
    // from the first one.
    cipher_encrypt(h, b, data, 5);
    EXPECT_EQ(std::memcmp(a, b, 5), 0);
    // A null IV stands for a block of zeros, and it clears the pending count as well.
    cipher_setiv(h, nullptr);
    static const unsigned char zero[8] = {0};
    EXPECT_EQ(std::memcmp(h->iv, zero, 8), 0);
    EXPECT_EQ(h->pending, 0);
    cipher_close(h);
}

// Fatal errors end the process with status 2 and are matched by EXPECT_EXIT. Failed assertions and
// internal bugs are matched by EXPECT_DEATH, which does not pin the status. The last argument is a
// regular expression for standard error, hence the escaped parentheses.
TEST(CipherHandleDeath, FatalAndInternalErrors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(cipher_open(1, MODE_AUTO_CFB, 1), testing::ExitedWithCode(2),
                "fatal: cipher_open: algorithm 1 not available");
    unsigned char buf[16] = {0};
    // cipher_open accepts the unknown mode; the error only comes with the first data.
    EXPECT_EXIT(
        {
            cipher_handle h = cipher_open(CIPHER_ALGO_BLOWFISH, 99, 1);
            cipher_encrypt(h, buf, buf, 8);
        },
        testing::ExitedWithCode(2), "fatal: cipher_encrypt: invalid mode 99");
    EXPECT_EXIT(
        {
            cipher_handle h = cipher_open(CIPHER_ALGO_BLOWFISH, MODE_AUTO_CFB, 1);
            h->mode = MODE_AUTO_CFB; // never a mode of an open handle
            cipher_decrypt(h, buf, buf, 8);
        },
        testing::ExitedWithCode(2), "fatal: cipher_decrypt: invalid mode 4");
    EXPECT_DEATH(
        {
            cipher_handle h = cipher_open(CIPHER_ALGO_BLOWFISH, MODE_ECB, 1);
            cipher_encrypt(h, buf, buf, 7);
        },
        "Ohhhh jeeee: Assertion \"!\\(nbytes%8\\)\" in cipher_encrypt failed");
    EXPECT_DEATH(cipher_get_keylen(1), "Ohhhh jeeee: cipher 1 not found");
    EXPECT_DEATH(cipher_get_blocksize(77), "Ohhhh jeeee: cipher 77 not found");
    // Opening DUMMY always yields MODE_COPY, so the mode has to be overwritten by hand to reach
    // its block function, which does nothing but report a bug.
    EXPECT_DEATH(
        {
            cipher_handle h = cipher_open(CIPHER_ALGO_DUMMY, MODE_ECB, 1);
            h->mode = MODE_ECB;
            cipher_encrypt(h, buf, buf, 8);
        },
        "this is a bug \\(.*:dummy_encrypt_block\\)");
}

// --- a module cipher with 16-byte blocks ----------------------------------

// A toy cipher: XOR with the key, then a byte rotation by one (not a real
// cipher, only distinct from the built-ins).
int toy_setkey(void *ctx, const unsigned char *key, unsigned keylen)
{
    // The length here is in bytes, while toy_info states it in bits: 16 against 128. The context
    // is simply a copy of the key.
    if (keylen != 16) return VEKERR_KEY_LENGTH;
    std::memcpy(ctx, key, 16);
    return 0;
}

void toy_encrypt(void *ctx, unsigned char *out, const unsigned char *in)
{
    const unsigned char *k = static_cast<const unsigned char *>(ctx);
    // The result is built in a temporary because out and in may be the same buffer; writing
    // straight to out would overwrite bytes still to be read.
    unsigned char t[16];
    // Byte 15 wraps round to position 0. Because of the rotation, encrypting twice does not give
    // the input back, so mixing up the two directions shows.
    for (int i = 0; i < 16; i++)
        t[(i + 1) % 16] = in[i] ^ k[i];
    std::memcpy(out, t, 16);
}

void toy_decrypt(void *ctx, unsigned char *out, const unsigned char *in)
{
    const unsigned char *k = static_cast<const unsigned char *>(ctx);
    // Undoes toy_encrypt: input byte i went to position i + 1, so it is fetched from there and
    // combined with the same key byte k[i].
    unsigned char t[16];
    for (int i = 0; i < 16; i++)
        t[i] = in[(i + 1) % 16] ^ k[i];
    std::memcpy(out, t, 16);
}

const char *toy_info(int algo, size_t *keylen, size_t *blocksize, size_t *ctx_size,
                     cipher_setkey_func *setkey, cipher_block_func *encrypt,
                     cipher_block_func *decrypt)
{
    // Static, because the returned name must outlive the call. Numbers that differ by a multiple
    // of 8 share a slot, as 3 and 203 do; that is harmless while 3 is refused as already loaded.
    static char names[8][16];
    if (algo == 202) return nullptr; // a number this function does not know
    *keylen = 128;
    *blocksize = algo == 201 ? 4 : 16;
    *ctx_size = 16;
    *setkey = toy_setkey;
    *encrypt = toy_encrypt;
    *decrypt = toy_decrypt;
    char *name = names[algo % 8];
    std::snprintf(name, 16, "TOY%d", algo);
    return name;
}

// Each number takes its own path through the registry: 3 is already a built-in, 201 has a bad
// block size, 202 is unknown to toy_info, and 200, 203, 204 and 205 load. They leave no room for
// 206. The expected log lines depend on this order.
int toy_numbers[] = {3, 200, 201, 202, 203, 204, 205, 206};

// Returns the next symbol of class `what` at or after *sequence and moves the cursor past it.
// Asked for numbers from 0, it skips index 0, returns the version-2 symbol at 1 and sets the
// cursor to 2. Once nothing is left it returns null with the cursor at the end.
void *toy_enum(int what, int *sequence, int *class_out, int *version_out)
{
    // Symbols: the information function, then the numbers, with an odd
    // version-2 symbol in between that the enumeration must pass over.
    static int other;
    struct sym {
        int cls, version;
        void *p;
    };
    static sym symbols[2 + sizeof toy_numbers / sizeof toy_numbers[0]];
    int n = 0;
    symbols[n++] = {EXT_CIPHER_INFO, 1, reinterpret_cast<void *>(toy_info)};
    symbols[n++] = {EXT_CIPHER_ALGO, 2, &other};
    // The loop variable must be a reference: the table keeps the address of each number, and a
    // copy would be gone after the loop.
    for (int &x : toy_numbers)
        symbols[n++] = {EXT_CIPHER_ALGO, 1, &x};
    for (int i = *sequence; i < n; i++) {
        if (symbols[i].cls != what) continue;
        *sequence = i + 1;
        *class_out = symbols[i].cls;
        *version_out = symbols[i].version;
        return symbols[i].p;
    }
    *sequence = n;
    return nullptr;
}

// Plain CFB over 16-byte blocks, written out directly as the reference.
std::vector<unsigned char> reference_cfb16(const unsigned char *key, const unsigned char *iv,
                                           const std::vector<unsigned char> &in, size_t sync_at)
{
    // ks is the current keystream block, reg the input for the next one, and used the number of
    // bytes of ks already spent.
    unsigned char ctx[16], reg[16], ks[16];
    toy_setkey(ctx, key, 16);
    std::memcpy(reg, iv, 16);
    // The stream starts with the IV, so there are 16 bytes to look back on even before any
    // ciphertext exists.
    std::vector<unsigned char> stream(iv, iv + 16), out;
    size_t used = 16;
    for (size_t i = 0; i < in.size(); i++) {
        // A resynchronisation takes the last 16 stream bytes as the new register and drops the
        // rest of the keystream. At offset 5 that is the last 11 bytes of the IV followed by 5 of
        // ciphertext.
        if (i == sync_at) {
            std::memcpy(reg, stream.data() + stream.size() - 16, 16);
            used = 16;
        }
        if (used == 16) {
            toy_encrypt(ctx, ks, reg);
            used = 0;
        }
        unsigned char c = in[i] ^ ks[used];
        reg[used++] = c;
        out.push_back(c);
        stream.push_back(c);
        if (used == 16) std::memcpy(reg, stream.data() + stream.size() - 16, 16);
    }
    return out;
}

// Registers the toy module, checks what the registry made of it and runs
// the resynchronising CFB over 16-byte blocks against the reference.
bool module_scenario()
{
    register_internal_extension("toy", toy_enum);
    // Setting this after registering is early enough: the extension is loaded by a later lookup,
    // not by the registration.
    algo_verbose = 2;
    bool ok = cipher_check_id(206) == VEKERR_UNKNOWN_CIPHER_ALGO;
    ok &= cipher_check_id(200) == 0 && cipher_check_id(205) == 0;
    ok &= cipher_check_id(201) != 0 && cipher_check_id(202) != 0;
    // The module's offer of number 3 must not replace the built-in.
    ok &= std::strcmp(cipher_id_to_name(3), "CAST5") == 0;
    ok &= cipher_name_to_id("toy204") == 204;
    ok &= cipher_get_blocksize(200) == 16;
    // Automatic choice gives this cipher plain CFB, so the resynchronising runs below have to ask
    // for MODE_CFB_SYNC explicitly.
    cipher_handle h = cipher_open(200, MODE_AUTO_CFB, 1);
    ok &= h->mode == MODE_CFB && h->blocksize == 16;
    cipher_close(h);

    unsigned char key[16], iv[16];
    for (int i = 0; i < 16; i++) {
        key[i] = static_cast<unsigned char>(i * 11 + 1);
        iv[i] = static_cast<unsigned char>(200 - i);
    }
    // 77 is four blocks and 13 bytes, so the data ends inside a block.
    std::vector<unsigned char> in(77);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<unsigned char>(i * i + 3);
    // Start of data, inside the first block, on a block boundary, and inside later blocks. For 0
    // cipher_sync is never called, since pos has already moved on when it is compared; the
    // reference merely reloads the IV there, so both agree.
    for (size_t sync_at : {size_t(0), size_t(5), size_t(16), size_t(21), size_t(40)}) {
        auto expect = reference_cfb16(key, iv, in, sync_at);
        for (size_t piece : {size_t(1), size_t(7), size_t(16), size_t(77)}) {
            h = cipher_open(200, MODE_CFB_SYNC, 1);
            cipher_setkey(h, key, 16);
            cipher_setiv(h, iv);
            std::vector<unsigned char> out(in.size()), back(in.size());
            for (size_t pos = 0; pos < in.size();) {
                size_t n = std::min(piece, in.size() - pos);
                // Shortens a piece that would cross the sync point, so that cipher_sync runs at
                // exactly that offset. With pieces of 16 and a sync at 21 the calls take 16, 5, 16
                // and so on.
                if (pos < sync_at && pos + n > sync_at) n = sync_at - pos;
                cipher_encrypt(h, out.data() + pos, in.data() + pos, n);
                pos += n;
                if (pos == sync_at) cipher_sync(h);
            }
            ok &= out == expect;
            // Reloading the IV is all the handle needs to start over for decryption; the key
            // schedule stays.
            cipher_setiv(h, iv);
            for (size_t pos = 0; pos < in.size();) {
                size_t n = std::min(piece, in.size() - pos);
                // Decryption has to resynchronise at the same offset as encryption, or everything
                // after it comes out wrong.
                if (pos < sync_at && pos + n > sync_at) n = sync_at - pos;
                cipher_decrypt(h, back.data() + pos, out.data() + pos, n);
                pos += n;
                if (pos == sync_at) cipher_sync(h);
            }
            ok &= back == in;
            cipher_close(h);
        }
    }

    // ECB goes block by block of the cipher's own size.
    unsigned char kctx[16];
    toy_setkey(kctx, key, 16);
    // 48 bytes are three whole blocks; ECB would refuse the full 77.
    std::vector<unsigned char> plain(in.begin(), in.begin() + 48), want(48), got(48), back(48);
    for (size_t i = 0; i < plain.size(); i += 16)
        toy_encrypt(kctx, want.data() + i, plain.data() + i);
    h = cipher_open(200, MODE_ECB, 1);
    cipher_setkey(h, key, 16);
    cipher_encrypt(h, got.data(), plain.data(), plain.size());
    ok &= got == want;
    cipher_decrypt(h, back.data(), got.data(), got.size());
    ok &= back == plain;
    cipher_close(h);
    return ok;
}

TEST(CipherModules, LoadedFromAnExtension)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit status carries the checks of module_scenario, the pattern the order of the log. The
    // gaps between the expected lines may hold other text, so this pattern does not prove that 202
    // passes silently.
    EXPECT_EXIT({ std::exit(module_scenario() ? 0 : 1); }, testing::ExitedWithCode(0),
                "skipping cipher 3: already loaded\n"
                ".*loaded cipher 200 \\(TOY200\\)\n"
                ".*skipping cipher 201: unsupported blocksize\n"
                ".*loaded cipher 203 \\(TOY203\\)\n"
                ".*loaded cipher 204 \\(TOY204\\)\n"
                ".*loaded cipher 205 \\(TOY205\\)\n"
                ".*cipher table full; ignoring other extensions\n");
}

// 8 bytes are half a block of a 16-byte cipher: ECB must refuse them rather
// than run a block half past the end of the buffers.
void ecb_with_half_a_block()
{
    // Runs in the child of the death test, so the parent's registry stays without the toy module.
    register_internal_extension("toy", toy_enum);
    unsigned char key[16] = {0}, buf[8] = {0};
    cipher_handle h = cipher_open(200, MODE_ECB, 1);
    cipher_setkey(h, key, 16);
    cipher_encrypt(h, buf, buf, sizeof buf);
}

TEST(CipherModules, EcbNeedsWholeBlocksOfTheCipher)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 8 bytes would pass a test against the built-ins' block size; the 16 in the message shows
    // that the handle's own size is used.
    EXPECT_DEATH(ecb_with_half_a_block(),
                 "Ohhhh jeeee: Assertion \"!\\(nbytes%16\\)\" in cipher_encrypt failed");
}

TEST(CipherModules, QuietWithoutVerbosity)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends and its gaps cannot cross a line, so exactly these
    // three lines may appear: no "loaded" messages at verbosity 1, and nothing for 202. The single
    // lookup of 200 is enough to work through the module's whole list.
    EXPECT_EXIT(
        {
            register_internal_extension("toy", toy_enum);
            algo_verbose = 1;
            std::exit(cipher_check_id(200) == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^[^\n]*skipping cipher 3: already loaded\n"
        "[^\n]*skipping cipher 201: unsupported blocksize\n"
        "[^\n]*cipher table full; ignoring other extensions\n$");
}

} // namespace
