// The AR9xxx driver end to end on the AR9280 (default EEPROM layout), AR9285 (4K) and
// AR9287 models, with register arrays the model supplies: probe, full and fast reset,
// channel change, a frame each way on the air side, the transmit pool, hostile lengths,
// the mended data-path faults, association with the scripted access point, and a
// remove that leaves nothing behind.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/models/ar9xxx_eeprom_images.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/sim80211.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_join.h"
#include "tests/unit/drivers/wireless/ar9xxx/radio_checks.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "net/netdevice.h"
#include "net/wlan/net80211.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 12, 0);
constexpr uint8_t MAC[6] = {0x00, 0x03, 0x7f, 0x4a, 0x5b, 0x6c};

// Every array of every version at its full shape, writing scratch registers from
// 0xE000 with (column << 16) | row: the values are the model's, not the chips'.
struct model_arrays {
	std::vector<std::vector<uint32_t>> storage;
	ar9002_array_set set = ar9002_builtin_arrays;
	model_arrays() {
		for (ar9002_version_arrays* v :
		     {&set.ar5416, &set.ar9160, &set.ar9280, &set.ar9285, &set.ar9271, &set.ar9287}) {
			auto* s = reinterpret_cast<ar9002_shape*>(v);
			for (size_t i = 0; i < sizeof(*v) / sizeof(ar9002_shape); i++) {
				if (!s[i].rows)
					continue;
				std::vector<uint32_t> vals;
				for (uint32_t r = 0; r < s[i].rows; r++) {
					vals.push_back(0xE000 + 4 * r);
					for (uint32_t c = 1; c < s[i].columns; c++)
						vals.push_back(c << 16 | r);
				}
				storage.push_back(vals);
				s[i].values = storage.back().data();
				s[i].given = s[i].rows;
			}
		}
	}
};

// ---- the shared conformance suite, in 802.11 frames ------------------------------------

// The chip with its EEPROM image and the model's register arrays in place while it lives.
struct ar9xxx_suite_chip : ar9xxx_model {
	model_arrays arrays;
	explicit ar9xxx_suite_chip(const ar9xxx_chip& chip) : ar9xxx_model(BDF, chip) {
		set_mac(MAC);
		ar9002_arrays = &arrays.set;
	}
	~ar9xxx_suite_chip() override { ar9002_arrays = &ar9002_builtin_arrays; }
};
template <const ar9xxx_chip& Chip> nic_chip* make_ar9xxx() { return new ar9xxx_suite_chip(Chip); }

} // namespace

ar9xxx_model* tarn::test::make_ar9280_suite_chip() { return new ar9xxx_suite_chip(AR9XXX_AR9280); }

namespace {

constexpr nic_chip_kind ar9xxx_kind(const char* name, nic_chip* (*make)()) {
	return {.name = name,
		.make = make,
		.driver_name = name,
		.tx_ring = 16,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS | RX_PARTIAL,
		.counted = 0, // dropped silently and the buffer reused
		.rx_trailer = 0,
		.wlan = true,
		// The length counts the FCS; the largest frame with it is 2332 bytes.
		.rx_bounds = {rx_len_max(2332, 2328)},
		.rx_bounds_uncounted = true};
}
const nic_chip_kind ar9xxx_kinds[] = {
	ar9xxx_kind("ar9280", make_ar9xxx<AR9XXX_AR9280>),
	ar9xxx_kind("ar9285", make_ar9xxx<AR9XXX_AR9285>),
	ar9xxx_kind("ar9287", make_ar9xxx<AR9XXX_AR9287>),
};
INSTANTIATE_TEST_SUITE_P(ar9xxx, nic_conformance,
			 ::testing::Values(&ar9xxx_kinds[0], &ar9xxx_kinds[1], &ar9xxx_kinds[2]), nic_chip_kind_name);

struct ar9_radio : ::testing::TestWithParam<ar9xxx_chip> {
	std::unique_ptr<ar9xxx_model> model;
	std::unique_ptr<pci_device_holder> holder;
	model_arrays arrays;
	pci_device* pci = nullptr;
	net80211_device* dev = nullptr;
	size_t heap_before = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		heap_before = heap_statistics.used_bytes;
		model = std::make_unique<ar9xxx_model>(BDF, GetParam());
		set_image(ar9xxx_image_for(GetParam().macversion, MAC));
		holder = std::make_unique<pci_device_holder>(BDF);
		pci = &holder->pci;
		ar9002_arrays = &arrays.set;
	}
	void set_image(const ar9xxx_eeprom_image& im, bool swapped = false) {
		model->eeprom = im.words(swapped);
		model->eeprom.resize(0x800, 0xFFFF);
	}
	int probe() {
		int rc = pci_bus_probe(pci);
		dev = rc == 0 ? static_cast<net80211_device*>(pci->priv) : nullptr;
		return rc;
	}
	void remove() {
		if (!dev)
			return;
		netdev_close(dev->netdev);
		pci_remove(pci);
		dev = nullptr;
	}
	void TearDown() override {
		remove();
		ar9002_arrays = &ar9002_builtin_arrays;
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "a heap block was not given back";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		holder.reset();
		model.reset();
	}
	ar5416_priv* sc() { return net80211_priv<ar5416_priv>(dev); }
	// Opens the radio with the device's rates as the 802.11 layer sets them on joining.
	void open_radio() {
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(netdev_open(dev->netdev), 0);
		for (unsigned i = 0; i < dev->hw->nr_rates[0]; i++)
			dev->rates[i] = dev->hw->rates[0][i];
		dev->nr_rates = uint8_t(dev->hw->nr_rates[0]);
		memcpy(dev->channels, dev->hw->channels, sizeof(dev->channels));
		dev->nr_channels = uint8_t(dev->hw->nr_channels);
		use_rate(0);
	}
	// Whether a frame heard by the chip reached the 802.11 layer: each gets its own
	// sequence number (the layer drops repeats), and the layer keeps its signal.
	uint16_t seq = 0x10;
	bool heard(std::vector<uint8_t> f, int8_t rssi, uint8_t code, long len = -1, uint32_t s8 = 0, uint32_t s1 = 0) {
		seq = uint16_t(seq + 0x10);
		f[22] = uint8_t(seq), f[23] = uint8_t(seq >> 8);
		dev->last_signal = 1;
		EXPECT_TRUE(model->inject_rx(f, rssi, code, len, s8, s1));
		poll();
		return dev->last_signal == rssi;
	}
	void use_rate(uint8_t index) {
		dev->rate = index;
		ASSERT_EQ(dev->op->config(dev, NET80211_CFG_RATE), 0);
	}
	int tune(uint16_t mhz) {
		for (uint8_t i = 0; i < dev->nr_channels; i++)
			if (dev->channels[i].center_freq == mhz) {
				dev->channel = i;
				return dev->op->config(dev, NET80211_CFG_CHANNEL);
			}
		return -1;
	}
	std::vector<uint8_t> data_frame(size_t len, uint8_t fill) {
		std::vector<uint8_t> f(len, fill);
		f[0] = 0x08, f[1] = 0x02; // data, from the distribution system
		memcpy(&f[4], MAC, 6);
		return f;
	}
	int send(const std::vector<uint8_t>& f) {
		io_buffer* iob = alloc_iob(f.size());
		memcpy(iob_put(iob, f.size()), f.data(), f.size());
		return netdev_tx(dev->netdev, iob); // a refused frame is completed with the error
	}
	void poll(unsigned rounds = 1) {
		for (unsigned i = 0; i < rounds; i++) {
			netdev_poll(dev->netdev);
			scheduler_step();
		}
	}
};

// ---- probe, reset and channels --------------------------------------------------------------

TEST_P(ar9_radio, probe_identifies_and_lists_the_bands) {
	ASSERT_EQ(probe(), 0);
	ar5416_hw* hw = sc()->hw;
	EXPECT_EQ(hw->macversion, GetParam().macversion);
	EXPECT_EQ(memcmp(dev->hw->hwaddr, MAC, 6), 0);
	bool dual = hw->caps.hw_caps & AR_CAP_5GHZ;
	EXPECT_EQ(dev->hw->nr_channels, dual ? 38u : 14u);
	EXPECT_EQ(dev->hw->nr_rates[0], 12u);
	for (unsigned i = 0; i < dev->hw->nr_channels; i++)
		EXPECT_EQ(dev->hw->channels[i].hw_value, i);
	if (dual) {
		EXPECT_EQ(dev->hw->nr_rates[1], 8u);
		EXPECT_EQ(dev->hw->channels[14].center_freq, 5180);
	}
	// The probe leaves the device invalid until it is opened.
	EXPECT_TRUE(sc()->flags & AR5416_SC_INVALID);
}

TEST_P(ar9_radio, open_refuses_while_the_arrays_are_not_included) {
	ar9002_arrays = &ar9002_builtin_arrays;
	ASSERT_EQ(probe(), 0);
	EXPECT_NE(netdev_open(dev->netdev), 0);
	EXPECT_TRUE(sc()->flags & AR5416_SC_INVALID);
}

TEST_P(ar9_radio, full_and_fast_reset_and_channel_change) {
	open_radio();
	ar5416_hw* hw = sc()->hw;
	EXPECT_FALSE(sc()->flags & AR5416_SC_INVALID);
	EXPECT_EQ(model->freq, 2412);
	EXPECT_TRUE(model->rx_enabled);
	EXPECT_EQ(model->reg(0x803C) & 0x17, 0x17u);
	if (GetParam().macversion == AR_SREV_9280) {
		EXPECT_EQ(model->synth_word & 0x3FFFFFF, 0xA0CCCCu);
	}
	uint32_t id0 = model->reg(0x8000), id1 = model->reg(0x8004);
	uint8_t sta[6];
	memcpy(sta, &id0, 4), sta[4] = uint8_t(id1), sta[5] = uint8_t(id1 >> 8);
	EXPECT_EQ(memcmp(sta, MAC, 6), 0);

	// A change within the band: the fast path except on the AR9280, which always resets.
	unsigned warm = model->warm_resets + model->cold_resets + model->power_on_resets;
	ASSERT_EQ(tune(2437), 0);
	EXPECT_EQ(model->freq, 2437);
	EXPECT_EQ(model->channel(), 6u);
	bool full = model->warm_resets + model->cold_resets + model->power_on_resets != warm;
	EXPECT_EQ(full, GetParam().macversion == AR_SREV_9280);
	EXPECT_EQ(hw->curchan, &hw->channels[5]);
	// The survey follows the channel in use.
	EXPECT_EQ(sc()->cur_survey, &sc()->survey[5]);
	EXPECT_TRUE(sc()->survey[5].filled & AR5416_SURVEY_IN_USE);
	for (unsigned i = 0; i < AR5416_NUM_CHANNELS; i++)
		EXPECT_EQ(bool(sc()->survey[i].filled & AR5416_SURVEY_IN_USE), i == 5) << i;
	// The same channel again is never a fast change.
	warm = model->warm_resets + model->cold_resets + model->power_on_resets;
	ASSERT_EQ(tune(2437), 0);
	EXPECT_NE(model->warm_resets + model->cold_resets + model->power_on_resets, warm);
	if (hw->caps.hw_caps & AR_CAP_5GHZ) {
		ASSERT_EQ(tune(5180), 0);
		EXPECT_EQ(model->freq, 5180);
		if (GetParam().macversion == AR_SREV_9280) {
			EXPECT_EQ(model->synth_word & 0x3FFFFFF, 0x2060000u);
		}
	}
	EXPECT_TRUE(model->rx_enabled);
}

TEST_P(ar9_radio, close_and_reopen) {
	open_radio();
	netdev_close(dev->netdev);
	EXPECT_TRUE(sc()->flags & AR5416_SC_INVALID);
	EXPECT_FALSE(model->rx_enabled);
	EXPECT_FALSE(sc()->hw->imask & AR_INT_GLOBAL); // interrupts off
	dev->op->poll(dev);                            // a closed device does nothing
	ASSERT_EQ(netdev_open(dev->netdev), 0);
	EXPECT_FALSE(sc()->flags & AR5416_SC_INVALID);
	EXPECT_TRUE(model->rx_enabled);
	auto f = data_frame(60, 0x42);
	ASSERT_EQ(send(f), 0);
	ASSERT_FALSE(model->sent.empty());
	EXPECT_EQ(model->sent.back(), f);
}

// ---- a frame each way ---------------------------------------------------------------------

TEST_P(ar9_radio, frame_each_way) {
	open_radio();
	auto f = data_frame(100, 0x5A);
	use_rate(1); // 2 Mbit/s
	sc()->flags |= AR5416_SC_PREAMBLE_SHORT;
	ASSERT_EQ(send(f), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], f);
	EXPECT_EQ(model->sent_rates[0], 0x1E);
	poll();
	sc()->flags &= ~AR5416_SC_PREAMBLE_SHORT;
	use_rate(4); // 6 Mbit/s has no short form
	ASSERT_EQ(send(f), 0);
	EXPECT_EQ(model->sent_rates.back(), 0x0B);
	poll();

	// A frame heard at 54 Mbit/s on 5 GHz reaches the stack at 540 with its signal.
	if (sc()->hw->caps.hw_caps & AR_CAP_5GHZ) {
		ASSERT_EQ(tune(5180), 0);
		EXPECT_TRUE(heard(f, -42, 0x0C));
		int rix = ar5416_rx_rate_index(sc(), 0x0C);
		ASSERT_GE(rix, 0);
		EXPECT_EQ(sc()->rates[rix].bitrate, 540u);
		EXPECT_EQ(ar5416_rx_rate_index(sc(), 0), -1); // no rate has the code 0
		EXPECT_FALSE(heard(f, -43, 0x1B));            // 1 Mbit/s is no 5 GHz rate
		ASSERT_EQ(tune(2412), 0);
	}
	EXPECT_TRUE(heard(f, -50, 0x1B));
	// The ring keeps flowing after it has gone round more than once.
	for (int8_t i = 0; i < 40; i++)
		ASSERT_TRUE(heard(f, int8_t(-60 - i), 0x0C)) << int(i);
	EXPECT_EQ(model->rx_dropped, 0u);
}

TEST_P(ar9_radio, hostile_lengths_and_mended_receive_faults) {
	open_radio();
	auto f = data_frame(100, 0x33);
	struct row {
		long len;
		uint32_t status8, status1;
		const char* what;
	};
	const row rows[] = {
		{0, 0, 0, "empty"},
		{2333, 0, 0, "past the buffer"},
		{0xFFF, 0, 0, "the largest the field holds"},
		{-1, 0x4, 0, "CRC error"},
		{-1, 0x10, 0, "PHY error"},
	};
	for (const row& r : rows)
		EXPECT_FALSE(heard(f, -40, 0x1B, r.len, r.status8, r.status1)) << r.what;
	// A frame longer than a buffer goes over two descriptors: neither part goes up.
	std::vector<uint8_t> big = f;
	big.resize(3000, 0x44);
	EXPECT_FALSE(heard(big, -45, 0x1B));
	// A frame the card could not decrypt still goes up, for the stack to judge.
	EXPECT_TRUE(heard(f, -41, 0x1B, -1, 0x8));
	EXPECT_TRUE(heard(f, -44, 0x1B, 2332)); // the largest frame fits
	// Transmit refuses a frame the descriptor's length field cannot hold.
	EXPECT_EQ(send(std::vector<uint8_t>(4092, 0)), AR9K_EINVAL);
	EXPECT_TRUE(model->sent.empty());
}

// ---- the transmit pool and its completions ----------------------------------------------------

TEST_P(ar9_radio, full_pool_completion_and_drain) {
	open_radio();
	model->tx_held = true;
	for (unsigned i = 0; i < 17; i++)
		EXPECT_EQ(send(std::vector<uint8_t>(64, uint8_t(i))), i < 16 ? 0 : AR9K_ENOMEM) << i;
	EXPECT_TRUE(model->sent.empty());
	// Letting the queue go sends all sixteen in order.
	model->tx_held = false;
	model->tx_running[0] = true;
	model->walk_tx(0);
	ASSERT_EQ(model->sent.size(), 16u);
	EXPECT_EQ(model->sent[15], std::vector<uint8_t>(64, 15));
	unsigned done = dev->netdev->tx_stats.good;
	poll();
	EXPECT_EQ(dev->netdev->tx_stats.good, done + 16);
	// The last frame's buffer stays queued as the holding buffer: fifteen are free.
	EXPECT_EQ(sc()->txq.depth, 0u);
	EXPECT_TRUE(list_is_singular(&sc()->txq.q));
	unsigned free_bufs = 0;
	list_for_each_entry(bf, &sc()->tx_free, ar5416_buf, list)
		free_bufs++;
	EXPECT_EQ(free_bufs, 15u);
	// The next frame links behind the holding buffer and frees it on completion.
	ASSERT_EQ(send(std::vector<uint8_t>(64, 0x77)), 0);
	EXPECT_EQ(model->sent.back(), std::vector<uint8_t>(64, 0x77));
	poll();
	free_bufs = 0;
	list_for_each_entry(bf, &sc()->tx_free, ar5416_buf, list)
		free_bufs++;
	EXPECT_EQ(free_bufs, 15u);

	// A failed transmission completes with EIO, with its retries counted.
	model->tx_fail = true;
	model->tx_long_retries = 12;
	unsigned bad = dev->netdev->tx_stats.bad;
	ASSERT_EQ(send(std::vector<uint8_t>(64, 1)), 0);
	poll();
	EXPECT_EQ(dev->netdev->tx_stats.bad, bad + 1);
	model->tx_fail = false;

	// Frames still queued when the radio stops are cancelled, not reported as sent.
	model->tx_held = true;
	ASSERT_EQ(send(std::vector<uint8_t>(64, 2)), 0);
	ASSERT_EQ(send(std::vector<uint8_t>(64, 3)), 0);
	done = dev->netdev->tx_stats.good;
	bad = dev->netdev->tx_stats.bad;
	ar5416_tx_drain(sc(), false);
	EXPECT_EQ(dev->netdev->tx_stats.good, done);
	EXPECT_EQ(dev->netdev->tx_stats.bad, bad + 2);
	EXPECT_TRUE(list_empty(&sc()->txq.q));
}

TEST_P(ar9_radio, hang_check_resets_a_stuck_queue) {
	open_radio();
	model->tx_held = true;
	ASSERT_EQ(send(std::vector<uint8_t>(64, 9)), 0);
	unsigned resets = model->warm_resets + model->cold_resets + model->power_on_resets;
	unsigned bad = dev->netdev->tx_stats.bad;
	// One period with nothing completed marks the queue; the second resets the chip.
	virtual_clock_advance(TICKS_PER_SEC + 2);
	poll();
	EXPECT_EQ(sc()->txq.in_progress, 1u);
	EXPECT_EQ(model->warm_resets + model->cold_resets + model->power_on_resets, resets);
	virtual_clock_advance(TICKS_PER_SEC + 2);
	poll();
	EXPECT_NE(model->warm_resets + model->cold_resets + model->power_on_resets, resets);
	EXPECT_EQ(dev->netdev->tx_stats.bad, bad + 1); // the stuck frame was cancelled
	EXPECT_EQ(sc()->txq.depth, 0u);
	EXPECT_TRUE(model->rx_enabled);
}

TEST_P(ar9_radio, airtime_follows_the_rate_not_the_band) {
	open_radio();
	use_rate(4); // 6 Mbit/s OFDM, on a 2.4 GHz channel
	auto f = data_frame(100, 0);
	model->tx_held = true;
	ASSERT_EQ(send(f), 0);
	ar5416_buf* bf = list_last_entry(&sc()->txq.q, ar5416_buf, list);
	auto* d = static_cast<uint32_t*>(bf->desc);
	// 104 bytes with the FCS: 854 bits in 36 symbols of 24 bits.
	EXPECT_EQ(d[2 + 4] & 0x7FFF, 4u * 36 + 36);
	model->tx_held = false;
	model->tx_running[0] = true;
	model->walk_tx(0);
	poll();
	use_rate(1); // 2 Mbit/s CCK, long preamble
	model->tx_held = true;
	ASSERT_EQ(send(f), 0);
	bf = list_last_entry(&sc()->txq.q, ar5416_buf, list);
	d = static_cast<uint32_t*>(bf->desc);
	EXPECT_EQ(d[2 + 4] & 0x7FFF, 202u + 104 * 8 * 1000 / 2000);
}

// ---- the interrupt path ------------------------------------------------------------------------

TEST_P(ar9_radio, underrun_raises_the_trigger_level_and_fatal_resets) {
	open_radio();
	ar5416_hw* hw = sc()->hw;
	uint16_t level = hw->tx_trig_level;
	model->isr |= 0x800;
	poll();
	EXPECT_EQ(hw->tx_trig_level, level + 1);
	EXPECT_EQ((model->reg(0x30) >> 4) & 0x3F, uint32_t(level + 1));
	// A fatal cause (read from the host interface once interrupts are on) resets instead.
	dev->op->irq(dev, 1);
	EXPECT_EQ(model->reg(0x24), 1u);
	unsigned resets = model->warm_resets + model->cold_resets + model->power_on_resets;
	model->sync_cause = 0x20;
	model->isr |= 0x800;
	poll();
	EXPECT_EQ(hw->tx_trig_level, level + 1);
	EXPECT_NE(model->warm_resets + model->cold_resets + model->power_on_resets, resets);
	EXPECT_TRUE(model->rx_enabled);
}

// ---- association ---------------------------------------------------------------------------

TEST_P(ar9_radio, association_writes_and_clears_the_bssid) {
	open_radio();
	expect_bssid_follows_association(dev, *model);
}

TEST_P(ar9_radio, scans_and_associates_with_the_scripted_access_point) {
	TARN_NEED_PEER(WLAN_AP_PEERS);
	wlan_ap_runner ap;
	ASSERT_TRUE(ap.start({"--mode", "open"}, 15));
	model->air_fd = ap.radio_fd();
	ap.wait_for("READY", 30000);
	ASSERT_EQ(probe(), 0);
	const char* ssid = "tarnnet";
	settings_store(netdev_settings(dev->netdev), &ssid_setting, ssid, strlen(ssid));
	ASSERT_EQ(netdev_open(dev->netdev), 0);
	bool associated = wlan_ap_wait_associated(ap, dev, [&] {
		model->pump_air();
		poll();
	});
	EXPECT_TRUE(associated) << ap.events();
	EXPECT_TRUE(ap.has("ASSOC")) << ap.events();
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	uint32_t b0 = model->reg(0x8008), b1 = model->reg(0x800C);
	uint8_t got[6];
	memcpy(got, &b0, 4), got[4] = uint8_t(b1), got[5] = uint8_t(b1 >> 8);
	EXPECT_EQ(memcmp(got, bssid, 6), 0);
	EXPECT_NE(b1 >> 16, 0u); // the association id
	EXPECT_EQ(model->channel(), 6u);
	remove();
	model->air_fd = -1;
}

// ---- refusals at probe -----------------------------------------------------------------------

TEST_P(ar9_radio, probe_refuses_bad_addresses_eeproms_and_registers) {
	struct row {
		uint8_t mac[6];
		int rc;
	};
	const row rows[] = {
		{{0, 0, 0, 0, 0, 0}, AR9K_EADDRNOTAVAIL},
		{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, AR9K_EADDRNOTAVAIL},
		{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, AR9K_EADDRNOTAVAIL},
	};
	for (const row& r : rows) {
		set_image(ar9xxx_image_for(GetParam().macversion, r.mac));
		EXPECT_EQ(probe(), r.rc);
		EXPECT_EQ(dev, nullptr);
	}
	// An EEPROM whose checksum or version is wrong is refused, and nothing stays allocated.
	ar9xxx_eeprom_image im = ar9xxx_image_for(GetParam().macversion, MAC);
	model->eeprom = im.words(false, false);
	model->eeprom.resize(0x800, 0xFFFF);
	EXPECT_EQ(probe(), AR9E_EINVAL);
	im.set_version(13, 3);
	set_image(im);
	EXPECT_EQ(probe(), AR9E_EINVAL);
	set_image(ar9xxx_image_for(GetParam().macversion, MAC));
	model->stuck_bits_8000 = 0x100;
	EXPECT_EQ(probe(), AR9K_ENODEV);
	model->stuck_bits_8000 = 0;
	// The byte-swapped image of a card written the other way round still probes.
	set_image(ar9xxx_image_for(GetParam().macversion, MAC), true);
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(dev->hw->hwaddr, MAC, 6), 0);
}

INSTANTIATE_TEST_SUITE_P(chips, ar9_radio, ::testing::Values(AR9XXX_AR9280, AR9XXX_AR9285, AR9XXX_AR9287),
			 [](const ::testing::TestParamInfo<ar9xxx_chip>& info) {
				 return info.param.macversion == AR_SREV_9280   ? std::string("ar9280")
					: info.param.macversion == AR_SREV_9285 ? std::string("ar9285")
										: std::string("ar9287");
			 });

} // namespace
