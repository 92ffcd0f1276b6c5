// The packet listing (--list-packets, and every packet read while -vv is
// given): a few lines per packet on standard output, formatted from the
// record the parser read. The parser's worker hands each packet over right
// after its body parser; a packet cut short shows what was read of it, and
// an unreadable one shows nothing. What a packet without a record shows
// (an unknown packet, a trust packet, an RFC 1991 comment) is read from its
// body here.
#pragma once

#include "packet/packet.h"
#include "packet/parse-internal.h"

#include <cstddef>
#include <cstdint>

// Whether packets are listed now (set_packet_listing).
extern int packet_list_mode;

// Lists a packet of type pkttype (any but a signature) whose body parser
// returned rc; b is its body, of which only a packet without a record is
// read (and which says how far the parser got).
void list_packet(pkt_body *b, int pkttype, const Packet *pkt, int rc);
// A signature: its fields and subpacket areas once parse_signature has read
// them, its values once parse_signature_values has.
void list_signature_head(const pkt_body *b, const Signature *sig);
void list_signature_values(const Signature *sig);
// One line for each subpacket of an area (the SUBPKT_LIST_ requests of
// parse_sig_subpkt); a malformed area ends the lines with an error.
void list_sig_subpkts(const uint8_t *area, int hashed);
