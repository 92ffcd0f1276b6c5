// The cipher registry and the cipher handles with their modes.
#include "cipher/cipher.h"
#include "cipher/algo-table.h"
#include "cipher/blowfish.h"
#include "cipher/cast5.h"
#include "cipher/des.h"
#include "cipher/dynload.h"
#include "cipher/random.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <strings.h>

namespace
{

// A fixed table; the first entry without a name ends it, so at most
// TABLE_SIZE - 1 ciphers are registered.
constexpr int TABLE_SIZE = 10;

// A row is in use exactly when its name is set, and lookups stop at the first row without one, so
// rows must be filled without gaps. cipher_open copies the sizes and functions into the handle,
// which then no longer consults the table.
struct cipher_table_entry {
    const char *name;
    int algo;
    size_t blocksize;
    size_t keylen;
    size_t ctx_size;
    cipher_setkey_func setkey;
    cipher_block_func encrypt;
    cipher_block_func decrypt;
};

// Static storage starts zeroed, so the first lookup sees an empty table and triggers the filling.
cipher_table_entry cipher_table[TABLE_SIZE];

// Accepts every key and stores nothing, since DUMMY reserves no context bytes.
int dummy_setkey(void *, const unsigned char *, unsigned)
{
    return 0;
}

// DUMMY handles always copy, so these are never reached.
void dummy_encrypt_block(void *, unsigned char *, const unsigned char *)
{
    BUG();
}
void dummy_decrypt_block(void *, unsigned char *, const unsigned char *)
{
    BUG();
}

// The four ciphers of the list and DUMMY take rows 0 to 4. Row 9 has to stay nameless as the end
// mark, which leaves rows 5 to 8 for module ciphers.
void setup_cipher_table()
{
    struct builtin {
        int algo;
        cipher_info_func info;
    };
    static const builtin builtins[] = {
        {CIPHER_ALGO_BLOWFISH, blowfish_get_info},
        {CIPHER_ALGO_CAST5, cast5_get_info},
        {CIPHER_ALGO_3DES, des_get_info},
        {CIPHER_ALGO_BLOWFISH160, blowfish_get_info},
    };
    int i = 0;
    for (const builtin &b : builtins) {
        cipher_table_entry *e = &cipher_table[i++];
        e->algo = b.algo;
        e->name = b.info(b.algo, &e->keylen, &e->blocksize, &e->ctx_size, &e->setkey, &e->encrypt,
                         &e->decrypt);
        // A null name would end the table here and hide the rows after it. des_get_info returns
        // one when its self-test has failed.
        if (!e->name) BUG();
    }
    cipher_table_entry *e = &cipher_table[i++];
    e->algo = CIPHER_ALGO_DUMMY;
    e->name = "DUMMY";
    // The sizes must not be zero although nothing is encrypted: cipher_get_keylen and
    // cipher_get_blocksize treat zero as a bug, and cipher_setiv copies this many bytes.
    e->blocksize = 8;
    e->keylen = 128;
    e->ctx_size = 0;
    e->setkey = dummy_setkey;
    e->encrypt = dummy_encrypt_block;
    e->decrypt = dummy_decrypt_block;
    for (; i < TABLE_SIZE; i++)
        cipher_table[i] = cipher_table_entry{};
}

// A cipher of an extension module; refused when its information function
// does not know the number or its block size is neither 8 nor 16.
bool module_entry(cipher_table_entry *e, int algo, void *info)
{
    e->algo = algo;
    e->name = reinterpret_cast<cipher_info_func>(info)(
        algo, &e->keylen, &e->blocksize, &e->ctx_size, &e->setkey, &e->encrypt, &e->decrypt);
    if (!e->name) return false;
    // The registers iv and prev_iv in the handle hold 16 bytes, so a larger block would overrun
    // them. The entry is still a temporary here, and refusing it leaves the table unchanged.
    if (e->blocksize != 8 && e->blocksize != 16) {
        log_info("skipping cipher %d: unsupported blocksize\n", algo);
        return false;
    }
    return true;
}

// A module cannot replace a registered cipher: one offering number 3 is skipped because CAST5
// holds it.
void already_loaded(int algo)
{
    log_info("skipping cipher %d: already loaded\n", algo);
}
void loaded(int algo, const char *name)
{
    log_info("loaded cipher %d (%s)\n", algo, name);
}
void table_full()
{
    log_info("cipher table full; ignoring other extensions\n");
}

int load_extension_ciphers()
{
    static const algo_table_texts texts = {already_loaded, loaded, table_full};
    return algo_table_load_modules(cipher_table, enum_cipher_modules, module_entry, texts);
}

// The first call registers the built-ins, the second (once) the ciphers of
// the extension modules; returns whether the table may have grown.
int load_cipher_modules()
{
    // Shared by lookups by name and by number, so each step runs once whichever comes first.
    static algo_table_steps steps;
    return algo_table_next_step(&steps, setup_cipher_table, load_extension_ciphers);
}

// The entry of a cipher, loading the registry as far as needed; none if
// the cipher is unknown.
cipher_table_entry *find_cipher(int algo)
{
    // Looking up 4 in the empty table takes only the first step. An unknown number takes both, so
    // a miss can load the modules.
    return algo_table_find(cipher_table, load_cipher_modules,
                           [algo](const cipher_table_entry &e) { return e.algo == algo; });
}

// ECB over whole blocks of the cipher's size (8 bytes, or 16 for a module
// cipher), so that no block runs past the end of the buffers.
void do_ecb(cipher_block_func fn, cipher_handle c, unsigned char *out, const unsigned char *in,
            size_t nbytes, const char *caller)
{
    size_t b = c->blocksize;
    // With 8-byte blocks, 20 bytes leave a remainder of 4 and fail; zero bytes pass and do
    // nothing.
    if (nbytes % b)
        log_assert_failed(b == 16 ? "!(nbytes%16)" : "!(nbytes%8)", __FILE__, __LINE__, caller);
    for (size_t n = nbytes / b; n; n--, in += b, out += b)
        fn(c->ctx, out, in);
}

// CFB with `pending` key-stream bytes at the end of the register. In both
// directions the register collects the ciphertext.
void do_cfb_encrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes)
{
    // The last u bytes of iv are unused key stream, and the bytes before them are already
    // ciphertext. With 8-byte blocks and 5 pending, the next byte uses iv[3].
    size_t b = c->blocksize;
    size_t u = static_cast<size_t>(c->pending);
    unsigned char *iv = c->iv;

    // The request fits in the pending key stream, so the cipher is not run. With 5 pending, 2
    // bytes use iv[3] and iv[4] and leave 3; an empty request changes nothing.
    if (nbytes <= u) {
        for (unsigned char *p = iv + b - u, *end = p + nbytes; p < end; p++)
            *out++ = *p ^= *in++;
        c->pending = static_cast<int>(u - nbytes);
        return;
    }
    // Using up the rest makes the whole register ciphertext, which the next block encryption takes
    // as its input.
    if (u) {
        for (unsigned char *p = iv + b - u; p < iv + b; p++)
            *out++ = *p ^= *in++;
        nbytes -= u;
    }
    if (b == 8) {
        for (; nbytes >= 8; nbytes -= 8, in += 8, out += 8) {
            // The encryption overwrites iv in place, so the old register is saved first;
            // cipher_sync needs it to rebuild the last ciphertext block.
            std::memcpy(c->prev_iv, iv, 8);
            c->encrypt(c->ctx, iv, iv);
            uint64_t k, x;
            std::memcpy(&k, iv, 8);
            std::memcpy(&x, in, 8);
            k ^= x;
            std::memcpy(iv, &k, 8);
            std::memcpy(out, &k, 8);
        }
    } else {
        for (; nbytes >= b; nbytes -= b) {
            std::memcpy(c->prev_iv, iv, b);
            c->encrypt(c->ctx, iv, iv);
            for (size_t i = 0; i < b; i++)
                *out++ = iv[i] ^= *in++;
        }
    }
    // A partial block leaves key stream for the next call. Of 11 bytes with 8-byte blocks and
    // nothing pending, 3 remain here: iv[0] to iv[2] become ciphertext and pending becomes 5.
    if (nbytes) {
        std::memcpy(c->prev_iv, iv, b);
        c->encrypt(c->ctx, iv, iv);
        c->pending = static_cast<int>(b - nbytes);
        for (unsigned char *p = iv; nbytes; nbytes--)
            *out++ = *p++ ^= *in++;
    } else {
        c->pending = 0;
    }
}

// Follows the same steps as do_cfb_encrypt, but the ciphertext is now the input, so the register
// takes the input byte and not the result of the XOR.
void do_cfb_decrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes)
{
    size_t b = c->blocksize;
    size_t u = static_cast<size_t>(c->pending);
    unsigned char *iv = c->iv;

    if (nbytes <= u) {
        for (unsigned char *p = iv + b - u, *end = p + nbytes; p < end; p++) {
            // The ciphertext byte is held in t because writing the output would destroy it when
            // out and in are the same buffer.
            unsigned char t = *in++;
            *out++ = *p ^ t;
            *p = t;
        }
        c->pending = static_cast<int>(u - nbytes);
        return;
    }
    if (u) {
        for (unsigned char *p = iv + b - u; p < iv + b; p++) {
            unsigned char t = *in++;
            *out++ = *p ^ t;
            *p = t;
        }
        nbytes -= u;
    }
    if (b == 8) {
        for (; nbytes >= 8; nbytes -= 8, in += 8, out += 8) {
            std::memcpy(c->prev_iv, iv, 8);
            // CFB runs the block cipher forwards in both directions, since decryption needs the
            // same key stream; c->decrypt serves only ECB.
            c->encrypt(c->ctx, iv, iv);
            uint64_t k, x;
            std::memcpy(&k, iv, 8);
            std::memcpy(&x, in, 8);
            std::memcpy(iv, &x, 8);
            k ^= x;
            std::memcpy(out, &k, 8);
        }
    } else {
        for (; nbytes >= b; nbytes -= b) {
            std::memcpy(c->prev_iv, iv, b);
            c->encrypt(c->ctx, iv, iv);
            for (size_t i = 0; i < b; i++) {
                unsigned char t = *in++;
                *out++ = iv[i] ^ t;
                iv[i] = t;
            }
        }
    }
    if (nbytes) {
        std::memcpy(c->prev_iv, iv, b);
        c->encrypt(c->ctx, iv, iv);
        // Must be set before the loop, which counts nbytes down to zero.
        c->pending = static_cast<int>(b - nbytes);
        for (unsigned char *p = iv; nbytes; nbytes--, p++) {
            unsigned char t = *in++;
            *out++ = *p ^ t;
            *p = t;
        }
    } else {
        c->pending = 0;
    }
}

} // namespace

int cipher_name_to_id(const char *name)
{
    const cipher_table_entry *e =
        algo_table_find(cipher_table, load_cipher_modules,
                        [name](const cipher_table_entry &x) { return !strcasecmp(name, x.name); });
    return e ? e->algo : 0;
}

// The string is the registry's own pointer, not a copy, so the caller must not free it.
const char *cipher_id_to_name(int algo)
{
    const cipher_table_entry *e = find_cipher(algo);
    return e ? e->name : nullptr;
}

// Zero means the cipher is available, so the result reads the opposite way to a truth value.
int cipher_check_id(int algo)
{
    return find_cipher(algo) ? 0 : VEKERR_UNKNOWN_CIPHER_ALGO;
}

// The result is in bits while cipher_setkey passes on a length that 3DES checks in bytes: 192
// here, 24 there.
unsigned cipher_get_keylen(int algo)
{
    const cipher_table_entry *e = find_cipher(algo);
    if (!e) log_bug("cipher %d not found\n", algo);
    if (!e->keylen) log_bug("cipher %d w/o key length\n", algo);
    return static_cast<unsigned>(e->keylen);
}

unsigned cipher_get_blocksize(int algo)
{
    const cipher_table_entry *e = find_cipher(algo);
    if (!e) log_bug("cipher %d not found\n", algo);
    if (!e->blocksize) log_bug("cipher %d w/o blocksize\n", algo);
    return static_cast<unsigned>(e->blocksize);
}

cipher_handle cipher_open(int algo, int mode, int secure)
{
    fast_random_poll();
    const cipher_table_entry *e = find_cipher(algo);
    if (!e) log_fatal("cipher_open: algorithm %d not available\n", algo);

    // The context starts at ctx and runs past the record. With 8-byte pointers and sizes, ctx lies
    // at offset 96, so 3DES needs 96 + 768 = 864 bytes; DUMMY would get 96, less than the record's
    // 112, and is raised to that.
    size_t size = offsetof(cipher_handle_s, ctx) + e->ctx_size;
    if (size < sizeof(cipher_handle_s)) size = sizeof(cipher_handle_s);
    // Cleared memory means a zero feedback register and nothing pending, as after cipher_setiv
    // without an iv.
    cipher_handle c =
        static_cast<cipher_handle>(secure ? m_alloc_secure_clear(size) : m_alloc_clear(size));
    c->algo = algo;
    // DUMMY must be tested first: 110 is above 100, so MODE_AUTO_CFB would give it CFB and lead to
    // dummy_encrypt_block. Other modes are stored unchecked, and an invalid one is fatal at the
    // first encryption or decryption.
    if (algo == CIPHER_ALGO_DUMMY)
        c->mode = MODE_COPY;
    else if (mode == MODE_AUTO_CFB)
        c->mode = (algo == CIPHER_ALGO_BLOWFISH160 || algo >= 100) ? MODE_CFB : MODE_CFB_SYNC;
    else
        c->mode = mode;
    c->blocksize = e->blocksize;
    c->setkey = e->setkey;
    c->encrypt = e->encrypt;
    c->decrypt = e->decrypt;
    c->size = size;
    return c;
}

void cipher_close(cipher_handle c)
{
    if (!c) return;
    // The key schedule must not outlive the handle, whatever memory it is in.
    volatile unsigned char *p = reinterpret_cast<unsigned char *>(c);
    // The size is read into n beforehand because the loop wipes c->size too.
    for (size_t n = c->size; n; n--)
        *p++ = 0;
    m_free(c);
}

// An error does not always mean that no key was set: 3DES stores the schedule before it reports a
// weak key. The feedback register and pending count stay as they were.
int cipher_setkey(cipher_handle c, const unsigned char *key, unsigned keylen)
{
    return c->setkey(c->ctx, key, keylen);
}

void cipher_setiv(cipher_handle c, const unsigned char *iv)
{
    if (iv)
        std::memcpy(c->iv, iv, c->blocksize);
    else
        std::memset(c->iv, 0, c->blocksize);
    // The new register holds no key stream, so the next byte starts with a block encryption. That
    // also refreshes prev_iv, which therefore needs no reset.
    c->pending = 0;
}

// CFB data may be split over calls at any byte, as the handle carries the position; ECB needs
// whole blocks in each call.
void cipher_encrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes)
{
    switch (c->mode) {
    case MODE_ECB: do_ecb(c->encrypt, c, out, in, nbytes, __func__); break;
    case MODE_CFB:
    case MODE_CFB_SYNC: do_cfb_encrypt(c, out, in, nbytes); break;
    case MODE_COPY:
        if (out != in) std::memmove(out, in, nbytes);
        break;
    default: log_fatal("cipher_encrypt: invalid mode %d\n", c->mode);
    }
}

void cipher_decrypt(cipher_handle c, unsigned char *out, const unsigned char *in, size_t nbytes)
{
    switch (c->mode) {
    case MODE_ECB: do_ecb(c->decrypt, c, out, in, nbytes, __func__); break;
    case MODE_CFB:
    case MODE_CFB_SYNC: do_cfb_decrypt(c, out, in, nbytes); break;
    case MODE_COPY:
        if (out != in) std::memmove(out, in, nbytes);
        break;
    default: log_fatal("cipher_decrypt: invalid mode %d\n", c->mode);
    }
}

void cipher_sync(cipher_handle c)
{
    if (c->mode != MODE_CFB_SYNC || !c->pending) return;
    size_t b = c->blocksize, u = static_cast<size_t>(c->pending);
    // With 8-byte blocks and 5 pending, iv[0] to iv[2] hold the newest ciphertext and move to the
    // end; prev_iv[3] to prev_iv[7], the five bytes before them, then fill the front. The move
    // must come first, or the copy would overwrite them, and its ranges can overlap when fewer
    // bytes are pending.
    std::memmove(c->iv + u, c->iv, b - u);
    std::memcpy(c->iv, c->prev_iv + b - u, u);
    c->pending = 0;
}
