// The Intel 10 GbE virtual-function driver against a model of the VF and of the
// physical function's driver behind its mailbox.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g_vf.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/intel/gigabit.h"
#include "drivers/net/intel/vf_mbox.h"
#include "net/ethernet.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Runs the 82599-vf driver through the shared NIC conformance suite, then through tests of its own
// whose fixture puts a new chip model at BDF. Probe and open talk over the mailbox to the
// simulated PF in model->pf. A test therefore sets the PF's behaviour before the step it should
// affect, calls probe() ahead of netdev_open(), and then checks registers, recorded requests and
// error codes.
constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 5, 0);
nic_chip* make_82599_vf() { return new intel_10g_vf_model(BDF); }
constexpr unsigned intelxvf_hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS | RX_PARTIAL;
// 16 transmit descriptors with one kept empty; 2 KiB receive buffers (SRRCTL 2).
const nic_chip_kind intelxvf_kind = {.name = "e82599_vf",
				     .make = make_82599_vf,
				     .driver_name = "82599-vf",
				     .tx_ring = 15,
				     .link_state = true,
				     .hostile = intelxvf_hostile,
				     .counted = intelxvf_hostile,
				     .rx_trailer = 0,
				     .rx_bounds = {rx_len_max(2048, 2048)}};
INSTANTIATE_TEST_SUITE_P(intelxvf, nic_conformance, ::testing::Values(&intelxvf_kind), nic_chip_kind_name);

struct intelxvf_test : pci_nic_test<intel_10g_vf_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF);
	}
	std::vector<uint32_t> request_types() {
		std::vector<uint32_t> types;
		for (auto& r : model->pf.requests)
			types.push_back(r[0]);
		return types;
	}
};

TEST_F(intelxvf_test, open_agrees_address_frame_length_and_queues_with_the_pf) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, model->pf.mac, 6), 0);
	// The probe has already exchanged messages with the PF; dropping them leaves just the open's
	// own requests to compare.
	model->pf.requests.clear();
	ASSERT_EQ(netdev_open(netdev), 0);
	// The order counts as well as the set: the second entry is the version request, which the next
	// check reads as requests[1][1].
	EXPECT_EQ(request_types(), (std::vector<uint32_t>{1, 8, 2, 5, 9}));
	EXPECT_EQ(model->pf.requests[1][1], 2u); // API version 2
	EXPECT_EQ(memcmp(model->pf.vf_mac, netdev->ll_addr, 6), 0);
	EXPECT_EQ(model->pf.max_frame, netdev->max_pkt_len);
	EXPECT_EQ(model->reg(intel_10g_vf_model::RD + intel_ring_model::CTL) & (1u << 30), 0u); // no VLAN strip
	// The 2 in the low bits is the buffer size in KiB, 2 * 1024 = 2048, the limit given in
	// rx_bounds.
	EXPECT_EQ(model->reg(intel_10g_vf_model::SRRCTL), 0x10000402u);
	EXPECT_EQ(model->reg(intel_10g_vf_model::IVARM), 0x82u);
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->mask, 7u);
}

TEST_F(intelxvf_test, transparent_vlan_turns_on_tag_stripping) {
	model->pf.transparent_vlan = 1;
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_NE(model->reg(intel_10g_vf_model::RD + intel_ring_model::CTL) & (1u << 30), 0u);
}

TEST_F(intelxvf_test, refused_address_fails_open_with_eperm_after_a_reset) {
	ASSERT_EQ(probe(), 0);
	model->pf.refused = {intel_pf_mailbox::MSG_SET_MAC};
	// Taken after the probe, so that only resets made by the open enter the + 2 below.
	unsigned resets = model->resets();
	EXPECT_EQ(netdev_open(netdev), INTELVF_EPERM);
	EXPECT_EQ(model->resets(), resets + 2); // at the start and on the way out
	EXPECT_EQ(model->reg(intel_10g_vf_model::RD + intel_ring_model::LEN), 0u);
	// An older PF that refuses the API version still opens.
	model->pf.refused = {intel_pf_mailbox::MSG_VERSION};
	EXPECT_EQ(netdev_open(netdev), 0);
}

TEST_F(intelxvf_test, pf_reset_at_a_poll_counts_a_broken_pipe_and_checks_the_link) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// The driver is not told of this change; the poll that meets the PF reset has to look at the
	// link again to notice it.
	model->link = false;
	model->pf.pf_reset();
	netdev_poll(netdev);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, INTELVF_EPIPE);
	EXPECT_FALSE(netdev_link_ok(netdev));
}

TEST_F(intelxvf_test, address_when_the_pf_gives_none) {
	// Two ways to get no address: the PF refuses the reset although the model holds one, or it
	// accepts and hands over zeroes. Both probes must succeed with a generated address.
	struct {
		bool nack;
		uint8_t assigned[6];
	} cases[] = {{true, {0x02, 9, 10, 11, 12, 13}}, {false, {}}};
	for (auto& c : cases) {
		SCOPED_TRACE(c.nack);
		make(BDF);
		model->pf.nack_reset = c.nack;
		memcpy(model->pf.mac, c.assigned, 6);
		ASSERT_EQ(probe(), 0);
		EXPECT_TRUE(is_valid_ether_addr(netdev->hw_addr));
		EXPECT_EQ(netdev->hw_addr[0] & 0x02, 0x02); // locally administered
		EXPECT_NE(memcmp(netdev->hw_addr, c.assigned, 6), 0);
		remove();
	}
}

TEST_F(intelxvf_test, silent_pf_fails_the_probe_in_bounded_time) {
	model->pf.silent = true;
	EXPECT_EQ(probe(), INTELVF_ETIMEDOUT);
	EXPECT_EQ(pci->priv, nullptr);
}

} // namespace
