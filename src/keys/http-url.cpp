// URLs of the HTTP client: parsing into scheme, host, port, path and query
// items, unescaping, and the escaped request path that goes on the wire.
#include "keys/http.h"
#include "util/errors.h"
#include "util/memory.h"

#include <cstring>
#include <string>

namespace
{

// Every character a URL may hold; anything else (a space, a backquote, a
// control or non-ASCII byte) makes the URL bad.
const char legal_url_chars[] = "abcdefghijklmnopqrstuvwxyz"
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "01234567890@"
                               "!\"#$%&'()*+,-./:;<=>?[\\]^_{|}~";

int is_legal_url_char(unsigned char c)
{
    return c && std::strchr(legal_url_chars, c) != nullptr;
}

int hex_value(int c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void lower_case(char *s)
{
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

// Replaces each "%XX" of the zero-terminated string by its byte, in place.
// The new length goes to *ret_len; -1 when a "%" is not followed by two
// hexadecimal digits.
int unescape_in_place(char *s, size_t *ret_len)
{
    char *d = s;
    for (const char *p = s; *p; p++) {
        if (*p != '%') {
            *d++ = *p;
            continue;
        }
        int hi = hex_value(static_cast<unsigned char>(p[1]));
        int lo = hi < 0 ? -1 : hex_value(static_cast<unsigned char>(p[2]));
        if (lo < 0) return -1;
        *d++ = static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    *d = 0;
    *ret_len = static_cast<size_t>(d - s);
    return 0;
}

// Unescapes a part that must not contain escapes at all: its length must
// stay the same.
int unescape_unchanged(char *s)
{
    size_t before = std::strlen(s), after;
    if (unescape_in_place(s, &after) || after != before) return VEKERR_BAD_URI;
    return 0;
}

// The port text after the host's ":": a decimal number from 1 to 65535,
// digits only.
int parse_port(const char *s, uint16_t *ret_port)
{
    if (!*s) return VEKERR_BAD_URI;
    unsigned long v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return VEKERR_BAD_URI;
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        if (v > 65535) return VEKERR_BAD_URI;
    }
    if (!v) return VEKERR_BAD_URI;
    *ret_port = static_cast<uint16_t>(v);
    return 0;
}

int parse_query(ParsedUrl *url, char *query)
{
    UrlParam **tail = &url->params;
    while (query) {
        char *item = query;
        query = std::strchr(query, '&');
        if (query) *query++ = 0;
        auto *param = static_cast<UrlParam *>(m_alloc_clear(sizeof(UrlParam)));
        *tail = param;
        tail = &param->next;
        param->name = item;
        char *eq = std::strchr(item, '=');
        if (eq) {
            *eq = 0;
            param->value = eq + 1;
        } else {
            param->value = item + std::strlen(item); // an empty value
        }
        if (unescape_unchanged(param->name)) return VEKERR_BAD_URI;
        if (unescape_in_place(param->value, &param->valuelen)) return VEKERR_BAD_URI;
    }
    return 0;
}

int parse_into(ParsedUrl *url)
{
    char *p = url->buffer;
    for (const char *s = p; *s; s++)
        if (!is_legal_url_char(static_cast<unsigned char>(*s))) return VEKERR_BAD_URI;

    char *colon = std::strchr(p, ':');
    if (!colon || colon == p) return VEKERR_BAD_URI;
    *colon = 0;
    lower_case(p);
    url->scheme = p;
    if (std::strcmp(p, "http") && std::strcmp(p, "x-hkp")) return VEKERR_UNSUPPORTED_URI;
    p = colon + 1;
    if (*p != '/') return VEKERR_UNSUPPORTED_URI;
    p++;

    url->port = 80;
    if (*p == '/') {
        char *host = p + 1;
        char *slash = std::strchr(host, '/');
        if (slash) {
            *slash = 0;
            p = slash + 1;
        } else {
            p = host + std::strlen(host);
        }
        lower_case(host);
        char *port = std::strchr(host, ':');
        if (port) {
            *port++ = 0;
            if (parse_port(port, &url->port)) return VEKERR_BAD_URI;
        }
        if (unescape_unchanged(host)) return VEKERR_BAD_URI;
        url->host = host;
    } else {
        url->host = p + std::strlen(p); // no host: an empty string
    }

    char *query = std::strchr(p, '?');
    if (query) *query++ = 0;
    if (unescape_unchanged(p)) return VEKERR_BAD_URI;
    url->path = p;
    return query ? parse_query(url, query) : 0;
}

// Appends the bytes, each as it is when it is a legal URL character outside
// `special`, else as "%XX".
void append_escaped(std::string &out, const char *s, size_t n, const char *special)
{
    static const char hex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (is_legal_url_char(c) && !std::strchr(special, c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

} // namespace

int parse_url(ParsedUrl **ret_url, const char *text)
{
    size_t n = std::strlen(text);
    auto *url = static_cast<ParsedUrl *>(m_alloc_clear(sizeof(ParsedUrl) + n));
    std::memcpy(url->buffer, text, n + 1);
    int rc = parse_into(url);
    if (rc) {
        release_parsed_url(url);
        url = nullptr;
    }
    *ret_url = url;
    return rc;
}

void release_parsed_url(ParsedUrl *url)
{
    if (!url) return;
    for (UrlParam *p = url->params, *next; p; p = next) {
        next = p->next;
        m_free(p);
    }
    m_free(url);
}

char *http_request_path(const ParsedUrl *url)
{
    std::string out;
    append_escaped(out, url->path, std::strlen(url->path), "%;?&");
    for (const UrlParam *p = url->params; p; p = p->next) {
        out += p == url->params ? '?' : '&';
        append_escaped(out, p->name, std::strlen(p->name), "%;?&=");
        out += '=';
        append_escaped(out, p->value, p->valuelen, "%;?&=");
    }
    char *s = static_cast<char *>(m_alloc(out.size() + 1));
    std::memcpy(s, out.c_str(), out.size() + 1);
    return s;
}
