// Processing of OpenPGP data: the packets of a stream are read one by one
// and acted on. Literal data is written out while it is hashed, compressed
// data is descended into, key material is listed, and signatures are
// verified and reported with the trust in their keys. When the packets are
// only listed (list_packets, with the parser's listing switched on) the
// listing shows them, and only session keys are recovered and compressed
// and encrypted data descended into.
#pragma once

#include "util/util.h"

struct iobuf;

enum {
    // Compressed or encrypted packets inside each other: deeper data ends
    // the processing with "too many nested packets".
    MAX_NESTED_PACKETS = 16,
};

// Runs a new processing context over the stream (the whole input, or the
// contents of a compressed or encrypted packet). 0, or an error code.
int process_packets(iobuf *a, int list_packets);
// The same, taking only signatures over the signed files (the data file
// beside the signature file when there are none) and their data.
int process_signature_packets(iobuf *a, strlist signedfiles, const char *sigfilename);
// The same, taking only encrypted data and what it holds.
int process_encryption_packets(iobuf *a);

// Signature packets met by all processing runs so far, so that a caller
// can tell whether the data it handed to a nested run carried one.
unsigned long signature_packets_seen();

// How a run in batch mode ends after a signature that is not good and
// trusted: with the exit code (2 when an error was logged, else 1). The
// program's own exit path goes here at start-up.
extern void (*verify_batch_exit)(int code);
