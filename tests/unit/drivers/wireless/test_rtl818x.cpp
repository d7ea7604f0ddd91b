// The RTL8180/RTL8185 driver and its radios against a model of the chip: probe from
// the EEPROM, the rings both ways, config, the serial radios' word logs, the RTL8225's
// pins, variants and power schemes, and a scan and association against the scripted
// access point over the model's air side.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <string>
#include <vector>
#include "tests/platform/models/rtl818x.h"
#include "tests/platform/nic_fixture.h"
#include "drivers/wireless/rtl818x/rf_rtl8225.h"
#include "drivers/wireless/rtl818x/rtl818x.h"
#include "core/process.h"
#include "core/settings.h"
#include "crypto/rbg.h"
#include "net/wlan/net80211.h"
#include "tests/platform/test_noise.h"
#include "tests/platform/wlan_ap_runner.h"

namespace tarn {
uint16_t rtl8180_plcp_length(size_t len, uint16_t rate);
// An echo request from the station to the access point (wlan_ping.cpp).
int station_ping(uint16_t seq);
} // namespace tarn

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 13, 0);
using reg_write = rtl818x_model::reg_write;

const uint8_t PEER[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};

// An 802.11 data frame from the access point to `dest`, `body` bytes of `fill`.
bytes data_frame(const uint8_t* dest, size_t body, uint8_t fill, uint16_t seq = 0x10) {
	bytes f(24 + body, fill);
	f[0] = 0x08, f[1] = 0x02; // data, from the distribution system
	f[2] = f[3] = 0;
	::memcpy(&f[4], dest, 6);
	::memcpy(&f[10], PEER, 6);
	::memcpy(&f[16], PEER, 6);
	f[22] = uint8_t(seq), f[23] = uint8_t(seq >> 8);
	return f;
}

// The model's values for the RTL8225 rows Tarn does not have, put in for a test and
// taken out again after it.
struct rtl8225_supplied_tables {
	rtl8225_init_tables saved = rtl8225_tables;
	rtl8225_supplied_tables() {
		auto& t = rtl8225_tables;
		for (unsigned v = 0; v < RTL8225_VARIANTS; v++) {
			for (unsigned i = 0; i < RTL8225_RX_GAIN_LEN; i++)
				t.rx_gain[v][i] = {uint16_t(0x400 + i + 0x100 * v), true};
			for (unsigned i = 0; i < t.ofdm_rows[v]; i++)
				if (!t.ofdm[v][i].provided)
					t.ofdm[v][i] = {t.ofdm[v][i].reg, uint8_t(0x20 + i), true};
		}
		for (unsigned i = 0; i < RTL8225_AGC_LEN; i++)
			if (!t.agc[i].provided)
				t.agc[i] = {uint8_t(0x9c - i / 4), true};
		for (auto& c : t.cck)
			if (!c.provided)
				c = {c.reg, uint8_t(0x40 + c.reg), true};
		for (unsigned r = 1; r < RTL8225_POWER_ROWS; r++) {
			t.cck_power[r] = {{uint8_t(0x18 + r), 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, uint8_t(r)}, true};
			t.cck_power_ch14[r] = {{uint8_t(0x18 + r), 0x17, 0x15, uint8_t(r), 0, 0, 0, 0}, true};
		}
	}
	~rtl8225_supplied_tables() { rtl8225_tables = saved; }
};

// ---- the shared conformance suite, in 802.11 frames -----------------------------------------------------

// An RTL8185 with its RTL8225, whose tables the model supplies while the chip lives.
struct rtl8185_suite_chip : rtl818x_model {
	rtl8225_supplied_tables tables;
	rtl8185_suite_chip() : rtl818x_model(BDF, true, RTL8225) {}
};
nic_chip* make_rtl8180() { return new rtl818x_model(BDF, false, rtl818x_model::MAX2820); }
nic_chip* make_rtl8185() { return new rtl8185_suite_chip; }
constexpr nic_chip_kind rtl818x_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = name,
		.tx_ring = 8,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
		.counted = RX_LONGER_THAN_BUFFER | RX_ERROR_STATUS,
		.rx_trailer = 0,
		.no_reset_at_probe = true, // the chip is reset at open
		.wlan = true,
		// 2352-byte receive buffers, the FCS in the length; twelve rate codes.
		.rx_bounds = {rx_len_max(2352, 2348), rx_rate_max(11, 60)}};
}
const nic_chip_kind rtl818x_kinds[] = {rtl818x_kind("rtl8180", make_rtl8180), rtl818x_kind("rtl8185", make_rtl8185)};
INSTANTIATE_TEST_SUITE_P(rtl818x, nic_conformance, ::testing::Values(&rtl818x_kinds[0], &rtl818x_kinds[1]),
			 nic_chip_kind_name);

struct rtl818x_test : pci_nic_test<rtl818x_model> {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, false, rtl818x_model::MAX2820);
	}
	net80211_device* dev() { return net80211_get(netdev); }
	rtl818x_priv* priv() { return rtl818x_of(dev()); }
	// Opens without the 802.11 layer's scan, so that only the test speaks.
	void open_quiet() {
		ASSERT_EQ(probe(), 0);
		dev()->state |= NET80211_NO_ASSOC;
		ASSERT_EQ(netdev_open(netdev), 0);
	}
	// The rates the layer would take from an access point, and rate `index` in use.
	int use_rate(unsigned index) {
		net80211_device* d = dev();
		const uint16_t rates[] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
		::memcpy(d->rates, rates, sizeof(rates));
		d->nr_rates = 12;
		d->rate = uint8_t(index);
		d->rtscts_rate = 1;
		return net80211_config(d, NET80211_CFG_RATE);
	}
	int tune(unsigned channel_nr) {
		net80211_device* d = dev();
		if (!d->nr_channels) {
			::memcpy(d->channels, d->hw->channels, sizeof(d->channels));
			d->nr_channels = uint8_t(d->hw->nr_channels);
		}
		for (unsigned i = 0; i < d->nr_channels; i++) {
			if (d->channels[i].channel_nr == channel_nr) {
				d->channel = uint8_t(i);
				return net80211_config(d, NET80211_CFG_CHANNEL);
			}
		}
		return -1;
	}
	std::vector<reg_write> phy_writes_to(unsigned reg) {
		std::vector<reg_write> out;
		for (auto& w : model->phy_log)
			if (w.reg == reg)
				out.push_back(w);
		return out;
	}
};

// ---- probe ----------------------------------------------------------------------------------------------

TEST_F(rtl818x_test, probe_reads_the_eeprom_of_either_size_and_binds_by_model) {
	struct probe_case {
		bool is_8185;
		uint16_t vendor, device;
		unsigned address_bits;
		const char* driver;
	} cases[] = {
		{false, 0x10ec, 0x8180, 6, "rtl8180"},
		{false, 0x1186, 0x3300, 8, "dwl510"},
		{true, 0x10ec, 0x8185, 8, "rtl8185"},
		{true, 0x1799, 0x701f, 6, "f5d7010"},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.device);
		make(BDF, c.is_8185, c.is_8185 ? rtl818x_model::RTL8225 : rtl818x_model::SA2400, c.vendor, c.device);
		model->fit_eeprom(c.address_bits);
		model->eeprom.words[0x10] = 0x0201; // channels 1 and 2
		model->eeprom.words[0x16] = 0x0e0d; // 13 and 14
		model->eeprom.words[0x20] = 0x2221; // OFDM 1 and 2
		model->eeprom.words[0x17] = 0x4700;
		model->eeprom.words[0x19] = 0x0003;
		ASSERT_EQ(probe(), 0);
		EXPECT_STREQ(netdev->dev->driver_name, c.driver);
		EXPECT_EQ(::memcmp(netdev->hw_addr, rtl818x_model::MAC, 6), 0);
		rtl818x_priv* p = priv();
		EXPECT_EQ(p->is_8185 != 0, c.is_8185);
		EXPECT_STREQ(p->rf->name, c.is_8185 ? "rtl8225" : "Philips SA2400");
		EXPECT_EQ(p->csthreshold, 0x47);
		EXPECT_EQ(p->txpower[0], c.is_8185 ? 0x2101 : 0x0001);
		EXPECT_EQ(p->txpower[1], c.is_8185 ? 0x2202 : 0x0002);
		EXPECT_EQ(p->txpower[12] & 0xff, 0x0d);
		EXPECT_EQ(p->txpower[13] & 0xff, 0x0e);
		// The analog parameter and RF parameter words are the 8180's only.
		EXPECT_EQ(p->anaparam, c.is_8185 ? 0u : 0xa0000b59u);
		EXPECT_EQ(p->rfparam_ee, c.is_8185 ? 0 : 3);
		// The EEPROM lines are left in normal mode.
		EXPECT_EQ(model->regs[0x50], 0);
		// Channels 1-14 and no other.
		EXPECT_EQ(dev()->hw->nr_channels, 14u);
		EXPECT_EQ(dev()->hw->channels[13].center_freq, 2484);
		EXPECT_EQ(dev()->hw->nr_rates[0], c.is_8185 ? 12u : 4u);
		remove();
	}
}

TEST_F(rtl818x_test, probe_refuses_unknown_chips_radios_and_blank_addresses) {
	struct refusal {
		uint32_t version;
		uint8_t rf_id;
		bool blank_mac;
		int rc;
	} cases[] = {
		{0x00000000, 4, false, RTL818X_ENOSYS_VERSION},
		{0x0c000000, 4, false, RTL818X_ENOSYS_VERSION},
		{0x04000000, 7, false, RTL818X_ENOSYS_RF},
		{0x06000000, 0, false, RTL818X_ENOSYS_RF},
		{0x0a000000, 4, true, make_error(EINVAL, RTL818X_OBJECT, 6)},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.rf_id);
		make(BDF, false, rtl818x_model::MAX2820);
		model->version = c.version;
		static const uint8_t blank[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
		model->program_eeprom(c.blank_mac ? blank : rtl818x_model::MAC, c.rf_id);
		EXPECT_EQ(probe(), c.rc);
		EXPECT_EQ(pci->priv, nullptr);
	}
	// A function whose first BAR decodes memory, not ports.
	make(BDF, false, rtl818x_model::MAX2820);
	model->fn.set_bar(0, 0xfe000000, 0x100);
	EXPECT_EQ(probe(), RTL818X_ENXIO);
	EXPECT_EQ(pci->priv, nullptr);
}

// ---- open and close -------------------------------------------------------------------------------------

TEST_F(rtl818x_test, open_resets_and_starts_the_chip_and_a_stuck_reset_frees_everything) {
	open_quiet();
	EXPECT_GE(model->resets(), 1u);
	EXPECT_EQ(model->regs[0x37] & 0x0c, 0x0c);
	EXPECT_EQ(model->reg32(0x44), 0x9014070au);
	EXPECT_EQ(model->reg32(0xe4), priv()->rx_ring_dma);
	EXPECT_EQ(model->reg32(0x24), priv()->tx_ring_dma);
	EXPECT_EQ(model->reg32(0x08), 0xffffffffu);
	EXPECT_EQ(::memcmp(model->regs, rtl818x_model::MAC, 6), 0);
	EXPECT_EQ(model->reg32(0x40) & 0x00c80000, 0x00c80000u);
	netdev_close(netdev);
	EXPECT_EQ(model->regs[0x37] & 0x0c, 0);
	EXPECT_TRUE(model->regs[0x5a] & 0x80);

	model->reset_stuck = true;
	size_t used = heap_statistics.used_bytes;
	EXPECT_EQ(netdev_open(netdev), RTL818X_ETIMEDOUT);
	EXPECT_EQ(heap_statistics.used_bytes, used);
	EXPECT_EQ(priv()->rx_ring, nullptr);
	EXPECT_EQ(priv()->tx_ring, nullptr);
}

// ---- transmit -------------------------------------------------------------------------------------------

TEST(rtl8180_plcp, length_is_the_air_time_with_the_extension_bit_for_a_short_remainder) {
	struct plcp_case {
		size_t len;
		uint16_t rate;
		uint16_t plcp;
	} cases[] = {
		{1500, 110, 1094},       // 24064 / 22 = 1093 remainder 18
		{100, 110, 0x8000 | 76}, // 1664 / 22 = 75 remainder 14: no; see below
		{60, 20, 256},           // 1024 / 4 exactly
		{30, 55, 0x8000 | 50},   // 544 / 11 = 49 remainder 5
		{1500, 10, 12032},       // 24064 / 2
	};
	cases[1].plcp = 76; // remainder 14 is past the extension range
	for (auto& c : cases)
		EXPECT_EQ(rtl8180_plcp_length(c.len, c.rate), c.plcp) << c.len << " at " << c.rate;
}

TEST_F(rtl818x_test, a_frame_goes_on_the_air_byte_for_byte_at_the_configured_rate) {
	open_quiet();
	ASSERT_EQ(use_rate(3), 0); // 11 Mbit/s
	bytes out = data_frame(PEER, 1500 - 24, 0x5a);
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	netdev_poll(netdev);
	ASSERT_EQ(model->air.size(), 1u);
	auto& f = model->air[0];
	EXPECT_EQ(f.frame, out);
	EXPECT_EQ(f.rate, 110);
	EXPECT_EQ(f.plcp, 1094);
	EXPECT_EQ(f.flags & 0xf0000000, 0xb0000000u);
	EXPECT_EQ(f.duration, 0);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
	EXPECT_EQ(netdev->tx_stats.good, 1u);

	// Protection: CTS-to-self at the RTS/CTS rate with the exchange's duration.
	dev()->phy_flags |= NET80211_PHY_USE_PROTECTION;
	ASSERT_EQ(netdev_tx(netdev, iob_of(out)), 0);
	netdev_poll(netdev);
	ASSERT_EQ(model->air.size(), 2u);
	EXPECT_TRUE(model->air[1].flags & (1u << 18));
	EXPECT_EQ((model->air[1].flags >> 19) & 0xf, 1u);
	EXPECT_EQ(model->air[1].duration,
		  uint16_t(net80211_duration(dev(), 10, 20) + net80211_duration(dev(), int(out.size()), 110)));

	// A rate the chip has no code for is refused at config.
	dev()->rates[0] = 15;
	dev()->rate = 0;
	EXPECT_EQ(net80211_config(dev(), NET80211_CFG_RATE), RTL818X_EINVAL_RATE);
}

TEST_F(rtl818x_test, the_ninth_pending_frame_is_refused_and_a_finished_unreaped_slot_is_kept) {
	open_quiet();
	model->hold_tx(true);
	for (unsigned i = 0; i < 8; i++)
		ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, uint8_t(i)))), 0) << i;
	EXPECT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, 0xee))), RTL818X_EBUSY);
	EXPECT_EQ(nic_tx_queued(netdev), 8u);

	// The chip sends all eight; before poll reaps them the ring is still full, so the
	// first frame's slot is not handed out again under it.
	model->hold_tx(false);
	ASSERT_EQ(model->air.size(), 8u);
	EXPECT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, 0xef))), RTL818X_EBUSY);
	EXPECT_EQ(nic_tx_queued(netdev), 8u);
	netdev_poll(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	bytes next = data_frame(PEER, 40, 0xf0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(next)), 0);
	netdev_poll(netdev);
	EXPECT_EQ(model->air.back().frame, next);
	for (unsigned i = 0; i < 8; i++)
		EXPECT_EQ(model->air[i].frame[30], i);
}

TEST_F(rtl818x_test, unsent_frames_fail_with_eio_and_close_cancels_what_is_pending) {
	open_quiet();
	model->tx_fails = true;
	ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, 1))), 0);
	netdev_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, RTL818X_EIO);

	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, 2))), 0);
	ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 40, 3))), 0);
	netdev_close(netdev);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(netdev->tx_stats.bad, 3u);
	bool cancelled = false;
	for (auto& e : netdev->tx_stats.errors)
		cancelled |= e.rc == RTL818X_ECANCELED && e.count == 2;
	EXPECT_TRUE(cancelled);
}

// ---- receive and poll ----------------------------------------------------------------------------------

TEST_F(rtl818x_test, a_received_frame_reaches_the_layer_with_its_signal_and_rate) {
	open_quiet();
	dev()->state |= NET80211_ASSOCIATED;
	dev()->rctl = rc80211_init();
	use_rate(0);
	const size_t sizes[] = {0, 1, 500, 2304};
	for (unsigned i = 0; i < 20; i++) {
		bytes in = data_frame(netdev->ll_addr, sizes[i % 4], uint8_t(i), uint16_t((i + 1) << 4));
		ASSERT_TRUE(model->receive(in, 30 + int(i), 110)) << i;
		netdev_poll(netdev);
		auto got = received();
		ASSERT_EQ(got.size(), 1u) << i;
		EXPECT_EQ(got[0], in) << i; // the FCS the chip added is gone
		EXPECT_EQ(dev()->last_signal, 30 + int(i));
	}
	EXPECT_GT(dev()->rctl->rx_count[3], 0u); // heard at 11 Mbit/s
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(rtl818x_test, hostile_and_failed_receive_completions_are_dropped_and_the_ring_goes_on) {
	open_quiet();
	dev()->state |= NET80211_ASSOCIATED;
	struct rx_case {
		long length;
		int rate_code;
		uint32_t status;
		int delivered; // see expect_rx_lengths
	} cases[] = {
		{4095, -1, 0, -1},                               // past the 2352-byte buffer
		{2353, -1, 0, -1},      {-1, 12, 0, -1},         // no rate of that code
		{-1, 15, 0, -1},        {-1, 11, 0, 60 + 4 - 4}, // 54 Mbit/s: fine
		{-1, -1, 1u << 13, -1},                          // the chip's error
		{-1, -1, 1u << 15, -2},                          // the chip's own drops
		{-1, -1, 1u << 26, -2}, {-1, -1, 1u << 27, -2},  {2352, -1, 0, 2352 - 4},
	};
	uint16_t seq = 0x10;
	expect_rx_lengths(netdev, cases, TARN_ARRAY_SIZE(cases), [&](const rx_case& c) {
		seq = uint16_t(seq + 0x10);
		bytes in = data_frame(netdev->ll_addr, 60 - 24, 0x77, seq);
		if (c.length == 2352)
			in.resize(2348, 0x77);
		return model->receive(in, 20, 10, c.length, c.rate_code, c.status);
	});
	auto& errors = netdev->rx_stats.errors;
	auto count_of = [&](int rc) {
		for (auto& e : errors)
			if (e.rc == rc)
				return e.count;
		return 0u;
	};
	EXPECT_EQ(count_of(RTL818X_EINVAL_RX_LEN), 2u);
	EXPECT_EQ(count_of(RTL818X_EINVAL_RX_RATE), 2u);
	EXPECT_EQ(count_of(RTL818X_EIO), 1u);
}

TEST_F(rtl818x_test, an_all_ones_interrupt_status_is_ignored_entirely) {
	open_quiet();
	dev()->state |= NET80211_ASSOCIATED;
	ASSERT_TRUE(model->receive(data_frame(netdev->ll_addr, 20, 1), 20, 10));
	ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 20, 2))), 0);
	uint16_t status = model->isr();
	model->gone = true;
	netdev_poll(netdev);
	EXPECT_TRUE(received().empty());
	EXPECT_EQ(nic_tx_queued(netdev), 1u);
	model->gone = false;
	EXPECT_EQ(model->isr(), status); // not acknowledged
	netdev_poll(netdev);
	EXPECT_EQ(received().size(), 1u);
	EXPECT_EQ(nic_tx_queued(netdev), 0u);
	EXPECT_EQ(model->isr(), 0);
}

// Frames in flight both ways when the driver goes: every block comes back, and the
// chip is left unable to write into memory that is no longer its own.
TEST_F(rtl818x_test, remove_leaves_no_block_and_a_quiet_chip) {
	open_quiet();
	ASSERT_TRUE(model->receive(data_frame(netdev->ll_addr, 20, 1), 20, 10));
	model->hold_tx(true);
	ASSERT_EQ(netdev_tx(netdev, iob_of(data_frame(PEER, 20, 2))), 0);
	remove();
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);
	EXPECT_EQ(pci->priv, nullptr);
	EXPECT_FALSE(model->receive(data_frame(PEER, 20, 3), 20, 10));
	model->hold_tx(false);
	EXPECT_EQ(model->air.size(), 0u);
}

// ---- config ----------------------------------------------------------------------------------------------

TEST_F(rtl818x_test, config_tunes_writes_the_bssid_and_association_and_refuses_unknown_channels) {
	open_quiet();
	EXPECT_EQ(model->channel, 1); // the radio's init tunes channel 1
	ASSERT_EQ(tune(6), 0);
	EXPECT_EQ(model->channel, 6);
	EXPECT_EQ(model->rf_log.back(), (reg_write{3, 0x25}));
	ASSERT_EQ(tune(14), 0);
	EXPECT_EQ(model->channel, 14);
	EXPECT_EQ(model->phy[0][0x10], 0xb3 | 0x0c);

	// A channel an access point's country element might add is none of the radio's.
	net80211_device* d = dev();
	d->channels[d->channel].channel_nr = 15;
	EXPECT_EQ(net80211_config(d, NET80211_CFG_CHANNEL), RTL818X_EINVAL_CHANNEL);
	EXPECT_EQ(model->channel, 14);
	d->channels[d->channel].channel_nr = 14;

	::memcpy(d->bssid, PEER, 6);
	d->state |= NET80211_ASSOCIATED;
	ASSERT_EQ(net80211_config(d, NET80211_CFG_ASSOC), 0);
	EXPECT_EQ(::memcmp(&model->regs[0x2e], PEER, 6), 0);
	EXPECT_EQ(model->regs[0x58], 8);
	d->state &= ~NET80211_ASSOCIATED;
	ASSERT_EQ(net80211_config(d, NET80211_CFG_ASSOC), 0);
	EXPECT_EQ(model->regs[0x58], 0);

	// No slot-time operation on this radio: nothing is written.
	size_t phy = model->phy_log.size(), rf = model->rf_words.size();
	uint8_t before[256];
	::memcpy(before, model->regs, sizeof(before));
	ASSERT_EQ(net80211_config(d, NET80211_CFG_PHY_PARAMS), 0);
	EXPECT_EQ(::memcmp(before, model->regs, sizeof(before)), 0);
	EXPECT_EQ(model->phy_log.size(), phy);
	EXPECT_EQ(model->rf_words.size(), rf);
}

// ---- the serial radios --------------------------------------------------------------------------------

TEST_F(rtl818x_test, serial_radio_words_carry_register_and_data_in_each_radios_format) {
	struct word_case {
		rtl818x_model::radio_type radio;
		unsigned index; // among the words the radio's init writes
		uint32_t word;
	} cases[] = {
		{rtl818x_model::GRF5101, 0, 0x9001f000},  // (0x1f, 0)
		{rtl818x_model::GRF5101, 6, 0x90000275},  // (0, 0xae4): nibbles bit-reversed
		{rtl818x_model::GRF5101, 10, 0x98010c45}, // (1, 0x1a23)
		{rtl818x_model::MAX2820, 0, 0x97000000},  // (0, 7)
		{rtl818x_model::MAX2820, 1, 0x9e000101},  // (1, 0x1e)
		{rtl818x_model::MAX2820, 3, 0x9c000300},  // (3, 0x0c): channel 1
		{rtl818x_model::SA2400, 0, 0xb000096c},   // (0, 0x96c)
		{rtl818x_model::SA2400, 5, 0xb50f9dfb},   // (5, 0xf9dfb)
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.index);
		make(BDF, false, c.radio);
		open_quiet();
		ASSERT_GT(model->rf_words.size(), c.index);
		EXPECT_EQ(model->rf_words[c.index], c.word) << std::hex << model->rf_words[c.index];
		remove();
	}
}

TEST_F(rtl818x_test, each_serial_radio_is_brought_up_tuned_and_stopped_in_its_order) {
	struct radio_case {
		rtl818x_model::radio_type radio;
		uint16_t rfparam;
		std::vector<reg_write> init_head; // the first register writes of init
		std::vector<reg_write> tune6;     // channel 6
		std::vector<reg_write> stop;
		uint8_t antenna14;
	} cases[] = {
		{rtl818x_model::GRF5101,
		 0,
		 {{0x1f, 0}, {0x1f, 0}, {0x1f, 0x40}, {0x1f, 0x60}, {0x1f, 0x61}, {0x1f, 0x61}, {0, 0xae4}},
		 {{0x15, 0}, {6, 10}, {0x15, 0x10}, {0x15, 0}, {7, 0}, {0x0b, 5}, {7, 0x1000}},
		 {{7, 0}, {0x1f, 0x45}, {0x1f, 5}, {0, 0x8e4}},
		 0xaf},
		{rtl818x_model::GRF5101, 2, {{0x1f, 0}}, {{0x15, 0}, {6, 10}}, {{7, 0}}, 0xef},
		{rtl818x_model::MAX2820,
		 0,
		 {{0, 7}, {1, 0x1e}, {2, 1}, {3, 0x0c}, {4, 0x313}, {5, 0x0f}, {3, 0x0c}},
		 {{3, 0x25}},
		 {{1, 0}},
		 0xbf},
		{rtl818x_model::SA2400,
		 0,
		 {{0, 0x96c}, {1, 0xbb50}, {2, 0x80}, {3, 0}, {4, 0x193c0}, {5, 0xf9dfb}, {4, 0x193c8}, {4, 0x1938c}},
		 {{7, 10}, {0, 0x80984}, {1, 0xbb50}, {2, 0x80}, {3, 0}},
		 {{4, 0}},
		 0x9d},
		{rtl818x_model::SA2400,
		 1,
		 {{0, 0x96c}, {1, 0xbb50}, {2, 0x80}, {3, 0}, {4, 0x19340}, {5, 0xf9dfb}, {4, 0x19348}, {4, 0x19340}},
		 {{7, 10}, {0, 0x80984}},
		 {{4, 0}},
		 0x9d},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(int(c.radio) * 10 + c.rfparam);
		make(BDF, false, c.radio);
		model->eeprom.words[0x19] = c.rfparam;
		open_quiet();
		ASSERT_GE(model->rf_log.size(), c.init_head.size());
		EXPECT_EQ(
			std::vector<reg_write>(model->rf_log.begin(), model->rf_log.begin() + long(c.init_head.size())),
			c.init_head);
		if (c.radio != rtl818x_model::GRF5101) {
			EXPECT_EQ(model->channel, 1); // init tunes channel 1
		}
		size_t mark = model->rf_log.size();
		ASSERT_EQ(tune(6), 0);
		EXPECT_EQ(model->channel, 6);
		ASSERT_GE(model->rf_log.size(), mark + c.tune6.size());
		EXPECT_EQ(std::vector<reg_write>(model->rf_log.begin() + long(mark),
						 model->rf_log.begin() + long(mark + c.tune6.size())),
			  c.tune6);
		ASSERT_EQ(tune(14), 0);
		EXPECT_EQ(model->phy[0][0x10], c.antenna14);
		mark = model->rf_log.size();
		netdev_close(netdev);
		ASSERT_GE(model->rf_log.size(), mark + c.stop.size());
		EXPECT_EQ(std::vector<reg_write>(model->rf_log.begin() + long(mark),
						 model->rf_log.begin() + long(mark + c.stop.size())),
			  c.stop);
		remove();
	}
}

// ---- the RTL8225 -----------------------------------------------------------------------------------------

struct rtl8225_test : rtl818x_test {
	void SetUp() override {
		pci_nic_test::SetUp();
		make(BDF, true, rtl818x_model::RTL8225);
	}
	// The second variant answers registers 8 and 9 with its identity; the first does not.
	void variant(unsigned v, uint8_t cck, uint8_t ofdm) {
		make(BDF, true, rtl818x_model::RTL8225);
		model->rf_id8 = v ? 0x588 : 0x123;
		model->rf_id9 = v ? 0x700 : 0x700;
		model->program_eeprom(rtl818x_model::MAC, 9, cck, ofdm);
	}
	bytes cck_row() {
		bytes row;
		for (unsigned r = 0x144; r <= 0x14b; r++)
			row.push_back(model->phy[1][r & 0x7f]);
		return row;
	}
};

TEST_F(rtl8225_test, open_detects_the_variant_and_refuses_while_its_tables_are_missing) {
	for (unsigned v : {0u, 1u}) {
		SCOPED_TRACE(v);
		variant(v, 10, 10);
		ASSERT_EQ(probe(), 0);
		dev()->state |= NET80211_NO_ASSOC;
		size_t used = heap_statistics.used_bytes;
		EXPECT_EQ(netdev_open(netdev), RTL818X_ENOTSUP_TABLES);
		EXPECT_EQ(priv()->rf_variant, v);
		EXPECT_EQ(model->rf_reads, (std::vector<unsigned>{8, 9}));
		// Only the detection's writes reached the radio, through its pins.
		EXPECT_EQ(model->rf_log, (std::vector<reg_write>{{0, 0x1b7}, {0, 0xb7}}));
		EXPECT_EQ(model->regs[0x37] & 0x0c, 0);
		EXPECT_EQ(heap_statistics.used_bytes, used);
		EXPECT_FALSE(rtl8225_tables_complete(v));
		remove();
	}
}

TEST_F(rtl8225_test, supplied_tables_bring_either_variant_up_in_order) {
	rtl8225_supplied_tables tables;
	for (unsigned v : {0u, 1u}) {
		SCOPED_TRACE(v);
		ASSERT_TRUE(rtl8225_tables_complete(v));
		variant(v, 10, 10);
		if (v)
			model->rf6_uncalibrated = true; // the second variant calibrates once more
		open_quiet();
		EXPECT_EQ(priv()->rf_variant, v);
		EXPECT_EQ(model->regs[0x37] & 0x0c, 0x0c);
		// The receive gain table went out as index, value pairs.
		std::vector<reg_write> gains;
		for (size_t i = 0; i + 1 < model->rf_log.size(); i++) {
			if (model->rf_log[i].reg == 1 && model->rf_log[i + 1].reg == 2 && model->rf_log[i].value >= 1 &&
			    model->rf_log[i].value <= 95)
				gains.push_back({model->rf_log[i].value, model->rf_log[i + 1].value});
		}
		ASSERT_EQ(gains.size(), 95u);
		EXPECT_EQ(gains[0], (reg_write{1, 0x400u + 0x100 * v}));
		EXPECT_EQ(gains[94], (reg_write{95, 0x400u + 94 + 0x100 * v}));
		// AGC: entry i into 0x0b, then its index 0x80-0xff into 0x0a.
		std::vector<reg_write> agc_index;
		for (size_t i = 1; i < model->phy_log.size(); i++)
			if (model->phy_log[i].reg == 0x0a && model->phy_log[i - 1].reg == 0x0b)
				agc_index.push_back(model->phy_log[i]);
		ASSERT_EQ(agc_index.size(), 128u);
		EXPECT_EQ(agc_index.front().value, 0x80u);
		EXPECT_EQ(agc_index.back().value, 0xffu);
		EXPECT_EQ(phy_writes_to(0x0b).front().value, 0x9eu);
		// Values the two variants differ in.
		EXPECT_EQ(model->phy[1][0x41], v ? 0x8a : 0x8d);
		EXPECT_EQ(model->phy[0][0x06], v ? 0x40 : 0x26); // the model's value on the first
		EXPECT_EQ(model->reg32(0x8c), v ? 0x00088008u : 0x000a8008u);
		EXPECT_EQ(model->reg32(0x94), 0x15c00002u);
		EXPECT_EQ(model->rf_regs[0x0c], v ? 0x850 : 0x050);
		bool calibrated = false;
		for (size_t i = 0; i + 1 < model->rf_log.size(); i++)
			calibrated |=
				model->rf_log[i] == reg_write{2, 0xc4d} && model->rf_log[i + 1] == reg_write{2, 0x44d};
		EXPECT_EQ(calibrated, v == 1);

		ASSERT_EQ(tune(11), 0);
		EXPECT_EQ(model->channel, 11);
		EXPECT_EQ(model->rf_regs[7], 0x0d5c);

		netdev_close(netdev);
		EXPECT_EQ(model->rf_log.back(), (reg_write{4, 0x1f}));
		EXPECT_EQ(model->reg32(0x60), 0x840dec11u);
		EXPECT_EQ(model->reg32(0x54), 0xa00beb59u);
		EXPECT_EQ(model->regs[0x59] & 0x40, 0);
		remove();
	}
}

TEST_F(rtl8225_test, transmit_power_follows_each_variants_scheme) {
	rtl8225_supplied_tables tables;
	struct power_case {
		unsigned variant, channel;
		uint8_t cck, ofdm;
		uint8_t reg_9d, reg_9e;
		bytes row; // CCK PHY 0x44-0x4b
		uint8_t phy5;
	} cases[] = {
		// Second variant: CCK 20 is lowered by two, 13 and 14 become 12; OFDM is capped.
		{1, 1, 20, 30, 18, 30, {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04}, 0},
		{1, 2, 13, 40, 12, 35, {0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04}, 0},
		{1, 3, 12, 0, 12, 0, {0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04}, 0},
		{1, 4, 14, 5, 12, 5, {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04}, 0},
		{1, 14, 12, 5, 12, 5, {0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0}, 0},
		{1, 5, 50, 5, 33, 5, {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04}, 0},
		// First variant: OFDM 40 is capped to 35 = 5 x 6 + 5.
		{0, 1, 0, 40, 0x01, 0x3f, {0x18, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x02}, 0xe4},
		{0, 6, 7, 6, 0x03, 0x03, {0x19, 0x17, 0x15, 0x11, 0x0c, 0x08, 0x04, 0x01}, 0x80},
		{0, 14, 36, 13, 0x3f, 0x07, {0x1d, 0x17, 0x15, 0x05, 0, 0, 0, 0}, 0x90},
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.channel * 10 + c.variant);
		variant(c.variant, c.cck, c.ofdm);
		open_quiet();
		ASSERT_EQ(tune(c.channel), 0);
		EXPECT_EQ(model->regs[0x9d], c.reg_9d);
		EXPECT_EQ(model->regs[0x9e], c.reg_9e);
		EXPECT_EQ(cck_row(), c.row);
		EXPECT_EQ(model->phy[0][5], c.phy5);
		EXPECT_EQ(model->phy[0][7], c.phy5);
		if (c.variant == 0) {
			EXPECT_EQ(model->reg32(0x60), 0x860dec11u);
		}
		remove();
	}
}

TEST_F(rtl8225_test, slot_time_follows_the_short_slot_flag) {
	rtl8225_supplied_tables tables;
	open_quiet();
	for (bool short_slot : {true, false}) {
		dev()->phy_flags = short_slot ? NET80211_PHY_USE_SHORT_SLOT : 0;
		ASSERT_EQ(net80211_config(dev(), NET80211_CFG_PHY_PARAMS), 0);
		bytes got = {model->regs[0xb6], model->regs[0xb4], model->regs[0xb5], model->regs[0x35],
			     model->regs[0xbd]};
		bytes want = short_slot ? bytes{0x09, 0x22, 0x14, 0x51, 0x73} : bytes{0x14, 0x44, 0x24, 0x51, 0xa5};
		EXPECT_EQ(got, want);
	}
}

// ---- against the scripted access point ------------------------------------------------------------------

// The chip's air side carries the access point's datagrams: the station scans by
// tuning the radio, so it hears the beacons only on the access point's channel.
TEST_F(rtl8225_test, scan_association_and_pings_with_the_scripted_access_point) {
	TARN_NEED_PEER(WLAN_AP_PEERS);
	rtl8225_supplied_tables tables;
	wlan_ap_runner ap;
	ASSERT_TRUE(ap.start({"--mode", "open", "--channel", "6"}, 18));
	model->air_fd = ap.radio_fd();
	ASSERT_EQ(probe(), 0);
	settings* s = netdev_settings(netdev);
	const char* ssid = "tarnnet";
	settings_store(s, &ssid_setting, ssid, ::strlen(ssid));
	const uint8_t ip[4] = {10, 0, 0, 2}, mask[4] = {255, 255, 255, 0};
	settings_store(s, &netmask_setting, mask, 4);
	settings_store(s, &ip_setting, ip, 4);
	if (!rbg.valid) {
		entropy_noise = &test_entropy_source;
		rbg_startup();
	}
	ap.wait_for("READY", 30000);
	ASSERT_EQ(netdev_open(netdev), 0);
	bool link_up = false, pinged = false;
	for (unsigned round = 0; round < 20000; round++) {
		model->pump_air();
		scheduler_step();
		virtual_clock_advance(2);
		link_up |= netdev_link_ok(netdev);
		ap.gather();
		if (!pinged && ap.has("PONG 10.0.0.2")) {
			pinged = true;
			EXPECT_EQ(station_ping(1), 0);
		}
		if (!ap.running())
			break;
		usleep(1000);
	}
	ap.finish();
	SCOPED_TRACE(ap.events());
	EXPECT_TRUE(link_up);
	EXPECT_TRUE(ap.has("PONG 10.0.0.2"));
	EXPECT_TRUE(ap.has("STA_PING 10.0.0.2"));
	// What the layer told the chip: the access point's BSSID, infrastructure mode, and
	// the radio left on its channel.
	EXPECT_EQ(::memcmp(&model->regs[0x2e], PEER, 6), 0);
	EXPECT_EQ(model->regs[0x58], 8);
	EXPECT_EQ(model->channel, 6);
	EXPECT_EQ(dev()->last_signal, 55); // -45 dBm on the chip's scale
	for (auto& f : model->air) {
		if (f.frame.size() >= 10 && ::memcmp(&f.frame[4], PEER, 6) == 0) {
			EXPECT_EQ(f.channel, 6);
		}
	}
	remove();
	model->air_fd = -1;
}

} // namespace
