// What the files of the armor filter share: the header table, the input
// line reader, the header-line rules, and the clear-text and writing steps
// that armor.cpp calls. Not for use outside the armor filter.
#pragma once

#include "io/armor.h"

enum { ARMOR_N_KINDS = 7 };

// The digests a "Hash:" header may name, in the order their one-pass
// packets are delivered. The reader's own four match over the length of
// the name given (a leading part stands for the whole); those only a
// digest module provides must be named in full and count only while the
// registry has them (armor_digest_check).
struct armor_hash_name {
    const char *name;
    int bit;  // in armor_context.hashes
    int algo; // digest algorithm number
    bool from_module;
};
enum { ARMOR_N_HASH_NAMES = 8 };
extern const armor_hash_name armor_hash_names[ARMOR_N_HASH_NAMES];

// Header and trailer texts (without the dashes), by `what`.
extern const char *const armor_head_strings[ARMOR_N_KINDS];
extern const char *const armor_tail_strings[ARMOR_N_KINDS];

// The next line of the armor into afx->buffer (buffer_pos 0, buffer_len
// set): its length, 0 at end of data. A line longer than ARMOR_MAX_LINE
// keeps its first ARMOR_MAX_LINE bytes and a newline and is counted in
// `truncated`; the rest of it is dropped.
unsigned armor_read_line(armor_context *afx, iobuf *a);

// Blank, tab, carriage return or newline.
bool armor_is_blank(int c);

// `text` (a note, or an error when is_error) followed by the line, escaped
// and without trailing white space, on standard error.
void armor_log_line(bool is_error, const char *text, const uint8_t *line, unsigned len);

// The table index of an armor header line, or -1.
int armor_header_index(const uint8_t *line, unsigned len);

// Header lines up to the first empty line or the end of data; inside a
// clear-signed message only its two headers are allowed. 0, or -1 after an
// invalid line was reported.
int armor_parse_header_lines(armor_context *afx, iobuf *a, bool clearsig);

// Reports a malformed armor header to the status output and ends the run
// (armor_fatal_exit); when that returns, VEKERR_INVALID_ARMOR.
int armor_bad_header();

// Radix-64 data follows: CRC and group position reset.
void armor_start_radix64(armor_context *afx);

// One underflow while a clear-signed text is delivered as packets.
int armor_fake_packet(armor_context *afx, iobuf *a, uint8_t *buf, size_t size, size_t *ret_len);

// Writing: the bytes as radix-64 lines, with the header lines before the
// first ones; and the end (pending group, checksum line, trailer line).
int armor_write_data(armor_context *afx, iobuf *a, const uint8_t *p, size_t n);
int armor_write_trailer(armor_context *afx, iobuf *a);
