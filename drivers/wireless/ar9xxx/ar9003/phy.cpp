// The AR9300 family's PHY: synthesiser, register arrays per channel mode, RF bus
// handshake, chain masks, spur mitigation, noise floor and the detector controls of
// adaptive noise immunity.
#include "drivers/wireless/ar9xxx/ar9003/family.h"
#include "net/wlan/net80211.h"

#include "support/utility.h"

namespace tarn {

using support::max;
using support::min;

namespace {

constexpr uint32_t PHY_TIMING3 = 0x9808, PHY_TIMING4 = 0x980c, PHY_SFCORR = 0x9810, PHY_SPUR_REG = 0x9818,
		   PHY_SPUR_MASK = 0x981c, PHY_FIND_SIG = 0x9820, PHY_SFCORR_LOW = 0x9824, PHY_SFCORR2 = 0x9828,
		   PHY_SFCORR_EXT = 0x982c, PHY_EXT_CCA = 0x9830, PHY_PILOT_MASK = 0x9c0c, PHY_CHAN_MASK = 0x9c10,
		   PHY_HALFGI = 0x9c14, PHY_CCA_0 = 0x9e10, PHY_CCA_CTRL_0 = 0x9e1c, PHY_MULTICHAIN = 0x9fc0,
		   PHY_SPUR_CCK = 0x9fcc, PHY_MRC_CCK = 0x9fd0;
constexpr uint32_t PHY_ACTIVE = 0xa20c, PHY_GEN_CTRL = 0xa204, PHY_MODE = 0xa208, PHY_CHAN_INFO_MEM = 0xa220,
		   PHY_RFBUS_REQ = 0xa23c, PHY_RFBUS_GRANT = 0xa240, PHY_RX_DELAY = 0xa254, PHY_RX_CHAINMASK = 0xa2a0,
		   PHY_CAL_CHAINMASK = 0xa2c0, PHY_AGC_CCK = 0xa2c4, PHY_SYNTH_CONTROL = 0xa340,
		   PHY_ANALOG_SWAP = 0xa34c;
constexpr uint32_t RF_SYNTH_CTRL = 0x1608c, RF_SYNTH4 = 0x16098;
constexpr uint32_t GEN_CTRL_EXT_CH_BELOW = 1u << 4;

constexpr uint32_t MODE_5G_20 = CHANNEL_A, MODE_5G_HT20 = CHANNEL_5GHZ | CHANNEL_HT20,
		   MODE_2G_HT20 = CHANNEL_2GHZ | CHANNEL_HT20;
constexpr uint32_t HT40 = CHANNEL_HT40PLUS | CHANNEL_HT40MINUS;

bool is_2ghz(const ar5416_channel* c) { return c->channel_flags & CHANNEL_2GHZ; }
bool is_ht40(const ar5416_channel* c) { return c->chanmode & HT40; }
bool is_cck(const ar5416_channel* c) { return c->chanmode == CHANNEL_B; }

// The column of the register arrays for a channel mode; 0 for one the chip has none for.
unsigned mode_column(uint32_t mode) {
	switch (mode) {
	case MODE_5G_20:
	case MODE_5G_HT20:
		return 1;
	case CHANNEL_5GHZ | CHANNEL_HT40PLUS:
	case CHANNEL_5GHZ | CHANNEL_HT40MINUS:
		return 2;
	case CHANNEL_2GHZ | CHANNEL_HT40PLUS:
	case CHANNEL_2GHZ | CHANNEL_HT40MINUS:
		return 3;
	case CHANNEL_B:
	case CHANNEL_G:
	case MODE_2G_HT20:
		return 4;
	// Column 0 of an array is the register address, so 0 can never be a value column and serves as
	// the mark for an unknown mode. ar9003_write_arrays turns it into AR9003_EINVAL.
	default:
		return 0;
	}
}

int ar9003_set_channel(ar5416_hw* hw, ar5416_channel* chan) {
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	uint32_t f = c.synth_center, sel, band;
	if (f < 4800) {
		// Below 4800 MHz the word is the frequency over 15 with 16 fraction bits: 2412 / 15 =
		// 160.8 gives 0xa0cccc. The 9485 branch gets the same number as 4f / 120 with 17 fraction
		// bits, while the 9340 takes half of it.
		if (hw->macversion == AR_SREV_9485)
			sel = ((4 * f) / 120) << 17 | (((4 * f) % 120) << 17) / 120;
		else if (hw->macversion == AR_SREV_9340)
			sel = ((f << 16) / 15) >> 1;
		else
			sel = (f << 16) / 15;
		band = 1;
	} else {
		// Here the word is the frequency over 60 with 16 fraction bits: 5180 / 60 = 86.33 gives
		// 0x565555. Shifting by 15 and halving afterwards keeps the product inside 32 bits.
		sel = ((f << 15) / 15) >> 1;
		band = 0;
	}
	ar9003_write(hw, PHY_SYNTH_CONTROL, sel << 2 | band << 29);
	ar9003_rmw(hw, RF_SYNTH_CTRL, 1u << 1, 0);
	// The word goes out twice, the second time with bit 31 added, so the divider value is in place
	// before that bit rises.
	ar9003_write(hw, RF_SYNTH4, sel << 2 | 0x40000000);
	ar9003_write(hw, RF_SYNTH4, sel << 2 | 0xc0000000);
	// The noise floor read, the noise immunity code and ar9003_rf_bus_release all work on curchan,
	// so they follow the new channel from here on.
	hw->curchan = chan;
	return 0;
}

// One array on its own, pausing after every 64th row of it.
void write_alone(ar5416_hw* hw, const ar5416_array& a, unsigned mode) {
	if (!ar5416_array_present(a))
		return;
	// Each array starts its own count, so the pauses do not depend on the length of the array
	// before it.
	uint32_t counter = 0;
	// Arrays with one value for every mode have just two columns: with mode 4, a 2-column array
	// uses column 1 and a 5-column array uses column 4.
	ar5416_hw_write_array(hw, &a, a.columns > mode ? mode : 1, &counter);
}

void ar9003_channel_regs(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t v = ar9003_read(hw, PHY_GEN_CTRL) & 0x800;
	// The two 40 MHz values differ only in bit 4, GEN_CTRL_EXT_CH_BELOW, which the spur code reads
	// back. This must therefore run before ar9003_spur_mitigate.
	if (chan->chanmode & CHANNEL_HT40PLUS)
		v |= 0x3d4;
	else if (chan->chanmode & CHANNEL_HT40MINUS)
		v |= 0x3c4;
	else
		v |= 0x3c0;
	// The present contents are OR-ed in, so bits set earlier survive; only bit 10 is cleared.
	ar9003_write(hw, PHY_GEN_CTRL, (v | ar9003_read(hw, PHY_GEN_CTRL)) & ~0x400u);
	ar9003_write(hw, 0x8318, 0);
	ar9003_write(hw, 0x0064, 0x190000);
	ar9003_write(hw, 0x006c, 0xf0000);
}

// Writes the register state for a channel mode. The mode and the tables are checked first, so an
// error return leaves the registers untouched. Channel bits, chain masks and transmit power follow
// the arrays.
int ar9003_write_arrays(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned mode = mode_column(chan->chanmode);
	if (!mode)
		return AR9003_EINVAL;
	int rc = ar9003_tables_ready(hw);
	if (rc)
		return rc;
	ar5416_arrays& a = hw->arrays;
	// The stage is the outer loop: the pre rows of all four groups go out before any core row, and
	// the core rows before any post row.
	for (unsigned s = 0; s < 3; s++) {
		write_alone(hw, a.soc[s], mode);
		write_alone(hw, a.mac[s], mode);
		write_alone(hw, a.bb[s], mode);
		write_alone(hw, a.radio[s], mode);
	}
	// From here on one count runs through the remaining arrays, so their pauses fall after every
	// 64th row overall.
	uint32_t counter = 0;
	if (ar5416_array_present(a.ar9300_rx_gain))
		ar5416_hw_write_array(hw, &a.ar9300_rx_gain, 1, &counter);
	if (ar5416_array_present(a.ar9300_tx_gain))
		ar5416_hw_write_array(hw, &a.ar9300_tx_gain, mode, &counter);
	// The fast clock rows are for 5 GHz channels only, on chips with that capability.
	if (!is_2ghz(chan) && (hw->caps.hw_caps & AR_CAP_FASTCLOCK) && ar5416_array_present(a.ar9300_fast_clock))
		ar5416_hw_write_array(hw, &a.ar9300_fast_clock, mode, &counter);
	if (hw->macversion == AR_SREV_9340 && ar5416_array_present(a.ar9340_extra))
		ar5416_hw_write_array(hw, &a.ar9340_extra, 1, &counter);

	ar9003_rmw(hw, AR_DIAG_SW, 1u << 5 | 1u << 25, 0);
	ar9003_rmw(hw, AR_PCU_MISC_MODE2, 1u << 3 | 1u << 17, 1u << 6);
	ar9003_channel_regs(hw, chan);
	ar9003_set_chain_masks(hw, hw->common.rx_chainmask, hw->common.tx_chainmask);

	// Doubles the channel's limit into half steps, so 20 becomes 40. A channel without a
	// regulatory entry gets 0.
	unsigned twice_max = chan->chan ? 2u * chan->chan->maxpower : 0;
	unsigned limit = min(unsigned(hw->common.regulatory.power_limit), 63u);
	hw->eep_ops->set_txpower(hw, chan, ar5416_hw_get_ctl(hw, chan), 0, uint8_t(min(twice_max, 255u)),
				 uint8_t(limit), false);
	return 0;
}

// The settling time of the PHY for the channel, µs.
unsigned rx_delay(ar5416_hw* hw, const ar5416_channel* chan) {
	// The register counts in units that depend on the mode: a value of 440 gives 440 / 10 + 100 =
	// 144, or 4 * 440 / 22 + 100 = 180 on a CCK channel. A null channel counts as not CCK.
	unsigned d = ar9003_read(hw, PHY_RX_DELAY) & 0x3fff;
	return (chan && is_cck(chan) ? 4 * d / 22 : d / 10) + 100;
}

// The delay is worked out before the PHY is switched on and waited out after it, so the caller
// gets back a settled PHY.
void ar9003_phy_activate(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned d = rx_delay(hw, chan);
	ar9003_write(hw, PHY_ACTIVE, 1);
	udelay(d);
}

void ar9003_phy_deactivate(ar5416_hw* hw) { ar9003_write(hw, PHY_ACTIVE, 0); }

// Asks for the RF bus and polls for the grant bit. The result is that of the wait, and the request
// stands until ar9003_rf_bus_release writes 0.
bool ar9003_rf_bus_request(ar5416_hw* hw) {
	ar9003_write(hw, PHY_RFBUS_REQ, 1);
	return ar5416_hw_wait(hw, PHY_RFBUS_GRANT, 1, 1, 100000);
}

// Waits for the PHY to settle on hw->curchan before giving the bus back, so ar9003_set_channel
// should already have stored the new channel.
void ar9003_rf_bus_release(ar5416_hw* hw) {
	udelay(rx_delay(hw, hw->curchan));
	ar9003_write(hw, PHY_RFBUS_REQ, 0);
}

// Gives 4 for 2.4 GHz modes, 0x104 for other channels on chips with the fast clock, and 0
// otherwise or for no channel. Bit 2 of this register is read later by ofdm_spur_program.
void ar9003_rf_mode(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t v = 0;
	if (chan) {
		uint32_t f = chan->channel_flags;
		bool g = is_cck(chan) || (f & CHANNEL_G) == CHANNEL_G || (f & MODE_2G_HT20) == MODE_2G_HT20 ||
			 (f & (CHANNEL_2GHZ | CHANNEL_HT40PLUS)) == (CHANNEL_2GHZ | CHANNEL_HT40PLUS) ||
			 (f & (CHANNEL_2GHZ | CHANNEL_HT40MINUS)) == (CHANNEL_2GHZ | CHANNEL_HT40MINUS);
		if (g)
			v = 4;
		else if (hw->caps.hw_caps & AR_CAP_FASTCLOCK)
			v = 0x104;
	}
	ar9003_write(hw, PHY_MODE, v);
}

void ar9003_freq_coefficients(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t num = chan->channel_flags & CHANNEL_QUARTER ? 0x19000000
		       : chan->channel_flags & CHANNEL_HALF  ? 0x32000000
							     : 0x64000000;
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	// A full-width channel at 2412 MHz gives 0x64000000 / 2412 = 695572. Half and quarter channels
	// start from a half and a quarter of the numerator. The result is split into a 15-bit mantissa
	// and a 4-bit exponent.
	uint32_t coef = num / c.synth_center, man, exp;
	ar5416_hw_coef_split(hw, coef, &man, &exp);
	ar9003_field(hw, PHY_TIMING3, 17, 15, man);
	ar9003_field(hw, PHY_TIMING3, 13, 4, exp);
	// The HALFGI register takes nine tenths of the coefficient, 626014 in the same example.
	ar5416_hw_coef_split(hw, 9 * coef / 10, &man, &exp);
	ar9003_field(hw, PHY_HALFGI, 4, 15, man);
	ar9003_field(hw, PHY_HALFGI, 0, 4, exp);
}

// The three words differ only in bits 14 and 15; a null channel gets the full-width word.
uint32_t ar9003_pll_word(ar5416_hw*, ar5416_channel* chan) {
	if (chan && (chan->channel_flags & CHANNEL_HALF))
		return 0x542c;
	if (chan && (chan->channel_flags & CHANNEL_QUARTER))
		return 0x942c;
	return 0x142c;
}

void ar9003_diversity_switch(ar5416_hw* hw, bool on) { ar9003_bit(hw, PHY_MULTICHAIN, 13, on); }

// Reads a 9-bit two's complement number: 0x190 is 400, and 400 - 512 = -112.
int16_t sign9(uint32_t v) { return int16_t(v & 0x100 ? int32_t(v) - 0x200 : int32_t(v)); }

// Entries of chains outside the receive mask, and the extension entries on a 20 MHz channel, are
// left as the caller set them. The reading sits at bit 20 in the control registers but at bit 16
// in the extension ones.
void ar9003_read_noise_floor(ar5416_hw* hw, int16_t nf[AR5416_NF_CHAINS]) {
	for (unsigned i = 0; i < 3; i++) {
		if (!(hw->common.rx_chainmask & (1u << i)))
			continue;
		nf[i] = sign9(ar9003_bits(ar9003_read(hw, hw->nf_regs[i]), 20, 9));
		if (hw->curchan && is_ht40(hw->curchan))
			nf[i + 3] = sign9(ar9003_bits(ar9003_read(hw, hw->nf_regs[i + 3]), 16, 9));
	}
}

// ---- detector controls of noise immunity --------------------------------------------------

// The ten weak-signal detector fields: register, low bit, width, value when off.
struct det_field {
	uint32_t reg;
	uint8_t lo, width, off;
};
// The position in this table is also the index into the channel's cached det values, so the order
// must stay the same for saving and restoring. Each off value is the field's maximum.
constexpr det_field DET[10] = {
	{PHY_SFCORR2, 14, 7, 0x7f},    {PHY_SFCORR2, 21, 7, 0x7f},    {PHY_SFCORR_LOW, 17, 7, 0x7f},
	{PHY_SFCORR_LOW, 24, 7, 0x7f}, {PHY_SFCORR_LOW, 0, 5, 0x1f},  {PHY_SFCORR2, 8, 6, 0x3f},
	{PHY_SFCORR_EXT, 14, 7, 0x7f}, {PHY_SFCORR_EXT, 21, 7, 0x7f}, {PHY_SFCORR_EXT, 0, 7, 0x7f},
	{PHY_SFCORR_EXT, 7, 7, 0x7f},
};

// Saves the detector settings that ar9003_ani_control later shifts or restores. It has to run
// while the registers still hold their initial values, after the arrays and before any immunity
// command, or shifted values would become the new base.
void ar9003_ani_cache_registers(ar5416_hw* hw) {
	ar5416_channel* chan = hw->curchan;
	if (!chan)
		return;
	ar5416_ani_state& a = chan->ani;
	for (unsigned i = 0; i < 10; i++)
		a.det[i] = uint8_t(ar9003_bits(ar9003_read(hw, DET[i].reg), DET[i].lo, DET[i].width));
	a.spur_pair[0] = uint8_t(ar9003_bits(ar9003_read(hw, PHY_CCA_0), 12, 6));
	a.spur_pair[1] = uint8_t(ar9003_bits(ar9003_read(hw, PHY_FIND_SIG), 6, 6));
	a.firstep_pair[0] = uint8_t(ar9003_bits(ar9003_read(hw, PHY_SFCORR), 1, 7));
	a.firstep_pair[1] = uint8_t(ar9003_bits(ar9003_read(hw, PHY_EXT_CCA), 9, 7));
	a.mrc_off = 0;
	// Levels 3 and 2 are the entries with a shift of 0 in the delta tables of ar9003_ani_control,
	// so they stand for the values just read.
	a.cached_firstep_level = 3;
	a.cached_spur_level = 2;
	a.cached_ofdm_weak_on = 1;
}

uint32_t clamp(int v, int hi) { return uint32_t(v < 0 ? 0 : v > hi ? hi : v); }

// One event each way for every change of a level or flag.
void count(uint32_t& up, uint32_t& down, unsigned old_value, unsigned new_value) {
	if (new_value > old_value)
		up++;
	else if (new_value < old_value)
		down++;
}

} // namespace

// Applies one noise immunity command to the current channel and records the new level and the
// change counts. Returns false with no channel set, for a command masked out or unknown, and for a
// level out of range; the registers are untouched in these cases.
bool ar9003_ani_control(ar5416_hw* hw, uint32_t command, uint32_t param) {
	ar5416_channel* chan = hw->curchan;
	// A command that ani_function does not enable becomes 0 here and ends in the default case.
	command &= hw->ani_function;
	if (!chan)
		return false;
	ar5416_ani_state& a = chan->ani;
	ar5416_ani_stats& st = hw->ani_stats;
	switch (command) {
	case 0x01:
		return true;
	case 0x04: {
		bool on = param != 0;
		// Switching on writes back the values saved by ar9003_ani_cache_registers, so the cache
		// must have been filled for this channel.
		for (unsigned i = 0; i < 10; i++)
			ar9003_field(hw, DET[i].reg, DET[i].lo, DET[i].width, on ? a.det[i] : DET[i].off);
		ar9003_bit(hw, PHY_SFCORR2, 0, on);
		count(st.ofdm_weak_on, st.ofdm_weak_off, a.ofdm_weak_on, on);
		a.ofdm_weak_on = on;
		return true;
	}
	case 0x10: {
		static const int8_t delta[9] = {-4, -2, 0, 2, 4, 6, 8, 10, 12};
		if (param > 8)
			return false;
		// The shift is added to the cached value, not to the register, so repeating a level
		// changes nothing more. With a cached value of 10, level 8 asks for 22 and is held at 20,
		// and level 0 gives 6.
		ar9003_field(hw, PHY_CCA_0, 12, 6, clamp(a.spur_pair[0] + delta[param], 20));
		ar9003_field(hw, PHY_FIND_SIG, 6, 6, clamp(a.spur_pair[1] + delta[param], 20));
		count(st.spur_up, st.spur_down, a.spur_immunity_level, param);
		a.spur_immunity_level = uint8_t(param);
		return true;
	}
	case 0x20: {
		static const int8_t delta[8] = {-6, -4, -2, 0, 2, 4, 6, 8};
		if (param > 7)
			return false;
		// Works like the spur levels, but with a ceiling of 22: a cached 16 at level 7 asks for 24
		// and gets 22.
		ar9003_field(hw, PHY_SFCORR, 1, 7, clamp(a.firstep_pair[0] + delta[param], 22));
		ar9003_field(hw, PHY_EXT_CCA, 9, 7, clamp(a.firstep_pair[1] + delta[param], 22));
		count(st.firstep_up, st.firstep_down, a.firstep_level, param);
		a.firstep_level = uint8_t(param);
		return true;
	}
	case 0x100: {
		bool on = param != 0;
		ar9003_field(hw, PHY_MRC_CCK, 0, 2, on ? 3 : 0);
		// a.mrc is kept inverted, 1 meaning off, so a rising value counts as an off event.
		count(st.mrc_off, st.mrc_on, a.mrc, !on);
		a.mrc = !on;
		return true;
	}
	default:
		return false;
	}
}

namespace {

// A negative param turns into a large unsigned number, which the range checks of the two level
// commands refuse and the on/off commands take as on.
bool ar9003_ani_slot(ar5416_hw* hw, uint32_t command, int param) {
	return ar9003_ani_control(hw, command, uint32_t(param));
}

// ---- spur mitigation ------------------------------------------------------------------------

constexpr int BUILTIN_SPURS[4] = {2420, 2440, 2464, 2480};

// Turns a stored spur byte into MHz: 140 is 2440 in the 2.4 GHz list, and 200 is 5800 in the 5 GHz
// one.
int bin_freq(uint8_t bin, bool g) { return g ? 2300 + bin : 4800 + 5 * bin; }
int iabs(int v) { return v < 0 ? -v : v; }

// The CCK spur filter, from the EEPROM list on chips that have one, else the built-in one.
void cck_spur(ar5416_hw* hw, ar5416_channel* chan) {
	bool g = is_2ghz(chan), below = ar9003_read(hw, PHY_GEN_CTRL) & GEN_CTRL_EXT_CH_BELOW;
	int f = chan->channel, ref = f, window = 10;
	int spurs[5];
	unsigned n = 0;
	if (hw->macversion == AR_SREV_9485 || hw->macversion == AR_SREV_9340) {
		const uint8_t* list = ar9003_spur_list(hw, g);
		if (!list[0])
			return;
		// A zero byte ends the list early; a full list of five has no terminator, so the count
		// must be tested first.
		for (; n < 5 && list[n]; n++)
			spurs[n] = bin_freq(list[n], g);
		if (is_ht40(chan)) {
			ref = below ? f - 10 : f + 10;
			window = 19;
		}
	} else {
		for (; n < 4; n++)
			spurs[n] = BUILTIN_SPURS[n];
	}
	for (unsigned i = 0; i < n; i++) {
		int d = spurs[i] - ref;
		if (iabs(d) >= window)
			continue;
		// The offset is scaled as a magnitude and negated afterwards: 5 MHz gives 238312 and -5
		// MHz gives -238312. ar9003_field then keeps the low 20 bits, the two's complement form
		// the field takes.
		int32_t v = int32_t((uint32_t(iabs(d)) << 19) / 11);
		if (d < 0)
			v = -v;
		ar9003_field(hw, PHY_AGC_CCK, 6, 4, 7);
		ar9003_field(hw, PHY_SPUR_CCK, 1, 8, 0x7f);
		ar9003_field(hw, PHY_SPUR_CCK, 29, 2, 2);
		ar9003_bit(hw, PHY_SPUR_CCK, 0, true);
		ar9003_field(hw, PHY_SPUR_CCK, 9, 20, uint32_t(v));
		return;
	}
	// No spur lies inside the window, so the filter is switched off in case an earlier channel had
	// left it on.
	ar9003_field(hw, PHY_AGC_CCK, 6, 4, 5);
	ar9003_bit(hw, PHY_SPUR_CCK, 0, false);
	ar9003_field(hw, PHY_SPUR_CCK, 9, 20, 0);
}

// Wipes the spur fields left from an earlier channel, so that nothing is filtered when the new one
// has no spur in range.
void ofdm_spur_clear(ar5416_hw* hw) {
	ar9003_rmw(hw, PHY_TIMING4, 0, 0xfu << 28);
	ar9003_rmw(hw, PHY_SPUR_REG, 0, 0xffffffff);
	ar9003_bit(hw, PHY_SFCORR_EXT, 28, false);
	ar9003_rmw(hw, PHY_SPUR_MASK, 0, 1u << 8 | 1u << 17 | 0xffu << 18 | 1u << 26);
	ar9003_field(hw, PHY_PILOT_MASK, 0, 12, 0);
	ar9003_field(hw, PHY_CHAN_MASK, 0, 12, 0);
	ar9003_field(hw, PHY_CHAN_INFO_MEM, 0, 17, 0);
}

// Programs the OFDM filter for a spur d MHz from the reference frequency. The caller's window
// keeps the values inside their fields: at 9 MHz on 20 MHz channels, and at 18 MHz on 40 MHz ones,
// b is 471859, below the signed 20-bit limit of 524288.
void ofdm_spur_program(ar5416_hw* hw, ar5416_channel* chan, int d) {
	uint32_t below = (ar9003_read(hw, PHY_GEN_CTRL) & GEN_CTRL_EXT_CH_BELOW) ? 1 : 0;
	int32_t a, b;
	uint32_t sel;
	// On a 40 MHz channel `a` is taken from the middle of the 20 MHz half that holds the spur, and
	// `sel` tells which half that is. With d = -4, e is 6 and a is 279, while b still comes from d
	// itself.
	if (is_ht40(chan)) {
		int e;
		if (d < 0) {
			sel = 1 - below;
			e = d + 10;
		} else {
			sel = below;
			e = d - 10;
		}
		a = e * 512 / 11;
		b = d * 131072 / 5;
	} else {
		sel = 0;
		a = d * 512 / 11;
		b = d * 262144 / 5;
	}
	ar9003_bit(hw, PHY_TIMING4, 30, true);
	ar9003_field(hw, PHY_SPUR_REG, 20, 10, uint32_t(a));
	ar9003_field(hw, PHY_SPUR_REG, 0, 20, uint32_t(b));
	ar9003_bit(hw, PHY_SFCORR_EXT, 28, sel);
	ar9003_rmw(hw, PHY_SPUR_REG, 3u << 30, 0);
	ar9003_bit(hw, PHY_TIMING4, 31, true);
	ar9003_field(hw, PHY_SPUR_MASK, 0, 8, 0x22);
	ar9003_bit(hw, PHY_SPUR_MASK, 8, true);
	// Bit 2 is what ar9003_rf_mode wrote, so the mode must be set before the spur filter.
	if (ar9003_read(hw, PHY_MODE) & (1u << 2))
		ar9003_bit(hw, PHY_SPUR_MASK, 26, true);

	// 16 / 5 is the number of 312.5 kHz OFDM tones per MHz. Division truncates toward zero, so
	// negative results are moved down by one: 3 MHz gives 9 and -3 MHz gives -10. The 7-bit fields
	// below hold the number in two's complement.
	int m = 16 * d / 5;
	if (m < 0)
		m -= 1;
	ar9003_bit(hw, PHY_SPUR_MASK, 17, true);
	ar9003_rmw(hw, PHY_TIMING4, 3u << 28, 0);
	ar9003_field(hw, PHY_PILOT_MASK, 5, 7, uint32_t(m));
	ar9003_field(hw, PHY_CHAN_INFO_MEM, 10, 7, uint32_t(m));
	ar9003_field(hw, PHY_CHAN_MASK, 5, 7, uint32_t(m));
	ar9003_field(hw, PHY_PILOT_MASK, 0, 5, 0xc);
	ar9003_field(hw, PHY_CHAN_MASK, 0, 5, 0xc);
	ar9003_field(hw, PHY_CHAN_INFO_MEM, 0, 10, 0xa0);
	ar9003_field(hw, PHY_SPUR_MASK, 18, 8, 0xff);
}

// Sets the CCK filter first, then the OFDM one. The OFDM filter handles one spur, so the first
// list entry inside the window is used and later ones are ignored. An empty list leaves the OFDM
// registers as they are.
void ar9003_spur_mitigate(ar5416_hw* hw, ar5416_channel* chan) {
	cck_spur(hw, chan);

	bool g = is_2ghz(chan), below = ar9003_read(hw, PHY_GEN_CTRL) & GEN_CTRL_EXT_CH_BELOW;
	const uint8_t* list = ar9003_spur_list(hw, g);
	if (!list[0])
		return;
	int f = chan->channel, ref = f, window = 10;
	if (is_ht40(chan)) {
		ref = below ? f + 10 : f - 10;
		window = 19;
	}
	ofdm_spur_clear(hw);
	for (unsigned i = 0; i < 5 && list[i]; i++) {
		int d = bin_freq(list[i], g) - ref;
		if (iabs(d) < window) {
			ofdm_spur_program(hw, chan, d);
			return;
		}
	}
}

} // namespace

// Receive masks 0, 4 and 6 are not accepted and leave the mask registers as they were. Mask 5,
// chains 0 and 2 without 1, also needs the swap bit, which is set before the receive mask is
// written; nothing here clears it again.
void ar9003_set_chain_masks(ar5416_hw* hw, uint8_t rx, uint8_t tx) {
	if (rx == 5)
		ar9003_rmw(hw, PHY_ANALOG_SWAP, 1u << 6, 0);
	if (rx == 1 || rx == 2 || rx == 3 || rx == 5 || rx == 7) {
		ar9003_write(hw, PHY_RX_CHAINMASK, rx);
		ar9003_write(hw, PHY_CAL_CHAINMASK, rx);
	}
	// Chips with AR_CAP_8000 get mask 3 in this register when all three transmit chains are asked
	// for.
	if (tx == 7 && (hw->caps.hw_caps & AR_CAP_8000)) {
		ar9003_write(hw, 0x832c, 3);
	} else {
		ar9003_write(hw, 0x832c, tx);
		if (tx == 5)
			ar9003_rmw(hw, PHY_ANALOG_SWAP, 1u << 6, 0);
	}
}

// Fills the PHY slots of the family's operations and the noise floor settings; it touches no chip
// register. Slots the family has no routine for are set to null explicitly.
void ar9003_phy_attach(ar5416_hw* hw) {
	ar5416_family_ops& ops = hw->ops;
	ops.set_channel = ar9003_set_channel;
	ops.spur_mitigate = ar9003_spur_mitigate;
	ops.channel_regs = ar9003_channel_regs;
	ops.phy_activate = ar9003_phy_activate;
	ops.write_arrays = ar9003_write_arrays;
	ops.rf_mode = ar9003_rf_mode;
	ops.phy_deactivate = ar9003_phy_deactivate;
	ops.freq_coefficients = ar9003_freq_coefficients;
	ops.rf_bus_request = ar9003_rf_bus_request;
	ops.rf_bus_release = ar9003_rf_bus_release;
	ops.diversity_switch = ar9003_diversity_switch;
	ops.pll_word = ar9003_pll_word;
	ops.ani_control = ar9003_ani_slot;
	ops.read_noise_floor = ar9003_read_noise_floor;
	ops.ani_cache = ar9003_ani_cache_registers;
	// Slots 25, 42 and 43 stay empty: nothing calls them and their fields are not known.
	ops.load_9954_params = nullptr;
	ops.get_99ac_fields = nullptr;
	ops.set_99ac_fields = nullptr;
	ops.rf_banks_alloc = nullptr;
	ops.rf_banks_free = nullptr;
	ops.write_rf_banks = nullptr;
	ops.param19_setup = nullptr;
	ops.rx_chains_restore = nullptr;

	// The three control registers come first and the three extension ones after them, the order
	// ar9003_read_noise_floor relies on when it uses i and i + 3 for one chain.
	static const uint32_t nf_regs[AR5416_NF_CHAINS] = {PHY_CCA_CTRL_0, 0xae1c, 0xbe1c, 0x9830, 0xa830, 0xb830};
	for (unsigned i = 0; i < AR5416_NF_CHAINS; i++)
		hw->nf_regs[i] = nf_regs[i];
	hw->nf_2g_max = -95, hw->nf_2g_min = -125, hw->nf_2g_nominal = -110;
	hw->nf_5g_max = -100, hw->nf_5g_min = -125, hw->nf_5g_nominal = -115;
	static const int32_t det[8] = {8, 12, 10, 24, 0xff, 0, 8, -28};
	for (unsigned i = 0; i < 8; i++)
		hw->ani_det_params[i] = det[i];
}

} // namespace tarn
