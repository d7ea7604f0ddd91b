#pragma once
// The heap's free blocks at one moment. A test whose device keeps memory for good (a
// queue that never stopped, firmware that never answered) gives that memory back once
// the device is gone, so the tests after it find the heap as this one found it: all in
// one process, they would otherwise inherit the loss.
#include <cstddef>
#include <utility>
#include <vector>

namespace tarn::test {

struct heap_mark {
	std::vector<std::pair<char*, size_t>> free; // ascending
};

heap_mark heap_mark_now();
// Frees every piece that was free at `mark` and is held now; returns the bytes freed.
// Only for memory nothing refers to any more.
size_t heap_give_back_since(const heap_mark& mark);

// What the heap counts as used for one block of `size` bytes (alloc_memblock) and for one
// I/O buffer of `len` bytes (alloc_iob), taken and given back at once: a test bounds what
// a device keeps by the blocks and buffers its driver hands it.
size_t heap_cost_of_block(size_t size);
size_t heap_cost_of_iob(size_t len);

} // namespace tarn::test
