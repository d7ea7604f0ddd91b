// The ISA bus: a candidate at every probe address of every driver, in table order,
// kept only where a driver claims it.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>
#include "core/malloc.h"
#include "drivers/bus/isa/isa.h"

using namespace tarn;

namespace {

// Offers two test drivers to a private root and logs each probe and remove call here, so that
// order and device names can be compared as plain strings. A second test checks where the bus
// roots stand in the linked root table.
std::vector<std::string> trace;

// Logs the offer before deciding, so refused addresses show up in the trace too. Both drivers
// share this function and tell themselves apart by driver_name.
int claim_at_300(isa_device* isa) {
	trace.push_back(std::string(isa->dev.driver_name) + ":" + isa->dev.name);
	return isa->ioaddr == 0x300 ? 0 : -1;
}
void note_remove(isa_device* isa) { trace.push_back(std::string("remove:") + isa->dev.name); }

const uint16_t first_addrs[] = {0x300, 0x280};
const uint16_t second_addrs[] = {0x240, 0x300, 0x320};

} // namespace

TARN_TABLE_DECLARE(isa_driver, test_isa_drivers);
TARN_TABLE_DEFINE(test_isa_drivers);
// The entry marked "02" is defined ahead of "01", so the order seen in the trace must come from
// these keys and not from the order of definition.
TARN_TABLE_ENTRY(test_isa_drivers, "02")
test_isa_second = {.name = "second",
		   .probe_addrs = second_addrs,
		   .addr_count = 3,
		   .vendor_id = 0xd041,
		   .prod_id = 0x0600,
		   .probe = claim_at_300,
		   .remove = note_remove};
TARN_TABLE_ENTRY(test_isa_drivers, "01")
test_isa_first = {.name = "first",
		  .probe_addrs = first_addrs,
		  .addr_count = 2,
		  .vendor_id = 0x630e,
		  .prod_id = 0x0007,
		  .probe = claim_at_300,
		  .remove = note_remove};

TEST(isa_bus, every_address_of_every_driver_is_offered_in_table_order) {
	root_device root = {{"ISA", nullptr, {}, {}, {}, nullptr}, nullptr, nullptr};
	INIT_LIST_HEAD(&root.dev.children);
	size_t used = heap_statistics.used_bytes;
	trace.clear();
	ASSERT_EQ(isa_probe_drivers(&root, TARN_TABLE(test_isa_drivers)), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{"first:ISA0300", "first:ISA0280", "second:ISA0240", "second:ISA0300",
						   "second:ISA0320"}));

	std::vector<std::string> kept;
	list_for_each_entry(isa, &root.dev.children, isa_device, dev.siblings) {
		kept.push_back(std::string(isa->driver->name) + "@" + isa->dev.name);
		EXPECT_EQ(isa->dev.desc.bus_type, BUS_TYPE_ISA);
		EXPECT_EQ(isa->dev.desc.vendor, isa->driver->vendor_id);
		EXPECT_EQ(isa->dev.desc.device, isa->driver->prod_id);
		EXPECT_EQ(isa->dev.desc.ioaddr, 0x300u);
		EXPECT_EQ(isa->dev.parent, &root.dev);
	}
	// Both drivers keep a device at 0x300: a claim by one driver neither withholds the address
	// from the next nor ends the offers to the driver that made it.
	EXPECT_EQ(kept, (std::vector<std::string>{"first@ISA0300", "second@ISA0300"}));

	trace.clear();
	isa_remove_devices(&root);
	EXPECT_EQ(trace, (std::vector<std::string>{"remove:ISA0300", "remove:ISA0300"}));
	EXPECT_TRUE(list_empty(&root.dev.children));
	EXPECT_EQ(heap_statistics.used_bytes, used);
}

TEST(isa_bus, roots_sit_at_their_places_in_the_root_table) {
	// The probe order of every root; those built elsewhere may not be linked yet.
	const std::vector<std::string> order = {"3c509", "EFI", "EISA", "Hyper-V", "ISA", "ISAPnP", "MCA", "PCI"};
	std::vector<std::string> linked;
	for (root_device* r : TARN_TABLE(root_devices))
		linked.push_back(r->dev.name);
	// A root is expected if it is linked, and in any case if its name contains "ISA", which covers
	// EISA, ISA and ISAPnP, or is "MCA". A linked root that is absent from order makes the lists
	// differ, so a new root has to be added there.
	std::vector<std::string> expect;
	for (const std::string& name : order)
		if (std::find(linked.begin(), linked.end(), name) != linked.end() ||
		    name.find("ISA") != std::string::npos || name == "MCA")
			expect.push_back(name);
	EXPECT_EQ(linked, expect);
}
