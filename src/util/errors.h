// Error codes, their texts, and the logger through which every diagnostic
// of the program goes to standard error.
#pragma once

#include <cstddef>
#include <cstdio>

#if defined(__GNUC__)
#define SRL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SRL_PRINTF(f, a)
#endif

// Fallible operations return 0 for success, -1 for end of data or "not
// found", and one of these positive codes otherwise.
enum {
    VEKERR_EOF = -1,
    VEKERR_OKAY = 0,
    VEKERR_GENERAL = 1,
    VEKERR_UNKNOWN_PACKET_TYPE = 2,
    VEKERR_UNKNOWN_VERSION = 3,
    VEKERR_UNKNOWN_PUBKEY_ALGO = 4,
    VEKERR_UNKNOWN_DIGEST_ALGO = 5,
    VEKERR_BAD_PUBLIC_KEY = 6,
    VEKERR_BAD_SECRET_KEY = 7,
    VEKERR_BAD_SIGNATURE = 8,
    VEKERR_PUBLIC_KEY_NOT_FOUND = 9,
    VEKERR_CHECKSUM = 10,
    VEKERR_BAD_PASSPHRASE = 11,
    VEKERR_UNKNOWN_CIPHER_ALGO = 12,
    VEKERR_KEYRING_OPEN = 13,
    VEKERR_INVALID_PACKET = 14,
    VEKERR_INVALID_ARMOR = 15,
    VEKERR_NO_SUCH_USER_ID = 16,
    VEKERR_SECRET_KEY_NOT_AVAILABLE = 17,
    VEKERR_WRONG_SECRET_KEY = 18,
    VEKERR_NOT_SUPPORTED = 19,
    VEKERR_BAD_KEY = 20,
    VEKERR_FILE_READ = 21,
    VEKERR_FILE_WRITE = 22,
    VEKERR_UNKNOWN_COMPRESS_ALGO = 23,
    VEKERR_FILE_OPEN = 24,
    VEKERR_FILE_CREATE = 25,
    VEKERR_INVALID_PASSPHRASE = 26,
    VEKERR_UNIMPLEMENTED_PUBKEY_ALGO = 27,
    VEKERR_UNIMPLEMENTED_CIPHER_ALGO = 28,
    VEKERR_UNKNOWN_SIG_CLASS = 29,
    VEKERR_BAD_MPI = 30,
    VEKERR_RESOURCE_LIMIT = 31,
    VEKERR_INVALID_KEYRING = 32,
    VEKERR_TRUSTDB = 33,
    VEKERR_BAD_CERTIFICATE = 34,
    VEKERR_MALFORMED_USER_ID = 35,
    VEKERR_FILE_CLOSE = 36,
    VEKERR_FILE_RENAME = 37,
    VEKERR_FILE_DELETE = 38,
    VEKERR_UNEXPECTED_DATA = 39,
    VEKERR_TIMESTAMP_CONFLICT = 40,
    VEKERR_UNUSABLE_PUBKEY_ALGO = 41,
    VEKERR_FILE_EXISTS = 42,
    VEKERR_WEAK_KEY = 43,
    VEKERR_KEY_LENGTH = 44,
    VEKERR_INVALID_ARGUMENT = 45,
    VEKERR_BAD_URI = 46,
    VEKERR_UNSUPPORTED_URI = 47,
    VEKERR_NETWORK = 48,
    VEKERR_SELFTEST_FAILED = 50,
    // A change found the stored keyblock other than it was when read: the
    // caller reads it again and merges its change into what is there now.
    VEKERR_KEYBLOCK_CHANGED = 51,
};

// The message text of an error code; codes without a text give "vekerr=%d"
// in a static buffer that the next such call overwrites.
const char *error_string(int code);

void log_set_name(const char *name);
const char *log_get_name();
// Errors logged since start; `clear` resets the counter after reading.
unsigned log_get_errorcount(int clear);
// Messages written with the logger's prefix since start (information,
// errors, debug lines, hex dumps), so that a caller can tell whether a step
// said anything.
unsigned log_get_message_count();
// While muted, messages other than fatal ones are counted but neither
// written nor counted as errors: for a trial whose result is thrown away
// when it had anything to say, and which is then done again aloud. Returns
// the state before, for a caller that may run inside another's trial.
int log_set_muted(int muted);

void log_info(const char *fmt, ...) SRL_PRINTF(1, 2);
void log_info_f(const char *fname, const char *fmt, ...) SRL_PRINTF(2, 3);
void log_error(const char *fmt, ...) SRL_PRINTF(1, 2);
void log_error_f(const char *fname, const char *fmt, ...) SRL_PRINTF(2, 3);
void log_debug(const char *fmt, ...) SRL_PRINTF(1, 2);
[[noreturn]] void log_fatal(const char *fmt, ...) SRL_PRINTF(1, 2);
[[noreturn]] void log_bug(const char *fmt, ...) SRL_PRINTF(1, 2);
[[noreturn]] void log_bug0(const char *file, int line, const char *func);
#define BUG() log_bug0(__FILE__, __LINE__, __func__)

// An internal assumption that failed: "Assertion \"%s\" in %s failed (%s:%d)\n"
// through log_bug, which ends the program.
[[noreturn]] void log_assert_failed(const char *expr, const char *file, int line, const char *func);
#define SRL_ASSERT(expr)                                                                           \
    do {                                                                                           \
        if (!(expr)) log_assert_failed(#expr, __FILE__, __LINE__, __func__);                       \
    } while (0)

// ---- Holding output back ----
//
// A run that decides many things before it can tell whether they came
// true (an import writes its keys to the keyring at the end of a batch)
// holds what the logger writes and lets it out afterwards, in order. Errors
// are counted when they are logged. A fatal error or an internal bug lets
// everything held out first.

// Where log output goes now: standard error, or the hold (for text written
// directly, without the program's prefix).
FILE *log_stream();
void log_hold_begin();
// The position in what is held so far.
size_t log_hold_mark();
// Writes what was held to standard error, leaving out the nskip ranges
// skip[2i] .. skip[2i+1] (positions from log_hold_mark, in increasing
// order), and ends the hold.
void log_hold_end(const size_t *skip, size_t nskip);

// "prefix text" then " %02X" per byte, then a newline.
void log_hexdump(const char *text, const void *buf, size_t len);
struct mpi_struct;
// "prefix text" then the MPI in upper-case hex, then a newline.
void log_mpidump(const char *text, struct mpi_struct *a);
