// The HTTP client's requests and responses: the request line, the end of the
// header block, and the bounded reader of the status line, the header lines
// and the body.
#include "keys/http-internal.h"
#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <climits>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const char *method_name(int reqtype)
{
    return reqtype == HTTP_REQ_GET ? "GET" : reqtype == HTTP_REQ_HEAD ? "HEAD" : "POST";
}

// Connects to the URL's server and sends the request line.
int send_request(HttpConn *conn)
{
    int fd = http_connect(conn->uri->host, conn->uri->port, conn->deadline);
    if (fd < 0) return VEKERR_NETWORK;
    conn->sock = fd;

    char *path = http_request_path(conn->uri);
    std::string line = method_name(conn->req_type);
    line += ' ';
    if (*path != '/') line += '/';
    line += path;
    line += " HTTP/1.0\r\n";
    m_free(path);
    return http_write_all(fd, line.data(), line.size(), conn->deadline);
}

// Reads one line into the connection's buffer: its length, or 0 when the
// response ended, a read failed, or the line is longer than HTTP_MAX_LINE.
unsigned read_line(HttpConn *conn)
{
    unsigned maxlen = HTTP_MAX_LINE;
    unsigned n = iobuf_read_line(conn->fp_read, &conn->buffer, &conn->buffer_size, &maxlen);
    return maxlen ? n : 0;
}

int is_empty_line(const uint8_t *s, unsigned n)
{
    return (n == 1 && s[0] == '\n') || (n == 2 && s[0] == '\r' && s[1] == '\n');
}

int is_blank(uint8_t c)
{
    return c == ' ' || c == '\t';
}

// The status line "HTTP/version code reason": 1 with the code in *ret_code
// when the code field is exactly three digits, 0 when the line is of that
// form without such a code, -1 when it is no status line at all.
int parse_status_line(const uint8_t *s, unsigned n, unsigned *ret_code)
{
    const uint8_t *slash = static_cast<const uint8_t *>(std::memchr(s, '/', n));
    if (!slash || slash - s != 4 || std::memcmp(s, "HTTP", 4)) return -1;
    const uint8_t *p = slash + 1, *end = s + n;
    while (p < end && !is_blank(*p))
        p++; // the version
    while (p < end && is_blank(*p))
        p++;
    const uint8_t *field = p;
    while (p < end && !is_blank(*p) && *p != '\r' && *p != '\n')
        p++;
    if (p - field != 3) return 0;
    unsigned code = 0;
    for (const uint8_t *q = field; q < p; q++) {
        if (*q < '0' || *q > '9') return 0;
        code = code * 10 + (*q - '0');
    }
    *ret_code = code;
    return 1;
}

// A "Content-Length:" header (the name in any case) sets the declared
// length of the body: decimal digits between optional blanks. 0 for any
// other header, -1 for a value that is not such a number or contradicts an
// earlier one.
int note_header(HttpConn *conn, const uint8_t *s, unsigned n)
{
    static const char name[] = "content-length:";
    const size_t namelen = sizeof name - 1;
    if (n < namelen) return 0;
    for (size_t i = 0; i < namelen; i++) {
        uint8_t c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
        if (c != static_cast<uint8_t>(name[i])) return 0;
    }
    const uint8_t *p = s + namelen, *end = s + n;
    while (end > p && (end[-1] == '\n' || end[-1] == '\r' || is_blank(end[-1])))
        end--;
    while (p < end && is_blank(*p))
        p++;
    if (p == end) return -1;
    long long v = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9') return -1;
        if (v > (LLONG_MAX - 9) / 10)
            v = LLONG_MAX; // longer than anything we take
        else
            v = v * 10 + (*p - '0');
    }
    if (conn->content_length >= 0 && conn->content_length != v) return -1;
    conn->content_length = v;
    return 0;
}

int read_headers(HttpConn *conn)
{
    size_t bytes = 0;
    for (unsigned count = 0;; count++) {
        unsigned n = read_line(conn);
        if (!n) return VEKERR_NETWORK;
        if (is_empty_line(conn->buffer, n)) return 0;
        bytes += n;
        if (count >= HTTP_MAX_HEADER_LINES || bytes > HTTP_MAX_HEADER_BYTES) return VEKERR_NETWORK;
        if (note_header(conn, conn->buffer, n)) return VEKERR_NETWORK;
    }
}

} // namespace

int http_begin(HttpConn *conn, int reqtype, const char *url, unsigned flags)
{
    if (flags || (reqtype != HTTP_REQ_GET && reqtype != HTTP_REQ_POST))
        return VEKERR_INVALID_ARGUMENT;
    std::memset(conn, 0, sizeof *conn);
    conn->initialized = 1;
    conn->sock = -1;
    conn->req_type = reqtype;
    conn->content_length = -1;
    conn->deadline = http_now_ms() + http_timeout.request_ms;

    int rc = parse_url(&conn->uri, url);
    if (!rc) rc = send_request(conn);
    if (!rc) {
        conn->fp_write = http_sock_stream(conn->sock, 1, conn->deadline);
        conn->sock = -1;
    }
    if (rc) {
        if (conn->sock != -1) close(conn->sock);
        conn->sock = -1;
        release_parsed_url(conn->uri);
        conn->uri = nullptr;
        conn->initialized = 0;
    }
    return rc;
}

void http_end_headers(HttpConn *conn)
{
    if (conn->in_data) return;
    iobuf_writestr(conn->fp_write, "\n");
    conn->in_data = 1;
}

int http_get_response(HttpConn *conn, unsigned *ret_status)
{
    if (!conn->initialized || !conn->fp_write) return VEKERR_INVALID_ARGUMENT;
    http_end_headers(conn);
    if (iobuf_flush(conn->fp_write)) return VEKERR_NETWORK;
    int fd = dup(http_stream_fd(conn->fp_write));
    if (fd == -1) return VEKERR_GENERAL;
    int rc = iobuf_close(conn->fp_write);
    conn->fp_write = nullptr;
    if (rc) {
        close(fd);
        return VEKERR_NETWORK;
    }
    // The server sees the end of the request; the response comes on the
    // same connection.
    shutdown(fd, SHUT_WR);
    conn->fp_read = http_sock_stream(fd, 0, conn->deadline);
    rc = http_read_response(conn);
    if (ret_status) *ret_status = conn->status_code;
    return rc;
}

int http_read_response(HttpConn *conn)
{
    conn->status_code = 0;
    conn->is_http_0_9 = 0;
    conn->content_length = -1;

    unsigned n;
    for (unsigned empty = 0;; empty++) {
        n = read_line(conn);
        if (!n) return VEKERR_NETWORK;
        if (!is_empty_line(conn->buffer, n)) break;
        if (empty + 1 > HTTP_MAX_EMPTY_LINES) return VEKERR_NETWORK;
    }
    unsigned code = 0;
    switch (parse_status_line(conn->buffer, n, &code)) {
    case 1: conn->status_code = code; return read_headers(conn);
    case 0: return VEKERR_NETWORK; // "HTTP/..." without a status code is no answer
    default:
        // No status line: what came is the body of a response of the
        // oldest form, of which nothing more is read.
        conn->is_http_0_9 = 1;
        return 0;
    }
}

int http_read_body(HttpConn *conn, size_t cap, int over_is_error, uint8_t **ret_buf,
                   size_t *ret_len)
{
    *ret_buf = nullptr;
    *ret_len = 0;
    // With a declared length exactly that much is read (a longer body is cut
    // there); without one the body runs to the end of the connection, and
    // one byte beyond the cap tells that it is longer.
    size_t want;
    if (conn->content_length >= 0) {
        if (static_cast<unsigned long long>(conn->content_length) > cap) {
            if (over_is_error) return VEKERR_NETWORK;
            want = cap;
        } else {
            want = static_cast<size_t>(conn->content_length);
        }
    } else {
        want = cap + 1;
    }

    size_t size = 0, len = 0;
    uint8_t *buf = nullptr;
    while (len < want) {
        if (len == size) {
            size_t more = size < IOBUF_BUFFER_SIZE ? size_t{IOBUF_BUFFER_SIZE} : size;
            size = size + more < want ? size + more : want;
            buf = static_cast<uint8_t *>(m_realloc(buf, size + 1));
        }
        size_t chunk = size - len;
        if (chunk > INT_MAX) chunk = INT_MAX;
        int k = iobuf_read(conn->fp_read, buf + len, chunk);
        if (k <= 0) break;
        len += static_cast<size_t>(k);
    }

    int rc = 0;
    if (conn->fp_read->error)
        rc = VEKERR_NETWORK; // the connection failed or went quiet for too long
    else if (conn->content_length >= 0 && len < want)
        rc = VEKERR_NETWORK; // cut short
    else if (conn->content_length < 0 && len > cap) {
        if (over_is_error)
            rc = VEKERR_NETWORK;
        else
            len = cap;
    }
    if (rc) {
        m_free(buf);
        return rc;
    }
    if (!buf) buf = static_cast<uint8_t *>(m_alloc(1));
    buf[len] = 0;
    *ret_buf = buf;
    *ret_len = len;
    return 0;
}

int http_get_document(HttpConn *conn, const char *url, unsigned flags)
{
    if (flags) return VEKERR_INVALID_ARGUMENT;
    int rc = http_begin(conn, HTTP_REQ_GET, url, 0);
    if (rc) return rc;
    rc = http_get_response(conn, nullptr);
    if (rc) http_finish(conn);
    return rc;
}

void http_finish(HttpConn *conn)
{
    if (!conn || !conn->initialized) return;
    if (conn->sock != -1) close(conn->sock);
    conn->sock = -1;
    if (conn->fp_read) iobuf_close(conn->fp_read);
    if (conn->fp_write) iobuf_close(conn->fp_write);
    conn->fp_read = conn->fp_write = nullptr;
    release_parsed_url(conn->uri);
    conn->uri = nullptr;
    m_free(conn->buffer);
    conn->buffer = nullptr;
    conn->buffer_size = 0;
    conn->initialized = 0;
}
