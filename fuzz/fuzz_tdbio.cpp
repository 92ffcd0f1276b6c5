// The trust database reader over an arbitrary file: every record is read
// and dumped, the hash tables are searched (with keys taken from the input;
// each search through the hash lists' mirrors must give what the walk over
// the lists gives),
// a key's chains are listed and records are allocated, written and freed
// inside a transaction that is then cancelled. The first five octets are
// made those of a version record, since a file without one is refused when
// it is opened. Nothing may crash, hang or leak.
#include "fuzz-tempdir.h"
#include "trust/tdbio.h"
#include "trust/trustdb.h"
#include "util/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const size_t INPUT_CAP = 64 * 1024;

const std::string &db_path()
{
    static std::string path;
    if (path.empty()) {
        const char *dir = fuzz::temp_dir("tdbio").c_str();
        path = std::string(dir) + "/trustdb.srl";
        log_set_name("fuzz");
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
    return path;
}

void write_db(const std::vector<uint8_t> &data)
{
    std::FILE *f = std::fopen(db_path().c_str(), "wb");
    if (!f) std::abort();
    if (!data.empty() && std::fwrite(data.data(), data.size(), 1, f) != 1) std::abort();
    std::fclose(f);
    unlink((db_path() + "-journal").c_str());
}

// Runs the search through the mirrors of the hash lists (as they are now),
// then by walking the lists; the two must agree.
template <class F> void agree(F search)
{
    TrustRecord a, b;
    int ra = search(&a);
    tdbio_test_scan_hash_lists(1);
    int rb = search(&b);
    tdbio_test_scan_hash_lists(0);
    if (ra != rb || (!ra && (a.rectype != b.rectype || a.recnum != b.recnum))) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INPUT_CAP) return 0;
    std::vector<uint8_t> db(data, data + size);
    if (db.size() < 40) db.resize(40);
    std::memcpy(db.data(), "\x01srl\x02", 5);

    // Read only: the file as it is, a cut-off last record included.
    write_db(db);
    trustdb_test_reset();
    tdbio_set_read_only(1);
    if (tdbio_select_file(db_path().c_str(), 0)) return 0;
    uint32_t n = tdbio_record_count();
    for (uint32_t r = 0; r < n; r++) {
        TrustRecord rec;
        if (!tdbio_get_record(r, &rec, 0)) tdbio_print_record(&rec, stdout);
    }
    TrustRecord rec;
    uint8_t fpr[20] = {0};
    std::memcpy(fpr, data, size < 20 ? size : 20);
    agree([&](TrustRecord *r) { return tdbio_search_dir_by_fingerprint(fpr, 20, 0, r); });
    agree([&](TrustRecord *r) { return tdbio_search_dir_by_fingerprint(fpr, 16, 17, r); });
    uint32_t keyid[2] = {uint32_t(fpr[0]) << 24 | fpr[1], uint32_t(fpr[2]) << 8 | fpr[3]};
    agree([&](TrustRecord *r) { return tdbio_search_shadow_dir(keyid, 0, r); });
    // The listing of one key follows its chains without the fatal record
    // access (its certification tree needs intact records and is left out).
    write_ownertrust_list();

    // Read and write: whole records only, changes cancelled.
    db.resize(db.size() / 40 * 40);
    write_db(db);
    trustdb_test_reset();
    if (tdbio_select_file(db_path().c_str(), 0)) return 0;
    if (tdbio_begin_txn()) return 0;
    // The mirrors are read first, then changed by the entries.
    tdbio_search_dir_by_fingerprint(fpr, 20, 0, &rec);
    tdbio_search_shadow_dir(keyid, 0, &rec);
    uint32_t fresh = tdbio_alloc_record();
    if (fresh) {
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = RECTYPE_KEY;
        rec.recnum = fresh;
        rec.r.key.fpr_length = 20;
        std::memcpy(rec.r.key.fingerprint, fpr, 20);
        tdbio_write_record(&rec);
        agree([&](TrustRecord *r) { return tdbio_search_dir_by_fingerprint(fpr, 20, 0, r); });
        tdbio_search_shadow_dir(keyid, 0, &rec);
        std::memset(&rec, 0, sizeof rec);
        rec.rectype = RECTYPE_SDIR;
        rec.recnum = fresh;
        rec.r.sdir.lid = fresh;
        rec.r.sdir.keyid[0] = keyid[0];
        rec.r.sdir.keyid[1] = keyid[1];
        tdbio_write_record(&rec);
        agree([&](TrustRecord *r) { return tdbio_search_shadow_dir(keyid, 0, r); });
        agree([&](TrustRecord *r) { return tdbio_search_dir_by_fingerprint(fpr, 20, 0, r); });
        tdbio_free_record(fresh);
        agree([&](TrustRecord *r) { return tdbio_search_shadow_dir(keyid, 0, r); });
    }
    tdbio_free_record(size ? data[size - 1] : 1);
    tdbio_cancel_txn();
    std::fflush(stdout);
    return 0;
}
