// Keyring files of any content: enumeration in every mode, search, read at
// the position found, and the changes that rewrite the file. A change that
// fails must leave the keyring exactly as it was; nothing may crash or hang.
#include "fuzz-tempdir.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Path of the one keyring file: registered once in setup(), then overwritten with each accepted
// input and reread to compare contents.
std::string ring_name;
bool registered;

void write_ring(const uint8_t *data, size_t size)
{
    FILE *fp = std::fopen(ring_name.c_str(), "wb");
    if (!fp) std::abort();
    // An empty input skips the write and leaves the zero-length file that "wb" has just created or
    // truncated.
    if (size && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);
}

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, so it
// compares equal to an empty one.
std::string read_ring()
{
    std::string s;
    FILE *fp = std::fopen(ring_name.c_str(), "rb");
    if (!fp) return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        s.append(buf, n);
    std::fclose(fp);
    return s;
}

void setup()
{
    const char *dir = fuzz::temp_dir("keyring").c_str();
    settings.homedir = m_strdup(dir);
    ring_name = std::string(dir) + "/pubring.srl";
    register_keyring(ring_name.c_str(), 1, 0);
    registered = true;
}

// Copies of the primary keys the enumeration met.
std::vector<PublicKey *> enumerate(int mode)
{
    std::vector<PublicKey *> keys;
    KeyblockPos pos;
    if (enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr)) return keys;
    KeyblockNode *root;
    // Any nonzero result ends the walk, end of ring and read error alike; the cap bounds it at
    // 1000 keyblocks.
    for (int i = 0; i < 1000 && !enum_keyblocks(mode, &pos, &root); i++) {
        // At most three keys are kept, as copies because the keyblock is released below; the
        // caller frees them.
        if (root->pkt->pkttype == PKT_PUBLIC_KEY && keys.size() < 3)
            keys.push_back(copy_public_key_record(nullptr, root->pkt->pkt.public_key));
        kbnode_release_all(root);
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return keys;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16) return 0;
    if (!registered) setup();
    write_ring(data, size);

    for (PublicKey *pk : enumerate(KEYBLOCKS_NEXT_WITHOUT_SIGS))
        free_public_key_record(pk);
    std::vector<PublicKey *> keys = enumerate(KEYBLOCKS_NEXT);
    for (size_t i = 0; i < keys.size(); i++) {
        KeyblockPos pos;
        std::memset(&pos, 0, sizeof pos);
        // The search runs on the file as earlier rounds left it, so a key collected before may no
        // longer be found.
        if (find_keyblock_by_public_key(&pos, keys[i])) continue;
        KeyblockNode *root;
        if (read_keyblock(&pos, &root)) continue;
        std::string before = read_ring();
        // Even indexes update and odd ones delete: with three keys, 0 is rewritten, 1 deleted and
        // 2 rewritten.
        int rc = (i & 1) ? delete_keyblock(&pos) : update_keyblock(&pos, root);
        if (rc && read_ring() != before) std::abort(); // a failed change changed the keyring
        // Index 0 is an update, so root is still intact here and is inserted as a further
        // keyblock.
        if (!rc && i == 0) {
            KeyblockPos ins;
            if (!get_keyring_handle(nullptr, 0, &ins)) {
                // Taken again because the successful update may have altered the file.
                before = read_ring();
                if (insert_keyblock(&ins, root) && read_ring() != before) std::abort();
            }
        }
        kbnode_release_all(root);
    }
    for (PublicKey *pk : keys)
        free_public_key_record(pk);
    return 0;
}
