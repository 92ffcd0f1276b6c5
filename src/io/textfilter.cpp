// The text filter: delivers the text read through it in the canonical
// OpenPGP form, each line without its trailing blanks, tabs and carriage
// returns and, when it ended with a newline, ending in CR LF.
#include "io/filter.h"

#include "util/errors.h"
#include "util/memory.h"
#include "util/util.h"

#include <cstring>

namespace
{

// Reads the next line into the context's buffer and canonicalises it;
// false at the end of the data.
bool next_line(text_filter_context *tfx, iobuf *chain)
{
    unsigned maxlen = TEXT_FILTER_MAX_LINE;
    unsigned n = iobuf_read_line(chain, &tfx->buffer, &tfx->buffer_size, &maxlen);
    if (!maxlen) tfx->truncated++;
    tfx->buffer_pos = 0;
    tfx->buffer_len = 0;
    if (!n) {
        tfx->eof = 1;
        return false;
    }
    bool lf = tfx->buffer[n - 1] == '\n';
    n = trim_trailing_ws(tfx->buffer, n);
    // The line reader keeps three bytes of its buffer free, and at least
    // the newline was trimmed: CR LF fits.
    if (lf) {
        tfx->buffer[n++] = '\r';
        tfx->buffer[n++] = '\n';
    }
    tfx->buffer_len = n;
    return true;
}

int text_underflow(text_filter_context *tfx, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    if (*ret_len <= 10) BUG();
    size_t size = *ret_len - 2;
    size_t n = 0;
    while (n < size) {
        if (tfx->buffer_pos < tfx->buffer_len) {
            size_t k = tfx->buffer_len - tfx->buffer_pos;
            if (k > size - n) k = size - n;
            std::memcpy(buf + n, tfx->buffer + tfx->buffer_pos, k);
            tfx->buffer_pos += static_cast<unsigned>(k);
            n += k;
            continue;
        }
        if (tfx->eof || !next_line(tfx, chain)) break;
    }
    *ret_len = n;
    return !n && tfx->eof ? -1 : 0;
}

} // namespace

int text_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    auto *tfx = static_cast<text_filter_context *>(opaque);
    int rc = 0;
    switch (control) {
    case IOBUFCTRL_UNDERFLOW: rc = text_underflow(tfx, chain, buf, ret_len); break;
    case IOBUFCTRL_FREE:
        if (tfx->truncated)
            log_error("can't handle text lines longer than %d characters\n", TEXT_FILTER_MAX_LINE);
        m_free(tfx->buffer);
        tfx->buffer = nullptr;
        break;
    case IOBUFCTRL_DESC: *reinterpret_cast<const char **>(buf) = "text_filter"; break;
    default: break;
    }
    return rc;
}
