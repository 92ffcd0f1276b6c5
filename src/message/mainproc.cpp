// The main loop of message processing. When the packets are only listed,
// every packet is listed by the parser and dropped; session keys are recovered,
// and compressed and encrypted packets are descended into by a nested run
// over the decompression or decryption filter.
#include "message/mainproc.h"

#include "cipher/cipher.h"
#include "cipher/pubkey.h"
#include "io/compress.h"
#include "io/iobuf.h"
#include "message/encr-data.h"
#include "message/passphrase.h"
#include "message/pubkey-enc.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

namespace
{

// Compressed or encrypted data inside such data is processed by nested
// runs, each of which costs stack and a decompressor or cipher; hostile
// input could nest it thousands of levels deep. Deeper data is refused.
const int MAX_NESTING = 32;

int nesting_depth;                   // processing runs now active
unsigned long signature_packet_count; // signature packets parsed by all runs

struct ProcessContext {
    iobuf *input;
    int list_packets;         // list the packets only (the parser's listing is on)
    DEK *dek;                 // the session key for the next encrypted packet, or none
    int last_was_session_key; // 0 none, 1 public-key, 2 symmetric session key packet
    int have_symkey;          // a symmetric session key packet came since the last data
    int symkey_cipher;        // its cipher and string-to-key (of the first of several)
    S2k symkey_s2k;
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
    } else if (nesting_depth > MAX_NESTING) {
        // Freeing the packet drops its data.
        log_error("compressed data nested more than %d levels deep\n", MAX_NESTING);
        rc = VEKERR_UNEXPECTED_DATA;
    } else {
        rc = handle_compressed(c, zd);
    }
    if (rc) log_error("uncompressing failed: %s\n", error_string(rc));
    c->last_was_session_key = 0;
    c->have_symkey = 0;
}

bool can_decrypt_algo(int algo)
{
    switch (algo) {
    case PUBKEY_ALGO_RSA:
    case PUBKEY_ALGO_RSA_E:
    case PUBKEY_ALGO_RSA_S:
    case PUBKEY_ALGO_ELGAMAL_E:
    case PUBKEY_ALGO_DSA:
    case PUBKEY_ALGO_ELGAMAL: return true;
    default: return false;
    }
}

void proc_pubkey_enc(ProcessContext *c, Packet *pkt)
{
    PubkeyEnc *enc = pkt->pkt.pubkey_enc;
    c->last_was_session_key = 1;
    int rc = 0;
    if (!can_decrypt_algo(enc->pubkey_algo)) {
        rc = VEKERR_UNKNOWN_PUBKEY_ALGO;
    } else if (!c->dek) {
        c->dek = dek_new(0);
        rc = pubkey_session_key(enc, c->dek);
        if (rc) {
            m_free(c->dek);
            c->dek = nullptr;
        }
    }
    if (rc == -1) return;
    if (!rc) {
        if (settings.verbose > 1) log_info("public key encrypted data: good DEK\n");
    } else if (rc == VEKERR_SECRET_KEY_NOT_AVAILABLE) {
        // A message may go to several recipients, most of them others:
        // only an encrypted packet that no session key opens is an error.
        log_info("encrypted for key %08lX, not available\n",
                 static_cast<unsigned long>(enc->keyid[1]));
    } else {
        log_error("public key decryption failed: %s\n", error_string(rc));
    }
}

// The key of a passphrase session key packet is asked for when the
// encrypted packet it belongs to comes, so that a packet that cannot be
// decrypted is refused before anybody is asked, and a listing shows that
// packet before the question.
void proc_symkey_enc(ProcessContext *c, Packet *pkt)
{
    SymkeyEnc *enc = pkt->pkt.symkey_enc;
    if (enc->seskeylen) {
        log_error("symkey_enc packet with session keys are not supported!\n");
        return;
    }
    if (!c->have_symkey) {
        c->have_symkey = 1;
        c->symkey_cipher = enc->cipher_algo;
        c->symkey_s2k = enc->s2k;
    }
    c->last_was_session_key = 2;
}

void proc_encrypted(ProcessContext *c, Packet *pkt)
{
    Encrypted *ed = pkt->pkt.encrypted;
    int rc = 0;
    if (nesting_depth > MAX_NESTING) {
        // Freeing the packet drops its data.
        log_error("encrypted data nested more than %d levels deep\n", MAX_NESTING);
        rc = VEKERR_UNEXPECTED_DATA;
    } else if (!c->dek && (c->have_symkey || !c->last_was_session_key)) {
        // The key from a passphrase: with the string-to-key of the session
        // key packet before, or, with no such packet, old-style
        // conventional encryption with the simple string-to-key.
        const S2k *s2k = nullptr;
        int algo = settings.cipher_algo ? settings.cipher_algo : CIPHER_ALGO_BLOWFISH;
        if (c->have_symkey) {
            algo = c->symkey_cipher;
            s2k = &c->symkey_s2k;
        }
        rc = check_passphrase_s2k(algo, s2k);
        if (!rc) rc = check_encrypted_packet(ed, algo);
        if (!rc) rc = passphrase_to_key(&c->dek, nullptr, 0, algo, s2k);
    } else if (!c->dek) {
        rc = VEKERR_SECRET_KEY_NOT_AVAILABLE;
    }
    if (!rc) rc = decrypt_encrypted_data(ed, c->dek, c->list_packets);
    m_free(c->dek);
    c->dek = nullptr;
    c->last_was_session_key = 0;
    c->have_symkey = 0;
    if (rc == -1) return;
    if (!rc) {
        if (settings.verbose > 1) log_info("decryption okay\n");
    } else {
        log_error("decryption failed: %s\n", error_string(rc));
    }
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
        // A listing also takes the string-to-key of a passphrase session
        // key packet: without it the encrypted packet after it would be
        // tried with a key from the passphrase under the wrong one.
        switch (pkt.pkttype) {
        case PKT_SIGNATURE: signature_packet_count++; break;
        case PKT_PUBKEY_ENC: proc_pubkey_enc(c, &pkt); break;
        case PKT_SYMKEY_ENC: proc_symkey_enc(c, &pkt); break;
        case PKT_ENCRYPTED: proc_encrypted(c, &pkt); break;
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
    m_free(c.dek);
    nesting_depth--;
    return rc;
}

unsigned long signature_packets_seen()
{
    return signature_packet_count;
}
