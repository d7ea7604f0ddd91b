// The ISAPnP bus against models of Plug and Play cards: the read-port search, isolation
// of several cards, the resource-data walk and id matching.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/platform/models/isapnp_cards.h"
#include "core/malloc.h"
#include "drivers/bus/isa/isapnp.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Probes modelled Plug and Play cards through a private driver table and compares what the driver
// was offered with what the cards themselves recorded. Each test puts its cards on the fixture's
// bus and calls probe, which finds a read port, numbers the cards and offers their logical
// devices; each offer is noted in probes. The chosen port lives in the global isapnp_read_port, so
// the fixture zeroes it before and after every test.
struct probe_record {
	std::string name, driver;
	uint16_t ioaddr;
	uint8_t irq;
};
std::vector<probe_record> probes;
bool refuse_card_b1;

int test_isapnp_probe(isapnp_device* isapnp) {
	probes.push_back({isapnp->dev.name, isapnp->dev.driver_name, isapnp->ioaddr, isapnp->irqno});
	// A refusal comes before activation, so a refused device stays inactive on its card.
	if (refuse_card_b1 && isapnp->prod_id == 0x0330)
		return -1;
	isapnp_device_activation(isapnp, 1);
	return 0;
}
void test_isapnp_remove(isapnp_device* isapnp) { isapnp_device_activation(isapnp, 0); }

// Product ids carry a revision digit in bits 8-11 that the cards' ids differ in.
const isapnp_device_id test_ids[] = {
	{"card-a", 0x5452, 0x0010},
	{"card-b0", 0x5452, 0x0f20},
	{"card-b1", 0x5452, 0x0030},
};
const isapnp_driver test_driver = {
	.ids = test_ids, .id_count = 3, .probe = test_isapnp_probe, .remove = test_isapnp_remove};

} // namespace

TARN_TABLE_DECLARE(isapnp_driver, test_isapnp_drivers);
TARN_TABLE_DEFINE(test_isapnp_drivers);
TARN_TABLE_ENTRY(test_isapnp_drivers, "01") test_isapnp_entry = test_driver;

namespace {

const uint8_t vendor_a[4] = {0x52, 0x54, 0x10, 0x01};
// Identifiers are read as little-endian pairs: 52 54 is vendor 0x5452 and 20 02 is product 0x0220,
// which matches the table's 0x0f20 once bits 8 to 11 are ignored.
const uint8_t vendor_b[4] = {0x52, 0x54, 0x20, 0x02};

struct isapnp_fixture : ::testing::Test {
	isapnp_bus_model bus;
	root_device root = {{"ISAPnP", nullptr, {}, {}, {}, nullptr}, nullptr, nullptr};
	size_t heap_used = 0;

	void SetUp() override {
		// Zero means that no port is known yet, so probe has to search.
		isapnp_read_port = 0;
		probes.clear();
		refuse_card_b1 = false;
		INIT_LIST_HEAD(&root.dev.children);
		heap_used = heap_statistics.used_bytes;
	}
	int probe() { return isapnp_probe_drivers(&root, TARN_TABLE(test_isapnp_drivers)); }
	std::vector<std::string> children() {
		std::vector<std::string> names;
		list_for_each_entry(d, &root.dev.children, isapnp_device, dev.siblings)
			names.push_back(std::string(d->dev.name) + "=" + d->dev.driver_name);
		return names;
	}
	void TearDown() override {
		bus.cards.clear(); // the tests' cards are gone already
		// The devices still have to be freed, although their deactivation no longer reaches any
		// card.
		isapnp_remove_devices(&root);
		EXPECT_EQ(bus.wrong_width, 0u);
		EXPECT_TRUE(list_empty(&root.dev.children));
		EXPECT_EQ(heap_statistics.used_bytes, heap_used);
		isapnp_read_port = 0;
	}
};

TEST_F(isapnp_fixture, two_cards_get_two_numbers_and_their_logical_devices) {
	isapnp_card a(vendor_a, 0x1234), b(vendor_b, 0x1234);
	a.resources = isapnp_resources({{0x52, 0x54, 0x10, 0x01}});
	a.logdevs = {{.ioaddr = 0x300, .irq = 5}};
	b.resources = isapnp_resources({{0x52, 0x54, 0x20, 0x02}, {0x52, 0x54, 0x30, 0x03}, {0x99, 0x99, 0x99, 0x99}});
	b.logdevs = {{.ioaddr = 0x320, .irq = 10}, {.ioaddr = 0x340, .irq = 11}, {.ioaddr = 0x360, .irq = 3}};
	// Card b is put on the bus first, so the numbers checked below cannot simply follow the order
	// of adding.
	bus.add(&b);
	bus.add(&a);
	ASSERT_EQ(probe(), 0);

	EXPECT_EQ(bus.read_ports_set, std::vector<uint16_t>{0x213});
	EXPECT_EQ(isapnp_read_port, 0x213);
	// Card a's first differing identifier bit is the 1: it wins the first pass.
	EXPECT_EQ(a.csn, 1);
	EXPECT_EQ(b.csn, 2);
	EXPECT_EQ(children(),
		  (std::vector<std::string>{"ISAPnP01:00=card-a", "ISAPnP02:00=card-b0", "ISAPnP02:01=card-b1"}));
	ASSERT_EQ(probes.size(), 3u); // the third logical device of b matched no id
	EXPECT_EQ(probes[1].ioaddr, 0x320);
	EXPECT_EQ(probes[1].irq, 10);
	EXPECT_EQ(probes[2].name, "ISAPnP02:01");
	EXPECT_EQ(a.logdevs[0].active, 1);
	EXPECT_EQ(b.logdevs[1].active, 1);
	EXPECT_EQ(b.logdevs[2].active, 0);
	for (isapnp_card* c : {&a, &b})
		EXPECT_EQ(c->state, isapnp_card::WAIT_FOR_KEY);

	isapnp_device* first = list_first_entry(&root.dev.children, isapnp_device, dev.siblings);
	EXPECT_EQ(first->dev.desc.bus_type, BUS_TYPE_ISAPNP);
	EXPECT_EQ(first->dev.desc.vendor, 0x5452u);
	// The device reports the card's own product id with its revision digit, not the 0x0010 of the
	// table entry that matched.
	EXPECT_EQ(first->dev.desc.device, 0x0110u);
	EXPECT_EQ(first->dev.parent, &root.dev);

	isapnp_remove_devices(&root);
	EXPECT_EQ(a.logdevs[0].active, 0);
	EXPECT_EQ(b.logdevs[1].active, 0);

	// The read port stays: a later probe goes straight to enumeration.
	bus.read_ports_set.clear();
	ASSERT_EQ(probe(), 0);
	EXPECT_TRUE(bus.read_ports_set.empty());
	EXPECT_EQ(children().size(), 3u);
}

TEST_F(isapnp_fixture, no_cards_settle_on_the_first_port_and_find_nothing) {
	ASSERT_EQ(probe(), 0);
	// An empty bus does not count as a failed port: no card answers, so no checksum can be wrong
	// and the search ends at once.
	EXPECT_EQ(isapnp_read_port, 0x213);
	EXPECT_TRUE(children().empty());
	EXPECT_TRUE(probes.empty());
}

TEST_F(isapnp_fixture, a_bad_checksum_moves_the_search_past_the_reserved_ports) {
	isapnp_card bad(vendor_a, 0x1234, true);
	bad.resources = isapnp_resources({{0x52, 0x54, 0x10, 0x01}});
	bad.logdevs = {{}};
	bus.add(&bad);
	ASSERT_EQ(probe(), 0);
	// The ports go up in steps of 0x10, with a jump from 0x273 to 0x383. As every one fails, the
	// read port returns to zero and a later probe would search again.
	std::vector<uint16_t> expect = {0x213, 0x223, 0x233, 0x243, 0x253, 0x263, 0x273, 0x383,
					0x393, 0x3a3, 0x3b3, 0x3c3, 0x3d3, 0x3e3, 0x3f3};
	EXPECT_EQ(bus.read_ports_set, expect);
	EXPECT_EQ(isapnp_read_port, 0);
	EXPECT_TRUE(children().empty());
}

TEST_F(isapnp_fixture, resource_data_without_an_end_is_not_followed_for_ever) {
	isapnp_card endless(vendor_a, 0x1234), good(vendor_b, 0x1234);
	endless.resources = isapnp_resources({}, false); // 0xff from here on: large items of 0xffff
	good.resources = isapnp_resources({{0x52, 0x54, 0x20, 0x02}});
	good.logdevs = {{.ioaddr = 0x320, .irq = 10}};
	bus.add(&endless);
	bus.add(&good);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(endless.csn, 1);
	// No end tag ever comes, so the limit on resource bytes is what stops the walk; a single item
	// of length 0xffff would otherwise mean 65535 reads.
	EXPECT_LE(endless.resource_reads, 9u + ISAPNP_RESOURCE_MAX + 9);
	// The endless card yields nothing; the card behind it is still enumerated.
	EXPECT_EQ(children(), std::vector<std::string>{"ISAPnP02:00=card-b0"});
}

TEST_F(isapnp_fixture, a_refused_device_is_not_kept_and_later_ones_still_are) {
	isapnp_card b(vendor_b, 0x1234);
	b.resources = isapnp_resources({{0x52, 0x54, 0x30, 0x03}, {0x52, 0x54, 0x20, 0x02}});
	b.logdevs = {{}, {}};
	bus.add(&b);
	refuse_card_b1 = true;
	ASSERT_EQ(probe(), 0);
	// The kept device is numbered 01 because logical devices are counted by their place on the
	// card, including those that were refused.
	EXPECT_EQ(children(), std::vector<std::string>{"ISAPnP01:01=card-b0"});
	EXPECT_EQ(b.logdevs[0].active, 0);
}

} // namespace
