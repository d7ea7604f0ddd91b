// The AR5xxx driver against a register model of the AR5212 family: identification,
// the EEPROM and its calibration formats, descriptor formats, the synthesiser, the
// mended faults, and the 802.11 path with register tables the model supplies, up to a
// scan and association with the scripted access point on the air side.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/models/ar5212.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_join.h"
#include "core/malloc.h"
#include "core/process.h"
#include "core/settings.h"
#include "drivers/wireless/ar5xxx/hw.h"
#include "net/wlan/net80211.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 9, 0);

// ---- tables of the model's choosing, at the sizes the chip needs ----------------------

struct model_tables {
	std::vector<ath5212_mode_ini> mode[AR5K_INI_MODES];
	std::vector<ath5212_ini> common[AR5K_INI_MODES], bb;
	std::vector<ath5212_gain_entry> gain;
	std::vector<ath5212_rf_reg> banks, banks1;
	std::vector<ath5212_rf_field> fields, fields1;
	std::vector<ath5212_gain_step> steps1;
	ath5212_table_set set = ath5212_builtin_tables;
	model_tables() {
		static const uint16_t mode_sizes[] = {25, 14, 16, 16, 30, 23, 35, 0};
		static const uint16_t common_sizes[] = {193, 14, 11, 81, 70, 77, 116, 203};
		for (unsigned t = 0; t < AR5K_INI_MODES; t++) {
			for (unsigned i = 0; i < mode_sizes[t]; i++)
				mode[t].push_back(
					{uint16_t(0xb000 + 0x100 * t + 4 * i), {0xa0, 0xa1, 0xa2, 0xa3, 0xa4}});
			for (unsigned i = 0; i < common_sizes[t]; i++) {
				// Every eighth row sits in the PCU range, which a channel change keeps.
				uint32_t reg = i % 8 == 7 ? 0x8300 + 4 * i : 0xc000 + 0x400 * t + 4 * i;
				common[t].push_back({reg, 0xc0000000 | i, i == 3 ? 1u : 0u});
			}
			set.mode[t] = {mode[t].data(), mode_sizes[t], mode_sizes[t]};
			set.common[t] = {common[t].data(), common_sizes[t], common_sizes[t]};
		}
		for (unsigned i = 0; i < 64; i++) {
			bb.push_back({0x9b00 + 4 * i, i, 0});
			gain.push_back({0x9a00 + 4 * i, {0x500 + i, 0x200 + i}});
		}
		set.bb_gain_a = set.bb_gain_b = {bb.data(), 64, 64};
		for (auto& g : set.rf_gain)
			g = {gain.data(), 64, 64};
		// Radio 3: 33 bank words in banks 0-7 on the RF data register, two fields.
		for (unsigned i = 0; i < 33; i++)
			banks.push_back({uint8_t(i < 28 ? i / 4 : 7), 0x989c, {i, i, i, i, i}});
		fields = {{6, 0, 3, 3, 0}, {6, 2, 3, 6, 0}};
		set.rf[3] = {{banks.data(), 33, 33}, {fields.data(), 2, 2}, nullptr};
		// Radio 1: 45 bank words (ten in bank 6), fifteen four-bit fields there, nine
		// gain steps.
		for (unsigned i = 0; i < 45; i++) {
			uint8_t bank = uint8_t(i < 30 ? i / 5 : i < 40 ? 6 : 7);
			banks1.push_back({bank, 0x989c, {0x100 + i, 0x200 + i, 0x300 + i, 0x400 + i, 0x500 + i}});
		}
		const uint8_t ids1[15] = {0, 2, 1, 3, 6, 8, 0x13, 0x14, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24};
		for (unsigned k = 0; k < 15; k++)
			fields1.push_back({6, ids1[k], 4, uint16_t(1 + 4 * k), 0});
		for (unsigned k = 0; k < 9; k++)
			steps1.push_back({{int8_t(k), int8_t(k), int8_t(k), int8_t(k), 0, 0, 0}, int8_t(k)});
		set.g1 = {.default_step = 4, .steps = {steps1.data(), 9, 9}};
		set.rf[0] = {{banks1.data(), 45, 45}, {fields1.data(), 15, 15}, &set.g1};
	}
	model_tables(const model_tables&) = delete;
};

// A word stream packed from the top bit down, as the EEPROM's older fields are.
struct msb_writer {
	std::vector<uint16_t> w;
	unsigned pos = 0;
	void put(uint32_t v, unsigned n) {
		for (unsigned i = n; i-- > 0; pos++) {
			if (pos / 16 >= w.size())
				w.push_back(0);
			if ((v >> i) & 1)
				w[pos / 16] |= uint16_t(1u << (15 - pos % 16));
		}
	}
};
struct lsb_writer {
	std::vector<uint16_t> w;
	unsigned pos = 0;
	void put(uint32_t v, unsigned n) {
		for (unsigned i = 0; i < n; i++, pos++) {
			if (pos / 16 >= w.size())
				w.push_back(0);
			if ((v >> i) & 1)
				w[pos / 16] |= uint16_t(1u << (pos % 16));
		}
	}
};

// Format-0 11g calibration: three piers, PCDAC 1..63, powers rising by `step`.
void put_format0_11g(ar5212_model& m, uint16_t version, unsigned step = 2) {
	uint32_t S = version >= 0x3003 ? 0x150 : 0x100;
	for (unsigned p = 0; p < 3; p++) {
		msb_writer w;
		w.put(63, 6), w.put(1, 6);
		for (unsigned k = 0; k < 11; k++)
			w.put(10 + step * k, 6);
		for (unsigned i = 0; i < 5; i++)
			m.eeprom[S + 0x46 + 5 * p + i] = w.w[i];
	}
}

struct ar5k_test : ::testing::Test {
	std::unique_ptr<ar5212_model> model;
	std::unique_ptr<pci_device_holder> holder;
	pci_device* pci = nullptr;
	net80211_device* dev = nullptr;
	model_tables tables;
	size_t heap_before = 0;

	void SetUp() override {
		io_unclaimed_accesses = 0;
		dma_heap_below_4gib();
		make(2);
		heap_before = heap_statistics.used_bytes;
	}
	ar5212_model& make(unsigned version, uint16_t device = 0x0013) {
		remove();
		holder.reset();
		model = std::make_unique<ar5212_model>(BDF, version, device);
		put_format0_11g(*model, 0x5002);
		holder = std::make_unique<pci_device_holder>(BDF);
		pci = &holder->pci;
		return *model;
	}
	int probe() {
		int rc = pci_bus_probe(pci);
		dev = rc == 0 ? static_cast<net80211_device*>(pci->priv) : nullptr;
		return rc;
	}
	void use_model_tables() { ath5212_tables = &tables.set; }
	void remove() {
		if (!dev)
			return;
		netdev_close(dev->netdev);
		pci_remove(pci);
		dev = nullptr;
	}
	// The hardware layer alone, attached to the model.
	int attach(ath5212_hw** hw, unsigned version) {
		EXPECT_EQ(pci_read_config(pci), 0);
		return ath5212_hw_attach(nullptr, pci, pci_bar_window(pci, PCI_BASE_ADDRESS_0), version, hw);
	}
	void TearDown() override {
		remove();
		ath5212_tables = &ath5212_builtin_tables;
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "a heap block was not given back";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		holder.reset();
		model.reset();
	}
	// The chip of `version` with the model's tables, opened without a scan.
	void open_version(unsigned version, uint16_t device, uint16_t radio) {
		make(version, device);
		model->radio5 = model->radio2 = radio;
		use_model_tables();
		ASSERT_EQ(probe(), 0);
		dev->state |= NET80211_NO_ASSOC;
		ASSERT_EQ(netdev_open(dev->netdev), 0);
	}
	// The values written to `r`, in order.
	std::vector<uint32_t> writes_to(uint32_t r) const {
		std::vector<uint32_t> out;
		for (auto& w : model->writes)
			if (w.first == r)
				out.push_back(w.second);
		return out;
	}
	void pump(unsigned rounds = 1) {
		for (unsigned i = 0; i < rounds; i++) {
			model->pump_air();
			netdev_poll(dev->netdev);
			scheduler_step();
		}
	}
};

// ---- the shared conformance suite, in 802.11 frames ------------------------------------

// The chip with the register tables of the model's choosing in place while it lives.
struct ar5212_suite_chip : ar5212_model {
	model_tables tables;
	ar5212_suite_chip(unsigned version, uint16_t device, uint16_t radio) : ar5212_model(BDF, version, device) {
		put_format0_11g(*this, 0x5002);
		radio5 = radio2 = radio;
		ath5212_tables = &tables.set;
	}
	~ar5212_suite_chip() override { ath5212_tables = &ath5212_builtin_tables; }
};
template <unsigned Version, uint16_t Device, uint16_t Radio> nic_chip* make_ar5212() {
	return new ar5212_suite_chip(Version, Device, Radio);
}
constexpr nic_chip_kind ar5212_kind(const char* name, nic_chip* (*make)(), const char* driver) {
	return {.name = name,
		.make = make,
		.driver_name = driver,
		.tx_ring = 16,
		.link_state = false,
		.hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS,
		.counted = RX_LONGER_THAN_BUFFER,
		.rx_trailer = 0,
		.wlan = true,
		// The status length counts the FCS; the largest frame with it is 2352 bytes.
		.rx_bounds = {rx_len_max(2352, 2348)}};
}
// Version 2 with radio 3, the AR5211 with radio 1 (b only: its EEPROM's g is not taken)
// and the AR5210 (5 GHz only, radio 0).
const nic_chip_kind ar5212_kinds[] = {
	ar5212_kind("ar5212", make_ar5212<2, 0x0013, 0x56>, "ath5212"),
	ar5212_kind("ar5211", make_ar5212<1, 0x0012, 0x17>, "ath5211"),
	ar5212_kind("ar5210", make_ar5212<0, 0x0007, 0x06>, "ath5210"),
};
INSTANTIATE_TEST_SUITE_P(ar5xxx, nic_conformance,
			 ::testing::Values(&ar5212_kinds[0], &ar5212_kinds[1], &ar5212_kinds[2]), nic_chip_kind_name);

// ---- identification -------------------------------------------------------------------

TEST_F(ar5k_test, radio_type_from_revisions) {
	const struct {
		unsigned version;
		uint32_t srev, phy;
		uint16_t nibble;
		int radio; // -1: ENOTSUP
	} cases[] = {
		{2, 0x56, 0x41, 0x10, 1},  {2, 0x56, 0x41, 0x30, 2},  {2, 0x56, 0x41, 0x45, 2},
		{2, 0x56, 0x41, 0x50, 3},  {2, 0x56, 0x41, 0x60, 4},  {2, 0x56, 0x41, 0x70, 5},
		{2, 0x56, 0x41, 0x80, 6},  {2, 0xe0, 0x41, 0xa0, 7},  {2, 0xf0, 0x41, 0xa0, 7},
		{2, 0x56, 0x41, 0xa0, 4},  {2, 0xe2, 0x41, 0x00, 7},  {2, 0x56, 0x70, 0x00, 7},
		{2, 0x59, 0x43, 0x00, 2},  {2, 0xb0, 0x41, 0x00, 5},  {2, 0x56, 0x61, 0x00, 4},
		{2, 0xa0, 0x41, 0x00, 4},  {2, 0x70, 0x41, 0x00, 3},  {2, 0x56, 0x45, 0x00, 3},
		{2, 0x56, 0x41, 0x00, -1}, {2, 0x56, 0x41, 0x90, -1}, {1, 0x40, 0x41, 0x00, 1},
		{2, 0xc5, 0x41, 0x50, -1}, {2, 0xdf, 0x41, 0x50, -1},
	};
	for (const auto& c : cases) {
		make(c.version);
		model->srev = c.srev, model->phy_rev = c.phy, model->radio5 = model->radio2 = uint16_t(c.nibble | 6);
		ath5212_hw* hw = nullptr;
		int rc = attach(&hw, c.version);
		if (c.radio < 0) {
			EXPECT_EQ(rc, AR5K_ENOTSUP) << std::hex << c.srev << " " << c.phy << " " << c.nibble;
			continue;
		}
		ASSERT_EQ(rc, 0) << std::hex << c.srev << " " << c.phy << " " << c.nibble;
		EXPECT_EQ(hw->radio, unsigned(c.radio)) << std::hex << c.srev << " " << c.phy << " " << c.nibble;
		ath5212_hw_detach(hw);
	}
	ath5212_hw* hw = nullptr;
	EXPECT_EQ(attach(&hw, 3), AR5K_ENOTSUP);
}

TEST_F(ar5k_test, self_test_and_pcie_words) {
	ath5212_hw* hw = nullptr;
	model->stuck_bits_9820 = 0x00010000;
	EXPECT_EQ(attach(&hw, 2), AR5K_EAGAIN);
	make(2);
	model->fn.add_capability(0x10, 0x3c);
	model->radio5 = 0x56;
	ASSERT_EQ(attach(&hw, 2), 0);
	std::vector<uint32_t> serdes;
	for (auto& w : model->writes)
		if (w.first == 0x4080)
			serdes.push_back(w.second);
	EXPECT_EQ(serdes.size(), 9u);
	EXPECT_EQ(serdes.front(), 0x9248fc00u);
	EXPECT_EQ(serdes.back(), 0x000e3007u);
	// The self-test gave the station register back.
	EXPECT_EQ(hw->modes, AR5K_MODE_BIT_B | AR5K_MODE_BIT_G);
	EXPECT_EQ(ath5212_hw_get_capability(hw, 13, 0, nullptr), 0);
	EXPECT_EQ(ath5212_hw_get_capability(hw, 10, 0, nullptr), AR5K_EINVAL);
	EXPECT_EQ(ath5212_hw_get_capability(hw, 17, 0, nullptr), AR5K_EINVAL);
	ath5212_hw_detach(hw);
}

// ---- EEPROM -------------------------------------------------------------------------------

TEST_F(ar5k_test, eeprom_word_errors_and_blank_mac) {
	model->eeprom_fault[0xc1] = 1;
	ath5212_hw* hw = nullptr;
	EXPECT_EQ(attach(&hw, 2), AR5K_EIO);
	make(2).eeprom_fault[0xc2] = 2;
	EXPECT_EQ(attach(&hw, 2), AR5K_ETIMEDOUT);
	for (uint16_t fill : {uint16_t(0xffff), uint16_t(0)}) {
		make(2);
		for (unsigned w = 0x1d; w <= 0x1f; w++)
			model->eeprom[w] = fill;
		EXPECT_EQ(probe(), AR5K_EINVAL) << fill;
		EXPECT_EQ(pci->priv, nullptr);
	}
	// The version-0 access: read at 0x6000 + 4a, status and data elsewhere.
	make(0, 0x0007);
	model->eeprom[0xc2] = 1;
	model->eeprom[0xc1] = 0x2000;
	ASSERT_EQ(attach(&hw, 0), 0);
	uint8_t mac[6];
	ASSERT_EQ(ath5212_hw_read_mac(hw, mac), 0);
	EXPECT_EQ(memcmp(mac, ar5212_model::MAC, 6), 0);
	ath5212_hw_detach(hw);
}

TEST_F(ar5k_test, eeprom_3_2_against_3_3) {
	const struct {
		uint16_t version;
		uint16_t bin;
		unsigned mode;
		uint16_t freq;
	} cases[] = {{0x3002, 10, 0, 5200}, {0x3002, 62, 0, 5720},  {0x3002, 63, 0, 5725},   {0x3003, 80, 0, 5200},
		     {0x3002, 12, 1, 2412}, {0x3003, 112, 2, 2412}, {0x3003, 0xff, 0, 0xff}, {0x3002, 0xff, 1, 0xff}};
	for (const auto& c : cases) {
		ath5212_hw hw{};
		hw.ee.version = c.version;
		EXPECT_EQ(ath5212_ee_bin_to_freq(&hw, c.bin, c.mode), c.freq) << std::hex << c.version << " " << c.bin;
	}
	// The same 11a piers, packed seven bits each in 3.2 and a byte each in 3.3.
	for (uint16_t version : {uint16_t(0x3002), uint16_t(0x3003)}) {
		make(2);
		model->eeprom[0xc1] = version, model->eeprom[0xc2] = 1;
		uint32_t S = version >= 0x3003 ? 0x150 : 0x100;
		if (version >= 0x3003) {
			model->eeprom[S] = uint16_t(80 | 84 << 8); // 5200, 5220
			model->eeprom[S + 1] = 0;
		} else {
			msb_writer w;
			w.put(10, 7), w.put(12, 7), w.put(0, 7);
			for (unsigned i = 0; i < w.w.size(); i++)
				model->eeprom[S + i] = w.w[i];
		}
		ath5212_hw* hw = nullptr;
		ASSERT_EQ(attach(&hw, 2), 0) << version;
		ASSERT_EQ(hw->ee.pier_count[0], 2u) << version;
		EXPECT_EQ(hw->ee.piers[0][0].freq, 5200);
		EXPECT_EQ(hw->ee.piers[0][1].freq, 5220);
		EXPECT_EQ(hw->range_5ghz_min, 5005);
		ath5212_hw_detach(hw);
	}
}

// One image per calibration format: 11g piers of each layout read into curves.
TEST_F(ar5k_test, eeprom_calibration_formats) {
	const uint32_t B = 0x10d, n = 6; // the 11g mode block from 3.3 on
	// Format 0: 11 PCDAC points between minimum and maximum, powers doubled.
	{
		ath5212_hw* hw = nullptr;
		ASSERT_EQ(attach(&hw, 2), 0);
		EXPECT_EQ(hw->ee.cal_format, 0u);
		const ath5212_pier& p = hw->ee.piers[2][1];
		EXPECT_EQ(p.freq, 2412);
		EXPECT_EQ(hw->ee.pd_gains[2][0], 0u);
		EXPECT_EQ(p.curves[0].pd[0], 1);
		EXPECT_EQ(p.curves[0].pd[5], (50 * 1 + 50 * 63) / 100);
		EXPECT_EQ(p.curves[0].pd[10], 63);
		EXPECT_EQ(p.min_pwr, 20);
		EXPECT_EQ(p.max_pwr, 60);
		ath5212_hw_detach(hw);
	}
	// Format 1: two gains, bins from the mode block; three gains are refused.
	for (uint16_t mask : {uint16_t(0x3), uint16_t(0x7)}) {
		make(2);
		model->eeprom[0xc1] = 0x4003, model->eeprom[0xc2] = 4, model->eeprom[0xc4] = 0x4000;
		model->eeprom[B + n + 3] = uint16_t(mask << 1);
		model->eeprom[B + n + 6] = uint16_t(112 | 147 << 8); // 2412, 2447
		model->eeprom[B + n + 8] = 0xff;
		uint32_t at = 0x150;
		for (unsigned p = 0; p < 2; p++) {
			uint16_t* w = &model->eeprom[at + 5 * p];
			w[0] = uint16_t(10 | 20 << 8), w[1] = uint16_t(30 | 40 << 8);
			w[2] = uint16_t(5 | 6 << 5 | 7 << 10);
			w[3] = uint16_t(2 | 12 << 8), w[4] = uint16_t(22 | 3 << 8);
		}
		ath5212_hw* hw = nullptr;
		int rc = attach(&hw, 2);
		if (mask == 0x7) {
			EXPECT_EQ(rc, AR5K_EINVAL);
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(hw->ee.cal_format, 1u);
		ASSERT_EQ(hw->ee.pier_count[2], 2u);
		const ath5212_pier& p = hw->ee.piers[2][1];
		EXPECT_EQ(p.freq, 2447);
		const ath5212_pd_curve &c0 = p.curves[0], &c1 = p.curves[1];
		EXPECT_EQ(std::vector<int>(c0.pd, c0.pd + 4), (std::vector<int>{3, 8, 14, 21}));
		EXPECT_EQ(c0.pwr[3], 40);
		EXPECT_EQ(std::vector<int>(c1.pd, c1.pd + 3), (std::vector<int>{20, 35, 63}));
		EXPECT_EQ(c1.pwr[2], 22);
		EXPECT_EQ(p.max_pwr, 40);
		EXPECT_EQ(p.min_pwr, 2);
		ath5212_hw_detach(hw);
	}
	// Format 2: two gains highest first; a bin list of four stops at three piers.
	{
		make(2);
		model->eeprom[0xc1] = 0x5002, model->eeprom[0xc2] = 4, model->eeprom[0xc4] = 0x8000;
		model->eeprom[0xc8] = uint16_t(0x200 << 4);
		model->eeprom[B + n + 3] = uint16_t(0x5 << 1); // gains 0 and 2
		model->eeprom[0x200] = uint16_t(112 | 137 << 8), model->eeprom[0x201] = uint16_t(162 | 170 << 8);
		lsb_writer w;
		for (unsigned g = 0; g < 2; g++) {
			w.put(3 + g, 5), w.put(10 + g, 7);
			for (unsigned k = 1; k <= (g == 1 ? 4u : 3u); k++)
				w.put(k, 4), w.put(2 * k, 6);
		}
		for (unsigned p = 0; p < 4; p++)
			for (unsigned i = 0; i < 6; i++)
				model->eeprom[0x202 + 6 * p + i] = i < w.w.size() ? w.w[i] : 0;
		ath5212_hw* hw = nullptr;
		ASSERT_EQ(attach(&hw, 2), 0);
		EXPECT_EQ(hw->ee.cal_format, 2u);
		EXPECT_EQ(hw->ee.pier_count[2], 3u);
		EXPECT_EQ(hw->ee.pd_gains[2][0], 2u);
		EXPECT_EQ(hw->ee.pd_gains[2][1], 0u);
		const ath5212_pier& p = hw->ee.piers[2][2];
		EXPECT_EQ(p.freq, 2462);
		const ath5212_pd_curve &g0 = p.curves[2], &g1 = p.curves[0];
		EXPECT_EQ(g0.count, 4u);
		EXPECT_EQ(std::vector<int>(g0.pwr, g0.pwr + 4), (std::vector<int>{12, 14, 18, 24}));
		EXPECT_EQ(std::vector<int>(g0.pd, g0.pd + 4), (std::vector<int>{10, 12, 16, 22}));
		EXPECT_EQ(g1.count, 5u);
		EXPECT_EQ(g1.pwr[4], 16 + 2 * 10);
		EXPECT_EQ(g1.pd[4], 11 + 2 * 10);
		EXPECT_EQ(p.min_pwr, 12);
		EXPECT_EQ(p.max_pwr, 36);
		ath5212_hw_detach(hw);
	}
}

// ---- descriptors ----------------------------------------------------------------------

TEST_F(ar5k_test, descriptor_encodes) {
	ath5212_hw hw{};
	uint32_t d[8] = {};
	hw.version = 2;
	const ath5212_desc_ops& v2 = ath5212_desc_ops_4word;
	ASSERT_EQ(v2.setup_tx(&hw, d, 100, 24, 0, 70, 0x1b, 4, -1, 0, 0x11, 0, 0), 0);
	EXPECT_EQ(d[2], 104u | 63u << 16 | 1u << 24 | 1u << 29);
	EXPECT_EQ(d[3], 100u);
	EXPECT_EQ(d[4], 8u << 16);
	EXPECT_EQ(d[5], 0x1bu);
	ASSERT_EQ(v2.setup_tx(&hw, d, 100, 24, 0, 10, 0x0b, 4, -1, 0, 0x19, 0x1a, 314), 0);
	EXPECT_EQ(d[2] >> 31, 1u);
	EXPECT_EQ(d[4], 8u << 16 | 314u);
	EXPECT_EQ(d[5], 0x0bu | 0x1au << 20);
	EXPECT_EQ(v2.setup_tx(&hw, d, 100, 24, 0, 10, 0x0b, 4, -1, 0, 0x0c, 0, 0), AR5K_EINVAL);
	EXPECT_EQ(v2.setup_tx(&hw, d, 100, 24, 0, 10, 0, 4, -1, 0, 0, 0, 0), AR5K_EINVAL);
	EXPECT_EQ(v2.setup_tx(&hw, d, 100, 24, 0, 10, 0x0b, 0, -1, 0, 0, 0, 0), AR5K_EINVAL);
	EXPECT_EQ(v2.setup_tx(&hw, d, 4092, 24, 0, 10, 0x0b, 4, -1, 0, 0, 0, 0), AR5K_EINVAL);
	// Version 0 keeps a real duration: it sits in bits 19-31 of the second word.
	hw.version = 0;
	const ath5212_desc_ops& v0 = ath5212_desc_ops_2word;
	ASSERT_EQ(v0.setup_tx(&hw, d, 100, 24, 0, 0, 0xb, 4, -1, 0, 0x04, 0, 314), 0);
	EXPECT_EQ(d[3], 100u | 314u << 19);
	EXPECT_EQ(d[2], 104u | 24u << 12 | 0xbu << 18 | 1u << 22);
	EXPECT_EQ(v0.setup_tx(&hw, d, 100, 64, 0, 0, 0xb, 4, -1, 0, 0, 0, 0), AR5K_EINVAL);
	EXPECT_EQ(ath5212_desc_ops_2word.setup_rx(&hw, d, 0x1000, 0), AR5K_EINVAL);
	// Receive status: a frame received without error is status 0 whatever else is set.
	ath5212_rx_status rs{};
	uint32_t r[8] = {0, 0, 0, 0, 60u | 0x0bu << 15 | 0xd8u << 20, 0};
	EXPECT_EQ(ath5212_desc_ops_4word.rx_status(&hw, r, &rs), AR5K_EINPROGRESS);
	r[5] = 1 | 2 | 0x3c;
	ASSERT_EQ(ath5212_desc_ops_4word.rx_status(&hw, r, &rs), 0);
	EXPECT_EQ(rs.status, 0u);
	EXPECT_EQ(rs.data_len, 60u);
	EXPECT_EQ(rs.rate, 0x0bu);
	EXPECT_EQ(rs.rssi, -40);
	r[5] = 1 | 4 | 0x10 | 0x2a00;
	ASSERT_EQ(ath5212_desc_ops_4word.rx_status(&hw, r, &rs), 0);
	EXPECT_EQ(rs.status, AR5K_RXERR_CRC | AR5K_RXERR_PHY);
	EXPECT_EQ(rs.phyerr, 0x2au);
	ath5212_tx_status ts{};
	uint32_t t[8] = {};
	t[6] = 0x12340000 | 3 << 8 | 2 << 4 | 0x4, t[7] = 1 | 7 << 1 | 1u << 24;
	ASSERT_EQ(ath5212_desc_ops_4word.tx_status(&hw, t, &ts), 0);
	EXPECT_EQ(ts.status, 4u);
	EXPECT_EQ(ts.retry, 3u);
	EXPECT_EQ(ts.seq, 7u);
	EXPECT_EQ(ts.antenna, 2u);
}

TEST_F(ar5k_test, trigger_level_and_gpio) {
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	const struct {
		uint32_t level;
		bool up;
		uint32_t after;
		int rc;
	} cases[] = {
		{37, true, 37, 0}, {1, false, 1, AR5K_EIO}, {5, true, 21, 0}, {10, false, 9, 0}, {63, true, 50, 0}};
	for (const auto& c : cases) {
		model->regs[0x0030] = c.level << 4;
		EXPECT_EQ(ath5212_hw_update_tx_triglevel(hw, c.up), c.rc);
		EXPECT_EQ((model->reg(0x0030) >> 4) & 0x3f, c.after) << c.level;
	}
	EXPECT_EQ(ath5212_hw_gpio_output(hw, 6), AR5K_EINVAL);
	EXPECT_EQ(ath5212_hw_gpio_get(hw, 6), 0xffffffffu);
	model->regs[0x401c] = 0x3f;
	EXPECT_EQ(ath5212_hw_gpio_get(hw, 4), 0u);
	EXPECT_EQ(ath5212_hw_gpio_get(hw, 5), 1u);
	ath5212_hw_detach(hw);
}

// ---- PHY and RF ---------------------------------------------------------------------------

uint32_t r1_a(uint32_t d) { return ((ath5212_bitswap(d, 8) << 5) & 0x1fe0) | 0x10; }
uint32_t r1_b(uint32_t m) { return ((ath5212_bitswap(m - 24, 8) << 2) & 0x3fc) | 0x403; }

TEST_F(ar5k_test, synthesiser_codes) {
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	hw->range_5ghz_min = 5005, hw->range_5ghz_max = 6100;
	EXPECT_EQ(ath5212_bitswap(6, 3), 3u);
	const struct {
		unsigned radio;
		uint16_t freq, hw_value;
		int rc;
		uint32_t r989c, r98d;
	} cases[] = {
		// radio 1 on 2484: m = 124, divider 0x44
		{1, 2484, 0xa0, 0, (r1_a(0x44) << 8 & 0xffff) | (r1_b(124) & 0xff),
		 (r1_b(124) >> 8) | (r1_a(0x44) & 0xff00)},
		{3, 5180, 0x140, 0, ((ath5212_bitswap(19 << 2, 8) << 4 | 3 << 2) & 0xff) | 1,
		 (((ath5212_bitswap(19 << 2, 8) << 4) >> 8) & 0x7f) | 0x10},
		{3, 5170, 0x140, 0, ((ath5212_bitswap(37 << 1, 8) << 4 | 1 << 2) & 0xff) | 1,
		 (((ath5212_bitswap(37 << 1, 8) << 4) >> 8) & 0x7f) | 0x10},
		{3, 5165, 0x140, 0, ((ath5212_bitswap(73, 8) << 4 | 2 << 2) & 0xff) | 1,
		 (((ath5212_bitswap(73, 8) << 4) >> 8) & 0x7f) | 0x10},
		{3, 5163, 0x140, AR5K_EINVAL, 0, 0},
		{3, 2412, 0xc0, 0, ((ath5212_bitswap(((2412 - 2192) / 5) << 2, 8) << 4) & 0xff) | 1,
		 (((ath5212_bitswap(44 << 2, 8) << 4) >> 8) & 0x7f) | 0x10},
		{3, 5000, 0x140, AR5K_EINVAL, 0, 0}, // outside the 5 GHz range
	};
	for (const auto& c : cases) {
		hw->radio = c.radio;
		model->regs.erase(0x989c), model->regs.erase(0x98d0), model->regs.erase(0x98d8);
		model->regs[0xa204] = 0;
		EXPECT_EQ(ath5212_hw_channel(hw, c.freq, c.hw_value), c.rc) << c.freq;
		if (c.rc)
			continue;
		EXPECT_EQ(model->reg(0x989c), c.r989c) << c.freq;
		EXPECT_EQ(model->reg(c.radio == 1 ? 0x98d0 : 0x98d8), c.r98d) << c.freq;
		EXPECT_EQ(model->reg(0xa204), c.freq == 2484 ? 0x10u : 0u) << c.freq;
		if (c.radio != 1) {
			EXPECT_EQ(model->freq, c.freq);
		}
	}
	ath5212_hw_detach(hw);
}

// A negative I correction stays negative; the key reset leaves the baseband alone.
TEST_F(ar5k_test, calibration_sign_and_key_companions) {
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	hw->calib = 1;
	const struct {
		int32_t c, i, q;
		uint32_t field;
	} cases[] = {
		// I and Q of 1024 make both divisors 8.
		{24, 1024, 1024, uint32_t(-3) & 0x3f},
		{-320, 1024, 1024, 31},
		{320, 1024, 1024, uint32_t(-32) & 0x3f},
	};
	for (const auto& c : cases) {
		model->regs[0x9920] = 0;
		model->regs[0x9c18] = uint32_t(c.c), model->regs[0x9c10] = uint32_t(c.i),
		model->regs[0x9c14] = uint32_t(c.q);
		ASSERT_EQ(ath5212_hw_phy_calibrate(hw, 2412, 0xc0), 0);
		EXPECT_EQ((model->reg(0x9920) >> 5) & 0x3f, c.field) << c.c;
	}
	// A TKIP entry clears its MIC companion 64 entries on, and no other entry.
	auto word = [&](unsigned i, unsigned w) -> uint32_t& { return model->regs[0x8800 + 32 * i + 4 * w]; };
	for (unsigned i : {6u, 38u, 69u, 70u, 71u})
		for (unsigned w = 0; w < 8; w++)
			word(i, w) = 0xa5a5a5a5;
	word(6, 5) = 4;
	ath5212_hw_reset_key(hw, 6);
	for (unsigned w = 0; w < 8; w++) {
		EXPECT_EQ(word(6, w), w == 5 ? 7u : 0u) << w;
		EXPECT_EQ(word(70, w), w == 5 ? 7u : w < 4 ? 0u : 0xa5a5a5a5u) << w;
		for (unsigned other : {38u, 69u, 71u})
			EXPECT_EQ(word(other, w), 0xa5a5a5a5u) << other << " " << w;
	}
	for (unsigned i = 0; i < 128; i++)
		model->regs[0x8800 + 32 * i + 20] = 4;
	model->writes.clear();
	for (unsigned i = 0; i < 128; i++)
		ath5212_hw_reset_key(hw, i);
	for (auto& w : model->writes)
		EXPECT_LT(w.first, 0x9800u) << std::hex << w.first;
	EXPECT_EQ(model->reg(0x8800 + 32 * 70 + 20), 7u);
	ath5212_hw_detach(hw);
}

TEST_F(ar5k_test, rf_buffer_fields) {
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	uint32_t buf[8] = {};
	hw->rfb = buf, hw->rfb_words = 8;
	hw->rfb_bank_start[6] = 2;
	const ath5212_rf_field f[] = {{6, 1, 12, 5, 1}, {6, 2, 3, 300, 0}, {6, 3, 3, 60, 4}};
	EXPECT_EQ(ath5212_hw_rfb_op(hw, f, 3, 0xabc, 1, true), 1u);
	EXPECT_EQ(ath5212_hw_rfb_op(hw, f, 3, 0, 1, false), 0xabcu);
	// Bits 4-7 of column 1 in word 2, then all of word 3 is not touched past 12 bits.
	EXPECT_EQ(buf[2] & ~0xf000u, 0u);
	EXPECT_EQ(buf[4], 0u);
	EXPECT_EQ(ath5212_hw_rfb_op(hw, f, 3, 5, 2, true), 0u); // past the buffer
	EXPECT_EQ(ath5212_hw_rfb_op(hw, f, 3, 5, 3, true), 0u); // column 4
	EXPECT_EQ(ath5212_hw_rfb_op(hw, f, 3, 5, 9, true), 0u); // no such field
	hw->rfb = nullptr;
	ath5212_hw_detach(hw);
}

// The PDADC fill takes its point count from the EEPROM; a curve of one power is kept
// to the table, and the whole table is written in range.
TEST_F(ar5k_test, pdadc_fill_with_degenerate_curves) {
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	hw->radio = 3;
	for (int16_t top : {int16_t(20), int16_t(400)}) {
		for (ath5212_pier& p : hw->ee.piers[2]) {
			if (!p.curves)
				continue;
			p.curves[0].pwr[10] = top;
		}
		ASSERT_EQ(ath5212_hw_txpower(hw, 2412, 0xc0, 2, 25), 0);
		for (unsigned k = 0; k < 32; k++) {
			uint32_t v = model->reg(0xa280 + 4 * k);
			for (unsigned b = 0; b < 4; b++)
				EXPECT_LE((v >> (8 * b)) & 0xff, 255u);
		}
	}
	EXPECT_EQ(ath5212_hw_txpower(hw, 2412, 0xc0, 2, 64), AR5K_EINVAL);
	ath5212_hw_detach(hw);
}

// The conformance limit comes from the nearest band edge at or above the channel, not
// from the band's top edge; a channel above every edge is not limited.
TEST_F(ar5k_test, ctl_limit_from_the_nearest_edge) {
	model->eeprom[0xc5] = 0x100; // target powers at 0x100, edges at 0x11a
	msb_writer t;
	t.put(112, 8);
	for (unsigned k = 0; k < 4; k++)
		t.put(63, 6);
	model->eeprom[0x114] = t.w[0], model->eeprom[0x115] = t.w[1];
	model->eeprom[0x116] = 0xff00;
	model->eeprom[0x128] = 0xf200;
	uint16_t* e = &model->eeprom[0x11a];
	e[0] = uint16_t(112 << 8 | 142), e[1] = uint16_t(172 << 8 | 0xff), e[2] = e[3] = 0xffff;
	e[4] = uint16_t(5 << 8 | 9), e[5] = uint16_t(12 << 8);
	ath5212_hw* hw = nullptr;
	ASSERT_EQ(attach(&hw, 2), 0);
	hw->radio = 3;
	const struct {
		uint16_t freq;
		uint32_t rate0;
	} cases[] = {{2412, 10}, {2440, 18}, {2472, 24}, {2484, 25}};
	for (const auto& c : cases) {
		ASSERT_EQ(ath5212_hw_txpower(hw, c.freq, 0xc0, 2, 25), 0);
		EXPECT_EQ(model->reg(0x9934) & 0x3f, c.rate0) << c.freq;
	}
	ath5212_hw_detach(hw);
}

// ---- the 802.11 path ----------------------------------------------------------------------

TEST_F(ar5k_test, open_refuses_without_initial_values) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(dev->hw->nr_rates[0], 12u);
	EXPECT_EQ(dev->hw->channels[0].hw_value, 0xc0);
	EXPECT_EQ(dev->hw->channels[13].center_freq, 2484);
	EXPECT_EQ(dev->hw->channels[14].center_freq, 2512);
	EXPECT_EQ(dev->hw->nr_channels, 26u);
	EXPECT_EQ(memcmp(dev->hw->hwaddr, ar5212_model::MAC, 6), 0);
	EXPECT_EQ(netdev_open(dev->netdev), AR5K_ENOTSUP_INITVALS);
	// The radio was never brought up.
	EXPECT_FALSE(model->wrote(0x981c) && model->reg(0x981c) == 1);
}

TEST_F(ar5k_test, b_only_card_lists_four_rates) {
	model->eeprom[0xc2] = 2;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(dev->hw->nr_rates[0], 4u);
	EXPECT_EQ(dev->hw->channels[0].hw_value, 0xa0);
	EXPECT_EQ(dev->hw->bands, NET80211_BAND_BIT_2GHZ);
}

// Register 0x9834 takes the mode's two byte fields of W(n+1), each in both bytes of its
// half: b channels read the 11b block, g channels the 11g one.
TEST_F(ar5k_test, eeprom_fields_fill_both_bytes_of_their_half) {
	const struct {
		uint16_t header, word; // W(n+1) of the mode block the channel reads
	} cases[] = {{6, 0x10d + 6 + 1}, {2, 0xf2 + 6 + 1}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.header);
		make(2);
		model->eeprom[0xc2] = c.header;
		model->eeprom[c.word] = 0x3c5a;
		use_model_tables();
		ASSERT_EQ(probe(), 0);
		dev->state |= NET80211_NO_ASSOC;
		ASSERT_EQ(netdev_open(dev->netdev), 0);
		EXPECT_EQ(model->reg(0x9834), 0x3c3c5a5au);
		remove();
	}
}

struct ar5k_open : ar5k_test {
	void SetUp() override {
		ar5k_test::SetUp();
		use_model_tables();
		ASSERT_EQ(probe(), 0);
		ASSERT_EQ(netdev_open(dev->netdev), 0);
		// The 802.11 layer takes the network's rates when it associates.
		for (unsigned i = 0; i < dev->hw->nr_rates[0]; i++)
			dev->rates[i] = dev->hw->rates[0][i];
		dev->nr_rates = uint8_t(dev->hw->nr_rates[0]);
		dev->rate = 0;
		ASSERT_EQ(dev->op->config(dev, NET80211_CFG_RATE), 0);
	}
	std::vector<uint8_t> data_frame(size_t len, uint8_t fill) {
		std::vector<uint8_t> f(len, fill);
		f[0] = 0x08, f[1] = 0x02; // data, from the distribution system
		memcpy(&f[4], ar5212_model::MAC, 6);
		return f;
	}
};

TEST_F(ar5k_open, open_writes_tables_and_tunes) {
	// The common table's PCU rows are kept on the reset's channel change.
	EXPECT_TRUE(model->wrote(0xc000));
	EXPECT_FALSE(model->wrote(0x8300 + 4 * 7));
	EXPECT_EQ(model->reg(0xb000), 0xa3u); // mode index 3 for a g channel
	EXPECT_EQ(model->reg(0x9a00), 0x200u);
	EXPECT_EQ(model->freq, 2412);
	EXPECT_TRUE(model->rx_enabled);
	EXPECT_EQ(model->reg(0x803c), 0x17u);
	uint8_t sta[6];
	uint32_t id0 = model->reg(0x8000), id1 = model->reg(0x8004);
	memcpy(sta, &id0, 4), sta[4] = uint8_t(id1), sta[5] = uint8_t(id1 >> 8);
	EXPECT_EQ(memcmp(sta, ar5212_model::MAC, 6), 0);
	// A channel change reprograms the synthesiser.
	dev->channel = 5;
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_CHANNEL), 0);
	EXPECT_EQ(model->freq, 2437);
	EXPECT_EQ(model->channel(), 6u);
	// The layer rewrites its list in place (as a Country element does): the entry in use
	// now holds another channel, and the radio follows it.
	dev->channels[5] = dev->channels[0];
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_CHANNEL), 0);
	EXPECT_EQ(model->freq, 2412);
}

TEST_F(ar5k_open, frame_each_way) {
	auto f = data_frame(100, 0x5a);
	io_buffer* iob = alloc_iob(f.size());
	memcpy(iob_put(iob, f.size()), f.data(), f.size());
	dev->rate = 6; // 12 Mbit/s
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_RATE), 0);
	ASSERT_EQ(netdev_tx(dev->netdev, iob), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], f);
	EXPECT_EQ(model->sent_rates[0], 120);
	netdev_poll(dev->netdev);
	// A received frame reaches the stack; a length beyond the buffer does not.
	uint32_t before = dev->netdev->rx_stats.bad;
	ASSERT_TRUE(model->inject_rx(f, -40, 0x0b, 3000));
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->rx_stats.bad, before + 1);
	ASSERT_TRUE(model->inject_rx(f, -40, 0x0b));
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->last_signal, -40);
	// Frames keep flowing once the ring has gone round more than once.
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_TRUE(model->inject_rx(f, -50, 0x1f)) << i;
		netdev_poll(dev->netdev);
	}
}

TEST_F(ar5k_open, full_ring_and_failed_start) {
	model->tx_held = true;
	for (unsigned i = 0; i < 17; i++) {
		io_buffer* iob = alloc_iob(64);
		memset(iob_put(iob, 64), int(i), 64);
		EXPECT_EQ(netdev_tx(dev->netdev, iob), i < 16 ? 0 : AR5K_ENOBUFS) << i;
	}
	EXPECT_TRUE(model->sent.empty());
	model->tx_held = false;
	model->tx_running = true;
	model->walk_tx();
	EXPECT_EQ(model->sent.size(), 16u);
	netdev_poll(dev->netdev);
	// A queue that refuses to start hands the frame back with the error.
	model->regs[0x0880] = 1;
	io_buffer* iob = alloc_iob(64);
	iob_put(iob, 64);
	EXPECT_EQ(netdev_tx(dev->netdev, iob), AR5K_EIO);
	model->regs[0x0880] = 0;
	iob = alloc_iob(64);
	memset(iob_put(iob, 64), 0x77, 64);
	EXPECT_EQ(netdev_tx(dev->netdev, iob), 0);
	EXPECT_EQ(model->sent.size(), 17u);
	EXPECT_EQ(model->sent.back(), std::vector<uint8_t>(64, 0x77));
	netdev_poll(dev->netdev);
}

// A frame completes when the chip has written its status, not when an interrupt of the
// frame before it comes round.
TEST_F(ar5k_open, a_frame_completes_only_once_sent) {
	auto f = data_frame(64, 0x11);
	auto send = [&] {
		io_buffer* iob = alloc_iob(f.size());
		memcpy(iob_put(iob, f.size()), f.data(), f.size());
		ASSERT_EQ(netdev_tx(dev->netdev, iob), 0);
	};
	send();
	ASSERT_EQ(model->sent.size(), 1u);
	model->tx_held = true;
	send();
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
	EXPECT_EQ(nic_tx_queued(dev->netdev), 1u);
	model->hold_tx(false);
	ASSERT_EQ(model->sent.size(), 2u);
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 2u);
	EXPECT_EQ(nic_tx_queued(dev->netdev), 0u);
}

// ---- the AR5210 and AR5211 beside the AR5212 ---------------------------------------------

struct chip_version {
	unsigned version;
	uint16_t device, radio;
};
constexpr chip_version AR5210{0, 0x0007, 0x06}, AR5211{1, 0x0012, 0x17}, AR5212{2, 0x0013, 0x56};
// A data queue with the default timing, for the hardware layer alone.
constexpr ath5212_txq_info data_queue = {.type = AR5K_TXQ_DATA,
					 .subtype = 1,
					 .flags = 0,
					 .aifs = 0,
					 .cw_min = 0,
					 .cw_max = 0,
					 .cbr_period = 0,
					 .cbr_overflow = 0,
					 .burst_time = 0,
					 .ready_time = 0};

// What a reset leaves in the registers each version has of its own: the reset bits,
// the mode and clock of the wake-up, the interrupt mask, the queue's timing (the
// AR5210's in its PCU, the others' in QCU/DCU 0), and the registers one family lacks.
TEST_F(ar5k_test, reset_writes_each_versions_own_registers) {
	struct reg_value {
		uint32_t reg, value;
	};
	const struct {
		chip_version chip;
		std::vector<reg_value> last; // the last value written
		std::vector<uint32_t> never;
	} cases[] = {
		{AR5210,
		 {{0x0020, 0x807804b5}, // the fatal bit widened to the AR5210's four
		  {0x8010, 0x400},
		  {0x8020, 0x7d8fa7},
		  {0x8044, 0x04d70398},
		  {0x9804, 0x6f001020},
		  {0x801c, 7u << 20 | 0x82000 | 0xaa}, // CW-min 15 shifted down once, ten retries
		  {0x8018, 0x781},
		  {0x9800, 7}},
		 {0x00a0, 0x00ac, 0x0840, 0x987c, 0xa200, 0x0080, 0x1040, 0x1080, 0x8108, 0x4080}},
		{AR5211,
		 {{0x987c, 0x19}, // 2.4 GHz on the AR5211, radio 1
		  {0xa200, 0x3},  // CCK
		  {0x00a0, 0x800804b5},
		  {0x1080, 0x820aa},
		  {0x1040, 1u << 20 | 511u << 10 | 15}, // CW-min 31 on 2.4 GHz
		  {0x1000, 1},
		  {0x0080, 0xffffffff},
		  {0x8018, 0x781}},
		 {0x0020, 0x8010, 0x801c, 0x8108, 0x8064}},
		{AR5212,
		 {{0x987c, 0xeb}, // 2.4 GHz, radio 3
		  {0xa200, 0xe},  // OFDM
		  {0x00a0, 0x800804b5},
		  {0x1080, 0x820aa},
		  {0x1040, 1u << 20 | 511u << 10 | 15},
		  {0x1000, 1},
		  {0x0080, 0xffffffff},
		  {0x8108, 0x52}},
		 {0x0020, 0x8010, 0x801c, 0x8064}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.chip.version);
		open_version(c.chip.version, c.chip.device, c.chip.radio);
		auto resets = writes_to(0x4000);
		ASSERT_FALSE(resets.empty());
		// All five reset bits on the AR5210; the others add the PCI one off PCI Express.
		EXPECT_EQ(resets.front(), c.chip.version == 0 ? 0x1fu : 0x13u);
		for (const reg_value& rv : c.last) {
			auto w = writes_to(rv.reg);
			ASSERT_FALSE(w.empty()) << std::hex << rv.reg;
			EXPECT_EQ(w.back(), rv.value) << std::hex << rv.reg;
		}
		for (uint32_t r : c.never)
			EXPECT_FALSE(model->wrote(r)) << std::hex << r;
		auto phy = writes_to(0x981c);
		ASSERT_GE(phy.size(), 2u);
		// The AR5210 settles its PHY (2) before activating it (1).
		if (c.chip.version == 0) {
			EXPECT_EQ(phy[phy.size() - 2], 2u);
		}
		EXPECT_EQ(phy.back(), 1u);
		if (c.chip.version != 0) {
			EXPECT_EQ(model->reg(0x0030) & 7, 5u);
			EXPECT_EQ(model->reg(0x0034) & 7, 5u);
			EXPECT_EQ(model->reg(0x0030) & 8, c.chip.version == 1 ? 8u : 0u); // radio 1 in mode b
		}
		// Turbo g is refused on the AR5211 alone, 0xb0 on both; the AR5210 has no modes.
		if (c.chip.version != 0) {
			// Each in a slot of its own: the driver compares with the entry it is on.
			for (uint8_t slot : {uint8_t(1), uint8_t(2)}) {
				uint16_t flags = slot == 1 ? 0xd0 : 0xb0;
				dev->channels[slot] = dev->channels[0];
				dev->channels[slot].hw_value = flags;
				dev->channel = slot;
				int want = flags == 0xb0 || c.chip.version == 1 ? AR5K_EINVAL : 0;
				EXPECT_EQ(dev->op->config(dev, NET80211_CFG_CHANNEL), want) << std::hex << flags;
			}
		}
		remove();
	}
}

// A frame each way through the two-word descriptors: the control words as the chip read
// them, the rate it sent at, the status it wrote back, and a received frame with its signal.
TEST_F(ar5k_test, two_word_descriptors_carry_a_frame_each_way) {
	const struct {
		chip_version chip;
		unsigned rate_index;
		uint16_t rate;
		uint32_t code;
		uint32_t w2; // beyond the length, the flags and the rate code
	} cases[] = {
		{AR5210, 2, 120, 0x0a, 24u << 12}, // 12 Mbit/s on 5 GHz; the header length at bit 12
		{AR5211, 3, 110, 0x18, 0},         // 11 Mbit/s in mode b, antenna 0
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.chip.version);
		open_version(c.chip.version, c.chip.device, c.chip.radio);
		unsigned band = dev->channels[0].band;
		memcpy(dev->rates, dev->hw->rates[band], sizeof(dev->rates));
		dev->nr_rates = uint8_t(dev->hw->nr_rates[band]);
		dev->rate = uint8_t(c.rate_index);
		ASSERT_EQ(dev->rates[c.rate_index], c.rate);
		ASSERT_EQ(dev->op->config(dev, NET80211_CFG_RATE), 0);
		std::vector<uint8_t> f(100, 0x5a);
		f[0] = 0x08, f[1] = 0x01;
		io_buffer* iob = alloc_iob(f.size());
		memcpy(iob_put(iob, f.size()), f.data(), f.size());
		ASSERT_EQ(netdev_tx(dev->netdev, iob), 0);
		ASSERT_EQ(model->sent.size(), 1u);
		EXPECT_EQ(model->sent[0], f);
		EXPECT_EQ(model->sent_rates[0], c.rate);
		// Frame length with its FCS, clear-destination-mask and interrupt request.
		EXPECT_EQ(model->sent_ctl[0].first, 104u | (c.code & 0xf) << 18 | 1u << 24 | 1u << 29 | c.w2);
		EXPECT_EQ(model->sent_ctl[0].second, 100u);
		netdev_poll(dev->netdev);
		EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
		EXPECT_TRUE(list_empty(&dev->netdev->tx_queue));

		dev->state |= NET80211_ASSOCIATED;
		f[1] = 0x02, f[22] = 0x20;
		ASSERT_TRUE(model->inject_rx(f, -40, uint8_t(c.code)));
		netdev_poll(dev->netdev);
		std::vector<bytes> got = nic_received(dev->netdev);
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], f); // the FCS the chip added is gone
		EXPECT_EQ(dev->last_signal, -40);
		dev->state &= ~NET80211_ASSOCIATED;
		remove();
	}
}

// What each receive error does to a frame, through both status layouts: a PHY error is
// counted, a CRC error and the others go quietly, a decryption error without a key is
// the layer's to judge.
TEST_F(ar5k_test, receive_errors_by_status_layout) {
	enum outcome { DELIVERED, COUNTED, QUIET };
	using e = ar5212_model::rx_error;
	const struct {
		chip_version chip;
		unsigned errors;
		outcome want;
	} cases[] = {
		{AR5212, 0, DELIVERED},
		{AR5212, e::CRC, QUIET},
		{AR5212, e::PHY, COUNTED},
		{AR5212, e::CRC | e::PHY, COUNTED},
		{AR5212, e::DECRYPT, DELIVERED},
		{AR5212, e::MIC, QUIET},
		{AR5212, e::DECRYPT | e::MIC, QUIET},
		{AR5211, 0, DELIVERED},
		{AR5211, e::CRC, QUIET},
		{AR5211, e::PHY, COUNTED},
		{AR5211, e::FIFO, QUIET},
		{AR5211, e::DECRYPT, DELIVERED},
	};
	const chip_version* open_chip = nullptr;
	uint16_t seq = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(testing::Message() << c.chip.version << " " << c.errors);
		if (open_chip != &c.chip) {
			remove();
			open_version(c.chip.version, c.chip.device, c.chip.radio);
			unsigned band = dev->channels[0].band;
			memcpy(dev->rates, dev->hw->rates[band], sizeof(dev->rates));
			dev->nr_rates = uint8_t(dev->hw->nr_rates[band]);
			dev->state |= NET80211_ASSOCIATED;
			open_chip = &c.chip;
		}
		std::vector<uint8_t> f(80, 0x5a);
		f[0] = 0x08, f[1] = 0x02;
		memcpy(&f[4], ar5212_model::MAC, 6);
		seq = uint16_t(seq + 0x10);
		f[22] = uint8_t(seq), f[23] = uint8_t(seq >> 8);
		unsigned bad = dev->netdev->rx_stats.bad, eio = nic_error_count(dev->netdev->rx_stats, AR5K_EIO);
		ASSERT_TRUE(model->inject_rx(f, -40, 0x1b, -1, c.errors));
		netdev_poll(dev->netdev);
		EXPECT_EQ(nic_received(dev->netdev).size(), c.want == DELIVERED ? 1u : 0u);
		EXPECT_EQ(dev->netdev->rx_stats.bad, bad + (c.want == COUNTED ? 1 : 0));
		EXPECT_EQ(nic_error_count(dev->netdev->rx_stats, AR5K_EIO), eio + (c.want == COUNTED ? 1 : 0));
	}
	dev->state &= ~NET80211_ASSOCIATED;
}

// The receive stop waits for the receiver; the transmit stop is one bit on the AR5210
// and a bounded wait on the queue elsewhere, with a quiet window for MAC versions past 6.
TEST_F(ar5k_test, dma_stops_by_version) {
	const struct {
		chip_version chip;
		uint32_t srev;
		bool stuck;
		int rc;
		bool quiet_window;
	} cases[] = {
		{AR5210, 0x56, false, 0, false},         {AR5210, 0x56, true, 0, false},
		{AR5211, 0x56, false, 0, false},         {AR5211, 0x56, true, AR5K_EBUSY, false},
		{AR5212, 0x56, true, AR5K_EBUSY, false}, {AR5212, 0x78, false, 0, false},
		{AR5212, 0x78, true, AR5K_EBUSY, true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.chip.version * 1000 + c.srev + (c.stuck ? 100 : 0));
		make(c.chip.version, c.chip.device);
		model->srev = c.srev;
		model->radio5 = model->radio2 = c.chip.radio;
		ath5212_hw* hw = nullptr;
		ASSERT_EQ(attach(&hw, c.chip.version), 0);
		ASSERT_EQ(ath5212_hw_setup_txq(hw, AR5K_TXQ_DATA, &data_queue), 0);
		ath5212_hw_start_rx(hw);
		model->rx_stuck = c.stuck;
		EXPECT_EQ(ath5212_hw_stop_rx_dma(hw), c.stuck ? AR5K_EBUSY : 0);
		EXPECT_EQ(writes_to(0x0008).back(), 0x20u);

		model->writes.clear();
		model->tx_running = true; // frames in flight
		model->tx_stuck = c.stuck;
		EXPECT_EQ(ath5212_hw_stop_tx_dma(hw, 0), c.rc);
		if (c.chip.version == 0) {
			EXPECT_TRUE(writes_to(0x0008).back() & 8);
			EXPECT_FALSE(model->wrote(0x0880));
		} else {
			EXPECT_EQ(writes_to(0x0880), (std::vector<uint32_t>{1, 0}));
		}
		EXPECT_FALSE(model->tx_running);
		EXPECT_EQ(model->wrote(0x8100), c.quiet_window);
		if (c.quiet_window) {
			EXPECT_EQ(writes_to(0x8100).back(), 0x000a0064u);
			EXPECT_EQ(model->reg(0x8048) & 0x40000, 0u);
		}
		model->tx_stuck = model->rx_stuck = false;
		ath5212_hw_detach(hw);
	}
}

// Where each version keeps its transmit descriptor pointer, its queue start, its
// interrupt status and mask and its trigger level.
TEST_F(ar5k_test, dma_and_interrupt_registers_by_version) {
	const struct {
		chip_version chip;
		uint32_t txdp, isr_reg, imr_reg, imr_value, trig_reg;
		uint32_t fatal; // a status bit that reads as fatal
	} cases[] = {
		{AR5210, 0x0000, 0x001c, 0x0020, 0x80780001, 0x8064, 0x100000},
		{AR5211, 0x0800, 0x00c0, 0x00a0, 0x80080001, 0x0030, 0x80000},
		{AR5212, 0x0800, 0x00c0, 0x00a0, 0x80080001, 0x0030, 0x80000},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.chip.version);
		make(c.chip.version, c.chip.device);
		model->radio5 = model->radio2 = c.chip.radio;
		ath5212_hw* hw = nullptr;
		ASSERT_EQ(attach(&hw, c.chip.version), 0);
		ASSERT_EQ(ath5212_hw_setup_txq(hw, AR5K_TXQ_DATA, &data_queue), 0);
		model->writes.clear();
		ASSERT_EQ(ath5212_hw_put_tx_buf(hw, 0, 0x1000), 0);
		EXPECT_EQ(writes_to(c.txdp), (std::vector<uint32_t>{0x1000}));
		EXPECT_EQ(model->txdp, 0x1000u);
		model->tx_held = true; // the queue starts and keeps its frame
		ASSERT_EQ(ath5212_hw_tx_start(hw, 0), 0);
		EXPECT_TRUE(model->tx_running);
		// A running queue's pointer is not moved under it (the AR5210 has no such check:
		// its front end sets the pointer only on an empty queue).
		if (c.chip.version != 0) {
			EXPECT_EQ(ath5212_hw_put_tx_buf(hw, 0, 0x2000), AR5K_EIO);
			EXPECT_EQ(model->txdp, 0x1000u);
		}
		model->tx_running = model->tx_held = false;

		EXPECT_EQ(ath5212_hw_set_imr(hw, 0x80080001), 0u);
		EXPECT_EQ(writes_to(c.imr_reg).back(), c.imr_value);
		if (c.chip.version != 0) {
			EXPECT_EQ(model->reg(0x00ac) & 0x700000, 0x700000u);
		}
		uint32_t st = 0;
		model->isr = 0x41 | c.fatal;
		ASSERT_EQ(ath5212_hw_get_isr(hw, &st), 0);
		EXPECT_EQ(st, 0x80001u);
		EXPECT_EQ(model->isr, 0u) << "read from another register";
		model->isr = 0xffffffff;
		EXPECT_EQ(ath5212_hw_get_isr(hw, &st), AR5K_ENODEV);
		EXPECT_EQ(st, 0xffffffffu);

		model->regs[0x0030] = 20u << 4;
		model->writes.clear();
		ASSERT_EQ(ath5212_hw_update_tx_triglevel(hw, true), 0);
		EXPECT_EQ(model->wrote(0x8064), c.trig_reg == 0x8064);
		EXPECT_EQ(c.trig_reg == 0x8064 ? writes_to(0x8064).back() : (model->reg(0x0030) >> 4) & 0x3f, 28u);
		ath5212_hw_detach(hw);
	}
}

// ---- scanning and association against the scripted access point ------------------------

TEST_F(ar5k_test, scans_and_associates_with_the_scripted_access_point) {
	TARN_NEED_PEER(WLAN_AP_PEERS);
	use_model_tables();
	wlan_ap_runner ap;
	ASSERT_TRUE(ap.start({"--mode", "open"}, 15));
	model->air_fd = ap.radio_fd();
	ap.wait_for("READY", 30000);
	ASSERT_EQ(probe(), 0);
	const char* ssid = "tarnnet";
	settings_store(netdev_settings(dev->netdev), &ssid_setting, ssid, strlen(ssid));
	ASSERT_EQ(netdev_open(dev->netdev), 0);
	bool associated = wlan_ap_wait_associated(ap, dev, [&] { pump(); });
	EXPECT_TRUE(associated) << ap.events();
	EXPECT_TRUE(ap.has("ASSOC")) << ap.events();
	// The chip was told the network it joined.
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	uint32_t b0 = model->reg(0x8008), b1 = model->reg(0x800c);
	uint8_t got[6];
	memcpy(got, &b0, 4), got[4] = uint8_t(b1), got[5] = uint8_t(b1 >> 8);
	EXPECT_EQ(memcmp(got, bssid, 6), 0);
	EXPECT_EQ(model->channel(), 6u);
	remove();
	ap.finish();
	model->air_fd = -1;
}

} // namespace
