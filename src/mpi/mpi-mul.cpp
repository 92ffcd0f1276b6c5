// Multiplication of MPIs: by an MPI, by a small number, by a power of two,
// and modulo a third MPI.
#include "mpi/mpi-internal.h"

void mpi_mul(MPI w, MPI u, MPI v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_size_t vsize = mpih_normalised_size(v->limbs, v->nlimbs);
    int sign = (u->sign != 0) ^ (v->sign != 0);
    if (usize < vsize) {
        std::swap(u, v);
        std::swap(usize, vsize);
    }
    if (vsize == 0) {
        w->nlimbs = 0;
        w->sign = 0;
        return;
    }
    mpi_size_t wsize = usize + vsize;
    // The product cannot be formed in place: a destination that is also a
    // source gets a fresh limb space of the same kind. The scratch holds
    // partial products: secure when anything involved is.
    karatsuba_ctx ctx = {};
    ctx.secure = mpi_is_secure(w) || mpi_is_secure(u) || mpi_is_secure(v);
    if (w == u || w == v) {
        mpi_ptr_t prod = mpi_alloc_limb_space(static_cast<unsigned>(wsize), mpi_is_secure(w));
        mpih_mul(prod, u->limbs, usize, v->limbs, vsize, &ctx);
        if (w->alloc_limbs >= wsize) {
            mpi_copy_limbs(w->limbs, prod, wsize);
            if (mpi_is_secure(w)) mpi_zero_limbs(prod, wsize);
            mpi_free_limb_space(prod);
        } else {
            mpi_take_limbs(w, prod, static_cast<unsigned>(wsize));
        }
    } else {
        mpi_grow(w, static_cast<unsigned>(wsize));
        mpih_mul(w->limbs, u->limbs, usize, v->limbs, vsize, &ctx);
    }
    mpih_release_karatsuba_ctx(&ctx);
    w->nlimbs = mpih_normalised_size(w->limbs, wsize);
    w->sign = w->nlimbs ? sign : 0;
}

void mpi_mul_ui(MPI w, MPI u, uint32_t v)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    int sign = u->sign;
    if (usize == 0 || v == 0) {
        w->nlimbs = 0;
        w->sign = 0;
        return;
    }
    mpi_grow(w, static_cast<unsigned>(usize + 1));
    mpi_limb_t c = mpih_mul_1(w->limbs, u->limbs, usize, v);
    w->limbs[usize] = c;
    w->nlimbs = usize + (c ? 1 : 0);
    w->sign = sign;
}

void mpi_mul_pow2(MPI w, MPI u, unsigned cnt)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    int sign = u->sign;
    if (usize == 0) {
        w->nlimbs = 0;
        w->sign = 0;
        return;
    }
    mpi_size_t limbcnt = static_cast<mpi_size_t>(cnt / BITS_PER_MPI_LIMB);
    unsigned bitcnt = cnt % BITS_PER_MPI_LIMB;
    mpi_size_t wsize = usize + limbcnt + 1;
    mpi_grow(w, static_cast<unsigned>(wsize));
    mpi_ptr_t wp = w->limbs;
    const mpi_limb_t *up = u->limbs;
    // Both shifts run from the top down, so w may be u.
    if (bitcnt) {
        wp[usize + limbcnt] = mpih_lshift(wp + limbcnt, up, usize, bitcnt);
    } else {
        mpi_copy_limbs(wp + limbcnt, up, usize);
        wp[usize + limbcnt] = 0;
    }
    mpi_zero_limbs(wp, limbcnt);
    w->nlimbs = mpih_normalised_size(wp, wsize);
    w->sign = sign;
}

void mpi_mul_mod(MPI w, MPI u, MPI v, MPI m)
{
    // The product is formed apart when it cannot be formed in m, and when
    // it is a secret's and w is ordinary memory: only the remainder may
    // reach w (in DSA signing the whole product would give the key away).
    bool secret = mpi_is_secure(u) || mpi_is_secure(v);
    if (w == m || (secret && !mpi_is_secure(w))) {
        MPI t = (secret || mpi_is_secure(w)) ? mpi_alloc_secure(0) : mpi_alloc(0);
        mpi_mul(t, u, v);
        mpi_mod(w, t, m);
        mpi_free(t);
        return;
    }
    mpi_mul(w, u, v);
    mpi_mod(w, w, m);
}
