// Keyblocks: singly linked lists of nodes, each holding one packet of a
// key as it stands in a keyring. Nodes are allocated one by one and freed
// at once; a recycling free list would only hide use-after-free mistakes
// from the memory checkers and buys nothing at keyring sizes.
#include "packet/packet.h"

#include "util/memory.h"
#include "util/util.h"

#include <cstdio>

namespace
{

// Builds and edits a keyblock as a chain linked by next, whose first node stands for the whole
// list. Deletion takes two steps: a mark is set while callers still hold node pointers, and
// kbnode_commit later unlinks and frees what was marked. Until then kbnode_walk can pass over
// marked nodes, but the find, insert and append functions ignore the mark and still see them. The
// clone mark decides at release whether the packet goes with its node.
enum { MARK_DELETED = 1, MARK_CLONE = 2 };

// Where kbnode_walk leaves its context at the end of a list, so that a
// further call keeps returning null instead of starting over.
KeyblockNode walk_end;

KeyblockNode *alloc_node()
{
    return static_cast<KeyblockNode *>(m_alloc_clear(sizeof(KeyblockNode)));
}

// The append hint of `root` names `last`. A node is the hint of at most one
// node, and each side knows the other, so that releasing either clears
// the hint: no hint ever names a released node.
void set_hint(KeyblockNode *root, KeyblockNode *last)
{
    if (root->tail_hint) root->tail_hint->hint_of = nullptr;
    if (last->hint_of) last->hint_of->tail_hint = nullptr;
    root->tail_hint = last;
    last->hint_of = root;
}

void drop_hints(KeyblockNode *n)
{
    if (n->tail_hint) n->tail_hint->hint_of = nullptr;
    if (n->hint_of) n->hint_of->tail_hint = nullptr;
    n->tail_hint = n->hint_of = nullptr;
}

void release_node(KeyblockNode *n)
{
    drop_hints(n);
    if (!(n->marks & MARK_CLONE)) {
        free_packet(n->pkt);
        m_free(n->pkt);
    }
    m_free(n);
}

bool is_primary_key(int type)
{
    return type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY;
}

const char *type_name(int type)
{
    switch (type) {
    case PKT_NONE: return "empty";
    case PKT_PUBKEY_ENC: return "public-enc";
    case PKT_SIGNATURE: return "signature";
    case PKT_ONEPASS_SIG: return "onepass-sig";
    case PKT_SECRET_KEY: return "secret-key";
    case PKT_PUBLIC_KEY: return "public-key";
    case PKT_SECRET_SUBKEY: return "secret-subkey";
    case PKT_COMPRESSED: return "compressed";
    case PKT_ENCRYPTED: return "encrypted";
    case PKT_LITERAL: return "plaintext";
    case PKT_TRUST: return "trust";
    case PKT_USER_ID: return "user-id";
    case PKT_PUBLIC_SUBKEY: return "public-subkey";
    case PKT_COMMENT: return "comment";
    default: return "unknown";
    }
}

} // namespace

KeyblockNode *kbnode_new(Packet *pkt)
{
    KeyblockNode *n = alloc_node();
    n->pkt = pkt;
    return n;
}

// The packet pointer is shared, so the clone must not be used once the source node is released. A
// deleted mark is copied too, while flag, trust_recno and next start at zero.
KeyblockNode *kbnode_clone(KeyblockNode *node)
{
    KeyblockNode *n = alloc_node();
    n->pkt = node->pkt;
    n->marks = node->marks | MARK_CLONE;
    return n;
}

void kbnode_release_all(KeyblockNode *n)
{
    while (n) {
        KeyblockNode *next = n->next;
        release_node(n);
        n = next;
    }
}

void kbnode_mark_deleted(KeyblockNode *node)
{
    node->marks |= MARK_DELETED;
}

void kbnode_append(KeyblockNode *root, KeyblockNode *node)
{
    // The hint is a node of this list (nodes leave a list only by being
    // released, which clears it); nodes linked after it since by other
    // means are walked over.
    KeyblockNode *n = root->tail_hint ? root->tail_hint : root;
    while (n->next)
        n = n->next;
    n->next = node;
    KeyblockNode *last = node;
    while (last->next)
        last = last->next;
    set_hint(root, last);
}

void kbnode_insert(KeyblockNode *root, KeyblockNode *node, int pkttype)
{
    KeyblockNode *after = root;
    if (pkttype) {
        // With key, sig, sig, uid and type PKT_SIGNATURE, this stops at the second sig, so the new
        // node lands before the uid.
        while (after->next && after->next->pkt->pkttype == pkttype)
            after = after->next;
    }
    node->next = after->next;
    after->next = node;
}

KeyblockNode *kbnode_find_prev(KeyblockNode *root, KeyblockNode *node, int pkttype)
{
    KeyblockNode *found = nullptr;
    // If node is not in the list, the scan runs to the end and yields the last match overall.
    for (KeyblockNode *n = root; n && n != node; n = n->next)
        if (!pkttype || n->pkt->pkttype == pkttype) found = n;
    return found;
}

KeyblockNode *kbnode_find_next(KeyblockNode *node, int pkttype)
{
    for (KeyblockNode *n = node->next; n; n = n->next) {
        int t = n->pkt->pkttype;
        // The match is tested before the stops below, so a search for a primary key can return
        // one. Subkeys do not end a signature search.
        if (!pkttype || t == pkttype) return n;
        if (pkttype == PKT_USER_ID && is_primary_key(t)) return nullptr;
        if (pkttype == PKT_SIGNATURE && (t == PKT_USER_ID || is_primary_key(t))) return nullptr;
    }
    return nullptr;
}

KeyblockNode *kbnode_find(KeyblockNode *node, int pkttype)
{
    for (KeyblockNode *n = node; n; n = n->next)
        if (n->pkt->pkttype == pkttype) return n;
    return nullptr;
}

KeyblockNode *kbnode_walk(KeyblockNode *root, KeyblockNode **context, int all)
{
    // The context holds the node returned last, and its next is read only now; that node must
    // therefore survive until this call, so commit after the walk.
    KeyblockNode *n = *context ? (*context)->next : root;
    while (n && !all && (n->marks & MARK_DELETED))
        n = n->next;
    *context = n ? n : &walk_end;
    return n;
}

void kbnode_clear_flags(KeyblockNode *n)
{
    for (; n; n = n->next)
        n->flag = 0;
}

// Removes the root as well: with A and B marked in A, B, C, *root moves to B, then to C. It
// becomes null if every node was marked.
int kbnode_commit(KeyblockNode **root)
{
    int changed = 0;
    KeyblockNode **link = root;
    while (*link) {
        KeyblockNode *n = *link;
        if (n->marks & MARK_DELETED) {
            *link = n->next;
            release_node(n);
            changed = 1;
        } else {
            // The link advances only past kept nodes; after a removal it already points at the
            // successor, which may be marked too.
            link = &n->next;
        }
    }
    return changed;
}

void kbnode_dump(KeyblockNode *node)
{
    for (; node; node = node->next) {
        int t = node->pkt->pkttype;
        std::fprintf(stderr, "node %p %02x/%02x type=%s", static_cast<void *>(node), node->flag,
                     node->marks, type_name(t));
        if (t == PKT_USER_ID && node->pkt->pkt.user_id) {
            const UserId *uid = node->pkt->pkt.user_id;
            std::fputs("  \"", stderr);
            print_string(stderr, reinterpret_cast<const unsigned char *>(uid->name),
                         static_cast<size_t>(uid->len), 0);
            std::fputs("\"\n", stderr);
        } else if (t == PKT_SIGNATURE && node->pkt->pkt.signature) {
            std::fprintf(stderr, "  keyid=%08lX\n",
                         static_cast<unsigned long>(node->pkt->pkt.signature->keyid[1]));
        } else if ((t == PKT_PUBLIC_KEY || t == PKT_PUBLIC_SUBKEY) && node->pkt->pkt.public_key) {
            // This call also stores the computed key id in the key record if none was cached.
            std::fprintf(stderr, "  keyid=%08lX\n",
                         static_cast<unsigned long>(
                             keyid_of_public_key(node->pkt->pkt.public_key, nullptr)));
        } else {
            std::fputs("\n", stderr);
        }
    }
}
