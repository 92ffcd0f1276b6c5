// Digest printing shared by --print-md and --print-mds.
#pragma once

#include <cstddef>

// Prints the digest of the named file (none: standard input) with one
// algorithm, or with all the built-in ones (and TIGER when available) for
// `algo` 0. Failures are logged and end the call.
void print_mds(const char *fname, int algo);

// Writes `n` digest bytes in upper-case hex on standard output, grouped by
// the digest's length.
void print_hex(const unsigned char *p, size_t n);
