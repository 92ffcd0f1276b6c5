// Processing of OpenPGP data: the packets of a stream are read one by one
// and acted on; when they are only listed (list_packets, with the parser's
// listing switched on) the listing shows them and only session keys are
// recovered and compressed and encrypted data descended into.
#pragma once

struct iobuf;

// Runs a new processing context over the stream (the whole input, or the
// contents of a compressed or encrypted packet). 0, or an error code.
int process_packets(iobuf *a, int list_packets);

// Signature packets met by all processing runs so far, so that a caller
// can tell whether the data it handed to a nested run carried one.
unsigned long signature_packets_seen();
