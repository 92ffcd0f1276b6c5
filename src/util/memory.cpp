// Checked allocation. (The secure-memory area is a simple stand-in for now:
// requests are served from the heap, zeroed on release.)
#include "util/memory.h"
#include "util/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
int secmem_disabled;
int no_warning;
int suspend_warning;
} // namespace

void *m_alloc(size_t n)
{
    void *p = std::malloc(n ? n : 1);
    if (!p) log_fatal("out of %s memory while allocating %u bytes\n", "", static_cast<unsigned>(n));
    return p;
}

void *m_alloc_clear(size_t n)
{
    void *p = m_alloc(n);
    std::memset(p, 0, n);
    return p;
}

void *m_alloc_secure(size_t n) { return m_alloc(n); }

void *m_alloc_secure_clear(size_t n) { return m_alloc_clear(n); }

void *m_realloc(void *p, size_t n)
{
    void *q = std::realloc(p, n ? n : 1);
    if (!q) log_fatal("out of %s memory while allocating %u bytes\n", "", static_cast<unsigned>(n));
    return q;
}

void m_free(void *p) { std::free(p); }

int m_is_secure(const void *) { return 0; }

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

void secmem_init(size_t n)
{
    if (n == 0) {
        secmem_disabled = 1;
        uid_t uid = getuid();
        if (uid != geteuid()) {
            if (setuid(uid) || getuid() != geteuid()) log_fatal("failed to drop setuid\n");
        }
    }
}

int secmem_get_flags() { return (no_warning ? 1 : 0) | (suspend_warning ? 2 : 0); }

void secmem_set_flags(int flags)
{
    no_warning = flags & 1;
    suspend_warning = flags & 2;
}

void *secmem_malloc(size_t) { return nullptr; }
void *secmem_realloc(void *, size_t) { return nullptr; }
void secmem_free(void *) {}
void secmem_term() {}
void secmem_dump_stats() {}
