// The ownertrust import over an arbitrary text: every line is parsed and
// looked up in an empty trust database with no keyrings. Nothing may crash,
// hang or leak.
#include "fuzz-tempdir.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

const size_t INPUT_CAP = 64 * 1024;

struct paths {
    std::string db, input;
};

const paths &fuzz_paths()
{
    static paths p;
    if (p.db.empty()) {
        const char *dir = fuzz::temp_dir("ownertrust").c_str();
        p.db = std::string(dir) + "/trustdb.srl";
        p.input = std::string(dir) + "/input";
        log_set_name("fuzz");
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        if (init_trustdb(1, p.db.c_str())) std::abort();
    }
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_CAP) return 0;
    const paths &p = fuzz_paths();
    std::FILE *f = std::fopen(p.input.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, size, 1, f) != 1) std::abort();
    std::fclose(f);
    read_ownertrust_list(p.input.c_str());
    return 0;
}
