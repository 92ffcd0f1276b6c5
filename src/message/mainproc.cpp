// The main loop of message processing. When the packets are only listed,
// every packet is listed by the parser and dropped; compressed packets are
// descended into by a nested run over the decompression filter.
#include "message/mainproc.h"

#include "io/compress.h"
#include "io/iobuf.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"

namespace
{

// Compressed data inside compressed data is processed by nested runs, each
// of which costs stack and a decompressor; hostile input could nest it
// thousands of levels deep. Deeper data is refused.
const int MAX_COMPRESS_NESTING = 32;

int nesting_depth; // processing runs now active

struct ProcessContext {
    iobuf *input;
    int list_packets;         // list the packets only (the parser's listing is on)
    int last_was_session_key; // 0 none, 1 public-key, 2 symmetric session key packet
};

int do_proc_packets(ProcessContext *c, iobuf *a);

// After the nested run: whatever it left of the decompressed data is read
// and dropped, so that the stream continues after the compressed data; a
// decompressor that can give no more is removed. `sub` is the element
// number the decompressor got when it was pushed: once the head has
// another number, the decompressor and its data are gone. A short read
// means its end of data has been met (and taken).
void finish_decompression(iobuf *a, compress_filter_context *cfx, int sub)
{
    // Block framing of packets inside stays only after a failure.
    while (a->subno > sub && iobuf_in_block_mode(a))
        iobuf_pop_filter(a, block_filter, nullptr);
    uint8_t buf[4096];
    while (a->subno == sub) {
        if (iobuf_read(a, buf, sizeof buf) == static_cast<int>(sizeof buf)) continue;
        if (a->subno == sub && a->filter == compress_filter && a->filter_ov == cfx)
            iobuf_pop_filter(a, compress_filter, cfx);
        break;
    }
}

int handle_compressed(ProcessContext *c, Compressed *zd)
{
    iobuf *a = zd->buf;
    int in_block = iobuf_in_block_mode(a); // the packet's own partial body
    auto *cfx =
        static_cast<compress_filter_context *>(m_alloc_clear(sizeof(compress_filter_context)));
    cfx->algo = zd->algorithm;
    // A body of known length holds the compressed data and nothing after it
    // is part of the packet: bytes behind the end of the compressed stream
    // are dropped with the packet, never read as packets of their own.
    if (zd->len) {
        cfx->bounded = 1;
        cfx->in_left = zd->len - 1;
    }
    int rc = iobuf_push_filter(a, compress_filter, cfx);
    int sub = a->subno;
    if (!rc)
        rc = process_packets(a, c->list_packets);
    else if (a->filter == compress_filter && a->filter_ov == cfx)
        iobuf_pop_filter(a, compress_filter, cfx);
    finish_decompression(a, cfx, sub);
    // What is left of the packet's own partial body.
    if (in_block && iobuf_in_block_mode(a)) iobuf_skip_rest(a);
    if (cfx->bounded) {
        // Freeing the packet drops the rest of a body of known length (the
        // length counts the algorithm octet).
        zd->len = static_cast<uint32_t>(cfx->in_left) + 1;
    } else {
        // The body has been used; freeing the packet must not read further.
        zd->buf = nullptr;
    }
    m_free(cfx);
    return rc;
}

void proc_compressed(ProcessContext *c, Packet *pkt)
{
    Compressed *zd = pkt->pkt.compressed;
    int rc;
    if (zd->algorithm != 1 && zd->algorithm != 2) {
        rc = VEKERR_UNKNOWN_COMPRESS_ALGO;
    } else if (nesting_depth > MAX_COMPRESS_NESTING) {
        // Freeing the packet drops its data.
        log_error("compressed data nested more than %d levels deep\n", MAX_COMPRESS_NESTING);
        rc = VEKERR_UNEXPECTED_DATA;
    } else {
        rc = handle_compressed(c, zd);
    }
    if (rc) log_error("uncompressing failed: %s\n", error_string(rc));
    c->last_was_session_key = 0;
}

int do_proc_packets(ProcessContext *c, iobuf *a)
{
    if (!c->list_packets) {
        // Verifying, decrypting and writing literal data come with the
        // message processing proper.
        log_error("processing of OpenPGP data is not yet available\n");
        return VEKERR_NOT_SUPPORTED;
    }

    Packet pkt;
    init_packet(&pkt);
    int rc;
    while ((rc = parse_packet(a, &pkt)) != -1) {
        if (rc) {
            free_packet(&pkt);
            if (rc == VEKERR_INVALID_PACKET) break;
            continue;
        }
        // Session keys and encrypted data are listed only until
        // decryption is available.
        switch (pkt.pkttype) {
        case PKT_PUBKEY_ENC: c->last_was_session_key = 1; break;
        case PKT_SYMKEY_ENC: c->last_was_session_key = 2; break;
        case PKT_ENCRYPTED: c->last_was_session_key = 0; break;
        case PKT_COMPRESSED: proc_compressed(c, &pkt); break;
        default: break;
        }
        // Data nobody took is passed over; cut short, nothing after it
        // can be read.
        rc = skip_packet_data(&pkt);
        free_packet(&pkt);
        if (rc) break;
    }
    // The end of the input and a packet that cannot be read both end the
    // run normally.
    return 0;
}

} // namespace

int process_packets(iobuf *a, int list_packets)
{
    ProcessContext c{};
    c.input = a;
    c.list_packets = list_packets;
    nesting_depth++;
    int rc = do_proc_packets(&c, a);
    nesting_depth--;
    return rc;
}
