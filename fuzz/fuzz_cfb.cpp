// Differential fuzzing of CFB: the handle's encryption and decryption, in
// pieces and with resynchronisations chosen by the input, against CFB
// written out byte by byte over the cipher's single-block ECB operation.
// Any difference aborts.
//
// Input: byte 0 picks the cipher (and plain or resynchronising CFB), then
// the key and an 8-byte IV, then a count n and n piece bytes (low 5 bits +
// 1: the piece length; bit 7: resynchronise after the piece), then the data
// (at most 4096 bytes).
#include "cipher/cipher.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

struct choice {
    int algo;
    unsigned keylen;
};
const choice choices[] = {{CIPHER_ALGO_3DES, 24},
                          {CIPHER_ALGO_CAST5, 16},
                          {CIPHER_ALGO_BLOWFISH, 16},
                          {CIPHER_ALGO_BLOWFISH160, 20}};

struct piece {
    size_t length;
    bool sync;
};

// CFB one byte at a time: a key-stream block is E(register); the register
// collects ciphertext; a resynchronisation makes it the last 8 bytes of
// IV || ciphertext and starts a fresh block.
std::vector<uint8_t> reference(cipher_handle ecb, const uint8_t *iv, const std::vector<uint8_t> &in,
                               const std::vector<piece> &pieces, bool sync_mode, bool decrypt)
{
    std::vector<uint8_t> stream(iv, iv + 8), out;
    uint8_t reg[8], ks[8];
    std::memcpy(reg, iv, 8);
    size_t used = 8, pos = 0;
    auto one = [&](uint8_t x) {
        if (used == 8) {
            cipher_encrypt(ecb, ks, reg, 8);
            used = 0;
        }
        uint8_t y = x ^ ks[used];
        uint8_t c = decrypt ? x : y;
        reg[used++] = c;
        stream.push_back(c);
        out.push_back(y);
    };
    for (const piece &p : pieces) {
        for (size_t i = 0; i < p.length && pos < in.size(); i++)
            one(in[pos++]);
        if (p.sync && sync_mode && used != 8 && used != 0) {
            std::memcpy(reg, stream.data() + stream.size() - 8, 8);
            used = 8;
        }
    }
    while (pos < in.size())
        one(in[pos++]);
    return out;
}

std::vector<uint8_t> run_handle(cipher_handle h, const uint8_t *iv, const std::vector<uint8_t> &in,
                                const std::vector<piece> &pieces, bool decrypt)
{
    std::vector<uint8_t> out(in.size());
    cipher_setiv(h, iv);
    size_t pos = 0;
    auto step = [&](size_t n) {
        if (decrypt)
            cipher_decrypt(h, out.data() + pos, in.data() + pos, n);
        else
            cipher_encrypt(h, out.data() + pos, in.data() + pos, n);
        pos += n;
    };
    for (const piece &p : pieces) {
        size_t n = p.length < in.size() - pos ? p.length : in.size() - pos;
        step(n);
        if (p.sync) cipher_sync(h);
    }
    step(in.size() - pos);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const choice &c = choices[data[0] & 3];
    bool sync_mode = data[0] & 4;
    size_t need = 1 + c.keylen + 8 + 1;
    if (size < need) return 0;
    const uint8_t *key = data + 1, *iv = key + c.keylen;
    size_t npieces = iv[8];
    const uint8_t *p = iv + 9, *end = data + size;
    if (static_cast<size_t>(end - p) < npieces) return 0;
    std::vector<piece> pieces;
    for (size_t i = 0; i < npieces; i++)
        pieces.push_back({(p[i] & 31u) + 1u, (p[i] & 0x80) != 0});
    p += npieces;
    size_t len = static_cast<size_t>(end - p);
    if (len > 4096) len = 4096;
    std::vector<uint8_t> plain(p, p + len);

    cipher_handle ecb = cipher_open(c.algo, MODE_ECB, 1);
    cipher_handle h = cipher_open(c.algo, sync_mode ? MODE_CFB_SYNC : MODE_CFB, 1);
    int rc1 = cipher_setkey(ecb, key, c.keylen), rc2 = cipher_setkey(h, key, c.keylen);
    if (rc1 != rc2) std::abort();
    auto expect = reference(ecb, iv, plain, pieces, sync_mode, false);
    auto got = run_handle(h, iv, plain, pieces, false);
    if (got != expect) std::abort();
    // Decryption with the same resynchronisation points gives the plaintext
    // back, and matches the reference decryption.
    auto back = run_handle(h, iv, got, pieces, true);
    if (back != plain) std::abort();
    if (reference(ecb, iv, got, pieces, sync_mode, true) != plain) std::abort();
    cipher_close(h);
    cipher_close(ecb);
    return 0;
}
