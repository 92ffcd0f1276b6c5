// The listing of key material found in the data: a key tree in the human
// or colon layout of key listings, with this processing's own line forms.
#include "message/mainproc-internal.h"

#include "keyring/getkey.h"
#include "keys/keylist.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstdio>

namespace
{

// A key's line up to the place of its first user id (human), or its
// record up to that field (colons); secret keys have no trust fields.
void print_key_line(ProcessContext *c, const char *tag, PublicKey *pk, bool secret)
{
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    if (!settings.with_colons) {
        std::printf("%s  %4u%c/%08lX %s ", tag, nbits_of_public_key(pk),
                    pubkey_algo_letter(pk->pubkey_algo), static_cast<unsigned long>(keyid[1]),
                    date_of_public_key(pk));
        return;
    }
    if (secret) {
        std::printf("%s::%u:%d:%08lX%08lX:%s:%s:::", tag, nbits_of_public_key(pk), pk->pubkey_algo,
                    static_cast<unsigned long>(keyid[0]), static_cast<unsigned long>(keyid[1]),
                    date_of_public_key(pk), pk->expiredate ? expiry_of_public_key(pk) : "");
        return;
    }
    std::printf("%s:%c:%u:%d:%08lX%08lX:%s:%s:", tag, c->trustletter, nbits_of_public_key(pk),
                pk->pubkey_algo, static_cast<unsigned long>(keyid[0]),
                static_cast<unsigned long>(keyid[1]), date_of_public_key(pk),
                pk->expiredate ? expiry_of_public_key(pk) : "");
    if (c->local_id) std::printf("%lu", static_cast<unsigned long>(c->local_id));
    std::putchar(':');
    if (c->local_id) std::putchar(ownertrust_letter_of(c->local_id));
    std::putchar(':');
}

void list_signature(KeyblockNode *node, PublicKey *primary)
{
    Signature *sig = node->pkt->pkt.signature;
    int cls = sig->sig_class;
    std::fputs(cls == 0x20 || cls == 0x30 ? "rev" : "sig", stdout);
    // Signatures in data are listed unchecked (no command checks them), so
    // the status is blank; a self-signature is one made with the root
    // key's id.
    uint32_t keyid[2];
    keyid_of_signature(sig, keyid);
    uint32_t pkid[2];
    keyid_of_public_key(primary, pkid);
    bool is_selfsig = keyid[0] == pkid[0] && keyid[1] == pkid[1];
    if (settings.with_colons)
        std::printf("::::%08lX%08lX:%s::::", static_cast<unsigned long>(keyid[0]),
                    static_cast<unsigned long>(keyid[1]), date_of_signature(sig));
    else
        std::printf("        %08lX %s   ", static_cast<unsigned long>(keyid[1]),
                    date_of_signature(sig));
    if (is_selfsig) {
        if (settings.with_colons) std::putchar(':');
        std::fputs(cls == 0x18 ? "[keybind]" : "[selfsig]", stdout);
        if (!settings.with_colons) {
            std::putchar('\n');
            return;
        }
    } else {
        size_t n;
        char *p = get_user_id_octets(keyid, &n);
        print_string(stdout, reinterpret_cast<const unsigned char *>(p), n,
                     settings.with_colons ? ':' : 0);
        m_free(p);
    }
    if (settings.with_colons) std::printf(":%02x:", cls);
    std::putchar('\n');
}

} // namespace

void print_userid(Packet *pkt)
{
    if (!pkt) BUG();
    if (pkt->pkttype != PKT_USER_ID) {
        std::printf("ERROR: unexpected packet type %d", pkt->pkttype);
        return;
    }
    const UserId *uid = pkt->pkt.user_id;
    print_string(stdout, reinterpret_cast<const unsigned char *>(uid->name),
                 static_cast<size_t>(uid->len), settings.with_colons ? ':' : 0);
}

void list_tree_node(ProcessContext *c, KeyblockNode *node)
{
    Packet *root = node->pkt;
    bool secret = root->pkttype == PKT_SECRET_KEY;
    PublicKey *primary = public_key_of_packet(root);
    if (!primary || (root->pkttype != PKT_PUBLIC_KEY && root->pkttype != PKT_SECRET_KEY)) {
        log_error("invalid node with packet of type %d\n", root->pkttype);
        return;
    }
    c->trustletter = ' ';
    c->local_id = 0;
    if (!secret && settings.with_colons) {
        // The trust database knows only keys of the keyrings: a key that
        // comes with the data alone has no validity (and asking for one
        // would try to put it into the database).
        uint32_t keyid[2];
        keyid_of_public_key(primary, keyid);
        c->trustletter = trust_letter(TRUST_UNKNOWN);
        if (!get_public_key(nullptr, keyid)) {
            c->trustletter = trust_letter_of_key(primary);
            c->local_id = primary->local_id;
        }
    }
    print_key_line(c, secret ? "sec" : "pub", primary, secret);

    bool line_done = false;
    auto end_line = [&](const char *tail) {
        if (line_done) return;
        std::fputs(tail, stdout);
        std::putchar('\n');
        if (settings.fingerprint) print_fingerprint(primary);
        line_done = true;
    };
    for (KeyblockNode *n = node->next; n; n = n->next) {
        Packet *pkt = n->pkt;
        switch (pkt->pkttype) {
        case PKT_USER_ID: {
            if (line_done)
                std::fputs(settings.with_colons ? "uid:::::::::" : "uid                            ",
                           stdout);
            print_userid(pkt);
            if (settings.with_colons) std::putchar(':');
            std::putchar('\n');
            if (!line_done && settings.fingerprint) print_fingerprint(primary);
            line_done = true;
            break;
        }
        case PKT_PUBLIC_SUBKEY:
        case PKT_SECRET_SUBKEY: {
            end_line("");
            bool ssb = pkt->pkttype == PKT_SECRET_SUBKEY;
            PublicKey *pk = public_key_of_packet(pkt);
            print_key_line(c, ssb ? "ssb" : "sub", pk, ssb || secret);
            std::putchar('\n');
            if (settings.fingerprint > 1) print_fingerprint(pk);
            break;
        }
        case PKT_SIGNATURE:
            // A signature directly after the key ends the key's line.
            if (!line_done) {
                end_line(pkt->pkt.signature->sig_class == 0x20 ? "[revoked]" : "");
            }
            // Signatures are listed in verbose runs.
            if (settings.verbose) list_signature(n, primary);
            break;
        default:
            if (pkt->pkttype != PKT_PUBLIC_KEY && pkt->pkttype != PKT_SECRET_KEY) break;
            log_error("invalid node with packet of type %d\n", pkt->pkttype);
            break;
        }
    }
    end_line("");
}
