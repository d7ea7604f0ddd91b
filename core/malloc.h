#pragma once
// The heap: one fixed 512 KiB area of 32-byte granules for records and small buffers.
// Large or device-visible areas come from user_realloc, never from here.
#include "core/cache_discarder_order.h"
#include "core/tables.h"
#include "support/types.h"

namespace tarn {

constexpr size_t HEAP_SIZE = 512 * 1024;
constexpr size_t HEAP_GRANULE = 32;

// Returned for allocations of size 0; distinct from null, and freeing it does nothing.
inline void* const NOWHERE = reinterpret_cast<void*>(~uintptr_t(0));

void heap_init();
void heap_add_region(void* start, size_t len);

// A block of `size` bytes (rounded up to 32) whose address is `offset` modulo
// max(align, 32). No header: give the same size back to free_memblock.
void* alloc_memblock(size_t size, size_t align, size_t offset);
void free_memblock(void* block, size_t size);

void* realloc(void* ptr, size_t size);
void* malloc(size_t size);
void* zalloc(size_t size);
void free(void* ptr);

// Heap copies of text (core/malloc_text.cpp): a string, or at most `max` characters of
// it, null when out of memory; and formatting into a new heap string, which returns its
// length or a negative error.
char* strdup(const char* s);
char* strndup(const char* s, size_t max);
int vasprintf(char** strp, const char* fmt, va_list args);
int asprintf(char** strp, const char* fmt, ...) TARN_PRINTF(2, 3);

struct heap_stats {
	size_t free_bytes;
	size_t used_bytes;
	size_t max_used_bytes;
};
extern heap_stats heap_statistics;

// Checks the free list: ascending, granule-aligned, never touching, and free plus used
// equal to what was added. Returns 0 when consistent (used by tests).
int heap_check();

// Whether [p, p + len) lies inside memory given to the heap and overlaps no free block:
// memory the heap handed out and has not taken back. Tests check device accesses with it.
bool heap_in_use(const void* p, size_t len);

// Calls `fn` with each free block, lowest address first (used by tests).
void heap_walk_free(void (*fn)(void* ctx, void* start, size_t len), void* ctx);

// Cache discarders: each frees cached memory and returns nonzero when it freed some.
struct cache_discarder {
	size_t (*discard)();
};
TARN_TABLE_DECLARE(cache_discarder, cache_discarders);
#define CACHE_DISCARDER(order) TARN_TABLE_ENTRY(cache_discarders, order)

size_t discard_cache();
void discard_all_cache();

} // namespace tarn
