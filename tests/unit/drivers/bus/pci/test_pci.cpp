// The PCI core against configuration-space models: filling the record, driver matching
// in table order, BARs, capabilities, configuration backup and Enhanced Allocation.
#include <gtest/gtest.h>
#include <string.h>
#include "tests/platform/io_model.h"
#include "drivers/bus/pci/pci_backup.h"
#include "drivers/bus/pci/pci_ea.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Drives the PCI core against modelled configuration spaces and checks both what it returns and
// which registers it touched. Most cases set registers directly in the model, call the core on a
// device record with the same address, then inspect the record, the registers or the model's
// access log. The setters leave no log entries, so counts cover only the core's own accesses.
// Driver matching is tested apart from the model: three drivers placed in the driver table are
// looked up with hand-filled records.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 3, 0);

// The model and the device record must share one address, since the core reaches the model only
// through the record's busdevfn. Registers may still be changed after attach, as the tests do.
struct pci_fixture : ::testing::Test {
	pci_function_model fn{BDF};
	pci_device_holder dev{BDF};
	pci_device* pci = &dev.pci;
	void SetUp() override {
		fn.set_ids(0x7e57, 0x0001, 0x020000);
		fn.attach();
	}
};

// ---- filling the record ---------------------------------------------------------------

TEST_F(pci_fixture, read_config_fills_record_and_description) {
	fn.set8(PCI_INTERRUPT_LINE, 11);
	fn.set_bar(0, 0xfebc0004, 0x1000); // 64-bit memory
	fn.set32(0x14, 0x00000001);        // upper half; must not be taken for an I/O BAR
	fn.set_bar(2, 0xc041, 0x40);       // I/O
	fn.set_bar(3, 0xfe000000, 0x1000); // a second memory BAR is ignored
	ASSERT_EQ(pci_read_config(pci), 0);
	EXPECT_EQ(pci->vendor, 0x7e57);
	EXPECT_EQ(pci->device, 0x0001);
	EXPECT_EQ(pci->class_code, 0x020000u);
	EXPECT_EQ(pci->irq, 11);
	// The low half loses its type bits, 0xfebc0004 to 0xfebc0000, and the upper half 1 lands above
	// bit 31, giving 0x1febc0000.
	EXPECT_EQ(pci->membase, 0x1febc0000ull);
	// An I/O BAR carries flags in its low two bits, so 0xc041 becomes port 0xc040.
	EXPECT_EQ(pci->ioaddr, 0xc040u);
	EXPECT_STREQ(pci->dev.name, "0000:00:03.0");
	EXPECT_EQ(pci->dev.desc.bus_type, BUS_TYPE_PCI);
	EXPECT_EQ(pci->dev.desc.location, BDF);
	EXPECT_EQ(pci->dev.desc.ioaddr, 0xc040u);
	EXPECT_EQ(pci->dev.desc.irq, 11u);
	EXPECT_TRUE(list_empty(&pci->dev.children));
}

// Skipping the second dword must depend on the type bits of the first, not on the upper half being
// nonzero. The I/O BAR behind the pair is still found, and pci_bar returns the raw register with
// its type bits.
TEST_F(pci_fixture, sixty_four_bit_bar_with_zero_upper_half_still_skips_it) {
	fn.set_bar(0, 0xfebc0004, 0x1000);
	fn.set32(0x14, 0);
	fn.set_bar(2, 0xc001, 0x20);
	ASSERT_EQ(pci_read_config(pci), 0);
	EXPECT_EQ(pci->membase, 0xfebc0000u);
	EXPECT_EQ(pci->ioaddr, 0xc000u);
	EXPECT_EQ(pci_bar(pci, 0x10), 0xfebc0004u);
}

TEST_F(pci_fixture, unimplemented_bar_does_not_hide_a_later_memory_bar) {
	fn.set_bar(1, 0xfe001000, 0x1000);
	ASSERT_EQ(pci_read_config(pci), 0);
	EXPECT_EQ(pci->membase, 0xfe001000u);
	EXPECT_EQ(pci->ioaddr, 0u);
}

TEST_F(pci_fixture, absent_function_is_refused) {
	// A vendor dword of all zeros or all ones means that no function answers.
	for (uint32_t ids : {0x00000000u, 0xffffffffu}) {
		fn.set32(PCI_VENDOR_ID, ids);
		EXPECT_EQ(error_code_of(pci_read_config(pci)), ENODEV) << std::hex << ids;
	}
	pci_device_holder nowhere{PCI_BUSDEVFN(0, 9, 0, 0)};
	EXPECT_EQ(error_code_of(pci_read_config(&nowhere.pci)), ENODEV);
}

TEST_F(pci_fixture, nonzero_function_needs_a_multifunction_function_zero) {
	pci_function_model fn2{PCI_BUSDEVFN(0, 0, 3, 2)};
	fn2.set_ids(0x7e57, 0x0009, 0);
	fn2.attach();
	pci_device_holder dev2{fn2.busdevfn};

	// Bit 7 of function zero's header type says whether functions 1 to 7 may exist. While it is
	// clear, function 2 must be refused even though its model would answer with valid ids.
	fn.set8(PCI_HEADER_TYPE, 0x00);
	EXPECT_EQ(error_code_of(pci_read_config(&dev2.pci)), ENODEV);
	EXPECT_EQ(fn2.log_len, 0u); // refused without reading its vendor dword
	EXPECT_EQ(dev2.pci.busdevfn, fn2.busdevfn);

	fn.set8(PCI_HEADER_TYPE, 0x80);
	ASSERT_EQ(pci_read_config(&dev2.pci), 0);
	EXPECT_EQ(dev2.pci.device, 0x0009);
	EXPECT_STREQ(dev2.pci.dev.name, "0000:00:03.2");
}

// A failed configuration read must come out as address 0 and size 0, not as leftover data. The
// last check shows that the failure is not remembered.
TEST_F(pci_fixture, unreadable_bar_gives_no_address) {
	fn.set_bar(0, 0xfebc0000, 0x1000);
	fn.fail_all = true;
	EXPECT_EQ(pci_bar_start(pci, 0x10), 0u);
	EXPECT_EQ(pci_bar_size(pci, 0x10), 0u);
	fn.fail_all = false;
	EXPECT_EQ(pci_bar_start(pci, 0x10), 0xfebc0000u);
}

TEST_F(pci_fixture, adjust_enables_decoding_and_latency_only_when_needed) {
	// Command 0x0007 already has I/O, memory and bus mastering on, and the latency timer is
	// nonzero, so neither register may be written.
	fn.set16(PCI_COMMAND, 0x0007);
	fn.set8(PCI_LATENCY_TIMER, 0x40);
	adjust_pci_device(pci);
	EXPECT_EQ(fn.count(true, PCI_COMMAND) + fn.count(true, PCI_LATENCY_TIMER), 0u);

	// With only memory decoding on, the missing bits are added, 0x0002 to 0x0007, and a zero
	// latency timer gets the default of 32.
	fn.set16(PCI_COMMAND, 0x0002);
	fn.set8(PCI_LATENCY_TIMER, 0);
	adjust_pci_device(pci);
	EXPECT_EQ(fn.get16(PCI_COMMAND), 0x0007);
	EXPECT_EQ(fn.get8(PCI_LATENCY_TIMER), 32);
}

// ---- driver matching --------------------------------------------------------------------

int test_probe(pci_device*) { return 0; }
void test_remove(pci_device*) {}

// The id lists overlap on purpose: 0x7e57:0x0001 is in the first and third, 0x7e57:0x0002 in the
// second and third. Only table order and the class test decide between them.
const pci_device_id net_only_ids[] = {{"t-net-a", 0x7e57, 0x0001, 1}};
const pci_device_id first_ids[] = {{"t-first", 0x7e57, 0x0002, 2}, {"t-any-dev", 0x7e58, PCI_ANY_ID, 3}};
const pci_device_id second_ids[] = {
	{"t-second", 0x7e57, 0x0002, 4}, {"t-net-b", 0x7e57, 0x0001, 5}, {"t-any-vendor", PCI_ANY_ID, 0x7e5f, 6}};

} // namespace

// The count must equal the length of the id array. Class and mask restrict the whole driver:
// 0x020080 & 0xff0000 is 0x020000 and passes, 0x030000 does not. The two drivers below have a zero
// mask, which lets every class through.
PCI_DRIVER("90") test_net_only_driver = {net_only_ids, 1, 0x020000, 0xff0000, test_probe, test_remove};
PCI_DRIVER("91") test_first_driver = {first_ids, 2, 0, 0, test_probe, test_remove};
PCI_DRIVER("92") test_second_driver = {second_ids, 3, 0, 0, test_probe, test_remove};

TEST(pci_find_driver, first_match_in_table_order_with_class_masks_and_wildcards) {
	struct {
		uint16_t vendor, device;
		uint32_t class_code;
		const char* name; // null: no match
		const pci_driver* driver;
	} cases[] = {
		{0x7e57, 0x0001, 0x020000, "t-net-a", &test_net_only_driver},
		{0x7e57, 0x0001, 0x020080, "t-net-a", &test_net_only_driver}, // mask ignores the low bytes
		{0x7e57, 0x0001, 0x030000, "t-net-b", &test_second_driver},   // class test skips record 01
		{0x7e57, 0x0002, 0x020000, "t-first", &test_first_driver},    // earlier record wins
		{0x7e58, 0x1234, 0, "t-any-dev", &test_first_driver},
		{0x1234, 0x7e5f, 0, "t-any-vendor", &test_second_driver},
		{0x7e59, 0x0001, 0, nullptr, nullptr},
	};
	for (auto& c : cases) {
		pci_device pci{};
		pci.vendor = c.vendor;
		pci.device = c.device;
		pci.class_code = c.class_code;
		int rc = pci_find_driver(&pci);
		// A miss must leave the driver pointer null, so a caller can't pick up a driver from a
		// failed lookup.
		if (!c.name) {
			EXPECT_EQ(error_code_of(rc), ENOENT);
			EXPECT_EQ(pci.driver, nullptr);
			continue;
		}
		ASSERT_EQ(rc, 0) << c.name;
		EXPECT_EQ(pci.driver, c.driver) << c.name;
		EXPECT_STREQ(pci.id->name, c.name);
		EXPECT_STREQ(pci.dev.driver_name, c.name);
	}
}

TEST(pci_root, probe_registers_nothing) {
	root_device* pci_root = nullptr;
	for (root_device* r : TARN_TABLE(root_devices))
		if (strcmp(r->dev.name, "PCI") == 0)
			pci_root = r;
	ASSERT_NE(pci_root, nullptr);
	// The list head has to be valid and empty before the probe, or the check after it would prove
	// nothing.
	INIT_LIST_HEAD(&pci_root->dev.children);
	EXPECT_EQ(pci_root->driver->probe(pci_root), 0);
	EXPECT_TRUE(list_empty(&pci_root->dev.children));
	pci_root->driver->remove(pci_root);
}

// ---- capabilities ---------------------------------------------------------------------

TEST_F(pci_fixture, capability_walk_finds_and_continues) {
	uint8_t a = fn.add_capability(PCI_CAP_ID_VNDR, 16);
	uint8_t b = fn.add_capability(PCI_CAP_ID_MSIX, 12);
	uint8_t c = fn.add_capability(PCI_CAP_ID_VNDR, 20);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_VNDR), a);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), b);
	// The search resumes behind the capability at a, so it returns the second vendor capability
	// and not a itself.
	EXPECT_EQ(pci_find_next_capability(pci, a, PCI_CAP_ID_VNDR), c);
	EXPECT_EQ(pci_find_next_capability(pci, c, PCI_CAP_ID_VNDR), 0);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_VPD), 0);
}

// The list lives in device registers and may hold anything, so the walk must end by itself. Each
// step below changes one byte or two of the same chain and keeps the rest.
TEST_F(pci_fixture, capability_walk_survives_bad_lists) {
	fn.set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
	fn.set8(PCI_CAPABILITY_LIST, 0x40);
	// A cycle 0x40 -> 0x50 -> 0x40: ends after a bounded number of reads.
	fn.set8(0x40, 0x01), fn.set8(0x41, 0x50);
	fn.set8(0x50, 0x01), fn.set8(0x51, 0x40);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0);
	// Capabilities are dword aligned between 0x40 and 0xff, so at most 192 / 4 = 48 can exist.
	// Each hop reads an id and a next pointer, which makes 3 + 96 = 99 reads.
	EXPECT_EQ(fn.log_len, 3u + 2 * 48); // status, header type, head, then 48 hops
	// A next pointer below 0x40 ends the walk.
	fn.set8(0x51, 0x3c);
	// An MSI-X id is planted at 0x3c, so a walk that followed the low pointer would report it and
	// fail the check.
	fn.set8(0x3c, PCI_CAP_ID_MSIX);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0);
	// The low two bits of a pointer are ignored.
	fn.set8(0x51, 0x63);
	fn.set8(0x60, PCI_CAP_ID_MSIX);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0x60);
	// An id of 0xff ends it.
	fn.set8(0x60, 0xff);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0);
}

TEST_F(pci_fixture, capability_list_head_by_status_and_header_type) {
	fn.add_capability(PCI_CAP_ID_MSIX, 12);
	// The capability stays in the space, but without the status bit the list head has no meaning
	// and must not even be read.
	fn.set16(PCI_STATUS, 0);
	fn.clear_log();
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0);
	EXPECT_EQ(fn.count(false, PCI_CAPABILITY_LIST), 0u);

	// A CardBus bridge keeps its list head at 0x14.
	fn.set16(PCI_STATUS, PCI_STATUS_CAP_LIST);
	// 0x82 is header type 2 with the multifunction bit set, so that bit has to be masked off
	// before the type is compared.
	fn.set8(PCI_HEADER_TYPE, 0x82);
	fn.set8(PCI_CB_CAPABILITY_LIST, 0x80);
	fn.set8(0x80, PCI_CAP_ID_MSIX);
	EXPECT_EQ(pci_find_capability(pci, PCI_CAP_ID_MSIX), 0x80);
}

// ---- BAR sizing -----------------------------------------------------------------------

TEST_F(pci_fixture, bar_size_measures_with_decoding_off_and_restores) {
	struct {
		uint32_t bar, size, expect;
	} cases[] = {
		{0xfe000000, 0x100000, 0x100000}, // reads back 0xfff00000
		{0x0000c001, 0x100, 0x100},       // I/O, reads back 0xffffff01
		{0, 0, 0},                        // unimplemented
	};
	for (auto& c : cases) {
		fn.set16(PCI_COMMAND, 0x0407);
		fn.set_bar(1, c.bar, c.size);
		fn.clear_log();
		EXPECT_EQ(pci_bar_size(pci, 0x14), c.expect) << std::hex << c.bar;
		EXPECT_EQ(fn.get32(0x14), c.bar);
		EXPECT_EQ(fn.get16(PCI_COMMAND), 0x0407);
		// Every write of all ones to the BAR happens while decoding is off.
		uint16_t command = 0x0407;
		// Replays the log in order, tracking the command register from its starting value, to know
		// whether decoding was off at the moment of the probe write.
		for (unsigned i = 0; i < fn.log_len; i++) {
			auto& a = fn.log[i];
			if (a.write && a.offset == PCI_COMMAND)
				command = static_cast<uint16_t>(a.value);
			if (a.write && a.offset == 0x14 && a.value == 0xffffffff) {
				EXPECT_EQ(command & (PCI_COMMAND_IO | PCI_COMMAND_MEM), 0);
			}
		}
		// One write of all ones and one that restores the old value, even for the unimplemented
		// BAR.
		EXPECT_EQ(fn.count(true, 0x14), 2u);
	}
}

// ---- configuration backup ------------------------------------------------------------------

TEST_F(pci_fixture, backup_and_restore_skip_excluded_offsets) {
	for (uint32_t off = 0; off < 0x100; off += 4)
		fn.set32(off, 0x1000 + off);
	const uint8_t exclude[] = {0x58, 0x5c, PCI_CONFIG_BACKUP_EXCLUDE_END};
	pci_config_backup backup;
	// The filler shows which slots the backup left alone: excluded ones must still read 0xa5a5a5a5
	// afterwards.
	memset(&backup, 0xa5, sizeof(backup));
	fn.clear_log();
	pci_backup(pci, &backup, exclude);
	// 256 bytes are 64 dwords; the two excluded ones are not accessed at all, which leaves 62.
	EXPECT_EQ(fn.log_len, 62u);
	EXPECT_EQ(backup.dwords[0x54 / 4], 0x1054u);
	EXPECT_EQ(backup.dwords[0x58 / 4], 0xa5a5a5a5u);

	// With the space cleared, a dword that is nonzero after the restore can only have come from
	// the backup, and the excluded 0x58 has to stay zero.
	memset(fn.cfg, 0, 0x100);
	fn.clear_log();
	pci_restore(pci, &backup, exclude);
	EXPECT_EQ(fn.log_len, 62u);
	EXPECT_EQ(fn.get32(0xfc), 0x10fcu);
	EXPECT_EQ(fn.get32(0x58), 0u);

	fn.clear_log();
	// A null list excludes nothing, so all 64 dwords are read.
	pci_backup(pci, &backup, nullptr);
	EXPECT_EQ(fn.log_len, 64u);
}

// ---- Enhanced Allocation ---------------------------------------------------------------------

TEST_F(pci_fixture, enhanced_allocation_entries) {
	// Without the capability both queries return 0 instead of failing.
	EXPECT_EQ(pciea_bar_start(pci, 0), 0u);
	EXPECT_EQ(pciea_bar_size(pci, 0), 0u);

	// A 4-byte header is followed by two entries of three dwords and one of five. The low three
	// bits of an entry's first dword count the dwords after it, 2 or 4, and so give the step to
	// the next entry.
	uint8_t cap = fn.add_capability(PCI_CAP_ID_EA, 4 + 12 + 12 + 20);
	// The entry count; the walk has to cover all three entries to reach BEI 9.
	fn.set8(cap + 2, 3);
	uint32_t e = cap + 4;
	// Entry for BEI 0, disabled: skipped even though it matches.
	fn.set32(e, (0u << 4) | 2), fn.set32(e + 4, 0x11110000), fn.set32(e + 8, 0xfff);
	e += 12;
	// BEI 0, enabled, 32-bit.
	fn.set32(e, 0x80000000 | (0u << 4) | 2), fn.set32(e + 4, 0xfe000001), fn.set32(e + 8, 0x0000fffc);
	e += 12;
	// BEI 9, enabled, 64-bit base and size.
	fn.set32(e, 0x80000000 | (9u << 4) | 4);
	fn.set32(e + 4, 0x40000002), fn.set32(e + 8, 0x000ffffe);
	fn.set32(e + 12, 0x8), fn.set32(e + 16, 0x1);

	// The low two bits of base and maximum offset are flags. The base 0xfe000001 becomes
	// 0xfe000000; the offset 0xfffc is filled up to 0xffff, and one more gives the size 0x10000.
	EXPECT_EQ(pciea_bar_start(pci, 0), 0xfe000000u);
	EXPECT_EQ(pciea_bar_size(pci, 0), 0x10000u);
	// The upper dwords follow both lower ones: base 0x8 over 0x40000000, and offset 0x1 over
	// 0x000fffff, plus one, for a size of 0x100100000.
	EXPECT_EQ(pciea_bar_start(pci, 9), 0x840000000ull);
	EXPECT_EQ(pciea_bar_size(pci, 9), 0x100100000ull);
	EXPECT_EQ(pciea_bar_start(pci, 1), 0u);
}
