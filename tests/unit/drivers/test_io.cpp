// Device-visible memory below an address limit, over the heap.
#include <gtest/gtest.h>
#include "tests/platform/io_model.h"
#include "core/malloc.h"
#include "drivers/io.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint64_t GIB = uint64_t(1) << 30;

// Nothing handed out lies above the limit, and a refusal leaves the heap as it was.
TEST(dma_alloc, gives_only_memory_below_the_limit) {
	dma_heap_below(GIB);
	// The lowest free heap memory, wherever the binary put the heap: a block twice the
	// room between it and a limit can only lie above that limit.
	void* lowest = dma_alloc(64, 16, ~uint64_t(0));
	ASSERT_NE(lowest, nullptr);
	uint64_t low = virt_to_bus(lowest);
	free_memblock(lowest, 64);
	struct {
		const char* what;
		size_t size, align;
		uint64_t limit;
		bool granted;
	} cases[] = {
		{"below 1 GiB", 64, 4096, GIB, true},
		{"no heap memory lies this low", 64, 16, 0x10000, false},
		{"larger than the limit itself", 0x2000, 16, 0x1000, false},
		{"room only above the limit", 128 << 10, 16, low + (64 << 10), false},
	};
	for (auto& c : cases) {
		size_t free_before = heap_statistics.free_bytes;
		void* block = dma_alloc(c.size, c.align, c.limit);
		EXPECT_EQ(block != nullptr, c.granted) << c.what;
		if (block) {
			EXPECT_LE(virt_to_bus(block) + c.size, c.limit) << c.what;
			EXPECT_EQ(virt_to_bus(block) % c.align, 0u) << c.what;
			free_memblock(block, c.size);
		}
		EXPECT_EQ(heap_statistics.free_bytes, free_before) << c.what;
		EXPECT_EQ(heap_check(), 0) << c.what;
	}
}

} // namespace
