// Small shared helpers: file names, string lists, text, time, character
// sets, checksums, locks and output files.
#pragma once

#include <cstddef>

// A singly linked list of strings, one allocation per node with the string
// stored inline. An empty list is a null pointer.
struct strlist_node {
    strlist_node *next;
    char d[1];
};
typedef strlist_node *strlist;

strlist add_to_strlist(strlist *list, const char *s);
strlist append_to_strlist(strlist *list, const char *s);
void free_strlist(strlist list);
strlist strlist_prev(strlist list, strlist node);
strlist strlist_last(strlist list);

// Joins the parts (a null-terminated argument list) with "/"; a leading "~/"
// in the first part is replaced by $HOME when that is set and not empty.
char *make_filename(const char *first_part, ...) __attribute__((sentinel));
int compare_filenames(const char *a, const char *b);
const char *print_fname_stdin(const char *s);
const char *print_fname_stdout(const char *s);
