// A driver for the decryption tests: reads a message the way message
// processing does (session key packets, then the encrypted packet), with
// the keyrings of the home directory, and writes the decrypted contents of
// each encrypted packet to standard output as they are, so that a test can
// compare them with what the sender encrypted. The trust database of the
// home directory is used as the program uses it. Passphrases are asked for
// on the terminal, as the program asks.
//
//   msgtool [--batch] [--status-fd N] [--emulate-checksum-bug] FILE
//
// Exit code 0, or 2 after any error.
#include "cipher/cipher.h"
#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "message/encr-data.h"
#include "message/passphrase.h"
#include "message/pubkey-enc.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/status.h"
#include "trust/trustdb.h"
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

int write_plaintext(iobuf *plain, void *)
{
    uint8_t buf[4096];
    for (;;) {
        int n = iobuf_read(plain, buf, sizeof buf);
        if (n <= 0) break;
        if (std::fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
            return VEKERR_FILE_WRITE;
        if (n < static_cast<int>(sizeof buf)) break; // the end of the decrypted data
    }
    return 0;
}

struct State {
    DEK *dek = nullptr;
    int session_packets = 0;
    int have_symkey = 0;
    int symkey_cipher = 0;
    S2k symkey_s2k{};
};

void session_key(State *st, PubkeyEnc *enc)
{
    st->session_packets++;
    if (st->dek) return;
    st->dek = dek_new(0);
    int rc = pubkey_session_key(enc, st->dek);
    if (!rc) return;
    m_free(st->dek);
    st->dek = nullptr;
    if (rc == VEKERR_SECRET_KEY_NOT_AVAILABLE)
        log_info("encrypted for key %08lX, not available\n",
                 static_cast<unsigned long>(enc->keyid[1]));
    else
        log_error("public key decryption failed: %s\n", error_string(rc));
}

void encrypted(State *st, Encrypted *ed)
{
    int rc = 0;
    if (!st->dek && (st->have_symkey || !st->session_packets)) {
        int algo = st->have_symkey ? st->symkey_cipher : CIPHER_ALGO_BLOWFISH;
        const S2k *s2k = st->have_symkey ? &st->symkey_s2k : nullptr;
        rc = check_passphrase_s2k(algo, s2k);
        if (!rc) rc = check_encrypted_packet(ed, algo);
        if (!rc) rc = passphrase_to_key(&st->dek, nullptr, 0, algo, s2k);
    } else if (!st->dek) {
        rc = VEKERR_SECRET_KEY_NOT_AVAILABLE;
    }
    if (!rc) rc = decrypt_data(ed, st->dek, write_plaintext, nullptr);
    if (rc) log_error("decryption failed: %s\n", error_string(rc));
    m_free(st->dek);
    *st = State();
}

int usage()
{
    std::fprintf(stderr, "usage: msgtool [--batch] [--status-fd N] [--emulate-checksum-bug] FILE\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    secmem_init(0);
    log_set_name("msgtool");
    init_signals();
    int i = 1;
    for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
        std::string opt = argv[i];
        if (opt == "--batch")
            settings.batch = 1;
        else if (opt == "--emulate-checksum-bug")
            settings.bug_emulation |= EMULATE_CHECKSUM_BUG;
        else if (opt == "--status-fd" && i + 1 < argc)
            status_set_fd(std::atoi(argv[++i]));
        else
            return usage();
    }
    if (i + 1 != argc) return usage();
    const char *home = std::getenv("SARLOHOME");
    if (!home) return usage();
    if (register_keyring((std::string(home) + "/secring.srl").c_str(), 0, 1) ||
        register_keyring((std::string(home) + "/pubring.srl").c_str(), 0, 0) ||
        init_trustdb(1, (std::string(home) + "/trustdb.srl").c_str()))
        return 2;

    iobuf *in = iobuf_open(argv[i]);
    if (!in) {
        log_error("can't open `%s'\n", argv[i]);
        return 2;
    }
    State st;
    Packet pkt;
    init_packet(&pkt);
    int rc;
    while ((rc = parse_packet(in, &pkt)) != -1) {
        if (!rc) {
            if (pkt.pkttype == PKT_PUBKEY_ENC) {
                session_key(&st, pkt.pkt.pubkey_enc);
            } else if (pkt.pkttype == PKT_SYMKEY_ENC && !st.have_symkey) {
                st.have_symkey = 1;
                st.session_packets++;
                st.symkey_cipher = pkt.pkt.symkey_enc->cipher_algo;
                st.symkey_s2k = pkt.pkt.symkey_enc->s2k;
            } else if (pkt.pkttype == PKT_ENCRYPTED) {
                encrypted(&st, pkt.pkt.encrypted);
            }
        }
        free_packet(&pkt);
        if (rc == VEKERR_INVALID_PACKET) break;
    }
    m_free(st.dek);
    iobuf_close(in);
    finish_trustdb();
    std::fflush(stdout);
    return log_get_errorcount(0) ? 2 : 0;
}
