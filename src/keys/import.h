// Import of keys into the keyrings.
#pragma once

struct iobuf;

// Runs the import on an open stream (shown as "[stream]"); `fast` skips the
// trust database. 0, or an error code.
int import_from_stream(iobuf *inp, int fast);
