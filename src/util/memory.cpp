// Checked allocation: every function returns memory or ends the program
// with a fatal error. Secure requests go to the allocator in secmem.cpp.
#include "util/memory.h"
#include "util/errors.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

// The message names the request size with %u; a larger request shows as
// the largest value rather than wrapping around.
unsigned size_for_message(size_t n)
{
    return n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
}

[[noreturn]] void out_of_memory(const char *kind, size_t n)
{
    log_fatal("out of %s memory while allocating %u bytes\n", kind, size_for_message(n));
}

} // namespace

void *m_alloc(size_t n)
{
    void *p = std::malloc(n ? n : 1);
    if (!p) out_of_memory("", n);
    return p;
}

void *m_alloc_clear(size_t n)
{
    void *p = m_alloc(n);
    std::memset(p, 0, n);
    return p;
}

void *m_alloc_secure(size_t n)
{
    void *p = secmem_malloc(n);
    if (!p) out_of_memory("secure", n);
    return p;
}

void *m_alloc_secure_clear(size_t n)
{
    void *p = m_alloc_secure(n);
    std::memset(p, 0, n);
    return p;
}

void *m_realloc(void *p, size_t n)
{
    if (p && m_is_secure(p)) {
        void *q = secmem_realloc(p, n);
        if (!q) out_of_memory("secure", n);
        return q;
    }
    void *q = std::realloc(p, n ? n : 1);
    if (!q) out_of_memory("", n);
    return q;
}

void m_free(void *p)
{
    if (!p) return;
    if (m_is_secure(p))
        secmem_free(p);
    else
        std::free(p);
}

char *m_strdup(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *p = static_cast<char *>(m_alloc(n));
    std::memcpy(p, s, n);
    return p;
}

size_t m_size(const void *)
{
    log_debug("Ooops, m_size called\n");
    return 0;
}
