// Literal data and the data of detached signatures: writing literal data
// out while it is hashed, and hashing the file a detached signature is
// over.
#pragma once

#include "util/util.h"

struct Literal;
struct md_context;
typedef md_context *md_handle;

// Reads the data of the literal packet into the digest and, unless
// `nooutput`, writes it to the --output file, to standard output (an
// empty name or "-"), or to the file the packet names. A name from the
// packet is used only as a plain name in the current directory, is never
// written through an existing file or link without the user's answer at
// the terminal, and names like ".profile" or "-x" are refused (the data is
// then only hashed). A file receives the data under a temporary name that
// becomes its own only when all of it has been written; on any error the
// temporary file is removed. `hashmode` says how the data is hashed: as
// it is, as text signed in text mode (line ends as CR LF), or as a
// clear-signed text (whose last line end is not hashed). 0 or an error
// code:
// VEKERR_FILE_CREATE when there is no place to write (the caller may then
// hash the data without output), VEKERR_FILE_READ, VEKERR_FILE_WRITE.
enum { LITERAL_HASH_BINARY = 0, LITERAL_HASH_TEXT = 1, LITERAL_HASH_CLEARSIG = 2 };
int write_literal_data(Literal *pt, md_handle md, int nooutput, int hashmode);

// Hashes the data of a detached signature read from `inname`: the file
// beside it (its name without ".sig" or ".asc"), else a file the user
// names at the terminal, else standard input. 0 or an error code.
int hash_detached_data(md_handle md, const char *inname);

// Hashes the signed files in turn ("-" is standard input); without files,
// the file beside the signature file, else standard input. `textmode`
// hashes them in the canonical text form. 0 or an error code.
int hash_signed_files(md_handle md, strlist files, const char *sigfilename, int textmode);
