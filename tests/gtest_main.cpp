// gtest entry for the host build: brings the runtime to the state the product has after
// its early init functions (fresh heap, virtual clock selected, permanent processes
// queued), so every test starts from there.
#include <gtest/gtest.h>
#include "core/malloc.h"
#include "core/process.h"
#include "core/timer.h"

int main(int argc, char** argv) {
	tarn::heap_init();
	tarn::timer_select();
	tarn::init_processes();
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
