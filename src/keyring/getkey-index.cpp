// An index of where each public key id sits in the keyring files, so that
// a lookup by key id reads one keyblock instead of walking every keyring.
// It gives the same answers as the walk: the candidates are tried in
// keyring order and each is checked against the keyblock actually read.
// It is built in one pass over the files and built again whenever any of
// them has been replaced or changed since (keyring files are only ever
// replaced whole, so name, inode, size and time of change tell).
#include "keyring/getkey-internal.h"

#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "keyring/ringedit.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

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

// Reads n octets of the stream into buf (null: passes over them); false
// when the stream ends first.
bool read_octets(iobuf *a, uint8_t *buf, size_t n)
{
    uint8_t scratch[4096];
    while (n) {
        size_t want = n < sizeof scratch ? n : sizeof scratch;
        int got = iobuf_read(a, buf ? buf : scratch, want);
        if (got <= 0) return false;
        if (buf) buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A public key packet body the parser reads without a word: a known
// version, long enough, an algorithm with public MPIs, and every one of
// them within the body and not too large.
bool quiet_key_body(const uint8_t *body, size_t len)
{
    if (len < 12 || body[0] < 2 || body[0] > 4) return false;
    size_t pos = body[0] < 4 ? 8 : 6;
    int npkey = pubkey_count_pkey(body[pos - 1]);
    if (npkey <= 0 || npkey > MAX_PKEY_MPIS) return false;
    for (int i = 0; i < npkey; i++) {
        if (len - pos < 2) return false;
        unsigned nbits = static_cast<unsigned>(body[pos]) << 8 | body[pos + 1];
        size_t nbytes = (nbits + 7) / 8;
        pos += 2;
        if (nbits > MAX_EXTERN_MPI_BITS || nbytes > len - pos) return false;
        pos += nbytes;
    }
    return true;
}

// Reads the key packets of one keyring file into the index, looking only
// at packet headers and the bodies of public keys, and reports nothing:
// what the reader of keyblocks would have something to say about in a
// header or a key (a broken header or key body, a length form keyrings do
// not use, a compressed packet, an algorithm it does not know) makes the
// index stand aside, and the walk over the keyrings then meets it and
// reports it as it always does. False then.
bool index_ring(const ring_stamp &r)
{
    iobuf *a = open_keyring_stream(r.fname);
    if (!a) return false;
    bool ok = true;
    bool in_public = false;
    uint32_t start = 0;
    size_t pos = 0;
    uint8_t *body = nullptr;
    for (;;) {
        int ctb = iobuf_get(a);
        if (ctb == -1) break;
        size_t hdrlen = 1, len = 0;
        int type;
        ok = false;
        if (!(ctb & 0x80)) break;
        if (ctb & 0x40) {
            type = ctb & 0x3f;
            int c = iobuf_get(a);
            if (c == -1 || (c >= 224 && c < 255)) break; // partial lengths
            if (c < 192) {
                len = static_cast<size_t>(c);
                hdrlen = 2;
            } else if (c < 224) {
                int d = iobuf_get(a);
                if (d == -1) break;
                len = (static_cast<size_t>(c - 192) << 8) + static_cast<size_t>(d) + 192;
                hdrlen = 3;
            } else {
                uint8_t l[4];
                if (!read_octets(a, l, 4)) break;
                len = buffer_to_u32(l);
                hdrlen = 6;
            }
        } else {
            type = (ctb >> 2) & 0xf;
            int lentype = ctb & 3;
            if (lentype == 3) break; // runs to the end of the file
            size_t n = lentype == 0 ? 1 : lentype == 1 ? 2 : 4;
            uint8_t l[4] = {0, 0, 0, 0};
            if (!read_octets(a, l + 4 - n, n)) break;
            len = buffer_to_u32(l);
            hdrlen = 1 + n;
        }
        // The reader of keyblocks reports a compressed packet in a keyring
        // as an error each time it passes it; only the walk can do that.
        if (pos > 0xffffffffu || type == PKT_COMPRESSED) break;
        bool key = (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) && len < 65536;
        if (type == PKT_PUBLIC_KEY || type == PKT_PUBLIC_SUBKEY) {
            if (!key) break;
            body = static_cast<uint8_t *>(m_realloc(body, 5 + len));
            // The packet again, with a plain header, for the parser.
            body[0] = static_cast<uint8_t>(0x80 | type << 2 | 2);
            uint8_t *b = body + 1;
            if (!read_octets(a, b + 4, len)) break;
            b[0] = static_cast<uint8_t>(len >> 24);
            b[1] = static_cast<uint8_t>(len >> 16);
            b[2] = static_cast<uint8_t>(len >> 8);
            b[3] = static_cast<uint8_t>(len);
            bool comment = type == PKT_PUBLIC_SUBKEY && len && b[4] == '#';
            if (!comment) {
                if (!quiet_key_body(b + 4, len)) break;
                if (type == PKT_PUBLIC_SUBKEY && !in_public) {
                    // A subkey outside a public keyblock answers nothing.
                } else {
                    iobuf *m = iobuf_temp_from(body, 5 + len);
                    Packet pkt;
                    init_packet(&pkt);
                    int rc = parse_packet(m, &pkt);
                    iobuf_close(m);
                    if (rc || pkt.pkttype != type) {
                        free_packet(&pkt);
                        break;
                    }
                    if (type == PKT_PUBLIC_KEY) {
                        in_public = true;
                        start = static_cast<uint32_t>(pos);
                    }
                    add_entry(pkt.pkt.public_key, r.resource, start);
                    free_packet(&pkt);
                }
            }
        } else {
            if (type == PKT_SECRET_KEY) in_public = false;
            if (!read_octets(a, nullptr, len)) break;
        }
        pos += hdrlen + len;
        ok = true;
    }
    m_free(body);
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

size_t keyid_index_size()
{
    return idx.state == 1 ? idx.n : 0;
}
