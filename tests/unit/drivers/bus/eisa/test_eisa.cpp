// The EISA bus against a card in one slot: slot ids, matching without the revision
// digit, later ids tried when a probe fails, and enabling the card.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/models/legacy_slots.h"
#include "core/malloc.h"
#include "drivers/bus/eisa/eisa.h"

using namespace tarn;
using namespace tarn::test;

namespace {

std::vector<std::string> tried;

int refuse_first(eisa_device* eisa) {
	tried.push_back(eisa->dev.driver_name);
	if (tried.size() == 1)
		return -1;
	eisa_device_enabled(eisa, true);
	return 0;
}
void disable_on_remove(eisa_device* eisa) { eisa_device_enabled(eisa, false); }

const eisa_device_id test_ids[] = {
	{"other", 0x6d50, 0x9151},
	{"first match", 0x6d50, 0x9050}, // revision digit 0 against the card's 1
	{"second match", 0x6d50, 0x9f50},
	{"adaptec", 0x9004, 0x5000},
};
const eisa_driver test_driver = {.ids = test_ids, .id_count = 4, .probe = refuse_first, .remove = disable_on_remove};

} // namespace

TARN_TABLE_DECLARE(eisa_driver, test_eisa_drivers);
TARN_TABLE_DEFINE(test_eisa_drivers);
TARN_TABLE_ENTRY(test_eisa_drivers, "01") test_eisa_entry = test_driver;

TEST(eisa_bus, a_card_is_matched_by_id_and_enabled) {
	eisa_slot_model card(3, 0x6d50, 0x9150);
	root_device root = {{"EISA", nullptr, {}, {}, {}, nullptr}, nullptr, nullptr};
	INIT_LIST_HEAD(&root.dev.children);
	size_t used = heap_statistics.used_bytes;
	tried.clear();
	io_unclaimed_accesses = 0;
	ASSERT_EQ(eisa_probe_drivers(&root, TARN_TABLE(test_eisa_drivers)), 0);
	// Fourteen empty slots: one write and two reads each, all to nothing.
	EXPECT_EQ(io_unclaimed_accesses, 14u * 3);
	EXPECT_TRUE(card.precharged);
	EXPECT_EQ(tried, (std::vector<std::string>{"first match", "second match"}));

	ASSERT_FALSE(list_empty(&root.dev.children));
	eisa_device* eisa = list_first_entry(&root.dev.children, eisa_device, dev.siblings);
	EXPECT_TRUE(list_is_singular(&root.dev.children));
	EXPECT_STREQ(eisa->dev.name, "EISA03");
	EXPECT_STREQ(eisa->dev.driver_name, "second match");
	EXPECT_EQ(eisa->slot, 3u);
	EXPECT_EQ(eisa->ioaddr, 0x3000);
	EXPECT_EQ(eisa->dev.desc.bus_type, BUS_TYPE_EISA);
	EXPECT_EQ(eisa->dev.desc.vendor, 0x6d50u);
	EXPECT_EQ(eisa->dev.desc.device, 0x9150u);
	EXPECT_EQ(card.config_writes, (std::vector<uint8_t>{EISA_CMD_RESET, EISA_CMD_ENABLE}));

	eisa_remove_devices(&root);
	EXPECT_EQ(card.config_writes, (std::vector<uint8_t>{EISA_CMD_RESET, EISA_CMD_ENABLE, EISA_CMD_RESET, 0}));
	EXPECT_TRUE(list_empty(&root.dev.children));
	EXPECT_EQ(heap_statistics.used_bytes, used);
}

// Only the first identifier byte's top bit marks an empty slot; a vendor whose second
// byte has it set (ADP compresses to 04 90) is a card like any other.
TEST(eisa_bus, an_id_whose_second_byte_has_its_top_bit_set_is_a_card) {
	eisa_slot_model card(2, 0x9004, 0x5000);
	root_device root = {{"EISA", nullptr, {}, {}, {}, nullptr}, nullptr, nullptr};
	INIT_LIST_HEAD(&root.dev.children);
	tried.clear();
	ASSERT_EQ(eisa_probe_drivers(&root, TARN_TABLE(test_eisa_drivers)), 0);
	EXPECT_EQ(tried, (std::vector<std::string>{"adaptec"}));
	EXPECT_TRUE(list_empty(&root.dev.children)) << "refused, so not kept";
}
