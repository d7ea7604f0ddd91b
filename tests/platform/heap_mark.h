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

} // namespace tarn::test
