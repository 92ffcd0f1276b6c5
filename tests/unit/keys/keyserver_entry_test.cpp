// The entry points a keyserver client uses: key material in memory
// imported block by block through a filter, and the armored export of
// named keys into memory.
#include "testutil.h"

#include "io/armor.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/export.h"
#include "keys/import.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{

std::string home;

std::string ring_file()
{
    return home + "/pubring.srl";
}

bytes read_ring()
{
    std::ifstream f(ring_file(), std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_ring(const bytes &b)
{
    std::ofstream f(ring_file(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    f.close();
    getkey_test_reset();
}

class Home : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        home = program_temp_dir().path;
        settings.homedir = m_strdup(home.c_str());
        settings.quiet = 1;
        log_set_name("srlm");
        write_ring({});
        std::ofstream(home + "/secring.srl").close();
        ASSERT_EQ(0, register_keyring((home + "/secring.srl").c_str(), 0, 1));
        ASSERT_EQ(0, register_keyring(ring_file().c_str(), 0, 0));
    }
};

const ::testing::Environment *const home_env = ::testing::AddGlobalTestEnvironment(new Home);

bytes concat(const bytes &a, const bytes &b)
{
    bytes c = a;
    c.insert(c.end(), b.begin(), b.end());
    return c;
}

// Lets through the blocks whose primary key has the key id of the opaque
// argument, and counts every block it is shown.
struct wanted {
    uint32_t keyid[2];
    int shown;
};

int only_wanted(KeyblockNode *block, void *opaque)
{
    wanted *w = static_cast<wanted *>(opaque);
    w->shown++;
    uint32_t kid[2] = {0, 0};
    if (PublicKey *pk = public_key_of_packet(block->pkt)) keyid_of_public_key(pk, kid);
    return kid[0] == w->keyid[0] && kid[1] == w->keyid[1];
}

} // namespace

TEST(KeyserverEntry, ImportFromMemoryThroughAFilter)
{
    write_ring({});
    bytes ursula = read_test_data("import/ursula.pgp"), zack = read_test_data("import/zack.pgp");
    bytes both = concat(ursula, zack);
    // Zack's key id (facts.json of tests/data/import).
    wanted w{{0x61DE6AC4, 0x12DA078D}, 0};
    EXPECT_EQ(0, import_keys_from_buffer(both.data(), both.size(), 1, only_wanted, &w));
    EXPECT_EQ(w.shown, 2);
    EXPECT_EQ(read_ring(), zack);
    // Without a filter everything comes in.
    EXPECT_EQ(0, import_keys_from_buffer(both.data(), both.size(), 1, nullptr, nullptr));
    EXPECT_EQ(read_ring(), concat(zack, ursula));
    log_get_errorcount(1);
}

TEST(KeyserverEntry, ArmoredExportIntoMemory)
{
    bytes ursula = read_test_data("import/ursula.pgp"), zack = read_test_data("import/zack.pgp");
    write_ring(concat(ursula, zack));
    strlist users = nullptr;
    add_to_strlist(&users, "Zack");
    uint8_t *text = nullptr;
    size_t n = 0;
    ASSERT_EQ(0, export_public_keys_armored(users, 1, &text, &n));
    std::string armored(reinterpret_cast<char *>(text), n);
    EXPECT_EQ(armored.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----\n", 0), 0u) << armored;
    // Decoded again it is Zack's keyblock.
    iobuf *a = iobuf_temp_from(text, n);
    armor_context afx{};
    iobuf_push_filter(a, armor_filter, &afx);
    EXPECT_EQ(read_all(a), zack);
    iobuf_close(a);
    m_free(text);
    free_strlist(users);

    // Nothing to export: -1 and no text.
    users = nullptr;
    add_to_strlist(&users, "nobody");
    EXPECT_EQ(-1, export_public_keys_armored(users, 1, &text, &n));
    EXPECT_EQ(text, nullptr);
    free_strlist(users);
    log_get_errorcount(1);
}
