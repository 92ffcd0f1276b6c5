// Allocation, flags and whole-value operations of MPIs.
#include "mpi_testutil.h"

#include "util/memory.h"

#include <string>

using namespace mpitest;

namespace
{

// The debug switch is global, so it is on just while fn runs and off again before the text is
// fetched. A plain function pointer is taken, so a lambda passed here can't capture anything.
std::string capture_debug(void (*fn)())
{
    // This name becomes the prefix of the expected lines and stays set after the call.
    log_set_name("srlm");
    mpi_debug_mode = 1;
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    mpi_debug_mode = 0;
    return testing::internal::GetCapturedStderr();
}

// alloc_limbs is the room in limbs and nlimbs the part in use, so a fresh MPI has room but the
// value zero. The secure kind shows in the flag and in where the limbs lie, and both are checked.
TEST(MpiAlloc, FieldsAndKinds)
{
    MPI a = mpi_alloc(3);
    EXPECT_EQ(a->alloc_limbs, 3);
    EXPECT_EQ(a->nlimbs, 0);
    EXPECT_EQ(a->nbits, 0u);
    EXPECT_EQ(a->sign, 0);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_NE(a->limbs, nullptr);
    MPI s = mpi_alloc_secure(2);
    EXPECT_EQ(s->flags, static_cast<unsigned>(MPI_FLAG_SECURE));
    EXPECT_TRUE(mpi_is_secure(s));
    EXPECT_TRUE(m_is_secure(s->limbs));
    EXPECT_FALSE(m_is_secure(a->limbs));
    // A request for no limbs leaves the limb pointer null, a state that mpi_grow and mpi_assign
    // have to cope with in the tests below.
    MPI z = mpi_alloc(0);
    EXPECT_EQ(z->limbs, nullptr);
    EXPECT_EQ(z->alloc_limbs, 0);
    EXPECT_FALSE(mpi_is_opaque(MPI_NULL));
    EXPECT_FALSE(mpi_is_protected(MPI_NULL));
    for (MPI x : {a, s, z})
        mpi_free(x);
    // Freeing the null MPI must simply return.
    mpi_free(MPI_NULL);
}

// Sizes are limbs times 32: 2, 1 and 3 limbs show as 64, 32 and 96. An MPI logs its own line
// before that of its limb space, on allocation and on release, while the bare limb space p logs no
// MPI line. The order of the calls in the lambda fixes the expected text.
TEST(MpiAlloc, DebugLinesGiveSizesInBits)
{
    std::string out = capture_debug([] {
        MPI a = mpi_alloc(2);
        MPI s = mpi_alloc_secure(1);
        mpi_ptr_t p = mpi_alloc_limb_space(3, 0);
        mpi_free_limb_space(p);
        mpi_free(a);
        mpi_free(s);
    });
    EXPECT_EQ(out, "srlm: DBG: mpi_alloc(64)\n"
                   "srlm: DBG: mpi_alloc_limb_space(64)\n"
                   "srlm: DBG: mpi_alloc_secure(32)\n"
                   "srlm: DBG: mpi_alloc_limb_space(32)\n"
                   "srlm: DBG: mpi_alloc_limb_space(96)\n"
                   "srlm: DBG: mpi_free_limb_space of size 96\n"
                   "srlm: DBG: mpi_free\n"
                   "srlm: DBG: mpi_free_limb_space of size 64\n"
                   "srlm: DBG: mpi_free\n"
                   "srlm: DBG: mpi_free_limb_space of size 32\n");
    EXPECT_EQ(capture_debug([] {}), "");
}

TEST(MpiAlloc, GrowKeepsValueAndNeverShrinks)
{
    MPI a = hex_mpi("123456789ABCDEF0");
    mpi_grow(a, 10);
    EXPECT_EQ(a->alloc_limbs, 10);
    EXPECT_EQ(to_z(a).hex(), "123456789abcdef0");
    // The value fills two limbs, so limbs 2 to 9 are the added room and must read as zero.
    for (int i = a->nlimbs; i < 10; i++)
        EXPECT_EQ(a->limbs[i], 0u) << i;
    // A request below the present room is a no-op: 4 against 10 leaves 10.
    mpi_grow(a, 4);
    EXPECT_EQ(a->alloc_limbs, 10);
    mpi_free(a);

    // No limb space yet: a cleared space of the MPI's kind.
    MPI b = mpi_alloc(0);
    mpi_grow(b, 2);
    EXPECT_EQ(b->limbs[0], 0u);
    EXPECT_EQ(b->limbs[1], 0u);
    mpi_free(b);
    MPI s = mpi_alloc_secure(0);
    mpi_grow(s, 2);
    EXPECT_TRUE(mpi_is_secure(s));
    EXPECT_TRUE(m_is_secure(s->limbs));
    // Going from 2 to 200 limbs must not move the value into ordinary memory.
    mpi_grow(s, 200);
    EXPECT_TRUE(m_is_secure(s->limbs));
    mpi_free(s);
}

// The fields are first given nonzero values so that clearing them shows. The limb pointer is saved
// to prove that the same space is kept for reuse.
TEST(MpiAlloc, ZeroKeepsAllocationAndClearsFlags)
{
    MPI a = mpi_alloc_secure(4);
    mpi_assign_ui(a, 5);
    a->flags = MPI_FLAG_SECURE;
    a->sign = 1;
    a->nbits = 3;
    mpi_ptr_t limbs = a->limbs;
    mpi_zero(a);
    EXPECT_EQ(a->nlimbs, 0);
    EXPECT_EQ(a->nbits, 0u);
    EXPECT_EQ(a->flags, 0u);
    EXPECT_EQ(a->limbs, limbs);
    EXPECT_EQ(a->alloc_limbs, 4);
    mpi_free(a);
}

TEST(MpiAlloc, TakeLimbs)
{
    MPI a = mpi_alloc(1);
    mpi_ptr_t p = mpi_alloc_limb_space(5, 0);
    for (int i = 0; i < 5; i++)
        p[i] = static_cast<mpi_limb_t>(i + 1);
    // The MPI takes over p, so mpi_free(a) releases it and the test must not. The call sets the
    // room but not the used count, which the caller fills in next.
    mpi_take_limbs(a, p, 5);
    a->nlimbs = 5;
    EXPECT_EQ(a->alloc_limbs, 5);
    // Limb 4 is the top one and prints without leading zeros; the limbs 4, 3, 2 and 1 follow with
    // eight digits each.
    EXPECT_EQ(to_z(a).hex(), "500000004000000030000000200000001");
    mpi_free(a);
}

// The statement runs in a child process, so the exit does not end the test run. The flag value is
// checked when the MPI is freed.
TEST(MpiAllocDeath, InvalidFlagEndsTheProgram)
{
    EXPECT_DEATH(
        {
            MPI a = mpi_alloc(1);
            a->flags = 8;
            mpi_free(a);
        },
        "Ohhhh jeeee: invalid flag value in mpi");
}

TEST(MpiAlloc, MakeSecure)
{
    MPI a = hex_mpi("-FEDCBA9876543210");
    mpi_make_secure(a);
    EXPECT_TRUE(mpi_is_secure(a));
    EXPECT_TRUE(m_is_secure(a->limbs));
    EXPECT_EQ(to_z(a).hex(), "-fedcba9876543210");
    // A second call on an MPI that is already secure must change nothing.
    mpi_make_secure(a);
    EXPECT_TRUE(mpi_is_secure(a));
    mpi_free(a);
    // A zero value with limb space moves as well (no assertion).
    MPI z = mpi_alloc(3);
    mpi_make_secure(z);
    EXPECT_TRUE(mpi_is_secure(z));
    EXPECT_EQ(z->alloc_limbs, 3);
    mpi_free(z);
    // Opaque data stays where its owner put it.
    MPI o = mpi_make_opaque(MPI_NULL, m_alloc(1), 1);
    mpi_make_secure(o);
    // The flags equal the opaque bit alone, so no secure bit was added.
    EXPECT_EQ(o->flags, static_cast<unsigned>(MPI_FLAG_OPAQUE));
    mpi_free(o);
}

TEST(MpiValue, DupCopiesEverything)
{
    EXPECT_EQ(mpi_dup(MPI_NULL), MPI_NULL);
    MPI a = hex_mpi("-1234567890ABCDEF1122");
    // This is the true bit length: a leading digit 1 and 19 more hex digits give 1 + 76 bits.
    a->nbits = 77;
    MPI b = mpi_dup(a);
    EXPECT_NE(b->limbs, a->limbs);
    EXPECT_EQ(mpz_cmp(to_z(b), to_z(a)), 0);
    EXPECT_EQ(b->nbits, 77u);
    EXPECT_EQ(b->sign, 1);
    EXPECT_FALSE(mpi_is_secure(b));
    // The kind of the copy follows its source, so the same value is copied again once it is
    // secure.
    mpi_make_secure(a);
    MPI c = mpi_dup(a);
    EXPECT_TRUE(mpi_is_secure(c));
    EXPECT_EQ(mpz_cmp(to_z(c), to_z(a)), 0);
    for (MPI x : {a, b, c})
        mpi_free(x);

    // The bytes come from m_alloc because the MPI takes them over and frees them. The zero octet
    // inside would cut short a copy made as a string.
    auto *bytes = static_cast<unsigned char *>(m_alloc(5));
    std::memcpy(bytes, "\x01\x00\xFF\x7E\x02", 5);
    MPI o = mpi_make_opaque(MPI_NULL, bytes, 5);
    MPI d = mpi_dup(o);
    EXPECT_TRUE(mpi_is_opaque(d));
    unsigned len = 0;
    auto *p = static_cast<unsigned char *>(mpi_get_opaque(d, &len));
    EXPECT_EQ(len, 5u);
    EXPECT_NE(p, bytes);
    EXPECT_EQ(std::memcmp(p, "\x01\x00\xFF\x7E\x02", 5), 0);
    EXPECT_FALSE(m_is_secure(p));
    mpi_free(o);
    mpi_free(d);

    // Secure bytes are copied into secure memory.
    void *sb = m_alloc_secure(4);
    std::memcpy(sb, "abcd", 4);
    MPI so = mpi_make_opaque(MPI_NULL, sb, 4);
    MPI sd = mpi_dup(so);
    EXPECT_TRUE(m_is_secure(mpi_get_opaque(sd, nullptr)));
    EXPECT_EQ(std::memcmp(mpi_get_opaque(sd, nullptr), "abcd", 4), 0);
    mpi_free(so);
    mpi_free(sd);
}

TEST(MpiValue, AssignAndSmallValues)
{
    MPI u = hex_mpi("-ABCDEF0123456789");
    u->nbits = 64;
    // The destination has no limb space, so the assignment has to make room first.
    MPI w = mpi_alloc(0);
    mpi_assign(w, u);
    EXPECT_EQ(to_z(w).hex(), "-abcdef0123456789");
    EXPECT_EQ(w->nbits, 64u);
    // A secret value brings its destination into secure memory.
    mpi_make_secure(u);
    MPI v = hex_mpi("1");
    mpi_assign(v, u);
    EXPECT_TRUE(mpi_is_secure(v));
    EXPECT_TRUE(m_is_secure(v->limbs));
    EXPECT_EQ(to_z(v).hex(), "-abcdef0123456789");
    // A secure destination stays secure.
    MPI plain = hex_mpi("5");
    mpi_assign(v, plain);
    EXPECT_TRUE(mpi_is_secure(v));
    EXPECT_EQ(to_z(v).hex(), "5");

    mpi_assign_ui(w, 0);
    EXPECT_EQ(w->nlimbs, 0);
    EXPECT_EQ(w->sign, 0);
    mpi_assign_ui(w, 0xFFFFFFFFu);
    EXPECT_EQ(w->nlimbs, 1);
    EXPECT_EQ(w->limbs[0], 0xFFFFFFFFu);
    MPI n = mpi_new_ui(7), z = mpi_new_ui(0);
    EXPECT_EQ(n->nlimbs, 1);
    EXPECT_EQ(n->limbs[0], 7u);
    EXPECT_EQ(z->nlimbs, 0);

    // The whole contents change places, secure kind included, while the handles stay put; both are
    // still freed once below.
    mpi_exchange(n, u);
    EXPECT_EQ(to_z(n).hex(), "-abcdef0123456789");
    EXPECT_TRUE(mpi_is_secure(n));
    EXPECT_EQ(to_z(u).hex(), "7");
    for (MPI x : {u, w, v, plain, n, z})
        mpi_free(x);
}

TEST(MpiValue, Opaque)
{
    MPI a = hex_mpi("1234");
    void *data = m_alloc(3);
    // The MPI is converted in place and the same handle returned. Its limb space is gone, nbits
    // now holds the length in octets, and data belongs to the MPI.
    MPI b = mpi_make_opaque(a, data, 3);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->flags, static_cast<unsigned>(MPI_FLAG_OPAQUE));
    EXPECT_EQ(a->nbits, 3u);
    EXPECT_EQ(a->nlimbs, 0);
    EXPECT_EQ(a->alloc_limbs, 0);
    EXPECT_EQ(mpi_get_opaque(a, nullptr), data);
    // Replacing the data of an opaque MPI frees the old bytes.
    void *data2 = m_alloc(1);
    mpi_make_opaque(a, data2, 1);
    unsigned len = 0;
    EXPECT_EQ(mpi_get_opaque(a, &len), data2);
    EXPECT_EQ(len, 1u);
    mpi_free(a);
}

// Asking a normal MPI for opaque data ends the program instead of returning null.
TEST(MpiValueDeath, OpaqueOfNormalEndsTheProgram)
{
    EXPECT_DEATH(
        {
            MPI a = mpi_alloc(1);
            mpi_get_opaque(a, nullptr);
        },
        "mpi_get_opaque on normal mpi");
}

TEST(MpiValue, LowKeyid)
{
    // The result is the lowest limb, and kid receives limb 1 and then limb 0, with zero for a
    // missing limb. In the last row the third limb, AABBCCDD, is ignored.
    struct Case {
        const char *hex;
        uint32_t low, hi_word, lo_word;
    } cases[] = {
        {"0", 0, 0, 0},
        {"DEADBEEF", 0xDEADBEEF, 0, 0xDEADBEEF},
        {"1122334455667788", 0x55667788, 0x11223344, 0x55667788},
        {"AABBCCDD1122334455667788", 0x55667788, 0x11223344, 0x55667788},
    };
    for (const auto &c : cases) {
        MPI a = hex_mpi(c.hex);
        // Starting from 1 shows that zero words are really written.
        uint32_t kid[2] = {1, 1};
        EXPECT_EQ(mpi_low_keyid(a, kid), c.low) << c.hex;
        EXPECT_EQ(kid[0], c.hi_word) << c.hex;
        EXPECT_EQ(kid[1], c.lo_word) << c.hex;
        EXPECT_EQ(mpi_low_keyid(a, nullptr), c.low) << c.hex;
        mpi_free(a);
    }
}

} // namespace
