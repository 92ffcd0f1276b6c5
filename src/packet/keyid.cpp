// Key identifiers and other facts computed from keys: 64-bit key ids,
// fingerprints, key sizes, the dates shown in listings and the one-letter
// algorithm codes.
//
// A v4 fingerprint is SHA-1 over 0x99, a two-octet length and the public
// key packet body; v2/v3 keys use RIPEMD-160 over the same kind of input,
// except RSA keys, whose fingerprint is MD5 over the octets of n and e and
// whose key id is the low 64 bits of n.
#include "packet/packet.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstdio>
#include <cstring>

namespace
{

bool is_rsa(int algo)
{
    return algo >= 1 && algo <= 3;
}

bool old_rsa(const PublicKey *pk)
{
    return pk->version < 4 && is_rsa(pk->pubkey_algo);
}

void put_magnitude(md_handle md, MPI a)
{
    unsigned n = 0;
    unsigned char *p = mpi_to_bytes(a, &n, nullptr);
    md_write(md, p, n);
    m_free(p);
}

// The digest the fingerprint is taken from; the caller releases it.
md_handle fingerprint_digest(const PublicKey *pk)
{
    int npkey = pubkey_count_pkey(pk->pubkey_algo);
    MPI const *mpis = pk->pkey;
    if (old_rsa(pk)) {
        md_handle md = md_new(DIGEST_ALGO_MD5, 0);
        for (int i = 0; i < 2 && i < npkey; i++)
            if (mpis[i]) put_magnitude(md, mpis[i]);
        md_finish(md);
        return md;
    }

    int version = pk->version;
    md_handle md = md_new(version < 4 ? DIGEST_ALGO_RMD160 : DIGEST_ALGO_SHA1, 0);
    unsigned n = version < 4 ? 8 : 6;
    for (int i = 0; i < npkey; i++) {
        unsigned nb = 0;
        if (mpis[i]) {
            unsigned char *p = mpi_to_bytes(mpis[i], &nb, nullptr);
            m_free(p);
        }
        n += 2 + nb;
    }
    // A key of an algorithm we have no MPI counts for keeps the rest of its
    // body as it came: hashing it whole gives the fingerprint that every
    // other implementation computes for it.
    const uint8_t *opaque = npkey ? nullptr : pk->opaque;
    size_t opaque_len = opaque_data_length(opaque);
    n += static_cast<unsigned>(opaque_len);

    md_putbyte(md, 0x99);
    md_putbyte(md, static_cast<int>((n >> 8) & 0xff));
    md_putbyte(md, static_cast<int>(n & 0xff));
    md_putbyte(md, version < 4 ? 3 : 4);
    md_putbyte(md, static_cast<int>(pk->timestamp >> 24));
    md_putbyte(md, static_cast<int>((pk->timestamp >> 16) & 0xff));
    md_putbyte(md, static_cast<int>((pk->timestamp >> 8) & 0xff));
    md_putbyte(md, static_cast<int>(pk->timestamp & 0xff));
    if (version < 4) {
        unsigned days = key_validity_days(pk->timestamp, pk->expiredate, pk->valid_days);
        md_putbyte(md, static_cast<int>((days >> 8) & 0xff));
        md_putbyte(md, static_cast<int>(days & 0xff));
    }
    md_putbyte(md, pk->pubkey_algo);
    for (int i = 0; i < npkey; i++) {
        unsigned nbits = mpis[i] ? mpi_bit_count(mpis[i]) : 0;
        md_putbyte(md, static_cast<int>((nbits >> 8) & 0xff));
        md_putbyte(md, static_cast<int>(nbits & 0xff));
        if (mpis[i]) put_magnitude(md, mpis[i]);
    }
    if (opaque_len) md_write(md, opaque + 2, opaque_len);
    md_finish(md);
    return md;
}

// Octets 12 to 19 of a 20-octet digest, as two big-endian words.
void keyid_of_digest(const unsigned char *digest, uint32_t *keyid)
{
    keyid[0] = buffer_to_u32(digest + 12);
    keyid[1] = buffer_to_u32(digest + 16);
}

uint32_t compute_keyid(const PublicKey *pk, uint32_t *keyid)
{
    if (old_rsa(pk)) {
        if (pubkey_count_pkey(pk->pubkey_algo) && pk->pkey[0])
            return mpi_low_keyid(pk->pkey[0], keyid);
        keyid[0] = keyid[1] = 0;
        return 0;
    }
    md_handle md = fingerprint_digest(pk);
    keyid_of_digest(md_read(md, 0), keyid);
    md_release(md);
    return keyid[1];
}

} // namespace

uint8_t *fingerprint_of_public_key(PublicKey *pk, uint8_t *buf, size_t *ret_len)
{
    md_handle md = fingerprint_digest(pk);
    int algo = md_get_algo(md);
    int len = md_get_length(algo);
    if (len <= 0 || len > MAX_FINGERPRINT_LEN) BUG();
    if (!buf) buf = static_cast<uint8_t *>(m_alloc(static_cast<size_t>(len)));
    std::memcpy(buf, md_read(md, algo), static_cast<size_t>(len));
    *ret_len = static_cast<size_t>(len);
    md_release(md);
    return buf;
}

namespace
{

// The date in a buffer of the caller's, so that each function below keeps
// its own.
const char *format_date(char *buf, size_t size, uint32_t stamp)
{
    std::snprintf(buf, size, "%s", strtimestamp(stamp));
    return buf;
}

// Each date function has a buffer of its own, as its callers expect.
char pk_date_buf[40], sk_date_buf[40], sig_date_buf[40], pk_expiry_buf[40], sk_expiry_buf[40];

const char *format_expiry(char *buf, size_t size, uint32_t expiredate)
{
    if (!expiredate) {
        std::snprintf(buf, size, "%s", "never     ");
        return buf;
    }
    return format_date(buf, size, expiredate);
}

} // namespace

uint32_t keyid_of_public_key(PublicKey *pk, uint32_t *keyid)
{
    uint32_t dummy[2];
    if (!keyid) keyid = dummy;
    if (pk->keyid[0] || pk->keyid[1]) {
        keyid[0] = pk->keyid[0];
        keyid[1] = pk->keyid[1];
        return keyid[1];
    }
    uint32_t lowbits = compute_keyid(pk, keyid);
    pk->keyid[0] = keyid[0];
    pk->keyid[1] = keyid[1];
    return lowbits;
}

uint32_t keyid_of_signature(Signature *sig, uint32_t *keyid)
{
    if (keyid) {
        keyid[0] = sig->keyid[0];
        keyid[1] = sig->keyid[1];
    }
    return sig->keyid[1];
}

uint32_t key_expiry_of_days(uint32_t timestamp, unsigned days)
{
    if (!days) return 0;
    uint64_t date = uint64_t(timestamp) + uint64_t(days) * 86400;
    return date > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(date);
}

unsigned key_validity_days(uint32_t timestamp, uint32_t expiredate, unsigned valid_days)
{
    if (valid_days && key_expiry_of_days(timestamp, valid_days) == expiredate) return valid_days;
    return expiredate ? (expiredate - timestamp) / 86400 : 0;
}

unsigned nbits_of_public_key(PublicKey *pk)
{
    return pubkey_nbits(pk->pubkey_algo, pk->pkey);
}

const char *date_of_public_key(PublicKey *pk)
{
    return format_date(pk_date_buf, sizeof pk_date_buf, pk->timestamp);
}

const char *date_of_secret_key(SecretKey *sk)
{
    return format_date(sk_date_buf, sizeof sk_date_buf, sk->pk.timestamp);
}

const char *date_of_signature(Signature *sig)
{
    return format_date(sig_date_buf, sizeof sig_date_buf, sig->timestamp);
}

const char *expiry_of_public_key(PublicKey *pk)
{
    return format_expiry(pk_expiry_buf, sizeof pk_expiry_buf, pk->expiredate);
}

const char *expiry_of_secret_key(SecretKey *sk)
{
    return format_expiry(sk_expiry_buf, sizeof sk_expiry_buf, sk->pk.expiredate);
}

int pubkey_algo_letter(int algo)
{
    switch (algo) {
    case 1: return 'R';
    case 2: return 'r';
    case 3: return 's';
    case 16: return 'g';
    case 17: return 'D';
    case 20: return 'G';
    default: return '?';
    }
}
