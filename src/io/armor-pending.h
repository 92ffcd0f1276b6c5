// Stand-ins for services that other parts of the program provide and that
// are not yet available on this branch; each is deleted when the real one
// arrives (program_exit: front end; write_status and print_string: base
// services; open_outfile: output-file rules).
#pragma once

#include "io/iobuf.h"

#include <cstddef>
#include <cstdio>

[[noreturn]] void program_exit(int code);
enum { STATUS_BADARMOR = 7 };
void write_status(int code);
void print_string(FILE *fp, const unsigned char *p, size_t n, int delim);
int open_outfile(const char *iname, int mode, iobuf **a);
