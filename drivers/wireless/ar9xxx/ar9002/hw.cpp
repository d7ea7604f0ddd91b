// The AR9002 family: its attach, the register arrays of each MAC version, PCI Express
// power saving, the RF revision, the AR9002 PHY overrides and the version steps the
// reset calls.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "libc/string.h"

namespace tarn {

// Fills an ar5416_hw with what depends on its MAC version: register arrays, gain tables and the
// hooks that a reset or channel change calls. ar9002_family_attach installs the hooks, and
// macversion must be known by then because it decides whether ar9002_phy_attach runs. The chooser
// functions copy table pointers into hw->arrays; the PCI Express, synthesiser and AR9271 steps
// later read them back from there, so the choosers have to run first. Versions are compared as
// ordered numbers, with 0x7f as the boundary between chips with separate RF banks and those
// without.
constexpr uint32_t AN_SYNTH9 = 0x7868, AN_TOP2 = 0x7898, PHY_SYNTH_CONTROL = 0x9874, PHY_CCK_TX_CTRL = 0xa204,
		   PHY_SPUR_REG = 0x994c, PHY_TIMING11 = 0x99a0, PHY_SFCORR_EXT = 0x99c0, PHY_FORCE_CLKEN_CCK = 0xa22c,
		   PHY_TX_PWRCTRL9 = 0xa27c, PHY_TX_GAIN_TBL1 = 0xa300, PHY_99AC = 0x99ac;
constexpr unsigned OL_GAIN_ENTRIES = 22;

// An unlisted version falls back to the ar5416 set, so callers can dereference the result without
// a null test.
static const ar9002_version_arrays* version_arrays(const ar5416_hw* hw) {
	const ar9002_array_set* set = ar9002_arrays;
	switch (hw->macversion) {
	case AR_SREV_9160:
		return &set->ar9160;
	case AR_SREV_9280:
		return &set->ar9280;
	case AR_SREV_9285:
		return &set->ar9285;
	case AR_SREV_9271:
		return &set->ar9271;
	case AR_SREV_9287:
		return &set->ar9287;
	default:
		return &set->ar5416;
	}
}

// Only a complete array is installed; a partial one would leave registers unwritten.
// One that is not provided keeps its shape, so the reset can tell it is missing.
static void install(ar5416_array* a, const ar9002_shape& s) {
	if (ar9002_shape_complete(s))
		*a = {s.values, s.rows, s.columns};
	else
		*a = {nullptr, s.rows, s.columns};
}

// 0x7868 bits 0-2 read 1 on boards with the high-power front end.
static bool synth9_is_1(ar5416_hw* hw) { return (REG_READ(hw, AN_SYNTH9) & 7) == 1; }

void ar9002_choose_arrays(ar5416_hw* hw) {
	const ar9002_version_arrays& v = *version_arrays(hw);
	ar5416_arrays& a = hw->arrays;
	unsigned mv = hw->macversion;
	install(&a.modes, v.modes);
	install(&a.common, v.common);
	// These arrays serve the RF bank writers. ar9002_phy_attach, which runs above 0x7f, clears
	// those hooks, so newer versions need none of them.
	if (mv <= 0x7f) {
		install(&a.bank0, v.bank0);
		install(&a.bank1, v.bank1);
		install(&a.bank2, v.bank2);
		install(&a.bank3, v.bank3);
		install(&a.bank6, v.bank6);
		install(&a.bank6tpc, v.bank6tpc);
		install(&a.bank7, v.bank7);
		install(&a.bb_rfgain, v.rf_gain);
		// An AR9160 of macrev 1 takes addac[0], and one of macrev 0 or 2 takes addac[1]. The other
		// versions in this branch take addac[0].
		install(&a.addac, v.addac[mv == AR_SREV_9160 && hw->macrev != 1 ? 1 : 0]);
	}
	// Supplies the address and value pairs that ar9002_pcie_power_setup writes on versions above
	// 0x7f.
	if (mv == AR_SREV_9280 || mv == AR_SREV_9285 || mv == AR_SREV_9287)
		install(&a.pcie_serdes, v.pcie[hw->config.pcie_waen ? 1 : 0]);
	if (mv == AR_SREV_9280)
		install(&a.fast_clock, v.fast_clock);
	if (mv == AR_SREV_9271) {
		install(&a.ar9271_rev0, v.ar9271_rev0);
		install(&a.ar9271_common_a, v.ar9271_3x2[0]);
		install(&a.ar9271_common_b, v.ar9271_3x2[1]);
		install(&a.ar9271_8x6, v.ar9271_8x6);
		install(&a.ar9271_tx[0], v.ar9271_tx[0]);
		install(&a.ar9271_tx[1], v.ar9271_tx[1]);
	}
}

// Depends on the EEPROM being attached: without eep_ops each parameter reads as 0, which gives an
// AR9280 rx_gain[2] and tx_gain[1] and sends an AR9285 to its second pair.
void ar9002_choose_gain_arrays(ar5416_hw* hw) {
	const ar9002_version_arrays& v = *version_arrays(hw);
	ar5416_arrays& a = hw->arrays;
	auto param = [hw](uint32_t p) { return hw->eep_ops ? hw->eep_ops->get_param(hw, p) : 0; };
	switch (hw->macversion) {
	case AR_SREV_9280: {
		unsigned rx = 2;
		// The gain type is consulted from minor revision 17 on. At 16 the choice stays at 2
		// whatever the type; at 17, type 1 gives 0, type 0 gives 1 and other types give 2.
		if (param(EEP_MINOR_REV) > 16) {
			uint32_t type = param(EEP_RXGAIN_TYPE);
			rx = type == 1 ? 0 : type == 0 ? 1 : 2;
		}
		install(&a.rx_gain, v.rx_gain[rx]);
		// The transmit type has a later threshold than the receive type: at minor revision 18 a
		// type of 1 still selects tx_gain[1], at 19 it selects tx_gain[0].
		bool first = param(EEP_MINOR_REV) > 18 && param(EEP_TXGAIN_TYPE) == 1;
		install(&a.tx_gain, v.tx_gain[first ? 0 : 1]);
		break;
	}
	case AR_SREV_9285: {
		// The type picks a pair and the front-end test picks within it. Type 1 gives index 0 or 1,
		// other types give 2 or 3, the lower one when synth9_is_1 holds. That test reads a
		// register, so the chip must be accessible here.
		unsigned pair = param(EEP_TXGAIN_TYPE) == 1 ? 0 : 2;
		install(&a.tx_gain, v.tx_gain[pair + (synth9_is_1(hw) ? 0 : 1)]);
		break;
	}
	case AR_SREV_9287:
		install(&a.rx_gain, v.rx_gain[0]);
		install(&a.tx_gain, v.tx_gain[0]);
		break;
	default:
		break;
	}
}

// Must run before ar9002_program_synth tunes an AR9287 to 2 GHz, since that function writes one of
// these two arrays.
void ar9002_ar9287_channel_arrays(ar5416_hw* hw) {
	if (hw->macversion <= 0x17f)
		return;
	const ar9002_version_arrays& v = *version_arrays(hw);
	install(&hw->arrays.ar9287_ch14, v.ar9287_ch14);
	install(&hw->arrays.ar9287_chan, v.ar9287_chan);
}

// ---- PCI Express power save -------------------------------------------------------------------

void ar9002_pcie_power_setup(ar5416_hw* hw, int restore, int power_off) {
	if (!hw->is_pciexpress || hw->config.pcie_powersave_enable == 2)
		return;
	unsigned mv = hw->macversion;
	uint32_t wa_reg = ar5416_intr_reg(hw, AR_WA, AR_WA_AR9340),
		 pm_reg = ar5416_intr_reg(hw, AR_PCIE_PM_CTRL, AR_WA);
	if (!restore) {
		// Column 0 is the register address and column 1 its value. An absent array skips the loop.
		if (mv > 0x7f) {
			const ar5416_array& s = hw->arrays.pcie_serdes;
			for (uint32_t r = 0; ar5416_array_present(s) && r < s.rows; r++)
				REG_WRITE(hw, ar5416_array_value(s, r, 0), ar5416_array_value(s, r, 1));
		} else {
			// All nine words go to the same address, so their order is the only thing that tells
			// them apart and must be kept.
			static const uint32_t serdes[9] = {0x9248fc00, 0x24924924, 0x28000039, 0x53160824, 0xe5980579,
							   0x1defff,   0x1aaabe40, 0xbe105554, 0xe3007};
			for (uint32_t w : serdes)
				REG_WRITE(hw, AR_PCIE_SERDES, w);
			REG_WRITE(hw, AR_PCIE_SERDES2, 0);
		}
		// The wait belongs to the SerDes writes above, so a restore, which makes none, skips it.
		mdelay(1);
	}
	// The two paths mirror each other. Powering off clears bit 19 before changing the workaround
	// register; powering on writes that register first and sets bit 19 last.
	if (power_off) {
		REG_CLR_BIT(hw, pm_reg, 1u << 19);
		// This path modifies the current value, whereas the power-on path writes a complete word
		// and so does not depend on what was left here.
		uint32_t v = REG_READ(hw, wa_reg);
		if (mv == AR_SREV_9280 || mv == AR_SREV_9285 || mv == AR_SREV_9287)
			v &= ~0xc0u;
		if (mv == AR_SREV_9280)
			v |= 0x400000;
		else if (mv > 0xbf && synth9_is_1(hw))
			v |= 0x800000;
		REG_WRITE(hw, wa_reg, v);
	} else {
		uint32_t v;
		if (mv == AR_SREV_9285 || mv == AR_SREV_9271 || mv == AR_SREV_9287)
			v = 0x4a050b;
		else if (mv == AR_SREV_9280)
			v = 0x40073b;
		else
			v = 0x73f;
		// An AR9285 with the high-power front end goes from 0x4a050b to 0x4a05cb here and to
		// 0xca05cb with the next step.
		if (mv == AR_SREV_9285 || mv == AR_SREV_9287)
			v |= 0xc0;
		if (mv > 0xbf && synth9_is_1(hw))
			v |= 0x800000;
		REG_WRITE(hw, wa_reg, v);
		REG_SET_BIT(hw, pm_reg, 1u << 19);
	}
}

// ---- RF revision ------------------------------------------------------------------------------

int ar9002_read_rf_revision(ar5416_hw* hw) {
	REG_WRITE(hw, AR_PHY_BASE, 7);
	REG_WRITE(hw, 0x98d8, 0x7058);
	for (unsigned i = 0; i < 8; i++)
		REG_WRITE(hw, 0x9880, 0x10000);
	uint32_t v = REG_READ(hw, 0x9c00);
	// The two nibbles of the top byte are swapped and then all eight bits reversed. A reading of
	// 0xb0000000 gives 0x0b, which reverses to 0xd0.
	uint32_t r = ar5416_bit_reverse(((v >> 20) & 0xf0) | (v >> 28), 8);
	switch (r & 0xf0) {
	// A zero high nibble is recorded as 0xc0 whatever the low nibble holds; the accepted nonzero
	// ones keep the full byte. Others return the error and leave analog_rev unchanged.
	case 0:
		hw->analog_rev = 0xc0;
		return 0;
	case 0xc0:
	case 0xd0:
	case 0xe0:
	case 0xf0:
		hw->analog_rev = uint16_t(r);
		return 0;
	default:
		return AR9002_EOPNOTSUPP;
	}
}

// ---- AR9287 and AR9271 steps -----------------------------------------------------------------

static bool ar9287_rev3(const ar5416_hw* hw) { return hw->macversion == AR_SREV_9287 && hw->macrev >= 3; }

void ar9002_ar9287_step_before_arrays(ar5416_hw* hw) {
	if (!ar9287_rev3(hw))
		return;
	REG_SET_BIT(hw, 0x8358, 1u << 10);
	REG_SET_BIT(hw, 0xa200, 1u << 7);
	// Clearing the bit first guarantees a 0 to 1 transition even when it was already set.
	REG_CLR_BIT(hw, 0x8358, 1u << 31);
	REG_SET_BIT(hw, 0x8358, 1u << 31);
}

// Setting the bit twice does no harm, so this can run both by itself and as the end of
// ar9002_ar9287_step_timing.
void ar9002_ar9287_step_8344(ar5416_hw* hw) {
	if (ar9287_rev3(hw))
		REG_SET_BIT(hw, AR_PCU_MISC_MODE2, 1u << 17);
}

void ar9002_ar9287_step_timing(ar5416_hw* hw) {
	if (!ar9287_rev3(hw))
		return;
	REG_WRITE(hw, 0x1030, 0x3ab);
	REG_WRITE(hw, 0x1070, 0x420);
	REG_WRITE(hw, 0x10b0, 0xa5eb);
	REG_WRITE(hw, 0x8014, 0x16001d56);
	REG_WRITE(hw, 0x801c, 0x12e00074);
	REG_SET_BIT(hw, 0x8264, 1u << 29);
	// REG_RMW takes the bits to set before the mask to clear, so bits 6 and 7 both end up as 1.
	REG_RMW(hw, 0x4024, 0xc0, 0xc0);
	ar9002_ar9287_step_8344(hw);
}

// Column 0 holds addresses, so modes map to columns 1 to 4: those with bit 0x100 use 1 and 2,
// those with bit 0x80 use 3 and 4. A mode outside the list writes nothing.
void ar9002_ar9271_channel_array(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned col;
	switch (chan->chanmode) {
	case 0x140:
	case 0x10100:
		col = 1;
		break;
	case 0x20100:
	case 0x40100:
		col = 2;
		break;
	case 0x20080:
	case 0x40080:
		col = 3;
		break;
	case 0xc0:
	case 0xa0:
	case 0x10080:
		col = 4;
		break;
	default:
		return;
	}
	const ar5416_array& a = hw->arrays.ar9271_8x6;
	// The column is checked against the table's width because a narrower table would otherwise be
	// read past its row.
	if (!ar5416_array_present(a) || col >= a.columns)
		return;
	for (uint32_t r = 0; r < a.rows; r++) {
		uint32_t reg = ar5416_array_value(a, r, 0), val = ar5416_array_value(a, r, col);
		// In 0xa208 the table owns just the low six bits; the rest of the register is kept.
		if (reg == 0xa208)
			REG_RMW(hw, reg, val & 0x3f, 0x3f);
		else
			REG_WRITE(hw, reg, val);
	}
}

// ---- AR9002 PHY overrides ---------------------------------------------------------------------

int ar9002_program_synth(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t f = ar5008_synth_centre(hw, chan);
	// The top two bits are not part of the tuning word and are carried over.
	uint32_t kept = REG_READ(hw, PHY_SYNTH_CONTROL) & 0xc0000000;
	uint32_t code, band, frac, ref = 0;
	if (f < 4800) {
		// The code is f/15 with 16 fraction bits. For 2412 MHz that is 160.8, or 0xa0cccc. The
		// shift fits in 32 bits for frequencies below 4800.
		code = (f << 16) / 15;
		band = 1, frac = 1;
		if (hw->macversion == AR_SREV_9287) {
			uint32_t counter = 0;
			ar5416_hw_write_array(hw, f == 2484 ? &hw->arrays.ar9287_ch14 : &hw->arrays.ar9287_chan, 1,
					      &counter);
		} else if (f == 2484) {
			REG_SET_BIT(hw, PHY_CCK_TX_CTRL, 0x10);
		} else {
			// The clear is needed because an earlier tune to 2484 MHz may have left the bit set.
			REG_CLR_BIT(hw, PHY_CCK_TX_CTRL, 0x10);
		}
	} else {
		band = 0;
		bool frac_n = hw->eep_ops && hw->eep_ops->get_param(hw, EEP_FRAC_N_5G);
		// Multiples of 10 MHz can use the integer form unless the EEPROM asks for the fractional
		// one. 5180 gives ref 3 and n = 5180 * 3 / 60 = 259. 5190 gives ref 2 and n = 519, whose
		// low nine bits (7) go to bit 17 and whose 512 lands in bit 10, making 0xe0400.
		if (!frac_n && (f % 20 == 0 || f % 10 == 0)) {
			ref = f % 20 == 0 ? 3 : 2;
			uint32_t n = f * (24 >> ref) / 60;
			code = ((n & 0x1ff) << 17) | ((n & ~0x1ffu) << 1);
			frac = 0;
		} else {
			code = (f << 15) / 15;
			REG_RMW_FIELD(hw, AN_SYNTH9, 0xf8000000, 1);
			frac = 1;
		}
	}
	REG_WRITE(hw, PHY_SYNTH_CONTROL, kept | code | band << 29 | frac << 28 | ref << 26);
	// ar9002_read_noise_floor looks at curchan to decide whether extension readings exist.
	hw->curchan = chan;
	return 0;
}

// Finds the first EEPROM spur inside the channel and programs its offset. hw->eep_ops must be set;
// a null get_spur_channel counts as no spur.
void ar9002_spur_masks(ar5416_hw* hw, ar5416_channel* chan) {
	bool two = chan->channel_flags & CHANNEL_2GHZ, ht40 = chan->chanmode & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS);
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	hw->spur_mode = 2;
	int range = ht40 ? 18 : 9, offset = 0;
	bool found = false;
	for (unsigned i = 0; hw->eep_ops->get_spur_channel && i < 5; i++) {
		uint16_t spur = hw->eep_ops->get_spur_channel(hw, uint16_t(i), two);
		if (spur == AR_NO_SPUR)
			break;
		// Spurs are stored in tenths of a MHz above a band base, and the division drops the
		// tenths: 1640 and 1645 both mean 2464 MHz at 2 GHz.
		int freq = spur / 10 + (two ? 2300 : 4900);
		int off = freq - int(c.synth_center);
		if (off >= -range && off <= range) {
			offset = off, found = true;
			break;
		}
	}
	// This bit is cleared even when no spur is found; the remaining registers are then left alone.
	REG_CLR_BIT(hw, PHY_FORCE_CLKEN_CCK, 1u << 6);
	if (!found)
		return;
	bool negative = false;
	if (ht40) {
		// Measured from the control channel's centre, 10 MHz towards the synthesiser.
		negative = offset < 0;
		// A spur 4 MHz below the centre becomes +6 and one 4 MHz above becomes -6. The original
		// sign survives in negative, which sets bit 28 further down.
		offset += negative ? 10 : -10;
	}
	REG_RMW(hw, 0x9920, 0xf0000000, 0);
	REG_WRITE(hw, PHY_SPUR_REG, 0x3ffff28);
	int denom = two ? 44 : 40;
	// The masks cut negative values to 20-bit and 10-bit two's complement. At 2 GHz an offset of 5
	// gives 0x40000 and 10240 / 44 = 232, so the word is 0x4e840000.
	REG_WRITE(hw, PHY_TIMING11,
		  (uint32_t((offset * (1 << 19)) / 10) & 0xfffff) | 0x40000000 |
			  ((uint32_t((offset * (1 << 11)) / denom) << 20) & 0x3ff00000));
	REG_WRITE(hw, PHY_SFCORR_EXT, negative ? 1u << 28 : 0);
	ar5008_spur_mask_write(hw, offset * 320);
}

void ar9002_param19_setup(ar5416_hw* hw) {
	if (hw->macversion <= 0x7f || !hw->eep_ops || !hw->eep_ops->get_param(hw, EEP_OL_PWRCTRL))
		return;
	if (hw->macversion == AR_SREV_9287) {
		REG_SET_BIT(hw, PHY_TX_PWRCTRL9, 1u << 31);
		ar5416_analog_field_write(hw, AN_TOP2, 0xc000, 14, 2);
		udelay(100);
		return;
	}
	// Records bits 12 to 18 of 22 consecutive words, 0xa300 to 0xa354, as they stand now, so the
	// table has to be loaded beforehand.
	for (unsigned i = 0; i < OL_GAIN_ENTRIES; i++)
		hw->originalgain[i] = REG_READ_FIELD(hw, PHY_TX_GAIN_TBL1 + 4 * i, 0x7f000);
	hw->last_temp_step = 0;
}

// The order of tests decides. A half-rate 2 GHz channel gives 0x542c, but at 5 GHz the fast clock
// and the AR9280 return fixed words that ignore the half and quarter flags.
uint32_t ar9002_pll_word(ar5416_hw* hw, ar5416_channel* chan) {
	if (!chan)
		return 0x142c;
	uint32_t f = chan->channel_flags;
	uint32_t base = f & CHANNEL_HALF ? 0x5400 : f & CHANNEL_QUARTER ? 0x9400 : 0x1400;
	if (f & CHANNEL_2GHZ)
		return base | 0x2c;
	if (hw->caps.hw_caps & AR_CAP_FASTCLOCK)
		return 0x142c;
	if (hw->macversion == AR_SREV_9280)
		return 0x2850;
	return base | 0x28;
}

// Bits above the ninth are ignored, so callers only shift. 0x1a0 is 416 - 512 = -96.
static int16_t sign9(uint32_t v) { return int16_t((v & 0x100) ? int(v & 0x1ff) - 0x200 : int(v & 0x1ff)); }

// Slots that are not read, such as nf[2] and the second chain on single-chain chips, keep the
// caller's contents, so the caller must initialise the array.
void ar9002_read_noise_floor(ar5416_hw* hw, int16_t nf[AR5416_NF_CHAINS]) {
	bool one_chain = hw->macversion == AR_SREV_9285 || hw->macversion == AR_SREV_9271;
	nf[0] = sign9(REG_READ(hw, 0x9864) >> 20);
	if (!one_chain)
		nf[1] = sign9(REG_READ(hw, 0xa864) >> 20);
	if (hw->curchan && (hw->curchan->chanmode & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS))) {
		nf[3] = sign9(REG_READ(hw, 0x99bc) >> 16);
		if (!one_chain)
			nf[4] = sign9(REG_READ(hw, 0xa9bc) >> 16);
	}
}

void ar9002_get_99ac_fields(ar5416_hw* hw, uint8_t fields[3]) {
	uint32_t v = REG_READ(hw, PHY_99AC);
	fields[0] = uint8_t((v >> 27) & 3);
	fields[1] = uint8_t((v >> 25) & 3);
	fields[2] = uint8_t((v >> 9) & 0x3f);
}

// Inverse of ar9002_get_99ac_fields. {1, 2, 5} becomes 0x0c000a00; oversized values are cut to
// their field and the other register bits are kept.
void ar9002_set_99ac_fields(ar5416_hw* hw, const uint8_t fields[3]) {
	uint32_t set = uint32_t(fields[0] & 3) << 27 | uint32_t(fields[1] & 3) << 25 | uint32_t(fields[2] & 0x3f) << 9;
	REG_RMW(hw, PHY_99AC, set, 0x18000000 | 0x06000000 | 0x7e00);
}

void ar9002_phy_attach(ar5416_hw* hw) {
	ar5416_family_ops& o = hw->ops;
	o.rf_banks_alloc = nullptr;
	o.rf_banks_free = nullptr;
	o.write_rf_banks = nullptr;
	o.set_channel = ar9002_program_synth;
	o.spur_mitigate = ar9002_spur_masks;
	o.param19_setup = ar9002_param19_setup;
	o.pll_word = ar9002_pll_word;
	o.read_noise_floor = ar9002_read_noise_floor;
	o.get_99ac_fields = ar9002_get_99ac_fields;
	o.set_99ac_fields = ar9002_set_99ac_fields;
	switch (hw->macversion) {
	case AR_SREV_9285:
		hw->nf_2g_max = -108, hw->nf_2g_min = -127, hw->nf_2g_nominal = -118;
		break;
	case AR_SREV_9271:
		hw->nf_2g_max = -116, hw->nf_2g_min = -127, hw->nf_2g_nominal = -118;
		break;
	case AR_SREV_9287:
		hw->nf_2g_max = -110, hw->nf_2g_min = -127, hw->nf_2g_nominal = -120;
		break;
	// Unlike the versions above, this case also sets the 5 GHz limits.
	default:
		hw->nf_2g_max = -97, hw->nf_2g_min = -127, hw->nf_2g_nominal = -112;
		hw->nf_5g_max = -102, hw->nf_5g_min = -122, hw->nf_5g_nominal = -112;
		break;
	}
}

void ar9002_family_attach(ar5416_hw* hw) {
	hw->ops.choose_arrays = ar9002_choose_arrays;
	hw->ops.choose_gain_arrays = ar9002_choose_gain_arrays;
	hw->ops.pcie_power_setup = ar9002_pcie_power_setup;
	// The base hooks go in first so that ar9002_phy_attach can replace some and null the bank
	// ones; the reverse order would undo that.
	ar5008_phy_attach(hw);
	if (hw->macversion > 0x7f)
		ar9002_phy_attach(hw);
	ar9002_cal_attach(hw);
	ar9002_mac_attach(hw);
}

} // namespace tarn
