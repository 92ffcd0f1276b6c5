// Checked allocation (never returns null: running out of memory is fatal)
// and secure memory for secret material (wiped before it is released).
#pragma once

#include <cstddef>
#include <cstring>

// Overwrites n bytes at p with `value`: the one way secret bytes are wiped
// (a local about to go out of scope, a buffer about to be released). A
// plain memset of them would be dropped as a dead store; the empty asm,
// which may read the bytes, keeps the stores. It costs no call and is safe
// inside a signal handler.
inline void wipe_memory(void *p, size_t n, int value = 0)
{
    std::memset(p, value, n);
    asm volatile("" : : "r"(p) : "memory");
}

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
// The flags of secure memory.
enum {
    SECMEM_NO_WARNING = 1,        // never warn that the memory cannot be locked
    SECMEM_WARNING_SUSPENDED = 2, // hold the warning back for now
};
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
