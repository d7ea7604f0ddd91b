// The EPIC/100 driver against a register-level model of the chip: the receive length
// checks, transmit padding, the PHY scan and the duplex it reads; then the shared
// conformance suite.
#include <gtest/gtest.h>
#include <iterator>
#include <string.h>
#include <string>
#include <vector>
#include "tests/platform/models/epic100.h"
#include "tests/unit/drivers/net/legacy_pci_test.h"
#include "drivers/net/epic100.h"
#include "drivers/net/legacy.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 10, 0);

using mapped_epic100 = static_area_mapped<epic100_model, epic100_dma_area>;

template <uint16_t D> nic_chip* make_epic100() { return new mapped_epic100(BDF, D); }
constexpr unsigned epic_hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS;
// The old driver interface has no link state and waits for each transmit. The length
// counts the CRC; the frames taken are those of the link, 18 to 1518 bytes with it.
constexpr nic_chip_kind epic_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 0,
		.link_state = false,
		.hostile = epic_hostile,
		.counted = epic_hostile,
		.rx_trailer = 0,
		.rx_bounds = {rx_len_max(1518, 1514), rx_len_min(18, 14)}};
}
const nic_chip_kind epic_kinds[] = {
	epic_kind("epic100", make_epic100<0x0005>, "epic100"),
	epic_kind("smc83c175", make_epic100<0x0006>, "smc-83c175"),
};
INSTANTIATE_TEST_SUITE_P(epic100, nic_conformance, ::testing::Values(&epic_kinds[0], &epic_kinds[1]),
			 nic_chip_kind_name);

struct epic100_fixture : pci_nic_test<mapped_epic100> {
	void SetUp() override {
		pci_nic_test::SetUp();
		test_console::reset();
		make(BDF);
	}
	bytes frame(size_t len, uint8_t fill) { return nic_frame(len, fill, epic100_model::MAC); }
	static std::string console() { return legacy_console(); }
};

// The length counts the CRC: what is left must hold a header and fit the 1514-byte
// buffer; the chip's giant and error flags drop the frame too.
TEST_F(epic100_fixture, receive_length_and_status_are_checked) {
	const struct {
		long field;
		uint32_t extra;
		long delivered; // -1: dropped and counted
	} cases[] = {
		{64, 0, 60},
		{18, 0, 14},
		{17, 0, -1},
		{3, 0, -1},
		{0, 0, -1},
		{1518, 0, 1514},
		{1519, 0, -1},
		{0xffff, 0, -1},
		{64, epic100_model::RX_GIANT, -1},
		{64, epic100_model::RX_CRC_ERROR, -1},
	};
	open();
	expect_rx_lengths(netdev, cases, std::size(cases),
			  [&](const auto& c) { return model->inject_rx(frame(1514, 0x5a), c.field, c.extra); });
	EXPECT_NE(console().find("epic_poll: Giant packet\n"), std::string::npos);
	EXPECT_NE(console().find("epic_poll: Frame received with errors\n"), std::string::npos);
}

// A short frame goes out padded while its status carries the length it was given.
TEST_F(epic100_fixture, short_frames_are_padded_and_oversized_ones_refused) {
	open();
	auto* nic = static_cast<legacy_nic*>(netdev->priv);
	const uint8_t payload[1501] = {7, 7, 7};
	nic->nic_op->transmit(nic, epic100_model::MAC, 0x0800, 20, payload);
	ASSERT_EQ(model->sent.size(), 1u);
	bytes want(60, 0);
	memcpy(want.data(), epic100_model::MAC, 6);
	memcpy(want.data() + 6, epic100_model::MAC, 6);
	want[12] = 0x08;
	want[14] = want[15] = want[16] = 7;
	EXPECT_EQ(model->sent[0], want);
	EXPECT_EQ(model->tx_status[0], 34u << 16 | epic100_model::OWN);
	nic->nic_op->transmit(nic, epic100_model::MAC, 0x0800, 1500, payload);
	nic->nic_op->transmit(nic, epic100_model::MAC, 0x0800, 1501, payload);
	ASSERT_EQ(model->sent.size(), 2u);
	EXPECT_EQ(model->sent[1].size(), 1514u);
}

// Duplex comes from register 5 of the first PHY found, of address 3 when none answers.
TEST_F(epic100_fixture, duplex_follows_the_first_phy_found) {
	const struct {
		std::vector<int> phys;
		uint16_t lpa;
		unsigned read_at;
		uint32_t txcon;
	} cases[] = {
		{{}, 0x05e1, 3, 0x79},
		{{}, 0xffff, 3, 0x79},
		{{7, 2}, 0x01e1, 2, 0x7f},
		{{9}, 0x00e1, 9, 0x79},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.read_at);
		make(BDF).phy_at = c.phys;
		model->lpa = c.lpa;
		test_console::reset();
		ASSERT_EQ(probe(), 0);
		ASSERT_FALSE(model->lpa_reads.empty());
		EXPECT_EQ(model->lpa_reads.back(), c.read_at);
		EXPECT_EQ(model->txcon, c.txcon);
		EXPECT_EQ(console().find(" full-duplex mode") != std::string::npos, c.txcon == 0x7f);
		remove();
	}
}

} // namespace
