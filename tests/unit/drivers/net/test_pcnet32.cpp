// The PCnet32 driver against a register-level model of the chip: index registers in
// either I/O width, the initialisation block, and both descriptor rings.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/pcnet32.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/pcnet32.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 6, 0);
constexpr const uint8_t* MAC = pcnet_model::MAC;

bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, MAC); }

struct pcnet_fixture : pci_nic_test<pcnet_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the chip takes 32-bit bus addresses
		make(BDF);
	}
	pcnet32_nic* nic() { return static_cast<pcnet32_nic*>(netdev->priv); }
};

nic_chip* make_pcnet() { return new pcnet_model(BDF); }
// The link is reported up once, at probe; every hostile receive is dropped and counted.
constexpr unsigned pcnet_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_PARTIAL;
// Sixteen frames in flight; receive descriptors give the chip 1536-byte buffers (0xfa00),
// and the count it writes back includes the CRC.
const nic_chip_kind pcnet_kind = {.name = "am79c970a",
				  .make = make_pcnet,
				  .driver_name = "pcnet32",
				  .tx_ring = 16,
				  .link_state = false,
				  .hostile = pcnet_hostile,
				  .counted = pcnet_hostile,
				  .rx_trailer = 0,
				  .rx_bounds = {rx_len_max(1536, 1532), rx_len_min(5, 1)}};
INSTANTIATE_TEST_SUITE_P(pcnet32, nic_conformance, ::testing::Values(&pcnet_kind), nic_chip_kind_name);

// ---- probe -----------------------------------------------------------------------------------

struct probe_case {
	const char* name;
	bool wio, dwio;
	uint32_t chip_id;
	uint8_t csr_mac[6], prom_mac[6];
	int code; // 0 or the error code expected
	const pcnet32_access* access;
	uint8_t mac[6];
};

constexpr uint8_t OTHER[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint8_t MCAST[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

const probe_case probe_cases[] = {
	{"16_bit_chip", true, true, 0x02621003, {}, {}, 0, &pcnet32_access_16, {}},
	{"32_bit_only_chip", false, true, 0x02621003, {}, {}, 0, &pcnet32_access_32, {}},
	{"no_width_answers", false, false, 0x02621003, {}, {}, ENODEV, nullptr, {}},
	{"unknown_version", true, true, 0x02622003, {}, {}, ENODEV, nullptr, {}},
	{"id_low_bits_not_3", true, true, 0x02621001, {}, {}, ENODEV, nullptr, {}},
	{"prom_differs_from_csr",
	 true,
	 true,
	 0x02621003,
	 {0x52, 0x54, 0, 1, 2, 3},
	 {0x52, 0x54, 0, 9, 9, 9},
	 0,
	 &pcnet32_access_16,
	 {0x52, 0x54, 0, 9, 9, 9}},
	{"csr_zero_prom_valid",
	 true,
	 true,
	 0x02621003,
	 {0, 0, 0, 0, 0, 0},
	 {2, 4, 6, 8, 10, 12},
	 0,
	 &pcnet32_access_16,
	 {2, 4, 6, 8, 10, 12}},
	{"prom_multicast_csr_kept",
	 true,
	 true,
	 0x02621003,
	 {2, 4, 6, 8, 10, 12},
	 {1, 0, 0x5e, 0, 0, 1},
	 0,
	 &pcnet32_access_16,
	 {2, 4, 6, 8, 10, 12}},
	{"no_valid_address",
	 true,
	 true,
	 0x02621003,
	 {0, 0, 0, 0, 0, 0},
	 {1, 0, 0x5e, 0, 0, 1},
	 EADDRNOTAVAIL,
	 nullptr,
	 {}},
};

struct pcnet_probe : pcnet_fixture, ::testing::WithParamInterface<probe_case> {};

TEST_P(pcnet_probe, finds_access_width_version_and_address) {
	const probe_case& c = GetParam();
	static const uint8_t zero[6] = {};
	model->wio = c.wio;
	model->dwio = c.dwio;
	model->chip_id = c.chip_id;
	if (memcmp(c.csr_mac, zero, 6) || memcmp(c.prom_mac, zero, 6)) {
		model->set_csr_mac(c.csr_mac);
		memcpy(model->prom, c.prom_mac, 6);
	}
	int rc = probe();
	if (c.code) {
		EXPECT_EQ(error_code_of(rc), c.code);
		// Nothing left behind: no driver data, the heap as it was (checked on tear-down).
		EXPECT_EQ(pci_get_drvdata(pci), nullptr);
		return;
	}
	ASSERT_EQ(rc, 0);
	EXPECT_STREQ(pci->dev.driver_name, "pcnet32");
	EXPECT_EQ(nic()->access, c.access);
	EXPECT_EQ(nic()->chip_version, 0x2621);
	EXPECT_EQ(memcmp(netdev->hw_addr, memcmp(c.mac, zero, 6) ? c.mac : MAC, 6), 0);
	EXPECT_TRUE(netdev_link_ok(netdev));
	EXPECT_EQ(nic()->options, PCNET32_PORT_ASEL);
}

INSTANTIATE_TEST_SUITE_P(cases, pcnet_probe, ::testing::ValuesIn(probe_cases),
			 [](const auto& info) { return std::string(info.param.name); });

TEST_F(pcnet_fixture, mii_scan_selects_the_last_phy_and_more_than_one_selects_the_mii_port) {
	model->chip_id = 0x02625003; // 79C973
	model->phy_id[1] = 0x0022;
	model->phy_id[5] = 0x0022;
	open();
	EXPECT_EQ(model->bcr[33] & 0x3e0, 5 << 5);
	EXPECT_EQ(nic()->options, PCNET32_PORT_ASEL | PCNET32_PORT_MII);
	EXPECT_EQ(model->init.mode, 3 << 7);
	// Autoselect on an MII chip lets the PHY negotiate.
	EXPECT_EQ(model->bcr[32] & 0xb8, 0x20);
}

// ---- open ------------------------------------------------------------------------------------

TEST_F(pcnet_fixture, open_describes_the_rings_and_starts_the_chip) {
	open();
	EXPECT_EQ(model->bcr[20], PCNET32_BCR20_SSIZE32);
	EXPECT_EQ(model->bcr[2] & PCNET32_BCR2_ASEL, PCNET32_BCR2_ASEL);
	EXPECT_EQ(model->bcr[9] & 3, 0);
	EXPECT_EQ(model->csr[3] & 0x5700, 0x5700);
	EXPECT_EQ(model->csr[4], PCNET32_CSR4_DEFAULT);
	EXPECT_EQ(model->init.mode, 0);
	EXPECT_EQ(memcmp(model->init.padr, MAC, 6), 0);
	EXPECT_EQ(model->init.ladrf, ~0ull);
	EXPECT_EQ(model->init.tlen, 16u);
	EXPECT_EQ(model->init.rlen, 32u);
	EXPECT_EQ(model->init.tdra % 16, 0u);
	EXPECT_EQ(model->init.rdra % 16, 0u);
	EXPECT_EQ(model->rx_owned(), 32u);
	EXPECT_TRUE(model->started);
}

TEST_F(pcnet_fixture, station_00_e0_75_selects_full_duplex_gpsi) {
	const uint8_t mac[6] = {0x00, 0xe0, 0x75, 0x01, 0x02, 0x03};
	model->set_csr_mac(mac);
	memcpy(model->prom, mac, 6);
	open();
	EXPECT_EQ(nic()->options, PCNET32_PORT_FD | PCNET32_PORT_GPSI);
	EXPECT_EQ(model->bcr[9] & 3, 1);
	EXPECT_EQ(model->bcr[2] & PCNET32_BCR2_ASEL, 0);
	EXPECT_EQ(model->csr[124] & PCNET32_CSR124_RPA, PCNET32_CSR124_RPA);
	EXPECT_EQ(model->init.mode, 2 << 7);
}

TEST_F(pcnet_fixture, initialisation_wait_is_bounded_and_the_chip_starts_anyway) {
	model->never_idon = true;
	open();
	EXPECT_LE(model->csr0_reads_since_init, PCNET32_INIT_WAIT_READS);
	EXPECT_TRUE(model->started);
}

TEST_F(pcnet_fixture, close_stops_the_chip_and_reopen_starts_afresh) {
	open();
	ASSERT_TRUE(model->receive(frame(60, 1)));
	netdev_close(netdev);
	EXPECT_FALSE(model->started);
	EXPECT_EQ(model->bcr[20], 0);
	ASSERT_EQ(netdev_open(netdev), 0);
	EXPECT_EQ(model->rx_owned(), 32u);
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0][6], 2);
}

// ---- transmit and receive --------------------------------------------------------------------

TEST_F(pcnet_fixture, frames_go_out_and_come_in_without_their_crc) {
	open();
	bytes out = frame(42, 0xa1);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], out);
	// Longer than a descriptor can describe: refused, not sent short.
	io_buffer* jumbo = iob_of(frame(PCNET32_TX_MAX_LEN + 1, 0xa2));
	EXPECT_EQ(error_code_of(netdev_tx(netdev, jumbo)), EINVAL);
	EXPECT_EQ(model->sent.size(), 1u);
	bytes in = frame(1514, 0xb2);
	ASSERT_TRUE(model->receive(in));
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	EXPECT_EQ(model->rx_owned(), 32u); // refilled
}

TEST_F(pcnet_fixture, ring_indices_wrap) {
	open();
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
		netdev_poll(netdev);
		ASSERT_TRUE(list_empty(&netdev->tx_queue)) << i;
	}
	ASSERT_EQ(model->sent.size(), 40u);
	EXPECT_EQ(model->sent[39][6], 39);
	// Several frames per poll, so a poll crosses the end of the ring.
	for (unsigned i = 0; i < 100; i += 5) {
		for (unsigned j = 0; j < 5; j++)
			ASSERT_TRUE(model->receive(frame(64, uint8_t(i + j)))) << i + j;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 5u) << i;
		for (unsigned j = 0; j < 5; j++)
			EXPECT_EQ(got[j][6], uint8_t(i + j));
	}
	EXPECT_EQ(nic()->rx_curr, 100u % 32);
}

TEST_F(pcnet_fixture, a_full_transmit_ring_drains_on_the_transmit_interrupt_alone) {
	open();
	netdev_poll(netdev); // acknowledges the initialisation
	model->hold_tx(true);
	for (unsigned i = 0; i < PCNET32_TX_RING_SIZE; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	EXPECT_EQ(error_code_of(netdev_tx(netdev, iob_of(frame(60, 0xff)))), ENOTSUP);
	model->hold_tx(false);
	model->transmit();
	ASSERT_EQ(model->sent.size(), PCNET32_TX_RING_SIZE);
	// Head and tail meet on a full ring; every frame still completes.
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(nic()->tx_fill_count, 0u);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 0xfe))), 0);
	EXPECT_EQ(model->sent.back()[6], 0xfe);
}

// A burst (the acknowledgements of a download) fills the ring between polls: the
// frames the chip has sent meanwhile make room, and nothing is refused.
TEST_F(pcnet_fixture, a_burst_longer_than_the_ring_goes_out_without_a_poll) {
	open();
	netdev_poll(netdev);
	for (unsigned i = 0; i < 40; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, uint8_t(i)))), 0) << i;
	ASSERT_EQ(model->sent.size(), 40u);
	EXPECT_EQ(model->sent[39][6], 39);
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
	EXPECT_LT(nic_tx_queued(netdev), PCNET32_TX_RING_SIZE);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.good, 40u);
}

TEST_F(pcnet_fixture, poll_collects_completions_whose_interrupt_bit_is_gone) {
	open();
	netdev_poll(netdev);
	// A status bit cleared before the poll saw it must not strand finished frames.
	model->raise_tint = false;
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	model->raise_tint = true;
	ASSERT_TRUE(model->receive(frame(60, 2)));
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
}

TEST_F(pcnet_fixture, receive_descriptors_the_buffer_cannot_back_are_dropped) {
	open();
	constexpr int SOUND = pcnet_model::RMD_WHOLE;
	const struct {
		int status, mcnt;
	} bad[] = {
		{SOUND | pcnet_model::RMD_ERR | pcnet_model::RMD_FRAM, 64}, // the chip's own error
		{SOUND | pcnet_model::RMD_ERR | pcnet_model::RMD_OFLO, 64},
		{SOUND, 0},                   // shorter than the CRC
		{SOUND, 4},                   // the CRC alone
		{SOUND, 1537},                // beyond the buffer
		{SOUND, 0xfff},               // the largest the field holds
		{pcnet_model::RMD_STP, 0},    // the start of a frame that went on
		{pcnet_model::RMD_ENP, 1600}, // the end of one
	};
	for (auto& b : bad)
		ASSERT_TRUE(model->receive(frame(60, 3), b.status, b.mcnt));
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, TARN_ARRAY_SIZE(bad));
	EXPECT_EQ(model->rx_owned(), 32u);
	// A frame that fills the buffer exactly still passes.
	bytes full = frame(PCNET32_RX_BUF_SIZE - 4, 4);
	ASSERT_TRUE(model->receive(full));
	netdev_poll(netdev);
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], full);
}

TEST_F(pcnet_fixture, interrupts_unmask_receive_and_transmit) {
	open();
	netdev_irq(netdev, 1);
	EXPECT_EQ(model->csr[3] & 0x0600, 0);
	EXPECT_EQ(model->csr[3] & 0x5100, 0x5100);
	EXPECT_TRUE(model->csr[0] & pcnet_model::CSR0_IENA);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	EXPECT_TRUE(model->csr[0] & pcnet_model::CSR0_IENA); // transmit demand keeps them on
	netdev_irq(netdev, 0);
	EXPECT_FALSE(model->csr[0] & pcnet_model::CSR0_IENA);
	EXPECT_EQ(nic()->irq_enabled, 0);
}

} // namespace
