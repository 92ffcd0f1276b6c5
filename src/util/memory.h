// Checked allocation (never returns null: running out of memory is fatal)
// and secure memory for secret material (wiped before it is released).
#pragma once

#include <cstddef>

void *m_alloc(size_t n);
void *m_alloc_clear(size_t n);
void *m_alloc_secure(size_t n);
void *m_alloc_secure_clear(size_t n);
void *m_realloc(void *p, size_t n);
void m_free(void *p);
int m_is_secure(const void *p);
char *m_strdup(const char *s);
size_t m_size(const void *p);

// Secure memory. secmem_init(0) disables the pool (and gives up setuid
// privileges); secmem_init(n) creates a pool of at least 8196 bytes. Without
// a pool, secure requests are served from a protected area. Either way the
// memory is kept out of core dumps, locked where permitted, wiped when a
// block is released and wiped entirely by secmem_term (which is safe to call
// from a signal handler and also runs at exit). Callers use m_alloc_secure
// and m_free, never the secmem_ allocator directly.
void secmem_init(size_t n);
// Flags: 1 no warning, 2 warnings suspended.
int secmem_get_flags();
void secmem_set_flags(int flags);
void *secmem_malloc(size_t n);
void *secmem_realloc(void *p, size_t n);
void secmem_free(void *p);
void secmem_term();
void secmem_dump_stats();

// Test seams. secmem_test_read copies n bytes of secure memory, live or
// released, into out (0; -1 when the range is not secure memory), so that a
// test can show what a release left behind. secmem_test_reset forgets the
// pool, the statistics and the disabled state, so that one test process can
// try several pools.
int secmem_test_read(const void *p, void *out, size_t n);
void secmem_test_reset();
