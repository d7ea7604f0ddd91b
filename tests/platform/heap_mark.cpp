// Heap marks (see heap_mark.h).
#include "tests/platform/heap_mark.h"
#include <stdint.h>
#include <algorithm>
#include "core/iobuf.h"
#include "core/malloc.h"

namespace tarn::test {

heap_mark heap_mark_now() {
	heap_mark mark;
	heap_walk_free(
		[](void* ctx, void* start, size_t len) {
			static_cast<heap_mark*>(ctx)->free.emplace_back(static_cast<char*>(start), len);
		},
		&mark);
	return mark;
}

size_t heap_give_back_since(const heap_mark& mark) {
	heap_mark now = heap_mark_now();
	std::vector<std::pair<char*, size_t>> held;
	size_t j = 0;
	for (auto [start, len] : mark.free) {
		char* at = start;
		char* end = start + len;
		// Walk the blocks free now that overlap this one; what lies between them is held.
		while (j < now.free.size() && now.free[j].first + now.free[j].second <= at)
			j++;
		for (size_t k = j; at < end; k++) {
			char* next = k < now.free.size() ? std::min(now.free[k].first, end) : end;
			if (next > at)
				held.emplace_back(at, size_t(next - at));
			if (k >= now.free.size())
				break;
			at = std::max(at, now.free[k].first + now.free[k].second);
		}
	}
	size_t freed = 0;
	for (auto [start, len] : held) {
		free_memblock(start, len);
		freed += len;
	}
	return freed;
}

// Taken and given back at once; with no room left the cost is beyond any heap, so a bound
// built on it fails.
template <typename Take, typename Give> static size_t heap_cost(Take take, Give give) {
	size_t before = heap_statistics.used_bytes;
	auto* taken = take();
	if (!taken)
		return SIZE_MAX / 4;
	size_t cost = heap_statistics.used_bytes - before;
	give(taken);
	return cost;
}

size_t heap_cost_of_block(size_t size) {
	return heap_cost([&] { return alloc_memblock(size, 1, 0); }, [&](void* block) { free_memblock(block, size); });
}

size_t heap_cost_of_iob(size_t len) {
	return heap_cost([&] { return alloc_iob(len); }, [](io_buffer* iobuf) { free_iob(iobuf); });
}

} // namespace tarn::test
