// The keyserver's HTTP client without a network: URL parsing and the
// request path, the URL-form encoding of a key upload, and the response
// reader (status line, header lines, body framing and every limit) over
// responses held in memory.
#include "testutil.h"

#include "io/iobuf.h"
#include "keys/hkp.h"
#include "keys/http.h"
#include "util/errors.h"
#include "util/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

struct url_case {
    const char *text;
    int rc;
    const char *scheme = nullptr, *host = nullptr;
    unsigned port = 0;
    const char *path = nullptr;
    std::vector<std::pair<std::string, std::string>> items = {};
    const char *request = nullptr; // the request path as sent
};

TEST(HttpUrl, ParsesAndRejects)
{
    const url_case cases[] = {
        {"x-hkp://KEYS.Example.NET:11371/pks/lookup?op=get&search=0xD46EFDD2",
         0,
         "x-hkp",
         "keys.example.net",
         11371,
         "pks/lookup",
         {{"op", "get"}, {"search", "0xD46EFDD2"}},
         "pks/lookup?op=get&search=0xD46EFDD2"},
        {"HTTP://h/", 0, "http", "h", 80, "", {}, ""},
        {"http://h", 0, "http", "h", 80, "", {}, ""},
        {"http:/local/path", 0, "http", "", 80, "local/path", {}, "local/path"},
        {"x-hkp://127.0.0.1:1/pks/add", 0, "x-hkp", "127.0.0.1", 1, "pks/add", {}, "pks/add"},
        {"x-hkp://h:65535/a", 0, "x-hkp", "h", 65535, "a", {}, "a"},
        // Values are unescaped and may then hold any byte; names and values
        // go out escaped again, "=" included.
        {"http://h/p?a=%3D%3b%00x&flag&b=",
         0,
         "http",
         "h",
         80,
         "p",
         {{"a", std::string("=;\0x", 4)}, {"flag", ""}, {"b", ""}},
         "p?a=%3D%3B%00x&flag=&b="},
        {"http://h/p?q=a+b%20c", 0, "http", "h", 80, "p", {{"q", "a+b c"}}, "p?q=a+b%20c"},
        // Not a URL of this client.
        {"x-hkp://h/a b", VEKERR_BAD_URI},
        {"x-hkp://h/a`b", VEKERR_BAD_URI},
        {"http://h/\xc3\xa4", VEKERR_BAD_URI},
        {"ftp://h/", VEKERR_UNSUPPORTED_URI},
        {"http:h", VEKERR_UNSUPPORTED_URI},
        {"no-colon", VEKERR_BAD_URI},
        {":/x", VEKERR_BAD_URI},
        {"http://h/x%4", VEKERR_BAD_URI},
        {"http://h/x?a=%zz", VEKERR_BAD_URI},
        {"http://h/%41", VEKERR_BAD_URI},     // an escape in the path
        {"http://h%41/", VEKERR_BAD_URI},     // and in the host
        {"http://h/p?%41=1", VEKERR_BAD_URI}, // and in a name
        // The port: decimal, 1 to 65535, nothing else.
        {"x-hkp://host:99999:11371/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:abc:11371/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:99999/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:65536/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:0/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:+80/pks/add", VEKERR_BAD_URI},
        {"x-hkp://host:8080:11371/pks/add", VEKERR_BAD_URI},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParsedUrl *url = nullptr;
        int rc = parse_url(&url, c.text);
        ASSERT_EQ(rc, c.rc) << error_string(rc);
        if (rc) {
            EXPECT_EQ(url, nullptr);
            continue;
        }
        EXPECT_STREQ(url->scheme, c.scheme);
        EXPECT_STREQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_STREQ(url->path, c.path);
        std::vector<std::pair<std::string, std::string>> items;
        for (UrlParam *p = url->params; p; p = p->next)
            items.emplace_back(p->name, std::string(p->value, p->valuelen));
        EXPECT_EQ(items, c.items);
        char *path = http_request_path(url);
        EXPECT_STREQ(path, c.request);
        m_free(path);
        release_parsed_url(url);
    }
}

// What the upload filter makes of the bytes written through it, in pieces
// of every size (the filter sees whatever the stream hands it).
std::string urlencoded(const std::string &in, size_t piece)
{
    iobuf *temp = iobuf_temp();
    iobuf_push_filter(temp, urlencode_filter, nullptr);
    for (size_t i = 0; i < in.size(); i += piece)
        iobuf_write(temp, in.data() + i, std::min(piece, in.size() - i));
    iobuf_flush_temp(temp);
    std::string out(reinterpret_cast<const char *>(iobuf_get_temp_buffer(temp)),
                    iobuf_get_temp_length(temp));
    iobuf_close(temp);
    return out;
}

TEST(HttpUrl, UrlencodeFilter)
{
    const std::pair<std::string, std::string> cases[] = {
        {"azAZ09-", "azAZ09-"},
        {"a b", "a+b"},
        {"/", "%2F"},
        {"+", "%2B"}, // SKS takes a plain "+" for a space
        {"=\r\n", "%3D%0D%0A"},
        {"_.~!", "%5F%2E%7E%21"},
        {std::string("\0\xff", 2), "%00%FF"},
        {"-----BEGIN PGP PUBLIC KEY BLOCK-----\n", "-----BEGIN+PGP+PUBLIC+KEY+BLOCK-----%0A"},
    };
    for (const auto &[in, out] : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{1000}}) {
            SCOPED_TRACE(in + " / " + std::to_string(piece));
            EXPECT_EQ(urlencoded(in, piece), out);
        }
    }
    // A long input: every byte value, many times, crossing the filter's own
    // buffer; each byte gives one or three characters.
    std::string all;
    for (int k = 0; k < 64; k++)
        for (int c = 0; c < 256; c++)
            all += static_cast<char>(c);
    std::string enc = urlencoded(all, 8192);
    size_t plain = 0;
    for (int c = 0; c < 256; c++)
        if (std::isalnum(c) || c == '-' || c == ' ') plain++;
    EXPECT_EQ(enc.size(), 64 * (plain + 3 * (256 - plain)));
    EXPECT_EQ(enc.substr(0, 9), "%00%01%02");

    const char *desc = nullptr;
    size_t dummy = 0;
    urlencode_filter(nullptr, IOBUFCTRL_DESC, nullptr, reinterpret_cast<uint8_t *>(&desc), &dummy);
    EXPECT_STREQ(desc, "urlencode_filter");
}

// ---- The response reader ---------------------------------------------------

struct response {
    int rc = 0; // of http_read_response
    unsigned status = 0;
    int http09 = 0;
    long long length = -1; // the declared body length
};

response read_response(const std::string &text, HttpConn *conn)
{
    std::memset(conn, 0, sizeof *conn);
    conn->initialized = 1;
    conn->sock = -1;
    conn->fp_read = iobuf_temp_from(text.data(), text.size());
    response r;
    r.rc = http_read_response(conn);
    r.status = conn->status_code;
    r.http09 = conn->is_http_0_9;
    r.length = conn->content_length;
    return r;
}

std::string lines(const std::string &line, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += line;
    return s;
}

TEST(HttpResponse, StatusLineAndHeaders)
{
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    struct c {
        std::string text;
        response want;
    } cases[] = {
        {ok + "Server: x\r\n\r\nbody", {0, 200, 0, -1}},
        {"HTTP/1.1 404 Not found\r\nContent-length: 973\r\n\r\n", {0, 404, 0, 973}},
        {"HTTP/1.0 500\n\n", {0, 500, 0, -1}},
        {"HTTP/1.0\t \t301 Moved\nLocation: x\n\n", {0, 301, 0, -1}},
        {"\r\n\n\r\n" + ok + "\r\n", {0, 200, 0, -1}},
        {lines("\r\n", 16) + ok + "\r\n", {0, 200, 0, -1}},
        // Too many empty lines first, or nothing but them.
        {lines("\r\n", 17) + ok + "\r\n", {VEKERR_NETWORK}},
        {"\r\n\r\n", {VEKERR_NETWORK}},
        {"", {VEKERR_NETWORK}},
        // "HTTP/" without a three-digit status is no answer at all.
        {"HTTP/1.0 2000 Bad\r\n\r\n", {VEKERR_NETWORK}},
        {"HTTP/1.0 20 Bad\r\n\r\n", {VEKERR_NETWORK}},
        {"HTTP/1.0 2x0 Bad\r\n\r\n", {VEKERR_NETWORK}},
        {"HTTP/1.0\r\n\r\n", {VEKERR_NETWORK}},
        // Any other first line: status 0, and nothing more is read.
        {"<html>200</html>\r\n", {0, 0, 1, -1}},
        {"http/1.0 200 OK\r\n\r\n", {0, 0, 1, -1}},
        {"HTTPS/1.0 200 OK\r\n\r\n", {0, 0, 1, -1}},
        // The header block must end.
        {ok + "Server: x\r\n", {VEKERR_NETWORK}},
        {ok, {VEKERR_NETWORK}},
        // Content-Length in any case, with blanks; a bad or contradicting one
        // leaves the body without a frame.
        {ok + "CONTENT-LENGTH:  12 \r\n\r\n", {0, 200, 0, 12}},
        {ok + "content-length:0\r\n\r\n", {0, 200, 0, 0}},
        {ok + "Content-Length: 4294967296\r\n\r\n", {0, 200, 0, 4294967296LL}},
        {ok + "Content-Length: 99999999999999999999999\r\n\r\n",
         {0, 200, 0, 9223372036854775807LL}},
        {ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", {0, 200, 0, 5}},
        {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", {VEKERR_NETWORK}},
        {ok + "Content-Length: -5\r\n\r\n", {VEKERR_NETWORK}},
        {ok + "Content-Length: 5x\r\n\r\n", {VEKERR_NETWORK}},
        {ok + "Content-Length:\r\n\r\n", {VEKERR_NETWORK}},
        {ok + "Content-Lengthy: 5\r\n\r\n", {0, 200, 0, -1}},
        // Limits: lines, header count, header bytes.
        {ok + lines("X: y\r\n", 128) + "\r\n", {0, 200, 0, -1}},
        {ok + lines("X: y\r\n", 129) + "\r\n", {VEKERR_NETWORK}},
        {ok + lines("X: " + std::string(8000, 'a') + "\r\n", 8) + "\r\n", {0, 200, 0, -1}},
        {ok + lines("X: " + std::string(8000, 'a') + "\r\n", 9) + "\r\n", {VEKERR_NETWORK}},
        {ok + "X: " + std::string(19990, 'a') + "\r\n\r\n", {0, 200, 0, -1}},
        {ok + "X: " + std::string(25000, 'a') + "\r\n\r\n", {VEKERR_NETWORK}},
        {"HTTP/1.0 200 " + std::string(25000, 'a') + "\r\n\r\n", {VEKERR_NETWORK}},
        {ok + lines("X: y\r\n", 100000), {VEKERR_NETWORK}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.text.substr(0, 60));
        HttpConn conn;
        response r = read_response(cs.text, &conn);
        EXPECT_EQ(r.rc, cs.want.rc) << error_string(r.rc);
        if (!cs.want.rc) {
            EXPECT_EQ(r.status, cs.want.status);
            EXPECT_EQ(r.http09, cs.want.http09);
            EXPECT_EQ(r.length, cs.want.length);
        }
        http_finish(&conn);
    }
}

TEST(HttpResponse, BodyFraming)
{
    const std::string ok = "HTTP/1.0 200 OK\r\n";
    struct c {
        std::string text;
        size_t cap;
        int over_is_error;
        int rc;
        std::string body;
    } cases[] = {
        {ok + "\r\nhello", 100, 1, 0, "hello"},
        {ok + "\r\n", 100, 1, 0, ""},
        {ok + "Content-Length: 3\r\n\r\nhello", 100, 1, 0, "hel"},
        {ok + "Content-Length: 0\r\n\r\nhello", 100, 1, 0, ""},
        {ok + "content-length: 5\r\n\r\nhello", 5, 1, 0, "hello"},
        // Cut short: the connection closed inside the declared body.
        {ok + "Content-Length: 6\r\n\r\nhello", 100, 1, VEKERR_NETWORK, ""},
        {ok + "Content-Length: 6\r\n\r\nhello", 100, 0, VEKERR_NETWORK, ""},
        // Longer than the cap: an error, or cut where asked.
        {ok + "Content-Length: 6\r\n\r\nhello!", 5, 1, VEKERR_NETWORK, ""},
        {ok + "Content-Length: 6\r\n\r\nhello!", 5, 0, 0, "hello"},
        {ok + "Content-Length: 4294967296\r\n\r\nhello", 16 << 20, 1, VEKERR_NETWORK, ""},
        {ok + "\r\nhello!", 5, 1, VEKERR_NETWORK, ""},
        {ok + "\r\nhello!", 5, 0, 0, "hello"},
        {ok + "\r\n" + std::string(100000, 'x'), 100000, 1, 0, std::string(100000, 'x')},
        {ok + "\r\n" + std::string(100001, 'x'), 100000, 1, VEKERR_NETWORK, ""},
        // Binary bodies stay whole.
        {ok + "\r\n" + std::string("a\0b\r\n", 5), 100, 1, 0, std::string("a\0b\r\n", 5)},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.text.substr(0, 60));
        HttpConn conn;
        ASSERT_EQ(read_response(cs.text, &conn).rc, 0);
        uint8_t *body = reinterpret_cast<uint8_t *>(1);
        size_t len = 99;
        int rc = http_read_body(&conn, cs.cap, cs.over_is_error, &body, &len);
        EXPECT_EQ(rc, cs.rc) << error_string(rc);
        if (!rc) {
            ASSERT_NE(body, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(body), len), cs.body);
            EXPECT_EQ(body[len], 0);
        } else {
            EXPECT_EQ(body, nullptr);
            EXPECT_EQ(len, 0u);
        }
        m_free(body);
        http_finish(&conn);
    }
}

TEST(HttpRequest, Arguments)
{
    HttpConn conn;
    EXPECT_EQ(http_begin(&conn, HTTP_REQ_HEAD, "http://127.0.0.1/", 0), VEKERR_INVALID_ARGUMENT);
    EXPECT_EQ(http_begin(&conn, HTTP_REQ_GET, "http://127.0.0.1/", 1), VEKERR_INVALID_ARGUMENT);
    EXPECT_EQ(http_get_document(&conn, "http://127.0.0.1/", 1), VEKERR_INVALID_ARGUMENT);
    EXPECT_EQ(http_begin(&conn, HTTP_REQ_GET, "ftp://127.0.0.1/", 0), VEKERR_UNSUPPORTED_URI);
    EXPECT_FALSE(conn.initialized);
    EXPECT_EQ(http_begin(&conn, HTTP_REQ_POST, "x-hkp://host:99999:11371/pks/add", 0),
              VEKERR_BAD_URI);
    EXPECT_FALSE(conn.initialized);
    http_finish(&conn); // nothing to do, and no harm done
}

} // namespace
