// A small HTTP/1.0 client for the keyserver: one request per connection,
// the request line and headers written by the caller, the response read as
// a status line, header lines up to an empty line, then the body.
//
// The server is outside data. Every wait on the network is bounded (connect,
// each read and write, and the whole request), and every part of the
// response has a size limit; past one of them the request fails with
// "network error". No function here returns -1: the callers read -1 as
// "no keyserver configured".
#pragma once

#include <cstddef>
#include <cstdint>

struct iobuf;

enum {
    HTTP_REQ_GET = 1,
    HTTP_REQ_HEAD = 2,
    HTTP_REQ_POST = 3,
};

// Limits of a response. A status or header line longer than HTTP_MAX_LINE,
// more than HTTP_MAX_EMPTY_LINES empty lines before the status line, more
// than HTTP_MAX_HEADER_LINES header lines or HTTP_MAX_HEADER_BYTES of them
// make the response unreadable.
enum {
    HTTP_MAX_LINE = 20000,
    HTTP_MAX_EMPTY_LINES = 16,
    HTTP_MAX_HEADER_LINES = 128,
    HTTP_MAX_HEADER_BYTES = 64 * 1024,
};

// Default waits, in milliseconds: for the connection to be set up, for any
// one read or write to make progress, and for the whole request from the
// start of the connection to the last byte of the response.
enum {
    HTTP_CONNECT_TIMEOUT_MS = 10 * 1000,
    HTTP_IO_TIMEOUT_MS = 30 * 1000,
    HTTP_REQUEST_TIMEOUT_MS = 60 * 1000,
};

// One item of a URL's query. The value may hold any byte (NUL included)
// once unescaped; its length is kept with it.
struct UrlParam {
    UrlParam *next;
    char *name;
    char *value;
    size_t valuelen;
};

// A parsed URL. Every string points into `buffer`, the private copy of
// the URL text, which is cut and unescaped in place.
struct ParsedUrl {
    char *scheme; // lower case: "http" or "x-hkp"
    char *host;   // lower case; empty when the URL has none
    uint16_t port;
    char *path; // without its leading "/"
    UrlParam *params;
    char buffer[1];
};

// One request and its response.
struct HttpConn {
    int initialized;
    unsigned status_code;
    int sock;        // the socket while no stream owns it, else -1
    int in_data;     // the header block of the request has been ended
    iobuf *fp_read;  // the response, after http_get_response
    iobuf *fp_write; // the request's headers and body
    int is_http_0_9; // the response began without a status line
    ParsedUrl *uri;
    int req_type;
    uint8_t *buffer; // line buffer of the response reader
    unsigned buffer_size;
    uint64_t deadline;        // monotonic milliseconds by which the request must be done
    long long content_length; // of the response body; -1 when not given
};

// Starts a request: parses the URL, connects to its host and port and sends
// the request line. `flags` must be 0 and the method GET or POST ("invalid
// argument"). 0, or "bad URI", "unsupported URI", "network error" or
// "general error"; on failure the connection is left released.
int http_begin(HttpConn *conn, int reqtype, const char *url, unsigned flags);
// Ends the header block of the request (once).
void http_end_headers(HttpConn *conn);
// Sends what was written, half-closes the connection and reads the status
// line and the header lines. The status code goes to *ret_status when
// given: that of the status line, 0 when the response has none (nothing of
// it is read then). 0, "general error" or "network error".
int http_get_response(HttpConn *conn, unsigned *ret_status);
// http_begin with GET, then http_get_response; on failure the connection is
// finished. `flags` must be 0.
int http_get_document(HttpConn *conn, const char *url, unsigned flags);
// Closes the connection and releases everything it holds.
void http_finish(HttpConn *conn);

// Reads the status line and the header lines from conn->fp_read (the
// second half of http_get_response; fuzz targets and tests call it on a
// memory stream). 0 or "network error".
int http_read_response(HttpConn *conn);
// Reads the response body into a new buffer (m_alloc, terminated by a zero
// byte that is not counted) after http_read_response. At most `cap` bytes
// are taken: a body declared or found longer is "network error" when
// `over_is_error`, else it is cut there. A body shorter than its declared
// length, or a failed read, is "network error". 0, or that error with
// *ret_buf null.
int http_read_body(HttpConn *conn, size_t cap, int over_is_error, uint8_t **ret_buf,
                   size_t *ret_len);

// Parses the URL text into a new record (release it with
// release_parsed_url). 0, "bad URI" or "unsupported URI".
int parse_url(ParsedUrl **ret_url, const char *text);
void release_parsed_url(ParsedUrl *url);
// The request path of the URL as it is sent: the path, then the query items,
// each escaped; allocated with m_alloc.
char *http_request_path(const ParsedUrl *url);

// Changes the waits (milliseconds; 0 keeps a value). For test drivers.
void http_set_timeouts(unsigned connect_ms, unsigned io_ms, unsigned request_ms);
