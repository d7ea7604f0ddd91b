// MSI-X against a capability model whose table lies in a memory BAR.
#include <gtest/gtest.h>
#include "tests/platform/models/pci_msix_function.h"
#include "drivers/bus/pci/pci_msix.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Enables MSI-X on a modelled function, programs table entries through the mapped BAR and checks
// the control word and the raw table dwords. Enabling comes first, because it fills in the vector
// count and the table and array mappings that the map, mask and unmask calls work on. The refusal
// cases build their own model with damaged locator registers and check that enabling fails before
// the control word is written.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 3, 0, 0);

// The counter of unclaimed accesses is shared between tests, so SetUp samples it and TearDown
// compares against that sample.
struct msix_fixture : ::testing::Test {
	pci_msix_function fn{BDF, 4};
	pci_device_holder dev{BDF};
	pci_msix msix{};
	unsigned unclaimed = 0;
	void SetUp() override {
		fn.attach();
		unclaimed = io_unclaimed_accesses;
	}
	void TearDown() override {
		EXPECT_EQ(io_unclaimed_accesses, unclaimed); // nothing outside the table
		EXPECT_EQ(fn.table.odd_widths, 0u);
	}
	uint16_t control() const { return fn.get16(fn.cap + PCI_MSIX_CTRL); }
};

TEST_F(msix_fixture, enable_finds_the_table_and_sets_enable_clearing_the_function_mask) {
	// The low bits hold the table size minus one, so 3 means four vectors. Bit 14 masks the whole
	// function and would keep every vector silent, so enabling must clear it while setting bit 15.
	fn.set16(fn.cap + PCI_MSIX_CTRL, 0x4003);
	ASSERT_EQ(pci_msix_enable(&dev.pci, &msix), 0);
	EXPECT_EQ(msix.count, 4u);
	EXPECT_EQ(msix.table.base(), pci_msix_function::BAR + pci_msix_function::TABLE_OFFSET);
	EXPECT_EQ(msix.pba.base(), pci_msix_function::BAR + pci_msix_function::PBA_OFFSET);
	EXPECT_EQ(control(), 0x8003);
	pci_msix_disable(&dev.pci, &msix);
	EXPECT_EQ(control(), 0x0003);
}

TEST_F(msix_fixture, map_and_control_program_one_entry) {
	ASSERT_EQ(pci_msix_enable(&dev.pci, &msix), 0);
	ASSERT_EQ(pci_msix_map(&msix, 2, 0x123456789abcdef0ull, 0x55), 0);
	EXPECT_EQ(fn.entry(2, 0), 0x9abcdef0u);
	EXPECT_EQ(fn.entry(2, 1), 0x12345678u);
	EXPECT_EQ(fn.entry(2, 2), 0x55u);
	EXPECT_EQ(fn.entry(2, 3), 1u); // still masked
	// Sets a bit besides the mask in dword 11, the control dword of entry 2, to show that masking
	// is a read-modify-write.
	fn.table.dwords[2 * 4 + 3] = 0x80000001;
	ASSERT_EQ(pci_msix_unmask(&msix, 2), 0);
	EXPECT_EQ(fn.entry(2, 3), 0x80000000u); // other bits kept
	ASSERT_EQ(pci_msix_mask(&msix, 2), 0);
	EXPECT_EQ(fn.entry(2, 3), 0x80000001u);
	EXPECT_EQ(fn.entry(1, 0), 0u); // neighbours untouched
	EXPECT_EQ(fn.entry(3, 3), 1u);
}

TEST_F(msix_fixture, a_vector_outside_the_table_is_refused) {
	ASSERT_EQ(pci_msix_enable(&dev.pci, &msix), 0);
	// With four vectors, 4 is the first bad index; a write there would land behind the table.
	EXPECT_EQ(pci_msix_map(&msix, 4, 0xfee00000, 0), PCI_MSIX_EINVAL);
	EXPECT_EQ(pci_msix_control(&msix, 4, 0), PCI_MSIX_EINVAL);
}

TEST(msix, enable_refuses_without_writing_the_control_word) {
	struct locate_case {
		const char* what;
		bool capability;
		uint32_t table, pba; // offset/BIR dwords; the BAR is at index 2
		int rc;
	};
	// The low three bits select the BAR and the rest is the offset: 0x2002 is offset 0x2000 in BAR
	// 2. An unset BAR gives ENOENT, while indicators 6 and 7 name no BAR and give EINVAL.
	const locate_case cases[] = {
		{"no capability", false, 0x2002, 0x3002, PCI_MSIX_ENOENT},
		{"table in an unset BAR", true, 0x2001, 0x3002, PCI_MSIX_ENOENT},
		{"array in an unset BAR", true, 0x2002, 0x3004, PCI_MSIX_ENOENT},
		{"reserved indicator 6", true, 0x2006, 0x3002, PCI_MSIX_EINVAL},
		{"reserved indicator 7", true, 0x2002, 0x3007, PCI_MSIX_EINVAL},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		pci_msix_function fn{BDF, 8};
		if (!c.capability)
			fn.set8(fn.cap, 0x05); // an MSI capability in its place
		// The registers have to be changed after the model's constructor has filled them in. In
		// the first case they stay valid, so only the missing capability can cause the refusal.
		fn.set32(fn.cap + PCI_MSIX_TABLE, c.table);
		fn.set32(fn.cap + PCI_MSIX_PBA, c.pba);
		fn.attach();
		pci_device_holder dev{BDF};
		pci_msix msix{};
		fn.clear_log();
		EXPECT_EQ(pci_msix_enable(&dev.pci, &msix), c.rc);
		for (unsigned i = 0; i < fn.log_len; i++)
			EXPECT_FALSE(fn.log[i].write && fn.log[i].offset == fn.cap + PCI_MSIX_CTRL);
	}
}

} // namespace
