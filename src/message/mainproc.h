// Processing of OpenPGP data: the packets of a stream are read one by one
// and acted on; when they are only listed (list_packets, with the parser's
// listing switched on) the listing shows them and only compressed data is
// descended into.
#pragma once

struct iobuf;

// Runs a new processing context over the stream (the whole input, or the
// contents of a compressed packet). 0, or an error code.
int process_packets(iobuf *a, int list_packets);
