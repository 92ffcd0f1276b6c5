// Fuzz target for MPIs read from outside data, and a differential check of
// the arithmetic on the values read.
//
// The input is a sequence of wire-form MPIs. Each one read must give back
// exactly its bytes; a malformed one must fail cleanly. The first numbers
// read then meet the arithmetic: Karatsuba against schoolbook products,
// Montgomery (or the even-modulus path) against the binary exponentiation,
// division identities, and inverses.
#include "io/iobuf.h"
#include "mpi/mpi-internal.h"
#include "util/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_mpi: %s\n", what);
        std::abort();
    }
}

bool equal(MPI a, MPI b)
{
    return mpi_cmp(a, b) == 0;
}

void arithmetic(MPI *v, int n)
{
    MPI u = v[0], w = v[1 % n], m = v[2 % n];
    MPI p1 = mpi_alloc(0), p2 = mpi_alloc(0), q = mpi_alloc(0), r = mpi_alloc(0), t = mpi_alloc(0);

    // u*w by the MPI layer (Karatsuba above the threshold) and by the
    // schoolbook routine directly.
    mpi_mul(p1, u, w);
    mpi_size_t un = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_size_t wn = mpih_normalised_size(w->limbs, w->nlimbs);
    if (un && wn) {
        mpi_grow(p2, static_cast<unsigned>(un + wn));
        mpih_mul_basecase(p2->limbs, u->limbs, un, w->limbs, wn);
        p2->nlimbs = mpih_normalised_size(p2->limbs, un + wn);
        p2->sign = (u->sign != 0) ^ (w->sign != 0);
        check(equal(p1, p2), "karatsuba and schoolbook products differ");
    }

    // u = q*m + r with 0 <= r < |m| (floor), and the truncating variant.
    if (mpi_cmp_ui(m, 0) != 0) {
        MPI am = mpi_dup(m);
        am->sign = 0;
        mpi_divmod_floor(q, r, u, am);
        mpi_mul(t, q, am);
        mpi_add(t, t, r);
        check(equal(t, u), "floor division identity");
        check(r->sign == 0 && mpi_cmp(r, am) < 0, "floor remainder range");
        mpi_divmod(q, r, u, m);
        mpi_mul(t, q, m);
        mpi_add(t, t, r);
        check(equal(t, u), "truncating division identity");

        // Both exponentiation methods agree (small exponents only).
        if (mpi_bit_count(w) <= 64 && mpi_bit_count(am) <= 2048) {
            MPI e = mpi_dup(w);
            e->sign = 0;
            mpi_exp_mod(p1, u, e, am);
            mpi_exp_mod_binary(p2, u, e, am);
            check(equal(p1, p2), "montgomery and binary exponentiation differ");
            check(mpi_cmp(p1, am) < 0 && p1->sign == 0, "power out of range");
            mpi_free(e);
        }
        // An inverse, where one exists, multiplies back to 1.
        if (mpi_cmp_ui(am, 1) > 0 && mpi_gcd(q, u, am)) {
            mpi_inverse_mod(t, u, am);
            check(t->sign == 0 && mpi_cmp(t, am) < 0, "inverse out of range");
            mpi_mul_mod(p1, t, u, am);
            check(mpi_cmp_ui(p1, 1) == 0, "inverse does not invert");
        }
        mpi_free(am);
    }
    for (MPI x : {p1, p2, q, r, t})
        mpi_free(x);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192) return 0;
    std::vector<MPI> values;
    size_t pos = 0;
    // The same bytes as a stream: both readers must agree.
    iobuf *in = iobuf_temp_from(data, size);
    while (pos < size && values.size() < 16) {
        unsigned len = static_cast<unsigned>(size - pos);
        MPI a = mpi_decode_buffer(data + pos, &len, values.size() & 1);
        unsigned nread = static_cast<unsigned>(size - pos);
        MPI b = mpi_decode(in, &nread, 0);
        check(!a == !b, "buffer and stream readers disagree");
        if (b) {
            check(nread == len && mpi_cmp(a, b) == 0, "buffer and stream values differ");
            mpi_free(b);
        }
        if (!a) {
            check(len == 0, "failed read consumed bytes");
            check(nread <= size - pos, "stream read past the end");
            break;
        }
        check(len >= 2 && len <= size - pos, "bad consumed count");
        unsigned nbits = (static_cast<unsigned>(data[pos]) << 8) | data[pos + 1];
        check(len == 2 + (nbits + 7) / 8, "consumed count differs from the bit count");
        unsigned n = 0;
        unsigned char *bytes = mpi_to_bytes(a, &n, nullptr);
        // The bytes read, without their leading zeros, come back.
        const uint8_t *mag = data + pos + 2;
        unsigned mlen = len - 2;
        while (mlen && !*mag) {
            mag++;
            mlen--;
        }
        check(n == mlen && (n == 0 || std::memcmp(bytes, mag, n) == 0), "bytes differ");
        // The count is information only: the bytes may hold a few more bits.
        check(mpi_bit_count(a) <= 8 * ((nbits + 7) / 8), "more bits than bytes");
        m_free(bytes);
        if (values.size() & 1) a->sign = 1; // negative operands for the arithmetic
        values.push_back(a);
        pos += len;
    }
    iobuf_close(in);
    if (!values.empty()) arithmetic(values.data(), static_cast<int>(values.size()));
    for (MPI a : values)
        mpi_free(a);
    return 0;
}
