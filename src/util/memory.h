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

// Secure-memory flags: 1 no warning, 2 warnings suspended.
void secmem_init(size_t n);
int secmem_get_flags();
void secmem_set_flags(int flags);
void *secmem_malloc(size_t n);
void *secmem_realloc(void *p, size_t n);
void secmem_free(void *p);
void secmem_term();
void secmem_dump_stats();
