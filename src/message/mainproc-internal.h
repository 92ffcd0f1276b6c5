// What the pieces of message processing share: the context of one
// processing run and the steps that evaluate and list its packet trees.
#pragma once

#include "packet/packet.h"
#include "util/util.h"

#include <cstdint>

struct iobuf;
struct md_context;
typedef md_context *md_handle;
struct KeyblockNode;
struct DEK;

// One processing run over a stream (the input, or the contents of a
// compressed or encrypted packet); a nested run has its own.
struct ProcessContext {
    iobuf *input;
    char *input_name;         // the file the input comes from, or none (standard input)
    int list_packets;         // list the packets only (the parser's listing is on)
    int sigs_only;            // only signatures over given files
    int encrypt_only;         // only encrypted data
    strlist signed_data;      // sigs_only: the files the signatures are over
    const char *sigfilename;  // sigs_only: the name of the signature file
    md_handle md;             // the digest of the literal data, or none yet
    DEK *dek;                 // the session key for the next encrypted packet, or none
    int last_was_session_key; // 0 none, 1 public-key, 2 symmetric session key packet
    int have_symkey;          // a symmetric session key packet came since the last data
    int symkey_cipher;        // its cipher and string-to-key (of the first of several)
    S2k symkey_s2k;
    KeyblockNode *list;       // the current tree, or none
    int have_data;            // the last packet other than a signature was literal data
    int trustletter;          // listing: the validity letter of the current primary key
    uint32_t local_id;        // listing: its trust database record, or 0
};

// Evaluates the tree whose first node is root: lists a key tree, verifies
// and reports the signatures of a signature tree.
void proc_tree(ProcessContext *c, KeyblockNode *root);

// Checks one signature node of the current tree: a data signature against
// the digest of the data, a key signature against the key tree.
// *is_selfsig (when given) tells whether a key signature was made by the
// root key itself. 0 or an error code.
int check_one_signature(ProcessContext *c, KeyblockNode *node, int *is_selfsig);

// Verifies a data signature and reports it: the "Signature made" line, the
// good or bad verdict with the signer's user id, the status lines and the
// trust in the signing key. 0 when good and trusted, else an error code.
int verify_and_report(ProcessContext *c, KeyblockNode *node);

// Lists a key tree found in the data.
void list_tree_node(ProcessContext *c, KeyblockNode *node);

// Prints a user id packet's octets on standard output, escaped (a ':' too
// in colon listings); another packet is reported as unexpected.
void print_userid(Packet *pkt);
