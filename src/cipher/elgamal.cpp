// ElGamal: key generation on a Lim-Lee prime, encryption, decryption,
// signatures and their verification with one simultaneous exponentiation.
#include "cipher/elgamal.h"
#include "cipher/primegen.h"
#include "cipher/random.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdio>

namespace
{

// p is the prime modulus, g the base and y = g^x mod p. The entry points fill these structs from
// the caller's arrays in the same order, without copying the numbers.
struct elg_public_key {
    MPI p, g, y;
};

struct elg_secret_key {
    MPI p, g, y, x;
};

// Both algorithm numbers share all the code below; they differ only in the name that elg_get_info
// returns.
bool is_elgamal(int algo)
{
    return algo == PUBKEY_ALGO_ELGAMAL || algo == PUBKEY_ALGO_ELGAMAL_E;
}

// Rounds up to whole limbs: if a limb had 32 bits, a number of 1025 bits would need (1025 + 31) /
// 32 = 33.
unsigned limbs_of(MPI a)
{
    return static_cast<unsigned>(mpi_bit_count(a) + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB;
}

// A random MPI of nbits bits at `level`, not secure.
MPI random_mpi(unsigned nbits, int level)
{
    MPI a = mpi_alloc((nbits + BITS_PER_MPI_LIMB - 1) / BITS_PER_MPI_LIMB);
    unsigned char *p = random_bits(nbits, level, 0);
    mpi_from_bytes(a, p, (nbits + 7) / 8, 0);
    m_free(p);
    mpi_normalise(a);
    return a;
}

// Whether a k for p exists at all: below 3 there is none, and the search
// for one would never end.
bool has_k(MPI p)
{
    // For p = 3 the only choice is k = 1; for p = 2 the range 0 < k < 1 is empty.
    return mpi_cmp_ui(p, 3) >= 0;
}

// A per-operation secret k with 0 < k < p - 1 and gcd(k, p - 1) = 1, in
// secure memory.
MPI gen_k(MPI p)
{
    unsigned nbits = mpi_bit_count(p);
    MPI k = mpi_alloc_secure(limbs_of(p));
    MPI p_1 = mpi_alloc(limbs_of(p));
    MPI temp = mpi_alloc(limbs_of(p));
    mpi_sub_ui(p_1, p, 1);
    if (cipher_debug_mode) log_debug("choosing a random k ");
    for (;;) {
        if (cipher_debug_mode) std::fputc('.', stderr);
        unsigned char *rnd = random_bits(nbits, 1, 1);
        mpi_from_bytes(k, rnd, (nbits + 7) / 8, 0);
        m_free(rnd);
        mpi_clear_top_bit(k, nbits);
        mpi_normalise(k);
        // A candidate out of range is dropped and drawn anew; reducing it instead would make some
        // values likelier than others.
        if (!(mpi_cmp_ui(k, 0) > 0) || !(mpi_cmp(k, p_1) < 0)) continue;
        // do_sign divides by k modulo p - 1, which needs an inverse. With p = 11, k = 3 passes,
        // while k = 4 shares the factor 2 with 10 and is drawn again.
        if (mpi_gcd(temp, k, p_1)) break;
    }
    if (cipher_debug_mode) std::fputc('\n', stderr);
    mpi_free(p_1);
    mpi_free(temp);
    return k;
}

// Computes a = g^k and b = y^k input, both mod p; the input must be below p to come back
// unchanged. Example: p = 23, g = 5, x = 6, y = 8, k = 3 and input 7 give a = 10, y^k = 6 and b =
// 42 mod 23 = 19.
void do_encrypt(MPI a, MPI b, MPI input, const elg_public_key *pkey)
{
    MPI k = gen_k(pkey->p);
    mpi_exp_mod(a, pkey->g, k, pkey->p);
    // y^k is the shared secret (with b it gives the input back): it lives
    // in secure memory, and so does its product with the input.
    MPI t = mpi_alloc_secure(limbs_of(pkey->p));
    mpi_exp_mod(t, pkey->y, k, pkey->p);
    mpi_mul_mod(b, t, input, pkey->p);
    mpi_free(t);
    mpi_free(k);
}

// a^x equals y^k, since both are g^(xk), so dividing b by it leaves the input. With the numbers of
// do_encrypt, t = 10^6 mod 23 = 6, its inverse is 4, and 19 * 4 mod 23 = 7.
void do_decrypt(MPI output, MPI a, MPI b, const elg_secret_key *skey)
{
    MPI t = mpi_alloc_secure(limbs_of(skey->p));
    mpi_exp_mod(t, a, skey->x, skey->p);
    mpi_inverse_mod(t, t, skey->p);
    mpi_mul_mod(output, b, t, skey->p);
    mpi_free(t);
}

// Solves input = x a + k b (mod p - 1) for b; exponents of g count modulo p - 1, not p. Each
// signature needs its own k, because two made with the same k would give x away. With p = 23, g =
// 5, x = 6, k = 3 and input 7: a = 10, t = 7 - 60 = -53, which is 13 mod 22, the inverse of 3 is
// 15, and b = 195 mod 22 = 19.
void do_sign(MPI a, MPI b, MPI input, const elg_secret_key *skey)
{
    MPI k = gen_k(skey->p);
    MPI t = mpi_alloc_secure(limbs_of(skey->p));
    MPI inv = mpi_alloc_secure(limbs_of(skey->p));
    MPI p_1 = mpi_alloc(limbs_of(skey->p));
    mpi_sub_ui(p_1, skey->p, 1);
    mpi_exp_mod(a, skey->g, k, skey->p);
    mpi_mul(t, skey->x, a);
    mpi_sub(t, input, t);
    mpi_mod(t, t, p_1); // the floor remainder: never negative
    mpi_inverse_mod(inv, k, p_1);
    mpi_mul_mod(b, t, inv, p_1);
    mpi_free(k);
    mpi_free(t);
    mpi_free(inv);
    mpi_free(p_1);
}

// g^input = y^a a^b (mod p), tested as g^-input y^a a^b = 1 in one pass.
bool do_verify(MPI a, MPI b, MPI input, const elg_public_key *pkey)
{
    // a serves both as a base mod p and as an exponent. Adding p would leave the base the same but
    // change the exponent, so only the form from 1 to p - 1 is accepted.
    if (!(mpi_cmp_ui(a, 0) > 0 && mpi_cmp(a, pkey->p) < 0)) return false;
    MPI ginv = mpi_alloc(limbs_of(pkey->p));
    MPI r = mpi_alloc(limbs_of(pkey->p));
    mpi_inverse_mod(ginv, pkey->g, pkey->p);
    // The two lists run in parallel, each exponent at the place of its base, and MPI_NULL ends
    // both.
    MPI bases[4] = {ginv, pkey->y, a, MPI_NULL};
    MPI exps[4] = {input, a, b, MPI_NULL};
    mpi_multi_exp_mod(r, bases, exps, pkey->p);
    bool ok = !mpi_cmp_ui(r, 1);
    mpi_free(ginv);
    mpi_free(r);
    return ok;
}

// Encrypts and decrypts, signs and verifies a random value with a new key;
// a key that fails is never handed out.
void test_keys(const elg_secret_key *sk, unsigned nbits)
{
    elg_public_key pk = {sk->p, sk->g, sk->y};
    // 64 bits shorter than the size asked for p, so the value stays below p and decryption can
    // return exactly it.
    MPI test = random_mpi(nbits - 64, 0);
    MPI out1_a = mpi_alloc(limbs_of(sk->p)), out1_b = mpi_alloc(limbs_of(sk->p));
    MPI out2 = mpi_alloc(limbs_of(sk->p));
    do_encrypt(out1_a, out1_b, test, &pk);
    do_decrypt(out2, out1_a, out1_b, sk);
    if (mpi_cmp(test, out2)) log_fatal("ElGamal operation: encrypt, decrypt failed\n");
    // Reuses out1_a and out1_b, so the decryption that reads them has to come first.
    do_sign(out1_a, out1_b, test, sk);
    if (!do_verify(out1_a, out1_b, test, &pk))
        log_fatal("ElGamal operation: sign, verify failed\n");
    mpi_free(test);
    mpi_free(out1_a);
    mpi_free(out1_b);
    mpi_free(out2);
}

// A key of nbits bits with the factors of p - 1 (except q and 2).
void generate_key(elg_secret_key *sk, unsigned nbits, MPI **retfactors)
{
    // The size of q grows in steps with that of p: 1024 bits still get 160, 1025 get 200, and
    // anything over 2048 gets 240.
    unsigned qbits;
    if (nbits < 512)
        qbits = 120;
    else if (nbits <= 1024)
        qbits = 160;
    else if (nbits <= 2048)
        qbits = 200;
    else
        qbits = 240;
    // Filled in by generate_elg_prime, which picks the generator along with the prime.
    MPI g = mpi_alloc(1);
    MPI p = generate_elg_prime(0, nbits, qbits, g, retfactors);
    MPI p_min1 = mpi_alloc(limbs_of(p));
    mpi_sub_ui(p_min1, p, 1);

    MPI x = generate_secret_x(nbits, p_min1);

    MPI y = mpi_alloc(limbs_of(p));
    mpi_exp_mod(y, g, x, p);
    if (cipher_debug_mode) {
        log_mpidump("elg  p= ", p);
        log_mpidump("elg  g= ", g);
        log_mpidump("elg  y= ", y);
        log_mpidump("elg  x= ", x);
    }
    mpi_free(p_min1);
    // From here the numbers belong to sk, so they are not freed; test_keys reads them from there
    // and must run after these assignments.
    sk->p = p;
    sk->g = g;
    sk->y = y;
    sk->x = x;
    test_keys(sk, nbits);
}

// Hands the four numbers to the caller in the order p, g, y, x, which the other entry points
// expect; the first three also form the public key.
int elg_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    elg_secret_key sk;
    generate_key(&sk, nbits, retfactors);
    skey[0] = sk.p;
    skey[1] = sk.g;
    skey[2] = sk.y;
    skey[3] = sk.x;
    return 0;
}

// Recomputes y = g^x mod p and compares it with the stored y; that is the whole test.
int elg_check_secret_key(int algo, MPI *skey)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    MPI y = mpi_alloc(limbs_of(skey[0]));
    mpi_exp_mod(y, skey[1], skey[3], skey[0]);
    int rc = mpi_cmp(y, skey[2]) ? VEKERR_BAD_SECRET_KEY : 0;
    mpi_free(y);
    return rc;
}

int elg_encrypt(int algo, MPI *resarr, MPI data, MPI *pkey)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // Tested before the results are allocated, so on this error resarr is left untouched.
    if (!has_k(pkey[0])) return VEKERR_BAD_PUBLIC_KEY;
    elg_public_key pk = {pkey[0], pkey[1], pkey[2]};
    resarr[0] = mpi_alloc(limbs_of(pk.p));
    resarr[1] = mpi_alloc(limbs_of(pk.p));
    do_encrypt(resarr[0], resarr[1], data, &pk);
    return 0;
}

// Draws no k and therefore has no has_k test. The result is allocated in secure memory, as it
// holds the plaintext, and passes to the caller.
int elg_decrypt(int algo, MPI *result, MPI *data, MPI *skey)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    elg_secret_key sk = {skey[0], skey[1], skey[2], skey[3]};
    *result = mpi_alloc_secure(limbs_of(sk.p));
    do_decrypt(*result, data[0], data[1], &sk);
    return 0;
}

int elg_sign(int algo, MPI *resarr, MPI data, MPI *skey)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!has_k(skey[0])) return VEKERR_BAD_SECRET_KEY;
    elg_secret_key sk = {skey[0], skey[1], skey[2], skey[3]};
    resarr[0] = mpi_alloc(limbs_of(sk.p));
    resarr[1] = mpi_alloc(limbs_of(sk.p));
    do_sign(resarr[0], resarr[1], data, &sk);
    return 0;
}

// data holds a and b as elg_sign stored them. The callback and its argument are ignored.
int elg_verify(int algo, MPI hash, MPI *data, MPI *pkey, int (*)(void *, MPI), void *)
{
    if (!is_elgamal(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    elg_public_key pk = {pkey[0], pkey[1], pkey[2]};
    return do_verify(data[0], data[1], hash, &pk) ? 0 : VEKERR_BAD_SIGNATURE;
}

unsigned elg_get_nbits(int algo, MPI *pkey)
{
    if (!is_elgamal(algo)) return 0;
    return mpi_bit_count(pkey[0]);
}

} // namespace

// The counts are the lengths of the arrays the entry points index: 3 public and 4 secret numbers,
// 2 for a ciphertext and 2 for a signature. They and the functions are set for any algo; an
// unknown one shows in the null name and a usage of 0.
const char *elg_get_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage,
                         pubkey_generate_func *generate,
                         pubkey_check_secret_key_func *check_secret_key,
                         pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                         pubkey_sign_func *sign, pubkey_verify_func *verify,
                         pubkey_get_nbits_func *get_nbits)
{
    *npkey = 3;
    *nskey = 4;
    *nenc = 2;
    *nsig = 2;
    *generate = elg_generate;
    *check_secret_key = elg_check_secret_key;
    *encrypt = elg_encrypt;
    *decrypt = elg_decrypt;
    *sign = elg_sign;
    *verify = elg_verify;
    *get_nbits = elg_get_nbits;
    switch (algo) {
    case PUBKEY_ALGO_ELGAMAL: *usage = PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC; return "ELG";
    case PUBKEY_ALGO_ELGAMAL_E: *usage = PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC; return "ELG-E";
    default: *usage = 0; return nullptr;
    }
}
