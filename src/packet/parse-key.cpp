// Body parser of public and secret keys and subkeys.
#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "packet/parse-internal.h"
#include "util/errors.h"
#include "util/memory.h"

namespace
{

int too_short(int pkttype)
{
    log_error("packet(%d) too short\n", pkttype);
    return VEKERR_INVALID_PACKET;
}

// The protection of a secret key, from its protection octet on. 0, or
// "invalid packet".
int parse_protection(pkt_body *b, SecretKey *sk, int usage, int pkttype)
{
    sk->protect.usage = static_cast<uint8_t>(usage);
    b->secret_read = SK_READ_USAGE;
    if (!usage) {
        sk->is_protected = 0;
        sk->protect.algo = 0;
        return 0;
    }
    sk->is_protected = 1;
    sk->protect.s2k.count = 0;
    if (usage == 255 || usage == 254) {
        // S2K form; 254 ends the encrypted part with a SHA-1 hash of the
        // MPIs instead of a checksum, which matters only when unprotecting.
        if (b->len < 3) return too_short(pkttype);
        sk->protect.algo = static_cast<uint8_t>(body_get(b));
        sk->protect.s2k.mode = static_cast<uint8_t>(body_get(b));
        sk->protect.s2k.hash_algo = static_cast<uint8_t>(body_get(b));
        S2k *s2k = &sk->protect.s2k;
        b->secret_read = SK_READ_S2K;
        switch (s2k->mode) {
        case 1:
        case 3:
            for (int i = 0; i < 8 && b->len; i++)
                s2k->salt[i] = static_cast<uint8_t>(body_get(b));
            break;
        case 0: break;
        default: log_error("unknown S2K %d\n", s2k->mode); return VEKERR_INVALID_PACKET;
        }
        if (s2k->mode == 3) {
            if (!b->len) return too_short(pkttype);
            s2k->count = static_cast<uint32_t>(body_get(b));
            b->secret_read = SK_READ_COUNT;
        }
    } else {
        // Old style: the octet is the cipher, the key comes from a plain
        // hash of the passphrase.
        sk->protect.algo = static_cast<uint8_t>(usage);
        sk->protect.s2k.mode = 0;
        sk->protect.s2k.hash_algo = (usage == 42 && sk->pk.pubkey_algo == 16) ? 3 : 1;
    }
    if (b->len < 8) return too_short(pkttype);
    for (int i = 0; i < 8 && b->len; i++)
        sk->protect.iv[i] = static_cast<uint8_t>(body_get(b));
    b->secret_read = SK_READ_IV;
    return 0;
}

// The rest of the body as one opaque MPI: the encrypted secret part of a
// protected version 4 key.
int read_encrypted_part(pkt_body *b, SecretKey *sk, int npkey, int pkttype)
{
    if (!b->bounded) {
        log_error("read_rest: can't store stream data\n");
        return VEKERR_INVALID_PACKET;
    }
    // The length is noted first because body_read_all counts b->len down as it reads. A smaller n
    // means the input ended early, and a shortened secret part must not be stored as if it were
    // whole.
    size_t want = static_cast<size_t>(b->len), n;
    uint8_t *p = body_read_all(b, 0, &n);
    if (n != want) {
        log_error("packet(%d) too short\n", pkttype);
        m_free(p);
        return VEKERR_INVALID_PACKET;
    }
    // The blob takes the first slot after the public values and the later slots stay null. With
    // npkey 2, skey[2] holds everything and skey[3] onwards is empty. Any checksum or hash is
    // inside the blob, so csum stays 0.
    sk->skey[npkey] = mpi_make_opaque(MPI_NULL, p, static_cast<unsigned>(n));
    return 0;
}

} // namespace

int parse_key(pkt_body *b, int pkttype, int hdrlen, int new_ctb, Packet *packet)
{
    bool secret = pkttype == PKT_SECRET_KEY || pkttype == PKT_SECRET_SUBKEY;
    // A secret key is read as its public part, then the secret one.
    PublicKey *pk;
    SecretKey *sk = nullptr;
    if (secret) {
        packet->pkt.secret_key = sk = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
        pk = &sk->pk;
    } else {
        packet->pkt.public_key = pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    }

    // Until the fixed fields are read the record holds no key.
    pk->unreadable = 1;
    int version = body_get(b);
    if (pkttype == PKT_PUBLIC_SUBKEY && version == '#') {
        // An RFC 1991 comment packet hides behind type 14 with a '#' first
        // octet: the rest of the body is its text, for the listing.
        b->rfc1991_comment = 1;
        return 0;
    }
    if (version != 2 && version != 3 && version != 4) {
        log_error("packet(%d) with unknown version %d\n", pkttype, version);
        return 0;
    }
    if (b->len < 11) {
        log_error("packet(%d) too short\n", pkttype);
        return 0;
    }
    uint32_t timestamp = body_get32(b);
    unsigned valid_days = version < 4 ? body_get16(b) : 0;
    int algorithm = body_get(b);
    if (algorithm == -1) b->cut_field = CUT_KEY_ALGO;
    uint32_t expiredate = key_expiry_of_days(timestamp, valid_days);

    int npkey = pubkey_count_pkey(algorithm);
    pk->unreadable = 0;
    pk->timestamp = timestamp;
    pk->expiredate = expiredate;
    pk->valid_days = static_cast<uint16_t>(valid_days);
    pk->hdrbytes = static_cast<uint8_t>(hdrlen);
    pk->new_ctb = static_cast<uint8_t>(new_ctb);
    pk->version = static_cast<uint8_t>(version);
    pk->pubkey_algo = static_cast<uint8_t>(algorithm);
    pk->pubkey_usage = 0;
    pk->keyid[0] = pk->keyid[1] = 0;
    if (secret) sk->is_primary = pkttype == PKT_SECRET_KEY;

    if (!npkey) {
        warn_unknown_pubkey_algo(algorithm);
        // A body that cannot be kept whole makes no record: written back
        // it would lose the key. The body of a secret key mixes public and
        // secret parts, so it stays with the secret part.
        uint8_t **slot = secret ? &sk->opaque : &pk->opaque;
        *slot = body_read_rest(b, pkttype);
        return *slot ? 0 : VEKERR_INVALID_PACKET;
    }
    if (npkey > MAX_PKEY_MPIS) BUG();

    for (int i = 0; i < npkey; i++) {
        pk->pkey[i] = body_read_mpi(b, 0);
        if (!pk->pkey[i]) return VEKERR_INVALID_PACKET;
    }
    if (!secret) return 0;

    int nskey = pubkey_count_skey(algorithm);
    if (nskey <= npkey || nskey > MAX_SKEY_MPIS) BUG();
    if (!b->len) {
        log_error("packet(%d) too short\n", pkttype);
        return VEKERR_INVALID_PACKET;
    }
    int usage = body_get(b);
    if (usage == -1) b->cut_field = CUT_PROTECTION;
    int rc = parse_protection(b, sk, usage, pkttype);
    if (rc) return rc;

    if (sk->is_protected && version == 4) return read_encrypted_part(b, sk, npkey, pkttype);
    for (int i = npkey; i < nskey; i++) {
        // Clear secret values live in secure memory; enciphered ones are
        // marked protected.
        sk->skey[i] = body_read_mpi(b, !sk->is_protected);
        if (!sk->skey[i]) return VEKERR_INVALID_PACKET;
        if (sk->is_protected) sk->skey[i]->flags |= MPI_FLAG_PROTECTED;
    }
    if (b->len < 2) {
        log_error("packet(%d) too short\n", pkttype);
        return VEKERR_INVALID_PACKET;
    }
    sk->csum = static_cast<uint16_t>(body_get16(b));
    // A checksum the input ended in was not read: it is not listed (the
    // packet is reported as cut short).
    if (!b->ended) b->secret_read = SK_READ_CSUM;
    return 0;
}
