// The EtherExpress Pro/10 driver against a model of the card: the identification
// counter, the bit-banged EEPROM and the 10 ISA variant, transmit blocks and their
// wrap, and the receive ring with bad and oversized frames.
#include <gtest/gtest.h>
#include "tests/platform/models/eepro_card.h"
#include "tests/unit/drivers/net/isa_nic_test.h"

using namespace tarn;
using namespace tarn::test;

namespace {

const uint8_t card_mac[6] = {0x00, 0xaa, 0x00, 0x12, 0x34, 0x56};
const uint8_t peer[6] = {0x52, 0x54, 0x00, 0xab, 0xcd, 0xef};
constexpr int EEPRO_ENODEV = -0x2c234087;

// No link state, one frame at a time; zero-length frames are the stack's to refuse.
constexpr char eepro_name[] = "eepro";
using eepro_isa_card = isa_nic_chip<eepro_card>;
const nic_chip_kind eepro_kind = {
	.name = "eepro_pro10",
	.make = []() -> nic_chip* { return new eepro_isa_card(0x300, false, card_mac); },
	.driver_name = nullptr,
	.tx_ring = 0,
	.link_state = false,
	.hostile = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS,
	.counted = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS,
	.rx_trailer = 0,
	.bus_probe = isa_chip_probe<eepro_isa_card, eepro_name>,
	.bus_remove = isa_chip_remove<eepro_isa_card, eepro_name>,
	// The frames the wrapper takes are those of the link, up to 1514 bytes.
	.rx_bounds = {rx_len_max(1514, 1514)},
};
INSTANTIATE_TEST_SUITE_P(eepro, nic_conformance, ::testing::Values(&eepro_kind), nic_chip_kind_name);

struct eepro_fixture : isa_nic_test<eepro_card> {
	eepro_fixture() : isa_nic_test("eepro") {}
	eepro_card& make(bool ten_isa = false, bool bnc = false) {
		model = std::make_unique<eepro_card>(0x300, ten_isa, card_mac, bnc);
		return *model;
	}
	bytes frame(size_t len, uint8_t fill, bool in) {
		bytes f = nic_frame(len, fill, in ? card_mac : peer);
		memcpy(f.data() + 6, in ? peer : card_mac, 6);
		f[12] = 0x08, f[13] = 0x00;
		for (size_t i = 14; i < len; i++)
			f[i] = uint8_t(i * 3 + fill);
		return f;
	}
};

TEST_F(eepro_fixture, the_identification_counter_must_advance) {
	struct {
		const char* what;
		uint8_t counter;
		bool counts;
		int rc;
	} cases[] = {
		{"counter 3 then 0", 3, true, 0},
		{"counter standing still", 1, false, EEPRO_ENODEV},
	};
	for (auto& c : cases) {
		restart();
		make();
		model->id_counter = c.counter;
		model->id_counts = c.counts;
		EXPECT_EQ(probe(0x300), c.rc) << c.what;
	}
	restart();
	EXPECT_EQ(probe(0x210), EEPRO_ENODEV); // nothing there: the signature bits are wrong
	io_unclaimed_accesses = 0;
}

TEST_F(eepro_fixture, the_eeprom_gives_the_address_and_the_variant) {
	struct {
		bool ten_isa, bnc;
		unsigned rcv_lower, rcv_upper, xmt_lower, xmt_upper;
		const char* line;
	} cases[] = {
		{false, false, 0x00, 0x5f, 0x60, 0x7f, ", Rx mem 24K, if TP\n"},
		{true, true, 0x20, 0x7f, 0x00, 0x1f, ", Rx mem 24K, if BNC\n"},
	};
	for (auto& c : cases) {
		restart();
		make(c.ten_isa, c.bnc);
		ASSERT_EQ(probe(0x300), 0);
		EXPECT_EQ(memcmp(netdev->hw_addr, card_mac, 6), 0);
		EXPECT_EQ(memcmp(model->station, card_mac, 6), 0);
		EXPECT_EQ(console().rfind(c.line, 0), 0u) << console();
		EXPECT_EQ(model->rcv_lower, c.rcv_lower);
		EXPECT_EQ(model->rcv_upper, c.rcv_upper);
		EXPECT_EQ(model->xmt_lower, c.xmt_lower);
		EXPECT_EQ(model->xmt_upper, c.xmt_upper);
		EXPECT_EQ(model->config[1] & 0xe0, 0xe0);
		EXPECT_EQ(model->config[2] & 0x14, 0x14);
		EXPECT_EQ(model->config[3] & 0xc0, 0);
		EXPECT_EQ(model->int_mask, 0x0f);
		EXPECT_EQ(model->selective_resets, 1u);
		EXPECT_TRUE(model->receiving);
		// A frame crosses at this placement of the ring.
		bytes f = frame(200, 1, true);
		ASSERT_TRUE(model->receive(f));
		EXPECT_EQ(poll(), std::vector<bytes>{f});
	}
}

// Blocks follow one another from 0x6000; one that would reach the upper limit (0x7f00)
// or run past it starts over at the beginning of the area. Odd payloads carry a filler
// byte the byte count leaves out.
TEST_F(eepro_fixture, transmit_blocks_fill_the_area_and_wrap) {
	const std::vector<size_t> filled = {60, 61, 1514, 1514, 1514, 1514, 1514}; // up to 0x7e52
	const std::vector<uint16_t> filled_at = {0x6000, 0x6046, 0x608e, 0x6682, 0x6c76, 0x726a, 0x785e};
	struct {
		const char* what;
		std::vector<size_t> then;
		std::vector<uint16_t> then_at;
	} cases[] = {
		{"past the limit", {61, 1514}, {0x7e52, 0x6000}},
		{"ending at the limit", {164}, {0x6000}}, // 0x7e52 + 0xae
		{"ending below it", {162}, {0x7e52}},     // 0x7e52 + 0xac
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		make();
		ASSERT_EQ(probe(0x300), 0);
		std::vector<bytes> frames;
		std::vector<uint16_t> expect = filled_at;
		for (size_t len : filled)
			frames.push_back(frame(len, uint8_t(len), false));
		for (size_t len : c.then)
			frames.push_back(frame(len, uint8_t(len), false));
		expect.insert(expect.end(), c.then_at.begin(), c.then_at.end());
		for (const bytes& f : frames)
			send(f);
		EXPECT_EQ(model->sent, frames);
		EXPECT_EQ(model->tx_blocks, expect);
	}
}

TEST_F(eepro_fixture, receive_follows_the_ring_and_steps_over_what_it_cannot_take) {
	make();
	ASSERT_EQ(probe(0x300), 0);
	EXPECT_TRUE(poll().empty());
	// Round the 24 KiB ring more than once.
	for (int i = 0; i < 40; i++) {
		bytes f = frame(i % 3 ? 1514 : 61, uint8_t(i), true);
		ASSERT_TRUE(model->receive(f)) << i;
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << i;
	}
	EXPECT_EQ(netdev->rx_stats.bad, 0u);

	struct {
		const char* what;
		uint16_t status;
		int count, next; // -1: as the card writes them
		bool restarts;
	} cases[] = {
		{"bad status", 0x2001, -1, -1, false},
		{"longer than the buffer", 0x2000, 0x3fff, -1, false},
		{"next frame outside the receive area", 0x2000, -1, 0x7000, true},
	};
	for (auto& c : cases) {
		unsigned bad = netdev->rx_stats.bad;
		ASSERT_TRUE(model->receive_with(frame(100, 7, true), c.status, c.count, c.next)) << c.what;
		EXPECT_TRUE(poll().empty()) << c.what;
		EXPECT_EQ(netdev->rx_stats.bad, bad + 1) << c.what;
		if (c.restarts) {
			EXPECT_EQ(model->rx_write, 0u) << c.what; // the card starts again at the ring's start
		}
		// Reception goes on behind it.
		bytes f = frame(300, 8, true);
		ASSERT_TRUE(model->receive(f)) << c.what;
		EXPECT_EQ(poll(), std::vector<bytes>{f}) << c.what;
	}
	EXPECT_NE(console().find("Receive error 2001\n"), std::string::npos);
}

// A frame whose last byte wraps to the ring's first: the stop the card is then given
// is still in the ring, so filled between two polls it stops before the frames unread.
TEST_F(eepro_fixture, the_stop_after_a_frame_that_wrapped_exactly_stays_in_the_ring) {
	for (bool ten_isa : {false, true}) {
		SCOPED_TRACE(ten_isa);
		restart();
		make(ten_isa);
		ASSERT_EQ(probe(0x300), 0);
		unsigned end = model->rcv_area_end() + 1;
		for (int i = 0; end - model->rx_write > 1200; i++) {
			bytes f = frame(500, uint8_t(i), true);
			ASSERT_TRUE(model->receive(f));
			ASSERT_EQ(poll(), std::vector<bytes>{f});
		}
		// Its 8-byte header and all but its last byte fill the ring to the end.
		bytes last = frame(end + 1 - 8 - model->rx_write, 0x5a, true);
		ASSERT_TRUE(model->receive(last));
		ASSERT_EQ(poll(), std::vector<bytes>{last});
		std::vector<bytes> in;
		for (int i = 0; i < 40; i++) {
			bytes f = frame(1000, uint8_t(0x80 + i), true);
			if (!model->receive(f))
				break;
			in.push_back(f);
		}
		EXPECT_LT(in.size(), 40u);
		std::vector<bytes> got;
		for (size_t i = 0; i < 2 * in.size(); i++) {
			auto one = poll();
			got.insert(got.end(), one.begin(), one.end());
		}
		EXPECT_EQ(got, in);
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
	}
}

} // namespace
