/*
 * Runs the allocator inside a 64 KiB area whose address is known, so that tests can predict the
 * exact pointer and free byte count of a request. Before each test the rest of the heap is taken
 * and recorded in `filler`, which leaves the area as the only free memory. Afterwards the area
 * must be obtainable as one block again, which exposes leaks and missed merges, and the filler
 * goes back. Two discarders holding one cached block each stand by for failed requests, and log
 * their calls so that tests can check who was asked and when.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "core/malloc.h"

using namespace tarn;

namespace {

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Memory the discarders below hand back when the heap runs out.
struct cached_block {
	void* p = nullptr;
	size_t size = 0;
};
// Both stay empty except in the two discarder tests. The filling loop in SetUp ends on failed
// requests, which ask the discarders, so a block left here would be freed at that point.
cached_block small_cache, large_cache;
std::string discard_log;

// Logs the name before looking at the cache, so the log also shows discarders that were asked in
// vain. The result is 1 when a block was freed and 0 when there was nothing to give.
size_t give_back(cached_block& c, const char* who) {
	discard_log += who;
	if (!c.p)
		return 0;
	free_memblock(c.p, c.size);
	// Without this a second call would free the same block again and report another success.
	c.p = nullptr;
	return 1;
}
size_t discard_small() { return give_back(small_cache, "s"); }
size_t discard_large() { return give_back(large_cache, "l"); }
// The table order decides who is asked first: "98" comes before "99", so the small cache goes
// before the large one.
CACHE_DISCARDER("98") small_discarder = {discard_small};
CACHE_DISCARDER("99") large_discarder = {discard_large};

// Tests run in a private region with a known address: everything else in the heap is
// taken before the test and given back after it.
constexpr size_t AREA = 64 * 1024;
// Page alignment of the storage puts `area` on a 4096 boundary too, since the guard before it is
// exactly one page.
alignas(4096) char area_storage[4096 + AREA + 4096];
char* const area = area_storage + 4096; // kept apart from other memory by unused guards
bool area_added;

class Heap : public testing::Test {
protected:
	std::vector<std::pair<void*, size_t>> filler;

	static bool in_area(void* p) { return addr(p) >= addr(area) && addr(p) < addr(area) + AREA; }

	void SetUp() override {
		discard_log.clear();
		// Takes blocks of one size until none is left, then halves the size, down to a single
		// granule. Ending there ensures that not even the smallest hole remains.
		for (size_t size = HEAP_SIZE; size >= HEAP_GRANULE; size /= 2) {
			while (void* p = alloc_memblock(size, 1, 0))
				filler.push_back({p, size});
		}
		ASSERT_EQ(heap_statistics.free_bytes, 0u);
		// The region joins the heap once per test binary. In the first test it arrives free, after
		// the filling; in later tests the loop above has already taken it, and the code below
		// gives it back.
		if (!area_added) {
			heap_add_region(area, AREA);
			area_added = true;
		}
		// Moves the blocks that lie in the area to the end of `filler`. They are freed and then
		// erased, as TearDown would otherwise free them a second time.
		auto mine =
			std::stable_partition(filler.begin(), filler.end(), [](auto& f) { return !in_area(f.first); });
		for (auto i = mine; i != filler.end(); ++i)
			free_memblock(i->first, i->second);
		filler.erase(mine, filler.end());
		ASSERT_EQ(heap_statistics.free_bytes, AREA);
		ASSERT_EQ(heap_check(), 0);
	}

	void TearDown() override {
		// Each test gives back all it took, in one piece again.
		EXPECT_EQ(heap_statistics.free_bytes, AREA);
		EXPECT_EQ(heap_check(), 0);
		// The byte count alone could be right with the area still in pieces; a request for all of
		// it succeeds only if the free blocks have merged.
		void* whole = alloc_memblock(AREA, 1, 0);
		EXPECT_EQ(whole, area);
		free_memblock(whole, AREA);
		for (auto& f : filler)
			free_memblock(f.first, f.second);
		EXPECT_EQ(heap_check(), 0);
	}
};

} // namespace

TEST_F(Heap, FirstFitTakesTheLowestHoleThatFits) {
	char* a = static_cast<char*>(alloc_memblock(64, 1, 0));
	char* b = static_cast<char*>(alloc_memblock(40, 1, 0)); // rounded up to 64
	char* c = static_cast<char*>(alloc_memblock(64, 1, 0));
	char* d = static_cast<char*>(alloc_memblock(64, 1, 0));
	EXPECT_EQ(a, area);
	EXPECT_EQ(b, area + 64);
	EXPECT_EQ(c, area + 128);
	EXPECT_EQ(d, area + 192);
	free_memblock(a, 64);
	free_memblock(c, 64);
	EXPECT_EQ(heap_check(), 0);
	// The holes at 0 and 128 are 64 bytes each, so 96 bytes go behind `d`, at 256.
	EXPECT_EQ(alloc_memblock(96, 1, 0), area + 256); // neither hole is big enough
	EXPECT_EQ(alloc_memblock(32, 1, 0), area);       // the lowest hole
	// The 32-byte request before this left only 32 bytes of the first hole, too few for 64, so the
	// second hole is used. The next 32 bytes then fill the rest of the first.
	EXPECT_EQ(alloc_memblock(64, 1, 0), area + 128);
	EXPECT_EQ(alloc_memblock(32, 1, 0), area + 32);
	// In use are 32 + 32 in the first hole, 64 each for `b`, `c` and `d`, and 96 at the end: 352.
	EXPECT_EQ(heap_statistics.free_bytes, AREA - 352);
	free_memblock(area, 32);
	free_memblock(area + 32, 32);
	// Passing the requested 40 is enough, because freeing rounds the size the same way as
	// allocating did.
	free_memblock(b, 40);
	free_memblock(c, 64);
	free_memblock(d, 64);
	free_memblock(area + 256, 96);
	EXPECT_EQ(alloc_memblock(0, 1, 0), nullptr);
	// Rounding this size up to a granule would wrap round to 0, so the allocator has to refuse it
	// instead of returning a tiny block.
	EXPECT_EQ(alloc_memblock(SIZE_MAX - 8, 1, 0), nullptr);
	free_memblock(nullptr, 64);
}

TEST_F(Heap, InUseIsWhatWasHandedOutAndNotTakenBack) {
	auto* a = static_cast<char*>(alloc_memblock(100, 1, 0));
	auto* b = static_cast<char*>(alloc_memblock(64, 1, 0));
	ASSERT_EQ(b, a + 128);
	EXPECT_TRUE(heap_in_use(a, 100));
	// 100 bytes occupy 128, so the range runs from 99 to 160 and ends 32 bytes into `b`. The
	// padding behind `a` counts as in use.
	EXPECT_TRUE(heap_in_use(a + 99, 61)); // across both blocks
	EXPECT_FALSE(heap_in_use(b, 65));     // into the free rest of the area
	free_memblock(a, 100);
	EXPECT_FALSE(heap_in_use(a + 50, 1));
	EXPECT_FALSE(heap_in_use(b - 1, 2));
	EXPECT_TRUE(heap_in_use(b, 64));
	EXPECT_FALSE(heap_in_use(area_storage, 16)); // never given to the heap
	free_memblock(b, 64);
}

TEST_F(Heap, AlignmentAndOffsets) {
	// `used` is the offset within the granule plus the size, rounded up to 32. For {8, 256, 255}
	// the block starts 31 bytes into a granule, and 31 + 8 = 39 takes 64. Alignment gaps are not
	// charged: they stay free.
	struct {
		size_t size, align, offset, used;
	} cases[] = {
		{100, 4096, 0, 128}, {100, 4096, 8, 128}, {1, 1, 0, 32},         {33, 32, 0, 64}, {64, 64, 16, 96},
		{30, 128, 40, 64},   {8, 256, 255, 64},   {200, 2048, 100, 224}, {32, 0, 0, 32},  {10, 16, 4, 32},
	};
	char* pin = static_cast<char*>(alloc_memblock(32, 1, 0)); // puts the area off alignment
	for (auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << "/" << c.align << "/" << c.offset);
		size_t before = heap_statistics.free_bytes;
		char* p = static_cast<char*>(alloc_memblock(c.size, c.align, c.offset));
		ASSERT_TRUE(p);
		// Alignments below a granule, including 0, still give granule alignment, so the offset is
		// compared modulo 32 for them.
		size_t modulus = std::max<size_t>(c.align, HEAP_GRANULE);
		EXPECT_EQ(addr(p) % modulus, c.offset % modulus);
		EXPECT_EQ(before - heap_statistics.free_bytes, c.used);
		memset(p, 0x5a, c.size);
		EXPECT_EQ(heap_check(), 0);
		free_memblock(p, c.size);
		EXPECT_EQ(heap_statistics.free_bytes, before);
		EXPECT_EQ(heap_check(), 0);
	}
	free_memblock(pin, 32);
}

TEST_F(Heap, AdjacentBlocksMergeWhateverTheOrder) {
	// Must start sorted, since next_permutation stops after the last order; this way all six are
	// tried.
	int order[] = {0, 1, 2};
	do {
		void* blocks[3];
		for (auto& b : blocks)
			b = alloc_memblock(96, 1, 0);
		for (int i : order) {
			free_memblock(blocks[i], 96);
			EXPECT_EQ(heap_check(), 0);
		}
		// One free block again: the whole area can be had in one piece.
		void* whole = alloc_memblock(AREA, 1, 0);
		EXPECT_EQ(whole, area);
		free_memblock(whole, AREA);
	} while (std::next_permutation(order, order + 3));
}

TEST_F(Heap, MixedSequenceKeepsEveryByteAccountedFor) {
	struct live {
		char* p;
		size_t size;
		bool with_word; // from malloc
		unsigned char fill;
	};
	std::vector<live> blocks;
	// A fixed seed makes each run the same, so a failing step number can be reproduced.
	uint32_t seed = 12345;
	auto next = [&](uint32_t n) {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) % n;
	};
	// An ASSERT in here leaves only the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
	// stop the test as well.
	auto check_and_drop = [&](size_t i) {
		live& l = blocks[i];
		for (size_t k = 0; k < l.size; k++)
			ASSERT_EQ(static_cast<unsigned char>(l.p[k]), l.fill) << "block overwritten";
		if (l.with_word)
			tarn::free(l.p);
		else
			free_memblock(l.p, l.size);
		blocks.erase(blocks.begin() + static_cast<long>(i));
	};
	for (int step = 0; step < 3000; step++) {
		// About two steps in five drop a block and the others allocate, so the number of live
		// blocks tends to grow until requests fail. A null result is therefore accepted below and
		// simply not recorded.
		if (!blocks.empty() && next(5) < 2) {
			ASSERT_NO_FATAL_FAILURE(check_and_drop(next(static_cast<uint32_t>(blocks.size()))));
		} else {
			size_t size = 1 + next(700);
			live l{nullptr, size, false, static_cast<unsigned char>(step)};
			switch (next(3)) {
			case 0:
				l.p = static_cast<char*>(tarn::malloc(size));
				l.with_word = true;
				break;
			case 1: {
				// Alignments run from 1 to 512, and offsets may exceed the alignment by up to 63,
				// so reduction of large offsets is covered too.
				size_t align = size_t(1) << next(10);
				l.p = static_cast<char*>(
					alloc_memblock(size, align, next(static_cast<uint32_t>(align) + 64)));
				break;
			}
			default:
				l.p = static_cast<char*>(alloc_memblock(size, 1, 0));
			}
			if (l.p) {
				memset(l.p, l.fill, size);
				blocks.push_back(l);
			}
		}
		ASSERT_EQ(heap_check(), 0) << "after step " << step;
	}
	while (!blocks.empty())
		ASSERT_NO_FATAL_FAILURE(check_and_drop(blocks.size() - 1));
}

TEST_F(Heap, HighWaterMarkFollowsUsedBytes) {
	heap_statistics.max_used_bytes = heap_statistics.used_bytes; // the filled heap is the base
	size_t base = heap_statistics.used_bytes;
	void* a = alloc_memblock(4096, 1, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(heap_statistics.max_used_bytes, base + 4096);
	free_memblock(a, 4096);
	void* b = alloc_memblock(64, 1, 0);
	EXPECT_EQ(heap_statistics.max_used_bytes, base + 4096) << "a smaller peak leaves the mark";
	free_memblock(b, 64);
}

TEST_F(Heap, MallocSizeWordAndRealloc) {
	EXPECT_EQ(tarn::malloc(0), NOWHERE);
	tarn::free(NOWHERE);
	tarn::free(nullptr);
	EXPECT_EQ(tarn::realloc(nullptr, 0), NOWHERE);

	char* p = static_cast<char*>(tarn::malloc(50));
	ASSERT_TRUE(p);
	// Blocks from malloc start 8 bytes past a granule boundary, unlike those from alloc_memblock,
	// so the two kinds must go back through their own free functions.
	EXPECT_EQ(addr(p) % 32, 8u);
	memcpy(p, "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCD", 50);
	char* q = static_cast<char*>(tarn::realloc(p, 10));
	ASSERT_TRUE(q);
	EXPECT_EQ(memcmp(q, "0123456789", 10), 0);
	char* r = static_cast<char*>(tarn::realloc(q, 5000));
	ASSERT_TRUE(r);
	EXPECT_EQ(memcmp(r, "0123456789", 10), 0);
	// A request that cannot be met leaves the old block as it was.
	EXPECT_EQ(tarn::realloc(r, AREA), nullptr);
	// Adding 8 bytes to this size would wrap to 3; the request must fail, not shrink the block.
	EXPECT_EQ(tarn::realloc(r, SIZE_MAX - 4), nullptr);
	EXPECT_EQ(memcmp(r, "0123456789", 10), 0);
	EXPECT_EQ(tarn::realloc(r, 0), NOWHERE); // frees

	// Dirties memory first. The freed block is the lowest hole again, so zalloc gets these same
	// bytes and has to clear them itself.
	auto* z = static_cast<unsigned char*>(tarn::malloc(100));
	memset(z, 0xee, 100);
	tarn::free(z);
	z = static_cast<unsigned char*>(tarn::zalloc(100));
	ASSERT_TRUE(z);
	EXPECT_TRUE(std::all_of(z, z + 100, [](unsigned char c) { return c == 0; }));
	tarn::free(z);
	EXPECT_EQ(tarn::zalloc(0), NOWHERE);
}

TEST_F(Heap, ExhaustionAsksTheDiscardersOneSuccessAtATime) {
	// Fill the area except for what the two caches hold.
	large_cache = {alloc_memblock(8192, 1, 0), 8192};
	small_cache = {alloc_memblock(1024, 1, 0), 1024};
	void* rest = alloc_memblock(AREA - 8192 - 1024, 1, 0);
	ASSERT_TRUE(large_cache.p && small_cache.p && rest);
	EXPECT_EQ(heap_statistics.free_bytes, 0u);

	// The small cache's memory is not enough; on the next attempt the small discarder
	// has nothing left and the large one is asked.
	discard_log.clear();
	// The first attempt fails and "s" frees 1024 bytes, still too few. The second failure asks "s"
	// again in vain, then "l", which frees 8192. The third attempt succeeds at the start of the
	// area, where the large cache was.
	void* big = alloc_memblock(4096, 1, 0);
	EXPECT_EQ(big, area);
	EXPECT_EQ(discard_log, "ssl");
	EXPECT_EQ(small_cache.p, nullptr);
	EXPECT_EQ(large_cache.p, nullptr);

	// With nothing left to discard, the request fails.
	discard_log.clear();
	// After `big`, 4096 bytes of the large cache and the adjoining 1024 of the small one are free:
	// 5120, less than requested. Each discarder is asked once, and no success means no further
	// attempt.
	EXPECT_EQ(alloc_memblock(8192, 1, 0), nullptr);
	EXPECT_EQ(discard_log, "sl");
	EXPECT_EQ(alloc_memblock(HEAP_SIZE + 32, 1, 0), nullptr);

	// The cached blocks are not freed here, as the discarders have already returned them.
	free_memblock(big, 4096);
	free_memblock(rest, AREA - 8192 - 1024);
}

TEST_F(Heap, DiscardAllEmptiesEveryCache) {
	small_cache = {alloc_memblock(64, 1, 0), 64};
	large_cache = {alloc_memblock(64, 1, 0), 64};
	discard_log.clear();
	discard_all_cache();
	EXPECT_EQ(small_cache.p, nullptr);
	EXPECT_EQ(large_cache.p, nullptr);
	EXPECT_EQ(discard_cache(), 0u);
}
