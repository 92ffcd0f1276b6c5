// Import: keys read from a file or a stream are merged into the keyrings.
#pragma once

struct iobuf;

// Imports the keys of the file (standard input when null); `fast` leaves
// the trust database alone. 0, or an error code.
int import_from_file(const char *fname, int fast);
// Runs the import on an open stream (shown as "[stream]"), as for a key
// fetched from the keyserver. 0, or an error code.
int import_from_stream(iobuf *inp, int fast);
