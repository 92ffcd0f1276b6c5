// Stand-ins for the entry points of subsystems that are not built yet; see
// pending.h.
#include "frontend/pending.h"
#include "frontend/settings.h"
#include "frontend/tools.h"
#include "util/errors.h"

namespace
{

void not_yet_available(const char *what)
{
    log_error("%s is not yet available\n", what);
}

} // namespace

// There is no trust database yet. The runs that would show trust values
// (the colon key listings) learn so as they would from a trust database
// that cannot be opened: the failure is logged and they go on without the
// values. Every other command reads no trust value yet (--list-packets,
// --list-sigs in the human layout, ...), so for them opening succeeds.
int trustdb_values_wanted;

int init_trustdb(int, const char *)
{
    return trustdb_values_wanted ? VEKERR_TRUSTDB : 0;
}

// Without a trust database no validity can be computed: the letter of an
// error.
int trust_letter_of_key(PublicKey *)
{
    return '?';
}
int ownertrust_letter_of(uint32_t)
{
    return '?';
}
void add_trusted_keyid(const char *) {}

int remove_key(const char *, int secret)
{
    not_yet_available(secret ? "--delete-secret-key" : "--delete-key");
    return VEKERR_NOT_SUPPORTED;
}

int import_from_file(const char *, int fast)
{
    not_yet_available(fast ? "--fast-import" : "--import");
    return VEKERR_NOT_SUPPORTED;
}

int export_public_keys(strlist, int rfc2440_only)
{
    not_yet_available(rfc2440_only ? "--export" : "--export-all");
    return VEKERR_NOT_SUPPORTED;
}

int export_secret_keys(strlist)
{
    not_yet_available("--export-secret-keys");
    return VEKERR_NOT_SUPPORTED;
}

void write_ownertrust_list()
{
    not_yet_available("--export-ownertrust");
}
void read_ownertrust_list(const char *)
{
    not_yet_available("--import-ownertrust");
}
void run_update_trustdb()
{
    not_yet_available("--update-trustdb");
}
void run_check_trustdb(const char *)
{
    not_yet_available("--check-trustdb");
}
void dump_trustdb(const char *)
{
    not_yet_available("--list-trustdb");
}
void run_list_trust_path(const char *)
{
    not_yet_available("--list-trust-path");
}
