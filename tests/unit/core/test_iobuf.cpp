/*
 * Checks how I/O buffers are sized, aligned, refused, padded and measured. The storage runs from
 * head to end, with the content between data and tail; the descriptor either sits directly at end
 * or in a block of its own. Heap statistics and heap_check show whether freeing gives everything
 * back.
 */
#include <gtest/gtest.h>
#include <cstring>
#include "core/iobuf.h"
#include "core/malloc.h"

using namespace tarn;

namespace {
uintptr_t addr(void* p) { return reinterpret_cast<uintptr_t>(p); }
bool descriptor_inline(io_buffer* b) { return b->end == b; }
} // namespace

TEST(IoBuffer, SizingAlignmentAndDescriptorPlacement) {
	// The descriptor goes inline when the length is at most the alignment minus 55. For {9, 55, 3}
	// the alignment becomes 64 and 9 <= 9 holds, so it is inline; 9 + 3 is padded to 16, which
	// leaves 16 - 3 = 13 bytes of storage.
	struct {
		size_t len, align, offset;
		bool raw;
		size_t storage, alignment;
		bool inline_desc;
	} cases[] = {
		{10, 0, 0, false, 128, 128, false},                                    // raised to 128; 128 > 128 - 55
		{64, 128, 0, true, 64, 128, true},                                     // 64 <= 73
		{1514, 0, 0, false, 1520, 2048, true},                                 // padded for the descriptor
		{2000, 0, 0, false, 2000, 2048, false},                                // 2000 > 1993
		{1993, 0, 0, false, 2000, 2048, true},  {9, 1, 0, true, 16, 64, true}, // any small alignment gives 64
		{9, 55, 3, true, 13, 64, true}, // len + offset padded to a multiple of 8
		{100, 4096, 20, true, 100, 4096, true}, {5000, 64, 0, true, 5000, 64, false},
	};
	size_t free_before = heap_statistics.free_bytes;
	for (auto& c : cases) {
		SCOPED_TRACE(c.len);
		io_buffer* b = c.raw ? alloc_iob_raw(c.len, c.align, c.offset) : alloc_iob(c.len);
		ASSERT_TRUE(b);
		EXPECT_EQ(b->head, b->data);
		EXPECT_EQ(b->data, b->tail);
		EXPECT_EQ(iob_tailroom(b), c.storage);
		EXPECT_EQ(addr(b->head) % c.alignment, c.offset);
		EXPECT_EQ(descriptor_inline(b), c.inline_desc);
		EXPECT_EQ(addr(b) % alignof(io_buffer), 0u);
		// An inline descriptor starts right behind the storage, so a tailroom that is too large
		// would overwrite it before free_iob needs it.
		memset(b->head, 0xa5, iob_tailroom(b)); // all of it is usable
		free_iob(b);
		EXPECT_EQ(heap_statistics.free_bytes, free_before);
	}
	EXPECT_EQ(heap_check(), 0);
}

TEST(IoBuffer, RefusesImpossibleRequests) {
	EXPECT_EQ(alloc_iob_raw(16, (SIZE_MAX >> 1) + 2, 0), nullptr); // alignment beyond 64 bits
	EXPECT_EQ(alloc_iob_raw(SIZE_MAX - 8, 64, 0), nullptr);
	EXPECT_EQ(alloc_iob(HEAP_SIZE), nullptr);
	free_iob(nullptr);
	EXPECT_EQ(heap_check(), 0);
}

TEST(IoBuffer, PadMovesContentDownAndZeroFills) {
	io_buffer* b = alloc_iob(128);
	ASSERT_TRUE(b);
	// Old bytes are made non-zero so that the zeros found later can only come from iob_pad.
	memset(b->head, 0xff, iob_tailroom(b));
	iob_reserve(b, 16);
	memcpy(iob_put(b, 20), "abcdefghijklmnopqrst", 20);
	iob_pad(b, 60);
	EXPECT_EQ(b->data, b->head);
	ASSERT_EQ(iob_len(b), 60u);
	EXPECT_EQ(memcmp(b->data, "abcdefghijklmnopqrst", 20), 0);
	for (int i = 20; i < 60; i++)
		EXPECT_EQ(static_cast<char*>(b->data)[i], 0) << i;
	// Already long enough: only moved.
	iob_pull(b, 10);
	// 50 bytes remain after the pull, and asking for 20 must not shorten them.
	iob_pad(b, 20);
	EXPECT_EQ(iob_len(b), 50u);
	EXPECT_EQ(memcmp(b->data, "klmnopqrst", 10), 0);
	free_iob(b);
}

TEST(IoBuffer, HeadroomCheckAndAccessors) {
	io_buffer* b = alloc_iob(256);
	ASSERT_TRUE(b);
	iob_reserve(b, 40);
	EXPECT_EQ(iob_ensure_headroom(b, 40), 0);
	EXPECT_EQ(iob_ensure_headroom(b, 41), -0x2a042089);
	void* payload = iob_put(b, 100);
	EXPECT_EQ(payload, b->data);
	void* hdr = iob_push(b, 14);
	EXPECT_EQ(iob_headroom(b), 26u);
	EXPECT_EQ(iob_len(b), 114u);
	EXPECT_EQ(iob_pull(b, 14), payload);
	(void)hdr;
	iob_unput(b, 50);
	EXPECT_EQ(iob_len(b), 50u);
	// The reserved 40 bytes count as used even though the push and pull left them empty, so 166
	// remain.
	EXPECT_EQ(iob_tailroom(b), 256u - 40 - 50);
	free_iob(b);
	EXPECT_EQ(heap_check(), 0);
}
