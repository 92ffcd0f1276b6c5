// Allocation, growth and freeing of MPIs and their limb spaces, and the
// whole-value operations (copying, assigning, opaque data, key IDs).
#include "mpi/mpi-internal.h"
#include "util/memory.h"

int mpi_debug_mode;
unsigned long mpi_limb_alloc_count;
unsigned long mpi_secure_limb_alloc_count;

// Each limb space is preceded by one hidden limb holding its size, so that
// freeing it can report the size and growing it can reallocate the block.
namespace
{

mpi_limb_t *limb_block(mpi_ptr_t limbs)
{
    return limbs - 1;
}

// An opaque MPI that is about to hold a number again gives up its bytes.
void drop_opaque(MPI a)
{
    if (!(a->flags & MPI_FLAG_OPAQUE)) return;
    m_free(a->limbs);
    a->limbs = nullptr;
    a->alloc_limbs = 0;
    a->nlimbs = 0;
    a->nbits = 0;
    a->flags &= ~static_cast<unsigned>(MPI_FLAG_OPAQUE);
}

} // namespace

mpi_ptr_t mpi_alloc_limb_space(unsigned nlimbs, int secure)
{
    if (mpi_debug_mode) log_debug("mpi_alloc_limb_space(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
    size_t len = (static_cast<size_t>(nlimbs) + 1) * sizeof(mpi_limb_t);
    auto *p = static_cast<mpi_limb_t *>(secure ? m_alloc_secure(len) : m_alloc(len));
    p[0] = nlimbs;
    mpi_limb_alloc_count++;
    if (secure) mpi_secure_limb_alloc_count++;
    return p + 1;
}

void mpi_free_limb_space(mpi_ptr_t limbs)
{
    if (!limbs) return;
    mpi_limb_t *block = limb_block(limbs);
    if (mpi_debug_mode)
        log_debug("mpi_free_limb_space of size %lu\n",
                  static_cast<unsigned long>(block[0]) * BITS_PER_MPI_LIMB);
    m_free(block);
}

MPI mpi_alloc(unsigned nlimbs)
{
    if (mpi_debug_mode) log_debug("mpi_alloc(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
    MPI a = static_cast<MPI>(m_alloc_clear(sizeof(*a)));
    a->limbs = nlimbs ? mpi_alloc_limb_space(nlimbs, 0) : nullptr;
    a->alloc_limbs = static_cast<int>(nlimbs);
    return a;
}

MPI mpi_alloc_secure(unsigned nlimbs)
{
    if (mpi_debug_mode) log_debug("mpi_alloc_secure(%u)\n", nlimbs * BITS_PER_MPI_LIMB);
    MPI a = static_cast<MPI>(m_alloc_clear(sizeof(*a)));
    a->limbs = nlimbs ? mpi_alloc_limb_space(nlimbs, 1) : nullptr;
    a->alloc_limbs = static_cast<int>(nlimbs);
    a->flags = MPI_FLAG_SECURE;
    return a;
}

void mpi_take_limbs(MPI a, mpi_ptr_t limbs, unsigned nlimbs)
{
    drop_opaque(a);
    mpi_free_limb_space(a->limbs);
    a->limbs = limbs;
    a->alloc_limbs = static_cast<int>(nlimbs);
}

void mpi_grow(MPI a, unsigned nlimbs)
{
    drop_opaque(a);
    if (a->alloc_limbs >= static_cast<int>(nlimbs)) return;
    size_t len = (static_cast<size_t>(nlimbs) + 1) * sizeof(mpi_limb_t);
    mpi_limb_t *block;
    if (a->limbs) {
        // The reallocation stays in the kind of memory the block came from.
        block = static_cast<mpi_limb_t *>(m_realloc(limb_block(a->limbs), len));
        mpi_zero_limbs(block + 1 + a->alloc_limbs,
                       static_cast<mpi_size_t>(nlimbs) - a->alloc_limbs);
    } else {
        // A secure MPI without limbs yet gets secure ones: its flag promises it.
        block = static_cast<mpi_limb_t *>((a->flags & MPI_FLAG_SECURE) ? m_alloc_secure_clear(len)
                                                                       : m_alloc_clear(len));
    }
    block[0] = nlimbs;
    mpi_limb_alloc_count++;
    if (m_is_secure(block)) mpi_secure_limb_alloc_count++;
    a->limbs = block + 1;
    a->alloc_limbs = static_cast<int>(nlimbs);
}

void mpi_zero(MPI a)
{
    drop_opaque(a);
    a->nlimbs = 0;
    a->nbits = 0;
    a->flags = 0;
    a->sign = 0;
}

void mpi_free(MPI a)
{
    if (!a) return;
    if (mpi_debug_mode) log_debug("mpi_free\n");
    if (a->flags & ~static_cast<unsigned>(MPI_FLAG_SECURE | MPI_FLAG_PROTECTED | MPI_FLAG_OPAQUE))
        log_bug("invalid flag value in mpi\n");
    if (a->flags & MPI_FLAG_OPAQUE)
        m_free(a->limbs);
    else
        mpi_free_limb_space(a->limbs);
    m_free(a);
}

void mpi_make_secure(MPI a)
{
    // Opaque data lives in whatever memory its owner gave; it is never marked.
    if (a->flags & (MPI_FLAG_SECURE | MPI_FLAG_OPAQUE)) return;
    a->flags |= MPI_FLAG_SECURE;
    if (!a->limbs) return;
    // Also a zero value's limb space moves: it may still hold an old value.
    mpi_ptr_t np = mpi_alloc_limb_space(static_cast<unsigned>(a->alloc_limbs), 1);
    mpi_copy_limbs(np, a->limbs, a->nlimbs);
    wipe_memory(a->limbs, static_cast<size_t>(a->alloc_limbs) * sizeof *a->limbs);
    mpi_free_limb_space(a->limbs);
    a->limbs = np;
}

MPI mpi_dup(MPI a)
{
    if (!a) return MPI_NULL;
    if (a->flags & MPI_FLAG_OPAQUE) {
        void *p = nullptr;
        if (a->limbs) {
            p = m_is_secure(a->limbs) ? m_alloc_secure(a->nbits ? a->nbits : 1)
                                      : m_alloc(a->nbits ? a->nbits : 1);
            if (a->nbits) std::memcpy(p, a->limbs, a->nbits);
        }
        return mpi_make_opaque(MPI_NULL, p, a->nbits);
    }
    MPI b = (a->flags & MPI_FLAG_SECURE) ? mpi_alloc_secure(static_cast<unsigned>(a->nlimbs))
                                         : mpi_alloc(static_cast<unsigned>(a->nlimbs));
    b->nlimbs = a->nlimbs;
    b->sign = a->sign;
    b->flags = a->flags;
    b->nbits = a->nbits;
    mpi_copy_limbs(b->limbs, a->limbs, a->nlimbs);
    return b;
}

void mpi_assign(MPI w, MPI u)
{
    if (w == u) return;
    if (u->flags & MPI_FLAG_OPAQUE) {
        // Opaque data is bytes, not limbs: copy it as such.
        MPI c = mpi_dup(u);
        mpi_exchange(w, c);
        mpi_free(c);
        return;
    }
    drop_opaque(w);
    // A secret value copied into w brings w's limbs into secure memory, and
    // a secure w keeps its flag: its limbs are still secure memory.
    if ((u->flags & MPI_FLAG_SECURE) && !(w->flags & MPI_FLAG_SECURE)) mpi_make_secure(w);
    unsigned keep = w->flags & MPI_FLAG_SECURE;
    mpi_grow(w, static_cast<unsigned>(u->nlimbs));
    mpi_copy_limbs(w->limbs, u->limbs, u->nlimbs);
    w->nlimbs = u->nlimbs;
    w->nbits = u->nbits;
    w->flags = u->flags | keep;
    w->sign = u->sign;
}

void mpi_assign_ui(MPI w, uint32_t u)
{
    mpi_grow(w, 1);
    w->limbs[0] = u;
    w->nlimbs = u ? 1 : 0;
    w->sign = 0;
    w->nbits = 0;
    w->flags = 0;
}

MPI mpi_new_ui(uint32_t u)
{
    MPI a = mpi_alloc(1);
    a->limbs[0] = u;
    a->nlimbs = u ? 1 : 0;
    return a;
}

void mpi_exchange(MPI a, MPI b)
{
    struct mpi_struct t = *a;
    *a = *b;
    *b = t;
}

MPI mpi_make_opaque(MPI a, void *data, unsigned len)
{
    if (!a) a = mpi_alloc(0);
    if (a->flags & MPI_FLAG_OPAQUE)
        m_free(a->limbs);
    else
        mpi_free_limb_space(a->limbs);
    a->limbs = static_cast<mpi_limb_t *>(data);
    a->alloc_limbs = 0;
    a->nlimbs = 0;
    a->nbits = len;
    a->sign = 0;
    a->flags = MPI_FLAG_OPAQUE;
    return a;
}

void *mpi_get_opaque(MPI a, unsigned *len)
{
    if (!(a->flags & MPI_FLAG_OPAQUE)) log_bug("mpi_get_opaque on normal mpi\n");
    if (len) *len = a->nbits;
    return a->limbs;
}

uint32_t mpi_low_keyid(MPI a, uint32_t *keyid)
{
    if (keyid) {
        keyid[0] = a->nlimbs >= 2 ? a->limbs[1] : 0;
        keyid[1] = a->nlimbs >= 1 ? a->limbs[0] : 0;
    }
    return a->nlimbs >= 1 ? a->limbs[0] : 0;
}
