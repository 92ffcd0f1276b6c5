// The packet writer: serialises packet records onto an output stream.
//
// Bodies of definite length are first written into a memory stream, so
// that the header can state their length and a failure leaves nothing half
// written on the output. Keys read from a keyring keep the header form they
// came with (format and number of length octets), so that a rewritten
// keyring keeps its layout.
#include "packet/packet.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>

namespace
{

enum {
    OLD_BLOCK_SIZE = 8196, // block size of the two-byte block format
    PARTIAL_CHUNK = 512,   // first chunk size asked of the partial-length writer
};

bool is_rsa(int algo)
{
    return algo >= 1 && algo <= 3;
}

int write_16(iobuf *out, unsigned a)
{
    return iobuf_writebyte(out, (a >> 8) & 0xff) || iobuf_writebyte(out, a & 0xff) ? -1 : 0;
}

int write_32(iobuf *out, uint32_t a)
{
    return write_16(out, a >> 16) || write_16(out, a & 0xffff) ? -1 : 0;
}

// An opaque buffer goes out as its octets, without the length prefix.
int write_opaque(iobuf *out, const uint8_t *b)
{
    size_t n = opaque_data_length(b);
    return n && iobuf_write(out, b + 2, n) ? VEKERR_FILE_WRITE : 0;
}

// A record whose MPI is missing (a packet that failed to parse) is not
// written at all rather than written wrong.
int write_mpis(iobuf *out, MPI *mpis, int n)
{
    for (int i = 0; i < n; i++) {
        if (!mpis[i]) return VEKERR_BAD_MPI;
        if (int rc = mpi_encode(out, mpis[i])) return rc;
    }
    return 0;
}

// The tag octet of a packet: new format when the record asks for it or the
// type needs more than four bits.
int ctb_for(int pkttype, int new_ctb)
{
    if (new_ctb || pkttype > 15) return 0xc0 | (pkttype & 0x3f);
    return 0x80 | ((pkttype & 15) << 2);
}

uint32_t header_length(uint32_t len, int new_ctb)
{
    if (!len) return 1;
    if (new_ctb) return len < 192 ? 2 : len < 8384 ? 3 : 6;
    return len < 256 ? 2 : len < 65536 ? 3 : 5;
}

// New format. Length 0 starts a body in partial lengths; a wanted header
// length (a key read with a new-format header) keeps the form it came with
// where the length allows it.
int write_new_header(iobuf *out, int ctb, uint32_t len, int hdrlen)
{
    if (iobuf_writebyte(out, static_cast<unsigned>(ctb))) return -1;
    if (!len) {
        iobuf_set_partial_block_mode(out, PARTIAL_CHUNK);
        return 0;
    }
    int form; // number of length octets: 1, 2 or 5
    if (hdrlen == 2 && len < 192)
        form = 1;
    else if (hdrlen == 3 && len < 8384)
        form = len < 192 ? 1 : 2; // no two-octet form exists below 192
    else if (hdrlen)
        form = 5;
    else
        form = len < 192 ? 1 : len < 8384 ? 2 : 5;
    if (form == 1) return iobuf_writebyte(out, len);
    if (form == 2) {
        len -= 192;
        return iobuf_writebyte(out, (len >> 8) + 192) || iobuf_writebyte(out, len & 0xff) ? -1 : 0;
    }
    return iobuf_writebyte(out, 0xff) || write_32(out, len) ? -1 : 0;
}

// The header for a body of len octets. hdrlen is the header length a key
// was read with (0: none); blkmode allows the two-byte block format for an
// old-format header of unknown length.
int write_header2(iobuf *out, int ctb, uint32_t len, int hdrlen, int blkmode)
{
    if (ctb & 0x40) return write_new_header(out, ctb, len, hdrlen);
    if (!len)
        ctb |= 3;
    else if (hdrlen ? hdrlen == 2 && len < 256 : len < 256)
        ;
    else if (hdrlen ? hdrlen == 3 && len < 65536 : len < 65536)
        ctb |= 1;
    else
        ctb |= 2;
    if (iobuf_writebyte(out, static_cast<unsigned>(ctb))) return -1;
    switch (ctb & 3) {
    case 0: return iobuf_writebyte(out, len);
    case 1: return write_16(out, len);
    case 2: return write_32(out, len);
    default:
        if (blkmode) iobuf_set_block_mode(out, OLD_BLOCK_SIZE);
        return 0;
    }
}

int write_header(iobuf *out, int ctb, uint32_t len)
{
    return write_header2(out, ctb, len, 0, 1);
}

// The header of a body whose length is known, which may be 0 (an empty
// user id or comment): that is a length octet of 0, never the unknown
// length, which would frame everything after it as this packet's body.
int write_definite_header(iobuf *out, int ctb, uint32_t len, int hdrlen)
{
    if (len) return write_header2(out, ctb, len, hdrlen, 1);
    return iobuf_writebyte(out, static_cast<unsigned>(ctb)) || iobuf_writebyte(out, 0) ? -1 : 0;
}

// Writes the header for the body collected in `body`, then the body.
int finish_packet(iobuf *out, int ctb, iobuf *body, int hdrlen, int rc)
{
    if (!rc) {
        iobuf_flush_temp(body);
        uint32_t len = static_cast<uint32_t>(iobuf_get_temp_length(body));
        write_definite_header(out, ctb, len, hdrlen);
        if (iobuf_write_temp(out, body)) rc = VEKERR_FILE_WRITE;
    }
    iobuf_close(body);
    return rc;
}

int do_comment(iobuf *out, int ctb, Comment *rem)
{
    if (settings.no_comment) return 0;
    write_definite_header(out, ctb, static_cast<uint32_t>(rem->len), 0);
    if (rem->len && iobuf_write(out, rem->data, static_cast<size_t>(rem->len)))
        return VEKERR_FILE_WRITE;
    return 0;
}

int do_user_id(iobuf *out, int ctb, UserId *uid)
{
    write_definite_header(out, ctb, static_cast<uint32_t>(uid->len), 0);
    if (uid->len && iobuf_write(out, uid->name, static_cast<size_t>(uid->len)))
        return VEKERR_FILE_WRITE;
    return 0;
}

// The fields a public and a secret key packet begin with.
void write_key_head(iobuf *a, const PublicKey *pk)
{
    int version = pk->version ? pk->version : 3;
    iobuf_writebyte(a, static_cast<unsigned>(version));
    write_32(a, pk->timestamp);
    // The validity is written as read: writing 0 would turn a key with an
    // expiry into one that never expires.
    if (version < 4) write_16(a, key_validity_days(pk->timestamp, pk->expiredate, pk->valid_days));
    iobuf_writebyte(a, pk->pubkey_algo);
}

int write_public_body(iobuf *a, PublicKey *pk)
{
    int n = pubkey_count_pkey(pk->pubkey_algo);
    write_key_head(a, pk);
    if (!n) return write_opaque(a, pk->opaque);
    return write_mpis(a, pk->pkey, n);
}

int do_public_key(iobuf *out, int ctb, PublicKey *pk)
{
    iobuf *a = iobuf_temp();
    int rc = write_public_body(a, pk);
    return finish_packet(out, ctb, a, pk->hdrbytes, rc);
}

int write_s2k(iobuf *a, const S2k *s2k)
{
    iobuf_writebyte(a, s2k->mode);
    iobuf_writebyte(a, s2k->hash_algo);
    if (s2k->mode == 1 || s2k->mode == 3) iobuf_write(a, s2k->salt, 8);
    if (s2k->mode == 3) iobuf_writebyte(a, s2k->count);
    return 0;
}

int write_secret_body(iobuf *a, SecretKey *sk)
{
    PublicKey *pk = &sk->pk;
    int version = pk->version ? pk->version : 3;
    int npkey = pubkey_count_pkey(pk->pubkey_algo);
    int nskey = pubkey_count_skey(pk->pubkey_algo);
    write_key_head(a, pk);
    // An unknown algorithm: the body rest as read, public and secret parts.
    if (!npkey) return write_opaque(a, sk->opaque);
    if (nskey <= npkey) BUG();
    if (int rc = write_mpis(a, pk->pkey, npkey)) return rc;

    if (!sk->is_protected) {
        iobuf_writebyte(a, 0);
    } else {
        int usage = sk->protect.usage;
        if (!usage) {
            // Made in memory: the old form only for the keys of the old
            // RSA format, which knew no S2K; the 255 form otherwise.
            usage = is_rsa(pk->pubkey_algo) && version < 4 && sk->protect.s2k.mode == 0
                        ? sk->protect.algo
                        : 255;
        }
        if (usage == 254 || usage == 255) {
            iobuf_writebyte(a, static_cast<unsigned>(usage));
            iobuf_writebyte(a, sk->protect.algo);
            write_s2k(a, &sk->protect.s2k);
        } else {
            iobuf_writebyte(a, sk->protect.algo); // the old form: the cipher alone
        }
        iobuf_write(a, sk->protect.iv, 8);
    }

    if (!sk->is_protected || version < 4) {
        if (int rc = write_mpis(a, sk->skey + npkey, nskey - npkey)) return rc;
        write_16(a, sk->csum);
        return 0;
    }
    // Protected v4: everything after the IV is one opaque block.
    MPI rest = sk->skey[npkey];
    if (!mpi_is_opaque(rest)) BUG();
    unsigned n = 0;
    void *p = mpi_get_opaque(rest, &n);
    return n && iobuf_write(a, p, n) ? VEKERR_FILE_WRITE : 0;
}

int do_secret_key(iobuf *out, int ctb, SecretKey *sk)
{
    iobuf *a = iobuf_temp();
    int rc = write_secret_body(a, sk);
    return finish_packet(out, ctb, a, sk->pk.hdrbytes, rc);
}

int do_symkey_enc(iobuf *out, int ctb, SymkeyEnc *enc)
{
    if (enc->version != 4) BUG();
    int mode = enc->s2k.mode;
    if (mode != 0 && mode != 1 && mode != 3) log_bug("do_symkey_enc: s2k=%d\n", mode);
    iobuf *a = iobuf_temp();
    iobuf_writebyte(a, 4);
    iobuf_writebyte(a, enc->cipher_algo);
    write_s2k(a, &enc->s2k);
    if (enc->seskeylen) iobuf_write(a, enc->seskey, enc->seskeylen);
    return finish_packet(out, ctb, a, 0, 0);
}

int do_pubkey_enc(iobuf *out, int ctb, PubkeyEnc *enc)
{
    iobuf *a = iobuf_temp();
    int n = pubkey_count_enc(enc->pubkey_algo);
    iobuf_writebyte(a, 3);
    if (enc->hide_keyid) {
        write_32(a, 0);
        write_32(a, 0);
    } else {
        write_32(a, enc->keyid[0]);
        write_32(a, enc->keyid[1]);
    }
    iobuf_writebyte(a, enc->pubkey_algo);
    int rc = n ? write_mpis(a, enc->data, n) : write_opaque(a, enc->opaque);
    return finish_packet(out, ctb, a, 0, rc);
}

int write_area(iobuf *a, const uint8_t *area)
{
    size_t n = opaque_data_length(area);
    write_16(a, static_cast<unsigned>(n));
    if (n) iobuf_write(a, area + 2, n);
    return 0;
}

int do_signature(iobuf *out, int ctb, Signature *sig)
{
    iobuf *a = iobuf_temp();
    int version = sig->version ? sig->version : 3;
    int n = pubkey_count_sig(sig->pubkey_algo);
    iobuf_writebyte(a, static_cast<unsigned>(version));
    if (version < 4) iobuf_writebyte(a, 5); // length of the hashed material
    iobuf_writebyte(a, sig->sig_class);
    if (version < 4) {
        write_32(a, sig->timestamp);
        write_32(a, sig->keyid[0]);
        write_32(a, sig->keyid[1]);
    }
    iobuf_writebyte(a, sig->pubkey_algo);
    iobuf_writebyte(a, sig->digest_algo);
    if (version >= 4) {
        write_area(a, sig->hashed_data);
        write_area(a, sig->unhashed_data);
    }
    iobuf_writebyte(a, sig->digest_start[0]);
    iobuf_writebyte(a, sig->digest_start[1]);
    int rc = n ? write_mpis(a, sig->data, n) : write_opaque(a, sig->opaque);
    // Old RSA signatures keep the two-octet length form PGP 2 used.
    int hdrlen = is_rsa(sig->pubkey_algo) && version < 4 ? 3 : 0;
    return finish_packet(out, ctb, a, hdrlen, rc);
}

int do_onepass_sig(iobuf *out, int ctb, OnepassSig *ops)
{
    iobuf *a = iobuf_temp();
    iobuf_writebyte(a, 3);
    iobuf_writebyte(a, ops->sig_class);
    iobuf_writebyte(a, ops->digest_algo);
    iobuf_writebyte(a, ops->pubkey_algo);
    write_32(a, ops->keyid[0]);
    write_32(a, ops->keyid[1]);
    iobuf_writebyte(a, ops->last);
    return finish_packet(out, ctb, a, 0, 0);
}

uint32_t literal_body_length(const Literal *pt)
{
    return pt->len ? pt->len + static_cast<uint32_t>(pt->namelen) + 6 : 0;
}

int do_plaintext(iobuf *out, int ctb, Literal *pt)
{
    int rc = 0;
    write_header(out, ctb, literal_body_length(pt));
    iobuf_writebyte(out, static_cast<unsigned>(pt->mode));
    iobuf_writebyte(out, static_cast<unsigned>(pt->namelen));
    if (pt->namelen) iobuf_write(out, pt->name, static_cast<size_t>(pt->namelen));
    if (write_32(out, pt->timestamp)) rc = VEKERR_FILE_WRITE;

    // With a definite length the packet carries exactly that many octets,
    // even when the source turns out longer (the difference is reported
    // below): more would run into whatever follows the packet.
    uint8_t buf[1000];
    unsigned long count = 0;
    int n;
    while ((n = iobuf_read(pt->buf, buf, sizeof buf)) != -1) {
        size_t k = static_cast<size_t>(n);
        if (pt->len) {
            unsigned long room = count < pt->len ? pt->len - count : 0;
            if (k > room) k = room;
        }
        if (k && iobuf_write(out, buf, k)) {
            rc = VEKERR_FILE_WRITE;
            break;
        }
        count += static_cast<unsigned long>(n);
    }
    std::memset(buf, 0, sizeof buf);
    if (!pt->len)
        iobuf_set_block_mode(out, 0); // ends the partial or block-framed body
    else if (count != pt->len)
        log_error("do_plaintext(): wrote %lu bytes but expected %lu bytes\n", count,
                  static_cast<unsigned long>(pt->len));
    return rc;
}

int do_compressed(iobuf *out, int ctb, Compressed *cd)
{
    // The compression filter writes the body; an unknown length runs to
    // the end of the stream rather than in old-style blocks.
    write_header2(out, ctb, cd->len, 0, 0);
    return iobuf_writebyte(out, cd->algorithm) ? VEKERR_FILE_WRITE : 0;
}

int do_encrypted(iobuf *out, int ctb, Encrypted *ed)
{
    // The body (the 10-octet prefix and the data) comes from the
    // encryption filter; len counts the data only.
    uint32_t n = ed->len ? ed->len + 10 : 0;
    write_header2(out, ctb, n, 0, 0);
    return 0;
}

} // namespace

int build_packet(iobuf *out, Packet *pkt)
{
    if (settings.debug & DEBUG_PACKET) log_debug("build_packet() type=%d\n", pkt->pkttype);
    if (!pkt->pkt.generic) BUG();

    int new_ctb = 0;
    switch (pkt->pkttype) {
    case PKT_OLD_COMMENT: pkt->pkttype = PKT_COMMENT; break;
    case PKT_LITERAL: new_ctb = pkt->pkt.literal->new_ctb; break;
    case PKT_COMPRESSED: new_ctb = pkt->pkt.compressed->new_ctb; break;
    case PKT_ENCRYPTED: new_ctb = pkt->pkt.encrypted->new_ctb; break;
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: new_ctb = pkt->pkt.public_key->new_ctb; break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: new_ctb = pkt->pkt.secret_key->pk.new_ctb; break;
    default: break;
    }
    int ctb = ctb_for(pkt->pkttype, new_ctb);

    switch (pkt->pkttype) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY: return do_public_key(out, ctb, pkt->pkt.public_key);
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY: return do_secret_key(out, ctb, pkt->pkt.secret_key);
    case PKT_SYMKEY_ENC: return do_symkey_enc(out, ctb, pkt->pkt.symkey_enc);
    case PKT_PUBKEY_ENC: return do_pubkey_enc(out, ctb, pkt->pkt.pubkey_enc);
    case PKT_SIGNATURE: return do_signature(out, ctb, pkt->pkt.signature);
    case PKT_ONEPASS_SIG: return do_onepass_sig(out, ctb, pkt->pkt.onepass_sig);
    case PKT_USER_ID: return do_user_id(out, ctb, pkt->pkt.user_id);
    case PKT_COMMENT: return do_comment(out, ctb, pkt->pkt.comment);
    case PKT_LITERAL: return do_plaintext(out, ctb, pkt->pkt.literal);
    case PKT_COMPRESSED: return do_compressed(out, ctb, pkt->pkt.compressed);
    case PKT_ENCRYPTED: return do_encrypted(out, ctb, pkt->pkt.encrypted);
    default: log_bug("invalid packet type in build_packet()\n");
    }
}

uint32_t calc_packet_length(Packet *pkt)
{
    if (pkt->pkttype != PKT_LITERAL) log_bug("invalid packet type in calc_packet_length()");
    const Literal *pt = pkt->pkt.literal;
    uint32_t n = literal_body_length(pt);
    return n + header_length(n, pt->new_ctb);
}

void hash_public_key_packet(md_handle md, PublicKey *pk)
{
    // Key signatures hash the key as a type 6 packet with the octet 0x99
    // and a two-octet length, whatever header the key was stored with.
    PublicKey copy = *pk;
    copy.new_ctb = 0;
    copy.hdrbytes = 3;
    Packet pkt;
    init_packet(&pkt);
    pkt.pkttype = PKT_PUBLIC_KEY;
    pkt.pkt.public_key = &copy;
    iobuf *a = iobuf_temp();
    int rc = build_packet(a, &pkt);
    if (rc) log_fatal("build public_key for hashing failed: %s\n", error_string(rc));
    iobuf_flush_temp(a);
    md_write(md, iobuf_get_temp_buffer(a), iobuf_get_temp_length(a));
    iobuf_close(a);
}
