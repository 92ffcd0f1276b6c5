// The ownertrust values in their text form (--export-ownertrust,
// --import-ownertrust) and the listings of --list-trustdb.
//
// Ownertrust is the one thing in the database the user supplies; both the
// export and the dump go on past a record they cannot read, since they are
// how a damaged database is recovered.
#include "trust/trust-internal.h"

#include "keyring/getkey.h"
#include "packet/packet.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// Calls `use(rec)` for each record of the database in turn; one that cannot
// be read is logged and passed over.
template <class Use> void for_each_record(Use use)
{
    uint32_t n = tdbio_record_count();
    for (uint32_t recnum = 0; recnum < n; recnum++) {
        TrustRecord rec;
        int rc = tdbio_get_record(recnum, &rec, 0);
        if (rc == -1) break;
        if (rc) {
            log_error("%s: record %lu skipped: %s\n", tdbio_file_name(), (unsigned long)recnum,
                      error_string(rc));
            continue;
        }
        use(rec);
    }
}

} // namespace

void write_ownertrust_list()
{
    std::printf("# List of assigned trustvalues, created %s\n"
                "# (Use \"srlm --import-ownertrust\" to restore them)\n",
                asctimestamp(make_timestamp()));
    for_each_record([](const TrustRecord &rec) {
        if (rec.rectype != RECTYPE_DIR) return;
        if (!rec.r.dir.key_list) {
            log_error("directory record w/o primary key\n");
            return;
        }
        if (!rec.r.dir.ownertrust) return;
        TrustRecord krec;
        int rc = tdbio_get_record(rec.r.dir.key_list, &krec, RECTYPE_KEY);
        if (rc) {
            log_error("error reading key record: %s\n",
                      error_string(rc == -1 ? VEKERR_TRUSTDB : rc));
            return;
        }
        for (int i = 0; i < krec.r.key.fpr_length; i++)
            std::printf("%02X", krec.r.key.fingerprint[i]);
        std::printf(":%u:\n", rec.r.dir.ownertrust);
    });
}

namespace
{

int hexval(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores one parsed line: the key by fingerprint, inserted from the
// keyrings when the database does not know it yet.
void store_ownertrust(const char *fname, const uint8_t *fpr, size_t fprlen, unsigned value)
{
    for (int round = 0; round < 2; round++) {
        TrustRecord rec;
        int rc = tdbio_search_dir_by_fingerprint(fpr, fprlen, 0, &rec);
        if (!rc) {
            if (!rec.r.dir.ownertrust)
                log_info("LID %lu: setting trust to %u\n", (unsigned long)rec.recnum, value);
            else
                log_info("LID %lu: changing trust from %u to %u\n", (unsigned long)rec.recnum,
                         rec.r.dir.ownertrust, value);
            if (rec.r.dir.ownertrust != value) {
                rec.r.dir.ownertrust = uint8_t(value);
                write_trust_record(&rec);
                mark_validity_cache_stale();
            }
            return;
        }
        if (rc != -1) {
            log_error_f(fname, "error finding dir record: %s\n", error_string(rc));
            return;
        }
        if (round) return;
        log_info_f(fname, "key not in trustdb, searching ring.\n");
        PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
        rc = get_public_key_by_fpr(pk, fpr, fprlen);
        if (rc) {
            log_info_f(fname, "key not in ring: %s\n", error_string(rc));
        } else if (!get_dir_record(pk, &rec)) {
            log_error_f(fname, "Oops: key is now in trustdb???\n");
            rc = 1;
        } else if ((rc = insert_trust_record(pk))) {
            log_error_f(fname, "insert trust record failed: %s\n", error_string(rc));
        }
        free_public_key_record(pk);
        if (rc) return;
    }
}

} // namespace

void read_ownertrust_list(const char *fname)
{
    bool is_stdin = !fname || !std::strcmp(fname, "-");
    const char *name = is_stdin ? "[stdin]" : fname;
    FILE *fp = is_stdin ? stdin : std::fopen(fname, "r");
    if (!fp) {
        log_error_f(name, "can't open file: %s\n", std::strerror(errno));
        return;
    }
    char line[255];
    while (std::fgets(line, sizeof line, fp)) {
        if (!*line || *line == '#') continue;
        size_t n = std::strlen(line);
        if (line[n - 1] != '\n') {
            log_error_f(name, "line too long\n");
            break;
        }
        const char *p = line;
        while (hexval(*p) >= 0)
            p++;
        if (*p != ':') {
            log_error_f(name, "error: missing colon\n");
            continue;
        }
        size_t fprlen = size_t(p - line);
        if (fprlen != 32 && fprlen != 40) {
            log_error_f(name, "error: invalid fingerprint\n");
            continue;
        }
        // Decimal digits only: a sign, blanks or nothing are no value.
        // What is stored is the low 8 bits of the number, as it always was.
        const char *v = p + 1;
        if (*v < '0' || *v > '9') {
            log_error_f(name, "error: no ownertrust value\n");
            continue;
        }
        unsigned value = 0;
        for (; *v >= '0' && *v <= '9'; v++)
            value = (value * 10 + unsigned(*v - '0')) & 0xff;
        bool all_zero = true;
        for (const char *z = p + 1; z < v; z++)
            all_zero &= *z == '0';
        if (all_zero) continue;
        uint8_t fpr[20];
        for (size_t i = 0; i < fprlen / 2; i++)
            fpr[i] = uint8_t(hexval(line[2 * i]) * 16 + hexval(line[2 * i + 1]));
        store_ownertrust(name, fpr, fprlen / 2, value);
    }
    if (std::ferror(fp)) log_error_f(name, "read error: %s\n", std::strerror(errno));
    if (!is_stdin) std::fclose(fp);
    int rc = tdbio_sync();
    if (rc) {
        log_error("trustdb: sync failed: %s\n", error_string(rc));
        std::exit(2);
    }
}

// ---- --list-trustdb ----

namespace
{

// Reads record `r` of `type` into `rec` for the listing of key `lid`; the
// listing counts its steps so that a loop in a damaged file ends. 0 or the
// error, logged with `what` the record is.
int read_listed(uint32_t lid, uint32_t r, TrustRecord *rec, int type, const char *what,
                uint32_t *steps)
{
    int rc = ++*steps > tdbio_record_count() ? VEKERR_TRUSTDB : tdbio_get_record(r, rec, type);
    if (rc) {
        rc = rc == -1 ? VEKERR_TRUSTDB : rc;
        log_error("lid %lu: read %s record failed: %s\n", (unsigned long)lid, what,
                  error_string(rc));
    }
    return rc;
}

// Dumps the records of one key; 0 or the error that ended the listing.
int list_records(uint32_t lid)
{
    TrustRecord drec, rec, urec;
    uint32_t steps = 0;
    int rc = read_listed(lid, lid, &drec, RECTYPE_DIR, "dir", &steps);
    if (rc) return rc;
    tdbio_print_record(&drec, stdout);
    for (uint32_t r = drec.r.dir.key_list; r; r = rec.r.key.next) {
        if ((rc = read_listed(lid, r, &rec, RECTYPE_KEY, "key", &steps))) return rc;
        tdbio_print_record(&rec, stdout);
    }
    for (uint32_t u = drec.r.dir.uid_list; u; u = urec.r.uid.next) {
        if ((rc = read_listed(lid, u, &urec, RECTYPE_UID, "uid", &steps))) return rc;
        tdbio_print_record(&urec, stdout);
        for (uint32_t r = urec.r.uid.pref_list; r; r = rec.r.pref.next) {
            if ((rc = read_listed(lid, r, &rec, RECTYPE_PREF, "pref", &steps))) return rc;
            tdbio_print_record(&rec, stdout);
        }
        for (uint32_t r = urec.r.uid.sig_list; r; r = rec.r.sig.next) {
            if ((rc = read_listed(lid, r, &rec, RECTYPE_SIG, "sig", &steps))) return rc;
            tdbio_print_record(&rec, stdout);
        }
    }
    return 0;
}

} // namespace

void dump_trustdb(const char *name)
{
    if (!name) {
        int n = std::printf("TrustDB: %s\n", tdbio_file_name());
        for (int i = 1; i < n; i++)
            std::putc('-', stdout);
        std::putc('\n', stdout);
        for_each_record([](const TrustRecord &rec) { tdbio_print_record(&rec, stdout); });
        return;
    }

    uint32_t lid;
    if (*name == '#') {
        lid = uint32_t(std::strtoul(name + 1, nullptr, 10));
    } else {
        PublicKey *pk = static_cast<PublicKey *>(m_alloc_clear(sizeof *pk));
        int rc = get_public_key_by_name(nullptr, pk, name, nullptr);
        if (rc) {
            log_error("user '%s' not found: %s\n", name, error_string(rc));
            free_public_key_record(pk);
            return;
        }
        TrustRecord rec;
        rc = get_dir_record(pk, &rec);
        free_public_key_record(pk);
        if (rc == -1) {
            log_error("user '%s' not in trustdb\n", name);
            return;
        }
        if (rc) {
            log_error("problem finding '%s' in trustdb: %s\n", name, error_string(rc));
            return;
        }
        lid = rec.recnum;
    }
    int rc = list_records(lid);
    if (rc) {
        log_error("user '%s' read problem: %s\n", name, error_string(rc));
        return;
    }
    rc = print_signatures_of(lid);
    if (rc) log_error("user '%s' list problem: %s\n", name, error_string(rc));
}
