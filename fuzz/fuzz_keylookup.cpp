// Key lookup and key-signature checking over an arbitrary keyring: the
// input is the one public keyring; keys are looked up in it by names of
// every form and by the key ids found in it, every signature of every
// public keyblock is checked, and every keyblock gets its expiry merged.
// Then, with the key caches off, each key id is looked up twice more: the
// second answer (from what the index kept of the first read) must be the
// first one. Nothing may crash, hang or leak, whatever the packets hold.
#include "fuzz-tempdir.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "cipher/pubkey.h"
#include "keys/sig-check.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Inputs are capped so that one run stays quick.
const size_t INPUT_CAP = 64 * 1024;

const std::string &ring_path()
{
    static std::string path;
    if (path.empty()) {
        const char *dir = fuzz::temp_dir("keylookup").c_str();
        path = std::string(dir) + "/ring.pgp";
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) std::abort();
        std::fclose(f);
        log_set_name("fuzz");
        if (register_keyring(path.c_str(), 0, 0)) std::abort();
    }
    return path;
}

std::vector<KeyblockNode *> read_keyblocks(const uint8_t *data, size_t size)
{
    std::vector<KeyblockNode *> out;
    iobuf *a = iobuf_temp_from(data, size);
    for (;;) {
        Packet *pkt = static_cast<Packet *>(m_alloc_clear(sizeof(Packet)));
        int rc = parse_packet(a, pkt);
        if (rc == VEKERR_UNKNOWN_PACKET_TYPE) {
            free_packet(pkt);
            m_free(pkt);
            continue;
        }
        if (rc) {
            free_packet(pkt);
            m_free(pkt);
            break;
        }
        // Data packets keep reading from the stream, which ends here; a
        // keyring reader drops them.
        bool stream_bound = pkt->pkttype == PKT_COMPRESSED || pkt->pkttype == PKT_ENCRYPTED ||
                            pkt->pkttype == PKT_LITERAL;
        if (stream_bound) {
            free_packet(pkt);
            m_free(pkt);
        } else if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY) {
            out.push_back(kbnode_new(pkt));
        } else if (!out.empty()) {
            kbnode_append(out.back(), kbnode_new(pkt));
        } else {
            free_packet(pkt);
            m_free(pkt);
        }
    }
    iobuf_close(a);
    return out;
}

void lookup_by_name(const char *name)
{
    LookupContext *ctx = nullptr;
    PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
    pk->pubkey_usage = 2;
    int rc = get_public_key_by_name(&ctx, pk, name, nullptr);
    for (int i = 0; !rc && i < 8; i++) {
        clear_public_key_record(pk);
        KeyblockNode *kb = nullptr;
        rc = get_public_key_next(ctx, pk, &kb);
        kbnode_release_all(kb);
    }
    get_public_key_end(ctx);
    free_public_key_record(pk);
}

// The two records describe the same key: the fields a lookup fills, and the
// public MPIs (or, for an algorithm without MPI counts, its opaque body).
bool same_key(const PublicKey *a, const PublicKey *b)
{
    if (a->timestamp != b->timestamp || a->expiredate != b->expiredate ||
        a->version != b->version || a->pubkey_algo != b->pubkey_algo ||
        a->valid_days != b->valid_days)
        return false;
    if (pubkey_count_pkey(a->pubkey_algo)) {
        // Both present and equal, or missing in the same slots.
        for (int i = 0; i < pubkey_count_pkey(a->pubkey_algo); i++)
            if (!a->pkey[i] != !b->pkey[i] || (a->pkey[i] && mpi_cmp(a->pkey[i], b->pkey[i])))
                return false;
        return true;
    }
    size_t na = opaque_data_length(a->opaque), nb = opaque_data_length(b->opaque);
    return na == nb && (!na || !std::memcmp(a->opaque + 2, b->opaque + 2, na));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_CAP) return 0;
    const std::string &path = ring_path();
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, size, 1, f) != 1) std::abort();
    std::fclose(f);
    getkey_test_reset();

    static const char *const names[] = {"a", "=x", "<a@b>", "@example", ".org", "0x01020304"};
    for (const char *name : names)
        lookup_by_name(name);

    std::vector<KeyblockNode *> kbs = read_keyblocks(data, size);
    std::vector<uint32_t> keyids;
    for (KeyblockNode *root : kbs) {
        for (KeyblockNode *n = root; n; n = n->next) {
            if (n->pkt->pkttype == PKT_PUBLIC_KEY || n->pkt->pkttype == PKT_PUBLIC_SUBKEY) {
                uint32_t keyid[2];
                keyid_of_public_key(n->pkt->pkt.public_key, keyid);
                keyids.push_back(keyid[0]);
                keyids.push_back(keyid[1]);
                PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
                get_public_key(pk, keyid);
                free_public_key_record(pk);
                m_free(user_id_text_long(keyid));
            }
            if (root->pkt->pkttype == PKT_PUBLIC_KEY && n->pkt->pkttype == PKT_SIGNATURE) {
                int selfsig;
                check_keyblock_signature(root, n, &selfsig);
            }
        }
        merge_self_sig_expiry(root);
        kbnode_release_all(root);
    }

    disable_key_caches();
    for (size_t i = 0; i < keyids.size(); i += 2) {
        PublicKey *a = static_cast<PublicKey *>(m_alloc_clear(sizeof *a));
        PublicKey *b = static_cast<PublicKey *>(m_alloc_clear(sizeof *b));
        int ra = get_public_key(a, &keyids[i]), rb = get_public_key(b, &keyids[i]);
        if (ra != rb || (!ra && !same_key(a, b))) std::abort();
        free_public_key_record(a);
        free_public_key_record(b);
    }

    void *ctx = nullptr;
    SecretKey *sk = static_cast<SecretKey *>(m_alloc_clear(sizeof *sk));
    enum_secret_keys(&ctx, sk, 1);
    enum_secret_keys(&ctx, nullptr, 0);
    free_secret_key_record(sk);
    return 0;
}
