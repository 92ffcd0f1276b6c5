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
