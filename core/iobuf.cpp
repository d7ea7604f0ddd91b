// I/O buffers from the heap, aligned for hardware; small ones keep their descriptor in
// the same heap block, right after the storage.
#include "core/iobuf.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "libc/string.h"

namespace tarn {

namespace {
constexpr int ENOBUFS_HEADROOM = make_error(ENOBUFS, error_object(core_object::iobuf));
static_assert(ENOBUFS_HEADROOM == -0x2a042089);

constexpr size_t min_align = 64;
// Storage, up to 7 bytes of fill and the descriptor fit in one aligned block.
constexpr size_t inline_overhead = sizeof(io_buffer) + 7;
static_assert(inline_overhead == 55);
} // namespace

io_buffer* alloc_iob_raw(size_t len, size_t align, size_t offset) {
	if (align > (SIZE_MAX >> 1) + 1)
		return nullptr;
	size_t alignment = min_align;
	while (alignment < align)
		alignment <<= 1;

	if (len <= alignment - inline_overhead) {
		len += -(len + offset) & 7; // so the descriptor that follows is 8-aligned
		void* block = alloc_memblock(len + sizeof(io_buffer), alignment, offset);
		if (!block)
			return nullptr;
		auto* iobuf = reinterpret_cast<io_buffer*>(static_cast<char*>(block) + len);
		iobuf->head = iobuf->data = iobuf->tail = block;
		iobuf->end = iobuf;
		return iobuf;
	}

	void* storage = alloc_memblock(len, alignment, offset);
	if (!storage)
		return nullptr;
	auto* iobuf = static_cast<io_buffer*>(malloc(sizeof(io_buffer)));
	if (!iobuf) {
		free_memblock(storage, len);
		return nullptr;
	}
	iobuf->head = iobuf->data = iobuf->tail = storage;
	iobuf->end = static_cast<char*>(storage) + len;
	return iobuf;
}

io_buffer* alloc_iob(size_t len) {
	if (len < 128)
		len = 128;
	return alloc_iob_raw(len, len, 0);
}

void free_iob(io_buffer* iobuf) {
	if (!iobuf)
		return;
	size_t len = static_cast<size_t>(iob_c(iobuf->end) - iob_c(iobuf->head));
	if (iobuf->end == iobuf) {
		free_memblock(iobuf->head, len + sizeof(io_buffer));
	} else {
		free_memblock(iobuf->head, len);
		free(iobuf);
	}
}

void iob_pad(io_buffer* iobuf, size_t min_len) {
	size_t len = iob_len(iobuf);
	memmove(iobuf->head, iobuf->data, len);
	iobuf->data = iobuf->head;
	iobuf->tail = iob_c(iobuf->head) + len;
	if (len < min_len)
		memset(iob_put(iobuf, min_len - len), 0, min_len - len);
}

int iob_ensure_headroom(io_buffer* iobuf, size_t len) { return iob_headroom(iobuf) >= len ? 0 : ENOBUFS_HEADROOM; }

} // namespace tarn
