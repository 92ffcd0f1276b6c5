// Stand-in until the trust database is built: each command logs that it is
// not yet available (so the run ends with exit code 2) and each query gives
// its neutral answer. The trust database code replaces this file.
#include "trust/trustdb.h"

#include "util/errors.h"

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

void write_ownertrust_list()
{
    log_error("%s is not yet available\n", "--export-ownertrust");
}
void read_ownertrust_list(const char *)
{
    log_error("%s is not yet available\n", "--import-ownertrust");
}
void run_update_trustdb()
{
    log_error("%s is not yet available\n", "--update-trustdb");
}
void run_check_trustdb(const char *)
{
    log_error("%s is not yet available\n", "--check-trustdb");
}
void dump_trustdb(const char *)
{
    log_error("%s is not yet available\n", "--list-trustdb");
}
void run_list_trust_path(const char *)
{
    log_error("%s is not yet available\n", "--list-trust-path");
}

// No trust database: no key has records, and bringing one in has nothing
// to do.
int get_dir_record(PublicKey *, TrustRecord *)
{
    return -1;
}
int insert_trust_record(PublicKey *)
{
    return 0;
}
int refresh_trust_record(KeyblockNode *, int, int *)
{
    return -1;
}
int clear_checked_flags(PublicKey *)
{
    return -1;
}
