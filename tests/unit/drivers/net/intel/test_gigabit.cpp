// The Intel gigabit driver against a small register-level model of the controller:
// registers in a memory BAR, legacy descriptor rings processed from host memory.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/intel/gigabit.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Frames addressed to a unicast station the filters need not know.
const uint8_t frame_dest[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
bytes any_frame(size_t len, uint8_t fill) { return test::nic_frame(len, fill, frame_dest); }

nic_chip* make_82540em() { return new intel_model(PCI_BUSDEVFN(0, 0, 3, 0)); }
nic_chip* make_82545em() { return new intel_model(PCI_BUSDEVFN(0, 0, 3, 0), 0x100f); }
nic_chip* make_82574l() {
	auto* chip = new intel_model(PCI_BUSDEVFN(0, 0, 3, 0), 0x10d3);
	chip->layout = intel_model::LARGE;
	chip->pci_express = true;
	return chip;
}
// Link changes, a 15-frame transmit ring (16 descriptors, one kept empty), and receive
// drops counted; a length too short for a header is not the driver's to judge (the link
// layer drops it). The receiver is programmed with 2048-byte buffers and strips the CRC.
constexpr unsigned intel_hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS | RX_PARTIAL;
constexpr nic_chip_kind intel_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 15,
		.link_state = true,
		.hostile = intel_hostile,
		.counted = intel_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(2048, 2048)}};
}
const nic_chip_kind intel_kinds[] = {
	intel_kind("e82540em", make_82540em, "82540em"),
	intel_kind("e82545em", make_82545em, "82545em"),
	intel_kind("e82574l", make_82574l, "82574l"),
};
INSTANTIATE_TEST_SUITE_P(intel, nic_conformance, ::testing::Values(&intel_kinds[0], &intel_kinds[1], &intel_kinds[2]),
			 nic_chip_kind_name);

struct intel_fixture : pci_nic_test<intel_model> {
	uint32_t bdf = PCI_BUSDEVFN(0, 0, 3, 0);
	void SetUp() override {
		pci_nic_test::SetUp();
		make(bdf);
	}
	intel_nic* nic() { return static_cast<intel_nic*>(netdev->priv); }
};

TEST_F(intel_fixture, probe_resets_reads_the_address_and_sees_the_link) {
	ASSERT_EQ(probe(), 0);
	EXPECT_STREQ(dev->pci.dev.driver_name, "82540em");
	const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	EXPECT_EQ(memcmp(netdev->hw_addr, mac, 6), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
	// Device reset, then link up with speed detection; no PHY reset while the link is up.
	ASSERT_EQ(model->ctrl_writes.size(), 2u);
	EXPECT_TRUE(model->ctrl_writes[0] & intel_model::CTRL_RST);
	EXPECT_EQ(model->ctrl_writes[1] & (intel_model::CTRL_ASDE | intel_model::CTRL_SLU | intel_model::CTRL_RST),
		  intel_model::CTRL_ASDE | intel_model::CTRL_SLU);

	model->set_link(false);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_FALSE(netdev_link_ok(netdev));
	model->set_link(true);
	netdev_poll(netdev);
	EXPECT_TRUE(netdev_link_ok(netdev));
}

// The receive-address registers lose to the EEPROM when they hold no usable address;
// the EEPROM's last byte counts the PCI function.
TEST(intel, address_comes_from_the_eeprom_when_the_registers_have_none) {
	struct mac_case {
		uint32_t ral, rah;
		unsigned function;
		intel_model::eeprom_layout layout;
		uint8_t expect_last;
	} cases[] = {
		{0x00000001, 0, 0, intel_model::SMALL, 0x10}, // multicast bit
		{0, 0, 1, intel_model::SMALL, 0x11},          // all zero, function 1
		{0, 0, 1, intel_model::LARGE, 0x11},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.function * 10 + c.layout);
		uint32_t bdf = PCI_BUSDEVFN(0, 0, 3, c.function);
		intel_model fn0(PCI_BUSDEVFN(0, 0, 3, 0)); // function 0 says multi-function
		fn0.fn.set8(PCI_HEADER_TYPE, PCI_HEADER_TYPE_MULTI);
		fn0.detach();
		intel_model model(bdf);
		model.set_mac(c.ral, c.rah);
		model.layout = c.layout;
		const uint16_t words[3] = {0x5452, 0x2200, 0x1033};
		memcpy(model.eeprom, words, sizeof(words));
		pci_device_holder dev(bdf);
		ASSERT_EQ(pci_read_config(&dev.pci), 0);
		ASSERT_EQ(pci_find_driver(&dev.pci), 0);
		ASSERT_EQ(pci_probe(&dev.pci), 0);
		auto* netdev = static_cast<net_device*>(dev.pci.priv);
		const uint8_t expect[6] = {0x52, 0x54, 0x00, 0x22, 0x33, c.expect_last};
		EXPECT_EQ(memcmp(netdev->hw_addr, expect, 6), 0);
		pci_remove(&dev.pci);
	}
}

TEST_F(intel_fixture, failed_probe_leaves_nothing_behind) {
	model->set_mac(0, 0);
	model->layout = intel_model::NONE;
	EXPECT_EQ(probe(), INTEL_ENOENT);
	EXPECT_EQ(dev->pci.priv, nullptr);
	EXPECT_EQ(find_netdev("net0"), nullptr);
	// The controller is reset again on the way out.
	EXPECT_EQ(model->ctrl_writes.size(), 4u);
}

TEST_F(intel_fixture, open_posts_eight_receive_buffers) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->reg(intel_model::RD + intel_ring_model::TAIL), 8u);
	EXPECT_EQ(model->reg(intel_model::RD + intel_ring_model::LEN), 256u);
	EXPECT_EQ(model->reg(intel_model::RAH0), 0x80005634u);
	EXPECT_EQ(model->reg(intel_model::RCTL), 0x0400801au);
	EXPECT_EQ(model->reg(intel_model::TCTL), 0x000400fau);
	netdev_close(netdev);
	EXPECT_EQ(model->reg(intel_model::RD + intel_ring_model::LEN), 0u);
	EXPECT_EQ(model->reg(intel_model::RCTL), 0u);
}

TEST_F(intel_fixture, frames_go_out_and_come_in_across_the_ring_wrap) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Counters just short of their own wrap, at the same ring positions as now.
	nic()->tx.prod = nic()->tx.cons = 0xfffffff0;
	nic()->rx.prod += 0xfffffff0;
	nic()->rx.cons += 0xfffffff0;
	for (unsigned i = 0; i < 40; i++) {
		bytes out = any_frame(60 + i, uint8_t(i));
		ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0) << i;
		bytes in = any_frame(64 + i, uint8_t(0x80 + i));
		ASSERT_TRUE(model->inject_rx(in)) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
		ASSERT_EQ(model->sent.back(), out) << i;
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		ASSERT_EQ(got[0], in) << i;
	}
	EXPECT_EQ(model->reg(intel_model::RD + intel_ring_model::TAIL), (40u + 8u) % 16u);
	EXPECT_EQ(nic()->tx.prod, 0xfffffff0u + 40u);
}

TEST_F(intel_fixture, sixteenth_outstanding_transmit_is_refused) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	model->hold_tx(true);
	for (unsigned i = 0; i < 15; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(any_frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(any_frame(60, 0xff))), INTEL_ENOBUFS);
	model->hold_tx(false);
	model->process_tx();
	netdev_poll(netdev);
	EXPECT_EQ(model->sent.size(), 15u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev_tx(netdev, iob_of(any_frame(60, 0xfe))), 0);
}

TEST_F(intel_fixture, bad_receive_descriptors_are_dropped_and_counted) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	bytes in = any_frame(60, 0xc3);
	ASSERT_TRUE(model->inject_rx(in, 4000));                            // longer than the buffer
	ASSERT_TRUE(model->rx.receive_split(in, model->rx_buffer_size()));  // a frame in two buffers
	ASSERT_TRUE(model->inject_rx(in, -1, intel_ring_model::RX_ERR_CE)); // CRC error
	netdev_poll(netdev);
	ASSERT_TRUE(model->inject_rx(in, 2048)); // exactly a buffer: fine
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 2048u);
	EXPECT_EQ(netdev->rx_stats.bad, 4u);
	EXPECT_EQ(model->reg(intel_model::RD + intel_ring_model::TAIL), (5u + 8u) % 16u); // all replaced
}

TEST_F(intel_fixture, unexpected_cause_counts_a_transmit_error_and_receives_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(model->inject_rx(any_frame(60, 1)));
	model->reg(intel_model::ICR) = 0x100;
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	// The frame is still there for the next receive cause.
	model->reg(intel_model::ICR) = intel_model::ICR_RXT0;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(intel_fixture, unreliable_cause_register_still_receives) {
	make(bdf, 0x100f); // 82545em
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	ASSERT_TRUE(model->inject_rx(any_frame(60, 1)));
	model->reg(intel_model::ICR) = 0;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

} // namespace
