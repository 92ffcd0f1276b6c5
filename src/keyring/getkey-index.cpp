// An index of where each public key id sits in the keyring files, so that
// a lookup by key id reads one keyblock instead of walking every keyring.
// It gives the same answers as the walk: the candidates are tried in
// keyring order and each is checked against the keyblock actually read.
// It is built in one pass over the files and built again whenever any of
// them has been replaced or changed since (keyring files are only ever
// replaced whole, so name, inode, size and time of change tell). Beside
// the positions it keeps what lookups took from the keyblocks they read
// (keyblock_memo), which lasts exactly as long as the positions do.
#include "keyring/getkey-internal.h"

#include "cipher/md.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "keyring/ringedit.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include "keyring/ringedit-internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

struct kid_entry {
    uint32_t lo, hi; // the key id
    uint32_t order;  // position in keyring order, for the first match
    int resource;    // resource table index
    uint32_t offset; // file offset of the keyblock's primary key
    uint32_t block;  // number of the keyblock among all indexed ones
};

struct ring_stamp {
    int resource;
    int fd; // the file, open while the index describes it (-1: not open)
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
    uint32_t nblocks;      // public keyblocks indexed
    keyblock_memo **memos; // nblocks entries once the first memo is made
    // Where each keyblock is: its ring, and the octets a read of it takes
    // (from its primary key through the primary key that ends it, or to
    // the end of the file).
    struct block_place {
        int ring;
        uint32_t start, len;
    } * places;
    uint32_t places_alloced;
};

kid_index idx;

void free_memo(keyblock_memo *m)
{
    if (!m) return;
    for (int i = 0; i < m->nkeys; i++)
        if (m->keys[i].pk) free_public_key_record(m->keys[i].pk);
    m_free(m->keys);
    m_free(m->uid);
    m_free(m);
}

void clear_index()
{
    for (int i = 0; i < idx.nrings; i++) {
        m_free(idx.rings[i].fname);
        if (idx.rings[i].fd != -1) close(idx.rings[i].fd);
    }
    m_free(idx.places);
    m_free(idx.entries);
    if (idx.memos)
        for (uint32_t b = 0; b < idx.nblocks; b++)
            free_memo(idx.memos[b]);
    m_free(idx.memos);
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
        r.fd = -1;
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

void add_entry(const uint32_t *keyid, int resource, uint32_t offset, uint32_t block)
{
    if (idx.n == idx.alloced) {
        idx.alloced = idx.alloced ? idx.alloced * 2 : 256;
        idx.entries =
            static_cast<kid_entry *>(m_realloc(idx.entries, idx.alloced * sizeof *idx.entries));
    }
    kid_entry &e = idx.entries[idx.n];
    e.hi = keyid[0];
    e.lo = keyid[1];
    e.order = static_cast<uint32_t>(idx.n);
    e.resource = resource;
    e.offset = offset;
    e.block = block;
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

// Numbers a new keyblock of ring `ring` that begins at `start`.
uint32_t new_block(int ring, uint32_t start)
{
    if (idx.nblocks == idx.places_alloced) {
        idx.places_alloced = idx.places_alloced ? 2 * idx.places_alloced : 256;
        idx.places = static_cast<kid_index::block_place *>(
            m_realloc(idx.places, idx.places_alloced * sizeof *idx.places));
    }
    idx.places[idx.nblocks] = {ring, start, 0};
    return idx.nblocks++;
}

void end_block(uint32_t block, size_t end)
{
    kid_index::block_place &b = idx.places[block];
    b.len = end - b.start > 0xffffffffu ? 0 : static_cast<uint32_t>(end - b.start);
}

// The key id of a version 4 key body whose every MPI is written in its
// shortest form and which ends with them: then the octets are those the
// fingerprint is taken over (0x99, the length, the body as a key record
// is written), so they are hashed as they are, without the parser. False
// for any other body, whose key id comes from the parsed record.
bool canonical_v4_keyid(const uint8_t *body, size_t len, uint32_t *keyid)
{
    if (len < 6 || body[0] != 4 || len > 0xffff) return false;
    int npkey = pubkey_count_pkey(body[5]);
    if (npkey <= 0 || npkey > MAX_PKEY_MPIS) return false;
    size_t pos = 6;
    for (int i = 0; i < npkey; i++) {
        if (len - pos < 2) return false;
        unsigned nbits = static_cast<unsigned>(body[pos]) << 8 | body[pos + 1];
        size_t nbytes = (nbits + 7) / 8;
        pos += 2;
        if (nbytes > len - pos) return false;
        // The top octet holds the top bit the count names.
        if (nbits && body[pos] >> ((nbits - 1) % 8) != 1) return false;
        pos += nbytes;
    }
    if (pos != len) return false;
    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    uint8_t head[3] = {0x99, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    md_write(md, head, sizeof head);
    md_write(md, body, len);
    md_finish(md);
    const uint8_t *d = md_read(md, DIGEST_ALGO_SHA1);
    keyid[0] = buffer_to_u32(d + 12);
    keyid[1] = buffer_to_u32(d + 16);
    md_release(md);
    return true;
}

// Reads the key packets of one keyring file into the index, looking only
// at packet headers and the bodies of public keys, and reports nothing:
// what the reader of keyblocks would have something to say about in a
// header or a key (a broken header or key body, a length form keyrings do
// not use, a compressed packet, an algorithm it does not know) makes the
// index stand aside, and the walk over the keyrings then meets it and
// reports it as it always does. False then.
bool index_ring(const ring_stamp &r, int ring)
{
    iobuf *a = open_keyring_stream(r.fname);
    if (!a) return false;
    bool ok = true;
    bool in_public = false, open_block = false;
    uint32_t start = 0, block = 0;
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
        // A read of the keyblock before stops after this primary key.
        if (open_block && (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY)) {
            end_block(block, pos + hdrlen + len);
            open_block = false;
        }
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
                    uint32_t keyid[2];
                    if (!canonical_v4_keyid(b + 4, len, keyid)) {
                        iobuf *m = iobuf_temp_from(body, 5 + len);
                        Packet pkt;
                        init_packet(&pkt);
                        int rc = parse_packet(m, &pkt);
                        iobuf_close(m);
                        if (rc || pkt.pkttype != type) {
                            free_packet(&pkt);
                            break;
                        }
                        keyid_of_public_key(pkt.pkt.public_key, keyid);
                        free_packet(&pkt);
                    }
                    if (type == PKT_PUBLIC_KEY) {
                        in_public = true;
                        start = static_cast<uint32_t>(pos);
                        block = new_block(ring, start);
                        open_block = true;
                    }
                    add_entry(keyid, r.resource, start, block);
                }
            }
        } else {
            if (type == PKT_SECRET_KEY) in_public = false;
            if (!read_octets(a, nullptr, len)) break;
        }
        pos += hdrlen + len;
        ok = true;
    }
    if (ok && open_block) end_block(block, pos);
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
        ok = index_ring(now[i], i);
    set_packet_listing(oldlisting);
    for (int i = 0; i < nnow; i++) {
        idx.rings[i] = now[i];
        idx.rings[i].fname = m_strdup(now[i].fname);
        // Reads of keyblocks take their octets from this descriptor, as
        // long as it is the file the index was made from.
        int fd = ok ? open_keyring_fd(now[i].fname) : -1;
        struct stat st;
        if (fd != -1 && (fstat(fd, &st) || st.st_dev != now[i].dev || st.st_ino != now[i].ino ||
                         st.st_size != now[i].size)) {
            close(fd);
            fd = -1;
        }
        idx.rings[i].fd = fd;
    }
    idx.nrings = nnow;
    idx.state = ok ? 1 : 2;
    if (ok && idx.n) std::qsort(idx.entries, idx.n, sizeof *idx.entries, compare_entries);
    return ok;
}

} // namespace

int keyid_index_candidates(const uint32_t *keyid, int short_kid, KeyblockPos **ret,
                           uint32_t **ret_blocks, size_t *nret)
{
    *ret = nullptr;
    *ret_blocks = nullptr;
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
    uint32_t *blocks = static_cast<uint32_t *>(m_alloc(n * sizeof *blocks));
    size_t k = 0;
    uint32_t last_block = 0xffffffffu;
    for (size_t i = lo; i < idx.n && idx.entries[i].lo == keyid[1]; i++) {
        const kid_entry &e = idx.entries[i];
        if (!short_kid && e.hi != keyid[0]) continue;
        // A keyblock holding the key id twice is read once.
        if (e.block == last_block) continue;
        last_block = e.block;
        v[k].resource = e.resource;
        v[k].rtype = RT_RING;
        v[k].offset = e.offset;
        v[k].valid = 1;
        blocks[k] = e.block;
        k++;
    }
    *ret = v;
    *ret_blocks = blocks;
    *nret = k;
    return 0;
}

int keyid_index_read(uint32_t block, KeyblockNode **ret_root)
{
    *ret_root = nullptr;
    if (idx.state != 1 || block >= idx.nblocks) return -2;
    const kid_index::block_place &b = idx.places[block];
    int fd = idx.rings[b.ring].fd;
    if (fd == -1 || !b.len) return -2;
    uint8_t *buf = static_cast<uint8_t *>(m_alloc(b.len));
    size_t done = 0;
    while (done < b.len) {
        ssize_t n = pread(fd, buf + done, b.len - done, static_cast<off_t>(b.start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    int rc = -2;
    if (done == b.len) {
        // The same reader as a read through the resources, on the same
        // octets; whatever it would have to say, the read is done again
        // through the resources, which say it.
        iobuf *inp = iobuf_temp_from(buf, b.len);
        uint32_t count = 0;
        unsigned said = log_get_message_count();
        log_set_muted(1);
        rc = read_keyblock_from(inp, nullptr, ret_root, &count, 0);
        log_set_muted(0);
        iobuf_close(inp);
        if (rc || log_get_message_count() != said) {
            kbnode_release_all(*ret_root);
            *ret_root = nullptr;
            rc = -2;
        }
    }
    m_free(buf);
    return rc;
}

keyblock_memo *keyid_index_memo(uint32_t block, bool create)
{
    if (idx.state != 1 || block >= idx.nblocks) return nullptr;
    if (!idx.memos) {
        if (!create) return nullptr;
        idx.memos = static_cast<keyblock_memo **>(m_alloc_clear(idx.nblocks * sizeof *idx.memos));
    }
    if (!idx.memos[block] && create)
        idx.memos[block] = static_cast<keyblock_memo *>(m_alloc_clear(sizeof(keyblock_memo)));
    return idx.memos[block];
}

void keyid_index_reset()
{
    clear_index();
}

size_t keyid_index_size()
{
    return idx.state == 1 ? idx.n : 0;
}
