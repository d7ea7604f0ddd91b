// Host stand-ins for user memory and the wall clock: host heap blocks with their size
// in front, and a clock the test sets.
#include <stdlib.h>
#include <string.h>
#include "efi/efi_platform.h"
#include "tests/platform/test_platform.h"

namespace tarn::test {
size_t user_memory_limit;
size_t user_memory_blocks;
int64_t wall_clock;
} // namespace tarn::test

namespace tarn {

namespace {
struct user_block_header {
	size_t size;
	size_t pad;
};
} // namespace

void* user_realloc(void* old, size_t new_size) {
	if (old == UNOWHERE)
		old = nullptr;
	void* fresh = UNOWHERE;
	if (new_size) {
		if (test::user_memory_limit && new_size > test::user_memory_limit)
			return nullptr;
		auto* header = static_cast<user_block_header*>(::malloc(sizeof(user_block_header) + new_size));
		if (!header)
			return nullptr;
		header->size = new_size;
		fresh = header + 1;
		test::user_memory_blocks++;
	}
	if (old) {
		auto* header = static_cast<user_block_header*>(old) - 1;
		if (new_size)
			::memcpy(fresh, old, header->size < new_size ? header->size : new_size);
		::free(header);
		test::user_memory_blocks--;
	}
	return fresh;
}

int64_t efi_get_time() { return test::wall_clock; }

} // namespace tarn
