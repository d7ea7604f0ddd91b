// The 3c90x driver against a model of the bus master: EEPROM size and frame-start
// header by generation, the transceiver from media options or the EEPROM, a full
// download list that all completes at once, and hostile upload lengths.
#include <gtest/gtest.h>
#include <algorithm>
#include "tests/platform/models/nic3c90x.h"
#include "tests/platform/nic_fixture.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const uint8_t chip_mac[6] = {0x00, 0x04, 0x76, 0x11, 0x22, 0x33};
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};

const nic_chip_kind c905b_kind = {
	.name = "c905b",
	.make = []() -> nic_chip* { return new nic3c90x_chip(0x9055, chip_mac); },
	.driver_name = "3c905b-tpo100",
	.tx_ring = 8,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	// Each upload descriptor gives the chip 1536 bytes.
	.rx_bounds = {rx_len_max(1536, 1536), rx_len_min(14, 14)},
};
INSTANTIATE_TEST_SUITE_P(nic3c90x, nic_conformance, ::testing::Values(&c905b_kind), nic_chip_kind_name);

struct c90x_test : pci_nic_test<nic3c90x_chip> {
	bytes out(size_t len, uint8_t fill) {
		bytes f(len, fill);
		memcpy(f.data(), peer, 6);
		memcpy(f.data() + 6, chip_mac, 6);
		return f;
	}
};

TEST_F(c90x_test, eeprom_size_and_frame_header_follow_the_generation) {
	struct {
		uint16_t device;
		size_t words;
		uint32_t header; // 0: the frame length with the indication bit
	} cases[] = {{0x9050, 23, 0}, {0x9055, 32, 0x10008000}, {0x6055, 32, 0x10008000}};
	for (auto& c : cases) {
		make(c.device, chip_mac);
		open();
		EXPECT_EQ(memcmp(netdev->hw_addr, chip_mac, 6), 0);
		ASSERT_EQ(model->eeprom_commands.size(), c.words) << std::hex << c.device;
		EXPECT_EQ(model->eeprom_commands.back(), (c.device == 0x6055 ? 0x230 : 0x80) + c.words - 1);
		bytes f = out(60, 1);
		ASSERT_EQ(netdev_tx(netdev, iob_of(f)), 0);
		netdev_poll(netdev);
		ASSERT_EQ(model->tx_headers.size(), 1u);
		EXPECT_EQ(model->tx_headers[0], c.header ? c.header : 0x8000u | 60);
		EXPECT_EQ(model->tx_free_thresh, c.device == 0x9050 ? 1 : 0);
		EXPECT_EQ(model->reset_options & 0x4000, c.device == 0x6055 ? 0x4000 : 0);
		EXPECT_EQ(model->sent.back(), f);
		EXPECT_TRUE(model->tx_status.empty());
	}
}

TEST_F(c90x_test, the_transceiver_comes_from_media_options_or_eeprom_word_0x16) {
	struct {
		uint16_t device, media, word16;
		unsigned xcvr;
		bool coax;
	} cases[] = {
		{0x9055, 0x0a, 0, 8, false},      {0x9055, 0x10, 0, 3, true},      {0x9055, 0x60, 0, 6, false},
		{0x9055, 0x0a, 0x5a04, 4, false}, {0x9050, 0x10, 0x5a04, 3, true}, // only B controllers take the word
		{0x9050, 0x80, 0, 8, false}, // bit 7 is not one of a non-B controller's options
	};
	for (auto& c : cases) {
		make(c.device, chip_mac);
		model->media_options = c.media;
		model->eeprom[0x16] = c.word16;
		model->internal_config = 0xaaf5aaaa;
		open();
		EXPECT_EQ(model->internal_config, (0xaaf5aaaau & 0xff0fffff) | (c.xcvr << 20)) << std::hex << c.media;
		EXPECT_EQ(model->coax, c.coax) << std::hex << c.media;
	}
}

TEST_F(c90x_test, eight_frames_in_flight_fill_the_list_and_all_complete_at_the_next_poll) {
	make(0x9055, chip_mac);
	open();
	model->hold_tx(true);
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(out(60 + i, uint8_t(i)))), 0);
	EXPECT_EQ(netdev_tx(netdev, iob_of(out(60, 0xff))), -0x2a324089);
	model->hold_tx(false);
	EXPECT_EQ(model->dn_ptr, 0u);
	netdev_poll(netdev);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	ASSERT_EQ(model->sent.size(), 8u);
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(model->sent[i], out(60 + i, uint8_t(i)));
	// The ring carries on past its end.
	for (unsigned i = 0; i < 10; i++) {
		ASSERT_EQ(netdev_tx(netdev, iob_of(out(100, uint8_t(i)))), 0);
		netdev_poll(netdev);
	}
	EXPECT_EQ(model->sent.size(), 18u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

TEST_F(c90x_test, an_upload_that_reports_only_an_error_is_dropped_and_the_ring_moves_on) {
	make(0x9055, chip_mac);
	open();
	bytes in(60, 7);
	memcpy(in.data(), chip_mac, 6);
	// Round the ring more than once, an abandoned upload before each good frame.
	for (unsigned i = 0; i < 6; i++) {
		ASSERT_TRUE(model->receive_aborted(in)) << i;
		in[20] = uint8_t(i);
		ASSERT_TRUE(model->receive(in)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in);
	}
	EXPECT_EQ(netdev->rx_stats.bad, 6u);
	EXPECT_EQ(model->upload_refusals, 0u);
}

TEST_F(c90x_test, a_poll_with_no_cause_touches_neither_ring) {
	make(0x9055, chip_mac);
	open();
	bytes in(60, 5);
	memcpy(in.data(), chip_mac, 6);
	model->latched = 0;
	ASSERT_TRUE(model->receive(in));
	model->latched = 0; // the chip wrote the slot but raised no cause
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	model->latched = 0x0400;
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_EQ(model->upload_refusals, 0u);
}

} // namespace
