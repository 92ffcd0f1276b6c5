// The process-wide caches of key lookup (public keys by key id, key ids
// known to be missing, user ids by key id) and the lookup statistics.
// Each cache is a singly linked list, newest entry first.
#include "keyring/getkey-internal.h"
#include "keyring/getkey.h"

#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

// Remembers lookup results in three process-wide lists keyed by the two words of a key id.
// Additions go to the head, and finds walk from there to the first match. The lists for public
// keys and missing ids stop growing for good once full, while the user id list drops an entry to
// admit another. Results handed out point into the lists, so they last only as long as their
// entry. Separate counters record lookup outcomes per mode and are printed at exit.
constexpr unsigned MAX_PK_CACHE_ENTRIES = 50;
constexpr unsigned MAX_UNK_CACHE_ENTRIES = 1000;
constexpr unsigned MAX_UID_CACHE_ENTRIES = 50;
constexpr int LKUP_STATS_ROWS = 21;

struct pk_cache_entry {
    pk_cache_entry *next;
    uint32_t keyid[2];
    PublicKey *pk;
};

struct unk_cache_entry {
    unk_cache_entry *next;
    uint32_t keyid[2];
};

// Allocated with len extra bytes so that the name runs on past name[1]. No terminating zero is
// added, so len is the only guide to its end.
struct uid_cache_entry {
    uid_cache_entry *next;
    uint32_t keyid[2];
    size_t len;
    char name[1];
};

pk_cache_entry *pk_cache;
unsigned pk_cache_entries;
// Stops additions only; pk_cache_find does not look at it.
int pk_cache_disabled;

unk_cache_entry *unk_cache;
unsigned unk_cache_entries;
int unk_cache_disabled;

uid_cache_entry *uid_cache;
unsigned uid_cache_entries;

struct lkup_stats_row {
    int any;
    int okay_count;
    int nokey_count;
    int error_count;
};
lkup_stats_row lkup_stats[LKUP_STATS_ROWS];
int lkup_stats_registered;

bool same_keyid(const uint32_t *a, const uint32_t *b)
{
    return a[0] == b[0] && a[1] == b[1];
}

void free_pk_cache()
{
    while (pk_cache) {
        pk_cache_entry *e = pk_cache;
        // The head moves on before the entry is released, because next lies inside it.
        pk_cache = e->next;
        free_public_key_record(e->pk);
        m_free(e);
    }
    pk_cache_entries = 0;
}

void free_unk_cache()
{
    while (unk_cache) {
        unk_cache_entry *e = unk_cache;
        unk_cache = e->next;
        m_free(e);
    }
    unk_cache_entries = 0;
}

void free_uid_cache()
{
    while (uid_cache) {
        uid_cache_entry *e = uid_cache;
        uid_cache = e->next;
        m_free(e);
    }
    uid_cache_entries = 0;
}

void print_lookup_stats()
{
    for (int i = 0; i < LKUP_STATS_ROWS; i++)
        if (lkup_stats[i].any)
            std::fprintf(stderr, "lookup stats: mode=%-2d  ok=%-6d  nokey=%-6d  err=%-6d\n", i,
                         lkup_stats[i].okay_count, lkup_stats[i].nokey_count,
                         lkup_stats[i].error_count);
}

} // namespace

// The record stays owned by the cache: a caller must not free it, nor keep it across
// disable_key_caches or getkey_test_reset.
const PublicKey *pk_cache_find(const uint32_t *keyid)
{
    for (pk_cache_entry *e = pk_cache; e; e = e->next)
        if (same_keyid(e->keyid, keyid)) return e->pk;
    return nullptr;
}

bool pk_cache_open()
{
    return !pk_cache_disabled;
}

bool unk_cache_has(const uint32_t *keyid)
{
    // Consulted even after the cache was switched off for being full.
    for (unk_cache_entry *e = unk_cache; e; e = e->next)
        if (same_keyid(e->keyid, keyid)) return true;
    return false;
}

// There is no check for an id already present: adding one id twice takes two of the 1000 places.
void unk_cache_add(const uint32_t *keyid)
{
    if (unk_cache_disabled) return;
    if (unk_cache_entries >= MAX_UNK_CACHE_ENTRIES) {
        unk_cache_disabled = 1;
        if (settings.verbose > 1) log_info("too many entries in unk cache - disabled\n");
        return;
    }
    unk_cache_entry *e = static_cast<unk_cache_entry *>(m_alloc(sizeof *e));
    e->keyid[0] = keyid[0];
    e->keyid[1] = keyid[1];
    e->next = unk_cache;
    unk_cache = e;
    unk_cache_entries++;
}

// On a miss *rn is left untouched. The name returned may be released by the next cache_user_id
// that has to make room.
const char *uid_cache_find(const uint32_t *keyid, size_t *rn)
{
    for (uid_cache_entry *e = uid_cache; e; e = e->next)
        if (same_keyid(e->keyid, keyid)) {
            *rn = e->len;
            return e->name;
        }
    return nullptr;
}

void cache_public_key(PublicKey *pk)
{
    if (pk_cache_disabled) return;
    // Keys with any other algorithm number are silently left out.
    switch (pk->pubkey_algo) {
    case 1:
    case 2:
    case 3:
    case 16:
    case 17:
    case 20: break;
    default: return;
    }
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    // Tested before the limit, so offering a cached key again to a full cache does not switch it
    // off; the 51st distinct key does.
    if (pk_cache_find(keyid)) {
        if (settings.debug & DEBUG_CACHE) log_debug("cache_public_key: already in cache\n");
        return;
    }
    if (pk_cache_entries >= MAX_PK_CACHE_ENTRIES) {
        // The entries there stay usable; nothing more comes in.
        pk_cache_disabled = 1;
        if (settings.verbose > 1) log_info("too many entries in pk cache - disabled\n");
        return;
    }
    pk_cache_entry *e = static_cast<pk_cache_entry *>(m_alloc(sizeof *e));
    e->keyid[0] = keyid[0];
    e->keyid[1] = keyid[1];
    // The cache keeps a copy of its own, which free_pk_cache later releases; the caller still owns
    // pk.
    e->pk = copy_public_key_record(nullptr, pk);
    e->next = pk_cache;
    pk_cache = e;
    pk_cache_entries++;
}

void cache_user_id(const UserId *uid, const uint32_t *keyid)
{
    size_t n;
    if (uid_cache_find(keyid, &n)) {
        if (settings.debug & DEBUG_CACHE) log_debug("cache_user_id: already in cache\n");
        return;
    }
    if (uid_cache_entries >= MAX_UID_CACHE_ENTRIES) {
        // Make room by dropping the entry at the head of the list.
        uid_cache_entry *e = uid_cache;
        uid_cache = e->next;
        m_free(e);
        uid_cache_entries--;
    }
    // A negative length counts as empty; converted directly to size_t it would become a huge size.
    size_t len = uid->len > 0 ? static_cast<size_t>(uid->len) : 0;
    uid_cache_entry *e = static_cast<uid_cache_entry *>(m_alloc(sizeof *e + len));
    e->keyid[0] = keyid[0];
    e->keyid[1] = keyid[1];
    e->len = len;
    std::memcpy(e->name, uid->name, len);
    e->next = uid_cache;
    uid_cache = e;
    uid_cache_entries++;
}

// Both flags stay set, so the emptied lists cannot fill again. User ids are still cached.
void disable_key_caches()
{
    free_unk_cache();
    unk_cache_disabled = 1;
    free_pk_cache();
    pk_cache_disabled = 1;
}

void lookup_stats_count(int mode, int rc)
{
    if (!(settings.debug & DEBUG_MEMSTAT)) return;
    SRL_ASSERT(mode < LKUP_STATS_ROWS);
    // Registered at the first counted lookup, and once only, or the table would be printed several
    // times at exit.
    if (!lkup_stats_registered) {
        std::atexit(print_lookup_stats);
        lkup_stats_registered = 1;
    }
    lkup_stats_row &r = lkup_stats[mode];
    r.any = 1;
    if (!rc)
        r.okay_count++;
    else if (rc == VEKERR_PUBLIC_KEY_NOT_FOUND || rc == -1)
        r.nokey_count++;
    else
        r.error_count++;
}

// Leaves lkup_stats_registered alone, since the exit handler remains installed.
void lookup_stats_reset()
{
    std::memset(lkup_stats, 0, sizeof lkup_stats);
}

void getkey_test_reset()
{
    free_pk_cache();
    free_unk_cache();
    free_uid_cache();
    pk_cache_disabled = 0;
    unk_cache_disabled = 0;
    lookup_stats_reset();
    keyid_index_reset();
}

getkey_cache_counts getkey_test_cache_counts()
{
    getkey_cache_counts c;
    c.pk_entries = pk_cache_entries;
    c.unk_entries = unk_cache_entries;
    c.uid_entries = uid_cache_entries;
    c.pk_enabled = !pk_cache_disabled;
    c.unk_enabled = !unk_cache_disabled;
    // Counts 0 unless the index is built and usable.
    c.index_entries = keyid_index_size();
    return c;
}
