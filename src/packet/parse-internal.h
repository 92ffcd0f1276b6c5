// Shared by the files of the packet parser and the packet listing: the
// reader of one packet body and the body parsers.
#pragma once

#include "io/iobuf.h"
#include "packet/packet.h"

#include <cstdint>

// The body of the packet being parsed. A bounded body has a known length
// and is never read past it; an unbounded one (partial or indeterminate
// length) ends where its stream ends. Once the input has ended inside the
// body nothing more is read from the stream, so that bytes which follow
// the end of a filter's data are never taken for part of this packet.
struct pkt_body {
    iobuf *inp;
    unsigned long len; // octets of a bounded body not yet read; 0 when unbounded
    int bounded;
    int ended; // the input ended inside the body
    // Set by the key parser: how far the secret part of a key was read (an
    // SK_READ_ value), and whether the rest of a public subkey's body is an
    // RFC 1991 comment instead. The listing of a packet shows what was read.
    int secret_read;
    int rfc1991_comment;
    // The field at which the input ended inside the body (a CUT_ value): it
    // was read as -1, which the listing shows, and the octets after it as
    // all ones.
    int cut_field;
};

// The fields whose value the listing shows as read when the input ended
// there (pkt_body::cut_field).
enum {
    CUT_NONE,
    CUT_KEY_ALGO,    // the algorithm of a key
    CUT_PROTECTION,  // the protection octet of a secret key (read as the old form)
    CUT_SYMKEY_HASH, // the hash algorithm of a symmetric-key packet
    CUT_SIG_MD5_LEN, // the length octet of a v2/v3 signature
};

// How far the secret part of a key was read; each stage includes the ones
// before it.
enum {
    SK_READ_NONE,  // not even the protection octet
    SK_READ_USAGE, // the protection octet (the old form: the cipher with it)
    SK_READ_S2K,   // the S2K form's cipher, mode, hash and salt
    SK_READ_COUNT, // the iteration count of S2K mode 3
    SK_READ_IV,    // the protection complete
    SK_READ_CSUM,  // everything, the checksum included
};

// The next octet of the body, or -1 at its end.
inline int body_get(pkt_body *b)
{
    if (b->ended || (b->bounded && !b->len)) return -1;
    int c = iobuf_get(b->inp);
    if (c == -1) {
        b->ended = 1;
        return -1;
    }
    if (b->bounded) b->len--;
    return c;
}

// Big-endian numbers; missing octets read as 0xff (the caller's length
// checks make that impossible except on truncated input).
unsigned body_get16(pkt_body *b);
uint32_t body_get32(pkt_body *b);
// Up to n octets into buf; the number read.
size_t body_read(pkt_body *b, uint8_t *buf, size_t n);
// Discards the rest of the body.
void body_skip_rest(pkt_body *b);
// The rest of a bounded body (nothing of an unbounded one) in a new buffer,
// after `head` octets left free for the caller; *got receives the number of
// octets read. The buffer grows as the octets arrive, so that a length
// claimed by the header costs memory only when the octets are really there.
uint8_t *body_read_all(pkt_body *b, size_t head, size_t *got);
// n MPIs of a session key or signature. 0, or "invalid packet" at the
// first one that cannot be read (the ones after it stay null).
int body_read_data_mpis(pkt_body *b, MPI *data, int n);
// The rest of a bounded body as an opaque buffer (2-octet length, then the
// octets); null, with an error, for an unbounded body, a body too long for
// the length prefix, or one cut short by the end of input.
uint8_t *body_read_rest(pkt_body *b, int pkttype);
// One MPI of the body (null, with an error, when it is malformed or does
// not fit in the body). Secret values go to secure memory.
MPI body_read_mpi(pkt_body *b, int secure);

// One step of a walk over a signature subpacket area: the next subpacket's
// type, critical bit and value. 1 for a subpacket, 0 at the end of the
// area, -1 (with the error logged) when the area is malformed.
struct subpkt_cursor {
    const uint8_t *p; // the next subpacket
    size_t left;      // octets of the area from p on
};
inline subpkt_cursor subpkt_area_start(const uint8_t *area)
{
    return {area + 2, opaque_data_length(area)};
}
// Logs that an area is malformed; -1.
int subpkt_area_malformed();
// Inline: every walk over every signature's areas steps through here.
inline int next_sig_subpkt(subpkt_cursor *c, int *type, int *critical, const uint8_t **value,
                           size_t *vlen)
{
    if (!c->left) return 0;
    const uint8_t *p = c->p;
    size_t left = c->left;
    size_t n = *p++;
    left--;
    if (n == 255) {
        if (left < 4) return subpkt_area_malformed();
        n = static_cast<size_t>(p[0]) << 24 | static_cast<size_t>(p[1]) << 16 |
            static_cast<size_t>(p[2]) << 8 | p[3];
        p += 4;
        left -= 4;
    } else if (n >= 192) {
        if (left < 1) return subpkt_area_malformed();
        n = ((n - 192) << 8) + *p + 192;
        p++;
        left--;
    }
    // The length counts the type octet, so it is at least 1.
    if (!n || left < n) return subpkt_area_malformed();
    *type = *p & 0x7f;
    *critical = *p & 0x80;
    *value = p + 1;
    *vlen = n - 1;
    c->p = p + n;
    c->left = left - n;
    return 1;
}
// The shortest value of each subpacket type we handle; -1 for the others.
int min_value_length(int type);

// The per-type body parsers. Each only reads: it fills the record (an
// unreadable one flagged so), uses what it needs of the body and leaves the
// rest for the worker to discard; the worker hands the record to the
// listing. A signature is read in two steps, its fields and subpacket
// areas, then its values, so that its listing comes between them.
int parse_pubkeyenc(pkt_body *b, int pkttype, Packet *packet);
int parse_signature(pkt_body *b, int pkttype, Signature *sig);
int parse_signature_values(pkt_body *b, int pkttype, Signature *sig);
int parse_symkeyenc(pkt_body *b, int pkttype, Packet *packet);
int parse_onepass_sig(pkt_body *b, int pkttype, OnepassSig *ops);
int parse_key(pkt_body *b, int pkttype, int hdrlen, int new_ctb, Packet *packet);
int parse_user_id(pkt_body *b, int pkttype, Packet *packet);
int parse_comment(pkt_body *b, int pkttype, Packet *packet);
int parse_literal(pkt_body *b, int pkttype, Packet *packet, int new_ctb);
int parse_compressed(pkt_body *b, Packet *packet, int new_ctb);
int parse_encrypted(pkt_body *b, int pkttype, Packet *packet, int new_ctb);
