// Import: keys read from a file are merged into the keyrings.
#pragma once

// Imports the keys of the file (standard input when null); `fast` leaves
// the trust database alone. 0, or an error code.
int import_from_file(const char *fname, int fast);
