// The AR9xxx EEPROM layer against the chip model's EEPROM port: reading and checking
// the 4K, AR9287 and default layouts (either byte order), the numeric routines at their
// edges, and the board and power registers a known card gives.
#include <gtest/gtest.h>
#include <string.h>
#include <map>
#include <memory>
#include <vector>
#include "tests/platform/models/ar9xxx.h"
#include "tests/platform/models/ar9xxx_eeprom_images.h"
#include "core/malloc.h"
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "net/netdevice.h"
#include "net/wlan/net80211.h"

using namespace tarn;
using namespace tarn::test;

namespace {

constexpr uint32_t BDF = PCI_BUSDEVFN(0, 0, 12, 0);
constexpr uint8_t MAC[6] = {0x00, 0x03, 0x7f, 0xa1, 0xb2, 0xc3};

// A hardware record wired to the model the way the PCI front end wires it: registers
// through the memory BAR, EEPROM words through the bus operation and its status port.
struct eeprom_rig {
	ar9xxx_model chip;
	std::unique_ptr<ar5416_priv> priv{new ar5416_priv()};
	std::unique_ptr<ar5416_hw> hw{new ar5416_hw()};
	ar5416_channel chan{};

	explicit eeprom_rig(const ar9xxx_chip& c, uint8_t chains = 1) : chip(BDF, c) {
		priv->regs = io_window::mmio(ar9xxx_model::BAR, ar9xxx_model::BAR_SIZE);
		priv->hw = hw.get();
		hw->reg_ops = ar5416_register_ops;
		hw->common.ah = hw.get();
		hw->common.priv = priv.get();
		hw->common.bus_ops = &ar5416_pci_bus_ops;
		hw->devid = c.device;
		hw->macversion = c.macversion;
		hw->macrev = c.macrev;
		hw->caps.tx_chainmask = hw->caps.rx_chainmask = chains;
		tune(2412, CHANNEL_G);
	}
	void load(const std::vector<uint16_t>& words) {
		std::fill(chip.eeprom.begin(), chip.eeprom.end(), 0xFFFF);
		std::copy(words.begin(), words.end(), chip.eeprom.begin());
	}
	int init(const std::vector<uint16_t>& words) {
		load(words);
		return ar5416_eeprom_init(hw.get());
	}
	void tune(uint16_t mhz, uint32_t mode) {
		chan.channel = mhz;
		chan.channel_flags = mode & (CHANNEL_2GHZ | CHANNEL_5GHZ | CHANNEL_CCK | CHANNEL_OFDM);
		chan.chanmode = mode;
	}
	const ar5416_eeprom_ops* ops() const { return hw->eep_ops; }
	uint32_t param(uint32_t p) { return hw->eep_ops->get_param(hw.get(), p); }
	void board() { hw->eep_ops->set_board_values(hw.get(), &chan); }
	void power(uint16_t ctl = 0x10, bool test = false, uint8_t limit = 63) {
		hw->eep_ops->set_txpower(hw.get(), &chan, ctl, 0, 63, limit, test);
	}
	uint32_t reg(uint32_t r) const { return chip.reg(r); }
	// The last value written to a register, or ~0 when it was never written.
	uint32_t written(uint32_t r) const {
		for (auto it = chip.writes.rbegin(); it != chip.writes.rend(); ++it)
			if (it->first == r)
				return it->second;
		return ~0u;
	}
	unsigned writes_to(uint32_t r) const {
		unsigned n = 0;
		for (auto& w : chip.writes)
			n += w.first == r;
		return n;
	}
};

struct layout_case {
	const char* name;
	const ar9xxx_chip* chip;
	ar9xxx_eeprom_image (*image)(const uint8_t*);
	const ar5416_eeprom_ops* ops;
};
const layout_case LAYOUTS[] = {
	{"default", &AR9XXX_AR9280, ar9xxx_image_def, &ar5416_def_eeprom_ops},
	{"4K", &AR9XXX_AR9285, ar9xxx_image_4k, &ar5416_4k_eeprom_ops},
	{"AR9287", &AR9XXX_AR9287, ar9xxx_image_9287, &ar5416_ar9287_eeprom_ops},
};

// Six 6-bit rate fields of a rate register.
std::vector<uint32_t> fields(uint32_t v) { return {v & 0x3F, (v >> 8) & 0x3F, (v >> 16) & 0x3F, (v >> 24) & 0x3F}; }

} // namespace

// ---- reading and checking ------------------------------------------------------------------

TEST(Ar9xxxEeprom, ReadAndChecksumPerLayout) {
	struct variant {
		const char* name;
		bool swapped, good;
		unsigned major, minor;
		int rc;
	};
	const variant variants[] = {
		{"good", false, true, 14, 3, 0},
		{"swapped", true, true, 14, 3, 0},
		{"bad XOR", false, false, 14, 3, AR9E_EINVAL},
		{"swapped bad XOR", true, false, 14, 3, AR9E_EINVAL},
		{"major 13", false, true, 13, 3, AR9E_EINVAL},
		{"minor 0", false, true, 14, 0, AR9E_EINVAL},
	};
	for (const layout_case& lc : LAYOUTS) {
		for (const variant& v : variants) {
			SCOPED_TRACE(std::string(lc.name) + " " + v.name);
			eeprom_rig rig(*lc.chip);
			ar9xxx_eeprom_image im = lc.image(MAC);
			im.set_version(v.major, v.minor);
			EXPECT_EQ(rig.init(im.words(v.swapped, v.good)), v.rc);
			EXPECT_EQ(rig.ops(), lc.ops);
			if (v.rc)
				continue;
			// Either byte order leaves the record exactly as the card's maker wrote it,
			// checksum word aside.
			std::vector<uint8_t> got(rig.hw->eeprom.bytes, rig.hw->eeprom.bytes + im.size());
			got[2] = im.rec[2], got[3] = im.rec[3];
			EXPECT_EQ(got, im.rec);
			EXPECT_EQ(rig.param(EEP_MAC_LSW), 0x0003u);
			EXPECT_EQ(rig.param(EEP_MAC_MID), 0x7fa1u);
			EXPECT_EQ(rig.param(EEP_MAC_MSW), 0xb2c3u);
			EXPECT_EQ(rig.param(EEP_REG_0), 0x0010u);
			EXPECT_EQ(rig.param(EEP_MINOR_REV), 3u);
			EXPECT_EQ(rig.ops()->get_version(rig.hw.get()), 14);
			EXPECT_EQ(rig.ops()->get_revision(rig.hw.get()), 3);
		}
	}
}

TEST(Ar9xxxEeprom, UnreadableMagicOrImageIsAnIoError) {
	for (const layout_case& lc : LAYOUTS) {
		SCOPED_TRACE(lc.name);
		ar9xxx_eeprom_image im = lc.image(MAC);
		eeprom_rig rig(*lc.chip);
		// The magic word's access never completes: no check may pass unread.
		rig.chip.eeprom_fail = {0};
		int rc = rig.init(im.words());
		EXPECT_EQ(rc, AR9E_EIO_MAGIC);
		EXPECT_LT(rc, 0);
		rig.chip.eeprom_fail = {im.first_word() + 7};
		EXPECT_EQ(rig.init(im.words()), AR9E_EIO);
	}
}

TEST(Ar9xxxEeprom, ChecksumLengthRule) {
	for (const layout_case& lc : LAYOUTS) {
		SCOPED_TRACE(lc.name);
		eeprom_rig rig(*lc.chip);
		ar9xxx_eeprom_image im = lc.image(MAC);
		// A length above the record checksums every word.
		im.put16(0x00, 0xFFFF);
		std::vector<uint16_t> w = im.words();
		EXPECT_EQ(rig.init(w), 0);
		w.back() ^= 0x0100;
		EXPECT_EQ(rig.init(w), AR9E_EINVAL);
		// A short length leaves the words after it out of the sum.
		im.put16(0x00, 0x20);
		w = im.words();
		w[im.first_word() + 0x20] ^= 0x0100;
		EXPECT_EQ(rig.init(w), 0);
		// A foreign magic is refused outright.
		w[0] = 0x1234;
		EXPECT_EQ(rig.init(w), AR9E_EINVAL);
	}
}

TEST(Ar9xxxEeprom, LayoutByMacVersion) {
	const std::pair<uint32_t, const ar5416_eeprom_ops*> rows[] = {
		{0x0C, &ar5416_def_eeprom_ops}, {0x0D, &ar5416_def_eeprom_ops},     {0x14, &ar5416_def_eeprom_ops},
		{0x40, &ar5416_def_eeprom_ops}, {0x80, &ar5416_def_eeprom_ops},     {0xC0, &ar5416_4k_eeprom_ops},
		{0x140, &ar5416_4k_eeprom_ops}, {0x180, &ar5416_ar9287_eeprom_ops}, {0x1C0, &ar9003_eeprom_ops},
		{0x240, &ar9003_eeprom_ops},
	};
	for (auto& r : rows)
		EXPECT_EQ(ar5416_eeprom_choose(r.first), r.second) << std::hex << r.first;
}

TEST(Ar9xxxEeprom, LayoutParameters) {
	{
		eeprom_rig def(AR9XXX_AR9280, 7);
		ar9xxx_eeprom_image d = ar9xxx_image_def(MAC);
		d.put8(0x80 + 0x23, 0xE5);
		d.put8(0xE8 + 0x23, 0xE7);
		d.put8(0x24, 1);
		d.put8(0x29, 0xFD);
		ASSERT_EQ(def.init(d.words()), 0);
		EXPECT_EQ(def.param(EEP_NFTHRESH_5), 0xE5u);
		EXPECT_EQ(def.param(EEP_NFTHRESH_2), 0xE7u);
		EXPECT_EQ(def.param(EEP_OL_PWRCTRL), 1u);
		EXPECT_EQ(int32_t(def.param(EEP_PWR_TABLE_OFFSET)), -3);
		EXPECT_EQ(def.param(EEP_TX_MASK), 7u);
		EXPECT_EQ(def.param(EEP_PAPRD), 0u);
		d.set_version(14, 0x12);
		ASSERT_EQ(def.init(d.words()), 0);
		EXPECT_EQ(def.param(EEP_OL_PWRCTRL), 0u);
		EXPECT_EQ(int32_t(def.param(EEP_PWR_TABLE_OFFSET)), -5);
	}
	{
		eeprom_rig k4(AR9XXX_AR9285);
		ASSERT_EQ(k4.init(ar9xxx_image_4k(MAC).words()), 0);
		EXPECT_EQ(k4.param(EEP_OB_2), 3u);
		EXPECT_EQ(k4.param(EEP_DB_2), 2u);
		EXPECT_EQ(k4.param(EEP_MODAL_VER), 3u);
		EXPECT_EQ(k4.param(EEP_ANT_DIV_CTL1), 5u);
		EXPECT_EQ(int32_t(k4.param(EEP_PWR_TABLE_OFFSET)), -5);
	}
	eeprom_rig p(AR9XXX_AR9287, 3);
	ar9xxx_eeprom_image pi = ar9xxx_image_9287(MAC);
	ASSERT_EQ(p.init(pi.words()), 0);
	EXPECT_EQ(int32_t(p.param(EEP_NFTHRESH_2)), -30);
	EXPECT_EQ(int32_t(p.param(EEP_TEMPSENSE_SLOPE)), -2);
	EXPECT_EQ(p.param(EEP_TEMPSENSE_SLOPE_PAL_ON), 3u);
	pi.set_version(14, 2);
	ASSERT_EQ(p.init(pi.words()), 0);
	EXPECT_EQ(p.param(EEP_TEMPSENSE_SLOPE_PAL_ON), 0u);
}

TEST(Ar9xxxEeprom, SpurChannels) {
	{
		eeprom_rig def(AR9XXX_AR9280);
		ASSERT_EQ(def.init(ar9xxx_image_def(MAC).words()), 0);
		EXPECT_EQ(def.ops()->get_spur_channel(def.hw.get(), 0, true), AR_NO_SPUR);
		def.hw->spur_mode = 2;
		EXPECT_EQ(def.ops()->get_spur_channel(def.hw.get(), 0, true), 0x0A5C);
		EXPECT_EQ(def.ops()->get_spur_channel(def.hw.get(), 0, false), 0x1450);
		EXPECT_EQ(def.ops()->get_spur_channel(def.hw.get(), 1, false), AR_NO_SPUR);
		// The list holds five entries; indices past it are not spurs.
		EXPECT_EQ(def.ops()->get_spur_channel(def.hw.get(), 9, false), AR_NO_SPUR);
	}
	// The AR9287 list sits at an odd offset, and survives a byte-swapped part.
	eeprom_rig p(AR9XXX_AR9287);
	ASSERT_EQ(p.init(ar9xxx_image_9287(MAC).words(true)), 0);
	p.hw->spur_mode = 2;
	EXPECT_EQ(p.ops()->get_spur_channel(p.hw.get(), 0, true), 0x0A5C);
}

// ---- numeric routines --------------------------------------------------------------------------

TEST(Ar9xxxEeprom, CoreEdges) {
	EXPECT_EQ(ar5416_bin_to_freq(0xFF, true), 255);
	EXPECT_EQ(ar5416_bin_to_freq(112, true), 2412);
	EXPECT_EQ(ar5416_bin_to_freq(76, false), 5180);
	EXPECT_EQ(ar5416_freq_to_bin(2412, true), 112);
	EXPECT_EQ(ar5416_freq_to_bin(5182, false), 76);

	EXPECT_EQ(ar5416_linear_interp(7, 5, 5, 11, 99), 11);
	EXPECT_EQ(ar5416_linear_interp(5, 0, 10, -3, 0), -1); // truncated toward zero
	EXPECT_EQ(ar5416_linear_interp(3, 0, 4, 0, 40), 30);

	const uint8_t list[] = {10, 20, 30};
	struct {
		uint8_t target;
		bool exact;
		uint16_t lo, hi;
	} brackets[] = {{5, true, 0, 0},   {10, true, 0, 0}, {20, true, 1, 1},
			{25, false, 1, 2}, {30, true, 2, 2}, {99, true, 2, 2}};
	for (auto& b : brackets) {
		uint16_t lo = 77, hi = 77;
		EXPECT_EQ(ar5416_find_bracket(b.target, list, 3, &lo, &hi), b.exact) << int(b.target);
		EXPECT_EQ(lo, b.lo);
		EXPECT_EQ(hi, b.hi);
	}

	// Edges: exact match; between with the flag; between without; all above the target.
	const ar5416_ctl_edge edges[] = {{112, 0x40 | 30}, {137, 28}, {162, 0x40 | 26}, {0xFF, 0}, {200, 5}};
	EXPECT_EQ(ar5416_ctl_edge_power(2437, edges, true, 5), 28);
	EXPECT_EQ(ar5416_ctl_edge_power(2420, edges, true, 5), 30);
	EXPECT_EQ(ar5416_ctl_edge_power(2450, edges, true, 5), 63);
	EXPECT_EQ(ar5416_ctl_edge_power(2400, edges, true, 5), 63);
	EXPECT_EQ(ar5416_ctl_edge_power(2500, edges, true, 5), 63); // 0xFF ends the list
}

TEST(Ar9xxxEeprom, TargetPowers) {
	eeprom_rig rig(AR9XXX_AR9285);
	const ar5416_target_power_legacy table[] = {
		{112, {30, 28, 26, 24}}, {137, {20, 18, 16, 14}}, {0xFF, {1, 1, 1, 1}}};
	struct {
		uint16_t mhz;
		uint8_t bchan, p0, p3;
	} rows[] = {{2400, 112, 30, 24},
		    {2412, 112, 30, 24},
		    {2437, 137, 20, 14},
		    {2472, 137, 20, 14},
		    {2422, 0xAA, 26, 20}};
	for (auto& r : rows) {
		rig.tune(r.mhz, CHANNEL_G);
		ar5416_target_power_legacy out = {0xAA, {}};
		ar5416_targets_legacy(rig.hw.get(), &rig.chan, table, 3, &out, 4, false);
		EXPECT_EQ(out.bchannel, r.bchan) << r.mhz;
		EXPECT_EQ(out.power[0], r.p0) << r.mhz;
		EXPECT_EQ(out.power[3], r.p3) << r.mhz;
	}
	// An HT40 channel looks HT targets up at its synthesizer centre (2422 + 10).
	const ar5416_target_power_ht ht[] = {{112, {40, 40, 40, 40, 40, 40, 40, 40}},
					     {132, {20, 20, 20, 20, 20, 20, 20, 20}}};
	rig.tune(2422, CHANNEL_G | CHANNEL_HT40PLUS);
	ar5416_target_power_ht out{};
	ar5416_targets_ht(rig.hw.get(), &rig.chan, ht, 2, &out, 8, true);
	EXPECT_EQ(out.power[7], 20);
	ar5416_targets_ht(rig.hw.get(), &rig.chan, ht, 2, &out, 8, false);
	EXPECT_EQ(out.power[7], 30);
}

TEST(Ar9xxxEeprom, PowerCurveStaysInItsTable) {
	// Separate heap blocks, so a read or write outside them is caught.
	auto curve = std::make_unique<uint8_t[]>(AR5416_PD_CURVE);
	std::vector<uint8_t> pwr = {10, 20, 30, 40, 50}, vpd = {5, 35, 65, 95, 125};
	EXPECT_EQ(ar5416_fill_power_curve(20, 20, pwr.data(), vpd.data(), 5, curve.get()), 1u);
	EXPECT_EQ(curve[0], 35);
	EXPECT_EQ(ar5416_fill_power_curve(10, 14, pwr.data(), vpd.data(), 5, curve.get()), 3u);
	EXPECT_EQ(curve[1], 11); // 12 lies 2/10 of the way from 10 to 20
	// Stored powers spanning more than the table, or crossing, stay within its 64 bytes.
	EXPECT_EQ(ar5416_fill_power_curve(0, 250, pwr.data(), vpd.data(), 5, curve.get()), 64u);
	EXPECT_EQ(ar5416_fill_power_curve(40, 10, pwr.data(), vpd.data(), 5, curve.get()), 1u);
	// One intercept (the AR9287 closed loop): the curve is its detector value.
	std::vector<uint8_t> p1 = {24}, v1 = {77};
	EXPECT_EQ(ar5416_fill_power_curve(24, 24, p1.data(), v1.data(), 1, curve.get()), 1u);
	EXPECT_EQ(curve[0], 77);
}

namespace {
// Pier records of a layout: pier i's gain g powers from `lo + i` in steps of 8.
std::vector<uint8_t> piers_of(unsigned n, unsigned gains, unsigned ints, unsigned stride, unsigned vstart,
			      unsigned lo = 0, unsigned step = 8) {
	std::vector<uint8_t> p(n * stride, 0);
	for (unsigned i = 0; i < n; i++)
		for (unsigned g = 0; g < gains; g++)
			for (unsigned k = 0; k < ints; k++) {
				p[i * stride + g * ints + k] = uint8_t(lo + 4 * g + step * k + i);
				p[i * stride + vstart + g * ints + k] = uint8_t(10 + 30 * k + g);
			}
	return p;
}
} // namespace

TEST(Ar9xxxEeprom, PdadcBoundariesAndFill) {
	const uint8_t bins[] = {112, 137, 172, 0xFF};
	uint16_t bounds[4];
	auto pdadc = std::make_unique<uint8_t[]>(AR5416_PDADC_VALUES);

	// 4K, one gain: the unused boundaries are 58.
	eeprom_rig k4(AR9XXX_AR9285);
	std::vector<uint8_t> p4 = piers_of(3, 2, 5, 20, 10);
	ar5416_pdadc_table(k4.hw.get(), &k4.chan, p4.data(), bins, 3, 6, bounds, pdadc.get(), 1);
	EXPECT_EQ(bounds[1], 58);
	EXPECT_EQ(bounds[3], 58);
	// The table is always 128 bytes, the tail repeating the last computed one.
	EXPECT_EQ(pdadc[127], pdadc[126]);

	// Default, two gains, between piers: boundaries 2 and 3 repeat boundary 1.
	eeprom_rig def(AR9XXX_AR9280);
	def.tune(2425, CHANNEL_G);
	std::vector<uint8_t> pd = piers_of(3, 4, 5, 40, 20);
	ar5416_pdadc_table(def.hw.get(), &def.chan, pd.data(), bins, 3, 6, bounds, pdadc.get(), 2);
	EXPECT_EQ(bounds[2], bounds[1]);
	EXPECT_EQ(bounds[3], bounds[1]);
	EXPECT_EQ(bounds[1], 18); // half the smaller top power of gain 1 (36)

	// AR5416 revision 0 forces boundary 0 to 23; revision 1 does not.
	eeprom_rig old(AR9XXX_AR5416);
	old.hw->macversion = AR_SREV_5418;
	old.hw->macrev = 0;
	ar5416_pdadc_table(old.hw.get(), &old.chan, pd.data(), bins, 3, 6, bounds, pdadc.get(), 2);
	EXPECT_EQ(bounds[0], 23);
	old.hw->macrev = 1;
	ar5416_pdadc_table(old.hw.get(), &old.chan, pd.data(), bins, 3, 6, bounds, pdadc.get(), 2);
	EXPECT_NE(bounds[0], 23);

	// Neighbouring piers whose power ranges do not overlap (bounds cross) and a pier
	// spanning beyond the table stay inside the work tables.
	std::vector<uint8_t> cross = piers_of(3, 4, 5, 40, 20, 0, 8);
	for (unsigned g = 0; g < 4; g++)
		for (unsigned k = 0; k < 5; k++)
			cross[40 + g * 5 + k] = uint8_t(200 + k);
	def.tune(2425, CHANNEL_G);
	ar5416_pdadc_table(def.hw.get(), &def.chan, cross.data(), bins, 3, 6, bounds, pdadc.get(), 4);
	std::vector<uint8_t> wide = piers_of(3, 4, 5, 40, 20, 0, 60);
	def.tune(2412, CHANNEL_G);
	ar5416_pdadc_table(def.hw.get(), &def.chan, wide.data(), bins, 3, 6, bounds, pdadc.get(), 4);
	for (uint16_t b : bounds)
		EXPECT_LE(b, 63);

	// AR9287: one intercept per gain.
	eeprom_rig p(AR9XXX_AR9287);
	std::vector<uint8_t> p9 = piers_of(3, 4, 1, 40, 4);
	ar5416_pdadc_table(p.hw.get(), &p.chan, p9.data(), bins, 3, 6, bounds, pdadc.get(), 4);
	EXPECT_EQ(pdadc[127], pdadc[126]);
}

TEST(Ar9xxxEeprom, PdadcShift) {
	std::vector<uint8_t> base(AR5416_PDADC_VALUES);
	for (unsigned i = 0; i < base.size(); i++)
		base[i] = uint8_t(i);
	std::vector<uint8_t> t = base;
	ar5416_eep_pdadc_shift(t.data(), -5);
	EXPECT_EQ(t, base);
	ar5416_eep_pdadc_shift(t.data(), -4);
	EXPECT_EQ(t[0], 2);
	EXPECT_EQ(t[125], 127);
	EXPECT_EQ(t[126], 126);
	EXPECT_EQ(t[127], 126);
	// A stored offset of 59 or more would shift by 128 or more: bounded by the table.
	for (int off : {59, 70, 127}) {
		t = base;
		ar5416_eep_pdadc_shift(t.data(), off);
		EXPECT_EQ(t[0], 127) << off;
	}
	// Below neutral the table is left as it is.
	t = base;
	ar5416_eep_pdadc_shift(t.data(), -9);
	EXPECT_EQ(t, base);
}

// ---- board values ---------------------------------------------------------------------------------

TEST(Ar9xxxEeprom, BoardValues4K) {
	eeprom_rig rig(AR9XXX_AR9285);
	ar9xxx_eeprom_image im = ar9xxx_image_4k(MAC);
	ASSERT_EQ(rig.init(im.words(true)), 0);
	rig.chip.writes.clear();
	rig.board();
	EXPECT_EQ(rig.written(0x9964), 0x0000B060u);
	EXPECT_EQ(rig.written(0x9960), 0x00000110u);
	ASSERT_GE(rig.chip.writes.size(), 2u);
	EXPECT_EQ(rig.chip.writes[0].first, 0x9964u); // common first, then chain 0
	EXPECT_EQ(rig.reg(0x9920) & 0x7FF, 0x11u << 5 | 0x05);
	EXPECT_EQ((rig.reg(0xA20C) >> 12) & 0x1F, 0x0Bu);
	EXPECT_EQ((rig.reg(0xB20C) >> 17) & 0x1F, 0x13u);
	EXPECT_EQ((rig.reg(0x9848) >> 7) & 0x7F, 0x0Au);
	EXPECT_EQ((rig.reg(0xA848) >> 14) & 0x7F, 0x0Eu);
	EXPECT_EQ(rig.written(0x9834), 0x2A2A0E0Eu);
	EXPECT_EQ((rig.reg(0x9828) >> 16) & 0xFF, 0x03u);
	EXPECT_EQ((rig.reg(0x9864) >> 12) & 0xFF, 0x1Cu);
	EXPECT_EQ(rig.reg(0x99B8) & 0xFF, 0x1Cu);
	// Modal version 3: O = 3, 4, 1, 2, 3; A = 1, 2, 3, 4, 5; B = 5, 6, 6, 7, 7.
	uint32_t top2 = rig.reg(0x7828), top3 = rig.reg(0x782C);
	const unsigned ob[5] = {3, 4, 1, 2, 3}, db[5] = {1, 2, 3, 4, 5}, bb[5] = {5, 6, 6, 7, 7};
	for (unsigned i = 0; i < 5; i++) {
		EXPECT_EQ((top2 >> (21 - 3 * i)) & 7, ob[i]) << i;
		EXPECT_EQ((top3 >> (23 - 3 * i)) & 7, bb[i]) << i;
	}
	for (unsigned i = 0; i < 3; i++)
		EXPECT_EQ((top2 >> (6 - 3 * i)) & 7, db[i]) << i;
	EXPECT_EQ((top3 >> 29) & 7, db[3]);
	EXPECT_EQ((top3 >> 26) & 7, db[4]);
	// Diversity bits from bytes 0x5B (0x53) and 0x5D (0x25): bit 24 = 1, bits 25-26 = 2,
	// bits 27-28 = 0, bit 29 = 0, bit 30 = 1.
	EXPECT_EQ((rig.reg(0x99AC) >> 24) & 0x7F, 0x01u | 0x2u << 1 | 0x1u << 6);

	// Modal version 1 repeats the high nibble for values 1 to 4.
	im.put8(0x59, 1);
	ASSERT_EQ(rig.init(im.words()), 0);
	rig.board();
	top2 = rig.reg(0x7828);
	for (unsigned i = 1; i < 5; i++)
		EXPECT_EQ((top2 >> (21 - 3 * i)) & 7, 4u) << i;
}

TEST(Ar9xxxEeprom, BoardValues9287) {
	eeprom_rig rig(AR9XXX_AR9287, 3);
	ASSERT_EQ(rig.init(ar9xxx_image_9287(MAC).words()), 0);
	rig.tune(2422, CHANNEL_G | CHANNEL_HT40PLUS);
	rig.board();
	EXPECT_EQ(rig.written(0x9964), 0x0000B070u);
	EXPECT_EQ(rig.written(0x9960), 0x00000150u);
	EXPECT_EQ(rig.written(0xA960), 0x00000160u);
	EXPECT_EQ(rig.reg(0xA920) & 0x7FF, 0x12u << 5 | 0x06);
	EXPECT_EQ((rig.reg(0xB20C) >> 12) & 0x1F, 0x0Cu);
	EXPECT_EQ((rig.reg(0xA848) >> 7) & 0x7F, 0x0Bu);
	EXPECT_EQ((rig.reg(0x9844) >> 7) & 0x7F, 0x3Du); // the HT40 settling time
	for (uint32_t r : {0x7808u, 0x785Cu})
		for (unsigned i = 0; i < 6; i++)
			EXPECT_EQ((rig.reg(r) >> (29 - 3 * i)) & 7, 1 + i) << std::hex << r;
	EXPECT_EQ(rig.reg(0x78B4) >> 30, 2u);
}

TEST(Ar9xxxEeprom, BoardValuesDefaultBandsAndChainOffsets) {
	ar9xxx_eeprom_image im = ar9xxx_image_def(MAC);
	{
		eeprom_rig rig(AR9XXX_AR9280, 3);
		ASSERT_EQ(rig.init(im.words()), 0);
		rig.tune(5180, CHANNEL_A);
		rig.board();
		EXPECT_EQ(rig.written(0x9964), 0xB080u); // the 5 GHz header's low 16 bits
		EXPECT_EQ((rig.reg(0x7818) >> 16) & 7, 3u);
		EXPECT_EQ((rig.reg(0x783C) >> 19) & 7, 5u);
		rig.tune(2412, CHANNEL_G);
		rig.board();
		EXPECT_EQ(rig.written(0x9964), 0xB081u);
		EXPECT_EQ(rig.written(0xA960), 0x111u);
		EXPECT_EQ(rig.writes_to(0xB960), 0u); // no third chain on the AR9280
	}
	// AR5416 revision 2 wired with chains 0 and 2: chain 1 at 0x2000, chain 2 at 0x1000.
	eeprom_rig old(AR9XXX_AR5416, 5);
	ASSERT_EQ(old.init(im.words()), 0);
	old.board();
	EXPECT_EQ(old.written(0xB960), 0x111u);
	EXPECT_EQ(old.written(0xA960), 0x121u);
	EXPECT_EQ((old.reg(0xB848) >> 12) & 0x3F, 0x0Bu); // older MACs: bits 12-17
}

TEST(Ar9xxxEeprom, DefaultCheckFlags7894AndAddacFixup) {
	ar9xxx_eeprom_image im = ar9xxx_image_def(MAC);
	im.put8(0x1F, 0);
	ar9xxx_chip c = AR9XXX_AR9280;
	c.device = 0x0029;
	{
		eeprom_rig rig(c);
		ASSERT_EQ(rig.init(im.words()), 0);
		EXPECT_EQ(rig.hw->eep_7894_flag, 1);
	}
	{
		eeprom_rig other(AR9XXX_AR9280);
		ASSERT_EQ(other.init(im.words()), 0);
		EXPECT_EQ(other.hw->eep_7894_flag, 0);
	}

	// AR9160: the bias level comes from the list when the header says 0xFF.
	ar9xxx_chip c9160 = AR9XXX_AR5416;
	c9160.macversion = AR_SREV_9160;
	eeprom_rig a(c9160);
	unsigned m = im.modal(true);
	im.put8(m + 0x31, 0xFF);
	im.put16(m + 0x48, 0x4000 | 112); // level 1 from 2412
	im.put16(m + 0x4A, 0x0000);
	im.put16(m + 0x4C, 0x0000);
	std::vector<uint32_t> addac(8 * 2, 0), bank(8 * 2, 0);
	for (unsigned r = 0; r < 8; r++)
		addac[2 * r] = 0x7800 + 4 * r, addac[2 * r + 1] = 0xFF;
	auto level_at = [&](uint16_t mhz) {
		a.hw->arrays.addac = {addac.data(), 8, 2};
		a.hw->rf_banks[7] = bank.data();
		a.tune(mhz, CHANNEL_G);
		a.ops()->set_addac(a.hw.get(), &a.chan);
		EXPECT_EQ(a.hw->arrays.addac.values, bank.data());
		EXPECT_EQ(bank[7 * 2 + 1] & ~0x18u, 0xE7u);
		return (bank[7 * 2 + 1] >> 3) & 3;
	};
	// An empty list after entry 0 leaves entry 0's level.
	ASSERT_EQ(a.init(im.words()), 0);
	EXPECT_EQ(level_at(2462), 1u);
	EXPECT_EQ(addac[7 * 2 + 1], 0xFFu); // the shared array is untouched
	// Each later entry counts when nonzero and at or below the channel.
	im.put16(m + 0x4A, 0x8000 | 130);
	im.put16(m + 0x4C, 0xC000 | 150);
	ASSERT_EQ(a.init(im.words()), 0);
	EXPECT_EQ(level_at(2412), 1u);
	EXPECT_EQ(level_at(2437), 2u);
	EXPECT_EQ(level_at(2462), 3u);
}

// ---- transmit power -------------------------------------------------------------------------------

TEST(Ar9xxxEeprom, PowerSetup4K) {
	eeprom_rig rig(AR9XXX_AR9285);
	ASSERT_EQ(rig.init(ar9xxx_image_4k(MAC).words()), 0);
	rig.chip.writes.clear();
	rig.power();
	// Gains 2 and 1 from mask 0x06.
	EXPECT_EQ((rig.reg(0xA258) >> 14) & 0xFF, 1u | 2u << 2 | 1u << 4);
	EXPECT_EQ(rig.written(0xA26C) & 0xF, 6u);
	EXPECT_EQ((rig.written(0xA26C) >> 16) & 0x3F, 58u);
	for (uint32_t r = 0xA280; r <= 0xA2FC; r += 4)
		EXPECT_EQ(rig.writes_to(r), 1u) << std::hex << r;
	// 2412 takes the first entries: OFDM 34, 32, 30, 28; CCK 36, 34, 32, 30, each plus 10
	// on the AR9285, capped at 63.
	EXPECT_EQ(fields(rig.written(0x9934)), (std::vector<uint32_t>{44, 44, 44, 44}));
	EXPECT_EQ(fields(rig.written(0x9938)), (std::vector<uint32_t>{44, 42, 40, 38}));
	EXPECT_EQ(fields(rig.written(0xA234)), (std::vector<uint32_t>{46, 44, 44, 44}));
	EXPECT_EQ(rig.writes_to(0xA3CC), 0u);
	EXPECT_EQ(rig.hw->common.regulatory.max_power_level, 34u);

	// The test flag: the level is the largest rate, and no rate register is written.
	rig.chip.writes.clear();
	rig.power(0x10, true);
	EXPECT_EQ(rig.hw->common.regulatory.max_power_level, 36u);
	EXPECT_EQ(rig.writes_to(0x9934), 0u);
}

TEST(Ar9xxxEeprom, RatesStayInTheirFields) {
	ar9xxx_eeprom_image im = ar9xxx_image_4k(MAC);
	for (unsigned i = 0; i < 3; i++)
		for (unsigned r = 0; r < 4; r++)
			im.put8(0xC6 + 5 * i + 1 + r, 60);
	{
		eeprom_rig rig(AR9XXX_AR9285);
		ASSERT_EQ(rig.init(im.words()), 0);
		rig.tune(2422, CHANNEL_G | CHANNEL_HT40PLUS);
		rig.power(0x10, false, 63);
		// 60 + 10 would wrap to 6 in a 6-bit field.
		EXPECT_EQ(fields(rig.written(0x9934)), (std::vector<uint32_t>{63, 63, 63, 63}));
	}
	// The default layout's power-table offset subtracts twice itself from every rate.
	ar9xxx_eeprom_image d = ar9xxx_image_def(MAC);
	d.put8(0x29, 2); // +2 dB: rates drop by 4, never below 0
	for (unsigned i = 0; i < 4; i++)
		for (unsigned r = 0; r < 4; r++)
			d.put8(0x7C3 + 5 * i + 1 + r, 2);
	eeprom_rig def(AR9XXX_AR9280, 1);
	ASSERT_EQ(def.init(d.words()), 0);
	def.power(0x10);
	EXPECT_EQ(fields(def.written(0x9934)), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST(Ar9xxxEeprom, CtlChainEntryStaysInItsRecord) {
	// The 4K records hold one chain; a chain mask of three must not read two entries
	// further (for the last record, past the image).
	ar9xxx_eeprom_image im = ar9xxx_image_4k(MAC);
	for (unsigned i = 0; i < 12; i++)
		im.put8(0x10B + i, i == 11 ? 0x12 : 0x31);
	im.put8(0x117 + 11 * 8, 112);
	im.put8(0x117 + 11 * 8 + 1, 20);
	for (unsigned e = 1; e < 4; e++)
		im.put8(0x117 + 11 * 8 + 2 * e, 0xFF);
	for (uint8_t mask : {0x0, 0x1, 0x7}) {
		eeprom_rig rig(AR9XXX_AR9285, mask);
		ASSERT_EQ(rig.init(im.words()), 0);
		rig.power(0x10);
		EXPECT_EQ(fields(rig.written(0x9934))[0], 20u + 10) << int(mask);
	}

	// AR9287 with both chains uses each record's second entry, and drops 6 for them.
	ar9xxx_eeprom_image p = ar9xxx_image_9287(MAC);
	for (unsigned e = 0; e < 4; e++) {
		p.put8(0x216 + 16 + 2 * e + 1, 0x40 | 31);     // record 1 (OFDM), chain 0
		p.put8(0x216 + 16 + 8 + 2 * e + 1, 0x40 | 29); // record 1, chain 1
	}
	eeprom_rig rig(AR9XXX_AR9287, 1);
	ASSERT_EQ(rig.init(p.words()), 0);
	rig.power(0x10);
	EXPECT_EQ(fields(rig.written(0x9934))[0], 31u + 10);
	rig.hw->caps.tx_chainmask = 3;
	rig.power(0x10);
	EXPECT_EQ(fields(rig.written(0x9934))[0], 29u + 10);
	rig.power(0x10, false, 30);
	EXPECT_EQ(fields(rig.written(0x9934))[0], 24u + 10);
}

TEST(Ar9xxxEeprom, PowerSetup9287OpenLoopAndOffset) {
	ar9xxx_eeprom_image im = ar9xxx_image_9287(MAC);
	eeprom_rig rig(AR9XXX_AR9287, 3);
	ASSERT_EQ(rig.init(im.words()), 0);
	rig.tune(2422, CHANNEL_G | CHANNEL_HT40PLUS);
	rig.power();
	EXPECT_EQ(rig.writes_to(0xA26C), 1u);
	EXPECT_EQ(rig.writes_to(0xA280), 1u);
	EXPECT_EQ(rig.writes_to(0xB280), 1u);
	uint32_t cl = rig.written(0xA3CC);
	std::vector<uint32_t> pd0;
	for (uint32_t r = 0xA280; r <= 0xA2FC; r += 4)
		pd0.push_back(rig.written(r));

	// An offset of -4 moves the table down by two bytes.
	im.put8(0x20, 0xFC);
	ASSERT_EQ(rig.init(im.words()), 0);
	rig.power();
	EXPECT_EQ(rig.written(0xA280), (pd0[0] >> 16) | (pd0[1] << 16));

	im.put8(0x20, 0xFB);
	im.put8(0x1F, 1); // open loop
	ASSERT_EQ(rig.init(im.words()), 0);
	rig.chip.writes.clear();
	rig.power();
	EXPECT_EQ(rig.writes_to(0xA26C), 0u);
	for (uint32_t r = 0xA280; r <= 0xA2FC; r += 4)
		EXPECT_EQ(rig.writes_to(r), 0u);
	EXPECT_EQ(rig.hw->initpdadc, 0x30u);
	EXPECT_EQ(rig.reg(0xA270) & AR_PHY_TX_PWRCTRL_OL_BITS, AR_PHY_TX_PWRCTRL_OL_BITS);
	// Chain powers: the synthesizer centre 2432 lies between piers 0 and 1.
	EXPECT_EQ((rig.reg(0xA398) >> 16) & 0xFF, (0u + 2u) / 2);
	EXPECT_EQ((rig.reg(0xB398) >> 16) & 0xFF, (1u + 3u) / 2);
	// The HT40 rates carry no increment in open loop.
	EXPECT_EQ(fields(rig.written(0xA3CC))[0] + 2, fields(cl)[0]);
}

TEST(Ar9xxxEeprom, PowerSetupDefault) {
	ar9xxx_eeprom_image im = ar9xxx_image_def(MAC);
	eeprom_rig rig(AR9XXX_AR9280, 3);
	ASSERT_EQ(rig.init(im.words()), 0);
	rig.tune(5180, CHANNEL_A);
	rig.power();
	// Chains 0 and 1 (three-chain mask, but the AR9280's second offset).
	EXPECT_EQ(rig.writes_to(0xA26C), 1u);
	EXPECT_EQ(rig.writes_to(0xB26C), 1u);
	EXPECT_EQ(rig.writes_to(0xA234), 0u); // no CCK rates on 5 GHz
	EXPECT_EQ(rig.written(0xA3C8), 0x05u | 0x09u << 6);
	// Two chains: the level reported is rate 0 plus 6.
	EXPECT_EQ(rig.hw->common.regulatory.max_power_level, 34u + 6);

	// Three chains: plus 10.
	rig.hw->caps.tx_chainmask = 7;
	rig.power();
	EXPECT_EQ(rig.hw->common.regulatory.max_power_level, 34u + 10);
	rig.hw->caps.tx_chainmask = 3;

	// Open loop on a 2 GHz HT40 channel writes the fixed boundary word.
	im.put8(0x24, 1);
	ASSERT_EQ(rig.init(im.words()), 0);
	for (unsigned j = 0; j < 22; j++)
		rig.hw->originalgain[j] = 2 * j;
	rig.tune(2422, CHANNEL_G | CHANNEL_HT40PLUS);
	rig.chip.writes.clear();
	rig.power();
	EXPECT_EQ(rig.written(0xA26C), 0x0E38E386u);
	EXPECT_EQ(rig.hw->initpdadc, im.get8(0x526));
	// Between piers 0 and 1: the upper pier's gain code 5, first gain entry at or above it.
	EXPECT_EQ((rig.reg(0xA274) >> 19) & 0x3F, 3u);
	// PDADC: zero up to half the averaged power, 0xFF after.
	unsigned power = (im.get8(0x51C) + im.get8(0x51C + 40)) / 2;
	uint32_t first = rig.written(0xA280);
	EXPECT_EQ(first & 0xFF, power / 2 > 0 ? 0u : 0xFFu);
	EXPECT_EQ(rig.written(0xA2FC), 0xFFFFFFFFu);
}

// ---- through the driver's probe -------------------------------------------------------------

TEST(Ar9xxxEeprom, ProbeReadsEachLayoutThroughThePort) {
	dma_heap_below_4gib();
	size_t heap_before = heap_statistics.used_bytes;
	for (const layout_case& lc : LAYOUTS) {
		struct variant {
			bool swapped, good;
			int fail_word;
			int rc;
		} variants[] = {{false, true, -1, 0},
				{true, true, -1, 0},
				{false, false, -1, AR9E_EINVAL},
				{false, true, 0, AR9E_EIO_MAGIC}};
		for (const variant& v : variants) {
			SCOPED_TRACE(std::string(lc.name) + (v.swapped ? " swapped" : "") + (v.good ? "" : " bad XOR"));
			ar9xxx_model chip(BDF, *lc.chip);
			ar9xxx_eeprom_image im = lc.image(MAC);
			std::vector<uint16_t> w = im.words(v.swapped, v.good);
			std::copy(w.begin(), w.end(), chip.eeprom.begin());
			if (v.fail_word >= 0)
				chip.eeprom_fail.insert(uint32_t(v.fail_word));
			pci_device_holder holder(BDF);
			pci_device* pci = &holder.pci;
			int rc = pci_bus_probe(pci);
			EXPECT_EQ(rc, v.rc);
			if (rc != 0)
				continue;
			net_device* netdev = static_cast<net80211_device*>(pci_get_drvdata(pci))->netdev;
			EXPECT_EQ(0, memcmp(netdev->hw_addr, MAC, 6));
			pci_remove(pci);
		}
	}
	EXPECT_EQ(heap_statistics.used_bytes, heap_before);
}
