// Machine-readable status lines on the descriptor given with --status-fd.
#pragma once

enum {
    STATUS_ENTER = 1,
    STATUS_LEAVE = 2,
    STATUS_ABORT = 3,
    STATUS_GOODSIG = 4,
    STATUS_BADSIG = 5,
    STATUS_ERRSIG = 6,
    STATUS_BADARMOR = 7,
    STATUS_RSA_OR_IDEA = 8,
    STATUS_SIGEXPIRED = 9,
    STATUS_KEYREVOKED = 10,
    STATUS_TRUST_UNDEFINED = 11,
    STATUS_TRUST_NEVER = 12,
    STATUS_TRUST_MARGINAL = 13,
    STATUS_TRUST_FULLY = 14,
    STATUS_TRUST_ULTIMATE = 15,
    STATUS_SHM_INFO = 16,
    STATUS_SHM_GET = 17,
    STATUS_SHM_GET_BOOL = 18,
    STATUS_SHM_GET_HIDDEN = 19,
    STATUS_NEED_PASSPHRASE = 20,
    STATUS_VALIDSIG = 21,
};

// -1 switches status output off (the default).
void status_set_fd(int fd);
int is_status_enabled();
void write_status(int code);
// "[SARLO:] KEYWORD[ text]\n", each piece written directly to the
// descriptor; write errors are ignored. Octets of the text below 0x20, DEL
// and "%" are written as "%XX" (two upper-case hex digits), so that no
// text can end the line or make up another one.
void write_status_text(int code, const char *text);
