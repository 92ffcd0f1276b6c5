/*
 * Hands bytes from the chained iobuf to the reader and hashes the same bytes on the way.
 */
#include "cipher/mdfilter.h"

int md_filter(void *opaque, int control, iobuf *chain, uint8_t *buf, size_t *ret_len)
{
    auto *mfx = static_cast<md_filter_context *>(opaque);
    int rc = 0;
    if (control == IOBUFCTRL_UNDERFLOW) {
        size_t size = *ret_len;
        if (mfx->maxbuf_size && size > mfx->maxbuf_size) size = mfx->maxbuf_size;
        size_t n = 0;
        int c;
        // The size test comes first, so a full buffer does not take another byte from chain and
        // lose it.
        while (n < size && (c = iobuf_get(chain)) != -1)
            buf[n++] = static_cast<uint8_t>(c);
        if (n)
            md_write(mfx->md, buf, n);
        else
            rc = -1;
        *ret_len = n;
    } else if (control == IOBUFCTRL_DESC) {
        *reinterpret_cast<const char **>(buf) = "md_filter";
    }
    return rc;
}

void free_md_filter_context(md_filter_context *mfx)
{
    md_release(mfx->md);
    mfx->md = nullptr;
    mfx->maxbuf_size = 0;
}
