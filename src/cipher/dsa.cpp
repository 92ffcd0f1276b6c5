// DSA: key generation on a Lim-Lee prime with a 160-bit subgroup order,
// signatures, and their verification with one simultaneous exponentiation.
#include "cipher/dsa.h"
#include "cipher/primegen.h"
#include "cipher/random.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdio>

namespace
{

struct dsa_public_key {
    MPI p, q, g, y;
};

struct dsa_secret_key {
    MPI p, q, g, y, x;
};

unsigned limbs_of(MPI a)
{
    return static_cast<unsigned>(mpi_bit_count(a) + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB;
}

// A per-signature secret k with 0 < k < q, in secure memory.
MPI gen_k(MPI q)
{
    unsigned nbits = mpi_bit_count(q);
    MPI k = mpi_alloc_secure(limbs_of(q));
    if (cipher_debug_mode) log_debug("choosing a random k ");
    for (;;) {
        if (cipher_debug_mode) std::fputc('.', stderr);
        unsigned char *rnd = random_bits(nbits, 1, 1);
        mpi_from_bytes(k, rnd, (nbits + 7) / 8, 0);
        m_free(rnd);
        mpi_clear_top_bit(k, nbits);
        mpi_normalise(k);
        if (mpi_cmp_ui(k, 0) > 0 && mpi_cmp(k, q) < 0) break;
    }
    if (cipher_debug_mode) std::fputc('\n', stderr);
    return k;
}

void do_sign(MPI r, MPI s, MPI hash, const dsa_secret_key *skey)
{
    MPI k = gen_k(skey->q);
    MPI kinv = mpi_alloc_secure(limbs_of(skey->q));
    MPI tmp = mpi_alloc_secure(limbs_of(skey->p));
    // r = (g^k mod p) mod q
    mpi_exp_mod(r, skey->g, k, skey->p);
    mpi_mod(r, r, skey->q);
    // s = k^-1 (hash + x r) mod q
    mpi_inverse_mod(kinv, k, skey->q);
    mpi_mul(tmp, skey->x, r);
    mpi_add(tmp, tmp, hash);
    mpi_mul_mod(s, kinv, tmp, skey->q);
    mpi_free(k);
    mpi_free(kinv);
    mpi_free(tmp);
}

bool do_verify(MPI r, MPI s, MPI hash, const dsa_public_key *pkey)
{
    if (!(mpi_cmp_ui(r, 0) > 0 && mpi_cmp(r, pkey->q) < 0)) return false;
    if (!(mpi_cmp_ui(s, 0) > 0 && mpi_cmp(s, pkey->q) < 0)) return false;
    MPI w = mpi_alloc(limbs_of(pkey->q)), u1 = mpi_alloc(limbs_of(pkey->q));
    MPI u2 = mpi_alloc(limbs_of(pkey->q)), v = mpi_alloc(limbs_of(pkey->p));
    // w = s^-1 mod q, u1 = hash w mod q, u2 = r w mod q. Without an inverse
    // (q is then no prime) nothing can be a valid signature; with one, u2
    // is never 0.
    mpi_inverse_mod(w, s, pkey->q);
    mpi_mul_mod(u1, s, w, pkey->q);
    bool ok = !mpi_cmp_ui(u1, 1);
    if (ok) {
        mpi_mul_mod(u1, hash, w, pkey->q);
        mpi_mul_mod(u2, r, w, pkey->q);
        // v = (g^u1 y^u2 mod p) mod q
        MPI bases[3] = {pkey->g, pkey->y, MPI_NULL};
        MPI exps[3] = {u1, u2, MPI_NULL};
        mpi_multi_exp_mod(v, bases, exps, pkey->p);
        mpi_mod(v, v, pkey->q);
        ok = !mpi_cmp(v, r);
    }
    mpi_free(w);
    mpi_free(u1);
    mpi_free(u2);
    mpi_free(v);
    return ok;
}

// Signs and verifies a random value with a new key; a key that fails is
// never handed out.
void test_keys(const dsa_secret_key *sk, unsigned qbits)
{
    dsa_public_key pk = {sk->p, sk->q, sk->g, sk->y};
    MPI test = mpi_alloc((qbits + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB);
    unsigned char *rnd = random_bits(qbits, 0, 0);
    mpi_from_bytes(test, rnd, (qbits + 7) / 8, 0);
    m_free(rnd);
    mpi_normalise(test);
    MPI out1_a = mpi_alloc(limbs_of(sk->q)), out1_b = mpi_alloc(limbs_of(sk->q));
    do_sign(out1_a, out1_b, test, sk);
    if (!do_verify(out1_a, out1_b, test, &pk)) log_fatal("DSA:: sign, verify failed\n");
    mpi_free(test);
    mpi_free(out1_a);
    mpi_free(out1_b);
}

void generate_key(dsa_secret_key *sk, unsigned nbits, MPI **ret_factors)
{
    const unsigned qbits = 160;
    if (!(nbits >= 512 && nbits <= 1024))
        log_assert_failed("nbits >= 512 && nbits <= 1024", __FILE__, __LINE__, __func__);
    if (!(qbits >= 160)) log_assert_failed("qbits >= 160", __FILE__, __LINE__, __func__);

    MPI *factors = nullptr;
    MPI p = generate_elg_prime(1, nbits, qbits, MPI_NULL, &factors);
    MPI q = mpi_dup(factors[0]);
    if (mpi_bit_count(q) != qbits) BUG();
    if (ret_factors) {
        *ret_factors = factors;
    } else {
        for (MPI *f = factors; *f; f++)
            mpi_free(*f);
        m_free(factors);
    }

    // g = h^((p-1)/q) mod p for the first h from 2 on that does not give 1.
    MPI e = mpi_alloc(limbs_of(p)), tmp = mpi_alloc(limbs_of(p));
    MPI g = mpi_alloc(limbs_of(p)), h = mpi_alloc(limbs_of(p));
    mpi_sub_ui(tmp, p, 1);
    mpi_div_floor(e, tmp, q);
    mpi_assign_ui(h, 1);
    do {
        mpi_add_ui(h, h, 1);
        mpi_exp_mod(g, h, e, p);
    } while (!mpi_cmp_ui(g, 1));

    // 0 < x < q - 1; a retry draws only the top 16 bits again.
    MPI q_min1 = mpi_alloc(limbs_of(q));
    mpi_sub_ui(q_min1, q, 1);
    MPI x = generate_secret_x(qbits, q_min1);

    MPI y = mpi_alloc(limbs_of(p));
    mpi_exp_mod(y, g, x, p);
    if (cipher_debug_mode) {
        log_mpidump("dsa  p= ", p);
        log_mpidump("dsa  q= ", q);
        log_mpidump("dsa  g= ", g);
        log_mpidump("dsa  y= ", y);
        log_mpidump("dsa  x= ", x);
    }
    mpi_free(e);
    mpi_free(tmp);
    mpi_free(h);
    mpi_free(q_min1);
    sk->p = p;
    sk->q = q;
    sk->g = g;
    sk->y = y;
    sk->x = x;
    test_keys(sk, qbits);
}

int dsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors)
{
    if (algo != PUBKEY_ALGO_DSA) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    dsa_secret_key sk;
    generate_key(&sk, nbits, retfactors);
    skey[0] = sk.p;
    skey[1] = sk.q;
    skey[2] = sk.g;
    skey[3] = sk.y;
    skey[4] = sk.x;
    return 0;
}

int dsa_check_secret_key(int algo, MPI *skey)
{
    if (algo != PUBKEY_ALGO_DSA) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    MPI y = mpi_alloc(limbs_of(skey[0]));
    mpi_exp_mod(y, skey[2], skey[4], skey[0]);
    int rc = mpi_cmp(y, skey[3]) ? VEKERR_BAD_SECRET_KEY : 0;
    mpi_free(y);
    return rc;
}

int dsa_sign(int algo, MPI *resarr, MPI data, MPI *skey)
{
    if (algo != PUBKEY_ALGO_DSA) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // Below 2 no k with 0 < k < q exists, and the search for one would
    // never end.
    if (mpi_cmp_ui(skey[1], 2) < 0) return VEKERR_BAD_SECRET_KEY;
    dsa_secret_key sk = {skey[0], skey[1], skey[2], skey[3], skey[4]};
    resarr[0] = mpi_alloc(limbs_of(sk.q));
    resarr[1] = mpi_alloc(limbs_of(sk.q));
    do_sign(resarr[0], resarr[1], data, &sk);
    return 0;
}

int dsa_verify(int algo, MPI hash, MPI *data, MPI *pkey, int (*)(void *, MPI), void *)
{
    if (algo != PUBKEY_ALGO_DSA) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    dsa_public_key pk = {pkey[0], pkey[1], pkey[2], pkey[3]};
    return do_verify(data[0], data[1], hash, &pk) ? 0 : VEKERR_BAD_SIGNATURE;
}

unsigned dsa_get_nbits(int algo, MPI *pkey)
{
    if (algo != PUBKEY_ALGO_DSA) return 0;
    return mpi_bit_count(pkey[0]);
}

} // namespace

const char *dsa_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage,
                         pubkey_generate_func *generate,
                         pubkey_check_secret_key_func *check_secret_key,
                         pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                         pubkey_sign_func *sign, pubkey_verify_func *verify,
                         pubkey_get_nbits_func *get_nbits)
{
    *npkey = 4;
    *nskey = 5;
    *nenc = 0;
    *nsig = 2;
    *usage = PUBKEY_USAGE_SIG;
    *generate = dsa_generate;
    *check_secret_key = dsa_check_secret_key;
    *encrypt = nullptr; // the registry puts its placeholders here
    *decrypt = nullptr;
    *sign = dsa_sign;
    *verify = dsa_verify;
    *get_nbits = dsa_get_nbits;
    return algo == PUBKEY_ALGO_DSA ? "DSA" : nullptr;
}
