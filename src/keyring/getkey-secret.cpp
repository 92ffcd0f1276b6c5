// The lookup of secret keys in the secret keyrings (no caches, no expiry
// merge, no name hash) and the walk over every secret key packet.
#include "keyring/getkey-internal.h"
#include "keyring/getkey.h"

#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "message/seckey-cert.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstring>

// ---- Secret keys ----

namespace
{

// Looks a secret key up in the secret keyrings and copies it into *sk.
int lookup_sk(SecretKey *sk, const key_request *req)
{
    // The algorithm and usage asked for come in through the caller's record and are read now,
    // since the same record later receives the key found. A record must therefore be cleared or
    // deliberately preset before the call.
    int req_algo = sk->pk.pubkey_algo;
    int req_usage = sk->pk.pubkey_usage;
    int oldlisting = set_packet_listing(0);
    KeyblockPos kbpos;
    std::memset(&kbpos, 0, sizeof kbpos);
    KeyblockNode *kb = nullptr, *k = nullptr;

    int rc = enum_keyblocks(KEYBLOCKS_OPEN_SECRET, &kbpos, nullptr);
    // Remembered apart from rc, which the reads overwrite: the enumeration is closed below just
    // when it was opened, even after a failed read.
    int open = !rc;
    if (rc == -1)
        rc = VEKERR_SECRET_KEY_NOT_AVAILABLE;
    else if (rc)
        log_error("enum_keyblocks(open secret) failed: %s\n", error_string(rc));
    if (open) {
        // Leaving through the break keeps rc at 0 with kb and k set. A keyblock without a match is
        // released before the next one is read.
        while (!(rc = enum_keyblocks(KEYBLOCKS_NEXT, &kbpos, &kb))) {
            KeyblockNode *uid;
            k = find_key_node(secret_keys, req, kb, req_algo, req_usage, &uid);
            if (k) break;
            kbnode_release_all(kb);
            kb = nullptr;
        }
        // Here -1 means that the keyrings ran out without a match, which callers see as a missing
        // key and which is not logged.
        if (rc == -1)
            rc = VEKERR_SECRET_KEY_NOT_AVAILABLE;
        else if (rc)
            log_error("enum_keyblocks(read) failed: %s\n", error_string(rc));
    }
    if (!rc) {
        SRL_ASSERT(kb->pkt->pkttype == PKT_SECRET_KEY);
        // The condition groups as (!primary || req_usage). With primary 1 and usage 0, a key id
        // that names a subkey yields the primary key of its keyblock; with primary 1 and usage 2,
        // the node found is handed out.
        const SecretKey *src =
            !req->primary || req_usage ? k->pkt->pkt.secret_key : kb->pkt->pkt.secret_key;
        // src points into the keyblock, so the copy comes before the release.
        copy_secret_key_record(sk, src);
        kbnode_release_all(kb);
    }
    if (open) enum_keyblocks(KEYBLOCKS_CLOSE, &kbpos, nullptr);
    set_packet_listing(oldlisting);
    return rc;
}

int lookup_sk_by_keyid(SecretKey *sk, const uint32_t *keyid, int primary)
{
    key_request req;
    std::memset(&req, 0, sizeof req);
    req.mode = LKUP_LONG_KID;
    req.keyid[0] = keyid[0];
    req.keyid[1] = keyid[1];
    req.primary = primary;
    return lookup_sk(sk, &req);
}

} // namespace

// Without a name the configured default key is used, and without that the first secret key in the
// keyrings. An empty name is not the same as none: it is refused as malformed.
int get_secret_key_by_name(SecretKey *sk, const char *name, int unprotect)
{
    key_request req;
    std::memset(&req, 0, sizeof req);
    req.primary = 1;
    if (!name && settings.default_key && *settings.default_key) name = settings.default_key;
    if (!name) {
        req.mode = LKUP_FIRST;
    } else {
        const char *text = nullptr;
        req.mode = classify_name(name, req.keyid, req.fprint, &text);
        if (!req.mode) return VEKERR_MALFORMED_USER_ID;
        // Points into the caller's string without a copy, as the request does not outlive this
        // call.
        req.name = text;
    }
    int rc = lookup_sk(sk, &req);
    // If this fails, the error is returned although sk already holds the key.
    if (!rc && unprotect) rc = unprotect_secret_key(sk, 0);
    return rc;
}

int get_secret_key(SecretKey *sk, const uint32_t *keyid)
{
    int rc = lookup_sk_by_keyid(sk, keyid, 0);
    if (!rc) rc = unprotect_secret_key(sk, 0);
    return rc;
}

// Finds the keyblock by any of its key ids and, unlike get_secret_key, does not unprotect the
// result.
int get_primary_secret_key(SecretKey *sk, const uint32_t *keyid)
{
    return lookup_sk_by_keyid(sk, keyid, 1);
}

// Returns 0 when the key is there and an error code otherwise, so the result must not be read as a
// truth value.
int have_secret_key(const uint32_t *keyid)
{
    SecretKey *sk = static_cast<SecretKey *>(m_alloc_clear(sizeof *sk));
    int rc = lookup_sk_by_keyid(sk, keyid, 0);
    free_secret_key_record(sk);
    return rc;
}

// ---- Walking all secret keys ----

namespace
{

// The state kept between calls. fp stays open after a key is returned, so that the next call
// resumes at the packet behind it.
struct enum_sk_context {
    int eof;
    int sequence;
    iobuf *fp;
};

} // namespace

// Start with *context null and call repeatedly: 0 delivers a key, -1 means the end. A last call
// with sk null closes the stream and frees the context, which reaching the end does not do.
int enum_secret_keys(void **context, SecretKey *sk, int with_subkeys)
{
    enum_sk_context *c = static_cast<enum_sk_context *>(*context);
    if (!sk) {
        if (c) {
            if (c->fp) iobuf_close(c->fp);
            m_free(c);
        }
        *context = nullptr;
        return 0;
    }
    if (!c) {
        c = static_cast<enum_sk_context *>(m_alloc_clear(sizeof *c));
        *context = c;
    }
    if (c->eof) return -1;

    int oldlisting = set_packet_listing(0);
    // Stays -1 until a key is copied, which keeps both loops going across packets and keyrings.
    int result = -1;
    while (result) {
        if (!c->fp) {
            const char *name = enum_keyring_names(&c->sequence, 1);
            if (!name) {
                c->eof = 1;
                break;
            }
            // Secret keys live in keyring files only (a gdbm database
            // cannot hold them), and a database is no packet stream.
            KeyblockPos pos;
            std::memset(&pos, 0, sizeof pos);
            if (!get_keyring_handle(name, 1, &pos) && pos.rtype != RT_RING) continue;
            c->fp = open_keyring_stream(name);
            if (!c->fp) {
                log_error("enum_secret_keys: can't open `%s'\n", name);
                continue;
            }
        }
        Packet pkt;
        init_packet(&pkt);
        int rc;
        while (result && (rc = parse_packet(c->fp, &pkt)) != -1) {
            // Packets we cannot read are passed over; anything worse ends
            // this keyring, whose parser has said what was wrong.
            if (!rc) rc = skip_packet_data(&pkt); // data cut short is no better
            if (rc && rc != VEKERR_UNKNOWN_PACKET_TYPE) {
                free_packet(&pkt);
                break;
            }
            if (!rc && (pkt.pkttype == PKT_SECRET_KEY ||
                        (with_subkeys && pkt.pkttype == PKT_SECRET_SUBKEY))) {
                // A caller may pass the same record each time, so the previous key is cleared out
                // of it first.
                clear_secret_key_record(sk);
                copy_secret_key_record(sk, pkt.pkt.secret_key);
                result = 0;
            }
            free_packet(&pkt);
        }
        // No key came from the rest of this keyring: with fp null, the next round takes the next
        // name.
        if (result) {
            iobuf_close(c->fp);
            c->fp = nullptr;
        }
    }
    set_packet_listing(oldlisting);
    return result;
}
