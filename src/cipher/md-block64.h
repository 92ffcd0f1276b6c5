// The buffering and padding that SHA-1 and RIPEMD-160 share: a 64-byte input
// buffer, a 64-bit count of compressed blocks, and a final block that ends
// with the message length in bits. The two differ only in their compression
// function and in byte order: SHA-1 stores the length and the digest words
// big-endian, RIPEMD-160 little-endian.
//
// State is sha1_state or rmd160_state (h0 ... h4, blocks, blocks_hi, data,
// used); Transform compresses a number of whole blocks.
#pragma once

#include "cipher/wordops.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The start state: the five initial chaining words of FIPS 180-1, which
// RIPEMD-160 shares, and nothing counted or buffered.
template <class State> inline void md_block64_init(State *ctx)
{
    ctx->h0 = 0x67452301;
    ctx->h1 = 0xEFCDAB89;
    ctx->h2 = 0x98BADCFE;
    ctx->h3 = 0x10325476;
    ctx->h4 = 0xC3D2E1F0;
    ctx->blocks = 0;
    ctx->blocks_hi = 0;
    ctx->used = 0;
}

template <class State> inline void md_block64_count(State *ctx, size_t n)
{
    uint64_t total = (static_cast<uint64_t>(ctx->blocks_hi) << 32 | ctx->blocks) + n;
    ctx->blocks = static_cast<uint32_t>(total);
    ctx->blocks_hi = static_cast<uint32_t>(total >> 32);
}

template <class State, void (*Transform)(State *, const unsigned char *, size_t)>
void md_block64_write(State *ctx, const unsigned char *buf, size_t nbytes)
{
    if (ctx->used == 64) { // flush a full buffer
        Transform(ctx, ctx->data, 1);
        md_block64_count(ctx, 1);
        ctx->used = 0;
    }
    if (!buf) return;
    if (ctx->used) {
        for (; nbytes && ctx->used < 64; nbytes--)
            ctx->data[ctx->used++] = *buf++;
        md_block64_write<State, Transform>(ctx, nullptr, 0);
        if (!nbytes) return;
    }
    if (nbytes >= 64) { // whole blocks straight from the caller's memory
        size_t n = nbytes / 64;
        Transform(ctx, buf, n);
        md_block64_count(ctx, n);
        buf += n * 64;
        nbytes -= n * 64;
    }
    std::memcpy(ctx->data + ctx->used, buf, nbytes);
    ctx->used += static_cast<int>(nbytes);
}

template <class State, void (*Transform)(State *, const unsigned char *, size_t), bool BigEndian>
void md_block64_finish(State *ctx)
{
    md_block64_write<State, Transform>(ctx, nullptr, 0);

    // Message length in bits, from the 64-bit block count and the bytes held.
    uint64_t bits = ((static_cast<uint64_t>(ctx->blocks_hi) << 32 | ctx->blocks) * 64 +
                     static_cast<uint64_t>(ctx->used)) *
                    8;

    int used = ctx->used;
    ctx->data[ctx->used++] = 0x80;
    if (used < 56) {
        std::memset(ctx->data + ctx->used, 0, 56 - ctx->used);
    } else {
        std::memset(ctx->data + ctx->used, 0, 64 - ctx->used);
        ctx->used = 64;
        md_block64_write<State, Transform>(ctx, nullptr, 0);
        std::memset(ctx->data, 0, 56);
    }
    auto store = BigEndian ? store_be32 : store_le32;
    store(ctx->data + 56, static_cast<uint32_t>(BigEndian ? bits >> 32 : bits));
    store(ctx->data + 60, static_cast<uint32_t>(BigEndian ? bits : bits >> 32));
    Transform(ctx, ctx->data, 1);

    const uint32_t h[5] = {ctx->h0, ctx->h1, ctx->h2, ctx->h3, ctx->h4};
    for (int i = 0; i < 5; i++)
        store(ctx->data + 4 * i, h[i]);
    ctx->used = 0;
}
