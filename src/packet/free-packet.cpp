// Freeing, copying and comparing packet records.
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>

namespace
{

// The MPI arrays hold an MPI or nothing in each place (the body of an
// unknown algorithm has a field of its own), so they are freed and copied
// place by place, whatever the registry says of the algorithm now.
void free_mpi_array(MPI *a, int cap)
{
    for (int i = 0; i < cap; i++) {
        mpi_free(a[i]);
        a[i] = MPI_NULL;
    }
}

void copy_mpi_array(MPI *d, MPI const *s, int cap)
{
    for (int i = 0; i < cap; i++)
        d[i] = mpi_dup(s[i]);
}

// 0 when the first n MPIs of both arrays are present and equal. A missing
// MPI (a record whose parse failed part way) never compares equal.
int compare_mpi_arrays(MPI const *a, MPI const *b, int n)
{
    for (int i = 0; i < n; i++) {
        if (!a[i] || !b[i]) return -1;
        if (mpi_cmp(a[i], b[i])) return -1;
    }
    return 0;
}

// Reads and discards the rest of a data packet's body. A short read means
// the end of data has been met (and taken): reading on would take the
// octets after it. False when a body of known length ended early.
bool drain_stream(iobuf *buf, uint32_t *len, int to_end)
{
    if (to_end || iobuf_in_block_mode(buf)) {
        iobuf_skip_rest(buf);
        return true;
    }
    uint8_t tmp[4096];
    while (*len) {
        size_t n = *len < sizeof tmp ? *len : sizeof tmp;
        int got = iobuf_read(buf, tmp, n);
        if (got < static_cast<int>(n)) {
            *len = 0;
            return false;
        }
        *len -= static_cast<uint32_t>(n);
    }
    return true;
}

} // namespace

int skip_packet_data(Packet *pkt)
{
    if (!pkt->pkt.generic) return 0;
    bool complete = true;
    switch (pkt->pkttype) {
    case PKT_COMPRESSED: {
        Compressed *c = pkt->pkt.compressed;
        if (c->buf && c->len) {
            uint32_t rest = c->len - 1;
            complete = drain_stream(c->buf, &rest, 0);
        } else if (c->buf) {
            drain_stream(c->buf, &c->len, 1);
        }
        c->buf = nullptr;
        break;
    }
    case PKT_ENCRYPTED:
        if (pkt->pkt.encrypted->buf)
            complete = drain_stream(pkt->pkt.encrypted->buf, &pkt->pkt.encrypted->len, 0);
        pkt->pkt.encrypted->buf = nullptr;
        break;
    case PKT_LITERAL: {
        Literal *pt = pkt->pkt.literal;
        if (pt->buf) complete = drain_stream(pt->buf, &pt->len, pt->to_end);
        pt->buf = nullptr;
        break;
    }
    default: break;
    }
    if (complete) return 0;
    log_error("premature eof while reading packet(%d)\n", pkt->pkttype);
    return VEKERR_INVALID_PACKET;
}

void free_packet(Packet *pkt)
{
    if (!pkt || !pkt->pkt.generic) return;
    if (settings.debug & DEBUG_MEMORY) log_debug("free_packet() type=%d\n", pkt->pkttype);

    switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC: {
        PubkeyEnc *enc = pkt->pkt.pubkey_enc;
        free_mpi_array(enc->data, MAX_ENC_MPIS);
        m_free(enc->opaque);
        m_free(enc);
        break;
    }
    case PKT_SIGNATURE:
        clear_signature_record(pkt->pkt.signature);
        m_free(pkt->pkt.signature);
        break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: free_secret_key_record(pkt->pkt.secret_key); break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: free_public_key_record(pkt->pkt.public_key); break;
    case PKT_COMPRESSED: {
        Compressed *c = pkt->pkt.compressed;
        // Data of known length ends with its packet (len counts the
        // algorithm octet, already read); otherwise it runs to the end of
        // its stream.
        if (c->buf && c->len) {
            uint32_t rest = c->len - 1;
            drain_stream(c->buf, &rest, 0);
        } else if (c->buf) {
            drain_stream(c->buf, &c->len, 1);
        }
        m_free(c);
        break;
    }
    case PKT_ENCRYPTED: {
        Encrypted *e = pkt->pkt.encrypted;
        if (e->buf) drain_stream(e->buf, &e->len, 0);
        m_free(e);
        break;
    }
    case PKT_LITERAL: {
        Literal *pt = pkt->pkt.literal;
        if (pt->buf) drain_stream(pt->buf, &pt->len, pt->to_end);
        m_free(pt);
        break;
    }
    default: m_free(pkt->pkt.generic); break;
    }
    pkt->pkt.generic = nullptr;
}

void clear_public_key_record(PublicKey *pk)
{
    free_mpi_array(pk->pkey, MAX_PKEY_MPIS);
    m_free(pk->opaque);
    pk->opaque = nullptr;
    m_free(pk->namehash);
    pk->namehash = nullptr;
}

void free_public_key_record(PublicKey *pk)
{
    clear_public_key_record(pk);
    m_free(pk);
}

void clear_secret_key_record(SecretKey *sk)
{
    free_mpi_array(sk->skey, MAX_SKEY_MPIS);
    m_free(sk->opaque);
    sk->opaque = nullptr;
    clear_public_key_record(&sk->pk);
}

void free_secret_key_record(SecretKey *sk)
{
    clear_secret_key_record(sk);
    m_free(sk);
}

void clear_signature_record(Signature *sig)
{
    free_mpi_array(sig->data, MAX_SIG_MPIS);
    m_free(sig->opaque);
    sig->opaque = nullptr;
    m_free(sig->hashed_data);
    sig->hashed_data = nullptr;
    m_free(sig->unhashed_data);
    sig->unhashed_data = nullptr;
}

void secret_key_mpis(const SecretKey *sk, MPI *all)
{
    int npkey = pubkey_count_pkey(sk->pk.pubkey_algo);
    int nskey = npkey ? pubkey_count_skey(sk->pk.pubkey_algo) : 0;
    for (int i = 0; i < MAX_SKEY_MPIS; i++)
        all[i] = i < npkey ? sk->pk.pkey[i] : i < nskey ? sk->skey[i] : MPI_NULL;
}

uint8_t *copy_opaque_data(const uint8_t *p)
{
    if (!p) return nullptr;
    size_t n = 2 + opaque_data_length(p);
    auto *d = static_cast<uint8_t *>(m_alloc(n));
    std::memcpy(d, p, n);
    return d;
}

PublicKey *copy_public_key_record(PublicKey *d, const PublicKey *s, const uint8_t *namehash)
{
    if (!d) d = static_cast<PublicKey *>(m_alloc(sizeof *d));
    *d = *s;
    if (!namehash) namehash = s->namehash;
    d->namehash = nullptr;
    if (namehash) {
        d->namehash = static_cast<uint8_t *>(m_alloc(20));
        std::memcpy(d->namehash, namehash, 20);
    }
    copy_mpi_array(d->pkey, s->pkey, MAX_PKEY_MPIS);
    d->opaque = copy_opaque_data(s->opaque);
    return d;
}

SecretKey *copy_secret_key_record(SecretKey *d, const SecretKey *s)
{
    if (!d) d = static_cast<SecretKey *>(m_alloc(sizeof *d));
    *d = *s;
    copy_public_key_record(&d->pk, &s->pk);
    copy_mpi_array(d->skey, s->skey, MAX_SKEY_MPIS);
    d->opaque = copy_opaque_data(s->opaque);
    return d;
}

Signature *copy_signature_record(Signature *d, const Signature *s)
{
    if (!d) d = static_cast<Signature *>(m_alloc(sizeof *d));
    *d = *s;
    copy_mpi_array(d->data, s->data, MAX_SIG_MPIS);
    d->opaque = copy_opaque_data(s->opaque);
    d->hashed_data = copy_opaque_data(s->hashed_data);
    d->unhashed_data = copy_opaque_data(s->unhashed_data);
    return d;
}

UserId *copy_user_id_record(UserId *d, const UserId *s)
{
    if (!d) d = static_cast<UserId *>(m_alloc(sizeof *s + static_cast<size_t>(s->len)));
    d->len = s->len;
    std::memcpy(d->name, s->name, static_cast<size_t>(s->len));
    return d;
}

// 0 when the creation times, the expiry of v2/v3 keys, the algorithms and
// the public MPIs agree. Unknown algorithms never compare equal.
int compare_public_keys(const PublicKey *a, const PublicKey *b)
{
    if (a->timestamp != b->timestamp) return -1;
    // The validity days tell apart v2/v3 validities capped to one expiredate.
    if (a->version < 4 && (a->expiredate != b->expiredate ||
                           key_validity_days(a->timestamp, a->expiredate, a->valid_days) !=
                               key_validity_days(b->timestamp, b->expiredate, b->valid_days)))
        return -1;
    if (a->pubkey_algo != b->pubkey_algo) return -1;
    int n = pubkey_count_pkey(b->pubkey_algo);
    if (!n) return -1;
    return compare_mpi_arrays(a->pkey, b->pkey, n);
}

int compare_signatures(const Signature *a, const Signature *b)
{
    if (a->keyid[0] != b->keyid[0] || a->keyid[1] != b->keyid[1]) return -1;
    if (a->pubkey_algo != b->pubkey_algo) return -1;
    int n = pubkey_count_sig(a->pubkey_algo);
    if (!n) return -1;
    return compare_mpi_arrays(a->data, b->data, n);
}

int compare_user_ids(const UserId *a, const UserId *b)
{
    if (a->len != b->len) return a->len - b->len;
    return std::memcmp(a->name, b->name, static_cast<size_t>(a->len));
}
