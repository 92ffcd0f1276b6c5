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

// There is no trust database to open yet.
int init_trustdb(int, const char *)
{
    return 0;
}
void add_trusted_keyid(const char *) {}

void public_key_list(int, char **)
{
    not_yet_available("the public key listing");
}
void secret_key_list(int, char **)
{
    not_yet_available("--list-secret-keys");
}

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

int hkp_send_keys(strlist)
{
    not_yet_available("--send-keys");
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
