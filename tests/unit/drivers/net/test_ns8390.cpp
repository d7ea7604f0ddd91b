// The 8390 driver ("ne" on ISA, "ns8390" on PCI) against a model of the card: the
// memory test choosing the width, the PROM address, transmit through the single
// transmit area, the receive ring with its wrap, bogus entries and overwrite recovery.
#include <gtest/gtest.h>
#include <memory>
#include <string.h>
#include "tests/platform/models/ns8390_card.h"
#include "tests/unit/drivers/net/isa_nic_test.h"
#include "drivers/net/legacy.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const uint8_t card_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
const ns8390_card::layout_type ne2000 = ns8390_card::NE2000;

// A frame from the peer to the card.
bytes to_card(size_t len, uint8_t fill) {
	bytes f = nic_frame(len, fill, card_mac);
	memcpy(f.data() + 6, peer, 6);
	f[12] = 0x08, f[13] = 0x00;
	for (size_t i = 14; i < len; i++)
		f[i] = uint8_t(i * 7 + fill);
	return f;
}

struct ns8390_fixture : isa_nic_test<ns8390_card> {
	ns8390_fixture() : isa_nic_test("ne") {}
	// No layout: nothing at `base`.
	int probe_isa(uint16_t base, const ns8390_card::layout_type* layout) {
		if (layout)
			model = std::make_unique<ns8390_card>(base, *layout, card_mac);
		return probe(base);
	}
	void TearDown() override {
		if (netdev) {
			remove();
			// Disabling leaves the chip reset onto its empty ring.
			EXPECT_EQ(model->bnry + 1, model->pstop);
			EXPECT_EQ(model->curr, model->pstart);
		}
		if (model) {
			EXPECT_EQ(model->dma_overruns, 0u);
		}
		isa_nic_test::TearDown();
	}
};

TEST_F(ns8390_fixture, the_memory_test_picks_the_width_and_layout) {
	struct {
		ns8390_card::layout_type layout;
		uint8_t rx_start, mem_end, dcr;
	} cases[] = {
		{ns8390_card::NE2000, 0x46, 0x80, 0x49}, // QEMU's layout: nothing at 8 KiB
		{ns8390_card::NE1000, 0x26, 0x40, 0x48},
	};
	for (auto& c : cases) {
		ASSERT_EQ(probe_isa(0x300, &c.layout), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, card_mac, 6), 0);
		EXPECT_EQ(model->dcr, c.dcr);
		EXPECT_EQ(model->pstart, c.rx_start);
		EXPECT_EQ(model->pstop, c.mem_end);
		EXPECT_EQ(model->tpsr, c.rx_start - 6);
		EXPECT_EQ(model->curr, c.rx_start);
		EXPECT_EQ(model->bnry, c.mem_end - 1);
		EXPECT_EQ(memcmp(model->par, card_mac, 6), 0);
		EXPECT_EQ(model->rcr, 0x0c);
		EXPECT_EQ(model->tcr, 0);
		EXPECT_TRUE(model->started);
		EXPECT_EQ(model->resets(), 1u);
		// A frame makes the round trip at this width.
		unsigned byte_accesses = model->byte_accesses;
		bytes f = to_card(100, 1);
		ASSERT_TRUE(model->receive(f));
		EXPECT_EQ(poll(), std::vector<bytes>{f});
		EXPECT_EQ(model->byte_accesses == byte_accesses, c.dcr == 0x49);
		restart();
	}
}

TEST_F(ns8390_fixture, the_presence_check_leaves_other_hardware_alone) {
	EXPECT_EQ(probe_isa(0x280, nullptr), make_error(ENODEV, error_object(ERRCLASS_DRIVER, 0x4c)));
	io_unclaimed_accesses = 0;

	// An 8390-like register that does not read back zero is not an NE card's.
	model = std::make_unique<ns8390_card>(0x300, ns8390_card::NE2000, card_mac);
	model->cr = 0x22;
	model->started = true;
	model->mar[5] = 0x5a;
	EXPECT_EQ(probe(0x300), make_error(ENODEV, error_object(ERRCLASS_DRIVER, 0x4c)));
	EXPECT_EQ(model->cr & 0xc0, 0x00); // back on page 0
	EXPECT_EQ(model->mar[5], 0x5a);
	EXPECT_EQ(isa.priv, nullptr);
	model.reset();
}

TEST_F(ns8390_fixture, transmit_builds_the_frame_and_waits_for_the_previous_one) {
	ASSERT_EQ(probe_isa(0x300, &ne2000), 0);
	// The chip is still sending while the driver comes with the next frame.
	model->tx_time = 5;
	bytes small = nic_frame(14 + 20, 0x11, peer);
	bytes odd = nic_frame(14 + 47, 0x22, peer);
	bytes full = nic_frame(1514, 0x33, peer);
	for (bytes* f : {&small, &odd, &full})
		(*f)[12] = 0x08, (*f)[13] = 0x06;
	send(small);
	send(odd);
	send(full);
	while (model->cr & 0x04)
		model->read(0x07, 1);
	ASSERT_EQ(model->sent.size(), 3u);
	EXPECT_EQ(model->tx_overwrites, 0u);
	// The source is the card's; short frames are padded with zeros to 60 bytes.
	bytes expect = small;
	memcpy(expect.data() + 6, card_mac, 6);
	expect.resize(60, 0);
	EXPECT_EQ(model->sent[0], expect);
	expect = odd;
	memcpy(expect.data() + 6, card_mac, 6);
	EXPECT_EQ(model->sent[1], expect);
	expect = full;
	memcpy(expect.data() + 6, card_mac, 6);
	EXPECT_EQ(model->sent[2], expect);
	EXPECT_EQ(model->tx_faults, 0u);
}

TEST_F(ns8390_fixture, receive_follows_the_ring_through_its_wrap) {
	ASSERT_EQ(probe_isa(0x300, &ne2000), 0);
	EXPECT_TRUE(poll().empty());
	// Six pages per full frame, one for the short one: the eleventh entry runs past the
	// end of the ring.
	for (int i = 0; i < 12; i++) {
		uint8_t at = model->curr;
		bytes f = to_card(i == 3 ? 60 : 1514, uint8_t(i));
		ASSERT_TRUE(model->receive(f)) << i;
		uint8_t next = model->curr;
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << i;
		// The boundary ends one page before the entry's next page.
		EXPECT_EQ(model->bnry, next == 0x46 ? 0x7f : next - 1) << i;
		if (next < at) {
			EXPECT_EQ(i, 10);
		}
	}
	EXPECT_TRUE(poll().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(ns8390_fixture, after_a_frame_ending_at_the_ring_end_the_chip_stops_before_unread_frames) {
	ASSERT_EQ(probe_isa(0x300, &ne2000), 0);
	// Nine full frames and four of one page each fill the 58 pages to the ring's end.
	for (int i = 0; i < 13; i++) {
		bytes f = to_card(i < 9 ? 1514 : 200, uint8_t(i));
		ASSERT_TRUE(model->receive(f)) << i;
		ASSERT_EQ(poll(), std::vector<bytes>{f}) << i;
	}
	ASSERT_EQ(model->curr, 0x46);
	// Unpolled, the ring takes one page less than its size; the rest is refused, not
	// written over the frames still waiting.
	std::vector<bytes> stored;
	for (int i = 0; i < 70; i++) {
		bytes f = to_card(200, uint8_t(0x40 + i));
		if (model->receive(f))
			stored.push_back(f);
	}
	EXPECT_EQ(stored.size(), 57u);
	std::vector<bytes> got;
	for (int i = 0; i < 80; i++) {
		std::vector<bytes> one = poll();
		got.insert(got.end(), one.begin(), one.end());
	}
	EXPECT_EQ(got, stored);
}

TEST_F(ns8390_fixture, a_bogus_ring_entry_is_stepped_over_or_the_ring_restarted) {
	struct {
		const char* what;
		uint8_t status, next;
		uint16_t len;
		bool restarts;
	} cases[] = {
		{"damaged, next page in the ring", 0x00, 0x4a, 100, false},
		{"too long", 0x01, 0x4a, 1519, false},
		{"too short", 0x01, 0x47, 63, false},
		{"next page outside the ring", 0x01, 0x90, 100, true},
		{"next page is its own", 0x01, 0x46, 100, true},
	};
	for (auto& c : cases) {
		ASSERT_EQ(probe_isa(0x300, &ne2000), 0);
		model->receive_raw(c.status, c.next, c.len);
		if (!c.restarts)
			model->curr = c.next; // the chip went on after the entry
		EXPECT_TRUE(poll().empty()) << c.what;
		EXPECT_EQ(netdev->rx_stats.bad, 1u) << c.what;
		if (c.restarts) {
			EXPECT_EQ(model->curr, 0x46) << c.what;
			EXPECT_EQ(model->bnry, 0x7f) << c.what;
		} else {
			EXPECT_EQ(model->bnry, c.next - 1) << c.what;
		}
		// Reception goes on.
		bytes f = to_card(200, 9);
		ASSERT_TRUE(model->receive(f));
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << c.what;
		restart();
	}
}

// ---- PCI --------------------------------------------------------------------------------

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);

// The legacy wrapper reports no link and sends one frame at a time; the chip's ring
// lives in card memory, where reception goes on after the driver's disable. An entry's
// count takes the FCS in: the frames taken are those of the link, 64 to 1518 bytes.
const nic_chip_kind rtl8029_kind = {
	.name = "rtl8029",
	.make = []() -> nic_chip* { return new ns8390_card(0xc000, ns8390_card::NE2000, card_mac, BDF); },
	.driver_name = "rtl8029",
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.receives_after_remove = true,
	.rx_bounds = {rx_len_max(1518, 1514), rx_len_min(64, 60)},
};
INSTANTIATE_TEST_SUITE_P(ns8390, nic_conformance, ::testing::Values(&rtl8029_kind), nic_chip_kind_name);

constexpr char ne_name[] = "ne";
using ne_isa_card = isa_nic_chip<ns8390_card>;
const nic_chip_kind ne2000_isa_kind = {
	.name = "ne2000_isa",
	.make = []() -> nic_chip* { return new ne_isa_card(0x300, ns8390_card::NE2000, card_mac); },
	.driver_name = nullptr,
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = isa_chip_probe<ne_isa_card, ne_name>,
	.bus_remove = isa_chip_remove<ne_isa_card, ne_name>,
	.receives_after_remove = true,
	.rx_bounds = {rx_len_max(1518, 1514), rx_len_min(64, 60)},
};
INSTANTIATE_TEST_SUITE_P(ne, nic_conformance, ::testing::Values(&ne2000_isa_kind), nic_chip_kind_name);

struct ns8390_pci : pci_nic_test<ns8390_card> {
	std::vector<bytes> poll() {
		netdev_poll(netdev);
		return received();
	}
};

TEST_F(ns8390_pci, cards_need_their_memory_and_recover_from_overwrites) {
	make(0xc000, ns8390_card::NO_MEMORY, card_mac, BDF);
	EXPECT_EQ(probe(), LEGACY_ENODEV);

	make(0xc000, ns8390_card::NE2000, card_mac, BDF);
	open();
	EXPECT_EQ(model->dcr, 0x49);
	// Fill the ring until the chip warns of the overwrite.
	int stored = 0;
	while (model->receive(to_card(1514, uint8_t(stored))))
		stored++;
	EXPECT_EQ(stored, 9);
	EXPECT_TRUE(poll().empty()); // the recovery drains the ring and delivers nothing
	EXPECT_EQ(model->isr & 0x10, 0);
	EXPECT_EQ(model->tcr, 0);
	EXPECT_TRUE(model->started);
	EXPECT_EQ(model->bnry + 1, model->curr);
	bytes f = to_card(300, 3);
	ASSERT_TRUE(model->receive(f));
	EXPECT_EQ(poll(), std::vector<bytes>{f});
}

TEST_F(ns8390_pci, a_card_above_the_isa_ports_is_driven_word_wide) {
	make(0x6100, ns8390_card::NE1000, card_mac, BDF);
	open();
	EXPECT_EQ(memcmp(netdev->hw_addr, card_mac, 6), 0);
	EXPECT_EQ(model->pstop, 0x40); // the 8-bit layout
	EXPECT_EQ(model->dcr, 0x49);
	unsigned bytes_before = model->byte_accesses;
	bytes f = to_card(61, 5);
	ASSERT_TRUE(model->receive(f));
	EXPECT_EQ(poll(), std::vector<bytes>{f});
	EXPECT_EQ(model->byte_accesses, bytes_before);
}

} // namespace
