// ASCII armor: the filter that decodes armor when reading (including the
// clear-signed text, which it hands on as OpenPGP packets) and writes it
// when writing, the detector that decides whether input is armored, and
// the --dearmor and --enarmor commands.
#pragma once

#include "io/iobuf.h"

#include <cstddef>
#include <cstdint>

// Longest input line taken whole; longer lines are cut (and counted).
enum { ARMOR_MAX_LINE = 20000 };

// Indexes of the header/trailer line pairs (for `what`).
enum {
    ARMOR_MESSAGE = 0,
    ARMOR_PUBLIC_KEY_BLOCK = 1,
    ARMOR_SIGNATURE = 2,
    ARMOR_SIGNED_MESSAGE = 3,
    ARMOR_ARMORED_FILE = 4,
    ARMOR_PRIVATE_KEY_BLOCK = 5,
    ARMOR_SECRET_KEY_BLOCK = 6,
};

// The state of one armor filter. The user zeroes it, may set the first
// three fields, pushes armor_filter with it, and releases it after the
// stream is closed (the filter frees only what it allocated itself).
struct armor_context {
    int what;             // writing: which header/trailer pair
    int only_keyblocks;   // reading: take only key-block armor, skip the rest
    const char *hdrlines; // writing: extra header lines, each ending in "\n"

    int inp_checked;      // reading: header parsed, radix-64 data follows
    int inp_bypass;       // reading: not armored, bytes pass through
    int in_cleartext;     // reading: inside a clear-signed message
    int not_dash_escaped; // reading: "NotDashEscaped:" seen
    int hashes;           // reading: 1 RIPEMD-160, 2 SHA-1, 4 MD5, 8 TIGER, and with a
                          // digest module 16 SHA-256, 32 SHA-384, 64 SHA-512, 128 SHA-224
    int faked;            // reading: clear text as packets (1 not started, 2 running)
    int truncated;        // reading: lines cut at ARMOR_MAX_LINE
    int qp_detected;      // reading: a quoted-printable escape was met

    uint8_t *buffer; // the current input line
    unsigned buffer_size;
    unsigned buffer_len;
    unsigned buffer_pos;

    uint8_t radbuf[4]; // pending bits (reading) or bytes (writing)
    int idx;           // position in the current group
    int idx2;          // writing: groups on the current output line
    uint32_t crc;      // running CRC-24
    int status;        // writing: the header has been written
    int any_data;      // reading: a checksum has been reached
    int inp_ended;     // reading: the filter reported the end of its data or failed
};

// The filter function; its context is an armor_context.
int armor_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);

// Looks at the next byte of the stream without taking it: 1 when the input
// should go through the armor filter, 0 when it is binary OpenPGP data or
// empty.
int use_armor_filter(iobuf *a);

// 0 when c is the first byte of an OpenPGP packet that starts binary data
// (public-key or symmetric session key, signature, one-pass signature,
// secret or public key, compressed, encrypted, marker, literal or comment
// packet); 1 otherwise.
int is_armored(int c);

// --dearmor and --enarmor: the file (standard input when null or "-") to
// the output named by the output-file rules. An error code.
int dearmor_file(const char *fname);
int enarmor_file(const char *fname);

// What a malformed armor header does after it has been reported and the
// BADARMOR status written: the run ends with exit code 1 (the program sets
// its own exit path here at start-up). A replacement that returns (fuzz
// targets, tests) makes the filter fail the stream with "invalid armor"
// instead.
extern void (*armor_fatal_exit)(int code);

// How a "Hash:" header learns whether the digest registry has an algorithm
// that only an extension module provides (SHA-256, SHA-384, SHA-512,
// SHA-224): 0 when it has it, as digest_check_id answers. The registry sits
// above the I/O floor, so the program hands its lookup in at start-up;
// while this is null those names are unknown, like any other.
extern int (*armor_digest_check)(int algo);
