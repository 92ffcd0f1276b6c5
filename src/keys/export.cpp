// Export: the keyblocks of the keyrings written out as packets, through the
// armor and compression filters when asked for. A file is written under a
// temporary name beside it and renamed into place when the export has
// succeeded.
#include "keys/export.h"

#include "io/armor.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "io/openfile.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A signature its maker marked as not exportable (a hashed exportable
// subpacket whose first octet is 0) stays in this keyring.
bool is_local_only(const Signature *sig)
{
    size_t n;
    const uint8_t *p = parse_sig_subpkt(sig->hashed_data, SUBPKT_EXPORTABLE, &n);
    return p && n && !p[0];
}

// Writes one keyblock: 0 with *wrote set when it was written, or "file write
// error" after the message.
int write_keyblock_for_export(iobuf *out, KeyblockNode *kb, int secret, int rfc2440_only,
                              int *wrote)
{
    *wrote = 0;
    const PublicKey *primary = public_key_of_packet(kb->pkt);
    if (rfc2440_only && primary && primary->version < 4 && primary->pubkey_algo < 4) {
        log_info("key %08lX: not a rfc2440 key - skipped\n",
                 static_cast<unsigned long>(
                     keyid_of_public_key(public_key_of_packet(kb->pkt), nullptr)));
        return 0;
    }
    for (KeyblockNode *n = kb; n; n = n->next) {
        Packet *pkt = n->pkt;
        if (!secret && (pkt->pkttype == PKT_COMMENT || pkt->pkttype == PKT_OLD_COMMENT)) continue;
        if (pkt->pkttype == PKT_SIGNATURE && is_local_only(pkt->pkt.signature)) continue;
        // A record the reader could not read holds nothing of its packet.
        int unreadable = pkt->pkttype == PKT_SIGNATURE ? pkt->pkt.signature->flags.unreadable
                         : public_key_of_packet(pkt)   ? public_key_of_packet(pkt)->unreadable
                                                       : 0;
        int rc = unreadable ? VEKERR_INVALID_PACKET : build_packet(out, pkt);
        if (rc) {
            log_error("build_packet(%d) failed: %s\n", pkt->pkttype, error_string(rc));
            return VEKERR_FILE_WRITE;
        }
    }
    *wrote = 1;
    return 0;
}

// Where an export goes: standard output, a file that is no regular file
// (written directly), or a regular file written under a temporary name.
struct export_output {
    iobuf *out;
    char *name;    // the file, or null for standard output
    char *tmpname; // the temporary file, or null
};

// The file an export replaces: the one a symbolic link leads to, so that
// the link keeps pointing at the new export.
char *output_target(const char *name)
{
    struct stat st;
    if (!lstat(name, &st) && S_ISLNK(st.st_mode)) {
        if (char *real = realpath(name, nullptr)) {
            char *s = m_strdup(real);
            std::free(real);
            return s;
        }
    }
    return m_strdup(name);
}

int open_export_output(export_output *o, int secret)
{
    *o = export_output{};
    const char *name = settings.output_file;
    if (!name || !std::strcmp(name, "-")) {
        o->out = iobuf_create(nullptr);
        if (!o->out) {
            log_error("%s: can't open: %s\n", "[stdout]", std::strerror(errno));
            return VEKERR_FILE_CREATE;
        }
        if (settings.verbose) log_info("writing to stdout\n");
        return 0;
    }
    if (!overwrite_filep(name)) return VEKERR_FILE_EXISTS;
    o->name = output_target(name);
    struct stat st;
    int exists = !stat(o->name, &st);
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or pipe is written as it is: there is nothing to
        // rename over it.
        o->out = iobuf_create(o->name);
        if (!o->out) {
            log_error("%s: can't create: %s\n", name, std::strerror(errno));
            return VEKERR_FILE_CREATE;
        }
    } else {
        size_t n = std::strlen(o->name);
        o->tmpname = static_cast<char *>(m_alloc(n + 8));
        std::memcpy(o->tmpname, o->name, n);
        std::memcpy(o->tmpname + n, ".XXXXXX", 8);
        int fd = mkstemp(o->tmpname);
        if (fd == -1) {
            log_error("%s: can't create: %s\n", name, std::strerror(errno));
            m_free(o->tmpname);
            o->tmpname = nullptr;
            return VEKERR_FILE_CREATE;
        }
        // Secret keys are for their owner only; other exports get the
        // permissions a new file gets, or those of the file they replace.
        mode_t mask = umask(0);
        umask(mask);
        mode_t perm = secret ? 0600 : exists ? st.st_mode & 07777 : 0666 & ~mask;
        if (fchmod(fd, perm)) {
            log_error("%s: can't create: %s\n", name, std::strerror(errno));
            close(fd);
            unlink(o->tmpname);
            return VEKERR_FILE_CREATE;
        }
        o->out = iobuf_fdopen(fd, "wb");
    }
    if (settings.verbose) log_info("writing to `%s'\n", name);
    return 0;
}

// Drops what was written: a temporary file goes, the file it was to
// replace stays as it was.
void cancel_export_output(export_output *o)
{
    if (o->tmpname) {
        iobuf_close(o->out);
        unlink(o->tmpname);
    } else if (o->name) {
        iobuf_cancel(o->out);
    } else {
        iobuf_close(o->out);
    }
    m_free(o->name);
    m_free(o->tmpname);
    *o = export_output{};
}

// Makes the export durable and puts it in place: 0, or an error code with
// the file it was to replace unchanged.
int finish_export_output(export_output *o)
{
    if (!o->tmpname) {
        int rc = iobuf_close(o->out);
        if (rc)
            log_error("%s: close failed: %s\n", o->name ? o->name : "[stdout]", error_string(rc));
        m_free(o->name);
        *o = export_output{};
        return rc ? VEKERR_FILE_WRITE : 0;
    }
    int rc = iobuf_fsync(o->out);
    if (rc) {
        log_error("%s: write failed: %s\n", settings.output_file, error_string(rc));
        cancel_export_output(o);
        return VEKERR_FILE_WRITE;
    }
    rc = iobuf_close(o->out);
    o->out = nullptr;
    if (!rc && rename(o->tmpname, o->name)) {
        log_error("%s: rename to %s failed: %s\n", o->tmpname, o->name, std::strerror(errno));
        rc = VEKERR_FILE_RENAME;
    } else if (rc) {
        log_error("%s: close failed: %s\n", settings.output_file, error_string(rc));
        rc = VEKERR_FILE_WRITE;
    }
    if (rc)
        unlink(o->tmpname);
    else
        sync_directory_of(o->name);
    m_free(o->name);
    m_free(o->tmpname);
    *o = export_output{};
    return rc;
}

int do_export(strlist users, int secret, int rfc2440_only)
{
    export_output o;
    int rc = open_export_output(&o, secret);
    if (rc) return rc;
    armor_context afx{};
    if (settings.armor) {
        afx.what = secret ? ARMOR_SECRET_KEY_BLOCK : ARMOR_PUBLIC_KEY_BLOCK;
        iobuf_push_filter(o.out, armor_filter, &afx);
    }
    int count = 0;
    rc = write_export_stream(o.out, users, secret, rfc2440_only, &count);
    if (rc || !count) {
        cancel_export_output(&o);
        return rc;
    }
    return finish_export_output(&o);
}

} // namespace

int write_export_stream(iobuf *out, strlist users, int secret, int rfc2440_only, int *ret_count)
{
    *ret_count = 0;
    int count = 0;
    int rc = 0;
    compress_filter_context zfx{};
    int compressed = settings.compress_keys && settings.compress_level != 0;
    if (compressed) iobuf_push_filter(out, compress_filter, &zfx);

    KeyblockPos kbpos{};
    int enum_open = 0;
    if (!users) {
        rc =
            enum_keyblocks(secret ? KEYBLOCKS_OPEN_SECRET : KEYBLOCKS_OPEN_PUBLIC, &kbpos, nullptr);
        if (rc == -1) {
            rc = 0;
        } else if (rc) {
            log_error("enum_keyblocks(open) failed: %s\n", error_string(rc));
        } else {
            enum_open = 1;
        }
    }
    strlist sl = users;
    while (!rc && (enum_open || sl)) {
        KeyblockNode *kb = nullptr;
        if (enum_open) {
            rc = enum_keyblocks(KEYBLOCKS_NEXT, &kbpos, &kb);
            if (rc == -1) {
                rc = 0;
                break;
            }
            if (rc) {
                log_error("enum_keyblocks(read) failed: %s\n", error_string(rc));
                break;
            }
        } else {
            const char *name = sl->d;
            sl = sl->next;
            KeyblockPos pos{};
            int frc = secret ? find_secret_keyblock_by_name(&pos, name)
                             : find_keyblock_by_name(&pos, name);
            if (frc) {
                log_error("%s: user not found: %s\n", name, error_string(frc));
                continue;
            }
            rc = read_keyblock(&pos, &kb);
            if (rc) {
                log_error("certificate read problem: %s\n", error_string(rc));
                break;
            }
        }
        int wrote;
        rc = write_keyblock_for_export(out, kb, secret, rfc2440_only, &wrote);
        kbnode_release_all(kb);
        if (wrote) count++;
    }
    if (enum_open) enum_keyblocks(KEYBLOCKS_CLOSE, &kbpos, nullptr);
    if (compressed) {
        int prc = iobuf_pop_filter(out, compress_filter, &zfx);
        if (prc && !rc) rc = VEKERR_FILE_WRITE;
    }
    if (!count) log_info("WARNING: nothing exported\n");
    *ret_count = count;
    return rc;
}

int export_public_keys(strlist users, int rfc2440_only)
{
    return do_export(users, 0, rfc2440_only);
}

int export_secret_keys(strlist users)
{
    return do_export(users, 1, 0);
}

int export_public_keys_to(iobuf *out, strlist users, int rfc2440_only)
{
    int count = 0;
    int rc = write_export_stream(out, users, 0, rfc2440_only, &count);
    if (!rc && !count) return -1;
    return rc;
}

int export_public_keys_armored(strlist users, int rfc2440_only, uint8_t **ret_text, size_t *ret_len)
{
    *ret_text = nullptr;
    *ret_len = 0;
    iobuf *temp = iobuf_temp();
    armor_context afx{};
    afx.what = ARMOR_PUBLIC_KEY_BLOCK;
    iobuf_push_filter(temp, armor_filter, &afx);
    int rc = export_public_keys_to(temp, users, rfc2440_only);
    iobuf_flush_temp(temp);
    if (!rc) {
        size_t n = iobuf_get_temp_length(temp);
        *ret_text = static_cast<uint8_t *>(m_alloc(n ? n : 1));
        std::memcpy(*ret_text, iobuf_get_temp_buffer(temp), n);
        *ret_len = n;
    }
    iobuf_close(temp);
    return rc;
}
