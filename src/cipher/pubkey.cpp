// The public-key registry: a fixed table of algorithm descriptors filled
// from the built-in algorithms and then, once, from the extension modules.
#include "cipher/pubkey.h"
#include "cipher/algo-table.h"
#include "cipher/dsa.h"
#include "cipher/dynload.h"
#include "cipher/elgamal.h"
#include "util/errors.h"
#include "util/settings.h"

#include <strings.h>

// Maps algorithm numbers and names to table entries that hold MPI counts, usage bits and operation
// pointers, and sends public-key operations through them. The table fills on demand: a lookup
// hands load_pubkey_modules to the search, whose first step registers the built-ins and whose
// second asks the extension modules. fill_placeholders leaves no null operation pointer in a
// registered entry, so the wrappers call through it without a test. Except for generation, which
// has no input MPIs, the wrappers check the MPIs against the entry's counts before the algorithm
// sees them.
int cipher_debug_mode;

namespace
{

// The first entry without a name ends the table, so at most TABLE_SIZE - 1
// algorithms are registered.
constexpr int TABLE_SIZE = 10;

// One registered algorithm; a null name marks a free slot. The counts stand as nenc, then nsig,
// the order in which ask_info passes them. All are plain ints, so a swapped pair would still
// compile.
struct pubkey_table_entry {
    const char *name;
    int algo;
    int npkey;
    int nskey;
    int nenc;
    int nsig;
    int use;
    // Null here means that the information function did not supply the operation;
    // fill_placeholders replaces such nulls before the entry is used.
    pubkey_generate_func generate;
    pubkey_check_secret_key_func check_secret_key;
    pubkey_encrypt_func encrypt;
    pubkey_decrypt_func decrypt;
    pubkey_sign_func sign;
    pubkey_verify_func verify;
    pubkey_get_nbits_func get_nbits;
};

// Static storage starts zeroed, so before the first load slot 0 has no name and the table reads as
// empty.
pubkey_table_entry pubkey_table[TABLE_SIZE];

// Placeholders for the operations an algorithm does not have. Reaching one
// means a caller skipped its usage check: an internal error.
int dummy_generate(int algo, unsigned, MPI *, MPI **)
{
    // No return follows, so log_bug must not come back; the same holds for the other placeholders.
    log_bug("no generate() for %d\n", algo);
}
int dummy_check_secret_key(int algo, MPI *)
{
    log_bug("no check_secret_key() for %d\n", algo);
}
int dummy_encrypt(int algo, MPI *, MPI, MPI *)
{
    log_bug("no encrypt() for %d\n", algo);
}
int dummy_decrypt(int algo, MPI *, MPI *, MPI *)
{
    log_bug("no decrypt() for %d\n", algo);
}
int dummy_sign(int algo, MPI *, MPI, MPI *)
{
    log_bug("no sign() for %d\n", algo);
}
int dummy_verify(int algo, MPI, MPI *, MPI *, int (*)(void *, MPI), void *)
{
    log_bug("no verify() for %d\n", algo);
}
unsigned dummy_get_nbits(int algo, MPI *)
{
    log_bug("no get_nbits() for %d\n", algo);
}

// Replaces only null pointers, so it has to run after ask_info, which resets the entry and would
// wipe the placeholders again.
void fill_placeholders(pubkey_table_entry *e)
{
    if (!e->generate) e->generate = dummy_generate;
    if (!e->check_secret_key) e->check_secret_key = dummy_check_secret_key;
    if (!e->encrypt) e->encrypt = dummy_encrypt;
    if (!e->decrypt) e->decrypt = dummy_decrypt;
    if (!e->sign) e->sign = dummy_sign;
    if (!e->verify) e->verify = dummy_verify;
    if (!e->get_nbits) e->get_nbits = dummy_get_nbits;
}

// Asks an information function about `algo`; the entry keeps the answer.
const char *ask_info(pubkey_info_func info, int algo, pubkey_table_entry *e)
{
    *e = pubkey_table_entry{};
    // The information function gets the number by value and does not hand it back, so it is stored
    // here for find_pubkey to compare. The reset before it keeps operations the function leaves
    // alone at null.
    e->algo = algo;
    e->name =
        info(algo, &e->npkey, &e->nskey, &e->nenc, &e->nsig, &e->use, &e->generate,
             &e->check_secret_key, &e->encrypt, &e->decrypt, &e->sign, &e->verify, &e->get_nbits);
    // A null name means the number was refused, and the slot then still reads as the end of the
    // table.
    return e->name;
}

void setup_pubkey_table()
{
    struct builtin {
        int algo;
        pubkey_info_func info;
    };
    // ElGamal appears twice because an entry carries a single number; the same information
    // function is asked once for each.
    static const builtin builtins[] = {
        {PUBKEY_ALGO_ELGAMAL, elg_get_info},
        {PUBKEY_ALGO_ELGAMAL_E, elg_get_info},
        {PUBKEY_ALGO_DSA, dsa_get_info},
    };
    int i = 0;
    for (const builtin &b : builtins) {
        pubkey_table_entry *e = &pubkey_table[i++];
        // A built-in that does not know its own number is an internal error, unlike a module,
        // which is merely refused.
        if (!ask_info(b.info, b.algo, e)) BUG();
        fill_placeholders(e);
    }
    // With three built-ins i is 3 here, so slots 3 to 9 are cleared and slot 3 ends the table.
    for (; i < TABLE_SIZE; i++)
        pubkey_table[i] = pubkey_table_entry{};
}

// An algorithm of an extension module, with placeholders for the operations
// it lacks; refused when its information function does not know the number.
bool module_entry(pubkey_table_entry *e, int algo, void *info)
{
    // The module hands over its function as an untyped pointer. Nothing checks the signature, so
    // it must match pubkey_info_func exactly.
    if (!ask_info(reinterpret_cast<pubkey_info_func>(info), algo, e)) return false;
    fill_placeholders(e);
    return true;
}

void already_loaded(int algo)
{
    log_info("skipping pubkey %d: already loaded\n", algo);
}
void loaded(int algo, const char *name)
{
    log_info("loaded pubkey %d (%s)\n", algo, name);
}
void table_full()
{
    log_info("pubkey table full; ignoring other extensions\n");
}

int load_extension_pubkeys()
{
    // Filled by position: the order must stay already loaded, loaded, table full.
    static const algo_table_texts texts = {already_loaded, loaded, table_full};
    return algo_table_load_modules(pubkey_table, enum_pubkey_modules, module_entry, texts);
}

// The first call registers the built-ins, the second (once) the algorithms
// of the extension modules; returns whether the table may have grown.
int load_pubkey_modules()
{
    // Static, so the progress lasts between calls and is shared by the lookups by number and by
    // name.
    static algo_table_steps steps;
    return algo_table_next_step(&steps, setup_pubkey_table, load_extension_pubkeys);
}

// The entry of an algorithm, loading the registry as far as needed; none if
// the algorithm is unknown.
const pubkey_table_entry *find_pubkey(int algo)
{
    return algo_table_find(pubkey_table, load_pubkey_modules,
                           [algo](const pubkey_table_entry &e) { return e.algo == algo; });
}

bool is_rsa(int algo)
{
    return algo == PUBKEY_ALGO_RSA || algo == PUBKEY_ALGO_RSA_E || algo == PUBKEY_ALGO_RSA_S;
}

// Whether the first n MPIs of `a` are numbers an algorithm can compute with:
// present, and neither an opaque byte block nor a still enciphered value.
bool usable_mpis(MPI *a, int n)
{
    // With n 0 a null array passes and nothing is read. An entry with nenc 0 therefore gets
    // through the data check in pubkey_decrypt and reaches its decrypt pointer.
    if (n && !a) return false;
    for (int i = 0; i < n; i++)
        if (!a[i] || (a[i]->flags & (MPI_FLAG_OPAQUE | MPI_FLAG_PROTECTED))) return false;
    return true;
}

void dump_mpis(const char *label, MPI *a, int n)
{
    for (int i = 0; i < n; i++)
        log_mpidump(label, a[i]);
}

} // namespace

int pubkey_name_to_id(const char *name)
{
    if (!name) return 0;
    // x.name goes to strcasecmp untested, so the search has to stop at the first nameless entry.
    const pubkey_table_entry *e =
        algo_table_find(pubkey_table, load_pubkey_modules,
                        [name](const pubkey_table_entry &x) { return !strcasecmp(x.name, name); });
    return e ? e->algo : 0;
}

const char *pubkey_id_to_name(int algo)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    return e ? e->name : nullptr;
}

int pubkey_check_usage(int algo, unsigned usage)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // The two bits are tested separately: asking for both from a sign-only algorithm passes this
    // test and fails the next. Usage 0 skips both.
    if ((usage & PUBKEY_USAGE_SIG) && !(e->use & PUBKEY_USAGE_SIG))
        return VEKERR_UNUSABLE_PUBKEY_ALGO;
    if ((usage & PUBKEY_USAGE_ENC) && !(e->use & PUBKEY_USAGE_ENC))
        return VEKERR_UNUSABLE_PUBKEY_ALGO;
    return 0;
}

int pubkey_count_pkey(int algo)
{
    // The table is asked first, so an extension that registers an RSA number supplies its own
    // count; the fixed answer is only a fallback. The other three counts work the same way.
    if (const pubkey_table_entry *e = find_pubkey(algo)) return e->npkey;
    return is_rsa(algo) ? 2 : 0;
}

int pubkey_count_skey(int algo)
{
    if (const pubkey_table_entry *e = find_pubkey(algo)) return e->nskey;
    return is_rsa(algo) ? 6 : 0;
}

int pubkey_count_sig(int algo)
{
    if (const pubkey_table_entry *e = find_pubkey(algo)) return e->nsig;
    return is_rsa(algo) ? 1 : 0;
}

int pubkey_count_enc(int algo)
{
    if (const pubkey_table_entry *e = find_pubkey(algo)) return e->nenc;
    return is_rsa(algo) ? 1 : 0;
}

unsigned pubkey_nbits(int algo, MPI *pkey)
{
    if (const pubkey_table_entry *e = find_pubkey(algo)) {
        if (!usable_mpis(pkey, e->npkey)) return 0;
        return e->get_nbits(algo, pkey);
    }
    // Only pkey[0] is read, so only that one must be usable, although an RSA public key has two
    // MPIs.
    if (is_rsa(algo) && usable_mpis(pkey, 1)) return mpi_bit_count(pkey[0]);
    return 0;
}

int pubkey_generate(int algo, unsigned nbits, MPI *skey, MPI **retfactors)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    return e->generate(algo, nbits, skey, retfactors);
}

int pubkey_check_secret_key(int algo, MPI *skey)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // A secret key with parts still enciphered fails here, so it must be unprotected first.
    if (!usable_mpis(skey, e->nskey)) return VEKERR_BAD_SECRET_KEY;
    return e->check_secret_key(algo, skey);
}

int pubkey_encrypt(int algo, MPI *result, MPI data, MPI *pkey)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    // Tracing comes before the checks so that refused calls show up too; the key is dumped only
    // when its MPIs are usable.
    if (cipher_debug_mode) {
        log_debug("pubkey_encrypt: algo=%d\n", algo);
        if (e && usable_mpis(pkey, e->npkey)) dump_mpis("  pkey:", pkey, e->npkey);
        log_mpidump("  data:", data);
    }
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // &data lets the single MPI be checked as an array of one.
    if (!usable_mpis(pkey, e->npkey) || !usable_mpis(&data, 1)) return VEKERR_BAD_MPI;
    int rc = e->encrypt(algo, result, data, pkey);
    // The result is dumped only on success, when the algorithm has filled it.
    if (!rc && cipher_debug_mode) dump_mpis("  encr:", result, e->nenc);
    return rc;
}

int pubkey_decrypt(int algo, MPI *result, MPI *data, MPI *skey)
{
    // The result is cleared before any check, so the early error returns leave the caller a null
    // MPI instead of an old value.
    const pubkey_table_entry *e = find_pubkey(algo);
    *result = MPI_NULL;
    if (cipher_debug_mode) {
        log_debug("pubkey_decrypt: algo=%d\n", algo);
        if (e && usable_mpis(skey, e->nskey)) dump_mpis("  skey:", skey, e->nskey);
        if (e && usable_mpis(data, e->nenc)) dump_mpis("  data:", data, e->nenc);
    }
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // nskey covers the public MPIs as well, so the whole secret key must be usable, not just its
    // secret part.
    if (!usable_mpis(skey, e->nskey) || !usable_mpis(data, e->nenc)) return VEKERR_BAD_MPI;
    int rc = e->decrypt(algo, result, data, skey);
    if (!rc && cipher_debug_mode) log_mpidump(" plain:", *result);
    return rc;
}

int pubkey_sign(int algo, MPI *result, MPI data, MPI *skey)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    if (cipher_debug_mode) {
        log_debug("pubkey_sign: algo=%d\n", algo);
        if (e && usable_mpis(skey, e->nskey)) dump_mpis("  skey:", skey, e->nskey);
        log_mpidump("  data:", data);
    }
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    if (!usable_mpis(skey, e->nskey) || !usable_mpis(&data, 1)) return VEKERR_BAD_MPI;
    int rc = e->sign(algo, result, data, skey);
    if (!rc && cipher_debug_mode) dump_mpis("   sig:", result, e->nsig);
    return rc;
}

int pubkey_verify(int algo, MPI hash, MPI *data, MPI *pkey, int (*cmp)(void *, MPI), void *cmp_arg)
{
    const pubkey_table_entry *e = find_pubkey(algo);
    if (!e) return VEKERR_UNKNOWN_PUBKEY_ALGO;
    // An unusable hash, key or signature MPI counts as a bad signature, so callers need no
    // separate case for malformed input.
    if (!usable_mpis(pkey, e->npkey) || !usable_mpis(data, e->nsig) || !usable_mpis(&hash, 1))
        return VEKERR_BAD_SIGNATURE;
    return e->verify(algo, hash, data, pkey, cmp, cmp_arg);
}
