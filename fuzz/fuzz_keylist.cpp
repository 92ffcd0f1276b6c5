// The key listing over an arbitrary keyring: the input is both the public
// and the secret keyring; it is listed whole and by a few names, in the
// human layout and in colon records, with signatures listed and checked
// and every fingerprint. Nothing may crash, hang or leak, whatever the
// packets hold. The listing itself goes to /dev/null.
#include "fuzz-tempdir.h"
#include "keyring/getkey.h"
#include "keyring/ringedit.h"
#include "keys/keylist.h"
#include "util/errors.h"
#include "util/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

// Inputs are capped so that one run stays quick.
const size_t INPUT_CAP = 64 * 1024;

struct rings {
    std::string pub, sec;
};

const rings &ring_paths()
{
    static rings r;
    if (r.pub.empty()) {
        const char *dir = fuzz::temp_dir("keylist").c_str();
        r.pub = std::string(dir) + "/pub.pgp";
        r.sec = std::string(dir) + "/sec.pgp";
        for (const std::string *p : {&r.pub, &r.sec}) {
            std::FILE *f = std::fopen(p->c_str(), "wb");
            if (!f) std::abort();
            std::fclose(f);
        }
        log_set_name("fuzz");
        if (register_keyring(r.pub.c_str(), 0, 0) || register_keyring(r.sec.c_str(), 0, 1))
            std::abort();
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
    return r;
}

void write_ring(const std::string &path, const uint8_t *data, size_t size)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, size, 1, f) != 1) std::abort();
    std::fclose(f);
}

struct listing_settings {
    int with_colons, sigs, fingerprint;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_CAP) return 0;
    const rings &r = ring_paths();
    write_ring(r.pub, data, size);
    write_ring(r.sec, data, size);
    getkey_test_reset();

    static const listing_settings variants[] = {
        {0, KEYLIST_NO_SIGS, 0},
        {0, KEYLIST_CHECK_SIGS, 2},
        {':', KEYLIST_CHECK_SIGS, 2},
        {':', KEYLIST_SIGS, 1},
    };
    static char name_text[] = "a", name_kid[] = "0x01020304", name_mail[] = "<a@b>";
    char *names[] = {name_text, name_kid, name_mail};
    for (const listing_settings &v : variants) {
        settings.with_colons = v.with_colons;
        settings.fingerprint = v.fingerprint;
        public_key_list(0, nullptr, v.sigs);
        public_key_list(3, names, v.sigs);
        // The secret listing never checks signatures.
        int secret_sigs = v.sigs == KEYLIST_NO_SIGS ? KEYLIST_NO_SIGS : KEYLIST_SIGS;
        secret_key_list(0, nullptr, secret_sigs);
        secret_key_list(1, names, secret_sigs);
    }
    std::fflush(stdout);
    return 0;
}
