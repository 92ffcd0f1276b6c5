// Decrypting the symmetrically encrypted data packet: the key is checked on
// the random prefix, then the body is decrypted through a filter while
// message processing reads the packets inside.
#include "message/encr-data.h"

#include "cipher/cipher.h"
#include "io/iobuf.h"
#include "message/mainproc.h"
#include "message/passphrase.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>

namespace
{

// The bytes of a packet's prefix: a block of random data and a repeat of
// its last two bytes.
enum { MAX_PREFIX = 16 + 2 };

// The buffer of the decrypted stream: large blocks keep the cipher busy
// between the copies of the data on its way.
enum { DECODE_BUFFER_SIZE = 64 * 1024 };

int run_process_packets(iobuf *plain, void *opaque)
{
    return process_packets(plain, *static_cast<int *>(opaque));
}

} // namespace

int decode_filter(void *opaque, int control, iobuf *, unsigned char *buf, size_t *len)
{
    auto *dfx = static_cast<decode_filter_ctx *>(opaque);
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
        size_t want = *len;
        *len = 0;
        if (dfx->ended) return -1;
        if (dfx->bounded) {
            if (!dfx->left) return -1;
            if (want > dfx->left) want = dfx->left;
        }
        int n = iobuf_read(dfx->source, buf, want);
        size_t got = n > 0 ? static_cast<size_t>(n) : 0;
        // A short read is the end of what the source has for the body:
        // reading on would take what follows it.
        if (got < want) {
            dfx->ended = 1;
            if (dfx->bounded) dfx->truncated = 1;
        }
        if (!got) return -1;
        cipher_decrypt(dfx->cipher, buf, buf, got);
        if (dfx->bounded) dfx->left -= got;
        *len = got;
        return 0;
    }
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "decode_filter"; return 0;
    default: return 0; // the context belongs to decrypt_data
    }
}

int check_encrypted_packet(const Encrypted *ed, int cipher_algo)
{
    int rc = cipher_check_id(cipher_algo);
    if (rc) return rc;
    if (!ed->buf) return VEKERR_INVALID_PACKET;
    if (ed->len && ed->len < cipher_get_blocksize(cipher_algo) + 2) return VEKERR_INVALID_PACKET;
    return 0;
}

int decrypt_data(Encrypted *ed, DEK *dek, decrypted_data_fn proc, void *opaque)
{
    if (settings.verbose) {
        const char *name = cipher_id_to_name(dek->algo);
        if (name)
            log_info("%s encrypted data\n", name);
        else
            log_info("encrypted with unknown algorithm %d\n", dek->algo);
    }
    int rc = cipher_check_id(dek->algo);
    if (rc) return rc;
    unsigned blocksize = cipher_get_blocksize(dek->algo);
    if (!blocksize || blocksize > 16) log_fatal("unsupported blocksize %u\n", blocksize);
    if ((rc = check_encrypted_packet(ed, dek->algo))) return rc;

    cipher_handle cipher = cipher_open(dek->algo, MODE_AUTO_CFB, 1);
    rc = cipher_setkey(cipher, dek->key, static_cast<unsigned>(dek->keylen));
    if (rc == VEKERR_WEAK_KEY) {
        log_info("WARNING: message was encrypted with a weak key in the symmetric cipher.\n");
    } else if (rc) {
        // Decrypting under a key that was never set would only give noise.
        log_error("key setup failed: %s\n", error_string(rc));
        cipher_close(cipher);
        return rc;
    }
    cipher_setiv(cipher, nullptr);

    // The random prefix. A body too short for it is a bad packet.
    size_t nprefix = blocksize + 2;
    unsigned char prefix[MAX_PREFIX];
    int got = iobuf_read(ed->buf, prefix, nprefix);
    size_t nread = got > 0 ? static_cast<size_t>(got) : 0;
    int bounded = ed->len != 0;
    if (bounded) ed->len -= static_cast<uint32_t>(nread);
    if (nread < nprefix) {
        cipher_close(cipher);
        return VEKERR_INVALID_PACKET;
    }
    cipher_decrypt(cipher, prefix, prefix, nprefix);
    cipher_sync(cipher);
    bool good = prefix[blocksize - 2] == prefix[blocksize] &&
                prefix[blocksize - 1] == prefix[blocksize + 1];
    wipe_memory(prefix, sizeof prefix);
    if (!good) {
        cipher_close(cipher);
        return VEKERR_BAD_KEY;
    }

    iobuf *a = ed->buf;
    int in_block = iobuf_in_block_mode(a); // the packet's own partial body
    decode_filter_ctx dfx{cipher, a, bounded, ed->len, 0, 0};
    iobuf *plain = iobuf_alloc(1, DECODE_BUFFER_SIZE);
    plain->filter = decode_filter;
    plain->filter_ov = &dfx;
    size_t dummy = 0;
    decode_filter(&dfx, IOBUFCTRL_DESC, nullptr, reinterpret_cast<unsigned char *>(&plain->desc),
                  &dummy);
    rc = proc(plain, opaque);
    iobuf_close(plain);
    cipher_close(cipher);

    if (bounded) {
        // Freeing the packet passes over the rest of the body unread.
        ed->len = static_cast<uint32_t>(dfx.left);
        if (!rc && dfx.truncated) rc = VEKERR_INVALID_PACKET;
    } else {
        if (in_block && iobuf_in_block_mode(a)) iobuf_skip_rest(a);
        ed->buf = nullptr; // the body has been used up
    }
    return rc;
}

int decrypt_encrypted_data(Encrypted *ed, DEK *dek, int list_packets)
{
    unsigned long sigs_before = signature_packets_seen();
    int rc = decrypt_data(ed, dek, run_process_packets, &list_packets);
    if (!rc && signature_packets_seen() == sigs_before)
        log_info("WARNING: message was not integrity protected\n");
    return rc;
}
