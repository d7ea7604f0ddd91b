// The skeleton driver binds to nothing: its probe fails and gives back what it took.
#include <gtest/gtest.h>
#include "tests/platform/io_model.h"
#include "core/errno.h"
#include "core/malloc.h"
#include "net/netdevice.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Each case attaches a fresh device model and takes it through match and probe: a 0x1000-byte
// window at BAR 0 must end in ENOTSUP, an empty BAR in ENODEV.
TEST(skel, every_probe_fails_and_leaves_nothing) {
	constexpr unsigned OBJECT = error_object(ERRCLASS_DRIVER, 0x6f);
	const struct {
		uint32_t bar, size;
		int rc;
	} cases[] = {{0xfea00000, 0x1000, make_error(ENOTSUP, OBJECT)}, {0, 0, make_error(ENODEV, OBJECT)}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.rc);
		uint32_t bdf = PCI_BUSDEVFN(0, 0, 10, 0);
		pci_function_model fn(bdf);
		fn.set_ids(0x5ce1, 0x5ce1, 0x020000);
		fn.set_bar(0, c.bar, c.size);
		fn.attach();
		pci_device_holder dev(bdf);
		// Taken once the model and holder exist, so their own allocations stay out of the
		// comparison.
		size_t heap = heap_statistics.used_bytes;
		ASSERT_EQ(pci_read_config(&dev.pci), 0);
		ASSERT_EQ(pci_find_driver(&dev.pci), 0);
		EXPECT_STREQ(dev.pci.dev.driver_name, "skel");
		EXPECT_EQ(pci_probe(&dev.pci), c.rc);
		// The heap count alone would not reveal a stale pointer to freed private data.
		EXPECT_EQ(dev.pci.priv, nullptr);
		EXPECT_EQ(heap_statistics.used_bytes, heap);
		fn.detach();
	}
}

} // namespace
