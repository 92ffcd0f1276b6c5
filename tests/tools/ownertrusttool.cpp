// A driver for the ownertrust editor tests: runs the editor for one key of
// the home directory's keyrings as a key-editing menu would, or shows its
// certification paths, and prints what the call returned.
//
//   ownertrusttool menu KEYID        edit_ownertrust(lid, from_menu = 1)
//   ownertrusttool edit KEYID        edit_ownertrust(lid, from_menu = 0)
//   ownertrusttool paths KEYID [1]   show_cert_paths(lid, first_only)
//
// KEYID is the long key id (16 hex digits). Exit code 0, or 2 after any
// error.
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "packet/packet.h"
#include "trust/pkclist.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    secmem_init(0);
    log_set_name("ownertrusttool");
    init_signals();
    const char *home = std::getenv("SARLOHOME");
    if (argc < 3 || argc > 4 || !home) {
        std::fprintf(stderr, "usage: ownertrusttool menu|edit|paths KEYID [1]\n");
        return 2;
    }
    if (register_keyring((std::string(home) + "/secring.srl").c_str(), 0, 1) ||
        register_keyring((std::string(home) + "/pubring.srl").c_str(), 0, 0) ||
        init_trustdb(1, (std::string(home) + "/trustdb.srl").c_str()))
        return 2;
    uint32_t keyid[2];
    if (classify_name(argv[2], keyid, nullptr, nullptr) != LKUP_LONG_KID) return 2;
    auto *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof(PublicKey)));
    TrustRecord rec;
    if (get_public_key(pk, keyid) || get_dir_record(pk, &rec)) {
        log_error("key not found\n");
        return 2;
    }
    uint32_t lid = pk->local_id;
    free_public_key_record(pk);
    std::string cmd = argv[1];
    if (cmd == "paths")
        show_cert_paths(lid, argc == 4 && !std::strcmp(argv[3], "1"));
    else
        std::printf("result=%d\n", edit_ownertrust(lid, cmd == "menu"));
    finish_trustdb();
    std::fflush(stdout);
    return log_get_errorcount(0) ? 2 : 0;
}
