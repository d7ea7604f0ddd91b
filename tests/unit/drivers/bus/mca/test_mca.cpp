// The MCA bus against one adapter: slot selection for the POS registers, an occupied
// slot told from an empty one, exact adapter-id matching.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/models/legacy_slots.h"
#include "core/malloc.h"
#include "drivers/bus/mca/mca.h"

using namespace tarn;
using namespace tarn::test;

namespace {

std::vector<std::string> tried;
int note_probe(mca_device* mca) {
	tried.push_back(mca->dev.driver_name);
	return tried.size() == 1 ? -1 : 0;
}
void no_remove(mca_device*) {}

const mca_device_id test_ids[] = {
	{"3c529 (10base2)", 0x627c},
	{"3c529 (TP)", 0x62f7},
	{"3c529 (TP) again", 0x62f7},
};
const mca_driver test_driver = {.ids = test_ids, .id_count = 3, .probe = note_probe, .remove = no_remove};

} // namespace

TARN_TABLE_DECLARE(mca_driver, test_mca_drivers);
TARN_TABLE_DEFINE(test_mca_drivers);
TARN_TABLE_ENTRY(test_mca_drivers, "01") test_mca_entry = test_driver;

TEST(mca_bus, an_adapter_in_one_slot_is_found_through_its_pos_registers) {
	struct {
		std::initializer_list<uint8_t> pos;
		bool found;
	} cases[] = {
		{{0xf7, 0x62, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, true},
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff}, false}, // occupied, but no driver's id
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
	};
	for (auto& c : cases) {
		mca_bus_model bus(5, c.pos);
		root_device root = {{"MCA", nullptr, {}, {}, {}, nullptr}, nullptr, nullptr};
		INIT_LIST_HEAD(&root.dev.children);
		size_t used = heap_statistics.used_bytes;
		tried.clear();
		ASSERT_EQ(mca_probe_drivers(&root, TARN_TABLE(test_mca_drivers)), 0);
		// Per slot: two setup writes, eight POS reads and the deselect, each followed by
		// a write to the delay port.
		EXPECT_EQ(bus.delays, 8u * 11);
		EXPECT_EQ(bus.adapter_setup, 0);
		EXPECT_EQ(list_empty(&root.dev.children), !c.found);
		if (c.found) {
			// The first matching id's probe failed; the same driver's next one claimed it.
			EXPECT_EQ(tried, (std::vector<std::string>{"3c529 (TP)", "3c529 (TP) again"}));
			mca_device* mca = list_first_entry(&root.dev.children, mca_device, dev.siblings);
			EXPECT_STREQ(mca->dev.name, "MCA05");
			EXPECT_EQ(mca->dev.desc.bus_type, BUS_TYPE_MCA);
			EXPECT_EQ(mca->dev.desc.vendor, MCA_VENDOR);
			EXPECT_EQ(mca->dev.desc.device, 0x62f7u);
			EXPECT_EQ(mca->pos[2], 0x01);
		} else {
			EXPECT_TRUE(tried.empty());
		}
		mca_remove_devices(&root);
		EXPECT_EQ(heap_statistics.used_bytes, used);
	}
}
