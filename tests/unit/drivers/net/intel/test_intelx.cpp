// The Intel 10 GbE driver against a register-level model of an 82599-class controller.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/intel/gigabit.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 4, 0);
// The two makers differ in device id and in the register pair that holds the station address, so
// the shared suite covers both places the driver can find it.
nic_chip* make_82599() { return new intel_10g_model(BDF, 0x10fb, intel_10g_model::RAL_82599); }
nic_chip* make_x540() { return new intel_10g_model(BDF, 0x1528, intel_10g_model::RAL_OLD); }
// 16 transmit descriptors with one kept empty; 2 KiB receive buffers (SRRCTL 2).
constexpr unsigned intelx_hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS | RX_PARTIAL;
// Hostile and counted share one mask: each kind of bad receive the suite injects must also show in
// the error count.
constexpr nic_chip_kind intelx_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 15,
		.link_state = true,
		.hostile = intelx_hostile,
		.counted = intelx_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(2048, 2048)}};
}
const nic_chip_kind intelx_kinds[] = {
	intelx_kind("e82599_sfp", make_82599, "82599-sfp"),
	intelx_kind("x540t", make_x540, "x540t"),
};
// The parameters are pointers to single entries, so a kind added to the array runs only once its
// address is listed here too.
INSTANTIATE_TEST_SUITE_P(intelx, nic_conformance, ::testing::Values(&intelx_kinds[0], &intelx_kinds[1]),
			 nic_chip_kind_name);

// Set-up only builds the 82599 model; each test probes for itself and can change registers first.
// frame() reads the device's address, so it needs a successful probe.
struct intelx_test : pci_nic_test<intel_10g_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, 0x10fb, intel_10g_model::RAL_82599);
	}
	bytes frame(uint8_t fill) { return nic_frame(60, fill, netdev->hw_addr); }
};

TEST_F(intelx_test, address_from_the_82599_pair_when_the_older_one_is_zero) {
	// With the older pair at zero, a matching address after the probe can only have come from the
	// 82599 pair.
	ASSERT_EQ(model->reg(intel_10g_model::RAL_OLD), 0u);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_STREQ(pci->dev.driver_name, "82599-sfp");
}

TEST_F(intelx_test, no_usable_address_fails_the_probe_and_resets_again) {
	// The low bit of the first byte, 0x01, marks a group address: not zero, yet unusable as a
	// station's own.
	const uint8_t multicast[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
	model->set_mac(multicast);
	EXPECT_EQ(probe(), make_error(ENOENT, error_object(driver_object::intel_10g)));
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_EQ(model->resets(), 2u);
}

TEST_F(intelx_test, open_programs_the_controller_and_irq_masks_its_causes) {
	model->reg(intel_10g_model::MAXFRS) = 0x1234;
	ASSERT_EQ(probe(), 0);
	// Seeded again so the low half is known when open runs, whatever the probe did to the
	// register. Open must replace only the upper half: 0x05f2 is 1522 bytes, and 0x1234 stays.
	model->reg(intel_10g_model::MAXFRS) = 0x1234;
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->reg(intel_10g_model::IVAR), 0x8180u);
	EXPECT_EQ(model->reg(intel_10g_model::MAXFRS), 0x05f21234u);
	EXPECT_EQ(model->reg(intel_10g_model::FCTRL), 0x700u);
	EXPECT_EQ(model->reg(intel_10g_model::SRRCTL) & 0x1f, 2u);
	EXPECT_EQ(model->reg(intel_10g_model::RD + intel_ring_model::TAIL), 8u);
	// Both pairs carry the link-layer address, valid.
	EXPECT_EQ(model->reg(intel_10g_model::RAL_OLD + 4), model->reg(intel_10g_model::RAL_82599 + 4));
	EXPECT_TRUE(model->reg(intel_10g_model::RAL_OLD + 4) & (1u << 31));
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->mask, 0x120003u);
	netdev_irq(netdev, 0);
	EXPECT_EQ(model->mask, 0u);
	netdev_close(netdev);
	EXPECT_EQ(model->reg(intel_10g_model::RXCTRL) & 1, 0u);
	EXPECT_EQ(model->reg(intel_10g_model::RD + intel_ring_model::LEN), 0u);
}

TEST_F(intelx_test, receive_overrun_drains_the_ring_and_counts_one_error) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	// Open posted eight buffers, so these frames use up all of them and the ninth finds none.
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_TRUE(model->inject_rx(frame(i)));
	EXPECT_FALSE(model->inject_rx(frame(9))); // no buffer left: the chip drops it
	// The assignment replaces any cause the eight frames left, so the overrun alone must make the
	// poll drain the ring.
	model->reg(intel_10g_model::EICR) = intel_10g_model::EICR_RXO;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 8u);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(model->rx.owned(), 8u); // refilled
}

} // namespace
