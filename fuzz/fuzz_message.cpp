// Message processing over arbitrary input, with fixed test keyrings: the
// verification ring and the rings of the shared, own and pgpy fixtures as
// public keyrings, Ursula's and Ivan's unprotected secret keys, and a new
// trust database in a temporary directory. Literal data goes to /dev/null,
// standard input is empty, nobody is asked anything (batch mode; a
// passphrase is answered with the shared fixtures' "open sesame"). The first input byte picks
// how the rest is read:
//   0  as the program reads a message given with no command (armor when
//      the data looks armored);
//   1  the same without armor detection;
//   2  as a listing (--list-packets);
//   3  with only signatures taken, over a fixed signed-data file;
//   4  with only encrypted data taken.
#include "fuzz-tempdir.h"
#include "io/armor.h"
#include "packet/compress.h"
#include "io/iobuf.h"
#include "keyring/ringedit.h"
#include "message/mainproc.h"
#include "message/passphrase.h"
#include "packet/packet.h"
#include "trust/trustdb.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/settings.h"
#include "util/util.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

const size_t MAX_INPUT = 1 << 16;

void no_exit(int) {}

strlist signed_files;

void setup()
{
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "r", stdin);
    log_set_name("fuzz");
    armor_fatal_exit = no_exit;
    compress_fatal_exit = no_exit;
    verify_batch_exit = no_exit;
    settings.batch = 1;
    settings.assume_yes = 1;
    settings.output_file = "/dev/null";
    // Passphrase messages are opened with the shared fixtures' one.
    passphrase_test_set_answer("open sesame");
    std::string data = SRLM_TEST_DATA;
    // the directory of the trust database and the signed-data file
    const std::string &temp_dir = fuzz::temp_dir("message");
    std::string signed_data = temp_dir + "/data";
    if (FILE *f = std::fopen(signed_data.c_str(), "wb")) {
        std::fputs("signed data\n", f);
        std::fclose(f);
    }
    add_to_strlist(&signed_files, signed_data.c_str());
    if (register_keyring((data + "/verify/own.sec.pgp").c_str(), 0, 1) ||
        register_keyring((data + "/decrypt/ivan.pgp").c_str(), 0, 1) ||
        register_keyring((data + "/verify/ring.pgp").c_str(), 0, 0) ||
        register_keyring((data + "/shared/keys/pubring.pgp").c_str(), 0, 0) ||
        register_keyring((data + "/keys/pubring.pgp").c_str(), 0, 0) ||
        register_keyring((data + "/pgpy/pgpy-ring.pgp").c_str(), 0, 0) ||
        init_trustdb(1, (temp_dir + "/trustdb.srl").c_str()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (!size || size > MAX_INPUT) return 0;
    int mode = data[0];
    iobuf *a = iobuf_temp_from(data + 1, size - 1);
    armor_context afx{};
    if (mode == 0 && use_armor_filter(a)) iobuf_push_filter(a, armor_filter, &afx);
    switch (mode) {
    case 0:
    case 1: process_packets(a, 0); break;
    case 2:
        set_packet_listing(1);
        process_packets(a, 1);
        set_packet_listing(0);
        break;
    case 3: process_signature_packets(a, signed_files, nullptr); break;
    case 4: process_encryption_packets(a); break;
    default: break;
    }
    iobuf_close(a);
    log_get_errorcount(1);
    bad_signature_seen = 0;
    return 0;
}
