// Small shared helpers: file names, string lists, text, time, character
// sets, checksums, algorithm notes, locks, output files and signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring> // stpcpy: the C library's, copies with the terminator and returns its position

// A singly linked list of strings, one allocation per node with the string
// stored inline. An empty list is a null pointer.
struct strlist_node {
    strlist_node *next;
    char d[1];
};
typedef strlist_node *strlist;

strlist add_to_strlist(strlist *list, const char *s);
strlist append_to_strlist(strlist *list, const char *s);
void free_strlist(strlist list);
strlist strlist_prev(strlist list, strlist node);
strlist strlist_last(strlist list);

// ---- File names ----------------------------------------------------------

// Joins the parts (a null-terminated argument list) with "/"; a leading "~/"
// in the first part is replaced by $HOME when that is set and not empty.
char *make_filename(const char *first_part, ...) __attribute__((sentinel));
int compare_filenames(const char *a, const char *b);
const char *print_fname_stdin(const char *s);
const char *print_fname_stdout(const char *s);

// Writes all n bytes to the descriptor, going on after short writes and
// interruptions; 0, or -1 when a write fails (the rest is dropped). Only
// write(2) is called, so a signal handler may use it.
int write_all(int fd, const void *buf, size_t n);

// Makes a rename, link or new file in the directory of `fname` durable. A
// directory that cannot be synced (some file systems refuse) is passed
// over: what was done in it is done all the same.
void sync_directory_of(const char *fname);

// ---- Text ----------------------------------------------------------------

// Removes leading and trailing white space in place; returns s.
char *trim_spaces(char *s);
// Cuts the trailing blanks, tabs, CRs and LFs within the first n bytes by
// writing a zero byte; returns the new length (n when there were none).
unsigned trim_trailing_ws(unsigned char *line, unsigned n);
// Writes n bytes, escaping control characters and the delimiter byte
// (pass 0 when there is none) as \n, \r, \f, \v, \b, \0 or \xNN.
void print_string(FILE *fp, const unsigned char *p, size_t n, int delim);
// print_string for names that come from data (user ids, file names): the
// C1 controls of the native character set are escaped as well, so that no
// text from outside can drive the terminal that shows it.
void print_name_string(FILE *fp, const unsigned char *p, size_t n, int delim);
// The text print_name_string would write, as a new string.
char *make_printable_name(const void *p, size_t n, int delim);
// The first occurrence of s in the n-byte buffer, ignoring ASCII case; null
// when absent.
const char *memistr(const char *buf, size_t n, const char *s);
// Copies at most n - 1 bytes of src (up to its terminator) and terminates;
// allocates n bytes when dest is null. Returns dest; does nothing for n 0.
char *mem2str(char *dest, const void *src, size_t n);
// strcmp ignoring the case of ASCII letters only (independent of the locale).
int ascii_strcasecmp(const char *a, const char *b);
// 1 for "yes" in any case, or for exactly "y" or "Y"; else 0.
int answer_is_yes(const char *s);
// The big-endian 32-bit value of four bytes.
uint32_t buffer_to_u32(const unsigned char *buf);

// ---- Time (seconds since 1970-01-01 00:00 UTC) ---------------------------

uint32_t make_timestamp();
uint32_t add_days_to_timestamp(uint32_t stamp, uint16_t days);
// "YYYY-MM-DD" in UTC, in a static buffer.
const char *strtimestamp(uint32_t stamp);
// Local date and time as strftime's "%c %Z", in a static buffer.
const char *asctimestamp(uint32_t stamp);
// A duration as "%uy%ud%uh%um" (leading zero years, then zero days, left
// out), in a static buffer.
const char *strtimevalue(uint32_t seconds);

// ---- Character set -------------------------------------------------------

// Selects the native character set by name ("iso-8859-1" or "koi8-r", any
// case); returns 0, or non-zero and changes nothing for another name.
int set_native_charset(const char *name);
// 1 when the byte is a C1 control of the native character set (0x80 to
// 0x9F in ISO 8859-1; KOI8-R has letters and box drawings there).
int native_is_c1_control(unsigned char c);
// A new string in UTF-8 converted from the native character set.
char *native_to_utf8(const char *string);

// ---- Checksums of secret key material ------------------------------------

uint16_t checksum(const unsigned char *p, size_t n);
// High byte plus low byte of v; high OR low with the checksum-bug emulation.
uint16_t checksum_u16(unsigned v);
uint16_t checksum_u16_nobug(unsigned v);
// The checksums of whole MPIs are in mpi/mpi.h.

// ---- Algorithm notes (each shown at most once per run) -------------------

void print_cipher_algo_note(int algo);

// ---- File locks between processes ----------------------------------------

struct lock_handle_rec;
typedef lock_handle_rec *lock_handle;

enum { LOCK_WAIT_FOREVER = -1 };

// Takes the exclusive lock for the file (held on "<name>.lock" beside it).
// wait < 0 waits as long as needed, 0 not at all, > 0 up to that many
// seconds. Returns null when the lock is refused. A process asking again for
// a lock it holds gets the same handle back (counted).
lock_handle acquire_lock(const char *fname, int wait);
// The same lock shared with other readers: it excludes only holders of the
// exclusive lock. A process holds one lock per file, in the mode it first
// asked for; asking again in either mode counts another hold of that lock.
lock_handle acquire_shared_lock(const char *fname, int wait);
// Releases one hold of the lock; the last release unlocks the file.
void release_lock(lock_handle h);
// 1 when this process still holds the lock of the handle (it is gone after
// its last release, at exit, and in a child process), else 0.
int lock_is_held(lock_handle h);

// ---- The first options file (output files: io/openfile.h) ---------------

// Copies the skeleton options file into the new home directory.
void copy_options_file(const char *directory);
// The same from a given skeleton file (the skipped three lines included).
void copy_options_skeleton(const char *skelname, const char *directory);

// ---- Signals -------------------------------------------------------------

void init_signals();
void block_all_signals();
void unblock_all_signals();
// Names the one file that is removed when the run ends before the file is
// complete: by a fatal signal or by any exit. Null forgets it (the file is
// complete, or gone). 0, or -1 when the name is too long to be kept.
int set_cleanup_file(const char *fname);
// "signal %d", in a static buffer.
const char *get_signal_name(int signum);
