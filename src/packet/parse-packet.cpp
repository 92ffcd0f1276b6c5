// The packet parser's worker and entry points: packet headers in both
// formats with every length form, copying and skipping of packets, the
// dispatch to the body parsers and the hand-over of each packet read to the
// listing when it is on.
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/list-packet.h"
#include "packet/packet.h"
#include "packet/parse-internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>

namespace
{

uint8_t pubkey_algo_warned[256];

// How the body length was given.
enum { LEN_DEFINITE, LEN_PARTIAL, LEN_INDETERMINATE };

struct pkt_header {
    uint8_t octets[6]; // tag and length octets as read
    int len;           // number of them
    int pkttype;
    int new_ctb;
    int lenform;
    unsigned long pktlen; // definite length, else 0
    int first_c;          // partial: the first length octet
};

const char *const unknown_name = "[don't know]";

// Reads a packet header. -1 at end of input, else 0 or "invalid packet".
int read_header(iobuf *inp, pkt_header *h)
{
    std::memset(h, 0, sizeof *h);
    int ctb = iobuf_get(inp);
    if (ctb == -1) return -1;
    h->octets[h->len++] = static_cast<uint8_t>(ctb);
    if (!(ctb & 0x80)) {
        log_error("%s: invalid packet (ctb=%02x) near %lu\n", unknown_name, ctb,
                  static_cast<unsigned long>(iobuf_tell(inp)));
        return VEKERR_INVALID_PACKET;
    }

    if (ctb & 0x40) {
        h->new_ctb = 1;
        h->pkttype = ctb & 0x3f;
        int c = iobuf_get(inp);
        if (c == -1) {
            log_error("%s: 1st length byte missing\n", unknown_name);
            return VEKERR_INVALID_PACKET;
        }
        h->octets[h->len++] = static_cast<uint8_t>(c);
        if (c < 192) {
            h->pktlen = static_cast<unsigned long>(c);
        } else if (c < 224) {
            int c2 = iobuf_get(inp);
            if (c2 == -1) {
                log_error("%s: 2nd length byte missing\n", unknown_name);
                return VEKERR_INVALID_PACKET;
            }
            h->octets[h->len++] = static_cast<uint8_t>(c2);
            h->pktlen =
                static_cast<unsigned long>(c - 192) * 256 + static_cast<unsigned long>(c2) + 192;
        } else if (c == 255) {
            unsigned long n = 0;
            for (int i = 0; i < 4; i++) {
                int b = iobuf_get(inp);
                if (b == -1) {
                    log_error("%s: 4 byte length invalid\n", unknown_name);
                    return VEKERR_INVALID_PACKET;
                }
                h->octets[h->len++] = static_cast<uint8_t>(b);
                n = n << 8 | static_cast<unsigned long>(b);
            }
            h->pktlen = n;
        } else {
            h->lenform = LEN_PARTIAL;
            h->first_c = c;
        }
        return 0;
    }

    h->pkttype = (ctb >> 2) & 0xf;
    int lenbytes = (ctb & 3) == 3 ? 0 : 1 << (ctb & 3);
    if (!lenbytes) {
        h->lenform = LEN_INDETERMINATE;
        return 0;
    }
    // A header cut short is no packet of length 0: it is a broken packet,
    // reported with the text of the same octet of the new format.
    for (int i = 0; i < lenbytes; i++) {
        int c = iobuf_get(inp);
        if (c == -1) {
            log_error(lenbytes == 4 ? "%s: 4 byte length invalid\n"
                      : i == 0      ? "%s: 1st length byte missing\n"
                                    : "%s: 2nd length byte missing\n",
                      unknown_name);
            return VEKERR_INVALID_PACKET;
        }
        h->octets[h->len++] = static_cast<uint8_t>(c);
        h->pktlen = h->pktlen << 8 | static_cast<unsigned long>(c);
    }
    return 0;
}

int stream_has_error(iobuf *a)
{
    for (; a; a = a->chain)
        if (a->error) return 1;
    return 0;
}

// Copies n octets from inp to out: 0, "file read error" on a short read or
// "file write error".
int copy_octets(iobuf *inp, iobuf *out, unsigned long n)
{
    uint8_t buf[4096];
    while (n) {
        size_t k = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
        int got = iobuf_read(inp, buf, k);
        if (got < 0 || static_cast<size_t>(got) != k) {
            if (got > 0 && iobuf_write(out, buf, static_cast<size_t>(got)))
                return VEKERR_FILE_WRITE;
            return VEKERR_FILE_READ;
        }
        if (iobuf_write(out, buf, k)) return VEKERR_FILE_WRITE;
        n -= k;
    }
    return 0;
}

int copy_to_end(iobuf *inp, iobuf *out)
{
    uint8_t buf[4096];
    int got;
    while ((got = iobuf_read(inp, buf, sizeof buf)) > 0)
        if (iobuf_write(out, buf, static_cast<size_t>(got))) return VEKERR_FILE_WRITE;
    return 0;
}

// Reads one octet and writes it to out; -1 at end of input (a read error
// for the caller).
int copy_octet(iobuf *inp, iobuf *out, int *c)
{
    *c = iobuf_get(inp);
    if (*c == -1) return VEKERR_FILE_READ;
    return iobuf_writebyte(out, static_cast<unsigned>(*c)) ? VEKERR_FILE_WRITE : 0;
}

// Copies a body of partial chunks exactly as it is, chunk lengths
// included, so that the copy is the same octets as the original.
int copy_partial_body(iobuf *inp, iobuf *out, int c)
{
    int rc;
    while (c >= 224 && c < 255) {
        if ((rc = copy_octets(inp, out, 1UL << (c - 224)))) return rc;
        if ((rc = copy_octet(inp, out, &c))) return rc;
    }
    unsigned long n;
    if (c < 192) {
        n = static_cast<unsigned long>(c);
    } else if (c < 224) {
        int c2;
        if ((rc = copy_octet(inp, out, &c2))) return rc;
        n = static_cast<unsigned long>(c - 192) * 256 + static_cast<unsigned long>(c2) + 192;
    } else {
        n = 0;
        for (int i = 0; i < 4; i++) {
            int b;
            if ((rc = copy_octet(inp, out, &b))) return rc;
            n = n << 8 | static_cast<unsigned long>(b);
        }
    }
    return copy_octets(inp, out, n);
}

// Copies a body in the two-byte block format as it is, up to and including
// the zero length that ends it.
int copy_block_body(iobuf *inp, iobuf *out)
{
    for (;;) {
        int c1, c2, rc;
        if ((rc = copy_octet(inp, out, &c1)) || (rc = copy_octet(inp, out, &c2))) return rc;
        unsigned long n = static_cast<unsigned long>(c1) << 8 | static_cast<unsigned long>(c2);
        if (!n) return 0;
        if ((rc = copy_octets(inp, out, n))) return rc;
    }
}

int copy_packet(iobuf *inp, iobuf *out, const pkt_header *h)
{
    if (iobuf_write(out, h->octets, static_cast<size_t>(h->len))) return VEKERR_FILE_WRITE;
    switch (h->lenform) {
    case LEN_PARTIAL: return copy_partial_body(inp, out, h->first_c);
    case LEN_INDETERMINATE:
        if (h->pkttype != PKT_COMPRESSED) return copy_block_body(inp, out);
        if (settings.debug & DEBUG_PACKET) log_debug("copy_packet: compressed!\n");
        return copy_to_end(inp, out);
    default: return copy_octets(inp, out, h->pktlen);
    }
}

const char *base_name(const char *file)
{
    const char *s = std::strrchr(file, '/');
    return s ? s + 1 : file;
}

// Reads one packet. reqtype 0 accepts any type; with an output stream the
// packet is copied instead of parsed; with do_skip it is discarded.
int parse(iobuf *inp, Packet *pkt, int reqtype, size_t *retpos, int *skip, iobuf *out, int do_skip,
          const char *dbg_w, const char *dbg_f, int dbg_l)
{
    *skip = 0;
    if (pkt->pkt.generic) BUG(); // the packet must be empty
    if (retpos) *retpos = iobuf_tell(inp);

    pkt_header h;
    int rc = read_header(inp, &h);
    if (rc) return rc;

    if (out && h.pkttype) {
        // Bodies are copied as they are, without decoding their framing.
        rc = copy_packet(inp, out, &h);
        goto leave;
    }

    // An indeterminate length means the two-byte block format, except for
    // compressed data, which simply runs to the end of the stream.
    if (h.lenform == LEN_PARTIAL)
        iobuf_set_partial_block_mode(inp, h.first_c);
    else if (h.lenform == LEN_INDETERMINATE && h.pkttype != PKT_COMPRESSED)
        iobuf_set_block_mode(inp, 1);

    {
        pkt_body b = {inp, h.pktlen, h.lenform == LEN_DEFINITE, 0, SK_READ_NONE, 0, CUT_NONE};

        if (do_skip || !h.pkttype || (reqtype && h.pkttype != reqtype)) {
            body_skip_rest(&b);
            *skip = 1;
            rc = 0;
            goto leave;
        }

        if (settings.debug & DEBUG_PACKET)
            log_debug("parse_packet(iob=%d): type=%d length=%lu%s (%s.%s.%d)\n", inp->no, h.pkttype,
                      h.pktlen, h.new_ctb ? " (new_ctb)" : "", dbg_w, base_name(dbg_f), dbg_l);

        pkt->pkttype = h.pkttype;
        switch (h.pkttype) {
        case PKT_PUBKEY_ENC: rc = parse_pubkeyenc(&b, h.pkttype, pkt); break;
        case PKT_SIGNATURE: {
            Signature *sig = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
            pkt->pkt.signature = sig;
            // The listing shows the fields and subpacket areas before the
            // values are read, so that what their reading reports follows
            // what the listing of the areas reports.
            rc = parse_signature(&b, h.pkttype, sig);
            if (rc) break;
            if (packet_list_mode) list_signature_head(&b, sig);
            rc = parse_signature_values(&b, h.pkttype, sig);
            if (packet_list_mode) list_signature_values(sig);
            break;
        }
        case PKT_SYMKEY_ENC: rc = parse_symkeyenc(&b, h.pkttype, pkt); break;
        case PKT_ONEPASS_SIG:
            pkt->pkt.onepass_sig = static_cast<OnepassSig *>(m_alloc_clear(sizeof(OnepassSig)));
            rc = parse_onepass_sig(&b, h.pkttype, pkt->pkt.onepass_sig);
            break;
        case PKT_PUBLIC_KEY:
        case PKT_PUBLIC_SUBKEY:
        case PKT_SECRET_KEY:
        case PKT_SECRET_SUBKEY: rc = parse_key(&b, h.pkttype, h.len, h.new_ctb, pkt); break;
        case PKT_USER_ID: rc = parse_user_id(&b, h.pkttype, pkt); break;
        case PKT_OLD_COMMENT:
        case PKT_COMMENT: rc = parse_comment(&b, h.pkttype, pkt); break;
        // No record: the listing reads the flag of a trust packet itself.
        case PKT_TRUST: rc = VEKERR_UNKNOWN_PACKET_TYPE; break;
        case PKT_LITERAL: rc = parse_literal(&b, h.pkttype, pkt, h.new_ctb); break;
        case PKT_COMPRESSED: rc = parse_compressed(&b, pkt, h.new_ctb); break;
        case PKT_ENCRYPTED: rc = parse_encrypted(&b, h.pkttype, pkt, h.new_ctb); break;
        default: rc = VEKERR_UNKNOWN_PACKET_TYPE; break;
        }
        if (packet_list_mode) list_packet(&b, h.pkttype, pkt, rc);
        // Literal, compressed and encrypted data stay in the stream for
        // the reader; everything else is used up here.
        if (h.pkttype != PKT_LITERAL && h.pkttype != PKT_COMPRESSED &&
            !(h.pkttype == PKT_ENCRYPTED && pkt->pkt.encrypted && pkt->pkt.encrypted->buf))
            body_skip_rest(&b);
        // A body that ends before the length its header gave is a broken
        // packet, whatever its parser made of the octets it got (its
        // fields read as all ones, an unknown type passed over): taken as
        // read it would end the input early without a word.
        if (b.bounded && b.ended && rc != VEKERR_INVALID_PACKET) {
            log_error("premature eof while reading packet(%d)\n", h.pkttype);
            rc = VEKERR_INVALID_PACKET;
        }
    }

leave:
    // Callers take -1 for the end and keep nothing of it.
    if (rc == -1) free_packet(pkt);
    if (!rc && stream_has_error(inp)) rc = VEKERR_INVALID_KEYRING;
    return rc;
}

} // namespace

void warn_unknown_pubkey_algo(int algo)
{
    if (algo < 0 || algo > 255 || pubkey_algo_warned[algo]) return;
    pubkey_algo_warned[algo] = 1;
    if (settings.verbose) log_info("can't handle public key algorithm %d\n", algo);
}

int parse_packet(iobuf *inp, Packet *pkt, const char *file, int line)
{
    int skip, rc;
    do {
        rc = parse(inp, pkt, 0, nullptr, &skip, nullptr, 0, "parse", file, line);
    } while (skip);
    return rc;
}

int find_packet(iobuf *inp, Packet *pkt, int pkttype, size_t *retpos, const char *file, int line)
{
    int skip, rc;
    do {
        rc = parse(inp, pkt, pkttype, retpos, &skip, nullptr, 0, "search", file, line);
    } while (skip);
    return rc;
}

int copy_packets(iobuf *inp, iobuf *out, const char *file, int line)
{
    Packet pkt;
    init_packet(&pkt);
    int skip, rc;
    do {
        rc = parse(inp, &pkt, 0, nullptr, &skip, out, 0, "copy", file, line);
    } while (!rc);
    return rc;
}

int copy_packets_until(iobuf *inp, iobuf *out, size_t stopoff, const char *file, int line)
{
    Packet pkt;
    init_packet(&pkt);
    int skip, rc;
    do {
        if (iobuf_tell(inp) >= stopoff) return 0;
        rc = parse(inp, &pkt, 0, nullptr, &skip, out, 0, "some", file, line);
    } while (!rc);
    return rc;
}

int skip_packets(iobuf *inp, int n, const char *file, int line)
{
    Packet pkt;
    init_packet(&pkt);
    int skip, rc = 0;
    for (; n > 0 && !rc; n--)
        rc = parse(inp, &pkt, 0, nullptr, &skip, nullptr, 1, "skip", file, line);
    return rc;
}

// ---- the body reader ----

unsigned body_get16(pkt_body *b)
{
    unsigned a = static_cast<unsigned>(body_get(b)) & 0xff;
    return a << 8 | (static_cast<unsigned>(body_get(b)) & 0xff);
}

uint32_t body_get32(pkt_body *b)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = v << 8 | (static_cast<uint32_t>(body_get(b)) & 0xff);
    return v;
}

size_t body_read(pkt_body *b, uint8_t *buf, size_t n)
{
    if (b->ended) return 0;
    if (b->bounded && n > b->len) n = static_cast<size_t>(b->len);
    if (!n) return 0;
    int got = iobuf_read(b->inp, buf, n);
    if (got <= 0) {
        b->ended = 1;
        return 0;
    }
    if (static_cast<size_t>(got) < n) b->ended = 1;
    if (b->bounded) b->len -= static_cast<unsigned long>(got);
    return static_cast<size_t>(got);
}

void body_skip_rest(pkt_body *b)
{
    if (b->ended) return;
    if (!b->bounded) {
        // Partial or block framing ends the stream at the body's end; an
        // indeterminate compressed packet runs to the end of everything.
        iobuf_skip_rest(b->inp);
        b->ended = 1;
        return;
    }
    uint8_t buf[4096];
    while (b->len && body_read(b, buf, sizeof buf))
        ;
}

uint8_t *body_read_all(pkt_body *b, size_t head, size_t *got)
{
    size_t want = b->bounded ? static_cast<size_t>(b->len) : 0;
    size_t cap = want < 65536 ? want : 65536;
    auto *p = static_cast<uint8_t *>(m_alloc(head + cap));
    size_t n = 0;
    while (n < want) {
        if (n == cap) {
            cap = want - cap < cap ? want : cap * 2;
            p = static_cast<uint8_t *>(m_realloc(p, head + cap));
        }
        size_t k = body_read(b, p + head + n, cap - n);
        if (!k) break;
        n += k;
    }
    *got = n;
    return p;
}

uint8_t *body_read_rest(pkt_body *b, int pkttype)
{
    if (!b->bounded || b->len > 0xffff) {
        log_error("read_rest: can't store stream data\n");
        return nullptr;
    }
    size_t n = static_cast<size_t>(b->len);
    auto *p = static_cast<uint8_t *>(m_alloc(n + 2));
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
    if (body_read(b, p + 2, n) != n) {
        log_error("packet(%d) too short\n", pkttype);
        m_free(p);
        return nullptr;
    }
    return p;
}

MPI body_read_mpi(pkt_body *b, int secure)
{
    int c1 = body_get(b);
    int c2 = body_get(b);
    if (c2 == -1) {
        log_error("mpi crosses packet border\n");
        return MPI_NULL;
    }
    unsigned nbits = static_cast<unsigned>(c1) << 8 | static_cast<unsigned>(c2);
    if (nbits > MAX_EXTERN_MPI_BITS) {
        log_error("mpi too large (%u bits)\n", nbits);
        return MPI_NULL;
    }
    unsigned nbytes = (nbits + 7) / 8;
    if (b->bounded && nbytes > b->len) {
        log_error("mpi crosses packet border\n");
        return MPI_NULL;
    }
    uint8_t stackbuf[2 + MAX_EXTERN_MPI_BITS / 8];
    uint8_t *buf = secure ? static_cast<uint8_t *>(m_alloc_secure(2 + nbytes)) : stackbuf;
    buf[0] = static_cast<uint8_t>(c1);
    buf[1] = static_cast<uint8_t>(c2);
    MPI a = MPI_NULL;
    if (body_read(b, buf + 2, nbytes) != nbytes) {
        log_error("mpi crosses packet border\n");
    } else {
        unsigned len = 2 + nbytes;
        a = mpi_decode_buffer(buf, &len, secure);
    }
    if (secure) m_free(buf); // wiped on release
    return a;
}

int body_read_data_mpis(pkt_body *b, MPI *data, int n)
{
    for (int i = 0; i < n; i++) {
        data[i] = body_read_mpi(b, 0);
        if (!data[i]) return VEKERR_INVALID_PACKET;
    }
    return 0;
}
