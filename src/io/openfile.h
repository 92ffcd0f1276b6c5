// Output files: the overwrite question, the output stream for an input
// name, and the signed data of a detached signature.
#pragma once

struct iobuf;

// 1 when the file may be written (asks on the terminal when it exists).
int overwrite_filep(const char *fname);
// Creates the output stream for the input name: standard output for none
// or "-" (unless an output file is set), else the output file or the input
// name with ".asc" (mode 1), ".sig" (mode 2) or ".srl" appended. 0, or
// VEKERR_FILE_EXISTS or VEKERR_FILE_CREATE with *a null.
int open_outfile(const char *iname, int mode, iobuf **a);
// For "name.sig" or "name.asc", the signed data "name" opened for reading;
// else, or when it cannot be opened, null.
iobuf *open_sigfile(const char *iname);
