// Stand-in until secret-key unprotection is built: an unprotected key is
// ready for use; a protected one cannot be opened yet. The unprotection
// code replaces this file.
#include "message/seckey-cert.h"

#include "packet/packet.h"
#include "util/errors.h"

int unprotect_secret_key(SecretKey *sk, int)
{
    if (!sk->is_protected) return 0;
    log_error("unprotecting secret keys is not yet available\n");
    return VEKERR_NOT_SUPPORTED;
}
