// First-fit heap over an address-ordered free list of 32-byte granules.
//
// Every free block starts on a granule and spans whole granules. A caller's offset
// that is not a multiple of 32 is met by starting the block on the granule below the
// requested address and widening it by the difference; free_memblock finds that
// granule again from the address, so every byte stays accounted for.
#include "core/malloc.h"
#include "core/init.h"
#include "core/list.h"
#include "libc/string.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARN_ASAN 1
#endif
#endif

#if TARN_ASAN
extern "C" void __asan_poison_memory_region(void const volatile* addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, size_t size);
#endif

namespace tarn {

namespace {

struct heap_block {
	size_t size;
	list_head list;
};

// The sanitizer build keeps free memory poisoned, so a use after free or an overrun
// into a neighbouring block is caught as it happens.
inline void poison(void* p, size_t n) {
#if TARN_ASAN
	__asan_poison_memory_region(p, n);
#else
	(void)p, (void)n;
#endif
}
inline void unpoison(void* p, size_t n) {
#if TARN_ASAN
	__asan_unpoison_memory_region(p, n);
#else
	(void)p, (void)n;
#endif
}

list_head free_blocks = LIST_HEAD_INIT(free_blocks);
size_t total_added;
alignas(4096) char heap_area[HEAP_SIZE];

// The areas the heap was given, so heap_in_use can tell heap memory from any other.
struct heap_region {
	const char* start;
	size_t len;
};
constexpr unsigned HEAP_REGIONS_MAX = 8;
heap_region regions[HEAP_REGIONS_MAX];
unsigned region_count;

constexpr size_t granule_mask = HEAP_GRANULE - 1;

inline char* addr(heap_block* b) { return reinterpret_cast<char*>(b); }
inline char* block_end(heap_block* b) { return addr(b) + b->size; }

heap_block* make_free(char* at, size_t size) {
	unpoison(at, sizeof(heap_block));
	auto* b = reinterpret_cast<heap_block*>(at);
	b->size = size;
	return b;
}

// A free block whose header has become interior to a merged block.
void retire_header(heap_block* b) { poison(b, sizeof(heap_block)); }

} // namespace

heap_stats heap_statistics;

TARN_TABLE_DEFINE(cache_discarders);

void heap_add_region(void* start, size_t len) {
	len &= ~granule_mask;
	if (!len)
		return;
	unpoison(start, len);
	free_memblock(start, len);
	if (region_count < HEAP_REGIONS_MAX)
		regions[region_count++] = {static_cast<const char*>(start), len};
	// Adding memory is not freeing: it raises free bytes without lowering used bytes.
	heap_statistics.used_bytes += len;
	total_added += len;
}

void heap_init() {
	INIT_LIST_HEAD(&free_blocks);
	heap_statistics = {};
	total_added = 0;
	region_count = 0;
	heap_add_region(heap_area, sizeof(heap_area));
}

INIT_FN(INIT_ORDER_HEAP) heap_init_fn = {heap_init};

void* alloc_memblock(size_t size, size_t align, size_t offset) {
	if (size == 0)
		return nullptr;
	size_t sub = offset & granule_mask;
	size_t goffset = offset - sub;
	if (size > SIZE_MAX - sub - granule_mask)
		return nullptr;
	size_t len = (size + sub + granule_mask) & ~granule_mask;
	uintptr_t mask = (align ? align - 1 : 0) | granule_mask;

	for (;;) {
		list_for_each_entry(b, &free_blocks, heap_block, list) {
			size_t pre = (goffset - reinterpret_cast<uintptr_t>(b)) & mask;
			if (b->size < pre || b->size - pre < len)
				continue;
			char* start = addr(b) + pre;
			size_t rest = b->size - pre - len;
			if (rest) {
				heap_block* r = make_free(start + len, rest);
				list_insert_after(&r->list, &b->list);
			}
			if (pre) {
				b->size = pre;
			} else {
				list_del(&b->list);
			}
			heap_statistics.free_bytes -= len;
			heap_statistics.used_bytes += len;
			if (heap_statistics.used_bytes > heap_statistics.max_used_bytes)
				heap_statistics.max_used_bytes = heap_statistics.used_bytes;
			char* result = start + sub;
			poison(start, len);
			unpoison(result, size);
			return result;
		}
		if (!discard_cache())
			return nullptr;
	}
}

void free_memblock(void* block, size_t size) {
	if (!block)
		return;
	char* p = static_cast<char*>(block);
	if (!size)
		return; // nothing was allocated for it
	size_t sub = reinterpret_cast<uintptr_t>(p) & granule_mask;
	char* start = p - sub;
	size_t len = (size + sub + granule_mask) & ~granule_mask;
	poison(start, len);

	// The first free block at or after the freed one; the one before may touch it.
	list_head* stop = &free_blocks;
	list_for_each_entry(b, &free_blocks, heap_block, list) {
		if (addr(b) >= start) {
			stop = &b->list;
			break;
		}
	}
	heap_block* merged;
	list_head* before = stop->prev;
	heap_block* prev = before == &free_blocks ? nullptr : list_entry(before, heap_block, list);
	if (prev && block_end(prev) == start) {
		prev->size += len;
		merged = prev;
	} else {
		merged = make_free(start, len);
		list_insert_before(&merged->list, stop);
	}
	if (stop != &free_blocks) {
		heap_block* next = list_entry(stop, heap_block, list);
		if (block_end(merged) == addr(next)) {
			merged->size += next->size;
			list_del(&next->list);
			retire_header(next);
		}
	}
	heap_statistics.free_bytes += len;
	heap_statistics.used_bytes -= len;
}

void* realloc(void* old, size_t new_size) {
	void* fresh = NOWHERE;
	if (new_size) {
		if (new_size > SIZE_MAX - sizeof(uint64_t))
			return nullptr;
		size_t total = new_size + sizeof(uint64_t);
		auto* word = static_cast<uint64_t*>(alloc_memblock(total, 1, 0));
		if (!word)
			return nullptr;
		*word = total;
		fresh = word + 1;
	}
	if (old && old != NOWHERE) {
		uint64_t* word = static_cast<uint64_t*>(old) - 1;
		size_t old_total = static_cast<size_t>(*word);
		if (new_size) {
			size_t keep = old_total - sizeof(uint64_t);
			memcpy(fresh, old, keep < new_size ? keep : new_size);
		}
		free_memblock(word, old_total);
	}
	return fresh;
}

void* malloc(size_t size) { return realloc(nullptr, size); }

void free(void* ptr) { realloc(ptr, 0); }

void* zalloc(size_t size) {
	void* p = malloc(size);
	if (p && p != NOWHERE)
		memset(p, 0, size);
	return p;
}

int heap_check() {
	size_t free_sum = 0;
	char* last_end = nullptr;
	list_for_each_entry(b, &free_blocks, heap_block, list) {
		if (reinterpret_cast<uintptr_t>(b) & granule_mask)
			return -1;
		if (!b->size || (b->size & granule_mask))
			return -2;
		if (last_end && addr(b) <= last_end)
			return -3; // out of order, overlapping or touching (unmerged)
		last_end = block_end(b);
		free_sum += b->size;
	}
	if (free_sum != heap_statistics.free_bytes)
		return -4;
	if (heap_statistics.free_bytes + heap_statistics.used_bytes != total_added)
		return -5;
	return 0;
}

bool heap_in_use(const void* p, size_t len) {
	auto* start = static_cast<const char*>(p);
	bool inside = false;
	for (unsigned i = 0; i < region_count && !inside; i++) {
		const heap_region& r = regions[i];
		inside = start >= r.start && len <= r.len && size_t(start - r.start) <= r.len - len;
	}
	if (!inside)
		return false;
	list_for_each_entry(b, &free_blocks, heap_block, list) {
		if (addr(b) < start + len && start < block_end(b))
			return false;
	}
	return true;
}

void heap_walk_free(void (*fn)(void* ctx, void* start, size_t len), void* ctx) {
	list_for_each_entry(b, &free_blocks, heap_block, list)
		fn(ctx, b, b->size);
}

size_t discard_cache() {
	for (auto& d : TARN_TABLE(cache_discarders)) {
		if (size_t n = d.discard())
			return n;
	}
	return 0;
}

void discard_all_cache() {
	while (discard_cache()) {
	}
}

// Every cache is emptied when Tarn shuts down.
static void heap_shutdown(int) { discard_all_cache(); }
STARTUP_ENTRY(STARTUP_ORDER_HEAP) heap_startup = {"heap", nullptr, heap_shutdown};

} // namespace tarn
