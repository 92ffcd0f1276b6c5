// Batches of keyblock changes: the locks of every keyring held across the
// reads and writes of a batch, and its changes written with one rewrite per
// keyring file.
#include "keyring/ringedit-internal.h"

#include "packet/packet.h"
#include "util/errors.h"

#include <vector>

struct KeyblockBatch {
    struct change {
        int resource;
        keyring_change c;
        KeyblockPos pos; // of an update
    };
    std::vector<change> changes;
    int locked[MAX_RESOURCES];
    int usable[MAX_RESOURCES];
};

KeyblockBatch *begin_keyblock_batch()
{
    KeyblockBatch *b = new KeyblockBatch();
    for (int i = 0; i < MAX_RESOURCES; i++) {
        resource_table_entry *r = &resource_table[i];
        // A keyring file whose owner could not be kept is not locked (no
        // lock file is left beside it): a change to it is refused when the
        // batch is written.
        b->locked[i] = r->used && !(r->rtype == RT_RING && keyring_owner_refuses(r->fname));
        b->usable[i] = r->used;
        if (b->locked[i]) lock_resource(r);
    }
    return b;
}

namespace
{

void queue(KeyblockBatch *b, const KeyblockPos *kbpos, KeyblockNode *root, int update)
{
    if (!resource_of(kbpos) || !b->usable[kbpos->resource]) BUG();
    KeyblockBatch::change ch{};
    ch.resource = kbpos->resource;
    ch.c.root = root;
    if (update) {
        // A keyring file needs the place of the keyblock; a gdbm database
        // finds it by the primary key's fingerprint.
        if (kbpos->rtype == RT_RING && !kbpos->count) BUG();
        ch.c.offset = kbpos->offset;
        ch.c.count = kbpos->rtype == RT_RING ? kbpos->count : 1;
        ch.c.have_digest = kbpos->have_digest;
        ch.pos = *kbpos;
        ch.pos.enum_stream = nullptr;
        ch.pos.pkt = nullptr;
        std::copy(kbpos->keyblock_digest, kbpos->keyblock_digest + KEYBLOCK_ID_LEN, ch.c.digest);
    }
    b->changes.push_back(ch);
}

} // namespace

void batch_insert_keyblock(KeyblockBatch *b, const KeyblockPos *kbpos, KeyblockNode *root)
{
    queue(b, kbpos, root, 0);
}

void batch_update_keyblock(KeyblockBatch *b, const KeyblockPos *kbpos, KeyblockNode *root)
{
    queue(b, kbpos, root, 1);
}

size_t keyblock_batch_size(const KeyblockBatch *b)
{
    return b->changes.size();
}

int commit_keyblock_batch(KeyblockBatch *b, int *failed_resource)
{
    if (failed_resource) *failed_resource = -1;
    int rc = 0;
    for (int i = 0; i < MAX_RESOURCES && !rc; i++) {
        resource_table_entry *r = &resource_table[i];
        if (!b->usable[i]) continue;
        std::vector<keyring_change> mine;
        std::vector<KeyblockPos *> where;
        for (auto &ch : b->changes)
            if (ch.resource == i) {
                mine.push_back(ch.c);
                where.push_back(&ch.pos);
            }
        if (mine.empty()) continue;
        if (r->rtype == RT_RING) {
            rc = keyring_write_changes(r, mine.data(), mine.size());
        } else {
            for (size_t k = 0; k < mine.size() && !rc; k++) {
                KeyblockPos pos{};
                if (mine[k].count) pos = *where[k];
                pos.resource = i;
                pos.rtype = RT_GDBM;
                pos.secret = r->secret;
                rc = gdbm_store_keyblock(r, &pos, mine[k].root,
                                         mine[k].count ? GDBM_STORE_UPDATE : GDBM_STORE_INSERT);
            }
        }
        if (rc && failed_resource) *failed_resource = i;
    }
    b->changes.clear();
    return rc;
}

void end_keyblock_batch(KeyblockBatch *b)
{
    if (!b) return;
    for (int i = 0; i < MAX_RESOURCES; i++)
        if (b->locked[i] && resource_table[i].used) unlock_resource(&resource_table[i]);
    delete b;
}

const char *keyring_name_of_resource(int resource)
{
    if (resource < 0 || resource >= MAX_RESOURCES || !resource_table[resource].used)
        log_bug("no name for keyblock resource %d\n", resource);
    return resource_table[resource].fname;
}
