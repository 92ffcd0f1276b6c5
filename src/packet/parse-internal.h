// Shared by the files of the packet parser: the reader of one packet body
// and the listing helpers.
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
// n MPIs of a session key or signature, each listed as "\tdata: ". 0, or
// "invalid packet" at the first one that cannot be read.
int body_read_data_mpis(pkt_body *b, MPI *data, int n);
// The rest of a bounded body as an opaque buffer (2-octet length, then the
// octets); null, with an error, for an unbounded body, a body too long for
// the length prefix, or one cut short by the end of input.
uint8_t *body_read_rest(pkt_body *b, int pkttype);
// One MPI of the body (null, with an error, when it is malformed or does
// not fit in the body). Secret values go to secure memory.
MPI body_read_mpi(pkt_body *b, int secure);

// Listing state.
extern int packet_list_mode;
extern int packet_list_mpi_mode;
// A string of the listing: octets 0x20..0x7a as they are, others escaped.
void list_string(const uint8_t *p, size_t n);
void list_mpi(MPI a);

// The per-type body parsers. Each uses what it needs of the body and
// leaves the rest for the worker to discard.
int parse_pubkeyenc(pkt_body *b, int pkttype, Packet *packet);
int parse_signature(pkt_body *b, int pkttype, Signature *sig);
int parse_symkeyenc(pkt_body *b, int pkttype, Packet *packet);
int parse_onepass_sig(pkt_body *b, int pkttype, OnepassSig *ops);
int parse_key(pkt_body *b, int pkttype, int hdrlen, int new_ctb, Packet *packet);
int parse_user_id(pkt_body *b, int pkttype, Packet *packet);
int parse_comment(pkt_body *b, int pkttype, Packet *packet);
int parse_trust(pkt_body *b);
int parse_literal(pkt_body *b, int pkttype, Packet *packet, int new_ctb);
int parse_compressed(pkt_body *b, Packet *packet, int new_ctb);
int parse_encrypted(pkt_body *b, int pkttype, Packet *packet, int new_ctb);
// Lists (when listing) and discards a packet of a type we do not read.
void skip_unknown(pkt_body *b, int pkttype);
