// The main loop of message processing: packets are read one by one and
// collected into trees (a key with its user ids, subkeys and signatures; a
// signed message's one-pass signatures and signatures; a detached or
// old-style signature), literal data is written while it is hashed, and
// compressed data is descended into by a nested run over the decompression
// filter. Each tree is evaluated when the next one starts and at the end.
// When the packets are only listed, the parser lists every packet, session
// keys are recovered, and compressed and encrypted data are descended
// into.
#include "message/mainproc.h"
#include "message/mainproc-internal.h"
#include "message/plaintext.h"

#include "cipher/cipher.h"
#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "message/encr-data.h"
#include "message/passphrase.h"
#include "message/pubkey-enc.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdlib>
#include <cstring>

namespace
{

[[noreturn]] void default_batch_exit(int code)
{
    std::exit(code);
}

// What all runs of one processing share, from the outermost run down to
// the deepest nested one.
struct run_state {
    int depth;             // processing runs now active
    int aborted;           // the data broke a rule that ends processing
    unsigned literals;     // literal data packets met
    unsigned long sigpkts; // signature packets met by all runs of the process
};
run_state run;

// Ends processing: every active run stops after its current packet, and
// no tree is evaluated any more.
void abort_run()
{
    run.aborted = 1;
}

Packet *new_packet()
{
    auto *pkt = static_cast<Packet *>(m_alloc(sizeof(Packet)));
    init_packet(pkt);
    return pkt;
}

// Evaluates (unless processing has been aborted) and releases the current
// tree.
void release_list(ProcessContext *c)
{
    if (!c->list) return;
    if (!run.aborted) proc_tree(c, c->list);
    kbnode_release_all(c->list);
    c->list = nullptr;
}

// A signature starts a tree of its own when there is none (a detached or
// old-style signature) and otherwise joins the current one.
void add_signature(ProcessContext *c, Packet *pkt)
{
    if (!c->list)
        c->list = kbnode_new(pkt);
    else
        kbnode_append(c->list, kbnode_new(pkt));
}

void add_onepass_sig(ProcessContext *c, Packet *pkt)
{
    if (c->list && c->list->pkt->pkttype == PKT_ONEPASS_SIG) {
        kbnode_append(c->list, kbnode_new(pkt));
        return;
    }
    if (c->list) {
        log_error("add_onepass_sig: another packet is in the way\n");
        release_list(c);
    }
    c->list = kbnode_new(pkt);
}

// A primary key finishes the current tree and starts a new one.
void add_key(ProcessContext *c, Packet *pkt)
{
    release_list(c);
    c->list = kbnode_new(pkt);
}

// Subkeys and user ids belong to the key before them. false when there is
// none (the packet is then the caller's to drop).
bool add_to_key(ProcessContext *c, Packet *pkt)
{
    if (!c->list) {
        log_error(pkt->pkttype == PKT_USER_ID ? "orphaned user id\n" : "subkey w/o mainkey\n");
        return false;
    }
    kbnode_append(c->list, kbnode_new(pkt));
    return true;
}

// Compressed or encrypted data inside such data is processed by nested
// runs, each of which costs stack and a decompressor or cipher: deeper
// data is refused, and processing ends there.
bool nesting_allowed()
{
    if (run.depth <= MAX_NESTED_PACKETS) return true;
    log_error("too many nested packets\n");
    abort_run();
    return false;
}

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

// The contents are processed in the mode of this run.
int process_nested(ProcessContext *c, iobuf *a)
{
    if (c->sigs_only) return process_signature_packets(a, c->signed_data, c->sigfilename);
    if (c->encrypt_only) return process_encryption_packets(a);
    return process_packets(a, c->list_packets);
}

int handle_compressed(ProcessContext *c, Compressed *zd)
{
    iobuf *a = zd->buf;
    int in_block = iobuf_in_block_mode(a); // the packet's own partial body
    // Bytes behind the end of the compressed stream in a body of known
    // length are dropped with the packet, never read as packets of their own.
    compress_filter_context *cfx = new_decompression_context(zd);
    int rc = iobuf_push_filter(a, compress_filter, cfx);
    int sub = a->subno;
    if (!rc)
        rc = process_nested(c, a);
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
    if (zd->algorithm != 1 && zd->algorithm != 2)
        rc = VEKERR_UNKNOWN_COMPRESS_ALGO;
    else if (!nesting_allowed())
        rc = 0; // reported; freeing the packet drops its data
    else
        rc = handle_compressed(c, zd);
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
    if (!nesting_allowed()) {
        rc = -1; // reported; freeing the packet drops its data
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

// Literal data: written out while it is hashed with the digests the tree's
// one-pass signatures announce. One literal packet per processing: a
// second one would let data that no signature covers pass as signed.
void proc_plaintext(ProcessContext *c, Packet *pkt)
{
    Literal *pt = pkt->pkt.literal;
    c->last_was_session_key = 0;
    if (++run.literals > 1) {
        log_error("handle plaintext failed: %s\n", error_string(VEKERR_UNEXPECTED_DATA));
        abort_run();
        return;
    }

    if (pt->namelen == 8 && !std::memcmp(pt->name, "_CONSOLE", 8)) {
        log_info("NOTE: sender requested \"for-your-eyes-only\"\n");
    } else if (settings.verbose) {
        char *name = make_printable_name(pt->name, static_cast<size_t>(pt->namelen), 0);
        log_info("original file name='%s'\n", name);
        m_free(name);
    }

    if (c->md) md_release(c->md);
    c->md = md_new(0, 0);
    int any = 0, clearsig = 0, textsig = 0;
    KeyblockNode *root = c->list;
    if (root && root->pkt->pkttype == PKT_ONEPASS_SIG) {
        for (KeyblockNode *n = root; n; n = n->next) {
            if (n->pkt->pkttype != PKT_ONEPASS_SIG) continue;
            OnepassSig *ops = n->pkt->pkt.onepass_sig;
            // An algorithm this program does not have is left to the
            // signature check to report.
            if (ops->digest_algo && !digest_check_id(ops->digest_algo)) {
                md_enable(c->md, ops->digest_algo);
                any = 1;
            }
            if (ops->sig_class == 0x01 && !ops->keyid[0] && !ops->keyid[1]) clearsig = 1;
            if (ops->sig_class == 0x01) textsig = 1;
        }
    } else if (root && root->pkt->pkttype == PKT_SIGNATURE) {
        // An old-style signature before its data names its digest.
        int algo = root->pkt->pkt.signature->digest_algo;
        if (algo && !digest_check_id(algo)) md_enable(c->md, algo);
        if (root->pkt->pkt.signature->sig_class == 0x01) textsig = 1;
    }
    if (!any) {
        md_enable(c->md, DIGEST_ALGO_RMD160);
        md_enable(c->md, DIGEST_ALGO_SHA1);
        md_enable(c->md, DIGEST_ALGO_MD5);
    }

    // Text signed in text mode is hashed with CR LF line ends, which a
    // text literal need not carry.
    int hashmode = clearsig                         ? LITERAL_HASH_CLEARSIG
                   : textsig && pt->mode == 't' ? LITERAL_HASH_TEXT
                                                    : LITERAL_HASH_BINARY;
    int rc = write_literal_data(pt, c->md, c->sigs_only, hashmode);
    if (rc == VEKERR_FILE_CREATE && !c->sigs_only) {
        // Without a place to write it, the data is still hashed so that
        // its signatures can be checked.
        rc = write_literal_data(pt, c->md, 1, hashmode);
    }
    if (rc) log_error("handle plaintext failed: %s\n", error_string(rc));
}

// Data packets that hold encrypted data this program cannot read: passing
// over them would end the run as if the message had been processed.
bool report_unreadable(Packet *pkt, int rc)
{
    if (rc != VEKERR_UNKNOWN_PACKET_TYPE) return false;
    if (pkt->pkttype != 18 && pkt->pkttype != 20) return false;
    log_error("encrypted data packet type %d not supported\n", pkt->pkttype);
    return true;
}

// 1: the packet went into the tree; 0: the caller drops it; -1: the data
// does not belong in this mode ("unexpected data" ends the run).
int dispatch_list_mode(ProcessContext *c, Packet *pkt)
{
    // A listing also takes the string-to-key of a passphrase session key
    // packet: without it the encrypted packet after it would be tried with
    // a key from the passphrase under the wrong one.
    switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC: proc_pubkey_enc(c, pkt); break;
    case PKT_SYMKEY_ENC: proc_symkey_enc(c, pkt); break;
    case PKT_ENCRYPTED: proc_encrypted(c, pkt); break;
    case PKT_COMPRESSED: proc_compressed(c, pkt); break;
    default: break;
    }
    return 0;
}

int dispatch_sigs_only(ProcessContext *c, Packet *pkt)
{
    switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC:
    case PKT_SYMKEY_ENC:
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_KEY:
    case PKT_ENCRYPTED:
    case PKT_USER_ID: return -1;
    case PKT_SIGNATURE: add_signature(c, pkt); return 1;
    case PKT_ONEPASS_SIG: add_onepass_sig(c, pkt); return 1;
    case PKT_COMPRESSED: proc_compressed(c, pkt); return 0;
    case PKT_LITERAL: proc_plaintext(c, pkt); return 0;
    default: return 0;
    }
}

int dispatch_encrypt_only(ProcessContext *c, Packet *pkt)
{
    switch (pkt->pkttype) {
    case PKT_SECRET_KEY:
    case PKT_PUBLIC_KEY:
    case PKT_USER_ID: return -1;
    case PKT_PUBKEY_ENC: proc_pubkey_enc(c, pkt); return 0;
    case PKT_SYMKEY_ENC: proc_symkey_enc(c, pkt); return 0;
    case PKT_ENCRYPTED: proc_encrypted(c, pkt); return 0;
    case PKT_SIGNATURE: add_signature(c, pkt); return 1;
    case PKT_ONEPASS_SIG: add_onepass_sig(c, pkt); return 1;
    case PKT_COMPRESSED: proc_compressed(c, pkt); return 0;
    case PKT_LITERAL: proc_plaintext(c, pkt); return 0;
    default: return 0;
    }
}

int dispatch_normal(ProcessContext *c, Packet *pkt)
{
    switch (pkt->pkttype) {
    case PKT_PUBKEY_ENC: proc_pubkey_enc(c, pkt); return 0;
    case PKT_SIGNATURE: add_signature(c, pkt); return 1;
    case PKT_SYMKEY_ENC: proc_symkey_enc(c, pkt); return 0;
    case PKT_ONEPASS_SIG: add_onepass_sig(c, pkt); return 1;
    case PKT_PUBLIC_KEY:
    case PKT_SECRET_KEY: add_key(c, pkt); return 1;
    case PKT_PUBLIC_SUBKEY:
    case PKT_SECRET_SUBKEY:
    case PKT_USER_ID: return add_to_key(c, pkt) ? 1 : 0;
    case PKT_COMPRESSED: proc_compressed(c, pkt); return 0;
    case PKT_ENCRYPTED: proc_encrypted(c, pkt); return 0;
    case PKT_LITERAL: proc_plaintext(c, pkt); return 0;
    default: return 0;
    }
}

int do_proc_packets(ProcessContext *c, iobuf *a)
{
    Packet *pkt = new_packet();
    int rc;
    while (!run.aborted && (rc = parse_packet(a, pkt)) != -1) {
        if (rc) {
            if (!c->list_packets) report_unreadable(pkt, rc);
            free_packet(pkt);
            if (rc == VEKERR_INVALID_PACKET) break;
            continue;
        }
        int type = pkt->pkttype;
        if (type == PKT_SIGNATURE) run.sigpkts++;
        int kept;
        if (c->list_packets)
            kept = dispatch_list_mode(c, pkt);
        else if (c->sigs_only)
            kept = dispatch_sigs_only(c, pkt);
        else if (c->encrypt_only)
            kept = dispatch_encrypt_only(c, pkt);
        else
            kept = dispatch_normal(c, pkt);
        if (kept < 0) {
            free_packet(pkt);
            m_free(pkt);
            return VEKERR_UNEXPECTED_DATA;
        }
        if (type != PKT_SIGNATURE) c->have_data = type == PKT_LITERAL;
        if (kept) {
            pkt = new_packet();
            continue;
        }
        // Data nobody took is passed over; cut short, nothing after it
        // can be read.
        rc = skip_packet_data(pkt);
        free_packet(pkt);
        if (rc) break;
    }
    m_free(pkt);
    // The end of the input and a packet that cannot be read both end the
    // run normally.
    return 0;
}

int run_context(ProcessContext *c, iobuf *a)
{
    c->input = a;
    // Taken now: the stream forgets its file once the file has ended.
    const char *fname = iobuf_get_real_fname(a);
    c->input_name = fname ? m_strdup(fname) : nullptr;
    if (!run.depth++) {
        unsigned long sigpkts = run.sigpkts;
        run = run_state{};
        run.depth = 1;
        run.sigpkts = sigpkts;
    }
    int rc = do_proc_packets(c, a);
    release_list(c);
    if (c->md) md_release(c->md);
    m_free(c->dek);
    m_free(c->input_name);
    run.depth--;
    return rc;
}

} // namespace

void (*verify_batch_exit)(int code) = default_batch_exit;

int process_packets(iobuf *a, int list_packets)
{
    ProcessContext c{};
    c.list_packets = list_packets;
    return run_context(&c, a);
}

int process_signature_packets(iobuf *a, strlist signedfiles, const char *sigfilename)
{
    ProcessContext c{};
    c.sigs_only = 1;
    c.signed_data = signedfiles;
    c.sigfilename = sigfilename;
    return run_context(&c, a);
}

int process_encryption_packets(iobuf *a)
{
    ProcessContext c{};
    c.encrypt_only = 1;
    return run_context(&c, a);
}

unsigned long signature_packets_seen()
{
    return run.sigpkts;
}
