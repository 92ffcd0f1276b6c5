// The decryption path over arbitrary input, with fixed test keys: the
// shared fixtures' public keyring and Ivan's (unprotected) and Judy's
// (protected, "judy secret", which the passphrase seam answers) secret
// keys, and a new trust database in a temporary directory. The first input byte picks what the rest is:
//   0  a message, processed as --list-packets does (session key packets,
//      the secret keys, the encrypted packet and what is inside it);
//   1  a session-key frame, decoded;
//   2  the plaintext of an encrypted packet: it is encrypted here under a
//      fixed CAST5 key (the packet's length known when the second byte is
//      even, in partial lengths when odd) and then decrypted and listed, so
//      that the fuzzer works on what the decryptor hands on.
#include "fuzz-tempdir.h"
#include "cipher/cipher.h"
#include "io/armor.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "message/encr-data.h"
#include "message/mainproc.h"
#include "message/passphrase.h"
#include "message/seskey.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const size_t MAX_INPUT = 1 << 15;
const uint8_t KEY[16] = {0x64, 0xb0, 0xc9, 0xcb, 0xa2, 0x33, 0x95, 0x1d,
                         0x11, 0xcb, 0xaa, 0x7f, 0xbc, 0x8f, 0x94, 0x11};
const uint8_t PREFIX[10] = {1, 2, 3, 4, 5, 6, 7, 8, 7, 8};

void no_exit(int) {}

void setup()
{
    std::freopen("/dev/null", "w", stdout);
    log_set_name("fuzz");
    armor_fatal_exit = no_exit;
    compress_fatal_exit = no_exit;
    settings.batch = 1;
    passphrase_test_set_answer("judy secret");
    std::string data = SRLM_TEST_DATA;
    const std::string &dir = fuzz::temp_dir("decrypt");
    if (register_keyring((data + "/shared/keys/pubring.pgp").c_str(), 0, 0) ||
        register_keyring((data + "/decrypt/judy.pgp").c_str(), 0, 1) ||
        init_trustdb(1, (dir + "/trustdb.srl").c_str()))
        std::abort();
}

void list_message(const uint8_t *data, size_t size)
{
    iobuf *a = iobuf_temp_from(data, size);
    set_packet_listing(1);
    process_packets(a, 1);
    set_packet_listing(0);
    iobuf_close(a);
}

// An encrypted packet (tag 9) around the plaintext.
std::vector<uint8_t> encrypt_packet(const uint8_t *plain, size_t n, bool partial)
{
    std::vector<uint8_t> body(PREFIX, PREFIX + sizeof PREFIX);
    body.insert(body.end(), plain, plain + n);
    cipher_handle c = cipher_open(CIPHER_ALGO_CAST5, MODE_AUTO_CFB, 1);
    cipher_setkey(c, KEY, sizeof KEY);
    cipher_setiv(c, nullptr);
    cipher_encrypt(c, body.data(), body.data(), sizeof PREFIX);
    cipher_sync(c);
    cipher_encrypt(c, body.data() + sizeof PREFIX, body.data() + sizeof PREFIX, n);
    cipher_close(c);

    std::vector<uint8_t> pkt;
    if (!partial) {
        uint32_t len = static_cast<uint32_t>(body.size());
        pkt = {0xC9, 0xFF, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        pkt.insert(pkt.end(), body.begin(), body.end());
        return pkt;
    }
    // Chunks of 16 octets, then the rest with a one-octet length.
    pkt.push_back(0xC9);
    size_t pos = 0;
    while (body.size() - pos > 191) {
        pkt.push_back(0xE4);
        pkt.insert(pkt.end(), body.begin() + static_cast<long>(pos),
                   body.begin() + static_cast<long>(pos + 16));
        pos += 16;
    }
    pkt.push_back(static_cast<uint8_t>(body.size() - pos));
    pkt.insert(pkt.end(), body.begin() + static_cast<long>(pos), body.end());
    return pkt;
}

void decrypt_plaintext(const uint8_t *data, size_t size)
{
    if (!size) return;
    std::vector<uint8_t> pkt = encrypt_packet(data + 1, size - 1, data[0] & 1);
    iobuf *a = iobuf_temp_from(pkt.data(), pkt.size());
    Packet p;
    init_packet(&p);
    set_packet_listing(1);
    if (!parse_packet(a, &p) && p.pkttype == PKT_ENCRYPTED) {
        DEK *dek = dek_new(CIPHER_ALGO_CAST5);
        dek->keylen = sizeof KEY;
        std::memcpy(dek->key, KEY, sizeof KEY);
        decrypt_encrypted_data(p.pkt.encrypted, dek, 1);
        m_free(dek);
    }
    free_packet(&p);
    set_packet_listing(0);
    iobuf_close(a);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        setup();
        ready = true;
    }
    if (!size || size > MAX_INPUT) return 0;
    switch (data[0] % 3) {
    case 0: list_message(data + 1, size - 1); break;
    case 1: {
        DEK dek;
        std::memset(&dek, 0, sizeof dek);
        decode_dek_frame(data + 1, size - 1, &dek);
        break;
    }
    default: decrypt_plaintext(data + 1, size - 1); break;
    }
    return 0;
}
