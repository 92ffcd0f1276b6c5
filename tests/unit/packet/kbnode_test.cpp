// Keyblock lists: insertion, searching with its stopping rules, walking,
// deletion and commit, clones and the debug dump.
#include "packet/packet.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace
{

Packet *new_packet(int type)
{
    auto *pkt = static_cast<Packet *>(m_alloc_clear(sizeof(Packet)));
    pkt->pkttype = type;
    switch (type) {
    case PKT_PUBLIC_KEY:
    case PKT_PUBLIC_SUBKEY:
        pkt->pkt.public_key = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
        break;
    case PKT_SECRET_KEY:
    case PKT_SECRET_SUBKEY:
        pkt->pkt.secret_key = static_cast<SecretKey *>(m_alloc_clear(sizeof(SecretKey)));
        break;
    case PKT_SIGNATURE:
        pkt->pkt.signature = static_cast<Signature *>(m_alloc_clear(sizeof(Signature)));
        break;
    case PKT_USER_ID: {
        const char name[] = "Alice <a@example.org>";
        auto *uid = static_cast<UserId *>(m_alloc_clear(sizeof(UserId) + sizeof name));
        uid->len = sizeof name - 1;
        std::memcpy(uid->name, name, sizeof name - 1);
        pkt->pkt.user_id = uid;
        break;
    }
    default: pkt->pkt.generic = m_alloc_clear(64); break;
    }
    return pkt;
}

// A list of nodes of the given packet types, in order.
KeyblockNode *make_list(std::initializer_list<int> types)
{
    KeyblockNode *root = nullptr;
    for (int t : types) {
        KeyblockNode *n = kbnode_new(new_packet(t));
        if (!root)
            root = n;
        else
            kbnode_append(root, n);
    }
    return root;
}

std::vector<int> types_of(KeyblockNode *root)
{
    std::vector<int> v;
    for (KeyblockNode *n = root; n; n = n->next)
        v.push_back(n->pkt->pkttype);
    return v;
}

KeyblockNode *nth(KeyblockNode *root, int i)
{
    while (i--)
        root = root->next;
    return root;
}

const int KEY = PKT_PUBLIC_KEY, UID = PKT_USER_ID, SIG = PKT_SIGNATURE, SUB = PKT_PUBLIC_SUBKEY;

TEST(Kbnode, NewNodeIsClear)
{
    KeyblockNode *n = kbnode_new(new_packet(KEY));
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->flag, 0);
    EXPECT_EQ(n->marks, 0);
    EXPECT_EQ(n->trust_recno, 0u);
    kbnode_release_all(n);
    kbnode_release_all(nullptr);
}

TEST(Kbnode, Insert)
{
    struct {
        std::initializer_list<int> list;
        int at, type;
        std::vector<int> expect; // with 99 marking the new node
    } cases[] = {
        // After the run of user ids that follows root: before the signature.
        {{KEY, UID, UID, SIG}, 0, UID, {KEY, UID, UID, 99, SIG}},
        // Type 0: directly after root.
        {{KEY, UID, UID, SIG}, 0, 0, {KEY, 99, UID, UID, SIG}},
        // Nothing of that type follows: directly after root.
        {{KEY, UID, SIG}, 0, SUB, {KEY, 99, UID, SIG}},
        // The run reaches the end of the list.
        {{KEY, SIG, SIG}, 0, SIG, {KEY, SIG, SIG, 99}},
        // From a node inside the list.
        {{KEY, UID, SIG, SIG, SUB}, 1, SIG, {KEY, UID, SIG, SIG, 99, SUB}},
    };
    for (const auto &c : cases) {
        KeyblockNode *root = make_list(c.list);
        Packet *p = new_packet(PKT_COMMENT);
        p->pkttype = 99;
        kbnode_insert(nth(root, c.at), kbnode_new(p), c.type);
        EXPECT_EQ(types_of(root), c.expect);
        // The marker type is unknown to free_packet: give it back first.
        for (KeyblockNode *n = root; n; n = n->next)
            if (n->pkt->pkttype == 99) n->pkt->pkttype = PKT_COMMENT;
        kbnode_release_all(root);
    }
}

TEST(Kbnode, FindNextStopsAtTheRightNodes)
{
    KeyblockNode *root =
        make_list({KEY, UID, SIG, UID, SUB, SIG, PKT_SECRET_KEY, UID, SIG, KEY, SIG});
    struct {
        int from, type, expect; // index of the expected node, -1 for null
    } cases[] = {
        {0, 0, 1},    // type 0: the next node
        {1, SIG, 2},  // the user id's own signature
        {2, SIG, -1}, // the next node is another user id: stop
        // A subkey does not end a search for a signature.
        {3, SIG, 5},
        // A search for a user id passes signatures and subkeys ...
        {2, UID, 3},
        {3, UID, -1}, // ... but not a primary secret key
        {6, UID, 7},
        {7, SIG, 8},
        {8, SIG, -1}, // stops at the next primary public key
        {8, UID, -1},
        {9, SIG, 10},
        {10, SIG, -1}, // end of the list
        {0, SUB, 4},   // other types search to the end
        {5, KEY, 9},
    };
    for (const auto &c : cases) {
        KeyblockNode *got = kbnode_find_next(nth(root, c.from), c.type);
        KeyblockNode *want = c.expect < 0 ? nullptr : nth(root, c.expect);
        EXPECT_EQ(got, want) << "from " << c.from << " type " << c.type;
    }
    kbnode_release_all(root);
}

TEST(Kbnode, FindAndFindPrev)
{
    KeyblockNode *root = make_list({KEY, UID, SIG, UID, SIG, SUB, SIG});
    EXPECT_EQ(kbnode_find(root, KEY), root);
    EXPECT_EQ(kbnode_find(nth(root, 1), UID), nth(root, 1)); // itself included
    EXPECT_EQ(kbnode_find(nth(root, 2), UID), nth(root, 3));
    EXPECT_EQ(kbnode_find(nth(root, 4), UID), nullptr);
    EXPECT_EQ(kbnode_find(root, PKT_SECRET_KEY), nullptr);

    EXPECT_EQ(kbnode_find_prev(root, nth(root, 5), UID), nth(root, 3));
    EXPECT_EQ(kbnode_find_prev(root, nth(root, 3), UID), nth(root, 1)); // node itself excluded
    EXPECT_EQ(kbnode_find_prev(root, nth(root, 5), 0), nth(root, 4));
    EXPECT_EQ(kbnode_find_prev(root, root, 0), nullptr);
    EXPECT_EQ(kbnode_find_prev(root, nth(root, 2), SUB), nullptr);
    EXPECT_EQ(kbnode_find_prev(root, nullptr, SIG), nth(root, 6)); // to the end
    kbnode_release_all(root);
}

std::vector<KeyblockNode *> walk(KeyblockNode *root, int all)
{
    std::vector<KeyblockNode *> v;
    KeyblockNode *ctx = nullptr, *n;
    while ((n = kbnode_walk(root, &ctx, all)))
        v.push_back(n);
    // Once at the end it stays there.
    EXPECT_EQ(kbnode_walk(root, &ctx, all), nullptr);
    return v;
}

TEST(Kbnode, WalkPassesOverDeletedNodes)
{
    KeyblockNode *root = make_list({KEY, UID, SIG, SUB});
    KeyblockNode *n1 = nth(root, 1), *n2 = nth(root, 2), *n3 = nth(root, 3);
    EXPECT_EQ(walk(root, 0), (std::vector<KeyblockNode *>{root, n1, n2, n3}));
    kbnode_mark_deleted(root);
    kbnode_mark_deleted(n2);
    EXPECT_EQ(walk(root, 0), (std::vector<KeyblockNode *>{n1, n3}));
    EXPECT_EQ(walk(root, 1), (std::vector<KeyblockNode *>{root, n1, n2, n3}));
    kbnode_release_all(root);
}

TEST(Kbnode, Commit)
{
    KeyblockNode *root = make_list({KEY, UID, SIG, SUB, SIG});
    KeyblockNode *old_root = root;
    EXPECT_EQ(kbnode_commit(&root), 0);
    EXPECT_EQ(root, old_root);
    EXPECT_EQ(types_of(root), (std::vector<int>{KEY, UID, SIG, SUB, SIG}));

    KeyblockNode *second = root->next;
    kbnode_mark_deleted(root);
    kbnode_mark_deleted(nth(root, 2));
    kbnode_mark_deleted(nth(root, 4));
    EXPECT_EQ(kbnode_commit(&root), 1);
    EXPECT_EQ(root, second);
    EXPECT_EQ(types_of(root), (std::vector<int>{UID, SUB}));
    kbnode_release_all(root);
}

TEST(Kbnode, ClonesShareThePacket)
{
    KeyblockNode *owner = make_list({KEY, UID, SIG});
    owner->next->flag = 7;
    kbnode_mark_deleted(owner->next);
    KeyblockNode *clone = kbnode_clone(owner->next);
    EXPECT_EQ(clone->pkt, owner->next->pkt);
    EXPECT_EQ(clone->flag, 0);
    EXPECT_EQ(clone->marks, 1 | 2); // deleted from the source, plus clone

    // Releasing the clone (also through commit) leaves the packet alive.
    KeyblockNode *other = make_list({KEY});
    kbnode_append(other, clone);
    kbnode_append(other, kbnode_clone(owner));
    EXPECT_EQ(kbnode_commit(&other), 1); // the deleted clone goes
    kbnode_release_all(other);
    EXPECT_EQ(owner->next->pkt->pkt.user_id->len, 21);
    EXPECT_EQ(std::string(owner->next->pkt->pkt.user_id->name, 5), "Alice");
    EXPECT_EQ(owner->pkt->pkttype, KEY);
    kbnode_release_all(owner);
}

// Appends start where the last append to the same root ended; whatever
// else changed the list meanwhile (inserts at the end, appends through
// another node, nodes committed away, the last node among them, a root
// released), every append still links after the real last node. Run under
// the sanitizers, a hint left on a released node would show here.
TEST(Kbnode, AppendAfterOtherChangesToTheList)
{
    struct Step {
        const char *what;
        int arg;
    };
    const int COM = PKT_COMMENT;
    struct Case {
        std::vector<Step> steps;
        std::vector<int> want;
    } cases[] = {
        {{{"append", UID}, {"append", SIG}}, {KEY, UID, SIG}},
        // Linked at the end by an insert after the last node.
        {{{"append", UID}, {"insert-after-last", SIG}, {"append", SUB}}, {KEY, UID, SIG, SUB}},
        // Appended through the second node, then through the root.
        {{{"append", UID}, {"append-via-second", SIG}, {"append", SUB}}, {KEY, UID, SIG, SUB}},
        // The last node (the hint) deleted and committed away.
        {{{"append", UID}, {"append", SIG}, {"delete-last", 0}, {"commit", 0}, {"append", SUB}},
         {KEY, UID, SUB}},
        // Everything after the root committed away.
        {{{"append", UID}, {"append", SIG}, {"delete-from", 1}, {"commit", 0}, {"append", COM}},
         {KEY, COM}},
        // The root itself committed away: the next node is the root now.
        {{{"append", UID}, {"append", SIG}, {"delete-root", 0}, {"commit", 0}, {"append", SUB}},
         {UID, SIG, SUB}},
        // A chain of two appended at once; the next append goes after both.
        {{{"append-chain", UID}, {"append", SUB}}, {KEY, UID, SIG, SUB}},
    };
    for (const Case &c : cases) {
        KeyblockNode *root = make_list({KEY});
        for (const Step &st : c.steps) {
            std::string w = st.what;
            KeyblockNode *last = root;
            while (last->next)
                last = last->next;
            if (w == "append") {
                kbnode_append(root, kbnode_new(new_packet(st.arg)));
            } else if (w == "append-chain") {
                KeyblockNode *a = kbnode_new(new_packet(st.arg));
                kbnode_append(a, kbnode_new(new_packet(SIG)));
                kbnode_append(root, a);
            } else if (w == "insert-after-last") {
                kbnode_insert(last, kbnode_new(new_packet(st.arg)), 0);
            } else if (w == "append-via-second") {
                kbnode_append(nth(root, 1), kbnode_new(new_packet(st.arg)));
            } else if (w == "delete-last") {
                kbnode_mark_deleted(last);
            } else if (w == "delete-from") {
                for (KeyblockNode *n = nth(root, st.arg); n; n = n->next)
                    kbnode_mark_deleted(n);
            } else if (w == "delete-root") {
                kbnode_mark_deleted(root);
            } else if (w == "commit") {
                kbnode_commit(&root);
            }
        }
        EXPECT_EQ(types_of(root), c.want);
        kbnode_release_all(root);
    }
}

// A list released while another list's append hint pointed into it (a
// chain appended to a list and released with that list) leaves nothing
// dangling in the other.
TEST(Kbnode, ReleasingAListClearsTheHintsIntoIt)
{
    KeyblockNode *a = make_list({KEY, UID, SIG});
    KeyblockNode *b = make_list({SUB, SIG});
    KeyblockNode *b_last = b->next;
    // b's hint names its second node; a's hint will name it too after the
    // append, taking it over.
    kbnode_append(a, b);
    EXPECT_EQ(types_of(a), (std::vector<int>{KEY, UID, SIG, SUB, SIG}));
    kbnode_append(b, kbnode_new(new_packet(UID)));
    EXPECT_EQ(types_of(a), (std::vector<int>{KEY, UID, SIG, SUB, SIG, UID}));
    EXPECT_EQ(b_last->next->pkt->pkttype, UID);
    kbnode_append(a, kbnode_new(new_packet(SIG)));
    EXPECT_EQ(types_of(a), (std::vector<int>{KEY, UID, SIG, SUB, SIG, UID, SIG}));
    kbnode_release_all(a);
}

TEST(Kbnode, ClearFlags)
{
    KeyblockNode *root = make_list({KEY, UID, SIG});
    for (KeyblockNode *n = root; n; n = n->next)
        n->flag = 5;
    kbnode_clear_flags(root->next);
    EXPECT_EQ(root->flag, 5);
    EXPECT_EQ(root->next->flag, 0);
    EXPECT_EQ(root->next->next->flag, 0);
    kbnode_release_all(root);
}

TEST(Kbnode, Dump)
{
    KeyblockNode *root = make_list({KEY, UID, SIG, SUB, PKT_TRUST, PKT_SECRET_SUBKEY, 63});
    root->pkt->pkt.public_key->keyid[0] = 0x01020304;
    root->pkt->pkt.public_key->keyid[1] = 0xdeadbeef; // cached: not computed
    nth(root, 2)->pkt->pkt.signature->keyid[1] = 0x0a0b0c0d;
    nth(root, 3)->pkt->pkt.public_key->keyid[1] = 0x11;
    nth(root, 1)->pkt->pkt.user_id->name[0] = '\n'; // control characters are escaped
    nth(root, 1)->flag = 0x1f;
    kbnode_mark_deleted(nth(root, 2));
    ::testing::internal::CaptureStderr();
    kbnode_dump(root);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::regex expect("node 0x[0-9a-f]+ 00/00 type=public-key  keyid=DEADBEEF\n"
                      "node 0x[0-9a-f]+ 1f/00 type=user-id  \"\\\\nlice <a@example.org>\"\n"
                      "node 0x[0-9a-f]+ 00/01 type=signature  keyid=0A0B0C0D\n"
                      "node 0x[0-9a-f]+ 00/00 type=public-subkey  keyid=00000011\n"
                      "node 0x[0-9a-f]+ 00/00 type=trust\n"
                      "node 0x[0-9a-f]+ 00/00 type=secret-subkey\n"
                      "node 0x[0-9a-f]+ 00/00 type=unknown\n");
    EXPECT_TRUE(std::regex_match(err, expect)) << err;
    nth(root, 6)->pkt->pkttype = PKT_COMMENT;
    kbnode_release_all(root);
}

} // namespace
