// What the parts of the HTTP client share: the waits, the clock, the
// connection and the socket streams.
#pragma once

#include "io/iobuf.h"
#include "keys/http.h"

#include <cstddef>
#include <cstdint>

struct http_timeouts {
    unsigned connect_ms;
    unsigned io_ms;
    unsigned request_ms;
};
extern http_timeouts http_timeout;

// Milliseconds of a clock that only moves forward.
uint64_t http_now_ms();

// A connected TCP socket (non-blocking) to the first IPv4 address of the
// host ("localhost" when empty) at the port (80 when 0), or -1 when the
// name cannot be resolved or the connection fails or takes longer than the
// connect wait or the deadline allow.
int http_connect(const char *host, uint16_t port, uint64_t deadline);
// Writes all n bytes, going on after interruptions and waiting (bounded)
// while the socket has no room. 0, or VEKERR_NETWORK after the information
// "write failed: %s\n" (or silently when a wait ran out).
int http_write_all(int fd, const void *data, size_t n, uint64_t deadline);
// A stream on the socket for reading (output 0) or writing; it owns the
// descriptor and closes it when it is closed.
iobuf *http_sock_stream(int fd, int output, uint64_t deadline);
int sock_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *len);
// The descriptor at the bottom of such a stream, or -1.
int http_stream_fd(iobuf *a);
