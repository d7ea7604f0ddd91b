// The Yukon driver against a register-level model of the chip: both classes, one or two
// ports, descriptor chains, packet memory and the PHYs behind the MAC windows.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/yukon.h"
#include "tests/platform/nic_fixture.h"
#include "core/errno.h"
#include "drivers/net/yukon/yukon.h"
#include "net/ethernet.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);
using config = yukon_model::config;

int probe_on_model(nic_chip* chip, net_device** found) {
	return pci_probe_port<yukon_hw>(&static_cast<yukon_model*>(chip)->host.pci, 0, found);
}
void remove_on_model(nic_chip* chip, net_device*) { pci_remove(&static_cast<yukon_model*>(chip)->host.pci); }

template <uint8_t chip, uint8_t phy_type> nic_chip* make_yukon() {
	return new yukon_model(BDF, config{.chip_id = chip, .phy_type = phy_type});
}
// The link comes up from the poll that sees the PHY's negotiation finish.
constexpr nic_chip_kind yukon_kind(const char* name, nic_chip* (*make)()) {
	constexpr unsigned hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS;
	// Receive descriptors give the chip 1536 bytes.
	return {.name = name,
		.make = make,
		.driver_name = "id4320",
		.tx_ring = 7,
		.link_state = true,
		.hostile = hostile,
		.counted = hostile,
		.rx_trailer = 0,
		.bus_probe = probe_on_model,
		.bus_remove = remove_on_model,
		.starts_at_link_poll = true,
		.rx_bounds = {rx_len_max(1536, 1536)}};
}
const nic_chip_kind yukon_b_kind = yukon_kind("yukon_b", make_yukon<0xb1, 0>);
const nic_chip_kind yukon_a_external_kind = yukon_kind("yukon_a_external", make_yukon<0x0a, 1>);
const nic_chip_kind yukon_a_internal_kind = yukon_kind("yukon_a_internal", make_yukon<0x0a, 0>);
INSTANTIATE_TEST_SUITE_P(yukon, nic_conformance,
			 ::testing::Values(&yukon_b_kind, &yukon_a_external_kind, &yukon_a_internal_kind),
			 nic_chip_kind_name);

struct yukon_fixture : pci_nic_test<yukon_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	int bus_probe(net_device** found) override { return pci_probe_port<yukon_hw>(pci, 0, found); }
	yukon_hw* hw() { return pci_priv<yukon_hw>(pci); }
	bytes frame(size_t len, uint8_t fill, unsigned port = 0) {
		return nic_frame(len, fill, yukon_model::MAC[port]);
	}
	bool phy_written(unsigned port, unsigned reg, uint16_t value) const {
		for (auto& w : model->phys[port].writes)
			if (w.first == reg && w.second == value)
				return true;
		return false;
	}
};

// Nothing is written to a BAR 0 that is not memory: the wildcard id also meets other
// makers' cards, whose BAR 0 may be ports.
TEST_F(yukon_fixture, probe_refuses_unknown_chips_and_port_bars) {
	const struct {
		config cfg;
		int rc;
	} cases[] = {
		{{.chip_id = 0xb3}, make_error(EOPNOTSUPP, YUKON_OBJECT)},
		{{.chip_id = 0x09}, make_error(EOPNOTSUPP, YUKON_OBJECT)},
		{{.chip_id = 0x0a, .phy_type = 2}, make_error(EOPNOTSUPP, YUKON_OBJECT)},
		{{.vendor = 0x1737, .device = 0xab09, .io_bar = true}, make_error(ENOMEM, YUKON_OBJECT)},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(int(c.cfg.chip_id));
		make(BDF, c.cfg);
		EXPECT_EQ(probe(), c.rc);
		EXPECT_EQ(pci->priv, nullptr);
		if (c.cfg.io_bar) {
			EXPECT_EQ(model->resets(), 0u);
			EXPECT_EQ(model->r[0x04], 0);
		} else {
			EXPECT_EQ(model->get16(0x06), 1); // left powered down
		}
	}
}

TEST_F(yukon_fixture, two_ports_carry_their_own_frames) {
	make(BDF, config{.ports = 2});
	open();
	net_device* port1 = hw()->dev[1];
	ASSERT_NE(port1, nullptr);
	EXPECT_EQ(memcmp(port1->hw_addr, yukon_model::MAC[1], 6), 0);
	ASSERT_EQ(netdev_open(port1), 0);
	netdev_poll(port1);
	EXPECT_TRUE(netdev_link_ok(port1));

	bytes out = frame(60, 0x11, 1);
	ASSERT_EQ(netdev_tx(port1, iob_of(out)), 0);
	netdev_poll(port1);
	ASSERT_EQ(model->sent1.size(), 1u);
	EXPECT_EQ(model->sent1[0], out);
	EXPECT_TRUE(model->sent.empty());
	ASSERT_TRUE(model->inject_rx(1, frame(100, 0x22, 1)));
	netdev_poll(port1);
	EXPECT_EQ(nic_received(port1).size(), 1u);
	EXPECT_TRUE(received().empty());
}

// A second port whose device cannot be registered leaves the first one working, and its
// PHY events are passed over.
TEST_F(yukon_fixture, a_second_port_that_fails_registration_is_dropped) {
	make(BDF, config{.ports = 2});
	// The other device's blocks are counted out of the heap check.
	heap_before = heap_statistics.used_bytes, heap_taken = true;
	net_device* other = alloc_ethernet_netdev(0);
	memcpy(other->hw_addr, yukon_model::MAC[1], 6);
	ASSERT_EQ(register_netdev(other), 0);
	open();
	EXPECT_EQ(hw()->dev[1], nullptr);
	// Polls never touch the missing port: its PHY's event stands in the shared status.
	causes.allow(1u << 23);
	model->set_port_link(1, false);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_NE(model->phys[1].irq, 0) << "the missing port's PHY events were taken";
	bytes in = frame(60, 5);
	ASSERT_TRUE(model->receive(in));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	remove();
	unregister_netdev(other);
	netdev_nullify(other);
	netdev_put(other);
}

TEST_F(yukon_fixture, an_eighth_frame_in_flight_is_busy) {
	open();
	netdev_poll(netdev);
	model->hold_tx(true);
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 8))), YUKON_EBUSY);
	model->hold_tx(false);
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 7u);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
}

// A class A chip of memory code 3 has 1 MiB, the first half not usable: each of the
// four queues of two ports gets 128 KiB from 512 KiB on, in 8-byte units.
TEST_F(yukon_fixture, class_a_packet_memory_is_shared_among_the_queues) {
	make(BDF, config{.chip_id = 0x0a, .phy_type = 1, .ports = 2, .ram_code = 3});
	open();
	ASSERT_EQ(netdev_open(hw()->dev[1]), 0);
	const struct {
		uint32_t q, start;
	} windows[] = {{0x000, 0x80000}, {0x280, 0xa0000}, {0x080, 0xc0000}, {0x380, 0xe0000}};
	for (const auto& w : windows) {
		SCOPED_TRACE(w.q);
		EXPECT_EQ(model->get32(0x800 + w.q), w.start / 8);
		EXPECT_EQ(model->get32(0x804 + w.q), (w.start + 0x20000) / 8 - 1);
	}
	EXPECT_EQ(model->get32(0x810), 0x80000 / 8 + 2 * (0x20000 / 8) / 3);
	EXPECT_EQ(model->get32(0x814), 0x80000 / 8 + 0x20000 / 24);
}

// The status length must agree with the chip's byte count and fit the 1536-byte buffer.
TEST_F(yukon_fixture, receive_lengths_are_checked) {
	struct rx_case {
		long len, count, delivered;
	};
	const rx_case cases[] = {{60, 60, 60},     {60, 59, -1},         {1514, 1514, 1514},   {1536, 1536, 1536},
				 {1537, 1537, -1}, {0x3fff, 0x3fff, -1}, {0x3fff, 0xffff, -1}, {100, 100, 100}};
	for (uint8_t chip : {uint8_t(0xb1), uint8_t(0x0a)}) {
		SCOPED_TRACE(int(chip));
		make(BDF, config{.chip_id = chip, .phy_type = 1});
		open();
		netdev_poll(netdev);
		expect_rx_lengths(netdev, cases, std::size(cases), [&](const rx_case& c) {
			return model->inject_rx(0, frame(1536, 0x5a), c.len, c.count);
		});
	}
}

// Pause mode 4, the default, advertises both pause bits of the medium.
TEST_F(yukon_fixture, default_pause_mode_advertises_both_directions) {
	const struct {
		config cfg;
		uint16_t pause; // the medium's pause bits, both set
	} cases[] = {
		{{.chip_id = 0xb1, .media = 'T'}, 0x0c00},
		{{.chip_id = 0xb1, .phy_type = 4, .media = 'S'}, 0x0180},
		{{.chip_id = 0x0a, .phy_type = 1}, 0x0c00},
		{{.chip_id = 0x0a, .phy_type = 0}, 0x0180},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(int(c.cfg.chip_id) * 100 + c.cfg.phy_type);
		make(BDF, c.cfg);
		open();
		EXPECT_EQ(model->phys[0].regs[4] & c.pause, c.pause);
		if (c.pause == 0x0180) {
			EXPECT_EQ(model->phys[0].regs[4] & 0x0c00, 0);
		}
	}
}

// Negotiation complete with a link change in the same event is handled as negotiation
// only: with the partner reporting a fault the link stays as it was.
TEST_F(yukon_fixture, class_b_negotiation_event_takes_precedence_over_link_change) {
	open();
	netdev_poll(netdev);
	ASSERT_TRUE(netdev_link_ok(netdev));
	model->set_link(false);
	netdev_poll(netdev);
	ASSERT_FALSE(netdev_link_ok(netdev));
	model->phys[0].partner |= 0x2000;
	model->phys[0].link = true;
	model->phys[0].irq = 0x0c00;
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->phys[0].partner &= ~0x2000;
	model->phys[0].irq = 0x0c00;
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->get16(0x2804) & 0x1800, 0x1800);
}

// The internal PHY of a class A chip raises no link event of its own: the link is
// found by the poll, and only when the MAC's busy bit stays clear over three reads.
TEST_F(yukon_fixture, class_a_internal_link_only_by_the_timer) {
	make(BDF, config{.chip_id = 0x0a, .phy_type = 0});
	open();
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->gp_busy = true;
	causes.may_stand_after_next_poll(); // a busy PHY leaves its event to the next check
	netdev_poll(netdev);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->gp_busy = false;
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(model->r[0xc3c], 0x16);
}

TEST_F(yukon_fixture, class_a_external_phy_fixups_by_identifier) {
	const struct {
		uint16_t id;
		size_t writes_15_17;
	} cases[] = {{0x6041, 10}, {0x6044, 4}, {0x0c71, 0}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.id);
		make(BDF, config{.chip_id = 0x0a, .phy_type = 1});
		model->phys[0].regs[3] = c.id;
		open();
		size_t n = 0;
		for (auto& w : model->phys[0].writes)
			n += w.first == 0x15 || w.first == 0x17;
		EXPECT_EQ(n, c.writes_15_17);
		EXPECT_EQ(phy_written(0, 0x18, 0x0c20), c.writes_15_17 != 0);
		EXPECT_TRUE(netdev_link_ok(netdev));
	}
}

} // namespace
