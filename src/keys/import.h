// Import: keys read from files, standard input or memory are checked,
// cleaned and merged into the keyrings, and (unless the import is fast)
// brought into the trust database.
//
// The keys of one input are written in batches: the keyrings' locks are
// held from the first lookup of a batch until its keys are written, with
// one rewrite of each keyring file per batch, so that two runs importing
// at the same time neither store a key twice nor lose one, and an import
// of many keys costs a few rewrites instead of one per key. The per-key
// messages of a batch are let out when it has been written; a message
// telling of a change that could not be written is not shown, and its
// change is not counted.
#pragma once

#include <cstddef>
#include <cstdint>

struct iobuf;
struct KeyblockNode;

// Imports the keys of the file (standard input when null), armored or
// binary; `fast` leaves the trust database alone. 0, or an error code.
int import_from_file(const char *fname, int fast);

// The same for an open stream, shown in messages as "[stream]".
int import_from_stream(iobuf *inp, int fast);

// What a keyserver client passes to look at each block before it is
// imported: the block's first node is a public key, a secret key or a key
// revocation signature. 1 imports it, 0 skips it (the filter says why).
typedef int (*import_filter_fn)(KeyblockNode *block, void *opaque);

// Imports the keys held by n bytes of memory (armored or binary), shown as
// "[stream]", each block first handed to `filter` (null: every block):
// the entry point for keys fetched from a keyserver. The statistics block
// is printed as for a file. 0, or an error code.
int import_keys_from_buffer(const void *data, size_t n, int fast, import_filter_fn filter,
                            void *opaque);

// Test seam: the number of blocks after which a batch is written (0: the
// default).
void import_test_set_batch_size(size_t n);
