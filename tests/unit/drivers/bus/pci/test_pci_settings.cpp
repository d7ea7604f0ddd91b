// The "pci" settings block: configuration bytes of any function, most significant
// first.
#include <gtest/gtest.h>
#include <string.h>
#include "tests/platform/io_model.h"
#include "core/init.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_settings.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Reads configuration bytes through the settings interface. A setting's tag packs the function
// address, offset and length, and the block turns it into configuration reads whose bytes come out
// in reverse register order. The fixture registers the block with the real init function and finds
// it by name; the tests then fetch raw, formatted or by a parsed numeric name.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 3, 0);

struct pci_settings_fixture : ::testing::Test {
	pci_function_model fn{BDF};
	settings* block = nullptr;
	void SetUp() override {
		fn.set_ids(0x8086, 0x10d3, 0x020000);
		fn.attach();
		pci_settings_init();
		block = settings_find("pci");
		ASSERT_NE(block, nullptr);
		EXPECT_EQ(block->parent, settings_root());
	}
	// Other tests expect an empty root.
	void TearDown() override {
		if (block)
			settings_unregister(block);
	}
	// The tag and the scope alone pick the bytes. No type is given, so formatted fetches fall back
	// to the block's default.
	setting pci_setting(uint32_t busdevfn, uint8_t offset, uint8_t len) {
		return setting{"", nullptr, nullptr, PCI_SETTING_TAG(busdevfn, offset, len), &pci_settings_scope};
	}
};

TEST(pci_settings, registered_by_the_init_function_after_the_tick_source) {
	const init_function* previous = nullptr;
	bool found = false;
	// Walks the table in run order, remembering the entry before. The timer's init function must
	// stand directly in front of this one.
	for (auto& fn : TARN_TABLE(init_fns)) {
		if (fn.initialise == pci_settings_init) {
			ASSERT_NE(previous, nullptr);
			EXPECT_EQ(previous->initialise, timer_select);
			found = true;
		}
		previous = &fn;
	}
	EXPECT_TRUE(found);
}

TEST_F(pci_settings_fixture, vendor_and_device_read_most_significant_first) {
	// Offset 0 holds the vendor in the low half and the device in the high half, so the dword
	// 0x10d38086 is returned as 10 d3 80 86.
	setting s = pci_setting(BDF, 0, 4);
	uint8_t buf[4] = {};
	ASSERT_EQ(settings_fetch_raw(block, &s, buf, sizeof(buf)), 4);
	EXPECT_EQ(memcmp(buf, "\x10\xd3\x80\x86", 4), 0);

	// A short buffer gets the most significant bytes; the length is still the whole.
	uint8_t two[2] = {};
	// Returning 4 for a 2-byte buffer lets a caller see that the value was cut short.
	ASSERT_EQ(settings_fetch_raw(block, &s, two, sizeof(two)), 4);
	EXPECT_EQ(two[0], 0x10);
	EXPECT_EQ(two[1], 0xd3);

	char text[32];
	ASSERT_GT(settings_fetch_formatted(block, &s, nullptr, nullptr, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "10d38086"); // hexraw unless a type is named
}

TEST_F(pci_settings_fixture, an_absent_function_reads_all_ones) {
	// No model sits at this address. The fetch still succeeds with its full length, so callers
	// must recognise absence by the value.
	setting s = pci_setting(PCI_BUSDEVFN(0, 9, 1, 0), 0, 2);
	uint8_t buf[2] = {};
	ASSERT_EQ(settings_fetch_raw(block, &s, buf, sizeof(buf)), 2);
	EXPECT_EQ(buf[0], 0xff);
	EXPECT_EQ(buf[1], 0xff);
}

TEST_F(pci_settings_fixture, only_its_own_scope_applies_and_it_takes_no_store) {
	setting s = pci_setting(BDF, 0, 4);
	EXPECT_TRUE(setting_applies(block, &s));
	// The copy differs only in its scope, so the tag alone can't make a setting apply.
	setting other = s;
	other.scope = nullptr;
	EXPECT_FALSE(setting_applies(block, &other));
	uint8_t value = 0;
	EXPECT_LT(settings_store(block, &s, &value, 1), 0);
	EXPECT_EQ(fn.get16(0), 0x8086);
}

TEST_F(pci_settings_fixture, a_setting_named_by_number_reads_through_the_block) {
	char name[32];
	// The type suffix overrides the default: the same four bytes now print as one number with a 0x
	// prefix.
	snprintf(name, sizeof(name), "pci/%#llx:uint32", static_cast<unsigned long long>(PCI_SETTING_TAG(BDF, 0, 4)));
	setting s{};
	settings* origin = nullptr;
	char text[32];
	// Parsing yields both the block, found through the child lookup, and the setting whose tag is
	// the number in the name.
	ASSERT_EQ(setting_parse_name(name, settings_find_child, &origin, &s), 0);
	ASSERT_GT(settings_fetch_formatted(origin, &s, nullptr, nullptr, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "0x10d38086");
}

} // namespace
