// A driver for the keyring tests: registers keyrings the way the program
// does and changes them through the keyblock-resource operations, so that
// tests can insert, update and delete keyblocks before the program has a
// command that does.
//
//   ringtool [OPTIONS] COMMAND [ARGS]
//   options: --homedir DIR   --keyring NAME   --secret-keyring NAME
//            --lock-once     --no-default     (no pubring.srl/secring.srl,
//                            which are otherwise registered first)
//            --remove FILE   (removed after the keyrings are registered)
//            --stop-at STEP  (ringedit_test_stop_at: killed at that step of
//                            the first rewrite)
//            --read-error-at FILE OFFSET  (a stream reading FILE fails
//                            with a read error when it reaches OFFSET)
//            --pause-at read|change  (before each read of a found keyblock,
//                            or before each change: print "paused" and wait
//                            for a line on standard input)
//            --retry         (add-uid: when the update answers "keyblock
//                            changed meanwhile", read the keyblock again,
//                            add the user id to it and update again, as
//                            import does; no pause on these later rounds)
//   insert FILE         insert every keyblock of FILE into the first
//                       keyring of its kind (public or secret)
//   update FILE         find each keyblock of FILE by its primary key, read
//                       it, and replace it by the keyblock of FILE
//   add-uid FILE TEXT   find and read each keyblock of FILE, add a user id
//                       TEXT at its end and write it back
//   race-add-uid FILE A B  two readers in one run: read the first keyblock
//                       of FILE into two positions, add A through the first
//                       and update, add B through the second and update,
//                       then add B through the first again and update
//   delete FILE         find, read and delete each keyblock of FILE
//   find FILE           search each keyblock of FILE, print its offset
//   read-at OFFSET [secret]  read the keyblock at OFFSET of the first
//                       keyring of the kind and print it
//   update-at OFFSET FILE [secret]  read the keyblock at OFFSET, replace it
//                       by the first keyblock of FILE
//   delete-at OFFSET [secret]  read the keyblock at OFFSET and delete it
//   list [secret] [nosigs]  enumerate: a "resource NAME" line when the
//                       resource changes, one line per keyblock
//   dump [secret]       enumerate and write every keyblock's packets
//   locate-fpr HEX [secret]  locate_keyblock_by_fpr, prints the result
//   locate-keyid HEX16 [secret]  locate_keyblock_by_keyid, prints the result
//   names [secret]      enum_keyring_names
//   import FILE [BATCH] a fast import of FILE (no trust database), writing a
//                       batch every BATCH blocks (default: the import's)
//
// Every result line goes to standard output; the exit code is 2 when an
// error was logged, else 0.
#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "keys/import.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// The file whose reads fail at an offset (--read-error-at).
struct {
    int on;
    dev_t dev;
    ino_t ino;
    off_t offset;
} read_fault;

} // namespace

// Every stream read of the program comes here: a read of the faulty file
// that would reach the offset delivers the octets before it and then
// fails as a failing device would, leaving the stream in its error state.
extern "C" size_t fread(void *ptr, size_t size, size_t n, FILE *fp)
{
    using fread_fn = size_t (*)(void *, size_t, size_t, FILE *);
    static fread_fn real = reinterpret_cast<fread_fn>(dlsym(RTLD_NEXT, "fread"));
    struct stat st;
    if (!read_fault.on || size != 1 || fstat(fileno(fp), &st) || st.st_dev != read_fault.dev ||
        st.st_ino != read_fault.ino)
        return real(ptr, size, n, fp);
    off_t pos = ftello(fp);
    if (pos < 0 || pos + static_cast<off_t>(n) <= read_fault.offset) return real(ptr, size, n, fp);
    size_t allowed = pos < read_fault.offset ? static_cast<size_t>(read_fault.offset - pos) : 0;
    size_t got = allowed ? real(ptr, 1, allowed, fp) : 0;
    if (got == allowed) {
        // A read on a descriptor that cannot be read puts the stream in
        // its error state; the file's own descriptor is put back after.
        int fd = fileno(fp);
        int saved = dup(fd);
        int wronly = open("/dev/null", O_WRONLY | O_CLOEXEC);
        char c;
        if (saved != -1 && wronly != -1 && dup2(wronly, fd) != -1) {
            real(&c, 1, 1, fp);
            dup2(saved, fd);
        }
        if (saved != -1) close(saved);
        if (wronly != -1) close(wronly);
        errno = EIO;
    }
    return got;
}

namespace
{

const char *pause_at = "";
int retry_changed;

void pause_if(const char *where)
{
    if (std::strcmp(pause_at, where)) return;
    std::printf("paused\n");
    std::fflush(stdout);
    int c;
    while ((c = std::getchar()) != EOF && c != '\n')
        ;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: ringtool [options] command [args]\n");
    std::exit(2);
}

// The keyblocks of a packet file, in order.
std::vector<KeyblockNode *> read_file_keyblocks(const char *fname)
{
    std::vector<KeyblockNode *> blocks;
    iobuf *a = iobuf_open(fname);
    if (!a) {
        log_error("%s: can't open\n", fname);
        return blocks;
    }
    KeyblockNode *root = nullptr;
    for (;;) {
        Packet *pkt = static_cast<Packet *>(m_alloc(sizeof *pkt));
        init_packet(pkt);
        int rc = parse_packet(a, pkt);
        if (rc) {
            free_packet(pkt);
            m_free(pkt);
            if (rc == VEKERR_UNKNOWN_PACKET_TYPE) continue;
            break;
        }
        if (pkt->pkttype == PKT_PUBLIC_KEY || pkt->pkttype == PKT_SECRET_KEY) {
            if (root) blocks.push_back(root);
            root = kbnode_new(pkt);
        } else if (root) {
            kbnode_append(root, kbnode_new(pkt));
        } else {
            free_packet(pkt);
            m_free(pkt);
        }
    }
    if (root) blocks.push_back(root);
    iobuf_close(a);
    return blocks;
}

void release_all(std::vector<KeyblockNode *> &blocks)
{
    for (KeyblockNode *kb : blocks)
        kbnode_release_all(kb);
    blocks.clear();
}

// Key id of a keyblock's primary key.
void keyblock_keyid(KeyblockNode *root, uint32_t *kid)
{
    if (root->pkt->pkttype == PKT_PUBLIC_KEY)
        keyid_of_public_key(root->pkt->pkt.public_key, kid);
    else
        keyid_of_secret_key(root->pkt->pkt.secret_key, kid);
}

// One line: the key id, the packet count of the read when given (else -1),
// then the packet types, user ids in brackets.
void print_keyblock(KeyblockNode *root, long count)
{
    uint32_t kid[2];
    keyblock_keyid(root, kid);
    std::printf("%s %08lX%08lX", root->pkt->pkttype == PKT_SECRET_KEY ? "sec" : "pub",
                static_cast<unsigned long>(kid[0]), static_cast<unsigned long>(kid[1]));
    if (count >= 0) std::printf(" count=%ld", count);
    std::printf(":");
    KeyblockNode *ctx = nullptr;
    for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));) {
        std::printf(" %d", n->pkt->pkttype);
        if (n->pkt->pkttype == PKT_USER_ID)
            std::printf("[%.*s]", n->pkt->pkt.user_id->len, n->pkt->pkt.user_id->name);
    }
    std::printf("\n");
}

void append_user_id(KeyblockNode *root, const char *text)
{
    size_t n = std::strlen(text);
    Packet *pkt = static_cast<Packet *>(m_alloc(sizeof *pkt));
    pkt->pkttype = PKT_USER_ID;
    pkt->pkt.user_id = static_cast<UserId *>(m_alloc(sizeof(UserId) + n));
    pkt->pkt.user_id->len = static_cast<int>(n);
    std::memcpy(pkt->pkt.user_id->name, text, n);
    kbnode_append(root, kbnode_new(pkt));
}

// Finds the stored keyblock of the file keyblock's primary key.
int find_stored(KeyblockNode *kb, KeyblockPos *pos, KeyblockNode **stored)
{
    *stored = nullptr;
    if (kb->pkt->pkttype != PKT_PUBLIC_KEY) {
        log_error("ringtool: only public keys can be found by key\n");
        return VEKERR_GENERAL;
    }
    int rc = find_keyblock_by_public_key(pos, kb->pkt->pkt.public_key);
    if (rc) {
        std::printf("find: %s\n", error_string(rc));
        return rc;
    }
    pause_if("read");
    rc = read_keyblock(pos, stored);
    if (rc) std::printf("read: %s\n", error_string(rc));
    return rc;
}

int cmd_insert(const char *fname)
{
    std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
    for (KeyblockNode *kb : blocks) {
        KeyblockPos pos;
        int secret = kb->pkt->pkttype == PKT_SECRET_KEY;
        if (get_keyring_handle(nullptr, secret, &pos)) {
            std::printf("no keyring\n");
            break;
        }
        pause_if("change");
        int rc = insert_keyblock(&pos, kb);
        std::printf("insert: %s\n", error_string(rc));
    }
    release_all(blocks);
    return 0;
}

int cmd_update(const char *fname, const char *uid)
{
    std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
    for (KeyblockNode *kb : blocks) {
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        KeyblockNode *stored;
        if (find_stored(kb, &pos, &stored)) continue;
        for (int round = 0;; round++) {
            KeyblockNode *newkb = kb;
            if (uid) {
                append_user_id(stored, uid);
                newkb = stored;
            }
            if (!round) pause_if("change");
            int rc = update_keyblock(&pos, newkb);
            std::printf("update: %s\n", error_string(rc));
            kbnode_release_all(stored);
            stored = nullptr;
            if (rc != VEKERR_KEYBLOCK_CHANGED || !uid || !retry_changed) break;
            std::memset(&pos, 0, sizeof pos);
            if (find_stored(kb, &pos, &stored)) break;
        }
    }
    release_all(blocks);
    return 0;
}

int cmd_race(const char *fname, const char *a, const char *b)
{
    std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
    if (blocks.empty()) return 0;
    KeyblockPos p1, p2;
    std::memset(&p1, 0, sizeof p1);
    std::memset(&p2, 0, sizeof p2);
    KeyblockNode *kb1, *kb2;
    if (!find_stored(blocks[0], &p1, &kb1)) {
        if (!find_stored(blocks[0], &p2, &kb2)) {
            append_user_id(kb1, a);
            std::printf("update: %s\n", error_string(update_keyblock(&p1, kb1)));
            append_user_id(kb2, b);
            std::printf("update: %s\n", error_string(update_keyblock(&p2, kb2)));
            kbnode_release_all(kb2);
            append_user_id(kb1, b);
            std::printf("update: %s\n", error_string(update_keyblock(&p1, kb1)));
        }
        kbnode_release_all(kb1);
    }
    release_all(blocks);
    return 0;
}

int cmd_find(const char *fname)
{
    std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
    for (KeyblockNode *kb : blocks) {
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        int rc = kb->pkt->pkttype == PKT_PUBLIC_KEY
                     ? find_keyblock_by_public_key(&pos, kb->pkt->pkt.public_key)
                     : VEKERR_GENERAL;
        if (rc)
            std::printf("find: %s\n", error_string(rc));
        else
            std::printf("found: %s %lu\n", keyring_name_of(&pos),
                        static_cast<unsigned long>(pos.offset));
    }
    release_all(blocks);
    return 0;
}

int cmd_delete(const char *fname)
{
    std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
    for (KeyblockNode *kb : blocks) {
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        KeyblockNode *stored;
        if (find_stored(kb, &pos, &stored)) continue;
        kbnode_release_all(stored);
        pause_if("change");
        int rc = delete_keyblock(&pos);
        std::printf("delete: %s\n", error_string(rc));
    }
    release_all(blocks);
    return 0;
}

// A position on the first keyring of the kind, read at `offset`.
int read_at(const char *offset, int secret, KeyblockPos *pos, KeyblockNode **root)
{
    *root = nullptr;
    if (get_keyring_handle(nullptr, secret, pos)) {
        std::printf("no keyring\n");
        return -1;
    }
    pos->offset = static_cast<uint32_t>(std::strtoul(offset, nullptr, 0));
    int rc = read_keyblock(pos, root);
    if (rc)
        std::printf("read: %s\n", error_string(rc));
    else
        print_keyblock(*root, static_cast<long>(pos->count));
    return rc;
}

int cmd_at(const char *what, const char *offset, const char *fname, int secret)
{
    KeyblockPos pos;
    KeyblockNode *root;
    if (read_at(offset, secret, &pos, &root)) return 0;
    kbnode_release_all(root);
    pause_if("change");
    if (!std::strcmp(what, "delete")) {
        std::printf("delete: %s\n", error_string(delete_keyblock(&pos)));
    } else if (!std::strcmp(what, "update")) {
        std::vector<KeyblockNode *> blocks = read_file_keyblocks(fname);
        if (!blocks.empty())
            std::printf("update: %s\n", error_string(update_keyblock(&pos, blocks[0])));
        release_all(blocks);
    }
    return 0;
}

int cmd_list(int secret, int nosigs, int dump)
{
    KeyblockPos pos;
    int rc = enum_keyblocks(secret ? KEYBLOCKS_OPEN_SECRET : KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr);
    if (rc) {
        std::printf("start: %s\n", error_string(rc));
        return 0;
    }
    iobuf *out = dump ? iobuf_create(nullptr) : nullptr;
    int last = -1;
    KeyblockNode *root;
    while (!(
        rc = enum_keyblocks(nosigs ? KEYBLOCKS_NEXT_WITHOUT_SIGS : KEYBLOCKS_NEXT, &pos, &root))) {
        if (out) {
            KeyblockNode *ctx = nullptr;
            for (KeyblockNode *n; (n = kbnode_walk(root, &ctx, 0));)
                build_packet(out, n->pkt);
        } else {
            if (pos.resource != last) std::printf("resource %s\n", keyring_name_of(&pos));
            last = pos.resource;
            print_keyblock(root, -1);
        }
        kbnode_release_all(root);
    }
    if (out) iobuf_close(out);
    if (rc != -1) std::printf("enum: %s\n", error_string(rc));
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return 0;
}

int hex_to_bytes(const char *hex, uint8_t *buf, size_t max)
{
    size_t n = std::strlen(hex) / 2;
    if (n > max) return -1;
    for (size_t i = 0; i < n; i++) {
        unsigned v;
        if (std::sscanf(hex + 2 * i, "%2x", &v) != 1) return -1;
        buf[i] = static_cast<uint8_t>(v);
    }
    return static_cast<int>(n);
}

int cmd_locate(const char *what, const char *hex, int secret)
{
    uint8_t buf[MAX_FINGERPRINT_LEN];
    int n = hex_to_bytes(hex, buf, sizeof buf);
    if (n < 0) usage();
    KeyblockPos pos;
    std::memset(&pos, 0, sizeof pos);
    int rc;
    if (!std::strcmp(what, "locate-fpr")) {
        rc = locate_keyblock_by_fpr(&pos, buf, n, secret);
    } else {
        uint32_t kid[2] = {buffer_to_u32(buf), n == 8 ? buffer_to_u32(buf + 4) : 0};
        rc = locate_keyblock_by_keyid(&pos, kid, n != 8, secret);
    }
    std::printf("locate: %s\n", rc == -1 ? "not found" : error_string(rc));
    if (!rc) {
        KeyblockNode *root;
        rc = read_keyblock(&pos, &root);
        if (!rc) {
            print_keyblock(root, static_cast<long>(pos.count));
            kbnode_release_all(root);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    log_set_name("ringtool");
    settings_set_defaults();
    std::vector<const char *> pub, sec, remove_files;
    int defaults = 1;
    int i = 1;
    for (; i < argc && !std::strncmp(argv[i], "--", 2); i++) {
        if (!std::strcmp(argv[i], "--homedir") && i + 1 < argc)
            settings.homedir = argv[++i];
        else if (!std::strcmp(argv[i], "--keyring") && i + 1 < argc)
            pub.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--secret-keyring") && i + 1 < argc)
            sec.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--lock-once"))
            settings.lock_once = 1;
        else if (!std::strcmp(argv[i], "--no-default"))
            defaults = 0;
        else if (!std::strcmp(argv[i], "--remove") && i + 1 < argc)
            remove_files.push_back(argv[++i]);
        else if (!std::strcmp(argv[i], "--read-error-at") && i + 2 < argc) {
            struct stat st;
            if (stat(argv[i + 1], &st)) usage();
            read_fault.dev = st.st_dev;
            read_fault.ino = st.st_ino;
            read_fault.offset = static_cast<off_t>(std::strtol(argv[i + 2], nullptr, 0));
            read_fault.on = 1;
            i += 2;
        } else if (!std::strcmp(argv[i], "--pause-at") && i + 1 < argc)
            pause_at = argv[++i];
        else if (!std::strcmp(argv[i], "--retry"))
            retry_changed = 1;
        else if (!std::strcmp(argv[i], "--stop-at") && i + 1 < argc)
            ringedit_test_stop_at(std::atoi(argv[++i]));
        else
            usage();
    }
    if (i >= argc) usage();
    // Registered as the program does: secret keyrings first, the default
    // ones before those named.
    if (defaults) register_keyring("secring.srl", 0, 1);
    for (const char *s : sec)
        register_keyring(s, 0, 1);
    if (defaults) register_keyring("pubring.srl", 0, 0);
    for (const char *s : pub)
        register_keyring(s, 0, 0);
    for (const char *f : remove_files)
        unlink(f);

    const char *cmd = argv[i];
    int nargs = argc - i - 1;
    char **args = argv + i + 1;
    auto has_word = [&](const char *w) {
        for (int k = 0; k < nargs; k++)
            if (!std::strcmp(args[k], w)) return 1;
        return 0;
    };
    int secret = has_word("secret");

    if (!std::strcmp(cmd, "insert") && nargs == 1)
        cmd_insert(args[0]);
    else if (!std::strcmp(cmd, "update") && nargs == 1)
        cmd_update(args[0], nullptr);
    else if (!std::strcmp(cmd, "add-uid") && nargs == 2)
        cmd_update(args[0], args[1]);
    else if (!std::strcmp(cmd, "race-add-uid") && nargs == 3)
        cmd_race(args[0], args[1], args[2]);
    else if (!std::strcmp(cmd, "delete") && nargs == 1)
        cmd_delete(args[0]);
    else if (!std::strcmp(cmd, "find") && nargs == 1)
        cmd_find(args[0]);
    else if (!std::strcmp(cmd, "read-at") && nargs >= 1)
        cmd_at("read", args[0], nullptr, secret);
    else if (!std::strcmp(cmd, "update-at") && nargs >= 2)
        cmd_at("update", args[0], args[1], secret);
    else if (!std::strcmp(cmd, "delete-at") && nargs >= 1)
        cmd_at("delete", args[0], nullptr, secret);
    else if (!std::strcmp(cmd, "list"))
        cmd_list(secret, has_word("nosigs"), 0);
    else if (!std::strcmp(cmd, "dump"))
        cmd_list(secret, 0, 1);
    else if ((!std::strcmp(cmd, "locate-fpr") || !std::strcmp(cmd, "locate-keyid")) && nargs >= 1)
        cmd_locate(cmd, args[0], secret);
    else if (!std::strcmp(cmd, "import") && nargs >= 1) {
        if (nargs > 1) import_test_set_batch_size(static_cast<size_t>(std::atol(args[1])));
        int rc = import_from_file(args[0], 1);
        std::printf("import: %s\n", rc ? error_string(rc) : "okay");
    } else if (!std::strcmp(cmd, "names")) {
        int seq = 0;
        for (const char *name; (name = enum_keyring_names(&seq, secret));)
            std::printf("%s\n", name);
    } else
        usage();
    std::fflush(stdout);
    return log_get_errorcount(0) ? 2 : 0;
}
