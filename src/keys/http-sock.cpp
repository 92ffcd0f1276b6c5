// The network side of the HTTP client: connecting with a time limit, and
// the filter at the bottom of the request and response streams that reads
// and writes the socket, never waiting longer than the inactivity limit for
// one step nor past the request's deadline.
#include "keys/http-internal.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

http_timeouts http_timeout = {HTTP_CONNECT_TIMEOUT_MS, HTTP_IO_TIMEOUT_MS, HTTP_REQUEST_TIMEOUT_MS};

void http_set_timeouts(unsigned connect_ms, unsigned io_ms, unsigned request_ms)
{
    if (connect_ms) http_timeout.connect_ms = connect_ms;
    if (io_ms) http_timeout.io_ms = io_ms;
    if (request_ms) http_timeout.request_ms = request_ms;
}

uint64_t http_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

namespace
{

// Waits until the descriptor is ready for `events`, at most `limit_ms` and
// never past the deadline. 0 when ready (or in error: the next call tells),
// VEKERR_NETWORK when the time ran out or poll failed.
int wait_ready(int fd, short events, unsigned limit_ms, uint64_t deadline)
{
    for (;;) {
        uint64_t now = http_now_ms();
        if (now >= deadline) return VEKERR_NETWORK;
        uint64_t left = deadline - now;
        if (left > limit_ms) left = limit_ms;
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return 0;
        if (n == 0) {
            // The step's own limit, or the deadline: either way no progress.
            return VEKERR_NETWORK;
        }
        if (errno != EINTR) return VEKERR_NETWORK;
    }
}

struct sock_ctx {
    int fd;
    uint64_t deadline;
};

} // namespace

int http_connect(const char *host, uint16_t port, uint64_t deadline)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(*host ? host : "localhost", nullptr, &hints, &res) || !res) return -1;
    sockaddr_in addr;
    std::memcpy(&addr, res->ai_addr, sizeof addr);
    freeaddrinfo(res);
    addr.sin_port = htons(port ? port : 80);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc && errno == EINPROGRESS) {
        int err = 0;
        socklen_t len = sizeof err;
        if (wait_ready(fd, POLLOUT, http_timeout.connect_ms, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) || err)
            rc = -1;
        else
            rc = 0;
    }
    if (rc) {
        close(fd);
        return -1;
    }
    return fd;
}

int http_write_all(int fd, const void *data, size_t n, uint64_t deadline)
{
    const char *p = static_cast<const char *>(data);
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k > 0) {
            p += k;
            n -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Not writable for now: wait for room, but not for ever.
            if (wait_ready(fd, POLLOUT, http_timeout.io_ms, deadline)) return VEKERR_NETWORK;
            continue;
        }
        log_info("write failed: %s\n", std::strerror(k < 0 ? errno : EPIPE));
        return VEKERR_NETWORK;
    }
    return 0;
}

// The bottom of a stream on the socket. A failure or a wait past a limit is
// "network error"; the end of the response is the end of data.
int sock_filter(void *opaque, int control, iobuf *, uint8_t *buf, size_t *ret_len)
{
    auto *ctx = static_cast<sock_ctx *>(opaque);
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: {
        size_t want = *ret_len;
        *ret_len = 0;
        if (!want) return 0;
        for (;;) {
            ssize_t n = recv(ctx->fd, buf, want, 0);
            if (n > 0) {
                *ret_len = static_cast<size_t>(n);
                return 0;
            }
            if (n == 0) return -1;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return VEKERR_NETWORK;
            if (wait_ready(ctx->fd, POLLIN, http_timeout.io_ms, ctx->deadline))
                return VEKERR_NETWORK;
        }
    }
    case IOBUFCTRL_FLUSH: return http_write_all(ctx->fd, buf, *ret_len, ctx->deadline);
    case IOBUFCTRL_INIT: return 0;
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "sock_filter"; return 0;
    case IOBUFCTRL_FREE:
        close(ctx->fd);
        m_free(ctx);
        return 0;
    default: return 0;
    }
}

iobuf *http_sock_stream(int fd, int output, uint64_t deadline)
{
    auto *ctx = static_cast<sock_ctx *>(m_alloc(sizeof(sock_ctx)));
    ctx->fd = fd;
    ctx->deadline = deadline;
    iobuf *a = iobuf_alloc(output ? IOBUF_OUTPUT : IOBUF_INPUT, IOBUF_BUFFER_SIZE);
    a->filter = sock_filter;
    a->filter_ov = ctx;
    size_t dummy = 0;
    sock_filter(ctx, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&a->desc), &dummy);
    return a;
}

int http_stream_fd(iobuf *a)
{
    while (a->chain)
        a = a->chain;
    return a->filter == sock_filter ? static_cast<sock_ctx *>(a->filter_ov)->fd : -1;
}
