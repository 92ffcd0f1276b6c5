// The rsa extension module: RSA (1, sign and encrypt), RSA-E (2, encrypt
// only) and RSA-S (3, sign only) for the public-key registry, on the
// program's MPI arithmetic.
//
// Public key n, e; secret key n, e, d, p, q, u with p < q and u = p^-1 mod q;
// a signature or an encrypted value is one MPI. The frames that are signed
// or encrypted are built by the caller. The secret operation runs on a
// blinded value with the Chinese remainder theorem, and its result is
// checked with the public exponent before it is handed out, so a faulty or
// inconsistent secret key never yields a wrong signature (which would give
// away its factors).
#include "cipher/extension.h"
#include "module-symbols.h"
#include "util/errors.h"

#include <initializer_list>

namespace
{

enum { RSA = 1, RSA_E = 2, RSA_S = 3 };

// The key sizes this module works with; larger moduli would make every
// operation on an attacker's key arbitrarily slow.
constexpr unsigned MIN_BITS = 1024;
constexpr unsigned MAX_BITS = 8192;

const srl_extension_api *A;

unsigned limbs_for(unsigned nbits)
{
    return (nbits + 31) / 32;
}

// MPIs that live until the end of a scope.
struct temps {
    MPI v[12];
    int n = 0;
    MPI get(unsigned nlimbs, bool secure)
    {
        MPI a = secure ? A->mpi_alloc_secure(nlimbs) : A->mpi_alloc(nlimbs);
        v[n++] = a;
        return a;
    }
    ~temps()
    {
        while (n)
            A->mpi_free(v[--n]);
    }
};

bool signs(int algo)
{
    return algo == RSA || algo == RSA_S;
}

bool encrypts(int algo)
{
    return algo == RSA || algo == RSA_E;
}

bool known(int algo)
{
    return algo == RSA || algo == RSA_E || algo == RSA_S;
}

// The public part is usable: a modulus of a size we work with and an odd
// exponent above 1 (an even one has no inverse; 1 would make any value its
// own signature).
bool good_public(MPI n, MPI e)
{
    unsigned nbits = A->mpi_bit_count(n);
    if (nbits < MIN_BITS || nbits > MAX_BITS || !A->mpi_test_bit(n, 0)) return false;
    return A->mpi_cmp_ui(e, 3) >= 0 && A->mpi_test_bit(e, 0) && A->mpi_cmp(e, n) < 0;
}

// 0 < x < n.
bool in_range(MPI x, MPI n)
{
    return A->mpi_cmp_ui(x, 0) > 0 && A->mpi_cmp(x, n) < 0;
}

// y = x^d mod n from the secret key, or false when the key is inconsistent.
bool secret_op(MPI y, MPI x, MPI *skey)
{
    MPI n = skey[0], e = skey[1], d = skey[2], p = skey[3], q = skey[4], u = skey[5];
    unsigned nbits = A->mpi_bit_count(n);
    unsigned nl = limbs_for(nbits) + 1;
    temps t;
    MPI check = t.get(nl * 2, false);
    A->mpi_mul(check, p, q);
    if (A->mpi_cmp(check, n) || A->mpi_cmp_ui(p, 1) <= 0 || A->mpi_cmp_ui(q, 1) <= 0) return false;

    // Blinding: work on x r^e for a random r prime to n, then take r away.
    MPI r = t.get(nl, true), rinv = t.get(nl, true), xb = t.get(nl, true);
    for (int tries = 0;; tries++) {
        if (tries == 100) return false; // n has small factors: not an RSA modulus
        unsigned char *rnd = A->random_bits(nbits, 1, 1);
        A->mpi_set_bytes(r, rnd, (nbits + 7) / 8);
        A->free(rnd);
        A->mpi_mod(r, r, n);
        if (A->mpi_cmp_ui(r, 1) > 0 && A->mpi_inverse_mod(rinv, r, n)) break;
    }
    A->mpi_exp_mod(xb, r, e, n);
    A->mpi_mul_mod(xb, xb, x, n);

    // m1 = xb^(d mod p-1) mod p, m2 = xb^(d mod q-1) mod q,
    // m = m1 + p ((m2 - m1) u mod q).
    MPI pl = t.get(nl, true), dp = t.get(nl, true), m1 = t.get(nl, true);
    MPI m2 = t.get(nl, true), h = t.get(nl * 2, true);
    A->mpi_sub_ui(pl, p, 1);
    A->mpi_mod(dp, d, pl);
    A->mpi_exp_mod(m1, xb, dp, p);
    A->mpi_sub_ui(pl, q, 1);
    A->mpi_mod(dp, d, pl);
    A->mpi_exp_mod(m2, xb, dp, q);
    A->mpi_sub(h, m2, m1);
    A->mpi_mod(h, h, q);
    A->mpi_mul_mod(h, h, u, q);
    A->mpi_mul(h, h, p);
    A->mpi_add(h, h, m1);
    A->mpi_mul_mod(y, h, rinv, n);

    // y^e must give x back.
    A->mpi_exp_mod(check, y, e, n);
    return !A->mpi_cmp(check, x);
}

int rsa_verify(int algo, MPI hash, MPI *data, MPI *pkey, int (*)(void *, MPI), void *)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!signs(algo)) return VEKERR_UNUSABLE_PUBKEY_ALGO;
    MPI n = pkey[0], e = pkey[1], s = data[0];
    if (!good_public(n, e)) return VEKERR_BAD_PUBLIC_KEY;
    if (!in_range(s, n)) return VEKERR_BAD_SIGNATURE;
    temps t;
    MPI m = t.get(limbs_for(A->mpi_bit_count(n)), false);
    A->mpi_exp_mod(m, s, e, n);
    return A->mpi_cmp(m, hash) ? VEKERR_BAD_SIGNATURE : 0;
}

int rsa_encrypt(int algo, MPI *result, MPI data, MPI *pkey)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!encrypts(algo)) return VEKERR_UNUSABLE_PUBKEY_ALGO;
    MPI n = pkey[0], e = pkey[1];
    if (!good_public(n, e)) return VEKERR_BAD_PUBLIC_KEY;
    if (!in_range(data, n)) return VEKERR_BAD_MPI;
    result[0] = A->mpi_alloc(limbs_for(A->mpi_bit_count(n)));
    A->mpi_exp_mod(result[0], data, e, n);
    return 0;
}

// The secret operation on `x` into a new MPI at *result (secure when
// `secure`), for decryption and signing alike.
int private_op(MPI *result, MPI x, MPI *skey, bool secure, int bad_input)
{
    MPI n = skey[0];
    if (!good_public(n, skey[1])) return VEKERR_BAD_SECRET_KEY;
    if (!in_range(x, n)) return bad_input;
    unsigned nl = limbs_for(A->mpi_bit_count(n));
    MPI y = secure ? A->mpi_alloc_secure(nl) : A->mpi_alloc(nl);
    if (!secret_op(y, x, skey)) {
        A->mpi_free(y);
        return VEKERR_BAD_SECRET_KEY;
    }
    *result = y;
    return 0;
}

int rsa_decrypt(int algo, MPI *result, MPI *data, MPI *skey)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!encrypts(algo)) return VEKERR_UNUSABLE_PUBKEY_ALGO;
    // The plain value holds a session key: secure memory.
    return private_op(result, data[0], skey, true, VEKERR_BAD_MPI);
}

int rsa_sign(int algo, MPI *result, MPI data, MPI *skey)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!signs(algo)) return VEKERR_UNUSABLE_PUBKEY_ALGO;
    return private_op(&result[0], data, skey, false, VEKERR_BAD_MPI);
}

int rsa_check_secret_key(int algo, MPI *skey)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    MPI n = skey[0], e = skey[1], d = skey[2], p = skey[3], q = skey[4], u = skey[5];
    if (!good_public(n, e)) return VEKERR_BAD_SECRET_KEY;
    unsigned nl = limbs_for(A->mpi_bit_count(n)) + 1;
    temps t;
    MPI a = t.get(2 * nl, true), pl = t.get(nl, true);
    A->mpi_mul(a, p, q);
    if (A->mpi_cmp(a, n) || A->mpi_cmp_ui(p, 1) <= 0 || A->mpi_cmp_ui(q, 1) <= 0)
        return VEKERR_BAD_SECRET_KEY;
    // e d = 1 modulo p - 1 and modulo q - 1, and u p = 1 modulo q.
    for (MPI prime : {p, q}) {
        A->mpi_sub_ui(pl, prime, 1);
        A->mpi_mul_mod(a, e, d, pl);
        if (A->mpi_cmp_ui(a, 1)) return VEKERR_BAD_SECRET_KEY;
    }
    A->mpi_mul_mod(a, u, p, q);
    return A->mpi_cmp_ui(a, 1) ? VEKERR_BAD_SECRET_KEY : 0;
}

// A new key of exactly nbits bits with e = 65537: two primes of half the
// size whose product has the full size, p < q, d = e^-1 mod (p-1)(q-1).
int rsa_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors)
{
    if (!known(algo)) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (nbits < MIN_BITS || nbits > MAX_BITS) return VEKERR_INVALID_ARGUMENT;
    if (retfactors) *retfactors = nullptr;
    unsigned nl = limbs_for(nbits) + 1;
    MPI e = A->mpi_alloc(1);
    A->mpi_set_ui(e, 65537);
    MPI n = A->mpi_alloc(nl), d = A->mpi_alloc_secure(nl), u = A->mpi_alloc_secure(nl);
    MPI p, q;
    temps t;
    MPI pl = t.get(nl, true), ql = t.get(nl, true), phi = t.get(2 * nl, true);
    for (;;) {
        p = A->generate_secret_prime(nbits / 2);
        q = A->generate_secret_prime(nbits - nbits / 2);
        if (A->mpi_cmp(p, q) > 0) {
            MPI x = p;
            p = q;
            q = x;
        }
        A->mpi_mul(n, p, q);
        A->mpi_sub_ui(pl, p, 1);
        A->mpi_sub_ui(ql, q, 1);
        A->mpi_mul(phi, pl, ql);
        if (A->mpi_cmp(p, q) && A->mpi_bit_count(n) == nbits && A->mpi_inverse_mod(d, e, phi) &&
            A->mpi_inverse_mod(u, p, q))
            break;
        A->mpi_free(p);
        A->mpi_free(q);
    }
    skey[0] = n;
    skey[1] = e;
    skey[2] = d;
    skey[3] = p;
    skey[4] = q;
    skey[5] = u;
    return 0;
}

unsigned rsa_get_nbits(int algo, MPI *pkey)
{
    return known(algo) ? A->mpi_bit_count(pkey[0]) : 0;
}

const char *rsa_info(int algo, int *npkey, int *nskey, int *nenc, int *nsig, int *usage,
                     pubkey_generate_func *generate, pubkey_check_secret_key_func *check_secret_key,
                     pubkey_encrypt_func *encrypt, pubkey_decrypt_func *decrypt,
                     pubkey_sign_func *sign, pubkey_verify_func *verify,
                     pubkey_get_nbits_func *get_nbits)
{
    const char *name;
    switch (algo) {
    case RSA:
        name = "RSA";
        *usage = PUBKEY_USAGE_SIG | PUBKEY_USAGE_ENC;
        break;
    case RSA_E:
        name = "RSA-E";
        *usage = PUBKEY_USAGE_ENC;
        break;
    case RSA_S:
        name = "RSA-S";
        *usage = PUBKEY_USAGE_SIG;
        break;
    default: return nullptr;
    }
    *npkey = 2;
    *nskey = 6;
    *nenc = 1;
    *nsig = 1;
    // Every slot is filled for every number: an operation the number's
    // usage does not allow answers with an error, so that input naming
    // such an algorithm cannot reach the registry's placeholders.
    *generate = rsa_generate;
    *check_secret_key = rsa_check_secret_key;
    *encrypt = rsa_encrypt;
    *decrypt = rsa_decrypt;
    *sign = rsa_sign;
    *verify = rsa_verify;
    *get_nbits = rsa_get_nbits;
    return name;
}

const int algos[] = {RSA, RSA_E, RSA_S};

const module_symbol symbols[] = {
    {EXT_PUBKEY_INFO, reinterpret_cast<const void *>(rsa_info)},
    {EXT_PUBKEY_ALGO, &algos[0]},
    {EXT_PUBKEY_ALGO, &algos[1]},
    {EXT_PUBKEY_ALGO, &algos[2]},
};

} // namespace

extern "C" __attribute__((visibility("default"))) int
srl_extension_connect(const srl_extension_api *api)
{
    if (api->version < SRL_EXTENSION_API_VERSION || api->size < sizeof(srl_extension_api))
        return -1;
    A = api;
    return 0;
}

extern "C" __attribute__((visibility("default"))) void *
srl_extension_enum(int what, int *sequence, int *class_out, int *version_out)
{
    return enumerate_symbols(symbols, what, sequence, class_out, version_out);
}
