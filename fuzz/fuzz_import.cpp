// The import path: key material of any content (armored or binary,
// compressed, with secret keys and revocations) imported into a small
// keyring of any content. Nothing may crash or hang, and an import never
// damages a keyring it could read: what read whole before reads whole
// afterwards and holds no fewer keyblocks.
//
// Input: two octets giving the length n of the keyring (big-endian), the n
// octets of the keyring, then the key material to import.
#include "fuzz-tempdir.h"
#include "io/armor.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/import.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::string pub_name, sec_name;
bool registered;

void write_file(const std::string &name, const uint8_t *data, size_t size)
{
    FILE *fp = std::fopen(name.c_str(), "wb");
    if (!fp) std::abort();
    if (size && std::fwrite(data, 1, size, fp) != size) std::abort();
    std::fclose(fp);
}

void armor_goes_on(int) {}

void setup()
{
    const char *dir = fuzz::temp_dir("import").c_str();
    settings.homedir = m_strdup(dir);
    settings.quiet = 1;
    armor_fatal_exit = armor_goes_on;
    sec_name = std::string(dir) + "/secring.srl";
    pub_name = std::string(dir) + "/pubring.srl";
    write_file(sec_name, nullptr, 0);
    write_file(pub_name, nullptr, 0);
    register_keyring(sec_name.c_str(), 0, 1);
    register_keyring(pub_name.c_str(), 0, 0);
    registered = true;
}

// The keyblocks the public keyring holds, or -1 when it does not read to
// its end.
long count_keyblocks()
{
    KeyblockPos pos;
    int rc = enum_keyblocks(KEYBLOCKS_OPEN_PUBLIC, &pos, nullptr);
    long n = 0;
    KeyblockNode *root;
    while (!rc && !(rc = enum_keyblocks(KEYBLOCKS_NEXT, &pos, &root))) {
        kbnode_release_all(root);
        n++;
    }
    enum_keyblocks(KEYBLOCKS_CLOSE, &pos, nullptr);
    return rc == -1 ? n : -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 1 << 16) return 0;
    if (!registered) setup();
    size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
    if (n > size - 2) n = size - 2;
    write_file(pub_name, data + 2, n);
    write_file(sec_name, nullptr, 0);
    getkey_test_reset();

    long before = count_keyblocks();
    import_keys_from_buffer(data + 2 + n, size - 2 - n, 1, nullptr, nullptr);
    getkey_test_reset();
    long after = count_keyblocks();
    if (before >= 0 && (after < 0 || after < before))
        std::abort(); // the import damaged the keyring
    return 0;
}
