// Decryption of symmetrically encrypted data packets: the quick check of
// the key on the random prefix, then the decode filter that decrypts the
// rest of the packet body as it is read.
#pragma once

#include <cstddef>

struct DEK;
struct Encrypted;
struct iobuf;
struct cipher_handle_s;

// The state of one decode_filter. The filter sits at the bottom of a
// stream of its own and reads the packet body from `source`, so that
// nothing read from the decrypted stream can reach below it. Reading ends
// with the packet: a body of known length gives at most its `left` bytes,
// an unbounded body runs to the end of what `source` delivers (its
// partial-length framing).
struct decode_filter_ctx {
    cipher_handle_s *cipher; // CFB, resynchronised after the prefix
    iobuf *source;           // the packet's stream
    int bounded;             // the body has a known length
    size_t left;             // bounded: ciphertext bytes of the body not yet read
    int ended;               // the source has given its last byte
    int truncated;           // the body ended before its known length
};

// The filter (description "decode_filter"); its context is a
// decode_filter_ctx that the user keeps until the filter is gone.
int decode_filter(void *opaque, int control, iobuf *chain, unsigned char *buf, size_t *len);

// 0 when the packet can be decrypted with the cipher: it still has its
// body, of a known length that holds at least the random prefix (block
// size + 2 bytes), or of unknown length. Else VEKERR_INVALID_PACKET (or the
// cipher's error), so that nobody is asked for a key in vain.
int check_encrypted_packet(const Encrypted *ed, int cipher_algo);

// What the decrypted contents are handed to: reads them from the stream and
// returns 0 or an error code.
typedef int (*decrypted_data_fn)(iobuf *plain, void *opaque);

// Decrypts the packet with the key and hands the plaintext, as a stream of
// its own that ends with the packet, to proc (which may push filters on it;
// they go with it). 0, the result of proc, or: the cipher's error,
// VEKERR_INVALID_PACKET (too short, or the body ended before its known
// length), the key setup's error, VEKERR_BAD_KEY when the quick check fails
// (nothing reaches proc then). Bytes after the packet are never read as
// ciphertext; what proc leaves of the body is passed over, now or when the
// packet is freed.
int decrypt_data(Encrypted *ed, DEK *dek, decrypted_data_fn proc, void *opaque);

// decrypt_data with message processing (process_packets, listing only
// when list_packets is set) over the plaintext. When the decrypted contents carried no signature, the
// information "WARNING: message was not integrity protected" follows: this
// packet type has no check of its own that the data is unchanged.
int decrypt_encrypted_data(Encrypted *ed, DEK *dek, int list_packets);
