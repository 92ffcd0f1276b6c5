// Secure memory: the fixed pool with its first-fit allocator, and the
// protected area that serves secure requests while no pool exists (this
// program disables the pool at start-up). Both live in mapped pages that are
// kept out of core dumps and, where the system allows, locked against
// swapping; every released block is wiped, and secmem_term wipes all of it.
#include "util/errors.h"
#include "util/memory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SRL_LSAN_ROOTS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SRL_LSAN_ROOTS 1
#endif
#ifdef SRL_LSAN_ROOTS
#include <sanitizer/lsan_interface.h>
#endif

namespace
{

// ---- the pool ---------------------------------------------------------

// Block layout: a 32-bit size word (the whole block), a 32-bit mark that
// tells free blocks from live ones, then the caller's data, so that the
// data is aligned like any other allocation. A free block's first data
// word links to the next free block.
const unsigned POOL_HEADER = 8;
const unsigned POOL_BLOCK_ALIGN = 32;
const unsigned POOL_MIN_SIZE = 8196;
const uint32_t POOL_FREE_MARK = 0x46524545; // "FREE"

struct pool_block {
    uint32_t size;
    uint32_t mark;
    pool_block *next; // first data word, only while on the free list
};

uint8_t *pool;
int pool_okay;
unsigned pool_size;
unsigned pool_used;
pool_block *free_list;
unsigned cur_alloced, max_alloced;
unsigned cur_blocks, max_blocks;
int secmem_disabled;
int no_warning;
int suspend_warning;

// The pages of the pool, kept after secmem_term so that the wiped memory
// stays recognised (late frees are ignored) and can serve a new pool.
uint8_t *pool_map;
size_t pool_map_size;
int pool_retired;

// ---- the protected area -------------------------------------------------

// Regions of mapped pages, each starting with this record; blocks are cut
// from a region's start upward and recycled by size class (powers of two,
// never split), so that a block's class is all that is needed to free it.
struct area_region {
    area_region *next;
    size_t size; // of the mapping
    size_t used; // bytes cut from the start, header included
    int retired; // wiped by secmem_term: its blocks are dead
};

struct area_block {
    uint32_t magic;
    uint32_t cls; // the block is 1 << cls bytes, this header included
    area_block *next_free;
};

const size_t AREA_REGION_HEADER = 64;
const size_t AREA_HEADER = 16;
const unsigned AREA_MIN_CLASS = 5; // 32-byte blocks: 16 bytes of data
const unsigned AREA_MAX_CLASS = 48;
const size_t AREA_MIN_REGION = 64 * 1024;
const size_t AREA_MAX_REGION_STEP = 4 * 1024 * 1024;
const uint32_t AREA_LIVE = 0x4c495645; // "LIVE"
const uint32_t AREA_FREE = 0x46524545; // "FREE"

area_region *regions;
area_region *current_region;
area_block *area_free_lists[AREA_MAX_CLASS + 1];
uintptr_t area_lo = UINTPTR_MAX, area_hi; // bounds of all regions, for a quick test
size_t area_next_region = AREA_MIN_REGION;
int term_registered;

void at_exit_term()
{
    secmem_term();
}

// Fresh zeroed pages, out of core dumps, locked when the system permits;
// null when none can be had. *locked tells whether locking worked.
void *map_secure(size_t n, int *locked)
{
    void *p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_DONTDUMP
    madvise(p, n, MADV_DONTDUMP);
#endif
    int ok = mlock(p, n) == 0;
    if (locked) *locked = ok;
#ifdef SRL_LSAN_ROOTS
    // Heap blocks referenced only from secure memory are not leaks.
    __lsan_register_root_region(p, n);
#endif
    if (!term_registered) {
        // Secure memory is wiped at every normal exit, including the
        // fatal-error path that bypasses the program's own exit.
        term_registered = 1;
        std::atexit(at_exit_term);
    }
    return p;
}

void unmap_secure(void *p, size_t n)
{
#ifdef SRL_LSAN_ROOTS
    __lsan_unregister_root_region(p, n);
#endif
    munlock(p, n);
    munmap(p, n);
}

size_t page_round(size_t n)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (n > SIZE_MAX - page) return 0;
    return (n + page - 1) / page * page;
}

int in_range(const void *p, const void *start, size_t n)
{
    auto x = reinterpret_cast<uintptr_t>(p);
    auto s = reinterpret_cast<uintptr_t>(start);
    return x >= s && x - s < n;
}

area_region *area_region_of(const void *p)
{
    auto x = reinterpret_cast<uintptr_t>(p);
    if (x < area_lo || x >= area_hi) return nullptr;
    for (area_region *r = regions; r; r = r->next)
        if (in_range(p, reinterpret_cast<uint8_t *>(r) + AREA_REGION_HEADER,
                     r->size - AREA_REGION_HEADER))
            return r;
    return nullptr;
}

area_region *new_region(size_t need)
{
    size_t size = area_next_region;
    if (size < need + AREA_REGION_HEADER) size = page_round(need + AREA_REGION_HEADER);
    if (!size) return nullptr;
    auto *r = static_cast<area_region *>(map_secure(size, nullptr));
    if (!r) return nullptr;
    r->size = size;
    r->used = AREA_REGION_HEADER;
    r->retired = 0;
    r->next = regions;
    auto lo = reinterpret_cast<uintptr_t>(r);
    if (lo < area_lo) area_lo = lo;
    if (lo + size > area_hi) area_hi = lo + size;
    regions = r; // linked only when complete: the signal path may walk the list
    if (area_next_region < AREA_MAX_REGION_STEP) area_next_region *= 2;
    return r;
}

void *area_alloc(size_t n)
{
    unsigned cls = AREA_MIN_CLASS;
    while (cls < AREA_MAX_CLASS && (size_t(1) << cls) - AREA_HEADER < n)
        cls++;
    if ((size_t(1) << cls) - AREA_HEADER < n) return nullptr;

    area_block *b = area_free_lists[cls];
    if (b) {
        area_free_lists[cls] = b->next_free;
    } else {
        size_t bsize = size_t(1) << cls;
        area_region *r = current_region;
        if (!r || r->size - r->used < bsize) {
            if (!(r = new_region(bsize))) return nullptr;
            current_region = r;
        }
        b = reinterpret_cast<area_block *>(reinterpret_cast<uint8_t *>(r) + r->used);
        r->used += bsize;
    }
    b->magic = AREA_LIVE;
    b->cls = cls;
    b->next_free = nullptr;
    // Fresh pages are zero and released blocks are wiped: nothing to clear.
    return reinterpret_cast<uint8_t *>(b) + AREA_HEADER;
}

area_block *area_block_of(void *p, area_region *r)
{
    if ((static_cast<uint8_t *>(p) - reinterpret_cast<uint8_t *>(r)) % AREA_HEADER)
        log_bug("bad secure memory block %p\n", p);
    auto *b = reinterpret_cast<area_block *>(static_cast<uint8_t *>(p) - AREA_HEADER);
    if (b->magic == AREA_FREE) log_bug("secure memory block %p freed twice\n", p);
    if (b->magic != AREA_LIVE || b->cls < AREA_MIN_CLASS || b->cls > AREA_MAX_CLASS)
        log_bug("bad secure memory block %p\n", p);
    return b;
}

size_t area_capacity(const area_block *b)
{
    return (size_t(1) << b->cls) - AREA_HEADER;
}

void area_free(void *p, area_region *r)
{
    if (r->retired) return; // wiped at termination; nothing to reuse
    area_block *b = area_block_of(p, r);
    wipe_memory(p, area_capacity(b), 0);
    b->magic = AREA_FREE;
    b->next_free = area_free_lists[b->cls];
    area_free_lists[b->cls] = b;
}

void *area_realloc(void *p, size_t n, area_region *r)
{
    size_t old = 0;
    if (!r->retired) {
        area_block *b = area_block_of(p, r);
        old = area_capacity(b);
        if (n <= old) return p;
    }
    void *q = area_alloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, old); // the rest of the new block is already zero
    area_free(p, r);
    return q;
}

// ---- pool allocator ----------------------------------------------------

pool_block *pool_block_of(void *p)
{
    uint8_t *b = static_cast<uint8_t *>(p) - POOL_HEADER;
    size_t off = static_cast<size_t>(b - pool);
    auto *blk = reinterpret_cast<pool_block *>(b);
    if (off % POOL_BLOCK_ALIGN || off >= pool_used || !blk->size || blk->size % POOL_BLOCK_ALIGN ||
        blk->size > pool_used - off)
        log_bug("bad secure memory block %p\n", p);
    if (blk->mark == POOL_FREE_MARK) log_bug("secure memory block %p freed twice\n", p);
    return blk;
}

void note_alloc(unsigned size)
{
    cur_alloced += size;
    cur_blocks++;
    if (cur_alloced > max_alloced) max_alloced = cur_alloced;
    if (cur_blocks > max_blocks) max_blocks = cur_blocks;
}

void *pool_malloc(size_t n)
{
    if (n > UINT32_MAX - POOL_HEADER - POOL_BLOCK_ALIGN) return nullptr;
    unsigned size = static_cast<unsigned>((n + POOL_HEADER + POOL_BLOCK_ALIGN - 1) /
                                          POOL_BLOCK_ALIGN * POOL_BLOCK_ALIGN);

    // First fit, used whole: a block keeps its own size for ever.
    for (pool_block **pp = &free_list; *pp; pp = &(*pp)->next) {
        pool_block *b = *pp;
        if (b->size >= size) {
            *pp = b->next;
            b->mark = 0;
            b->next = nullptr;
            note_alloc(b->size);
            return reinterpret_cast<uint8_t *>(b) + POOL_HEADER;
        }
    }
    if (size > pool_size - pool_used) return nullptr;
    auto *b = reinterpret_cast<pool_block *>(pool + pool_used);
    pool_used += size;
    b->size = size;
    b->mark = 0;
    note_alloc(size);
    return reinterpret_cast<uint8_t *>(b) + POOL_HEADER;
}

void pool_free(void *p)
{
    pool_block *b = pool_block_of(p);
    uint32_t size = b->size;
    wipe_memory(b, size, 0xff);
    wipe_memory(b, size, 0xaa);
    wipe_memory(b, size, 0x55);
    wipe_memory(b, size, 0x00);
    b->size = size;
    b->mark = POOL_FREE_MARK;
    b->next = free_list;
    free_list = b;
    cur_blocks--;
    cur_alloced -= size;
}

void *pool_realloc(void *p, size_t n)
{
    pool_block *b = pool_block_of(p);
    size_t capacity = b->size - POOL_HEADER;
    if (n <= capacity) return p; // blocks never shrink
    void *q = pool_malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, capacity);
    std::memset(static_cast<uint8_t *>(q) + capacity, 0, n - capacity);
    pool_free(p);
    return q;
}

int in_pool(const void *p)
{
    return pool_okay && in_range(p, pool, pool_size);
}

int in_retired_pool(const void *p)
{
    return pool_retired && in_range(p, pool_map, pool_map_size);
}

} // namespace

void secmem_init(size_t n)
{
    if (!n) {
        secmem_disabled = 1;
        uid_t uid = getuid();
        if (uid != geteuid()) {
            if (setuid(uid) || getuid() != geteuid()) log_fatal("failed to drop setuid\n");
        }
        return;
    }
    if (n < POOL_MIN_SIZE) n = POOL_MIN_SIZE;
    if (pool_okay) {
        log_error("Oops, secure memory pool already initialized\n");
        return;
    }
    if (secmem_disabled) log_bug("secure memory is disabled");

    unsigned req = n > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(n);
    size_t mapsize = n > UINT32_MAX ? 0 : page_round(n);
    int locked = 0;
    if (pool_map && pool_map_size >= mapsize && mapsize) {
        locked = mlock(pool_map, pool_map_size) == 0;
    } else {
        if (pool_map) unmap_secure(pool_map, pool_map_size);
        pool_map = nullptr;
        pool_map_size = 0;
        pool_retired = 0;
        void *p = mapsize ? map_secure(mapsize, &locked) : nullptr;
        if (!p) log_fatal("can't allocate memory pool of %u bytes\n", req);
        pool_map = static_cast<uint8_t *>(p);
        pool_map_size = mapsize;
    }
    pool_retired = 0;
    pool = pool_map;
    pool_size = static_cast<unsigned>(n);
    pool_used = 0;
    free_list = nullptr;
    pool_okay = 1;
    if (!locked) log_info("Please note that you don't have secure memory on this system\n");
}

int secmem_get_flags()
{
    return (no_warning ? SECMEM_NO_WARNING : 0) | (suspend_warning ? SECMEM_WARNING_SUSPENDED : 0);
}

void secmem_set_flags(int flags)
{
    no_warning = (flags & SECMEM_NO_WARNING) ? 1 : 0;
    suspend_warning = (flags & SECMEM_WARNING_SUSPENDED) ? 1 : 0;
}

void *secmem_malloc(size_t n)
{
    if (pool_okay) return pool_malloc(n);
    return area_alloc(n);
}

void *secmem_realloc(void *p, size_t n)
{
    if (in_pool(p)) return pool_realloc(p, n);
    if (area_region *r = area_region_of(p)) return area_realloc(p, n, r);
    if (in_retired_pool(p)) {
        void *q = secmem_malloc(n);
        if (q) std::memset(q, 0, n); // the old block was wiped with the pool
        return q;
    }
    log_bug("secmem_realloc: %p is not secure memory\n", p);
}

void secmem_free(void *p)
{
    if (!p) return;
    if (in_pool(p)) {
        pool_free(p);
    } else if (area_region *r = area_region_of(p)) {
        area_free(p, r);
    } else if (!in_retired_pool(p)) {
        log_bug("secmem_free: %p is not secure memory\n", p);
    }
}

int m_is_secure(const void *p)
{
    return in_pool(p) || area_region_of(p) || in_retired_pool(p);
}

// Runs at exit and from the fatal-signal handler: only stores and memset,
// no allocation and no stdio.
void secmem_term()
{
    if (pool_okay) {
        wipe_memory(pool, pool_size, 0xff);
        wipe_memory(pool, pool_size, 0xaa);
        wipe_memory(pool, pool_size, 0x55);
        wipe_memory(pool, pool_size, 0x00);
        pool_retired = 1;
    }
    pool = nullptr;
    pool_okay = 0;
    pool_size = 0;
    pool_used = 0;
    free_list = nullptr;

    for (area_region *r = regions; r; r = r->next) {
        if (r->retired) continue;
        wipe_memory(reinterpret_cast<uint8_t *>(r) + AREA_REGION_HEADER,
                    r->used - AREA_REGION_HEADER, 0);
        r->retired = 1;
    }
    current_region = nullptr;
    for (auto &fl : area_free_lists)
        fl = nullptr;
}

void secmem_dump_stats()
{
    if (secmem_disabled) return;
    std::fprintf(stderr, "secmem usage: %u/%u bytes in %u/%u blocks of pool %lu/%lu\n", cur_alloced,
                 max_alloced, cur_blocks, max_blocks, static_cast<unsigned long>(pool_used),
                 static_cast<unsigned long>(pool_size));
}

int secmem_test_read(const void *p, void *out, size_t n)
{
    if (!n) return 0;
    const uint8_t *last = static_cast<const uint8_t *>(p) + (n - 1);
    const void *where[2] = {p, last};
    for (const void *q : where) {
        int inside = in_pool(q) || area_region_of(q) || in_retired_pool(q);
        if (!inside) return -1;
    }
    if (area_region_of(p) != area_region_of(last)) return -1;
    std::memcpy(out, p, n);
    return 0;
}

void secmem_test_reset()
{
    secmem_term();
    if (pool_map) unmap_secure(pool_map, pool_map_size);
    pool_map = nullptr;
    pool_map_size = 0;
    pool_retired = 0;
    cur_alloced = max_alloced = cur_blocks = max_blocks = 0;
    secmem_disabled = 0;
    no_warning = 0;
    suspend_warning = 0;
}
