// The lookup of a keyblock that is to be changed: by key id, handing out
// the keyblock as it is stored (no expiry merged in) with its position.
#include "keyring/getkey-internal.h"

#include "keyring/ringedit.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstring>

namespace
{

// The keyblock holds a public key with this key id.
bool holds_keyid(KeyblockNode *root, const uint32_t *keyid)
{
    for (KeyblockNode *k = root; k; k = k->next) {
        if (!is_public_key_node(k)) continue;
        uint32_t kid[2];
        keyid_of_public_key(k->pkt->pkt.public_key, kid);
        if (kid[0] == keyid[0] && kid[1] == keyid[1]) return true;
    }
    return false;
}

// Reads the keyblock at the position; 0 when it is one holding the key.
int read_if_holding(KeyblockPos *pos, const uint32_t *keyid, KeyblockNode **ret_root)
{
    KeyblockNode *kb = nullptr;
    int rc = read_keyblock(pos, &kb);
    if (rc) return rc;
    if (kb->pkt->pkttype != PKT_PUBLIC_KEY || !holds_keyid(kb, keyid)) {
        kbnode_release_all(kb);
        return -1;
    }
    *ret_root = kb;
    return 0;
}

// The walk over every public resource, for what no index answers: the
// first keyblock holding the key, found again by its primary key for a
// positioned read.
int walk_for_keyid(const uint32_t *keyid, KeyblockNode **ret_root, KeyblockPos *ret_pos)
{
    KeyblockPos epos;
    int rc = enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &epos, nullptr);
    KeyblockNode *kb = nullptr;
    while (!rc && !(rc = enum_keyblocks(KEYBLOCKS_NEXT, &epos, &kb))) {
        if (kb->pkt->pkttype == PKT_PUBLIC_KEY && holds_keyid(kb, keyid)) break;
        kbnode_release_all(kb);
        kb = nullptr;
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &epos, nullptr);
    if (rc) {
        if (rc != -1) log_error("enum_keyblocks failed: %s\n", error_string(rc));
        return rc == -1 ? VEKERR_PUBLIC_KEY_NOT_FOUND : rc;
    }
    rc = find_keyblock_by_public_key(ret_pos, kb->pkt->pkt.public_key);
    kbnode_release_all(kb);
    if (!rc) rc = read_if_holding(ret_pos, keyid, ret_root);
    return rc == -1 ? VEKERR_PUBLIC_KEY_NOT_FOUND : rc;
}

} // namespace

int get_keyblock_for_change(const uint32_t *keyid, KeyblockNode **ret_root, KeyblockPos *ret_pos)
{
    *ret_root = nullptr;
    std::memset(ret_pos, 0, sizeof *ret_pos);
    int oldlisting = set_packet_listing(0);

    // The gdbm databases first, as every key-id lookup asks them.
    int rc = locate_keyblock_by_keyid(ret_pos, keyid, 0, 0);
    if (!rc) {
        rc = read_if_holding(ret_pos, keyid, ret_root);
        if (rc == -1) {
            log_error("lookup: key has been located but was not found\n");
            rc = VEKERR_INVALID_KEYRING;
        }
        set_packet_listing(oldlisting);
        return rc;
    }
    if (rc != VEKERR_NOT_SUPPORTED && rc != -1) {
        set_packet_listing(oldlisting);
        return rc;
    }

    KeyblockPos *cand;
    uint32_t *blocks;
    size_t n;
    rc = keyid_index_candidates(keyid, 0, &cand, &blocks, &n);
    if (rc == -1) {
        rc = VEKERR_PUBLIC_KEY_NOT_FOUND;
    } else if (!rc) {
        rc = -2;
        for (size_t i = 0; i < n && rc == -2; i++) {
            int r = read_if_holding(&cand[i], keyid, ret_root);
            if (!r) {
                *ret_pos = cand[i];
                rc = 0;
            }
        }
        m_free(cand);
        m_free(blocks);
    }
    // The index cannot answer for these files, or what it named was not
    // there: the walk decides.
    if (rc == -2) rc = walk_for_keyid(keyid, ret_root, ret_pos);
    set_packet_listing(oldlisting);
    return rc;
}
