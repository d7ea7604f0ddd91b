// The AR9300 family object and noise immunity against the AR9300 model: the stored
// image's block chains in EEPROM and OTP, the PHY's arrays, synthesiser, detector
// controls and spurs, the I/Q maths, the 23-word descriptor and the status ring the
// model writes, receive status, interrupt decode, both noise-immunity algorithms, and (beside
// the AR9280) the signal and rate a received frame reaches the 802.11 layer with.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <memory>
#include <set>
#include <vector>
#include "tests/platform/models/ar9300.h"
#include "tests/platform/nic_chip.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/nic_fixture.h"
#include "tests/platform/virtual_clock.h"
#include "tests/platform/wlan_join.h"
#include "tests/unit/drivers/wireless/ar9xxx/radio_checks.h"
#include "core/process.h"
#include "core/settings.h"
#include <unistd.h>
#include "core/iobuf.h"
#include "core/malloc.h"
#include "drivers/wireless/ar9xxx/ar9003/family.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "net/wlan/net80211.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 12, 0);

// ---- tables of the model's choosing, at the sizes the chips need ---------------------------

struct model_tables {
	std::vector<std::vector<uint32_t>> store;
	std::vector<std::vector<uint8_t>> images;
	ar9003_table_set set = ar9003_builtin_tables;

	// Rows of a table: registers from `base` up, values marking table, row and column.
	ar9003_table fill(const ar9003_table& shape, uint32_t base, uint32_t tag) {
		if (shape.absent())
			return shape;
		std::vector<uint32_t> v;
		for (unsigned r = 0; r < shape.rows; r++) {
			v.push_back(base + 4 * r);
			for (unsigned c = 1; c < shape.cols; c++)
				v.push_back(tag << 16 | r << 4 | c);
		}
		store.push_back(std::move(v));
		return {store.back().data(), shape.rows, shape.rows, shape.cols};
	}
	model_tables() {
		store.reserve(200);
		// Each table of a variant gets its own 1 KiB of otherwise unused registers.
		uint32_t tag = 1;
		for (auto& var : set.variant) {
			uint32_t base = 0x18000;
			auto next = [&](const ar9003_table& t) {
				ar9003_table r = fill(t, base, tag++);
				base += 0x400;
				return r;
			};
			for (unsigned g = 0; g < 4; g++)
				for (unsigned s = 0; s < 3; s++)
					var.stage[g][s] = next(var.stage[g][s]);
			for (auto& t : var.tx_gain)
				t = next(t);
			for (auto& t : var.rx_gain)
				t = next(t);
			var.fast_clock = next(var.fast_clock);
			var.extra = next(var.extra);
			var.pcie = next(var.pcie);
		}
		for (unsigned i = 0; i < AR9003_TEMPLATES; i++) {
			std::vector<uint8_t> img(set.templates[i].image, set.templates[i].image + AR9003_IMAGE_SIZE);
			img[0x100] = uint8_t(0xA0 + i); // a byte that tells the templates apart
			images.push_back(img);
		}
		for (unsigned i = 0; i < AR9003_TEMPLATES; i++)
			set.templates[i] = {images[i].data(), true};
	}
};

// A patch list writing each run of bytes at its absolute image offset.
std::vector<uint8_t> patch_at(const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& runs) {
	std::vector<std::pair<unsigned, std::vector<uint8_t>>> entries;
	unsigned running = 0;
	for (auto& r : runs) {
		unsigned inc = r.first - running;
		for (; inc > 255; inc -= 255)
			entries.push_back({255, {}});
		entries.push_back({inc, r.second});
		running = r.first + unsigned(r.second.size());
	}
	return ar9300_model::patches(entries);
}

const uint8_t GOOD_MAC[6] = {0x00, 0x03, 0x7f, 0x11, 0x22, 0x33};

struct ar9003_test : ::testing::Test {
	std::unique_ptr<ar9300_model> model;
	// In the heap, below 4 GiB, as the driver's own record is: the status ring is in it.
	ar5416_hw& hw = *static_cast<ar5416_hw*>(tarn::zalloc(sizeof(ar5416_hw)));
	ar5416_priv priv = {};
	model_tables tables;
	const ar9003_table_set* saved = nullptr;

	void SetUp() override {
		dma_heap_below_4gib();
		saved = ar9003_tables;
		ar9003_tables = &tables.set;
		make(AR9XXX_AR9300);
	}
	void TearDown() override {
		ar9003_tables = saved;
		tarn::free(&hw);
	}
	void make(const ar9xxx_chip& chip) {
		model.reset();
		model = std::make_unique<ar9300_model>(BDF, chip);
		model->rtc_state = 2;
		model->eeprom_busy_polls = 0;
		memset(&hw, 0, sizeof(hw));
		priv = {};
		priv.regs = io_window::mmio(ar9300_model::BAR, ar9300_model::BAR_SIZE);
		priv.hw = &hw;
		hw.reg_ops = ar5416_register_ops;
		hw.common.ah = &hw;
		hw.common.priv = &priv;
		hw.common.bus_ops = &ar5416_pci_bus_ops;
		hw.common.rx_chainmask = hw.common.tx_chainmask = 7;
		hw.common.regulatory.power_limit = 63;
		hw.caps.rx_chainmask = hw.caps.tx_chainmask = 7;
		hw.macversion = chip.macversion;
		hw.macrev = chip.macrev;
		hw.eep_ops = &ar9003_eeprom_ops;
		hw.ani_function = 0xFFF;
		hw.config.rx_intr_mitigation = 1;
		ar9003_family_attach(&hw);
		for (unsigned i = 0; i < AR5416_NUM_CHANNELS; i++) {
			hw.channels[i].channel = uint16_t(i < 14 ? 2412 + 5 * i : 5180 + 20 * (i - 14));
			hw.channels[i].channel_flags = hw.channels[i].chanmode = i < 14 ? CHANNEL_G : CHANNEL_A;
		}
	}
	uint8_t* image() { return hw.eeprom.bytes; }
	ar5416_channel* chan(uint16_t mhz, uint32_t mode) {
		ar5416_channel* c = &hw.channels[0];
		c->channel = mhz;
		c->channel_flags = c->chanmode = mode;
		return c;
	}
	size_t writes_to(uint32_t reg) const {
		size_t n = 0;
		for (auto& w : model->writes)
			n += w.first == reg;
		return n;
	}
	// The stored blocks of a card whose chain sets a good MAC address.
	std::vector<uint8_t> mac_patch() {
		return ar9300_model::patches({{2, std::vector<uint8_t>(GOOD_MAC, GOOD_MAC + 6)}});
	}
};

// ---- EEPROM image ---------------------------------------------------------------------------

TEST_F(ar9003_test, EmptyStorageFailsAndKeepsTemplate2) {
	EXPECT_EQ(hw.eep_ops->fill(&hw), 0);
	EXPECT_EQ(memcmp(image(), tables.images[0].data(), AR9003_IMAGE_SIZE), 0);
	// The placeholder address of the default template is a group address.
	EXPECT_EQ(hw.eep_ops->check(&hw), AR9003_EADDRNOTAVAIL);
}

TEST_F(ar9003_test, PatchBlocksInEepromAndOtp) {
	for (bool otp : {false, true}) {
		make(AR9XXX_AR9300);
		auto b1 = ar9300_model::block(3, 0, mac_patch());
		auto b2 = ar9300_model::block(3, 4, patch_at({{0x200, {0x5a}}}));
		// reference 4 replaces the image by template 4 first, so the MAC patch must follow it
		auto b3 = ar9300_model::block(3, 0, mac_patch());
		int a = 0x3ff;
		for (auto* b : {&b2, &b3, &b1})
			(void)b;
		a = otp ? model->put_otp(a, b2) : model->put_eeprom(a, b2);
		a = otp ? model->put_otp(a, b1) : model->put_eeprom(a, b1);
		EXPECT_EQ(hw.eep_ops->fill(&hw), 1) << otp;
		EXPECT_EQ(image()[0x100], 0xA2) << "template 4 was copied in";
		EXPECT_EQ(image()[0x20], 0x33) << "template 4's chain masks";
		EXPECT_EQ(memcmp(image() + 2, GOOD_MAC, 6), 0);
		EXPECT_EQ(hw.eep_ops->check(&hw), 0);
		EXPECT_EQ(hw.eep_ops->get_param(&hw, EEP_MAC_LSW), 0x0003u);
		EXPECT_EQ(hw.eep_ops->get_param(&hw, EEP_MAC_MSW), 0x2233u);
		EXPECT_EQ(hw.eep_ops->get_param(&hw, EEP_TX_MASK), 3u);
		EXPECT_EQ(hw.eep_ops->get_param(&hw, EEP_MINOR_REV), 0u);
	}
}

TEST_F(ar9003_test, BlockRulesByKind) {
	std::vector<uint8_t> whole(AR9003_IMAGE_SIZE, 0x44);
	memcpy(whole.data() + 2, GOOD_MAC, 6);
	whole[0] = 2;
	// A whole image is taken only where the length limit allows it (the 0x240 chip);
	// elsewhere its header is stepped over and the block below it is read.
	make(AR9XXX_AR9485);
	model->put_eeprom(0xfff, ar9300_model::block(0, 0, whole));
	EXPECT_EQ(hw.eep_ops->fill(&hw), 1);
	EXPECT_EQ(image()[0x300], 0x44);
	make(AR9XXX_AR9300);
	auto b = ar9300_model::block(0, 0, whole);
	model->put_eeprom(0x3ff, std::vector<uint8_t>(b.begin(), b.begin() + 4));
	model->put_eeprom(0x3fb, ar9300_model::block(3, 0, patch_at({{0x300, {0x55}}})));
	EXPECT_EQ(hw.eep_ops->fill(&hw), 1);
	EXPECT_EQ(image()[0x300], 0x55);
	// A bad checksum, an unknown code and an unknown template are skipped; what follows applies.
	make(AR9XXX_AR9300);
	int a = 0x3ff;
	a = model->put_eeprom(a, ar9300_model::block(3, 0, ar9300_model::patches({{0x10, {1}}}), true));
	a = model->put_eeprom(a, ar9300_model::block(5, 0, ar9300_model::patches({{0x11, {1}}})));
	a = model->put_eeprom(a, ar9300_model::block(3, 9, ar9300_model::patches({{0x12, {1}}})));
	a = model->put_eeprom(a, ar9300_model::block(3, 0, ar9300_model::patches({{0x13, {1}}})));
	EXPECT_EQ(hw.eep_ops->fill(&hw), 1);
	EXPECT_EQ(image()[0x10], tables.images[0][0x10]);
	EXPECT_EQ(image()[0x11], tables.images[0][0x11]);
	EXPECT_EQ(image()[0x12], tables.images[0][0x12]);
	EXPECT_EQ(image()[0x13], 1);
}

TEST_F(ar9003_test, PatchListStaysInsideItsBlockAndImage) {
	// A long block leaves stale bytes in the work buffer; a short one after it must not
	// read them as further patches, nor may an entry write past the image.
	std::vector<uint8_t> filler(36, 0x11);
	auto big = ar9300_model::block(3, 0, ar9300_model::patches({{0x50, filler}}));
	auto small = ar9300_model::block(3, 0, ar9300_model::patches({{0x80, {0x22}}}));
	auto past = ar9300_model::block(3, 0, patch_at({{0x90, {0x33}}, {0x430, std::vector<uint8_t>(0x20, 0x44)}}));
	int a = 0x3ff;
	a = model->put_eeprom(a, big);
	a = model->put_eeprom(a, small);
	a = model->put_eeprom(a, past);
	ASSERT_EQ(hw.eep_ops->fill(&hw), 1);
	std::vector<uint8_t> want = tables.images[0];
	std::fill(want.begin() + 0x50, want.begin() + 0x74, 0x11);
	want[0x80] = 0x22;
	want[0x90] = 0x33;
	EXPECT_EQ(memcmp(image(), want.data(), AR9003_IMAGE_SIZE), 0);
}

TEST_F(ar9003_test, ReadersRefuseToPassBelowZero) {
	uint8_t buf[16];
	EXPECT_TRUE(ar9003_otp_read(&hw, 3, buf, 4));
	EXPECT_FALSE(ar9003_otp_read(&hw, 2, buf, 4));
	EXPECT_FALSE(ar9003_eeprom_read_bytes(&hw, 2, buf, 4));
	EXPECT_FALSE(ar9003_eeprom_read_bytes(&hw, -1, buf, 1));
	EXPECT_TRUE(ar9003_eeprom_read_bytes(&hw, 0x7fff, buf, 2));
	// A block longer than what lies below it cannot be read: the fill fails.
	auto big = ar9300_model::block(3, 0, std::vector<uint8_t>(0x30, 0));
	model->put_otp(0x1f, std::vector<uint8_t>(big.begin(), big.begin() + 0x20));
	EXPECT_EQ(hw.eep_ops->fill(&hw), 0);
	// OTP whose status never turns valid reads nothing.
	model->otp_stuck = true;
	EXPECT_FALSE(ar9003_otp_read(&hw, 0x3ff, buf, 1));
}

TEST(ar9003_interp, Cases) {
	const int32_t f[] = {5180, 5500, 5785}, v[] = {10, 20, 31};
	struct {
		int32_t at, want;
	} cases[] = {{5180, 10}, {5500, 20}, {5340, 15}, {5100, 10}, {5900, 31}, {5642, 25}, {5643, 26}};
	for (auto& c : cases)
		EXPECT_EQ(ar9003_interp(c.at, f, v, 3), c.want) << c.at;
	// A half step moves away from zero.
	const int32_t f2[] = {0, 4}, v2[] = {0, -3};
	EXPECT_EQ(ar9003_interp(2, f2, v2, 2), -2);
	EXPECT_EQ(ar9003_interp(1, f, v, 0), int32_t(0xc0000000));
	const int32_t same[] = {2412, 2412}, sv[] = {7, 9};
	EXPECT_EQ(ar9003_interp(2412, same, sv, 2), 7);
}

TEST_F(ar9003_test, PowerSetupLimitsAndTestMode) {
	uint8_t* img = image();
	memcpy(img, tables.images[0].data(), AR9003_IMAGE_SIZE);
	// 2 GHz targets 40 everywhere, one CTL entry 0x11 (mode 1, CCK) with an edge at 2412: 30.
	for (unsigned i = 0; i < 3; i++)
		img[0xc5 + i] = img[0xc8 + i] = img[0xcb + i] = uint8_t(2412 - 2300 + 25 * i);
	img[0xc3] = 2412 - 2300, img[0xc4] = 2472 - 2300;
	memset(img + 0xce, 40, 0x136 - 0xce);
	memset(img + 0x136, 0, 12);
	img[0x136] = 0x11;
	memset(img + 0x142, 0xff, 48);
	img[0x142] = 2412 - 2300;
	img[0x172] = 30 | 0x40;
	ar5416_channel* c = chan(2412, CHANNEL_G);
	hw.common.tx_chainmask = 1;
	model->writes.clear();
	hw.eep_ops->set_txpower(&hw, c, 0x10, 0, 60, 63, true);
	EXPECT_TRUE(model->writes.empty()) << "test mode writes nothing";
	EXPECT_EQ(hw.ar9300.power_cap, 0);
	EXPECT_EQ(hw.common.regulatory.max_power_level, 40);
	hw.eep_ops->set_txpower(&hw, c, 0x10, 0, 60, 63, false);
	EXPECT_EQ(model->reg(0xa3c8) & 0x3f, 30u) << "CCK limited by its band edge";
	EXPECT_EQ(model->reg(0xa3c0) & 0x3f, 30u) << "OFDM, matching no entry, keeps that limit";
	EXPECT_EQ(hw.ar9300.power_cap, 30);
	// Three chains lower the allowance by 9 (4.5 dB).
	hw.common.tx_chainmask = 7;
	hw.eep_ops->set_txpower(&hw, c, 0x10, 0, 30, 63, false);
	EXPECT_EQ(model->reg(0xa3c0) & 0x3f, 21u);
}

TEST_F(ar9003_test, RegulatorThatNeverSettlesIsGivenUp) {
	make(AR9XXX_AR9485);
	memcpy(image(), tables.images[0].data(), AR9003_IMAGE_SIZE);
	ar5416_channel* c = chan(2412, CHANNEL_G);
	hw.eep_ops->set_board_values(&hw, c);
	EXPECT_FALSE(hw.ar9300.regulator_failed);
	EXPECT_TRUE(model->reg(0x16c44) & (1u << 21));
	// Bit 21 never clears: the poll ends and the rest of the sequence is not done.
	make(AR9XXX_AR9485);
	memcpy(image(), tables.images[0].data(), AR9003_IMAGE_SIZE);
	model->stuck_ones[0x16c44] = 1u << 21;
	hw.eep_ops->set_board_values(&hw, chan(2412, CHANNEL_G));
	EXPECT_TRUE(hw.ar9300.regulator_failed);
	EXPECT_FALSE(model->wrote(0x16c40));
}

// ---- PHY ------------------------------------------------------------------------------------

TEST_F(ar9003_test, SynthesiserTunesTheChip) {
	struct {
		const ar9xxx_chip* chip;
		uint16_t mhz;
		uint32_t mode;
	} cases[] = {{&AR9XXX_AR9300, 2412, CHANNEL_G}, {&AR9XXX_AR9300, 2484, CHANNEL_B},
		     {&AR9XXX_AR9300, 5180, CHANNEL_A}, {&AR9XXX_AR9485, 2437, CHANNEL_G},
		     {&AR9XXX_AR9340, 2462, CHANNEL_G}, {&AR9XXX_AR9340, 5745, CHANNEL_A}};
	for (auto& t : cases) {
		make(*t.chip);
		ar5416_channel* c = chan(t.mhz, t.mode);
		EXPECT_EQ(hw.ops.set_channel(&hw, c), 0);
		EXPECT_NEAR(model->freq, t.mhz, 1) << t.mhz;
		EXPECT_EQ(hw.curchan, c);
		EXPECT_EQ(bool(model->reg(0xa340) & (1u << 29)), t.mhz < 4800);
	}
	// (2412 << 16) / 15 on the plain chip.
	make(AR9XXX_AR9300);
	hw.ops.set_channel(&hw, chan(2412, CHANNEL_G));
	EXPECT_EQ(model->reg(0xa340), ((2412u << 16) / 15) << 2 | 1u << 29);
	EXPECT_EQ(model->reg(0x16098), ((2412u << 16) / 15) << 2 | 0xc0000000);
}

TEST_F(ar9003_test, ArraysByModeAndStage) {
	// Without the arrays Tarn does not carry the radio stays down.
	ar9003_tables = &ar9003_builtin_tables;
	ar5416_channel* c = chan(2412, CHANNEL_G);
	hw.ops.choose_arrays(&hw);
	EXPECT_EQ(hw.ops.write_arrays(&hw, c), AR9003_ENOTSUP_ARRAYS);
	ar9003_tables = &tables.set;
	EXPECT_EQ(hw.ops.write_arrays(&hw, chan(2412, 0x12345)), AR9003_EINVAL);

	struct {
		const ar9xxx_chip* chip;
		uint32_t mode;
		unsigned column;
		bool fast_clock;
	} cases[] = {{&AR9XXX_AR9300, CHANNEL_A, 1, true},
		     {&AR9XXX_AR9300, CHANNEL_5GHZ | CHANNEL_HT40PLUS, 2, true},
		     {&AR9XXX_AR9300, CHANNEL_2GHZ | CHANNEL_HT40MINUS, 3, false},
		     {&AR9XXX_AR9300, CHANNEL_G, 4, false},
		     {&AR9XXX_AR9485, CHANNEL_G, 4, false}};
	for (auto& t : cases) {
		make(*t.chip);
		hw.caps.hw_caps = AR_CAP_FASTCLOCK;
		hw.eeprom.bytes[0x30] = 0x21; // tx gain type 2, rx gain type 1
		hw.ops.choose_arrays(&hw);
		hw.ops.choose_gain_arrays(&hw);
		model->writes.clear();
		ASSERT_EQ(hw.ops.write_arrays(&hw, chan(t.mode & CHANNEL_2GHZ ? 2412 : 5180, t.mode)), 0);
		const ar9003_array_set* set = ar9003_arrays_of(&hw);
		// Stage by stage, group by group; post arrays by the mode column.
		std::vector<uint32_t> order;
		for (auto& w : model->writes)
			if (w.first >= 0x18000 && w.first < 0x20000 &&
			    (order.empty() || order.back() != (w.second >> 16)))
				order.push_back(w.second >> 16);
		std::vector<uint32_t> want;
		for (unsigned s = 0; s < 3; s++)
			for (unsigned g = 0; g < 4; g++)
				if (!set->stage[g][s].absent())
					want.push_back(set->stage[g][s].values[1] >> 16);
		want.push_back(set->rx_gain[1].values[1] >> 16);
		want.push_back(set->tx_gain[2].values[1] >> 16);
		if (t.fast_clock)
			want.push_back(set->fast_clock.values[1] >> 16);
		EXPECT_EQ(order, want) << t.mode;
		const ar9003_table& post = set->stage[2][2];
		EXPECT_EQ(model->reg(post.values[0]), post.values[t.column]) << t.mode;
		// The baseband pre array exists only on the 0x240 chip of revision 1.
		EXPECT_EQ(set->stage[2][0].absent(), t.chip->macversion != 0x240);
	}
	EXPECT_EQ(ar9003_builtin_tables.variant[AR9003_VARIANT_OTHER].stage[2][1].values[1], 0xafe68e30u);
}

TEST_F(ar9003_test, DetectorControls) {
	ar5416_channel* c = chan(2412, CHANNEL_G);
	hw.curchan = c;
	model->regs[0x9e10] = 10u << 12;
	model->regs[0x9820] = 3u << 6;
	model->regs[0x9810] = 20u << 1;
	model->regs[0x9828] = 0x11u << 14;
	hw.ops.ani_cache(&hw);
	c->ani.ofdm_weak_on = 1;
	model->writes.clear();
	EXPECT_FALSE(hw.ops.ani_control(&hw, 0x10, 9));
	EXPECT_FALSE(hw.ops.ani_control(&hw, 0x20, 8));
	EXPECT_FALSE(hw.ops.ani_control(&hw, 0x200, 0));
	EXPECT_TRUE(model->writes.empty());
	EXPECT_TRUE(hw.ops.ani_control(&hw, 0x10, 8)); // +12, clamped to 20
	EXPECT_EQ((model->reg(0x9e10) >> 12) & 0x3f, 20u);
	EXPECT_EQ((model->reg(0x9820) >> 6) & 0x3f, 15u);
	EXPECT_TRUE(hw.ops.ani_control(&hw, 0x20, 0)); // -6
	EXPECT_EQ((model->reg(0x9810) >> 1) & 0x7f, 14u);
	EXPECT_EQ((model->reg(0x9830) >> 9) & 0x7f, 0u) << "clamped at 0";
	EXPECT_TRUE(hw.ops.ani_control(&hw, 0x04, 0));
	EXPECT_EQ((model->reg(0x9828) >> 14) & 0x7f, 0x7fu) << "off takes the maximum";
	EXPECT_EQ((model->reg(0x9824)) & 0x1f, 0x1fu);
	EXPECT_TRUE(hw.ops.ani_control(&hw, 0x04, 1));
	EXPECT_EQ((model->reg(0x9828) >> 14) & 0x7f, 0x11u) << "on restores the cache";
	EXPECT_EQ(hw.ani_stats.ofdm_weak_off, 1u);
	hw.ani_function = 0xFFF & ~0x10u;
	EXPECT_FALSE(hw.ops.ani_control(&hw, 0x10, 1)) << "masked out";
}

TEST_F(ar9003_test, SpurMitigation) {
	// The plain chip's built-in spur at 2440 is 3 MHz from 2437.
	hw.ops.spur_mitigate(&hw, chan(2437, CHANNEL_G));
	uint32_t v = (3u << 19) / 11;
	EXPECT_EQ((model->reg(0x9fcc) >> 9) & 0xfffff, v);
	EXPECT_EQ(model->reg(0x9fcc) & 1, 1u);
	EXPECT_EQ((model->reg(0xa2c4) >> 6) & 0xf, 7u);
	hw.ops.spur_mitigate(&hw, chan(2452, CHANNEL_G));
	EXPECT_EQ(model->reg(0x9fcc) & 1, 0u);
	EXPECT_EQ((model->reg(0xa2c4) >> 6) & 0xf, 5u);
	// An EEPROM spur in the 19 MHz window of an HT40 channel programs the OFDM filter.
	make(AR9XXX_AR9485);
	hw.eeprom.bytes[0x35 + 0x16] = 2440 - 2300;
	ar5416_channel* c = chan(2437, CHANNEL_2GHZ | CHANNEL_HT40PLUS);
	hw.ops.spur_mitigate(&hw, c);
	int d = 2440 - (2437 - 10);
	EXPECT_EQ(model->reg(0x980c) >> 30 & 1, 1u);
	EXPECT_EQ((model->reg(0x9818) >> 0) & 0xfffff, uint32_t(d * 131072 / 5) & 0xfffff);
	EXPECT_EQ((model->reg(0x9c0c) >> 5) & 0x7f, uint32_t(16 * d / 5));
}

// ---- calibration ------------------------------------------------------------------------------

TEST(ar9003_outlier, Cases) {
	struct {
		std::vector<int32_t> in, out;
		int32_t threshold;
	} cases[] = {
		// Within the threshold nothing is an outlier: every value stays.
		{{5, 6, 7, 6}, {5, 6, 7, 6}, 11},
		// A spread past the threshold replaces the value nearer the weighted mean's far side.
		{{40, 5, 6, 6}, {40, 24, 6, 6}, 11},
		// A first value that only ever set the largest is not an outlier.
		{{-30, 2, 3, 2}, {-30, 2, 3, 2}, 10},
	};
	for (auto& c : cases) {
		std::vector<int32_t> v = c.in;
		ar9003_outlier_fix(v.data(), unsigned(v.size()), c.threshold);
		EXPECT_EQ(v, c.out);
	}
}

TEST_F(ar9003_test, TxIqWritesOnlyWhatWasMeasured) {
	// One measurement of one chain: bits 0-13 of the first correction register only.
	hw.common.tx_chainmask = 1;
	model->regs[0x03f0] = 1u << 1;
	auto put = [&](unsigned k, uint32_t a) { model->regs[0x9b00 + 4 * k] = a; };
	put(0, 100 | 200u << 12), put(1, 50 | 300u << 12), put(2, 120 | 250u << 12);
	model->regs[0xa650] = 0x0fffc000;
	ar9003_tx_iq_cal(&hw);
	EXPECT_EQ(model->reg(0xa650) & 0x0fffc000, 0x0fffc000u);
	EXPECT_TRUE(model->wrote(0x98b0));
	// A failed measurement on the last chain leaves every chain untouched.
	make(AR9XXX_AR9300);
	hw.common.tx_chainmask = 3;
	model->regs[0x03f0] = 1u << 1;
	for (unsigned i = 0; i < 2; i++)
		for (unsigned k = 0; k < 3; k++)
			model->regs[0x9b00 + 0x1000 * i + 4 * k] = (100 + k) | (200u + k) << 12;
	model->regs[0xb68c] = 1;
	ar9003_tx_iq_cal(&hw);
	EXPECT_FALSE(model->wrote(0xa650));
	EXPECT_FALSE(model->wrote(0xb650));
	EXPECT_FALSE(model->wrote(0x98b0));
}

TEST_F(ar9003_test, RxIqPostTakesLargeCorrelationAsNegative) {
	hw.cal_samples[0] = 0x10000, hw.cal_samples[1] = 0x10000, hw.cal_samples[2] = 0x80000001;
	ar9003_iq_post(&hw, 1);
	uint32_t r = model->reg(0x98dc);
	int32_t i = int32_t((r >> 7) & 0x7f);
	EXPECT_EQ(i, 63) << "the negated correlation is large and not negated again";
	EXPECT_EQ(r & 0x7f, 0u);
	EXPECT_TRUE(r & (1u << 14));
}

TEST_F(ar9003_test, PeriodicCalibrationWithAndWithoutRecord) {
	hw.ops.cal_setup(&hw);
	ASSERT_TRUE(hw.ops.init_cal(&hw, chan(2412, CHANNEL_G)));
	EXPECT_EQ(hw.cal_list_curr->state, AR5416_CAL_RUNNING);
	auto run = [&] {
		for (unsigned i = 0; i < 10; i++)
			if (hw.ops.cal_periodic(&hw, hw.curchan, 7, false))
				return true;
		return false;
	};
	// No calibration record: the result is computed but kept nowhere.
	EXPECT_TRUE(run());
	EXPECT_TRUE(model->reg(0x98dc) & (1u << 14)) << "post-processed";
	ar5416_chan_cal cal = {};
	hw.caldata = &cal;
	hw.cal_list_curr->state = AR5416_CAL_WAITING;
	EXPECT_TRUE(run());
	EXPECT_EQ(cal.cal_valid, 1u);
	EXPECT_EQ(hw.cal_list_curr->state, AR5416_CAL_DONE);
	// A noise-floor calibration that never ends fails the initial calibration.
	model->cal_busy_reads = 1000000;
	EXPECT_FALSE(hw.ops.init_cal(&hw, hw.curchan));
}

// ---- descriptors, status ring, receive, interrupts ------------------------------------------

TEST(ar9003_desc, Checksum) {
	uint32_t d[23] = {};
	d[0] = 0x0001FFFF;
	EXPECT_EQ(ar9003_desc_checksum(d), 0x0000);
	d[0] = 0x168cc017, d[1] = 0x1000, d[2] = 0x2000, d[3] = 100u << 16;
	uint32_t s = 0x168cc017 + 0x1000 + 0x2000 + (100u << 16);
	EXPECT_EQ(ar9003_desc_checksum(d), uint16_t(s + (s >> 16)));
}

struct ar9003_dma_test : ar9003_test {
	uint32_t* desc = nullptr;
	uint8_t* frame = nullptr;
	void SetUp() override {
		ar9003_test::SetUp();
		dma_map(hw.ar9300.ts_ring.mem, sizeof(hw.ar9300.ts_ring_mem));
		ar9003_clear_status_ring(&hw);
		desc = static_cast<uint32_t*>(alloc_memblock(128, 128, 0));
		frame = static_cast<uint8_t*>(alloc_memblock(64, 4, 0));
		dma_map(desc, 128);
		dma_map(frame, 64);
		for (unsigned i = 0; i < 64; i++)
			frame[i] = uint8_t(i);
		hw.ar9300.power_cap = 63;
	}
	void TearDown() override {
		dma_unmap(desc), dma_unmap(frame), dma_unmap(hw.ar9300.ts_ring.mem);
		free_memblock(desc, 128), free_memblock(frame, 64);
		ar9003_test::TearDown();
	}
	void build(unsigned len) {
		memset(desc, 0, 128);
		hw.ops.set_desc_link(&hw, desc, 0);
		hw.ops.set_txdesc_fields(&hw, desc, len + 4, 0, 63, 0xffffffff, 0, 0x10);
		hw.ops.fill_txdesc(&hw, desc, len, true, true, desc, uint32_t(virt_to_bus(frame)), 0);
		hw.ops.set_desc_ctl_bit(&hw, desc, 1);
		ar5416_rate_series s[4];
		for (auto& x : s)
			x = {.tries = 13, .rate = 0x1e, .duration = 100, .chainmask = 7, .flags = 0};
		hw.ops.set_rate_series(&hw, desc, desc, 1, 0x1a, 0, s, 4, 0);
	}
	void send() {
		REG_WRITE(&hw, AR_QTXDP, uint32_t(virt_to_bus(desc)));
		REG_WRITE(&hw, AR_Q_TXE, 1);
	}
};

TEST_F(ar9003_dma_test, FrameOutAndStatusBack) {
	build(40);
	EXPECT_EQ(desc[0], 0x168cc017u);
	EXPECT_EQ(desc[11] & 0xfff, 44u);
	EXPECT_EQ((desc[11] >> 16) & 0x3f, 63u);
	EXPECT_TRUE(desc[11] & (1u << 24));
	EXPECT_EQ(desc[13] >> 16, 0xddddu);
	ar5416_tx_report ts;
	EXPECT_EQ(hw.ops.proc_txdesc(&hw, desc, &ts), AR9K_EINPROGRESS);
	model->tx_long_retries = 2;
	send();
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->bad_checksums, 0u);
	EXPECT_EQ(model->sent[0], std::vector<uint8_t>(frame, frame + 40));
	EXPECT_EQ(model->sent_rates[0], 0x1e);
	EXPECT_EQ(hw.ops.proc_txdesc(&hw, desc, &ts), 0);
	EXPECT_EQ(ts.longretry, 2);
	EXPECT_EQ(ts.status, 0);
	EXPECT_EQ(ts.seqnum, 1);
	EXPECT_EQ(hw.ar9300.ts_ring.tail, 1);
	EXPECT_EQ(hw.ar9300.ts_ring.mem[8], 0u) << "consumed entries are zeroed";
	EXPECT_EQ(hw.ops.proc_txdesc(&hw, desc, &ts), AR9K_EINPROGRESS);
	// A descriptor whose link changed without its checksum is refused by the chip.
	build(20);
	desc[1] = 0x1234;
	send();
	EXPECT_EQ(model->bad_checksums, 1u);
	EXPECT_EQ(model->sent.size(), 1u);
}

TEST_F(ar9003_dma_test, ForeignStatusEntryIsSkipped) {
	uint32_t* e = hw.ar9300.ts_ring.mem;
	e[0] = 0x12340000 | 0x8000, e[8] = 1;
	ar5416_tx_report ts;
	EXPECT_EQ(hw.ops.proc_txdesc(&hw, desc, &ts), AR9003_EIO);
	EXPECT_EQ(hw.ar9300.ts_ring.tail, 1);
	for (unsigned i = 0; i < 9; i++)
		EXPECT_EQ(e[i], 0u);
	// Underrun bits raise the trigger level, one step each.
	hw.config.max_txtrig_level = 0x3f;
	hw.tx_trig_level = 1;
	model->regs[0x30] = 1u << 4;
	e[9 + 0] = 0x168c8000, e[9 + 3] = 1u << 2 | 1u << 16, e[9 + 8] = 1;
	EXPECT_EQ(hw.ops.proc_txdesc(&hw, desc, &ts), 0);
	EXPECT_EQ(hw.tx_trig_level, 3);
}

TEST_F(ar9003_dma_test, ReceiveStatusAtBufferHead) {
	uint32_t* rxd = static_cast<uint32_t*>(alloc_memblock(128, 128, 0));
	io_buffer* iob = alloc_iob(1974);
	dma_map(rxd, 128);
	dma_map(iob->data, 1974);
	memset(rxd, 0, 128);
	memset(iob->data, 0x5a, 48);
	rxd[1] = uint32_t(virt_to_bus(iob->data));
	hw.ops.setup_rxdesc(&hw, rxd, 1974, 0);
	ar5416_rx_report rs;
	EXPECT_EQ(hw.ops.proc_rxdesc(&hw, rxd, iob, &rs), AR9K_EINPROGRESS) << "a stale head was cleared";
	REG_WRITE(&hw, AR_RXDP, uint32_t(virt_to_bus(rxd)));
	hw.ops.rx_enable(&hw);
	std::vector<uint8_t> f(30, 0x77);
	ASSERT_TRUE(model->hear(f, -40, 0x0c, 0x8));
	EXPECT_FALSE(model->hear(f, -40, 0x0c)) << "the only buffer is taken";
	ASSERT_EQ(hw.ops.proc_rxdesc(&hw, rxd, iob, &rs), 0);
	EXPECT_EQ(rs.datalen, 34);
	EXPECT_EQ(rs.rate, 0x0c);
	EXPECT_EQ(rs.rssi, -40);
	EXPECT_EQ(rs.status, AR_RXERR_DECRYPT);
	EXPECT_EQ(static_cast<uint8_t*>(iob->data)[48], 0x77);
	dma_unmap(rxd), dma_unmap(iob->data);
	free_iob(iob);
	free_memblock(rxd, 128);
}

TEST_F(ar9003_test, InterruptDecode) {
	uint32_t bits;
	hw.intr_enable = 1;
	EXPECT_FALSE(hw.ops.get_isr(&hw, &bits)) << "nothing pending";
	// Mitigated receive reaches the poll as receive.
	model->isr = 0x01000000;
	ASSERT_TRUE(hw.ops.get_isr(&hw, &bits));
	EXPECT_EQ(bits & AR_INT_RX, AR_INT_RX);
	EXPECT_EQ(bits & 0x2, 0u);
	model->isr = 0x40;
	ASSERT_TRUE(hw.ops.get_isr(&hw, &bits));
	EXPECT_EQ(bits, AR_INT_TX);
	// A vanished chip reads all ones.
	hw.intr_enable = 0;
	model->isr = 0xffffffff;
	EXPECT_FALSE(hw.ops.get_isr(&hw, &bits));
	EXPECT_EQ(bits, 0u);
	// A fatal sync cause resets the host interface and is acknowledged.
	hw.intr_enable = 1;
	model->sync_cause = 1u << 12;
	ASSERT_TRUE(hw.ops.get_isr(&hw, &bits));
	EXPECT_EQ(bits & AR_INT_FATAL, AR_INT_FATAL);
	EXPECT_EQ(model->sync_cause, 0u);
}

// ---- noise immunity ---------------------------------------------------------------------------

struct ani_test : ar9003_test {
	ar5416_channel* c = nullptr;
	void start(const ar9xxx_chip& chip, uint32_t function) {
		make(chip);
		hw.ani_function = function;
		if (!ar5416_ani_is_level_based(chip.macversion))
			hw.ops.ani_control = ar5416_ani_command;
		hw.config.enable_ani = 1;
		hw.common.clockrate = 44;
		c = chan(2412, CHANNEL_G);
		hw.curchan = c;
		ar5416_ani_level_tables(&hw);
		ar5416_ani_setup(&hw);
	}
	// One period of `ms` listening with that many errors counted above the bases.
	void period(unsigned ms, uint32_t ofdm, uint32_t cck) {
		model->regs[0x80f8] = 44000 * ms;
		model->regs[0x812c] = hw.ofdm_phyerr_base + ofdm;
		model->regs[0x8134] = hw.cck_phyerr_base + cck;
		ar5416_ani_monitor(&hw, c);
	}
};

// The calibration timer on the virtual clock runs the monitor once per period.
TEST_F(ani_test, BothAlgorithmsStepOnTheVirtualClock) {
	for (const ar9xxx_chip* chip : {&AR9XXX_AR9280, &AR9XXX_AR9300}) {
		start(*chip, chip->macversion < 0x1c0 ? 0xEFD : 0xFFF);
		hw.power_mode = AR5416_PM_AWAKE;
		hw.common.cal_done = 1;
		hw.ani_beacon_rssi = 0x127;
		unsigned p = hw.config.ani_period;
		hw.common.cal_last_ani = hw.common.cal_last_long = hw.common.cal_last_reset = ar5416_now_ms();
		// `n` periods of listening with these error rates (per second).
		auto periods = [&](unsigned n, uint32_t ofdm_rate, uint32_t cck_rate) {
			for (unsigned i = 0; i < n; i++) {
				model->regs[0x80f8] = 44000 * (p + 5);
				model->regs[0x812c] = hw.ofdm_phyerr_base + ofdm_rate * (p + 5) / 1000;
				model->regs[0x8134] = hw.cck_phyerr_base + cck_rate * (p + 5) / 1000;
				virtual_clock_advance((p + 5) * 1024 / 1000 + 1);
				ar5416_cal_timer(&priv);
			}
		};
		struct step {
			unsigned n;
			uint32_t ofdm_rate, cck_rate;
			uint8_t ar5416_ani_state::*field;
			uint8_t want;
		};
		using S = ar5416_ani_state;
		// Step-based, associated: command 0x20 is at its top (7), so an OFDM trigger turns
		// weak detection off and drops command 0x20 to 0; the next raises it; quiet lowers
		// it once the listening passes five periods, not before.
		static const step step_based[] = {{1, 1000, 0, &S::ofdm_weak_on, 0},
						  {0, 0, 0, &S::firstep_level, 0},
						  {1, 1000, 0, &S::firstep_level, 1},
						  {4, 0, 0, &S::firstep_level, 1},
						  {1, 0, 0, &S::firstep_level, 0}};
		// Level-based: OFDM, then CCK up; after a CCK raise the alternation flag brings
		// OFDM down first, CCK next.
		static const step level_based[] = {{1, 2000, 0, &S::ofdm_level, 1},
						   {1, 0, 1000, &S::cck_level, 3},
						   {4, 0, 0, &S::ofdm_level, 1},
						   {1, 0, 0, &S::ofdm_level, 0},
						   {5, 0, 0, &S::cck_level, 2}};
		bool lb = chip->macversion >= 0x1c0;
		for (const step& st : lb ? level_based : step_based) {
			periods(st.n, st.ofdm_rate, st.cck_rate);
			EXPECT_EQ(c->ani.*st.field, st.want) << chip->macversion << " after " << st.n;
		}
		EXPECT_EQ(hw.common.cal_next, ar5416_now_ms() + p);
	}
}

TEST_F(ani_test, StepBasedOnAr9280) {
	start(AR9XXX_AR9280, 0xEFD);
	EXPECT_EQ(hw.config.ani_period, 100u);
	EXPECT_EQ(model->reg(0x812c), 0xc00000u - 500);
	// Command 2 is masked out on these chips: an OFDM trigger goes to command 0x20 (at 7
	// already), then by beacon RSSI (0 before association) on 2.4 GHz: weak detection off.
	EXPECT_FALSE(ar5416_ani_command(&hw, 2, 1));
	period(150, 150 * 6, 0);
	EXPECT_EQ(c->ani.noise_immunity_level, 0);
	EXPECT_EQ(c->ani.ofdm_weak_on, 0);
	EXPECT_EQ(c->ani.listen_time, 0u) << "a trigger restarts";
	// After association (RSSI 0x127) a CCK trigger raises command 0x10.
	hw.ani_beacon_rssi = 0x127;
	period(150, 0, 150 * 3);
	EXPECT_EQ(c->ani.spur_immunity_level, 1);
	EXPECT_EQ(c->ani.alternate, 1u);
	EXPECT_EQ((model->reg(0x9858) >> 12) & 0x3f, 4u);
	// Counters below their base (after a chip reset) are rewritten; nothing is judged.
	model->regs[0x812c] = 5;
	model->regs[0x80f8] = 44000 * 200;
	ar5416_ani_monitor(&hw, c);
	EXPECT_EQ(model->reg(0x812c), hw.ofdm_phyerr_base);
	EXPECT_EQ(c->ani.spur_immunity_level, 1);
}

TEST_F(ani_test, CommandTwoWhereTheMaskAllowsIt) {
	start(AR9XXX_AR5416, 0xEFF);
	EXPECT_TRUE(ar5416_ani_command(&hw, 2, 4));
	EXPECT_EQ((model->reg(0x9850) >> 20) & 0xff, uint32_t(uint8_t(-62)));
	EXPECT_EQ((model->reg(0x985c) >> 15) & 0x7f, uint32_t(-12) & 0x7f);
	EXPECT_FALSE(ar5416_ani_command(&hw, 2, 5));
	EXPECT_FALSE(ar5416_ani_command(&hw, 0x10, 3));
	// An OFDM trigger raises command 2 first.
	EXPECT_TRUE(ar5416_ani_command(&hw, 2, 0));
	period(150, 150 * 6, 0);
	EXPECT_EQ(c->ani.noise_immunity_level, 1);
}

TEST_F(ani_test, LowersOnlyAfterMoreThanFivePeriods) {
	start(AR9XXX_AR9300, 0xFFF);
	EXPECT_EQ(hw.config.ani_period, 1000u);
	ar5416_ani_set_ofdm_level(&hw, 3);
	// Quiet listening adds up; exactly five periods is not yet more than five.
	for (unsigned i = 0; i < 5; i++)
		period(1000, 0, 0);
	EXPECT_EQ(c->ani.listen_time, 5000u);
	EXPECT_EQ(c->ani.ofdm_level, 3);
	period(1, 0, 0);
	EXPECT_EQ(c->ani.ofdm_level, 2) << "alternation set at start: OFDM is lowered first";
	EXPECT_EQ(c->ani.alternate, 0u);
	EXPECT_EQ(c->ani.listen_time, 0u);
}

TEST_F(ani_test, LevelBasedRaisesAlternate) {
	start(AR9XXX_AR9300, 0xFFF);
	ar5416_ani_reapply(&hw);
	EXPECT_EQ(hw.ani_function & 0x40, 0x40u);
	EXPECT_EQ(c->ani.firstep_level, 0);
	// Both rates above their high triggers: OFDM, then CCK, then OFDM again.
	period(1100, 1200 * 11 / 10, 700 * 11 / 10);
	EXPECT_EQ(c->ani.ofdm_level, 1);
	EXPECT_EQ(c->ani.alternate, 0u);
	period(1100, 1200 * 11 / 10, 700 * 11 / 10);
	EXPECT_EQ(c->ani.cck_level, 3);
	EXPECT_EQ(c->ani.alternate, 1u);
	period(1100, 1200 * 11 / 10, 700 * 11 / 10);
	EXPECT_EQ(c->ani.ofdm_level, 2);
	EXPECT_EQ(c->ani.firstep_level, 2);
	// At most one period of listening changes nothing.
	period(1000, 5000, 5000);
	EXPECT_EQ(c->ani.ofdm_level, 2);
	// No listening time is counted as an event and restarts.
	period(0, 0, 0);
	EXPECT_EQ(hw.ani_stats.listen_time_errors, 1u);
	// Before association the CCK level stops at 6.
	ar5416_ani_set_cck_level(&hw, 8);
	EXPECT_EQ(c->ani.cck_level, 6);
}

} // namespace

namespace {

// ---- the whole driver on the AR9300 model -------------------------------------------------------

struct ar9003_device : ::testing::Test {
	std::unique_ptr<ar9300_model> model;
	std::unique_ptr<pci_device_holder> holder;
	model_tables tables;
	const ar9003_table_set* saved = nullptr;
	net80211_device* dev = nullptr;
	size_t heap_before = 0;

	void SetUp() override {
		dma_heap_below_4gib();
		io_unclaimed_accesses = 0;
		heap_before = heap_statistics.used_bytes;
		saved = ar9003_tables;
		ar9003_tables = &tables.set;
		model = std::make_unique<ar9300_model>(BDF, AR9XXX_AR9300);
		model->eeprom_busy_polls = 0;
		// A card whose EEPROM chain gives it its own address on template 2.
		model->put_eeprom(0x3ff, ar9300_model::block(
						 3, 0, patch_at({{2, std::vector<uint8_t>(GOOD_MAC, GOOD_MAC + 6)}})));
		holder = std::make_unique<pci_device_holder>(BDF);
	}
	void TearDown() override {
		if (dev)
			pci_remove(&holder->pci);
		EXPECT_EQ(heap_statistics.used_bytes, heap_before) << "a heap block was not given back";
		EXPECT_EQ(io_unclaimed_accesses, 0u);
		holder.reset();
		model.reset();
		ar9003_tables = saved;
	}
	uint32_t hw_ring_start() {
		auto* sc = static_cast<ar5416_priv*>(dev->priv);
		return sc->hw->ar9300.ts_ring.start;
	}
	int probe() {
		pci_device* pci = &holder->pci;
		int rc = pci_bus_probe(pci);
		dev = rc == 0 ? static_cast<net80211_device*>(pci_get_drvdata(pci)) : nullptr;
		return rc;
	}
	void pump() {
		model->pump();
		netdev_poll(dev->netdev);
		scheduler_step();
	}
	std::vector<uint8_t> data_frame(size_t len, uint8_t fill) {
		std::vector<uint8_t> f(len, fill);
		f[0] = 0x08, f[1] = 0x02; // data, from the distribution system
		memcpy(&f[4], GOOD_MAC, 6);
		return f;
	}
	void open_at_basic_rate() {
		ASSERT_EQ(netdev_open(dev->netdev), 0);
		for (unsigned i = 0; i < dev->hw->nr_rates[0]; i++)
			dev->rates[i] = dev->hw->rates[0][i];
		dev->nr_rates = uint8_t(dev->hw->nr_rates[0]);
		dev->rate = 0;
		ASSERT_EQ(dev->op->config(dev, NET80211_CFG_RATE), 0);
	}
};

TEST_F(ar9003_device, OpenRefusesWithoutTheArrays) {
	ar9003_tables = &ar9003_builtin_tables;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev_open(dev->netdev), AR9003_ENOTSUP_ARRAYS);
	EXPECT_FALSE(model->wrote(0x18000));
}

TEST_F(ar9003_device, OpenRefusesAnImageOnATemplateNotIncluded) {
	// Every array is there, but the image rests on template 2's few known fields only.
	tables.set.templates[0].provided = false;
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(netdev_open(dev->netdev), AR9003_ENOTSUP_ARRAYS);
}

TEST_F(ar9003_device, OpenTunesAndMovesFramesBothWays) {
	ASSERT_EQ(probe(), 0);
	open_at_basic_rate();
	EXPECT_EQ(model->freq, 2412);
	EXPECT_TRUE(model->rx_enabled);
	EXPECT_EQ(model->reg(0x0830), hw_ring_start());
	// A frame out, byte for byte, at 2 Mbit/s with short preamble's code.
	auto f = data_frame(100, 0x5a);
	io_buffer* iob = alloc_iob(f.size());
	memcpy(iob_put(iob, f.size()), f.data(), f.size());
	ASSERT_EQ(netdev_tx(dev->netdev, iob), 0);
	ASSERT_EQ(model->sent.size(), 1u);
	EXPECT_EQ(model->sent[0], f);
	EXPECT_EQ(model->bad_checksums, 0u);
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
	// A frame in, with its signal; one whose length passes the buffer is dropped.
	ASSERT_TRUE(model->hear(f, -60, 0x1b, 0, 3000));
	netdev_poll(dev->netdev);
	EXPECT_NE(dev->last_signal, -60) << "a length past the buffer is dropped";
	ASSERT_TRUE(model->hear(f, -40, 0x1b));
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->last_signal, -40);
	for (unsigned i = 0; i < 40; i++) {
		ASSERT_TRUE(model->hear(f, -50, 0x0b)) << i;
		netdev_poll(dev->netdev);
	}
	// Frames keep completing once the status ring has gone round.
	for (unsigned i = 0; i < 40; i++) {
		io_buffer* b = alloc_iob(64);
		memset(iob_put(b, 64), int(i), 64);
		ASSERT_EQ(netdev_tx(dev->netdev, b), 0) << i;
		netdev_poll(dev->netdev);
	}
	EXPECT_EQ(model->sent.size(), 41u);
	EXPECT_EQ(model->ring_overruns, 0u);
	EXPECT_EQ(dev->netdev->tx_stats.good, 41u);
}

// The chip finishes a status entry, and a receive head, with its done bit after the rest
// (the valid signature among it): until then the frame is neither sent nor received.
TEST_F(ar9003_device, StatusCountsOnlyOnceDone) {
	ASSERT_EQ(probe(), 0);
	open_at_basic_rate();
	auto f = data_frame(100, 0x5a);
	auto send = [&] {
		io_buffer* iob = alloc_iob(f.size());
		memcpy(iob_put(iob, f.size()), f.data(), f.size());
		ASSERT_EQ(netdev_tx(dev->netdev, iob), 0);
	};
	send();
	ASSERT_TRUE(model->hear(f, -40, 0x1b));
	model->done_late = true;
	send();
	f[22] = 0x10; // a sequence number of its own
	ASSERT_TRUE(model->hear(f, -70, 0x1b));
	ASSERT_EQ(model->sent.size(), 2u);
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);
	EXPECT_EQ(dev->last_signal, -40);
	model->done_late = false;
	model->land_done();
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 2u);
	EXPECT_EQ(dev->last_signal, -70);
}

TEST_F(ar9003_device, ScansAndAssociatesWithTheScriptedAccessPoint) {
	TARN_NEED_PEER(WLAN_AP_PEERS);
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
	const uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	uint32_t b0 = model->reg(0x8008), b1 = model->reg(0x800c);
	uint8_t got[6];
	memcpy(got, &b0, 4), got[4] = uint8_t(b1), got[5] = uint8_t(b1 >> 8);
	EXPECT_EQ(memcmp(got, bssid, 6), 0);
	EXPECT_EQ(model->channel(), 6u);
	EXPECT_EQ(model->bad_checksums, 0u);
	pci_remove(&holder->pci);
	dev = nullptr;
	ap.finish();
	model->air_fd = -1;
}

TEST_F(ar9003_device, AssociationWritesAndClearsTheBssid) {
	ASSERT_EQ(probe(), 0);
	open_at_basic_rate();
	expect_bssid_follows_association(dev, *model);
}

TEST_F(ar9003_device, ProbeReadsTheChainFromEepromOrOtp) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(dev->netdev->hw_addr, GOOD_MAC, 6), 0);
	pci_remove(&holder->pci);
	dev = nullptr;
	// The same chain in OTP behind an EEPROM that reads all ones.
	model->erase_eeprom();
	model->put_otp(0x3ff, ar9300_model::block(3, 0, patch_at({{2, std::vector<uint8_t>(GOOD_MAC, GOOD_MAC + 6)}})));
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(memcmp(dev->netdev->hw_addr, GOOD_MAC, 6), 0);
	pci_remove(&holder->pci);
	dev = nullptr;
	// Nothing stored anywhere: the card keeps the template's group address and is refused.
	std::fill(model->otp.begin(), model->otp.end(), 0xff);
	EXPECT_NE(probe(), 0);
}

TEST_F(ar9003_device, ChannelChangeAndFullPool) {
	ASSERT_EQ(probe(), 0);
	open_at_basic_rate();
	memcpy(dev->channels, dev->hw->channels, sizeof(dev->channels));
	dev->nr_channels = uint8_t(dev->hw->nr_channels);
	dev->channel = 5;
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_CHANNEL), 0);
	EXPECT_EQ(model->freq, 2437);
	EXPECT_EQ(model->channel(), 6u);
	// Sixteen frames fill the pool; the seventeenth is refused.
	model->tx_held = true;
	for (unsigned i = 0; i < 17; i++) {
		io_buffer* iob = alloc_iob(64);
		memset(iob_put(iob, 64), int(i), 64);
		EXPECT_EQ(netdev_tx(dev->netdev, iob), i < 16 ? 0 : AR9K_ENOMEM) << i;
	}
	model->tx_held = false;
	model->send_queue(0);
	EXPECT_EQ(model->sent.size(), 16u);
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 16u);
	EXPECT_EQ(model->bad_checksums, 0u);
}

// A frame the chip has not sent yet is completed by no status entry but its own.
TEST_F(ar9003_device, OnlyItsOwnStatusCompletesAFrame) {
	ASSERT_EQ(probe(), 0);
	open_at_basic_rate();
	ar9300_txs_ring& ring = static_cast<ar5416_priv*>(dev->priv)->hw->ar9300.ts_ring;
	auto send = [&](uint8_t fill) {
		io_buffer* iob = alloc_iob(64);
		memset(iob_put(iob, 64), fill, 64);
		return netdev_tx(dev->netdev, iob);
	};
	auto completed = [&] { return dev->netdev->tx_stats.good + dev->netdev->tx_stats.bad; };
	model->tx_held = true;
	ASSERT_EQ(send(1), 0);
	// The chip writes an entry without its signature.
	uint32_t* e = ring.mem + ring.tail * AR9300_TXS_WORDS;
	e[0] = 0x12348000, e[8] = 1;
	model->ring_head += ar9300_model::TXS_BYTES;
	model->isr |= 0x40;
	netdev_poll(dev->netdev);
	EXPECT_EQ(completed(), 0u) << "a foreign entry completed the frame";
	model->tx_held = false;
	model->send_queue(0);
	netdev_poll(dev->netdev);
	EXPECT_EQ(dev->netdev->tx_stats.good, 1u);

	// A frame sent but not yet reaped when a channel change drains the queue: its entry
	// goes with it, and the next frame waits for its own.
	ASSERT_EQ(send(2), 0);
	memcpy(dev->channels, dev->hw->channels, sizeof(dev->channels));
	dev->nr_channels = uint8_t(dev->hw->nr_channels);
	dev->channel = 5;
	ASSERT_EQ(dev->op->config(dev, NET80211_CFG_CHANNEL), 0);
	model->tx_held = true;
	unsigned before = completed();
	ASSERT_EQ(send(3), 0);
	model->isr |= 0x40;
	netdev_poll(dev->netdev);
	EXPECT_EQ(completed(), before) << "a drained frame's entry completed the next one";
	model->tx_held = false;
	model->send_queue(0);
	netdev_poll(dev->netdev);
	EXPECT_EQ(completed(), before + 1);
	EXPECT_EQ(model->ring_overruns, 0u);
}

} // namespace

namespace {

// ---- the shared conformance suite, in 802.11 frames ---------------------------------------------

// The AR9300 model with the arrays and templates of the model's choosing in place while
// it lives.
struct ar9300_suite_chip : ar9300_model {
	model_tables tables;
	const ar9003_table_set* saved;
	ar9300_suite_chip() : ar9300_model(BDF, AR9XXX_AR9300), saved(ar9003_tables) {
		ar9003_tables = &tables.set;
		eeprom_busy_polls = 0;
		set_mac(GOOD_MAC);
	}
	~ar9300_suite_chip() override { ar9003_tables = saved; }
};

nic_chip* make_ar9300() { return new ar9300_suite_chip(); }

const nic_chip_kind ar9300_kind = {.name = "ar9300",
				   .make = make_ar9300,
				   .driver_name = "ar9300",
				   .tx_ring = 16,
				   .link_state = false,
				   .hostile = RX_LONGER_THAN_BUFFER | RX_SHORTER_THAN_HEADER | RX_ERROR_STATUS |
					      RX_PARTIAL,
				   .counted = 0,
				   .rx_trailer = 0,
				   .wlan = true,
				   // The length counts the FCS; the largest frame with it is 2332 bytes.
				   .rx_bounds = {rx_len_max(2332, 2328)},
				   .rx_bounds_uncounted = true};

} // namespace

INSTANTIATE_TEST_SUITE_P(ar9003, nic_conformance, ::testing::Values(&ar9300_kind), nic_chip_kind_name);

namespace {

// ---- what the 802.11 layer is handed of a received frame, on both families ----------------------

struct ar9xxx_rx_to_layer : pci_nic_test<ar9xxx_model> {};

TEST_F(ar9xxx_rx_to_layer, FiftyFourOnFiveGigahertzArrivesAs540WithItsSignal) {
	struct row {
		const char* chip;
		ar9xxx_model* (*make)();
		bool (*hear)(ar9xxx_model&, const bytes&, int8_t rssi, uint8_t code);
	};
	const row rows[] = {
		{"ar9280", make_ar9280_suite_chip,
		 [](ar9xxx_model& m, const bytes& f, int8_t rssi, uint8_t code) { return m.inject_rx(f, rssi, code); }},
		{"ar9300", [] { return static_cast<ar9xxx_model*>(new ar9300_suite_chip()); },
		 [](ar9xxx_model& m, const bytes& f, int8_t rssi, uint8_t code) {
			 return static_cast<ar9300_model&>(m).hear(f, rssi, code);
		 }},
	};
	const uint8_t ap[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
	for (const row& r : rows) {
		SCOPED_TRACE(r.chip);
		adopt(r.make());
		ASSERT_EQ(probe(), 0);
		net80211_device* dev = net80211_get(netdev);
		net80211_set_state(dev, 0, NET80211_NO_ASSOC, 0); // no scan: only this test speaks
		ASSERT_EQ(netdev_open(netdev), 0);
		memcpy(dev->channels, dev->hw->channels, sizeof(dev->channels));
		dev->nr_channels = uint8_t(dev->hw->nr_channels);
		dev->channel = 0;
		while (dev->channel < dev->nr_channels && dev->channels[dev->channel].center_freq != 5180)
			dev->channel++;
		ASSERT_LT(dev->channel, dev->nr_channels);
		ASSERT_EQ(net80211_config(dev, NET80211_CFG_CHANNEL), 0);
		ASSERT_EQ(model->freq, 5180);
		unsigned band = dev->channels[dev->channel].band;
		memcpy(dev->rates, dev->hw->rates[band], sizeof(dev->rates));
		dev->nr_rates = uint8_t(dev->hw->nr_rates[band]);
		dev->rate = 0;
		ASSERT_EQ(net80211_config(dev, NET80211_CFG_RATE), 0);
		// The layer hands the rate of a data frame to rate control, which counts it
		// against the rate of that value in the station's list.
		dev->rctl = rc80211_init();
		ASSERT_NE(dev->rctl, nullptr);
		dev->rctl->started = 1;
		bytes f(100, 0x5a);
		f[0] = 0x08, f[1] = 0x02; // data, from the distribution system
		memcpy(&f[4], netdev->hw_addr, 6), memcpy(&f[10], ap, 6), memcpy(&f[16], ap, 6);
		f[22] = 0x30, f[23] = 0;
		dev->last_signal = 1;
		ASSERT_TRUE(r.hear(*model, f, -42, 0x0C)); // 54 Mbit/s
		netdev_poll(netdev);
		EXPECT_EQ(dev->last_signal, -42);
		unsigned at_540 = 0;
		for (unsigned i = 0; i < dev->nr_rates; i++) {
			at_540 += dev->rates[i] == 540 ? dev->rctl->rx_count[i] : 0;
			EXPECT_EQ(dev->rctl->rx_count[i], dev->rates[i] == 540 ? 1u : 0u) << dev->rates[i];
		}
		EXPECT_EQ(at_540, 1u);
		remove();
	}
}

} // namespace
