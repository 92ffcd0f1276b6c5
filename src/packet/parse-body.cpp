// Body parsers of the packet types other than keys and signatures.
#include "cipher/pubkey.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "packet/parse-internal.h"
#include "util/errors.h"
#include "util/memory.h"

int parse_pubkeyenc(pkt_body *b, int pkttype, Packet *packet)
{
    auto *k = static_cast<PubkeyEnc *>(m_alloc_clear(sizeof(PubkeyEnc)));
    packet->pkt.pubkey_enc = k;
    k->unreadable = 1;
    if (b->len < 12) {
        log_error("packet(%d) too short\n", pkttype);
        return 0;
    }
    k->version = static_cast<uint8_t>(body_get(b));
    if (k->version != 2 && k->version != 3) {
        log_error("packet(%d) with unknown version %d\n", pkttype, k->version);
        return 0;
    }
    k->unreadable = 0;
    k->keyid[0] = body_get32(b);
    k->keyid[1] = body_get32(b);
    k->pubkey_algo = static_cast<uint8_t>(body_get(b));
    k->hide_keyid = 0;

    int ndata = pubkey_count_enc(k->pubkey_algo);
    if (!ndata) {
        // The encrypted data is not kept; the worker discards it.
        warn_unknown_pubkey_algo(k->pubkey_algo);
        return 0;
    }
    return body_read_data_mpis(b, k->data, ndata < MAX_ENC_MPIS ? ndata : MAX_ENC_MPIS);
}

int parse_symkeyenc(pkt_body *b, int pkttype, Packet *packet)
{
    // An unreadable record stands in while the packet is rejected, so that
    // a caller never gets success with an empty packet.
    packet->pkt.symkey_enc = static_cast<SymkeyEnc *>(m_alloc_clear(sizeof(SymkeyEnc)));
    packet->pkt.symkey_enc->unreadable = 1;
    if (b->len < 4) {
        log_error("packet(%d) too short\n", pkttype);
        return 0;
    }
    int version = body_get(b);
    if (version != 4) {
        log_error("packet(%d) with unknown version %d\n", pkttype, version);
        return 0;
    }
    if (b->len > 200) { // no well-formed packet of this type is that large
        log_error("packet(%d) too large\n", pkttype);
        return 0;
    }
    int cipher_algo = body_get(b);
    int s2kmode = body_get(b);
    int hash_algo = body_get(b);
    if (hash_algo == -1) b->cut_field = CUT_SYMKEY_HASH;
    unsigned long minlen;
    switch (s2kmode) {
    case 0: minlen = 0; break;
    case 1: minlen = 8; break;
    case 3: minlen = 9; break;
    default: log_error("unknown S2K %d\n", s2kmode); return 0;
    }
    if (minlen > b->len) {
        log_error("packet with S2K %d too short\n", s2kmode);
        return 0;
    }
    auto seskeylen = static_cast<size_t>(b->len - minlen);
    m_free(packet->pkt.symkey_enc);
    auto *k = static_cast<SymkeyEnc *>(m_alloc_clear(sizeof(SymkeyEnc) + seskeylen));
    packet->pkt.symkey_enc = k;
    k->version = static_cast<uint8_t>(version);
    k->cipher_algo = static_cast<uint8_t>(cipher_algo);
    k->s2k.mode = static_cast<uint8_t>(s2kmode);
    k->s2k.hash_algo = static_cast<uint8_t>(hash_algo);
    if (s2kmode == 1 || s2kmode == 3)
        for (int i = 0; i < 8; i++)
            k->s2k.salt[i] = static_cast<uint8_t>(body_get(b));
    if (s2kmode == 3) k->s2k.count = static_cast<uint32_t>(body_get(b));
    k->seskeylen = static_cast<uint8_t>(seskeylen);
    body_read(b, k->seskey, seskeylen);
    return 0;
}

int parse_onepass_sig(pkt_body *b, int pkttype, OnepassSig *ops)
{
    ops->unreadable = 1;
    if (b->len < 13) {
        log_error("packet(%d) too short\n", pkttype);
        return 0;
    }
    int version = body_get(b);
    if (version != 3) {
        log_error("onepass_sig with unknown version %d\n", version);
        return 0;
    }
    ops->unreadable = 0;
    ops->version = static_cast<uint8_t>(version);
    ops->sig_class = static_cast<uint8_t>(body_get(b));
    ops->digest_algo = static_cast<uint8_t>(body_get(b));
    ops->pubkey_algo = static_cast<uint8_t>(body_get(b));
    ops->keyid[0] = body_get32(b);
    ops->keyid[1] = body_get32(b);
    ops->last = static_cast<uint8_t>(body_get(b));
    return 0;
}

namespace
{

// The body of a user id or comment, all of it text, in the tail of a new
// record of `head` octets; *n receives the number of octets. 0, or
// "invalid packet" when the input ended before the octets the header
// promised.
int read_text_body(pkt_body *b, int pkttype, size_t head, void **rec, size_t *n)
{
    bool complete = b->bounded;
    size_t want = static_cast<size_t>(b->len);
    *rec = body_read_all(b, head, n);
    if (complete && *n != want) {
        log_error("packet(%d) too short\n", pkttype);
        return VEKERR_INVALID_PACKET;
    }
    return 0;
}

} // namespace

int parse_user_id(pkt_body *b, int pkttype, Packet *packet)
{
    size_t n;
    int rc = read_text_body(b, pkttype, sizeof(UserId), &packet->pkt.generic, &n);
    UserId *uid = packet->pkt.user_id;
    uid->len = static_cast<int>(n);
    return rc;
}

int parse_comment(pkt_body *b, int pkttype, Packet *packet)
{
    size_t n;
    int rc = read_text_body(b, pkttype, sizeof(Comment), &packet->pkt.generic, &n);
    Comment *com = packet->pkt.comment;
    com->len = static_cast<int>(n);
    return rc;
}

int parse_literal(pkt_body *b, int pkttype, Packet *packet, int new_ctb)
{
    if (b->bounded && b->len < 6) {
        log_error("packet(%d) too short (%lu)\n", pkttype, b->len);
        body_skip_rest(b);
        return VEKERR_INVALID_PACKET;
    }
    int mode = body_get(b);
    int namelen = body_get(b);
    if (namelen < 0) namelen = 0;
    auto *pt = static_cast<Literal *>(m_alloc(sizeof(Literal) + static_cast<size_t>(namelen)));
    packet->pkt.literal = pt;
    pt->new_ctb = static_cast<uint8_t>(new_ctb);
    pt->to_end = !b->bounded;
    pt->mode = mode;
    int i = 0;
    if (b->bounded) {
        // The time stamp must still fit after the name.
        for (; b->len > 4 && i < namelen; i++)
            pt->name[i] = static_cast<char>(body_get(b));
    } else {
        for (int c; i < namelen && (c = body_get(b)) != -1; i++)
            pt->name[i] = static_cast<char>(c);
    }
    pt->namelen = i;
    pt->timestamp = body_get32(b);
    if (b->ended) {
        // The input ended inside the header fields: there is no data.
        log_error("packet(%d) too short (%lu)\n", pkttype, b->len);
        m_free(pt);
        packet->pkt.literal = nullptr;
        return VEKERR_INVALID_PACKET;
    }
    pt->len = static_cast<uint32_t>(b->len);
    pt->buf = b->inp;
    return 0;
}

int parse_compressed(pkt_body *b, Packet *packet, int new_ctb)
{
    auto *zd = static_cast<Compressed *>(m_alloc(sizeof(Compressed)));
    packet->pkt.compressed = zd;
    // A known length lets the data be passed over when nobody inflates it,
    // without taking the packets that follow.
    zd->len = b->bounded ? static_cast<uint32_t>(b->len) : 0;
    zd->new_ctb = static_cast<uint8_t>(new_ctb);
    zd->algorithm = static_cast<uint8_t>(body_get(b));
    zd->buf = b->inp;
    if (b->ended) {
        log_error("packet(%d) too short\n", PKT_COMPRESSED);
        zd->buf = nullptr;
        return VEKERR_INVALID_PACKET;
    }
    if (b->bounded && !zd->len) zd->buf = nullptr; // an empty body: no data at all
    return 0;
}

int parse_encrypted(pkt_body *b, int pkttype, Packet *packet, int new_ctb)
{
    auto *ed = static_cast<Encrypted *>(m_alloc(sizeof(Encrypted)));
    packet->pkt.encrypted = ed;
    ed->len = static_cast<uint32_t>(b->len);
    ed->new_ctb = static_cast<uint8_t>(new_ctb);
    ed->buf = nullptr;
    // A known length too short for the random prefix; 0 in `len` stands
    // for a body of unknown length, so a known length of 0 is refused too.
    if (b->bounded && b->len < 10) {
        log_error("packet(%d) too short\n", pkttype);
        return 0; // the worker discards the body
    }
    ed->buf = b->inp;
    return 0;
}
