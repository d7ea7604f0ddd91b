// PCI functions over the firmware: root bridges by segment, configuration addresses,
// and the "PCI" firmware driver's supported, start and stop.
#include <gtest/gtest.h>
#include <vector>
#include "tests/platform/fake_efi.h"
#include "tests/platform/io_model.h"
#include "efi/env.h"
#include "efi/drivers/pci.h"
#include "efi/protocols/pci_io.h"

using namespace tarn;
using namespace tarn::test;

namespace {

TEST(efi_pci, configuration_address) {
	uint32_t bdf = PCI_BUSDEVFN(0, 1, 2, 3);
	EXPECT_EQ(efi_pci_address(bdf, 0x10), 0x01020310u);
	EXPECT_EQ(efi_pci_address(bdf, 0xff), 0x010203ffu);
	EXPECT_EQ(efi_pci_address(bdf, 0x100), 0x0000010001020300ull);
}

TEST(efi_pci, each_segment_through_its_own_root_bridge) {
	// Both functions share bus, device and function numbers and differ in segment and IDs, so the
	// IDs read back tell which bridge served the access.
	pci_function_model seg0(PCI_BUSDEVFN(0, 0, 5, 0));
	seg0.set_ids(0x1111, 0x2222, 0);
	seg0.attach(); // segment 0's bridge is installed first
	pci_function_model seg1(PCI_BUSDEVFN(1, 0, 5, 0));
	seg1.set_ids(0x3333, 0x4444, 0);
	// Offset 0x100 lies past the first 256 bytes, so reading it exercises the extended address
	// form as well.
	seg1.set16(0x100, 0xbeef);
	seg1.attach();

	pci_device_holder dev(seg1.busdevfn);
	ASSERT_EQ(pci_read_config(&dev.pci), 0);
	EXPECT_EQ(dev.pci.vendor, 0x3333);
	EXPECT_STREQ(dev.pci.dev.name, "0001:00:05.0");
	uint16_t ext;
	ASSERT_EQ(pci_read_config_word(&dev.pci, 0x100, &ext), 0);
	EXPECT_EQ(ext, 0xbeef);

	// Every access closes the bridge it opened.
	efi_handle handle;
	efi_pci_root_bridge_io_protocol* root;
	ASSERT_EQ(efi_pci_root_bridge(seg1.busdevfn, &handle, &root), 0);
	EXPECT_EQ(root->segment_number, 1u);
	// efi_pci_root_bridge() leaves the bridge open for its caller. A count of exactly 1 shows that
	// the configuration reads before it closed theirs, and the test has to close this one itself.
	EXPECT_EQ(fake_efi::current->find(handle, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID)->opens.size(), 1u);
	fake_efi::current->bs.close_protocol(handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, efi_image_handle, handle);

	// No bridge was installed for segment 7.
	EXPECT_EQ(error_code_of(efi_pci_root_bridge(PCI_BUSDEVFN(7, 0, 0, 0), &handle, &root)), ENOENT);
}

// A firmware PCI I/O protocol for one function, recording what it is asked to enable.
struct fake_pci_io {
	// Must stay the first member: of() casts the protocol pointer straight to the enclosing
	// struct, and the fixture installs the struct's own address as the protocol.
	efi_pci_io_protocol proto{};
	uint32_t busdevfn;
	std::vector<uint64_t> enabled;
	static fake_pci_io* of(efi_pci_io_protocol* p) { return reinterpret_cast<fake_pci_io*>(p); }
	static efi_status EFIAPI get_location(efi_pci_io_protocol* self, uintptr_t* seg, uintptr_t* bus, uintptr_t* dev,
					      uintptr_t* fn) {
		uint32_t bdf = of(self)->busdevfn;
		*seg = PCI_SEG(bdf), *bus = PCI_BUS(bdf), *dev = PCI_SLOT(bdf), *fn = PCI_FUNC(bdf);
		return EFI_SUCCESS;
	}
	// Only enable requests are recorded, one entry per call. Other operations succeed too, but
	// their result argument is never written.
	static efi_status EFIAPI attributes(efi_pci_io_protocol* self, efi_pci_io_attribute_operation op, uint64_t attr,
					    uint64_t*) {
		if (op == EfiPciIoAttributeOperationEnable)
			of(self)->enabled.push_back(attr);
		return EFI_SUCCESS;
	}
	explicit fake_pci_io(uint32_t bdf) : busdevfn(bdf) {
		proto.get_location = get_location;
		proto.attributes = attributes;
	}
};

// A driver for the fixture's function; its remove sees whether the firmware protocol is
// still held, and its probe fails when asked to.
unsigned probes;
int probe_rc;
bool remove_saw_protocol_open;
// test_remove() receives just the pci_device, so SetUp() leaves the handle here for it.
efi_handle remove_handle;
int test_probe(pci_device*) {
	probes++;
	return probe_rc;
}
// Runs in the middle of efi_pci_stop(), which is the one moment that shows whether remove comes
// before the protocol is closed.
void test_remove(pci_device*) {
	remove_saw_protocol_open = !fake_efi::current->find(remove_handle, EFI_PCI_IO_PROTOCOL_GUID)->opens.empty();
}
const pci_device_id test_ids[] = {{"t-efi-pci", 0x7e57, 0x0ace, 0}};

struct efi_pci_driver_fixture : ::testing::Test {
	pci_function_model model{PCI_BUSDEVFN(0, 0, 6, 0)};
	fake_pci_io pci_io{model.busdevfn};
	efi_handle handle = nullptr;
	efi_device efidev{};
	void SetUp() override {
		model.set_ids(0x7e57, 0x0ace, 0x020000);
		model.attach();
		// These globals outlive each test's fixture, so they are reset here.
		probes = 0;
		probe_rc = 0;
		fake_efi::current->install(&handle, EFI_PCI_IO_PROTOCOL_GUID, &pci_io);
		remove_handle = handle;
		efidev.device = handle;
		// This efi_device is built by hand, so its lists need initialising before efi_pci_start()
		// links a child into them.
		INIT_LIST_HEAD(&efidev.dev.children);
		INIT_LIST_HEAD(&efidev.dev.siblings);
	}
	// The protocol lives in this fixture: take it out of the firmware, which outlives the test.
	void TearDown() override {
		EXPECT_EQ(
			fake_efi::current->bs.uninstall_protocol_interface(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_io),
			EFI_SUCCESS);
	}
	std::vector<fake_efi_open>& opens() { return fake_efi::current->find(handle, EFI_PCI_IO_PROTOCOL_GUID)->opens; }
};

TEST_F(efi_pci_driver_fixture, supported_looks_without_enabling) {
	// Starting from a cleared command register, a supported check that enabled the function would
	// show up as a nonzero value afterwards.
	model.set16(PCI_COMMAND, 0);
	EXPECT_EQ(efi_pci_supported(handle), 0);
	EXPECT_TRUE(pci_io.enabled.empty());
	EXPECT_EQ(model.get16(PCI_COMMAND), 0);
	EXPECT_TRUE(opens().empty());

	model.set16(PCI_DEVICE_ID, 0x1099); // no driver claims it
	EXPECT_EQ(error_code_of(efi_pci_supported(handle)), ENOENT);
}

TEST_F(efi_pci_driver_fixture, start_binds_exclusively_and_stop_removes_before_closing) {
	ASSERT_EQ(efi_pci_start(&efidev), 0);
	auto* pci = static_cast<pci_device*>(efidev.priv);
	ASSERT_NE(pci, nullptr);
	// Three separate enable calls, not one with the bits combined, so one refused attribute need
	// not affect the others.
	EXPECT_EQ(pci_io.enabled, (std::vector<uint64_t>{0x100, 0x200, 0x400}));
	ASSERT_EQ(opens().size(), 1u);
	EXPECT_EQ(opens()[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE);
	EXPECT_EQ(pci->dev.parent, &efidev.dev);
	// The PCI device hangs below the EFI device through its siblings link; stop has to unlink it
	// again and clear priv.
	EXPECT_EQ(efidev.dev.children.next, &pci->dev.siblings);
	EXPECT_STREQ(pci->dev.driver_name, "t-efi-pci");
	EXPECT_EQ(probes, 1u);

	efi_pci_stop(&efidev);
	EXPECT_TRUE(opens().empty());
	EXPECT_TRUE(list_empty(&efidev.dev.children));
	EXPECT_EQ(efidev.priv, nullptr);
}

} // namespace

// Matches the ID pair the fixture's model carries; the 1 is the number of entries in test_ids.
PCI_DRIVER("99") test_efi_pci_driver = {test_ids, 1, 0, 0, test_probe, test_remove};

TEST_F(efi_pci_driver_fixture, failed_probe_leaves_nothing_and_remove_runs_first) {
	// A successful round first, to run remove; the failing probe then reuses the same efi_device,
	// which stop must have left fit for another start.
	ASSERT_EQ(efi_pci_start(&efidev), 0);
	efi_pci_stop(&efidev);
	EXPECT_TRUE(remove_saw_protocol_open);

	// A probe that fails: unlinked, closed, freed.
	probe_rc = -1;
	// The probe's own return code comes back unchanged.
	EXPECT_EQ(efi_pci_start(&efidev), -1);
	EXPECT_TRUE(opens().empty());
	EXPECT_TRUE(list_empty(&efidev.dev.children));
}
