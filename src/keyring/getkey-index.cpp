// An index of where each public key id sits in the keyring files, so that
// a lookup by key id reads one keyblock instead of walking every keyring.
// It gives the same answers as the walk: the candidates are tried in
// keyring order and each is checked against the keyblock actually read.
// It is built in one pass over the files and built again whenever any of
// them has been replaced or changed since (keyring files are only ever
// replaced whole, so name, inode, size and time of change tell).
#include "keyring/getkey-internal.h"

#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace
{

struct kid_entry {
    uint32_t lo, hi; // the key id
    uint32_t order;  // position in keyring order, for the first match
    int resource;    // resource table index
    uint32_t offset; // file offset of the keyblock's primary key
};

struct ring_stamp {
    int resource;
    char *fname;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime, ctime;
};

struct kid_index {
    int state; // 0 not built, 1 usable, 2 cannot answer for these files
    ring_stamp rings[MAX_RESOURCES];
    int nrings;
    kid_entry *entries;
    size_t n, alloced;
};

kid_index idx;

void clear_index()
{
    for (int i = 0; i < idx.nrings; i++)
        m_free(idx.rings[i].fname);
    m_free(idx.entries);
    std::memset(&idx, 0, sizeof idx);
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The public resources as they are now. False when one of them is not a
// keyring file (gdbm databases have their own index) or cannot be looked
// at; the walk over the resources answers then.
bool current_rings(ring_stamp *rings, int *nrings)
{
    *nrings = 0;
    int seq = 0;
    const char *name;
    while ((name = enum_keyring_names(&seq, 0))) {
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        if (get_keyring_handle(name, 0, &pos) || pos.rtype != RT_RING) return false;
        if (*nrings >= MAX_RESOURCES) return false;
        struct stat st;
        if (stat(name, &st)) return false;
        ring_stamp &r = rings[(*nrings)++];
        r.resource = pos.resource;
        r.fname = const_cast<char *>(name);
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        r.size = st.st_size;
        r.mtime = st.st_mtim;
        r.ctime = st.st_ctim;
    }
    return true;
}

bool same_rings(const ring_stamp *a, int na, const ring_stamp *b, int nb)
{
    if (na != nb) return false;
    for (int i = 0; i < na; i++)
        if (a[i].resource != b[i].resource || std::strcmp(a[i].fname, b[i].fname) ||
            a[i].dev != b[i].dev || a[i].ino != b[i].ino || a[i].size != b[i].size ||
            !same_time(a[i].mtime, b[i].mtime) || !same_time(a[i].ctime, b[i].ctime))
            return false;
    return true;
}

void add_entry(PublicKey *pk, int resource, uint32_t offset)
{
    if (idx.n == idx.alloced) {
        idx.alloced = idx.alloced ? idx.alloced * 2 : 256;
        idx.entries =
            static_cast<kid_entry *>(m_realloc(idx.entries, idx.alloced * sizeof *idx.entries));
    }
    uint32_t keyid[2];
    keyid_of_public_key(pk, keyid);
    kid_entry &e = idx.entries[idx.n];
    e.hi = keyid[0];
    e.lo = keyid[1];
    e.order = static_cast<uint32_t>(idx.n);
    e.resource = resource;
    e.offset = offset;
    idx.n++;
}

// Reads the key packets of one keyring file into the index; false when the
// file cannot be read to its end as the walk would read it.
bool index_ring(const ring_stamp &r)
{
    iobuf *a = iobuf_open(r.fname);
    if (!a) return false;
    bool ok = true;
    bool in_public = false;
    uint32_t start = 0;
    for (;;) {
        size_t pos = iobuf_tell(a);
        Packet pkt;
        init_packet(&pkt);
        int rc = parse_packet(a, &pkt);
        if (rc == -1) break;
        if (rc == VEKERR_UNKNOWN_PACKET_TYPE) {
            free_packet(&pkt);
            continue;
        }
        if (rc || pos > 0xffffffffu) {
            free_packet(&pkt);
            ok = false;
            break;
        }
        if (pkt.pkttype == PKT_PUBLIC_KEY) {
            in_public = true;
            start = static_cast<uint32_t>(pos);
            add_entry(pkt.pkt.public_key, r.resource, start);
        } else if (pkt.pkttype == PKT_SECRET_KEY) {
            in_public = false;
        } else if (pkt.pkttype == PKT_PUBLIC_SUBKEY && in_public) {
            add_entry(pkt.pkt.public_key, r.resource, start);
        }
        free_packet(&pkt);
    }
    iobuf_close(a);
    return ok;
}

int compare_entries(const void *pa, const void *pb)
{
    const kid_entry *a = static_cast<const kid_entry *>(pa);
    const kid_entry *b = static_cast<const kid_entry *>(pb);
    if (a->lo != b->lo) return a->lo < b->lo ? -1 : 1;
    if (a->order != b->order) return a->order < b->order ? -1 : 1;
    return 0;
}

// Makes the index match the keyring files; false when it cannot answer.
bool refresh_index()
{
    ring_stamp now[MAX_RESOURCES];
    int nnow;
    if (!current_rings(now, &nnow)) return false;
    if (idx.state && same_rings(idx.rings, idx.nrings, now, nnow)) return idx.state == 1;

    clear_index();
    int oldlisting = set_packet_listing(0);
    bool ok = true;
    for (int i = 0; i < nnow && ok; i++)
        ok = index_ring(now[i]);
    set_packet_listing(oldlisting);
    for (int i = 0; i < nnow; i++) {
        idx.rings[i] = now[i];
        idx.rings[i].fname = m_strdup(now[i].fname);
    }
    idx.nrings = nnow;
    idx.state = ok ? 1 : 2;
    if (ok && idx.n) std::qsort(idx.entries, idx.n, sizeof *idx.entries, compare_entries);
    return ok;
}

} // namespace

int keyid_index_candidates(const uint32_t *keyid, int short_kid, KeyblockPos **ret, size_t *nret)
{
    *ret = nullptr;
    *nret = 0;
    if (!refresh_index()) return -2;
    // The first entry with this low word.
    size_t lo = 0, hi = idx.n;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (idx.entries[mid].lo < keyid[1])
            lo = mid + 1;
        else
            hi = mid;
    }
    size_t n = 0;
    for (size_t i = lo; i < idx.n && idx.entries[i].lo == keyid[1]; i++)
        if (short_kid || idx.entries[i].hi == keyid[0]) n++;
    if (!n) return -1;
    KeyblockPos *v = static_cast<KeyblockPos *>(m_alloc_clear(n * sizeof *v));
    size_t k = 0;
    uint32_t last_resource = 0xffffffffu, last_offset = 0;
    for (size_t i = lo; i < idx.n && idx.entries[i].lo == keyid[1]; i++) {
        const kid_entry &e = idx.entries[i];
        if (!short_kid && e.hi != keyid[0]) continue;
        // A keyblock holding the key id twice is read once.
        if (static_cast<uint32_t>(e.resource) == last_resource && e.offset == last_offset) continue;
        last_resource = static_cast<uint32_t>(e.resource);
        last_offset = e.offset;
        v[k].resource = e.resource;
        v[k].rtype = RT_RING;
        v[k].offset = e.offset;
        v[k].valid = 1;
        k++;
    }
    *ret = v;
    *nret = k;
    return 0;
}

void keyid_index_reset()
{
    clear_index();
}
