// The Yukon-2 driver against a register-level model of the chip: lists read through
// prefetch units, one status ring for both ports, and the PHYs behind the MAC windows.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/yukon2.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "drivers/net/yukon/yukon2.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);
using config = yukon2_model::config;

int probe_on_model(nic_chip* chip, net_device** found) {
	return pci_probe_port<yukon2_hw>(&static_cast<yukon2_model*>(chip)->host.pci, 0, found);
}
void remove_on_model(nic_chip* chip, net_device*) { pci_remove(&static_cast<yukon2_model*>(chip)->host.pci); }

template <uint8_t chip> nic_chip* make_yukon2() { return new yukon2_model(BDF, config{.chip_id = chip}); }
// Until the first completion passes it, the list's upper-address element counts among
// the 127 outstanding: the first burst holds 126 frames.
constexpr nic_chip_kind yukon2_kind(const char* name, nic_chip* (*make)(), unsigned hostile) {
	// Receive elements give the chip 1520 bytes.
	return {.name = name,
		.make = make,
		.driver_name = "m88e8050",
		.tx_ring = 126,
		.link_state = true,
		.hostile = hostile,
		.counted = hostile,
		.rx_trailer = 0,
		.bus_probe = probe_on_model,
		.bus_remove = remove_on_model,
		.starts_at_link_poll = true,
		.rx_bounds = {rx_len_max(1520, 1520)}};
}
const nic_chip_kind yukon2_ec_u_kind =
	yukon2_kind("yukon2_ec_u", make_yukon2<0xb4>, RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS);
// Chip 0xb8 of revision 0 takes a frame of matching length whatever its error bits.
const nic_chip_kind yukon2_fe_p_kind = yukon2_kind("yukon2_fe_p", make_yukon2<0xb8>, RX_LONGER_THAN_BUFFER);
INSTANTIATE_TEST_SUITE_P(yukon2, nic_conformance, ::testing::Values(&yukon2_ec_u_kind, &yukon2_fe_p_kind),
			 nic_chip_kind_name);

struct yukon2_fixture : pci_nic_test<yukon2_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	int bus_probe(net_device** found) override { return pci_probe_port<yukon2_hw>(pci, 0, found); }
	yukon2_hw* hw() { return pci_priv<yukon2_hw>(pci); }
	bytes frame(size_t len, uint8_t fill, unsigned port = 0) {
		return nic_frame(len, fill, yukon2_model::MAC[port]);
	}
	void open_linked() {
		open();
		netdev_poll(netdev);
		ASSERT_TRUE(netdev_link_ok(netdev));
	}
	size_t phy_writes(unsigned port, unsigned reg) const {
		size_t n = 0;
		for (auto& w : model->phys[port].writes)
			n += w.first == reg;
		return n;
	}
};

TEST_F(yukon2_fixture, probe_refuses_chips_outside_the_table) {
	const struct {
		config cfg;
		int rc;
	} cases[] = {
		{{.chip_id = 0xb2}, make_error(EOPNOTSUPP, YUKON2_OBJECT)},
		{{.chip_id = 0xbb}, make_error(EOPNOTSUPP, YUKON2_OBJECT)},
		{{.chip_id = 0xb6, .rev = 0}, make_error(EOPNOTSUPP, YUKON2_OBJECT)},
		{{.chip_id = 0xb6, .rev = 1}, 0},
		{{.io_bar = true}, make_error(ENOMEM, YUKON2_OBJECT)},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(int(c.cfg.chip_id));
		make(BDF, c.cfg);
		EXPECT_EQ(probe(), c.rc);
		if (c.rc) {
			EXPECT_EQ(pci->priv, nullptr);
		}
		if (c.cfg.io_bar) {
			EXPECT_EQ(model->resets(), 0u);
		}
		remove();
	}
}

// One status element reports both ports' transmit indices: port 1's from the length
// field and the status's top byte.
TEST_F(yukon2_fixture, both_ports_complete_from_one_status_ring) {
	make(BDF, config{.ports = 2});
	open_linked();
	net_device* port1 = hw()->dev[1];
	ASSERT_NE(port1, nullptr);
	EXPECT_EQ(memcmp(port1->hw_addr, yukon2_model::MAC[1], 6), 0);
	ASSERT_EQ(netdev_open(port1), 0);
	netdev_poll(port1);
	ASSERT_TRUE(netdev_link_ok(port1));

	model->hold_tx(true);
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(netdev_tx(port1, iob_of(frame(60, i, 1))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 9))), 0);
	model->hold_tx(false);
	EXPECT_EQ(model->sent1.size(), 3u);
	EXPECT_EQ(model->sent.size(), 1u);
	// Polling port 0 serves port 1 too.
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(port1), 0u);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);

	ASSERT_TRUE(model->inject_rx(1, frame(80, 0x33, 1)));
	netdev_poll(netdev);
	EXPECT_EQ(nic_received(port1).size(), 1u);
	EXPECT_TRUE(received().empty());
}

// Once the first completion has passed the upper-address element, 127 frames fit.
TEST_F(yukon2_fixture, outstanding_frames_are_127_after_the_first_burst) {
	open_linked();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 0))), 0);
	netdev_poll(netdev);
	model->hold_tx(true);
	for (unsigned i = 0; i < 127; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xff))), YUKON2_EBUSY);
	model->hold_tx(false);
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 128u);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
}

// The status length must match the frame length and fit the buffer; chip 0xb8 of
// revision 0 takes a matching length whatever the error bits say, but never one beyond
// the buffer.
TEST_F(yukon2_fixture, receive_status_is_judged_per_chip) {
	struct rx_case {
		long len, flen;
		uint32_t extra;
		long delivered_b4, delivered_b8;
	};
	const rx_case cases[] = {
		{60, 60, 0, 60, 60},         {60, 61, 0, -1, -1},           {60, 60, 0x2, -1, 60},
		{1520, 1520, 0, 1520, 1520}, {1521, 1521, 0, -1, -1},       {0x7fff, 0x7fff, 0x2, -1, -1},
		{60, 60, 0x1, -1, 60},       {1514, 1514, 0x800, -1, 1514},
	};
	for (uint8_t chip : {uint8_t(0xb4), uint8_t(0xb8)}) {
		SCOPED_TRACE(int(chip));
		make(BDF, config{.chip_id = chip});
		open_linked();
		struct one {
			long len, flen;
			uint32_t extra;
			long delivered;
		};
		std::vector<one> table;
		for (const rx_case& c : cases)
			table.push_back({c.len, c.flen, c.extra, chip == 0xb4 ? c.delivered_b4 : c.delivered_b8});
		expect_rx_lengths(netdev, table.data(), table.size(), [&](const one& c) {
			return model->inject_rx(0, frame(1520, 0x5a), c.len, c.flen, c.extra);
		});
	}
}

// A status element not yet marked valid ends the batch without moving on; the next poll
// takes it up once it is.
TEST_F(yukon2_fixture, status_element_without_valid_bit_waits) {
	open_linked();
	uint32_t before = hw()->st_idx;
	ASSERT_TRUE(model->emit_status(60u << 16 | 0x100, 60, 0, 0x60));
	netdev_poll(netdev);
	netdev_poll(netdev);
	EXPECT_EQ(hw()->st_idx, before);
	ASSERT_TRUE(model->inject_rx(0, frame(60, 1)));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	// The chip completes the element in place.
	hw()->st_le[before].opcode = 0xe0;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 2u);
}

// An element taken is given back to the chip: a lap of the ring later, a put index that
// passed its slot before the new element landed finds nothing valid there yet.
TEST_F(yukon2_fixture, a_status_slot_taken_a_lap_before_waits_for_its_new_element) {
	open_linked();
	for (unsigned i = 0; i < 512; i++) {
		ASSERT_TRUE(model->inject_rx(0, frame(60 + i % 2, uint8_t(i)))) << i;
		netdev_poll(netdev);
		ASSERT_EQ(received().size(), 1u) << i;
	}
	model->status_lands_late = true;
	bytes f = frame(100, 0x77);
	ASSERT_TRUE(model->inject_rx(0, f));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	model->land_status();
	netdev_poll(netdev);
	EXPECT_EQ(received(), std::vector<bytes>{f});
}

// Status elements naming a port that is not there or not open, and a transmit index
// beyond what was handed to the chip, change nothing.
TEST_F(yukon2_fixture, hostile_status_elements_are_ignored) {
	open_linked();
	ASSERT_TRUE(model->emit_status(60u << 16 | 0x100, 60, 1, 0xe0)); // port 1 of a one-port chip
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());

	// A done index far past what was handed over completes nothing more: the frame
	// already completed is not completed again when the indices come round.
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	netdev_poll(netdev);
	ASSERT_EQ(nic_tx_queued(netdev), 0u);
	ASSERT_TRUE(model->emit_status(100, 0, 0, 0xe8));
	netdev_poll(netdev);
	for (uint8_t i = 2; i < 5; i++) {
		bytes next = frame(60, i);
		ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
		netdev_poll(netdev);
		EXPECT_EQ(model->sent.back(), next);
		EXPECT_EQ(nic_tx_queued(netdev), 0u);
	}
	EXPECT_EQ(netdev->tx_stats.good, 4u);
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

TEST_F(yukon2_fixture, close_cancels_frames_never_sent) {
	open_linked();
	model->hold_tx(true);
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	netdev_close(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 3u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	EXPECT_TRUE(model->sent.empty());
}

// A link loss re-runs the whole PHY set-up, so the link comes back by itself.
TEST_F(yukon2_fixture, link_down_reruns_the_phy_setup) {
	open_linked();
	size_t controls = phy_writes(0, 0), leds = phy_writes(0, 0x18);
	model->set_link(false);
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	EXPECT_EQ(phy_writes(0, 0), controls + 1);
	EXPECT_GT(phy_writes(0, 0x18), leds);
	EXPECT_EQ(model->mac_reg(0, 4) & 0x1800, 0);
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// Chip 0xb6 keeps its PHY powered at close; the others power it down.
TEST_F(yukon2_fixture, close_powers_the_phy_down_except_on_0xb6) {
	for (uint8_t chip : {uint8_t(0xb6), uint8_t(0xb3)}) {
		SCOPED_TRACE(int(chip));
		make(BDF, config{.chip_id = chip, .rev = 1});
		open_linked();
		size_t controls = phy_writes(0, 0);
		netdev_close(netdev);
		EXPECT_EQ(phy_writes(0, 0), controls + (chip == 0xb6 ? 0 : 1));
		if (chip != 0xb6) {
			EXPECT_EQ(model->phys[0].regs[0], 0x0800);
		}
	}
}

// The second port of a first-revision 0xb3 is reset until its PHY answers: a PHY that
// never does fails the open in bounded time, and nothing is left behind.
TEST_F(yukon2_fixture, second_port_phy_that_never_answers_times_out) {
	make(BDF, config{.chip_id = 0xb3, .rev = 0, .ports = 2});
	model->phys[1].regs[3] = 0x0c92;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev_open(hw()->dev[1]), make_error(ETIMEDOUT, YUKON2_OBJECT));
	model->phys[1].regs[3] = 0x0c91;
	EXPECT_EQ(netdev_open(hw()->dev[1]), 0);
}

// Without autonegotiation at 10 or 100 Mb/s half duplex no pause is possible: the pause
// mode becomes 0 and the MAC control gets its no-pause bits.
TEST_F(yukon2_fixture, forced_half_duplex_drops_pause) {
	ASSERT_EQ(probe(), 0);
	auto* yp = netdev_priv<yukon2_port>(netdev);
	yp->autoneg = 0;
	yp->speed = 100;
	yp->duplex = 0;
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(yp->flow_control, 0u);
	EXPECT_EQ(model->mac_reg(0, 4), 0x0f | 0x2010);
	EXPECT_EQ(model->r[0xf00], 4);
}

} // namespace

// A management register reading all ones is a chip no longer there: writes fail at once
// with EIO and reads give 0, without waiting out the polls.
TEST_F(yukon2_fixture, phy_access_to_a_vanished_chip_fails_at_once) {
	ASSERT_EQ(probe(), 0);
	model->phys[0].regs[0x10] = 0x1234;
	EXPECT_EQ(yukon2_phy_read(hw(), 0, 0x10), 0x1234);
	model->smi_gone = true;
	unsigned long long before = virtual_clock_usecs();
	EXPECT_EQ(yukon2_phy_write(hw(), 0, 0x10, 1), YUKON2_EIO);
	EXPECT_EQ(yukon2_phy_read(hw(), 0, 0x10), 0);
	EXPECT_EQ(virtual_clock_usecs(), before);
	model->smi_gone = false;
}

// The chip is given only the low half of a frame's address: a frame it cannot reach is
// refused before any list element changes hands.
TEST_F(yukon2_fixture, transmit_beyond_4gib_is_refused) {
	open_linked();
	for (uint64_t start : {uint64_t(1) << 32, (uint64_t(1) << 32) - 30}) {
		io_buffer high{};
		high.head = high.data = bus_to_virt(start);
		high.tail = high.end = static_cast<char*>(high.data) + 60;
		EXPECT_EQ(netdev->op->transmit(netdev, &high), YUKON2_ENOTSUP) << start;
	}
	bytes next = frame(60, 7);
	ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
	netdev_poll(netdev);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], next);
}
