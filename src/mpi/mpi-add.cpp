// Signed addition and subtraction of MPIs, also with a small operand and
// modulo a third MPI.
#include "mpi/mpi-internal.h"

namespace
{

// w = u + (-1)^flip v. Only limb pointers taken after growing w are used, so
// w may be u or v.
void add_signed(MPI w, MPI u, MPI v, int flip)
{
    mpi_size_t usize = mpih_normalised_size(u->limbs, u->nlimbs);
    mpi_size_t vsize = mpih_normalised_size(v->limbs, v->nlimbs);
    int usign = usize ? u->sign != 0 : 0;
    int vsign = vsize ? (v->sign != 0) ^ flip : 0;
    if (usize < vsize) {
        std::swap(u, v);
        std::swap(usize, vsize);
        std::swap(usign, vsign);
    }
    mpi_grow(w, static_cast<unsigned>(usize + 1));
    mpi_ptr_t wp = w->limbs;
    const mpi_limb_t *up = u->limbs, *vp = v->limbs;
    mpi_size_t wsize;
    int wsign;
    if (usize == 0) {
        wsize = 0;
        wsign = 0;
    } else if (usign == vsign) {
        mpi_limb_t c = mpih_add(wp, up, usize, vp, vsize);
        wp[usize] = c;
        wsize = usize + static_cast<mpi_size_t>(c);
        wsign = usign;
    } else if (usize != vsize || mpih_cmp(up, vp, usize) >= 0) {
        mpih_sub(wp, up, usize, vp, vsize);
        wsize = mpih_normalised_size(wp, usize);
        wsign = usign;
    } else {
        mpih_sub_n(wp, vp, up, usize);
        wsize = mpih_normalised_size(wp, usize);
        wsign = vsign;
    }
    w->nlimbs = wsize;
    w->sign = wsize ? wsign : 0;
}

// w = (u + (-1)^flip v) mod m. The sum cannot be formed in m itself: a w
// that is m gets it in a temporary of w's kind.
void add_signed_mod(MPI w, MPI u, MPI v, MPI m, int flip)
{
    if (w == m) {
        MPI t = mpi_is_secure(w) ? mpi_alloc_secure(0) : mpi_alloc(0);
        add_signed(t, u, v, flip);
        mpi_mod(w, t, m);
        mpi_free(t);
        return;
    }
    add_signed(w, u, v, flip);
    mpi_mod(w, w, m);
}

// A one-limb MPI on the stack for the _ui forms.
struct small_mpi {
    mpi_limb_t limb;
    struct mpi_struct m;
};
void init_small(small_mpi *s, uint32_t v)
{
    s->limb = v;
    s->m = {1, v ? 1 : 0, 0, 0, 0, &s->limb};
}

} // namespace

void mpi_add(MPI w, MPI u, MPI v)
{
    add_signed(w, u, v, 0);
}

void mpi_sub(MPI w, MPI u, MPI v)
{
    add_signed(w, u, v, 1);
}

void mpi_add_ui(MPI w, MPI u, uint32_t v)
{
    small_mpi s;
    init_small(&s, v);
    add_signed(w, u, &s.m, 0);
}

void mpi_sub_ui(MPI w, MPI u, uint32_t v)
{
    small_mpi s;
    init_small(&s, v);
    add_signed(w, u, &s.m, 1);
}

void mpi_add_mod(MPI w, MPI u, MPI v, MPI m)
{
    add_signed_mod(w, u, v, m, 0);
}

void mpi_sub_mod(MPI w, MPI u, MPI v, MPI m)
{
    add_signed_mod(w, u, v, m, 1);
}
