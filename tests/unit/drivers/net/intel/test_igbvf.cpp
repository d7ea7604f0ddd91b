// The Intel 82576/I350 virtual-function driver against a model of the VF and of the
// physical function's driver behind its mailbox.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit_vf.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/intel/gigabit.h"
#include "net/ethernet.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 6, 0);
nic_chip* make_igbvf() { return new intel_gigabit_vf_model(BDF); }
nic_chip* make_i350vf() { return new intel_gigabit_vf_model(BDF, 0x1520); }
// Seven frames in flight on an eight-entry ring; the link is taken as up; 2 KiB receive
// buffers (SRRCTL 2).
constexpr unsigned igbvf_hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS;
constexpr nic_chip_kind igbvf_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = name,
		.tx_ring = 7,
		.link_state = false,
		.hostile = igbvf_hostile,
		.counted = igbvf_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(2048, 2048)}};
}
const nic_chip_kind igbvf_kinds[] = {igbvf_kind("igbvf", make_igbvf), igbvf_kind("i350vf", make_i350vf)};
INSTANTIATE_TEST_SUITE_P(igbvf, nic_conformance, ::testing::Values(&igbvf_kinds[0], &igbvf_kinds[1]),
			 nic_chip_kind_name);

struct igbvf_test : pci_nic_test<intel_gigabit_vf_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, netdev->hw_addr); }
};

TEST_F(igbvf_test, transmits_complete_on_a_quiet_link) {
	open();
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, i))), 0);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(model->sent.size(), 7u);
	EXPECT_EQ(netdev_tx(netdev, iob_of(frame(60, 8))), 0);
}

TEST_F(igbvf_test, open_posts_seven_full_size_buffers_and_sets_the_receive_limit) {
	open();
	EXPECT_EQ(model->rx.owned(), 7u);
	EXPECT_EQ(model->reg(intel_gigabit_vf_model::RD + intel_ring_model::TAIL), 7u);
	EXPECT_EQ(model->reg(intel_gigabit_vf_model::RD + intel_ring_model::LEN), 128u);
	EXPECT_EQ(model->reg(intel_gigabit_vf_model::SRRCTL), 0x82000002u);
	EXPECT_EQ(model->reg(intel_gigabit_vf_model::TCTL), 0x0103f0fau);
	EXPECT_EQ(model->pf.max_frame, 1540u);
	// A full 2 KiB buffer's worth, as the chip may write, is dropped as too long.
	ASSERT_TRUE(model->inject_rx(frame(60, 1), 2049));
	ASSERT_TRUE(model->inject_rx(frame(1514, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->mask, 0x9du);
	netdev_irq(netdev, 0);
	EXPECT_EQ(model->mask, 0u);
}

TEST_F(igbvf_test, address_when_the_pf_gives_none) {
	enum how { ZERO_ADDRESS, NACK, NO_RESET_DONE, SILENT };
	for (how h : {ZERO_ADDRESS, NACK, NO_RESET_DONE, SILENT}) {
		SCOPED_TRACE(h);
		make(BDF);
		memset(model->pf.mac, 0, 6);
		model->pf.nack_reset = h == NACK;
		model->pf.reset_unnoticed = h == NO_RESET_DONE;
		model->pf.silent = h == SILENT;
		ASSERT_EQ(probe(), 0);
		EXPECT_TRUE(is_valid_ether_addr(netdev->hw_addr));
		EXPECT_EQ(netdev->hw_addr[0] & 0x02, 0x02); // locally administered
		remove();
	}
}

// The address asked for at open stands only when the PF takes it.
TEST_F(igbvf_test, refused_address_falls_back_to_the_assigned_one) {
	const uint8_t wanted[6] = {0x02, 0x55, 0x66, 0x77, 0x88, 0x99};
	for (bool refuse : {false, true}) {
		SCOPED_TRACE(refuse);
		make(BDF);
		if (refuse)
			model->pf.refused = {intel_pf_mailbox::MSG_SET_MAC}, model->pf.cts = true;
		ASSERT_EQ(probe(), 0);
		memcpy(netdev->ll_addr, wanted, 6);
		ASSERT_EQ(netdev_open(netdev), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, refuse ? model->pf.mac : wanted, 6), 0);
		remove();
	}
}

} // namespace
