// gtest entry for the host build: brings the runtime to the state the product has after
// its early init functions, so every test starts from a fresh heap.
#include <gtest/gtest.h>
#include "core/malloc.h"

int main(int argc, char** argv) {
	tarn::heap_init();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
