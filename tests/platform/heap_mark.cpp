// Heap marks (see heap_mark.h).
#include "tests/platform/heap_mark.h"
#include <algorithm>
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

} // namespace tarn::test
