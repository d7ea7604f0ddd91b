// Device-visible memory below an address limit.
#include "drivers/io.h"
#include "core/malloc.h"

namespace tarn {

void* dma_alloc(size_t size, size_t align, uint64_t limit) {
	void* block = alloc_memblock(size, align, 0);
	if (!block)
		return nullptr;
	// The heap is first fit over address order: a block that ends beyond the limit
	// means no lower one had room.
	uint64_t bus = virt_to_bus(block);
	if (size <= limit && bus <= limit - size)
		return block;
	free_memblock(block, size);
	return nullptr;
}

} // namespace tarn
