// The AMD-8111 driver against a register-level model of the controller: receive
// length and flag checks, the transmit size limit, and a probe with no PHY or no link
// that returns in bounded time; then the shared conformance suite.
#include <gtest/gtest.h>
#include <iterator>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/amd8111e.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/amd8111e.h"
#include "drivers/net/legacy.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);

using mapped_amd8111e = static_area_mapped<amd8111e_model, amd8111e_dma_area>;

nic_chip* make_amd8111e() { return new mapped_amd8111e(BDF); }
constexpr unsigned amd8111e_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_PARTIAL;
// The old driver interface has no link state and waits for each transmit slot. The
// message length counts the FCS; the frames taken are those of the link, 64 to 1518 bytes
// with it.
const nic_chip_kind amd8111e_kind = {.name = "amd8111e",
				     .make = make_amd8111e,
				     .driver_name = "amd8111e",
				     .tx_ring = 0,
				     .link_state = false,
				     .hostile = amd8111e_hostile,
				     .counted = amd8111e_hostile,
				     .rx_trailer = 0,
				     .rx_bounds = {rx_len_max(1518, 1514), rx_len_min(64, 60)}};
INSTANTIATE_TEST_SUITE_P(amd8111e, nic_conformance, ::testing::Values(&amd8111e_kind), nic_chip_kind_name);

struct amd8111e_fixture : pci_nic_test<mapped_amd8111e> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, amd8111e_model::MAC); }
	static std::string console() { return legacy_console(); }
};

// The message length counts the FCS: 64 to 1518 are frames, everything else is dropped
// and counted, as are frames with the error flag or without both end and start flags.
TEST_F(amd8111e_fixture, receive_length_and_flags_are_checked) {
	using M = amd8111e_model;
	const struct {
		long field;
		int flags;
		long delivered; // -1: dropped and counted
	} cases[] = {
		{64, -1, 60},        {63, -1, -1},
		{1518, -1, 1514},    {1519, -1, -1},
		{0, -1, -1},         {3, -1, -1},
		{0xffff, -1, -1},    {64, M::RX_STP, -1},
		{64, M::RX_ENP, -1}, {64, M::RX_ERR | M::RX_STP | M::RX_ENP, -1},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.field, c.flags); });
}

TEST_F(amd8111e_fixture, payloads_above_1500_bytes_are_refused) {
	open();
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(1514, 1))), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0].size(), 1514u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(1515, 2))), 0);
	EXPECT_EQ(model->sent.size(), 1u);
	EXPECT_NE(console().find("amd8111e_transmit(): too large packet, drop\n"), std::string::npos);
}

// Without a PHY every address from 30 down to 0 is tried and address 1 assumed; without
// a cable the probe gives up waiting and a later poll sees the link come up.
TEST_F(amd8111e_fixture, probe_without_phy_or_link_returns_in_bounded_time) {
	model->phy_address = -1;
	model->link = false;
	unsigned long long start = virtual_clock_usecs();
	ASSERT_EQ(probe(), 0);
	EXPECT_LT(virtual_clock_usecs() - start, 10'000'000ull);
	EXPECT_NE(console().find("Couldn't detect MII PHY, assuming address 0x01\n"), std::string::npos);
	EXPECT_EQ(console().find("Link is up"), std::string::npos);
	std::vector<uint32_t> ids;
	for (uint32_t r : model->phy_reads)
		if ((r & 0x1f) == 2)
			ids.push_back(r >> 5);
	ASSERT_GE(ids.size(), 31u);
	EXPECT_EQ(ids[0], 30u);
	EXPECT_EQ(ids[30], 0u);
	EXPECT_EQ(model->phy_reads.back() >> 5, 1u); // the link wait reads the assumed PHY

	model->link = true;
	ASSERT_EQ(netdev_open(netdev), 0);
	netdev_poll(netdev);
	EXPECT_NE(console().find("Link is up: 100 Mbps full duplex\n"), std::string::npos);
}

TEST_F(amd8111e_fixture, phy_found_and_retrieve_zero_leaves_the_frame) {
	open();
	EXPECT_NE(console().find("Found MII PHY ID 0x00225611 at address 0x01\n"), std::string::npos);
	ASSERT_TRUE(model->receive(frame(100, 7)));
	auto* nic = static_cast<legacy_nic*>(netdev->priv);
	EXPECT_EQ(nic->nic_op->poll(nic, 0), 1);
	EXPECT_EQ(nic->nic_op->poll(nic, 0), 1);
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame(100, 7));
}

} // namespace
