// Keyring files: search, read and enumeration, and every change, which
// writes a temporary file beside the keyring, makes it durable and renames
// it over the keyring under the keyring's lock. The keyring's name names a
// complete file at every instant: the backup is a second name of the old
// file, never the old name taken away.
#include "keyring/ringedit-internal.h"

#include "cipher/md.h"
#include "cipher/pubkey.h"
#include "io/iobuf.h"
#include "mpi/mpi.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

int stop_at_step;

// The test seam: the rewrite has reached a step.
void reached_step(int step)
{
    if (step == stop_at_step) raise(SIGKILL);
}

// Equal when both are opaque with the same bytes, or both numbers with the
// same value.
int same_mpi(MPI a, MPI b)
{
    if (!a || !b) return a == b;
    if (mpi_is_opaque(a) || mpi_is_opaque(b)) {
        if (!mpi_is_opaque(a) || !mpi_is_opaque(b)) return 0;
        unsigned na, nb;
        const void *pa = mpi_get_opaque(a, &na);
        const void *pb = mpi_get_opaque(b, &nb);
        return na == nb && (!na || !std::memcmp(pa, pb, na));
    }
    return !mpi_cmp(a, b);
}

// Equal length-prefixed buffers (the key material of an algorithm the
// registry does not know).
int same_opaque_buffer(const uint8_t *pa, const uint8_t *pb)
{
    if (!pa || !pb) return pa == pb;
    size_t n = opaque_data_length(pa);
    return n == opaque_data_length(pb) && !std::memcmp(pa + 2, pb + 2, n);
}

// The search rule: same creation time, same algorithm and the same key
// material (the public MPIs of a public key, all MPIs of a secret key).
int keys_match(const Packet *req, const Packet *pkt)
{
    if (req->pkttype != pkt->pkttype) return 0;
    const PublicKey *a = public_key_of_packet(req), *b = public_key_of_packet(pkt);
    if (a->timestamp != b->timestamp || a->pubkey_algo != b->pubkey_algo) return 0;
    int npkey = pubkey_count_pkey(a->pubkey_algo);
    if (!npkey) {
        // An unknown algorithm: the body as read, which a secret key keeps
        // in its secret part.
        if (req->pkttype == PKT_PUBLIC_KEY) return same_opaque_buffer(a->opaque, b->opaque);
        return same_opaque_buffer(req->pkt.secret_key->opaque, pkt->pkt.secret_key->opaque);
    }
    for (int i = 0; i < npkey && i < MAX_PKEY_MPIS; i++)
        if (!same_mpi(a->pkey[i], b->pkey[i])) return 0;
    if (req->pkttype == PKT_PUBLIC_KEY) return 1;
    int nskey = pubkey_count_skey(a->pubkey_algo);
    for (int i = npkey; i < nskey && i < MAX_SKEY_MPIS; i++)
        if (!same_mpi(req->pkt.secret_key->skey[i], pkt->pkt.secret_key->skey[i])) return 0;
    return 1;
}

// Backup and temporary names: "x.srl" gives "x.bak" and "x.tmp", any other
// name gets the suffix appended.
char *sibling_name(const char *fname, const char *suffix)
{
    size_t n = std::strlen(fname);
    if (n > 4 && !std::strcmp(fname + n - 4, ".srl")) n -= 4;
    char *s = static_cast<char *>(m_alloc(n + 5));
    std::memcpy(s, fname, n);
    std::memcpy(s + n, suffix, 5);
    return s;
}

// Writes the undeleted nodes of the keyblock.
int write_keyblock(iobuf *out, KeyblockNode *root)
{
    if (int type = unwritable_packet_in(root)) {
        log_error("build_packet(%d) failed: %s\n", type, error_string(VEKERR_INVALID_PACKET));
        return VEKERR_FILE_WRITE;
    }
    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *node; (node = kbnode_walk(root, &ctx, 0));) {
        int rc = build_packet(out, node->pkt);
        if (rc) {
            log_error("build_packet(%d) failed: %s\n", node->pkt->pkttype, error_string(rc));
            return VEKERR_FILE_WRITE;
        }
    }
    return 0;
}

// 1 when a new file made by this process would have another owner or
// group than the file described.
int other_owner(const struct stat *st)
{
    return st->st_uid != geteuid() || st->st_gid != getegid();
}

// A new empty file for the temporary keyring with the permissions `perm`
// (whatever the umask) and, when `owner` is given, that file's owner and
// group, so that the keyring it replaces stays its owner's. Any stale
// temporary file from an earlier run is removed first. Everything is done
// on the descriptor of the file created here: its name lies in a directory
// that may belong to someone else, who could put a link in its place.
// Null with errno set; *owner_refused is set when the owner could not be
// kept.
iobuf *create_temp_keyring(const char *tmpfname, mode_t perm, const struct stat *owner,
                           int *owner_refused)
{
    *owner_refused = 0;
    if (unlink(tmpfname) && errno != ENOENT) return nullptr;
    int fd = open(tmpfname, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    if (fd == -1) return nullptr;
    int rc = 0;
    if (owner && other_owner(owner) && fchown(fd, owner->st_uid, owner->st_gid)) {
        *owner_refused = 1;
        rc = -1;
    }
    if (!rc && fchmod(fd, perm)) rc = -1;
    iobuf *a = rc ? nullptr : iobuf_fdopen_file(fd, "wb", tmpfname);
    if (!a) {
        int saved = errno;
        close(fd);
        unlink(tmpfname);
        errno = saved;
    }
    return a;
}

// The message for a temporary keyring that could not be made.
void temp_keyring_failed(const char *fname, const char *tmpfname, int owner_refused)
{
    if (owner_refused)
        log_error("%s: can't keep the owner of the keyring: %s\n", fname, std::strerror(errno));
    else
        log_error("%s: can't create: %s\n", tmpfname, std::strerror(errno));
}

// Makes the written file durable, then closes it; on failure the file is
// removed and "file close error" returned.
int finish_temp_keyring(iobuf *out, const char *tmpfname)
{
    int rc = iobuf_fsync(out);
    if (rc) {
        log_error("%s: close failed: %s\n", tmpfname, error_string(rc));
        iobuf_cancel(out);
        return VEKERR_FILE_CLOSE;
    }
    rc = iobuf_close(out);
    if (rc) {
        log_error("%s: close failed: %s\n", tmpfname, error_string(rc));
        remove(tmpfname);
        return VEKERR_FILE_CLOSE;
    }
    return 0;
}

// Copies a file byte for byte into a new file, made durable; 0 or -1 with
// errno set.
int copy_file(const char *from, const char *to)
{
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in == -1) return -1;
    struct stat st;
    int out = -1;
    if (!fstat(in, &st))
        out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, st.st_mode & 0777);
    int rc = out == -1 ? -1 : 0;
    // The copy is the file's owner's, as a link to it would be.
    if (!rc && other_owner(&st) && fchown(out, st.st_uid, st.st_gid)) rc = -1;
    if (!rc && fchmod(out, st.st_mode & 0777)) rc = -1;
    char buf[65536];
    while (!rc) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = n < 0 ? -1 : 0;
            break;
        }
        for (ssize_t done = 0; done < n && !rc;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (!w) errno = ENOSPC;
                rc = -1;
            } else {
                done += w;
            }
        }
    }
    int saved = errno;
    if (!rc && fsync(out)) rc = -1;
    if (out != -1 && close(out) && !rc) rc = -1;
    if (rc) saved = errno;
    close(in);
    if (rc && out != -1) unlink(to);
    errno = saved;
    return rc;
}

// The backup of a public keyring: the old file under a second name. A hard
// link takes nothing from the keyring's own name; where links cannot be
// made the file is copied.
int make_backup(const char *fname, const char *bakfname)
{
    if (unlink(bakfname) && errno != ENOENT) return -1;
    if (!link(fname, bakfname)) return 0;
    return copy_file(fname, bakfname);
}

// Writes a first keyring holding just this keyblock: through the temporary
// file and a rename, like every change, so that a keyring never exists half
// written; it is readable by its owner only.
int create_keyring_with(const char *fname, const char *tmpfname, KeyblockNode *root)
{
    int refused;
    iobuf *out = create_temp_keyring(tmpfname, 0600, nullptr, &refused);
    if (!out) {
        temp_keyring_failed(fname, tmpfname, refused);
        return VEKERR_FILE_OPEN;
    }
    int rc = write_keyblock(out, root);
    if (rc) {
        iobuf_cancel(out);
        return rc;
    }
    rc = finish_temp_keyring(out, tmpfname);
    if (rc) return rc;
    if (rename(tmpfname, fname)) {
        log_error("%s: rename to %s failed: %s\n", tmpfname, fname, std::strerror(errno));
        remove(tmpfname);
        return VEKERR_FILE_RENAME;
    }
    sync_directory_of(fname);
    log_info("%s: keyring created\n", fname);
    return 0;
}

// The packet type a tag octet announces, or -1 for an octet that begins
// no packet.
int tag_octet_type(int c)
{
    if (!(c & 0x80)) return -1;
    return (c & 0x40) ? (c & 0x3f) : ((c >> 2) & 0x0f);
}

// Counts the packets of the keyblock that begins at the input position:
// the primary key and everything up to the next primary key or the end.
// The packets are skipped exactly as the rewrite will skip them, so that
// the count covers the same octets (a compressed packet, which a reader
// takes as running to the end, is skipped by its length here as there).
int count_keyblock_packets(iobuf *inp, uint32_t *count)
{
    *count = 0;
    for (;;) {
        int rc = skip_packets(inp, 1);
        if (rc == -1) return 0;
        if (rc && rc != VEKERR_UNKNOWN_PACKET_TYPE) return rc;
        ++*count;
        uint8_t c;
        if (iobuf_peek(inp, &c, 1) != 1) return 0;
        int type = tag_octet_type(c);
        if (type == PKT_PUBLIC_KEY || type == PKT_SECRET_KEY) return 0;
    }
}

// A stream reading the keyring from `pos` on its own duplicate of the
// descriptor: every pass of one operation reads the same file, whatever
// another process renames over the keyring's name meanwhile. Positions the
// stream reports count from `pos`. Null when that cannot be done.
iobuf *stream_at(int fd, size_t pos)
{
    if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) == static_cast<off_t>(-1)) return nullptr;
    int d = dup(fd);
    if (d == -1) return nullptr;
    iobuf *a = iobuf_fdopen(d, "rb");
    if (!a) close(d);
    return a;
}

// The digest of the stored keyblock that begins at `start`: SHA-1 over
// its octets, from its primary key to the next primary key or the end of
// the file, as count_keyblock_packets delimits it. 0, or an error code.
int digest_keyblock_at(int fd, size_t start, uint8_t *digest)
{
    iobuf *inp = stream_at(fd, start);
    if (!inp) return VEKERR_KEYRING_OPEN;
    uint32_t count;
    int rc = count_keyblock_packets(inp, &count);
    if (!rc && stream_read_failed(inp)) rc = VEKERR_FILE_READ;
    size_t len = iobuf_tell(inp);
    iobuf_close(inp);
    if (rc) return rc;

    md_handle md = md_new(DIGEST_ALGO_SHA1, 0);
    uint8_t buf[65536];
    for (size_t done = 0; done < len && !rc;) {
        size_t want = len - done < sizeof buf ? len - done : sizeof buf;
        ssize_t n = pread(fd, buf, want, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            rc = VEKERR_FILE_READ;
            break;
        }
        md_write(md, buf, static_cast<size_t>(n));
        done += static_cast<size_t>(n);
    }
    if (!rc) {
        md_finish(md);
        std::memcpy(digest, md_read(md, DIGEST_ALGO_SHA1), KEYBLOCK_ID_LEN);
    }
    md_release(md);
    return rc;
}

// Walks the keyring packet by packet from its start (never parsing from a
// position that may now lie inside a packet) to the primary key the
// position names: the one at the recorded offset when it is there, else
// its first occurrence. 0 with its offset, -1 when the key is not in the
// keyring, or an error code.
int find_keyblock_again(int fd, const KeyblockPos *kbpos, size_t *start)
{
    iobuf *inp = stream_at(fd, 0);
    if (!inp) return VEKERR_KEYRING_OPEN;
    int found = 0;
    int rc;
    Packet pkt;
    init_packet(&pkt);
    size_t pos;
    while (!(rc = find_packet(inp, &pkt, kbpos->keyblock_pkttype, &pos))) {
        if (found && pos > kbpos->offset) break;
        uint8_t id[KEYBLOCK_ID_LEN];
        keyblock_id_of_packet(&pkt, id);
        free_packet(&pkt);
        if (!std::memcmp(id, kbpos->keyblock_id, KEYBLOCK_ID_LEN)) {
            if (!found || pos == kbpos->offset) *start = pos;
            found = 1;
            if (pos >= kbpos->offset) break;
        }
    }
    free_packet(&pkt);
    iobuf_close(inp);
    if (found) return 0;
    return rc;
}

// Finds, under the lock, where the keyblock the position names begins now
// and how many packets it has: another process may have replaced the
// keyring since the position was found, moving the keyblock or taking it
// away. With `digest` given, also the digest of the keyblock stored there.
// 0, -1 when the key is no longer in the keyring, or an error code.
int locate_under_lock(const char *fname, KeyblockPos *kbpos, size_t *start, uint32_t *count,
                      uint8_t *digest)
{
    if (!kbpos->keyblock_pkttype && !digest) {
        *start = kbpos->offset;
        *count = kbpos->count;
        return 0;
    }
    int fd = open_keyring_fd(fname);
    if (fd == -1) {
        log_error("%s: can't open: %s\n", fname, keyring_open_error());
        return VEKERR_FILE_OPEN;
    }
    int rc = 0;
    if (kbpos->keyblock_pkttype) {
        rc = find_keyblock_again(fd, kbpos, start);
        if (!rc) {
            iobuf *inp = stream_at(fd, *start);
            if (!inp) {
                rc = VEKERR_KEYRING_OPEN;
            } else {
                rc = count_keyblock_packets(inp, count);
                iobuf_close(inp);
            }
        }
    } else {
        *start = kbpos->offset;
        *count = kbpos->count;
    }
    if (!rc && digest) rc = digest_keyblock_at(fd, *start, digest);
    close(fd);
    return rc;
}

// After an update, under the same lock: the position names the keyblock
// just written, so that a further change made through it is checked
// against that.
void remember_written(const char *fname, KeyblockPos *kbpos, size_t start)
{
    kbpos->have_digest = 0;
    int fd = open_keyring_fd(fname);
    if (fd == -1) return;
    if (!digest_keyblock_at(fd, start, kbpos->keyblock_digest)) {
        kbpos->have_digest = 1;
        kbpos->offset = static_cast<uint32_t>(start);
    }
    close(fd);
}

// The end of the old keyring while copying it: -1 when it was reached, a
// read error when a failed read only made it look so.
int copy_end(iobuf *fp, int rc)
{
    return rc == -1 && stream_read_failed(fp) ? VEKERR_FILE_READ : rc;
}

// Copies the old keyring into the new one with the change applied.
int copy_with_change(iobuf *fp, iobuf *newfp, const char *fname, const char *tmpfname, int mode,
                     KeyblockNode *root, size_t start, uint32_t count)
{
    int rc;
    if (mode == KEYRING_INSERT) {
        rc = copy_end(fp, copy_packets(fp, newfp));
        if (rc != -1) {
            log_error("%s: copy to %s failed: %s\n", fname, tmpfname, error_string(rc));
            return rc ? rc : VEKERR_GENERAL;
        }
        return write_keyblock(newfp, root);
    }

    rc = copy_packets_until(fp, newfp, start);
    if (rc) {
        log_error("%s: copy to %s failed: %s\n", fname, tmpfname, error_string(rc));
        return rc == -1 ? VEKERR_INVALID_KEYRING : rc;
    }
    if (!count) BUG();
    rc = skip_packets(fp, static_cast<int>(count));
    if (rc) {
        log_error("%s: skipping %u packets failed: %s\n", fname, count, error_string(rc));
        return rc == -1 ? VEKERR_INVALID_KEYRING : rc;
    }
    if (mode == KEYRING_UPDATE) {
        rc = write_keyblock(newfp, root);
        if (rc) return rc;
    }
    rc = copy_end(fp, copy_packets(fp, newfp));
    if (rc != -1) {
        log_error("%s: copy to %s failed: %s\n", fname, tmpfname, error_string(rc));
        return rc ? rc : VEKERR_GENERAL;
    }
    return 0;
}

// The file a change rewrites: the one a symbolic link leads to, so that
// the new keyring takes the place of that file and the link keeps
// pointing at it; any other name as it is.
char *rewrite_target(const char *fname)
{
    struct stat st;
    if (!lstat(fname, &st) && S_ISLNK(st.st_mode)) {
        if (char *real = realpath(fname, nullptr)) {
            char *s = m_strdup(real);
            std::free(real);
            return s;
        }
    }
    return m_strdup(fname);
}

int install_temp_keyring(iobuf *newfp, const char *fname, int secret, const char *bakfname,
                         const char *tmpfname);

// A descriptor closed when the function that holds it returns.
struct kept_descriptor {
    int fd;
    ~kept_descriptor()
    {
        if (fd != -1) close(fd);
    }
    int release()
    {
        int d = fd;
        fd = -1;
        return d;
    }
};

// A descriptor for writing to the old secret keyring, the file the stream
// reads, kept across its replacement; -1 for a public keyring or when the
// file cannot be opened so.
int keep_old_secret(int secret, iobuf *fp, const char *fname)
{
    if (!secret) return -1;
    struct stat a, b;
    int fd = open(fname, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd == -1) return -1;
    if (fstat(fd, &a) || fstat(iobuf_get_fd(fp), &b) || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino || !S_ISREG(a.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The old secret keyring after the new one took its name: when no other
// name leads to it any more, its octets (secret keys, protected or not) are
// overwritten before its blocks are given back, so that a deleted key does
// not stay on the disk in them. The file system may still keep copies of
// its own (a journal, snapshots); a file with another name is left alone.
void wipe_old_secret(int fd)
{
    if (fd == -1) return;
    struct stat st;
    if (!fstat(fd, &st) && !st.st_nlink && S_ISREG(st.st_mode) && st.st_size > 0) {
        static const char zeros[65536] = {};
        off_t left = st.st_size, pos = 0;
        while (left > 0) {
            size_t n =
                left < static_cast<off_t>(sizeof zeros) ? static_cast<size_t>(left) : sizeof zeros;
            ssize_t w = pwrite(fd, zeros, n, pos);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            pos += w;
            left -= w;
        }
        fdatasync(fd);
    }
    close(fd);
}

// Writes the new keyring beside `fname` through `copy(newfp)`, reading the
// old one from `fp` (closed here), and puts it in place of the old one. On
// failure the temporary file is gone and the keyring unchanged.
template <class Copy>
int replace_keyring(iobuf *fp, const char *fname, int secret, const char *bakfname,
                    const char *tmpfname, Copy copy)
{
    struct stat old_st;
    int have_st = !fstat(iobuf_get_fd(fp), &old_st);
    kept_descriptor old_secret{keep_old_secret(secret, fp, fname)};
    // A secret keyring is readable by its owner only; a public one keeps
    // the permissions its owner gave it. Both keep their owner and group.
    mode_t perm = secret || !have_st ? 0600 : old_st.st_mode & 0777;
    int refused;
    iobuf *newfp = create_temp_keyring(tmpfname, perm, have_st ? &old_st : nullptr, &refused);
    if (!newfp) {
        temp_keyring_failed(fname, tmpfname, refused);
        iobuf_close(fp);
        return refused ? VEKERR_FILE_WRITE : VEKERR_FILE_OPEN;
    }
    reached_step(1);
    int rc = copy(newfp);
    if (rc) {
        iobuf_close(fp);
        iobuf_cancel(newfp);
        return rc;
    }
    iobuf_flush(newfp);
    reached_step(2);
    rc = iobuf_close(fp);
    if (rc) {
        log_error("%s: close failed: %s\n", fname, error_string(rc));
        iobuf_cancel(newfp);
        return VEKERR_FILE_CLOSE;
    }
    rc = install_temp_keyring(newfp, fname, secret, bakfname, tmpfname);
    if (rc) return rc;
    wipe_old_secret(old_secret.release());
    return 0;
}

// The change itself, with the keyring's lock held.
int rewrite_keyring(const char *fname, int secret, KeyblockPos *kbpos, int mode, KeyblockNode *root,
                    const char *bakfname, const char *tmpfname)
{
    size_t start = 0;
    uint32_t count = 0;
    int rc = 0;
    if (mode != KEYRING_INSERT) {
        // An update replaces what was read: if another run changed the
        // keyblock since, writing this one would drop that change.
        int check = mode == KEYRING_UPDATE && kbpos->have_digest;
        uint8_t now[KEYBLOCK_ID_LEN];
        rc = locate_under_lock(fname, kbpos, &start, &count, check ? now : nullptr);
        if (rc) return rc;
        if (check && std::memcmp(now, kbpos->keyblock_digest, KEYBLOCK_ID_LEN))
            return VEKERR_KEYBLOCK_CHANGED;
    }

    // Only a regular file is rewritten: renaming the new file over a
    // device or other special file would replace that file itself.
    iobuf *fp = open_keyring_stream(fname);
    if (!fp) {
        if (errno == ENOENT && mode == KEYRING_INSERT)
            return create_keyring_with(fname, tmpfname, root);
        log_error("%s: can't open: %s\n", fname, keyring_open_error());
        return VEKERR_FILE_OPEN;
    }
    rc = replace_keyring(fp, fname, secret, bakfname, tmpfname, [&](iobuf *newfp) {
        int copied = copy_with_change(fp, newfp, fname, tmpfname, mode, root, start, count);
        kbpos->valid = 0;
        return copied;
    });
    if (rc) return rc;
    if (mode == KEYRING_UPDATE) remember_written(fname, kbpos, start);
    return 0;
}

// The new keyring written so far takes the place of the old one: made
// durable, the old one kept as the backup of a public keyring, and renamed
// over the keyring's name in one step. On failure the temporary file is
// gone and the keyring unchanged.
int install_temp_keyring(iobuf *newfp, const char *fname, int secret, const char *bakfname,
                         const char *tmpfname)
{
    int rc = finish_temp_keyring(newfp, tmpfname);
    if (rc) return rc;
    reached_step(3);

    if (!secret && make_backup(fname, bakfname)) {
        log_error("%s: rename to %s failed: %s\n", fname, bakfname, std::strerror(errno));
        remove(tmpfname);
        return VEKERR_FILE_RENAME;
    }
    reached_step(4);

    // One step: the name goes from the complete old file to the complete
    // new one.
    if (rename(tmpfname, fname)) {
        log_error("%s: rename to %s failed: %s\n", tmpfname, fname, std::strerror(errno));
        if (secret) {
            log_info("WARNING: 2 files with confidential information exists.\n");
            log_info("%s is the unchanged one\n", fname);
            log_info("%s is the new one\n", tmpfname);
            log_info("Please fix this possible security flaw\n");
        }
        return VEKERR_FILE_RENAME;
    }
    reached_step(5);
    sync_directory_of(fname);
    reached_step(6);
    return 0;
}

// The updates of a batch in the order of their offsets, then its inserts.
int change_order(const void *pa, const void *pb)
{
    const keyring_change *a = static_cast<const keyring_change *>(pa);
    const keyring_change *b = static_cast<const keyring_change *>(pb);
    if (!a->count != !b->count) return a->count ? -1 : 1;
    if (!a->count) return 0;
    return a->offset < b->offset ? -1 : a->offset > b->offset ? 1 : 0;
}

// A batch whose keyring file does not exist yet: only inserts can be
// made, into a new file holding just them, readable by its owner only.
int create_keyring_with_all(const char *fname, const char *tmpfname, keyring_change *changes,
                            size_t n)
{
    int refused;
    iobuf *out = create_temp_keyring(tmpfname, 0600, nullptr, &refused);
    if (!out) {
        temp_keyring_failed(fname, tmpfname, refused);
        return VEKERR_FILE_OPEN;
    }
    reached_step(1);
    for (size_t i = 0; i < n; i++) {
        int rc = write_keyblock(out, changes[i].root);
        if (rc) {
            iobuf_cancel(out);
            return rc;
        }
    }
    iobuf_flush(out);
    reached_step(2);
    // No backup: there is no old file.
    int rc = install_temp_keyring(out, fname, 1, nullptr, tmpfname);
    if (!rc) log_info("%s: keyring created\n", fname);
    return rc;
}

// Before anything is written: each keyblock to be replaced is still the
// one that was read (the batch's lock has been held since, so this only
// fails when someone changed the file without taking the lock).
int check_batch_updates(const char *fname, const keyring_change *changes, size_t n)
{
    int fd = open_keyring_fd(fname);
    if (fd == -1) {
        log_error("%s: can't open: %s\n", fname, keyring_open_error());
        return VEKERR_FILE_OPEN;
    }
    int rc = 0;
    for (size_t i = 0; i < n && !rc; i++) {
        if (!changes[i].have_digest) continue;
        uint8_t now[KEYBLOCK_ID_LEN];
        rc = digest_keyblock_at(fd, changes[i].offset, now);
        if (!rc && std::memcmp(now, changes[i].digest, KEYBLOCK_ID_LEN))
            rc = VEKERR_KEYBLOCK_CHANGED;
    }
    close(fd);
    return rc;
}

// Copies the old keyring with the updates of a batch applied, then its
// inserts.
int copy_with_changes(iobuf *fp, iobuf *newfp, const char *fname, const char *tmpfname,
                      const keyring_change *changes, size_t n, size_t nupdates)
{
    int rc = 0;
    for (size_t i = 0; i < nupdates; i++) {
        rc = copy_packets_until(fp, newfp, changes[i].offset);
        if (rc) {
            log_error("%s: copy to %s failed: %s\n", fname, tmpfname, error_string(rc));
            return rc == -1 ? VEKERR_INVALID_KEYRING : rc;
        }
        rc = skip_packets(fp, static_cast<int>(changes[i].count));
        if (rc) {
            log_error("%s: skipping %u packets failed: %s\n", fname, changes[i].count,
                      error_string(rc));
            return rc == -1 ? VEKERR_INVALID_KEYRING : rc;
        }
        if ((rc = write_keyblock(newfp, changes[i].root))) return rc;
    }
    rc = copy_end(fp, copy_packets(fp, newfp));
    if (rc != -1) {
        log_error("%s: copy to %s failed: %s\n", fname, tmpfname, error_string(rc));
        return rc ? rc : VEKERR_GENERAL;
    }
    for (size_t i = nupdates; i < n; i++)
        if ((rc = write_keyblock(newfp, changes[i].root))) return rc;
    return 0;
}

// The batch itself, with the keyring's lock held.
int rewrite_keyring_with(const char *fname, int secret, keyring_change *changes, size_t n,
                         const char *bakfname, const char *tmpfname)
{
    std::qsort(changes, n, sizeof *changes, change_order);
    size_t nupdates = 0;
    while (nupdates < n && changes[nupdates].count)
        nupdates++;
    for (size_t i = 1; i < nupdates; i++)
        if (changes[i - 1].offset >= changes[i].offset) BUG(); // one keyblock changed twice

    iobuf *fp = open_keyring_stream(fname);
    if (!fp) {
        if (errno == ENOENT && !nupdates)
            return create_keyring_with_all(fname, tmpfname, changes, n);
        log_error("%s: can't open: %s\n", fname, keyring_open_error());
        return VEKERR_FILE_OPEN;
    }
    int rc = check_batch_updates(fname, changes, nupdates);
    if (rc) {
        iobuf_close(fp);
        return rc;
    }
    return replace_keyring(fp, fname, secret, bakfname, tmpfname, [&](iobuf *newfp) {
        return copy_with_changes(fp, newfp, fname, tmpfname, changes, n, nupdates);
    });
}

} // namespace

namespace
{
int last_open_not_regular;
}

int open_keyring_fd(const char *fname)
{
    last_open_not_regular = 0;
    int fd = open(fname, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd == -1) return -1;
    struct stat st;
    int saved = 0;
    if (fstat(fd, &st)) {
        saved = errno;
    } else if (!S_ISREG(st.st_mode)) {
        saved = EINVAL;
        last_open_not_regular = 1;
    }
    if (saved) {
        close(fd);
        errno = saved;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

iobuf *open_keyring_stream(const char *fname)
{
    int fd = open_keyring_fd(fname);
    if (fd == -1) return nullptr;
    iobuf *a = iobuf_fdopen_file(fd, "rb", fname);
    if (!a) close(fd);
    return a;
}

const char *keyring_open_error()
{
    return last_open_not_regular ? "not a regular file" : std::strerror(errno);
}

void ringedit_test_stop_at(int step)
{
    stop_at_step = step;
}

int keyring_search(Packet *req, KeyblockPos *kbpos, const char *fname)
{
    int save_mode = set_packet_listing(0);
    int rc;
    iobuf *inp = open_keyring_stream(fname);
    if (!inp) {
        log_error("%s: can't open keyring file\n", fname);
        set_packet_listing(save_mode);
        return VEKERR_KEYRING_OPEN;
    }
    Packet pkt;
    init_packet(&pkt);
    size_t offset;
    while (!(rc = find_packet(inp, &pkt, req->pkttype, &offset))) {
        if (keys_match(req, &pkt)) {
            kbpos->offset = static_cast<uint32_t>(offset);
            kbpos->valid = 1;
            set_keyblock_id(kbpos, &pkt);
            break;
        }
        free_packet(&pkt);
    }
    free_packet(&pkt);
    iobuf_close(inp);
    set_packet_listing(save_mode);
    return rc;
}

int keyring_read(KeyblockPos *kbpos, KeyblockNode **ret_root)
{
    const char *fname = resource_of(kbpos)->fname;
    *ret_root = nullptr;
    int fd = open_keyring_fd(fname);
    if (fd == -1) {
        log_error("can't open `%s'\n", fname);
        return VEKERR_FILE_OPEN;
    }
    if (!kbpos->valid) log_debug("kbpos not valid in keyring_read, want %d\n", (int)kbpos->offset);
    int rc = 0;
    if (kbpos->keyblock_pkttype) {
        // The keyring may have been rewritten since the search: the
        // keyblock is found again by its primary key.
        size_t start;
        rc = find_keyblock_again(fd, kbpos, &start);
        if (!rc) kbpos->offset = static_cast<uint32_t>(start);
    }
    iobuf *inp = nullptr;
    if (!rc) {
        inp = stream_at(fd, kbpos->offset);
        if (!inp) {
            log_error("can't seek to %lu\n", static_cast<unsigned long>(kbpos->offset));
            rc = VEKERR_KEYRING_OPEN;
        }
    }
    if (!rc) {
        kbpos->count = 0;
        kbpos->have_digest = 0;
        rc = read_keyblock_from(inp, nullptr, ret_root, &kbpos->count, 0);
        if (!rc) set_keyblock_id(kbpos, (*ret_root)->pkt);
        // What was read, for the check of a later update.
        if (!rc) rc = digest_keyblock_at(fd, kbpos->offset, kbpos->keyblock_digest);
        if (!rc) {
            kbpos->have_digest = 1;
        } else if (*ret_root) {
            log_error("read_keyblock: read error: %s\n", error_string(rc));
            kbnode_release_all(*ret_root);
            *ret_root = nullptr;
        }
    }
    if (inp) iobuf_close(inp);
    close(fd);
    kbpos->valid = 0;
    return rc;
}

int keyring_enum(KeyblockPos *kbpos, KeyblockNode **ret_root, int skipsigs)
{
    uint32_t count = 0;
    return read_keyblock_from(kbpos->enum_stream, &kbpos->pkt, ret_root, &count, skipsigs);
}

int keyring_owner_refuses(const char *name)
{
    char *fname = rewrite_target(name);
    struct stat st;
    int refused = !stat(fname, &st) && st.st_uid != geteuid() && geteuid() != 0;
    m_free(fname);
    return refused;
}

namespace
{

// Runs `rewrite(fname, bakfname, tmpfname)` on the file the keyring of
// `rentry` names (the target of a symbolic link), with the locks held.
template <class Rewrite> int with_keyring_locked(resource_table_entry *rentry, Rewrite rewrite)
{
    char *fname = rewrite_target(rentry->fname);
    // Only a process that may give files away can keep the owner of
    // someone else's keyring; any other is refused before a lock file of
    // its own is left in that owner's directory.
    if (keyring_owner_refuses(rentry->fname)) {
        log_error("%s: can't keep the owner of the keyring: %s\n", fname, std::strerror(EPERM));
        m_free(fname);
        return VEKERR_FILE_WRITE;
    }
    lock_resource(rentry);
    // Through a symbolic link the lock of the file itself is taken as well,
    // so that a run naming the file directly waits for this one.
    lock_handle target_lock = nullptr;
    if (std::strcmp(fname, rentry->fname)) {
        target_lock = acquire_lock(fname, LOCK_WAIT_FOREVER);
        if (!target_lock) log_fatal("can't lock `%s'\n", fname);
    }
    char *bakfname = sibling_name(fname, ".bak");
    char *tmpfname = sibling_name(fname, ".tmp");
    int rc = rewrite(fname, bakfname, tmpfname);
    if (target_lock) release_lock(target_lock);
    m_free(fname);
    m_free(bakfname);
    m_free(tmpfname);
    unlock_resource(rentry);
    return rc;
}

} // namespace

int keyring_copy(KeyblockPos *kbpos, int mode, KeyblockNode *root)
{
    if (kbpos->enum_stream) BUG();
    resource_table_entry *rentry = resource_of(kbpos);
    if (!rentry) return VEKERR_GENERAL;
    return with_keyring_locked(rentry, [&](const char *fname, const char *bak, const char *tmp) {
        return rewrite_keyring(fname, rentry->secret, kbpos, mode, root, bak, tmp);
    });
}

int keyring_write_changes(resource_table_entry *rentry, keyring_change *changes, size_t n)
{
    if (!n) return 0;
    return with_keyring_locked(rentry, [&](const char *fname, const char *bak, const char *tmp) {
        return rewrite_keyring_with(fname, rentry->secret, changes, n, bak, tmp);
    });
}
