// Shared helpers of the MPI tests: conversion between MPIs and GMP's mpz_t
// (the independent oracle), random operands, and a seeded generator.
#pragma once

#include "mpi/mpi-internal.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace mpitest
{

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// The seed of the random tests: SRLM_MPI_SEED when set, else a fixed one.
inline uint64_t test_seed()
{
    const char *s = std::getenv("SRLM_MPI_SEED");
    return s ? std::strtoull(s, nullptr, 0) : 0x5eed2024u;
}

// Iterations scaled down under the sanitizers (SRLM_MPI_SCALE multiplies).
inline int iterations(int n)
{
    double scale = sanitized ? 0.2 : 1.0;
    if (const char *s = std::getenv("SRLM_MPI_SCALE")) scale *= std::atof(s);
    int k = static_cast<int>(n * scale);
    return k > 0 ? k : 1;
}

// RAII holder of an mpz_t for the tests.
struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    explicit Z(long v) { mpz_init_set_si(z, v); }
    explicit Z(const char *hex) { mpz_init_set_str(z, hex, 16); }
    Z(const Z &o) { mpz_init_set(z, o.z); }
    Z &operator=(const Z &o)
    {
        mpz_set(z, o.z);
        return *this;
    }
    ~Z() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
    operator mpz_srcptr() const { return z; }
    std::string hex() const
    {
        char *s = mpz_get_str(nullptr, 16, z);
        std::string r(s);
        void (*freefunc)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefunc);
        freefunc(s, std::strlen(s) + 1);
        return r;
    }
};

// The value of an MPI (its limbs as stored, any top zeros included).
inline Z to_z(MPI a)
{
    Z r;
    if (a->nlimbs > 0) mpz_import(r.z, static_cast<size_t>(a->nlimbs), -1, 4, 0, 0, a->limbs);
    if (a->sign) mpz_neg(r.z, r.z);
    return r;
}

// Stores v in a, with `extra` zero limbs above its top limb.
inline void set_mpi(MPI a, mpz_srcptr v, int extra = 0)
{
    size_t n = (mpz_sizeinbase(v, 2) + 31) / 32;
    if (mpz_sgn(v) == 0) n = 0;
    mpi_grow(a, static_cast<unsigned>(n + extra));
    size_t count = 0;
    if (n) mpz_export(a->limbs, &count, -1, 4, 0, 0, v);
    for (int i = 0; i < extra; i++)
        a->limbs[n + i] = 0;
    a->nlimbs = static_cast<int>(n) + extra;
    a->sign = mpz_sgn(v) < 0;
}

inline MPI new_mpi(mpz_srcptr v, int extra = 0)
{
    MPI a = mpi_alloc(0);
    set_mpi(a, v, extra);
    return a;
}

inline MPI hex_mpi(const char *hex)
{
    Z z(hex);
    return new_mpi(z);
}

inline bool normalised(MPI a)
{
    return (a->nlimbs == 0 || a->limbs[a->nlimbs - 1] != 0) && (a->nlimbs != 0 || a->sign == 0);
}

struct Rng {
    std::mt19937_64 gen;
    explicit Rng(uint64_t seed) : gen(seed) {}
    uint64_t next() { return gen(); }
    uint32_t limb() { return static_cast<uint32_t>(gen()); }
    int below(int n) { return static_cast<int>(gen() % static_cast<uint64_t>(n)); }
    bool coin() { return gen() & 1; }

    // A limb count from 0 to `max`, favouring both sides of the Karatsuba
    // thresholds and their multiples, the sizes with kernels of their own,
    // and small sizes.
    int size(int max)
    {
        const int T = KARATSUBA_THRESHOLD, S = 2 * KARATSUBA_SQR_WORDS;
        const int edges[] = {1,     2,         3,     15,        16,    17,  30,    31,    32,
                             33,    34,        47,    48,        T - 1, T,   T + 1, S - 1, S,
                             S + 1, 2 * T - 1, 2 * T, 2 * T + 1, 127,   128, 129,   130};
        switch (below(4)) {
        case 0: return below(5) < max ? below(5) : max;
        case 1: {
            int e = edges[below(sizeof edges / sizeof edges[0])];
            return e <= max ? e : below(max + 1);
        }
        default: return below(max + 1);
        }
    }

    // A random nonnegative number of exactly `limbs` limbs (top limb
    // nonzero), with runs of all-one and all-zero limbs to stress carries.
    Z magnitude(int limbs)
    {
        std::vector<uint32_t> v(static_cast<size_t>(limbs));
        int style = below(6);
        for (auto &x : v) {
            switch (style) {
            case 0: x = 0xFFFFFFFFu; break;
            case 1: x = below(4) ? 0 : limb(); break;
            case 2: x = below(2) ? 0xFFFFFFFFu : 0; break;
            default: x = limb();
            }
        }
        if (limbs) {
            if (style == 0 && coin()) v[0] = limb();
            if (!v.back()) v.back() = 1u << below(32);
        }
        Z r;
        if (limbs) mpz_import(r.z, v.size(), -1, 4, 0, 0, v.data());
        return r;
    }

    Z number(int max_limbs, bool allow_negative = true)
    {
        Z r = magnitude(size(max_limbs));
        if (allow_negative && coin()) mpz_neg(r.z, r.z);
        return r;
    }
};

} // namespace mpitest
