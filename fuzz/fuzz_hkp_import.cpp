// What a keyserver's answer to a fetch may bring into the keyring: key
// material of any content (armored or binary, compressed, with secret keys,
// revocations and keys of every ID) goes through the fetch's selection and
// its import into an empty keyring. Nothing may crash or hang, and every
// keyblock stored afterwards carries the key ID asked for, as its primary
// key or a subkey.
//
// Input: the key ID asked for (eight octets, high word first), then the
// body of the answer.
#include "fuzz-tempdir.h"
#include "io/armor.h"
#include "io/iobuf.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/hkp.h"
#include "packet/packet.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

std::string pub_name;
bool registered;

void armor_goes_on(int) {}

void empty_ring()
{
    FILE *fp = std::fopen(pub_name.c_str(), "wb");
    if (!fp) std::abort();
    std::fclose(fp);
}

void setup()
{
    const char *dir = fuzz::temp_dir("hkp-import").c_str();
    settings.homedir = m_strdup(dir);
    settings.quiet = 1;
    armor_fatal_exit = armor_goes_on;
    pub_name = std::string(dir) + "/pubring.srl";
    empty_ring();
    register_keyring(pub_name.c_str(), 0, 0);
    registered = true;
}

bool carries(KeyblockNode *root, const uint32_t *keyid)
{
    for (KeyblockNode *n = root; n; n = n->next) {
        if (n->pkt->pkttype != PKT_PUBLIC_KEY && n->pkt->pkttype != PKT_PUBLIC_SUBKEY) continue;
        uint32_t kid[2];
        keyid_of_public_key(n->pkt->pkt.public_key, kid);
        if (kid[0] == keyid[0] && kid[1] == keyid[1]) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8 || size > 1 << 16) return 0;
    if (!registered) setup();
    empty_ring();
    getkey_test_reset();
    const uint32_t keyid[2] = {
        static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3],
        static_cast<uint32_t>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7]};

    iobuf *keys = iobuf_temp();
    int selected = hkp_select_keyblocks(data + 8, size - 8, keyid, keys);
    iobuf_flush_temp(keys);
    int kept = 0;
    if (selected)
        hkp_import_fetched(iobuf_get_temp_buffer(keys), iobuf_get_temp_length(keys), keyid, 1,
                           &kept);
    iobuf_close(keys);

    getkey_test_reset();
    KeyblockPos pos;
    KeyblockNode *root;
    int rc = enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr);
    while (!rc && !(rc = enum_keyblocks(KEYBLOCKS_NEXT, &pos, &root))) {
        if (!carries(root, keyid)) std::abort(); // a key that was not asked for was stored
        kbnode_release_all(root);
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return 0;
}
