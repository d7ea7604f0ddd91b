// The DP83815/DP83820 driver against a model of each chip: self-clearing reset, an
// interrupt status a read clears, descriptors in either layout with their different OWN
// rules, and a 93C46 on MEAR.
#include <gtest/gtest.h>
#include <string.h>
#include <vector>
#include "tests/platform/models/dp8381x.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/net/natsemi.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 7, 0);
const uint8_t PEER[6] = {0x02, 0x00, 0x00, 0x11, 0x22, 0x33};
const uint8_t MAC[6] = {0x00, 0x40, 0xf4, 0x12, 0x34, 0x56};
bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, PEER); }

template <bool DP83820> nic_chip* make_dp8381x() { return new dp8381x_model(BDF, DP83820); }
constexpr unsigned natsemi_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// Four transmit descriptors; receive descriptors give the chip 1522 bytes, and the
// length it reports counts the CRC, which may be cut from a frame that fills them.
constexpr nic_chip_kind natsemi_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = name,
		.tx_ring = 4,
		.link_state = true,
		.hostile = natsemi_hostile,
		.counted = natsemi_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(1526, 1522), rx_len_min(18, 14)}};
}
const nic_chip_kind natsemi_kinds[] = {natsemi_kind("dp83815", make_dp8381x<false>),
				       natsemi_kind("dp83820", make_dp8381x<true>)};
INSTANTIATE_TEST_SUITE_P(natsemi, nic_conformance, ::testing::Values(&natsemi_kinds[0], &natsemi_kinds[1]),
			 nic_chip_kind_name);

struct natsemi_fixture : pci_nic_test<dp8381x_model> {
	void SetUp() override {
		pci_nic_test::SetUp(); // the DP83815 takes 32-bit addresses
		make(BDF, false);
	}
	unsigned eeprom_reads() {
		unsigned n = 0;
		for (unsigned op : model->eeprom.opcodes)
			n += op == 2;
		return n;
	}
};

// The shifted layout, as the chip stores it; the MAC read takes the 16 words the
// EEPROM is declared with and no more.
TEST_F(natsemi_fixture, dp83815_address_is_shifted_across_words_6_to_9) {
	const uint16_t words[] = {0x8000, 0x0001, 0x0002, 0x0003};
	for (unsigned i = 0; i < 4; i++)
		model->set_word(6 + i, words[i]);
	ASSERT_EQ(probe(), 0);
	const uint8_t expect[6] = {0x03, 0x00, 0x04, 0x00, 0x06, 0x00};
	EXPECT_EQ(memcmp(netdev->hw_addr, expect, 6), 0);
	EXPECT_EQ(eeprom_reads(), NATSEMI_EEPROM_WORDS);
}

TEST_F(natsemi_fixture, dp83820_address_is_words_12_11_10) {
	make(BDF, true);
	model->set_word(12, 0x1100);
	model->set_word(11, 0x3322);
	model->set_word(10, 0x5544);
	ASSERT_EQ(probe(), 0);
	const uint8_t expect[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	EXPECT_EQ(memcmp(netdev->hw_addr, expect, 6), 0);
	EXPECT_EQ(eeprom_reads(), NATSEMI_EEPROM_WORDS);
}

TEST_F(natsemi_fixture, first_poll_reports_the_link_and_dp83820_gets_its_mode_fixed) {
	for (bool gigabit : {true, false}) {
		SCOPED_TRACE(gigabit);
		make(BDF, true);
		model->gigabit = gigabit;
		model->set_link(true);
		model->set_mac(MAC);
		ASSERT_EQ(probe(), 0);
		EXPECT_TRUE(netdev_link_ok(netdev));
		// Reset sets bits 8 and 11; then the link check sets bit 22 only below 1000 Mb/s.
		ASSERT_EQ(model->cfg_writes.size(), 2u);
		EXPECT_EQ(model->cfg_writes[0] & 0x900, 0x900u);
		EXPECT_EQ(model->cfg_writes[1] & (1u << 22), gigabit ? 0u : 1u << 22);
		remove();
	}
}

TEST_F(natsemi_fixture, open_programs_the_filter_and_both_rings) {
	model->set_mac(MAC);
	open();
	EXPECT_EQ(model->filter[0], 0x4000u);
	EXPECT_EQ(model->filter[1], 0x12f4u);
	EXPECT_EQ(model->filter[2], 0x5634u);
	EXPECT_EQ(model->regs[0x24 / 4], NATSEMI_TXCFG_VALUE);
	EXPECT_EQ(model->regs[0x34 / 4], NATSEMI_RXCFG_VALUE);
	EXPECT_EQ(model->regs[0x14 / 4], 0x82u);
	netdev_close(netdev);
	EXPECT_EQ(model->regs[0x14 / 4], 0u);
	EXPECT_EQ(model->rxdp, 0u);
	EXPECT_FALSE(model->rx_on);
}

TEST_F(natsemi_fixture, failed_transmit_completes_with_an_error) {
	open();
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(frame(60, 1))), 0);
	// The chip hands the descriptor back without OK.
	uint64_t desc = model->txdp;
	uint32_t status = dma_read32(desc + 4);
	dma_write32(desc + 4, status & ~(1u << 31) & ~(1u << 27));
	model->regs[0x10 / 4] = 0x80;
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(natsemi_fixture, reset_that_never_clears_fails_the_probe) {
	model->reset_stuck = true;
	EXPECT_EQ(probe(), NATSEMI_ETIMEDOUT);
	EXPECT_EQ(pci->priv, nullptr);
}

} // namespace
