// The AR5008 PHY shared by every AR5416..AR9287 chip: register arrays for a channel, the
// synthesiser, the RF banks of the oldest chips, spur masks, PHY mode and timing.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/ar9002/ar9002.h"
#include "libc/string.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Brings the baseband and radio onto a channel, through functions that ar5008_phy_attach installs
// in hw->ops. The array writer maps the channel mode to array columns, refuses before its first
// register write if an array is absent, then sends arrays, chain masks and RF banks under a shared
// write counter. The synthesiser code tunes the channel and records hw->curchan, which the bus
// release and the noise-floor reader rely on. Both use the buffers in hw->rf_banks: the bank
// writer fills bank 6 and the synthesiser patches it on the oldest chips, so allocation has to
// follow the choice of arrays and precede a reset.
constexpr uint32_t PHY_ACTIVE = 0x981c, PHY_RFBUS_REQ = 0x997c, PHY_RFBUS_GRANT = 0x9c20, PHY_MODE = 0xa200,
		   PHY_SYNTH = 0x98dc, PHY_CCK_TX_CTRL = 0xa204, PHY_TURBO = 0x9804, PHY_RX_DELAY = 0x9914,
		   PHY_TIMING3 = 0x9814, PHY_HALFGI = 0x99d0, PHY_SPUR_REG = 0x994c, PHY_TIMING_CTRL4 = 0x9920,
		   PHY_TIMING11 = 0x99a0, PHY_ANALOG_SWAP = 0xa268, PHY_RX_CHAINMASK = 0x99a4,
		   PHY_CAL_CHAINMASK = 0xa39c, PHY_SELFGEN_MASK = 0x832c, PHY_ADC_CTL = 0x9830,
		   PHY_FORCE_ANALOG = 0x9800;
constexpr uint32_t PHY_MODE_2GHZ = 4, PHY_MODE_DYN_CCK = 2, PHY_MODE_FAST_CLOCK = 0x104;

// ---- channel geometry -----------------------------------------------------------------------

bool ar5008_channel_columns(const ar5416_channel* chan, unsigned* mode_col, unsigned* freq_idx) {
	// Column 0 of an array holds the register address, so value columns start at 1. The six-column
	// mode arrays use mode_col, the three-column gain and bank arrays use freq_idx; mode 0x20080
	// gives 3 and 2. An unlisted mode returns false with both outputs unset, so callers must test
	// the result first.
	switch (chan->chanmode) {
	case 0x140:
	case 0x10100:
		*mode_col = 1, *freq_idx = 1;
		return true;
	case 0x20100:
	case 0x40100:
		*mode_col = 2, *freq_idx = 1;
		return true;
	case 0x20080:
	case 0x40080:
		*mode_col = 3, *freq_idx = 2;
		return true;
	case 0xc0:
	case 0xa0:
	case 0x10080:
		*mode_col = 4, *freq_idx = 2;
		return true;
	default:
		return false;
	}
}

static bool is_2ghz(const ar5416_channel* c) { return c->channel_flags & CHANNEL_2GHZ; }
static bool is_5ghz(const ar5416_channel* c) { return c->channel_flags & CHANNEL_5GHZ; }
static bool is_ht40(const ar5416_channel* c) { return c->chanmode & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS); }

uint16_t ar5008_synth_centre(ar5416_hw* hw, const ar5416_channel* chan) {
	ar5416_centres c;
	ar5416_channel_centres(hw, chan, &c);
	return c.synth_center;
}

// ---- RF banks -------------------------------------------------------------------------------

// The nine bank buffers: banks 0, 1, 2, 3, 6, 6 with power control, 7, the ADDAC copy and
// the bank-6 working copy.
enum : unsigned { BUF_B0, BUF_B1, BUF_B2, BUF_B3, BUF_B6, BUF_B6TPC, BUF_B7, BUF_ADDAC, BUF_B6_WORK, BUF_COUNT };

static const ar5416_array* buffer_array(ar5416_hw* hw, unsigned b) {
	ar5416_arrays& a = hw->arrays;
	const ar5416_array* arrays[BUF_COUNT] = {&a.bank0,    &a.bank1, &a.bank2, &a.bank3, &a.bank6,
						 &a.bank6tpc, &a.bank7, &a.addac, &a.bank6};
	return arrays[b];
}

int ar5008_bank_buffers_alloc(ar5416_hw* hw) {
	// Sizes follow the arrays' row counts at this moment, and bank_column later copies by row
	// count without knowing the buffer's size. The arrays must therefore be chosen first and must
	// not grow while the buffers live.
	for (unsigned b = 0; b < BUF_COUNT; b++) {
		const ar5416_array* a = buffer_array(hw, b);
		size_t n = b == BUF_ADDAC ? size_t(a->rows) * a->columns : a->rows;
		// An array without rows still gets one word, because write_rf_banks treats a null buffer
		// as a failure. If an allocation fails, the earlier buffers stay in hw->rf_banks for
		// ar5008_bank_buffers_free.
		hw->rf_banks[b] = static_cast<uint32_t*>(zalloc((n ? n : 1) * sizeof(uint32_t)));
		if (!hw->rf_banks[b])
			return AR9002_ENOMEM;
	}
	return 0;
}

void ar5008_bank_buffers_free(ar5416_hw* hw) {
	for (uint32_t*& b : hw->rf_banks) {
		free(b);
		b = nullptr;
	}
}

static void bank_column(const ar5416_array* a, uint32_t* buf, unsigned column) {
	// An absent array or a column beyond its width copies nothing, so the buffer keeps its former
	// contents.
	for (uint32_t r = 0; ar5416_array_present(*a) && r < a->rows && column < a->columns; r++)
		buf[r] = ar5416_array_value(*a, r, column);
}

static void write_bank(ar5416_hw* hw, const ar5416_array* a, const uint32_t* buf, uint32_t* counter) {
	for (uint32_t r = 0; ar5416_array_present(*a) && r < a->rows; r++) {
		REG_WRITE(hw, ar5416_array_value(*a, r, 0), buf[r]);
		// The counter belongs to the caller and runs on across arrays, so the 1 µs pause follows
		// writes 64, 128 and so on wherever they fall.
		if ((++*counter & 63) == 0)
			udelay(1);
	}
}

// Stores a three-bit value, bit-reversed, at the 1-based bit position `first`. A word carries
// eight bits of a column and `column` picks the byte lane, so column 3 is bits 24 to 31. With
// first 197 and column 0 the field is word 24, bits 4 to 6.
void ar5008_bank_field_set(uint32_t* buf, uint32_t value, unsigned first, unsigned column) {
	constexpr unsigned BITS = 3;
	uint32_t v = ar5416_bit_reverse(value, BITS);
	unsigned word = (first - 1) / 8, pos = (first - 1) % 8, done = 0;
	while (done < BITS) {
		// A field may straddle two words: with first 200, word 24 takes one bit at position 7 and
		// word 25 takes two at positions 0 and 1.
		unsigned take = 8 - pos < BITS - done ? 8 - pos : BITS - done;
		uint32_t mask = ((1u << take) - 1) << (pos + 8 * column);
		buf[word] = (buf[word] & ~mask) | (((v >> done) << (pos + 8 * column)) & mask);
		done += take;
		pos = 0;
		word++;
	}
}

static bool write_rf_banks(ar5416_hw* hw, ar5416_channel* chan, uint16_t freq_idx, uint32_t* counter) {
	if (hw->macversion > 0x7f)
		return true;
	uint32_t** buf = hw->rf_banks;
	for (unsigned b = 0; b < BUF_COUNT; b++)
		if (!buf[b])
			return false;
	// The bank-6 buffer is sized by one array and filled from another, hence the equal row counts.
	// The highest field covers bits 203 to 205, in word 25, so 26 rows are needed.
	ar5416_arrays& a = hw->arrays;
	// The bank-6 buffer takes the power-control bank and its fields up to bit 206.
	if (a.bank6tpc.rows != a.bank6.rows || a.bank6.rows * 8 < 206)
		return false;
	// Columns are copied to buffers first and written afterwards, because bank 6 has fields to
	// patch in between.
	bank_column(&a.bank0, buf[BUF_B0], 1);
	bank_column(&a.bank1, buf[BUF_B1], 1);
	bank_column(&a.bank2, buf[BUF_B2], 1);
	bank_column(&a.bank3, buf[BUF_B3], freq_idx);
	bank_column(&a.bank6tpc, buf[BUF_B6], freq_idx);
	if (hw->eep_ops->get_param(hw, EEP_MINOR_REV) > 1) {
		uint32_t* b6 = buf[BUF_B6];
		if (chan->channel_flags & CHANNEL_2GHZ) {
			ar5008_bank_field_set(b6, hw->eep_ops->get_param(hw, EEP_OB_2), 197, 0);
			ar5008_bank_field_set(b6, hw->eep_ops->get_param(hw, EEP_DB_2), 194, 0);
		} else {
			ar5008_bank_field_set(b6, hw->eep_ops->get_param(hw, EEP_OB_5), 203, 0);
			ar5008_bank_field_set(b6, hw->eep_ops->get_param(hw, EEP_DB_5), 200, 0);
		}
	}
	bank_column(&a.bank7, buf[BUF_B7], 1);
	write_bank(hw, &a.bank0, buf[BUF_B0], counter);
	write_bank(hw, &a.bank1, buf[BUF_B1], counter);
	write_bank(hw, &a.bank2, buf[BUF_B2], counter);
	write_bank(hw, &a.bank3, buf[BUF_B3], counter);
	write_bank(hw, &a.bank6tpc, buf[BUF_B6], counter);
	write_bank(hw, &a.bank7, buf[BUF_B7], counter);
	return true;
}

bool ar5008_write_rf_banks(ar5416_hw* hw, ar5416_channel* chan, uint16_t freq_idx) {
	uint32_t counter = 0;
	return write_rf_banks(hw, chan, freq_idx, &counter);
}

// ---- register arrays for a channel -----------------------------------------------------------

// One column of an array, with the analog-register rules of the mode and common arrays.
static void write_analog_column(ar5416_hw* hw, const ar5416_array* a, unsigned column, uint32_t* counter) {
	for (uint32_t r = 0; ar5416_array_present(*a) && column < a->columns && r < a->rows; r++) {
		uint32_t reg = ar5416_array_value(*a, r, 0), val = ar5416_array_value(*a, r, column);
		if (reg == 0x7894 && hw->eep_7894_flag)
			val &= ~(1u << 22);
		REG_WRITE(hw, reg, val);
		if ((++*counter & 63) == 0)
			udelay(1);
		if (reg >= 0x7800 && reg < 0x78a0 && hw->config.analog_shiftreg)
			udelay(100);
	}
}

static void write_rx_chains(ar5416_hw* hw) {
	uint8_t rx = hw->rxchainmask_saved, tx = hw->txchainmask_saved;
	if (rx == 5)
		REG_RMW(hw, PHY_ANALOG_SWAP, 0, 0x40);
	// Masks 0, 4 and 6 leave both receive registers as they were, while the transmit mask is
	// written whatever its value.
	if (rx == 1 || rx == 2 || rx == 3 || rx == 5 || rx == 7) {
		REG_WRITE(hw, PHY_RX_CHAINMASK, rx);
		REG_WRITE(hw, PHY_CAL_CHAINMASK, rx);
	}
	REG_WRITE(hw, PHY_SELFGEN_MASK, tx);
	if (tx == 5)
		REG_RMW(hw, PHY_ANALOG_SWAP, 0x40, 0);
}

// Every array a reset of this chip onto `chan` writes, here or in the steps around it (the
// PCI Express array before it, the synthesiser's arrays, the AR9271 channel step), is
// provided; an array the chip has none of has no rows. Nothing is written otherwise.
static bool arrays_ready(ar5416_hw* hw, const ar5416_channel* chan) {
	// These tests mirror the conditions under which the writers use an array. If a condition
	// changes there, change it here too, or a reset could meet an absent array after registers
	// have already changed.
	const ar5416_arrays& a = hw->arrays;
	unsigned mv = hw->macversion;
	if (!ar5416_array_present(a.modes) || !ar5416_array_present(a.common))
		return false;
	if (mv <= 0x7f) {
		const ar5416_array* banks[] = {&a.bank0,    &a.bank1, &a.bank2,     &a.bank3, &a.bank6,
					       &a.bank6tpc, &a.bank7, &a.bb_rfgain, &a.addac};
		for (const ar5416_array* b : banks)
			if (!ar5416_array_present(*b))
				return false;
	}
	const uint16_t f = ar5008_synth_centre(hw, chan);
	const unsigned ar9271_tx = mv == AR_SREV_9271 && hw->eep_ops->get_param(hw, EEP_TXGAIN_TYPE) == 1 ? 0 : 1;
	const struct {
		bool written;
		const ar5416_array& array;
	} steps[] = {
		{mv == AR_SREV_9280 || mv == AR_SREV_9287, a.rx_gain},
		{mv == AR_SREV_9280 || mv > 0xbf, a.tx_gain},
		{mv == AR_SREV_9271 && hw->macrev == 0, a.ar9271_rev0},
		{mv == AR_SREV_9271, a.ar9271_tx[ar9271_tx]},
		{mv == AR_SREV_9271, a.ar9271_8x6},
		{is_5ghz(chan) && (hw->caps.hw_caps & AR_CAP_FASTCLOCK), a.fast_clock},
		{mv == AR_SREV_9287 && f < 4800, f == 2484 ? a.ar9287_ch14 : a.ar9287_chan},
		{mv > 0x7f && hw->is_pciexpress && hw->config.pcie_powersave_enable != 2, a.pcie_serdes},
	};
	for (const auto& step : steps)
		if (step.written && ar5416_array_missing(step.array))
			return false;
	return true;
}

int ar5008_write_channel_arrays(ar5416_hw* hw, ar5416_channel* chan) {
	unsigned mv = hw->macversion, mode_col, freq_idx;
	uint32_t counter = 0;
	if (!ar5008_channel_columns(chan, &mode_col, &freq_idx))
		return AR9002_EINVAL;
	if (!arrays_ready(hw, chan))
		return AR9K_ENOTSUP_ARRAYS;
	ar5416_arrays& arr = hw->arrays;
	REG_WRITE(hw, PHY_FORCE_ANALOG, 7);
	REG_WRITE(hw, PHY_ADC_CTL, 1);
	if (hw->eep_ops->set_addac)
		hw->eep_ops->set_addac(hw, chan);
	if ((mv == 0x0c || mv == 0x0d) && hw->macrev <= 1 && hw->rf_banks[BUF_ADDAC] && arr.addac.rows > 31) {
		// These revisions need one ADDAC word cleared, so the array goes through its buffer.
		uint32_t* buf = hw->rf_banks[BUF_ADDAC];
		// Word 31 is the 32nd row, hence the test for more than 31 rows. The zero goes into the
		// buffer alone; the array is unchanged.
		bank_column(&arr.addac, buf, 1);
		buf[31] = 0;
		write_bank(hw, &arr.addac, buf, &counter);
	} else {
		ar5416_hw_write_array(hw, &arr.addac, 1, &counter);
	}
	REG_WRITE(hw, PHY_ADC_CTL, 0);
	write_analog_column(hw, &arr.modes, mode_col, &counter);
	if (mv == 0x80 || mv == 0x180)
		ar5416_hw_write_array(hw, &arr.rx_gain, mode_col, &counter);
	if (mv == 0x80 || mv > 0xbf)
		ar5416_hw_write_array(hw, &arr.tx_gain, mode_col, &counter);
	if (mv == 0x140 && hw->macrev == 0)
		ar5416_hw_write_array(hw, &arr.ar9271_rev0, mode_col, &counter);
	write_analog_column(hw, &arr.common, 1, &counter);
	if (mv == 0x140) {
		bool first = hw->eep_ops->get_param(hw, EEP_TXGAIN_TYPE) == 1;
		ar5416_hw_write_array(hw, first ? &arr.ar9271_tx[0] : &arr.ar9271_tx[1], mode_col, &counter);
	}
	ar5416_hw_write_array(hw, &arr.bb_rfgain, freq_idx, &counter);
	// Written after the mode, common and gain arrays, so where a register appears in both, the
	// fast-clock value stands.
	if (is_5ghz(chan) && (hw->caps.hw_caps & AR_CAP_FASTCLOCK))
		ar5416_hw_write_array(hw, &arr.fast_clock, mode_col, &counter);
	REG_RMW(hw, 0x8048, 0, 0x2000020);
	if (mv > 0x17f)
		REG_RMW(hw, 0x8344, 0, (1u << 20) | (1u << 25));
	else if (mv > 0x7f && mv != 0x140)
		REG_RMW(hw, 0x8344, 0, 1u << 20);
	if (((mv == 0x0c || mv == 0x0d) && hw->macrev != 0) || (mv >= 0x14 && mv <= 0x7f)) {
		REG_WRITE(hw, 0xa22c, 0x11);
		if (mv == 0x40)
			REG_RMW(hw, 0x99ec, 0, 0x3ff0000);
	}
	hw->ops.channel_regs(hw, chan);
	write_rx_chains(hw);
	if (hw->ops.param19_setup)
		hw->ops.param19_setup(hw);
	ar5416_hw_channel_txpower(hw, chan, false);
	// The AR5008 bank writer keeps the 64-write rhythm of the arrays before it.
	if (hw->ops.write_rf_banks &&
	    !(hw->ops.write_rf_banks == ar5008_write_rf_banks ? write_rf_banks(hw, chan, uint16_t(freq_idx), &counter)
							      : hw->ops.write_rf_banks(hw, chan, uint16_t(freq_idx))))
		return AR9002_EIO;
	return 0;
}

// ---- synthesiser ----------------------------------------------------------------------------

int ar5008_program_synth(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t f = ar5008_synth_centre(hw, chan), code, refsel, ref2g = 0;
	if (f < 4800) {
		// The code counts 5 MHz steps from 2192, or from 2224 with ref2g set when the first base
		// leaves a remainder. 2412 gives 44, shifted to 176, reversed to 0x0d, word 0x0d21. 2484
		// is 292 above the first base, which 5 does not divide, so it uses the second: 52, 208,
		// 0x0b, word 0x0b23.
		if (f >= 2192 && (f - 2192) % 5 == 0) {
			code = ar5416_bit_reverse(((f - 2192) / 5) << 2, 8);
		} else if (f >= 2224 && (f - 2224) % 5 == 0) {
			code = ar5416_bit_reverse(((f - 2224) / 5) << 2, 8);
			ref2g = 1;
		} else {
			return AR9002_EINVAL;
		}
		if (f == 2484)
			REG_RMW(hw, PHY_CCK_TX_CTRL, 0x10, 0);
		else
			REG_RMW(hw, PHY_CCK_TX_CTRL, 0, 0x10);
		refsel = 0;
	} else if (f % 20 == 0 && f >= 5120) {
		// The coarsest step that divides the frequency is tried first: 20 MHz from 5120 up, then
		// 10, then 5. 5180 gives 19, shifted to 76, reversed to 0x32, and with refsel 2 the word
		// 0x3229. A frequency off the 5 MHz grid is refused before PHY_SYNTH or curchan changes.
		code = ar5416_bit_reverse(((f - 4800) / 20) << 2, 8);
		refsel = ar5416_bit_reverse(1, 2);
	} else if (f % 10 == 0) {
		code = ar5416_bit_reverse(((f - 4800) / 10) << 1, 8);
		refsel = ar5416_bit_reverse(hw->macversion > 0x3f ? 2 : 1, 2);
	} else if (f % 5 == 0) {
		code = ar5416_bit_reverse((f - 4800) / 5, 8);
		refsel = ar5416_bit_reverse(1, 2);
	} else {
		return AR9002_EINVAL;
	}
	if ((hw->macversion == 0x0c || hw->macversion == 0x0d) && f < 4800 && hw->rf_banks[BUF_B6] &&
	    hw->arrays.bank6.rows * 8 >= 184) {
		// The value is 0 up to 2411, 1 from 2412 to 2421 and 2 above. Position 181 in column 3 is
		// word 22, bits 28 to 30, so 23 rows (184 bits) suffice; after reversal a 1 sets bit 30.
		// The rest of the bank goes out as the buffer holds it, so the bank writer must have
		// filled it.
		ar5008_bank_field_set(hw->rf_banks[BUF_B6], f <= 2411 ? 0 : f <= 2421 ? 1 : 2, 181, 3);
		uint32_t counter = 0;
		write_bank(hw, &hw->arrays.bank6, hw->rf_banks[BUF_B6], &counter);
	}
	REG_WRITE(hw, PHY_SYNTH, (code << 8) | (refsel << 2) | (ref2g << 1) | 0x21);
	hw->curchan = chan;
	return 0;
}

// ---- spur masks -----------------------------------------------------------------------------

static const uint32_t PILOT[4] = {0x9980, 0x9984, 0xa3b0, 0xa3b4}, CHANMASK[4] = {0x9998, 0x999c, 0x99d4, 0x99d8};

// Pilot and channel masks, then the two 123-entry masks packed into register pairs; `s`
// is the spur's place in the mask's units.
void ar5008_spur_mask_write(ar5416_hw* hw, int s) {
	// The windows cover -6000 to -3100, -3000 to -100, 100 to 3000 and 3100 to 6000 in steps of
	// 100, leaving out 0. A bit is set for a step less than 100 from the spur: s = 960 catches 900
	// and 1000, bits 8 and 9 of the third window, mask 0x300.
	static const int WINDOW[4] = {-6000, -3000, 100, 3100};
	for (unsigned w = 0; w < 4; w++) {
		uint32_t mask = 0;
		for (int k = 0; k < 30; k++) {
			int cur = WINDOW[w] + 100 * k;
			if (s - 100 < cur && cur < s + 100)
				mask |= 1u << k;
		}
		REG_WRITE(hw, PILOT[w], mask);
		REG_WRITE(hw, CHANMASK[w], mask);
	}
	uint8_t m[123] = {}, p[123] = {};
	for (int v = 6100; v >= -6100; v -= 100) {
		if (!(s - 120 < v && v < s + 120))
			continue;
		// Steps up to 74 away are marked; the others in the window stay 0. For s = 960, steps 900
		// and 1000 are 60 and 40 away, so p[9] and p[10] become 1.
		uint8_t e = (v - s <= 74 && s - v <= 74) ? 1 : 0;
		if (v < 0)
			m[-v / 100] = e;
		else
			p[v / 100] = e;
	}
	// Each row: the entries from bit 30 down to bit 0, -1 leaving a field empty.
	struct packing {
		uint32_t a, b;
		bool plus;
		int8_t e[16];
	};
	static const packing rows[8] = {
		{0x9900, 0xa3a0, false, {46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61}},
		{0x9904, 0xa3a4, false, {-1, 31, 32, 33, 34, 35, 36, 37, 48, 39, 40, 41, 42, 43, 44, 45}},
		{0x9908, 0xa3a8, false, {16, 16, 18, 18, 20, 20, 22, 22, 24, 24, 25, 26, 27, 28, 29, 30}},
		{0x990c, 0xa3ac, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
		{0x9988, 0xa3b8, true, {-1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
		{0x998c, 0xa3bc, true, {-1, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16}},
		{0x9990, 0xa3c0, true, {-1, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31}},
		{0x9994, 0xa3c4, true, {61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46}},
	};
	for (const packing& row : rows) {
		uint32_t v = 0;
		// Entry i takes the two bits from 30 - 2i upward. With p[9] and p[10] set, the 0x9988 row
		// has them at i = 7 and 6, giving 0x50000 for both registers of the pair.
		for (unsigned i = 0; i < 16; i++)
			if (row.e[i] >= 0)
				v |= uint32_t((row.plus ? p : m)[row.e[i]] & 3) << (30 - 2 * i);
		REG_WRITE(hw, row.a, v);
		REG_WRITE(hw, row.b, v);
	}
}

void ar5008_spur_masks(ar5416_hw* hw, ar5416_channel* chan) {
	bool two = is_2ghz(chan);
	int bin = 0;
	bool found = false;
	// Spurs are in tenths of a MHz, and the first within 9.4 MHz of the channel is taken: 24400
	// against channel 2437 gives 30. AR_NO_SPUR ends the list early. With no match the registers
	// stay as they are.
	for (unsigned i = 0; hw->eep_ops->get_spur_channel && i < 5; i++) {
		uint16_t spur = hw->eep_ops->get_spur_channel(hw, uint16_t(i), two);
		if (spur == AR_NO_SPUR)
			break;
		int b = int(spur) - 10 * int(chan->channel);
		if (b >= -94 && b <= 94) {
			bin = b, found = true;
			break;
		}
	}
	if (!found)
		return;
	REG_RMW(hw, PHY_TIMING_CTRL4, 0xf0000000, 0);
	REG_WRITE(hw, PHY_SPUR_REG, 0x3ffff28);
	int denom = two ? 440 : 400;
	// A negative offset wraps, and the masks keep its low 20 and 10 bits. At 2 GHz an offset of 30
	// gives 0x26666 and 0x8b, so the word is 0x48b26666.
	REG_WRITE(hw, PHY_TIMING11,
		  (uint32_t((bin * (1 << 19)) / 100) & 0xfffff) | 0x40000000 |
			  ((uint32_t((bin * (1 << 11)) / denom) << 20) & 0x3ff00000));
	// An OFDM subcarrier is 0.3125 MHz wide, so a tenth of a MHz is 0.32 of one; the factor 32
	// makes 100 mask units per subcarrier.
	ar5008_spur_mask_write(hw, bin * 32);
}

// ---- timing, mode and activation ------------------------------------------------------------

void ar5008_channel_width_regs(ar5416_hw* hw, ar5416_channel* chan) {
	// Above 0xbf, bit 0x800 of the old value survives the rewrite; older chips get the register
	// built from zero.
	uint32_t v = hw->macversion <= 0xbf ? 0 : REG_READ(hw, PHY_TURBO) & 0x800;
	v |= (chan->chanmode & CHANNEL_HT40PLUS) ? 0x3d4 : (chan->chanmode & CHANNEL_HT40MINUS) ? 0x3c4 : 0x3c0;
	REG_WRITE(hw, PHY_TURBO, v);
	REG_WRITE(hw, 0x8318, 0);
	REG_WRITE(hw, 0x64, 0x190000);
	REG_WRITE(hw, 0x6c, 0xf0000);
}

static uint32_t synth_delay(ar5416_hw* hw, const ar5416_channel* chan) {
	// A count of 1000 gives 100 µs, or 181 µs in mode B. A null channel takes the first formula,
	// so curchan may still be unset.
	uint32_t d = REG_READ(hw, PHY_RX_DELAY) & 0x3fff;
	return chan && chan->chanmode == CHANNEL_B ? d * 4 / 22 : d / 10;
}

void ar5008_phy_activate(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t d = synth_delay(hw, chan);
	REG_WRITE(hw, PHY_ACTIVE, 1);
	udelay(d + 100);
}

void ar5008_phy_deactivate(ar5416_hw* hw) { REG_WRITE(hw, PHY_ACTIVE, 0); }

bool ar5008_rf_bus_request(ar5416_hw* hw) {
	REG_WRITE(hw, PHY_RFBUS_REQ, 1);
	// On a timeout the request bit remains set until ar5008_rf_bus_release clears it.
	return ar5416_hw_wait(hw, PHY_RFBUS_GRANT, 1, 1, 100000);
}

void ar5008_rf_bus_release(ar5416_hw* hw) {
	// The synthesiser must settle before the request is dropped, so the wait comes first. Its
	// length depends on curchan, which ar5008_program_synth must have updated by now.
	udelay(synth_delay(hw, hw->curchan) + 100);
	REG_WRITE(hw, PHY_RFBUS_REQ, 0);
}

void ar5008_phy_mode(ar5416_hw* hw, ar5416_channel* chan) {
	if (!chan)
		return;
	uint32_t m = 0;
	if (is_2ghz(chan)) {
		m = PHY_MODE_2GHZ;
		if (hw->macversion <= 0x7f)
			m |= PHY_MODE_DYN_CCK;
	} else if (hw->caps.hw_caps & AR_CAP_FASTCLOCK) {
		m |= PHY_MODE_FAST_CLOCK;
	}
	REG_WRITE(hw, PHY_MODE, m);
}

void ar5008_freq_coefficients(ar5416_hw* hw, ar5416_channel* chan) {
	uint32_t k = chan->channel_flags & CHANNEL_QUARTER ? 0x19000000
		     : chan->channel_flags & CHANNEL_HALF  ? 0x32000000
							   : 0x64000000;
	uint32_t c = k / ar5008_synth_centre(hw, chan), man, exp;
	ar5416_hw_coef_split(hw, c, &man, &exp);
	REG_RMW(hw, PHY_TIMING3, (man << 17) | (exp << 13), 0xfffe0000 | 0x1e000);
	// The 802.11n short guard interval cuts a symbol from 4 to 3.6 µs, hence nine tenths of the
	// coefficient. man and exp are reused, so the first pair must be written before this.
	c = 9 * c / 10;
	ar5416_hw_coef_split(hw, c, &man, &exp);
	REG_RMW(hw, PHY_HALFGI, (man << 4) | exp, 0x7fff0 | 0xf);
}

void ar5008_rx_chains_restore(ar5416_hw* hw) {
	uint8_t rx = hw->rxchainmask_saved;
	if (rx == 3 || rx == 5) {
		REG_WRITE(hw, PHY_RX_CHAINMASK, rx);
		REG_WRITE(hw, PHY_CAL_CHAINMASK, rx);
	}
}

void ar5008_diversity_switch(ar5416_hw* hw, bool on) { REG_RMW(hw, 0xa208, on ? 0x2000 : 0, 0x2000); }

static uint32_t pll_base(const ar5416_channel* chan, uint32_t normal, uint32_t half, uint32_t quarter) {
	return chan->channel_flags & CHANNEL_HALF ? half : chan->channel_flags & CHANNEL_QUARTER ? quarter : normal;
}

uint32_t ar5008_pll_word(ar5416_hw* hw, ar5416_channel* chan) {
	if (hw->macversion <= 0x3f) {
		// A null channel gets the word of a full-width channel outside 5 GHz: 0xeb is 0xe0 | 0xb,
		// and 0x1458 below is 0x1400 | 0x58.
		if (!chan)
			return 0xeb;
		return pll_base(chan, 0xe0, 0x1e0, 0x2e0) | (is_5ghz(chan) ? 0xa : 0xb);
	}
	if (!chan)
		return 0x1458;
	return pll_base(chan, 0x1400, 0x5400, 0x9400) | (is_5ghz(chan) ? 0x50 : 0x58);
}

// Nine-bit two's complement, ignoring higher bits of the argument: 0x1a6 is 422, less 512 gives
// -90.
static int16_t sign9(uint32_t v) { return int16_t((v & 0x100) ? int(v & 0x1ff) - 0x200 : int(v & 0x1ff)); }

void ar5008_read_noise_floor(ar5416_hw* hw, int16_t nf[AR5416_NF_CHAINS]) {
	for (unsigned i = 0; i < 3; i++)
		nf[i] = sign9(REG_READ(hw, hw->nf_regs[i]) >> 19);
	// Extension readings sit four bits higher than the primary ones. Without a 40 MHz channel,
	// entries 3 to 5 are left as the caller had them.
	if (hw->curchan && is_ht40(hw->curchan))
		for (unsigned i = 0; i < 3; i++)
			nf[3 + i] = sign9(REG_READ(hw, hw->nf_regs[3 + i]) >> 23);
}

void ar5008_load_9954_params(ar5416_hw* hw, const void* params) {
	if (!params)
		return;
	const uint32_t* p = static_cast<const uint32_t*>(params);
	REG_WRITE(hw, 0x9954, p[0]);
	REG_WRITE(hw, 0x9958, p[1]);
}

void ar5008_phy_attach(ar5416_hw* hw) {
	ar5416_family_ops& o = hw->ops;
	o.set_channel = ar5008_program_synth;
	o.spur_mitigate = ar5008_spur_masks;
	o.rf_banks_alloc = ar5008_bank_buffers_alloc;
	o.rf_banks_free = ar5008_bank_buffers_free;
	// ar5008_write_channel_arrays compares this pointer to decide whether its write counter can be
	// carried on; a replacement function does not receive the counter.
	o.write_rf_banks = ar5008_write_rf_banks;
	o.channel_regs = ar5008_channel_width_regs;
	o.phy_activate = ar5008_phy_activate;
	o.write_arrays = ar5008_write_channel_arrays;
	o.rf_mode = ar5008_phy_mode;
	o.phy_deactivate = ar5008_phy_deactivate;
	o.freq_coefficients = ar5008_freq_coefficients;
	o.rf_bus_request = ar5008_rf_bus_request;
	o.rf_bus_release = ar5008_rf_bus_release;
	o.rx_chains_restore = ar5008_rx_chains_restore;
	o.diversity_switch = ar5008_diversity_switch;
	o.pll_word = ar5008_pll_word;
	o.ani_control = ar5416_ani_command;
	o.read_noise_floor = ar5008_read_noise_floor;
	o.load_9954_params = ar5008_load_9954_params;
	hw->nf_2g_max = -80, hw->nf_2g_min = -100, hw->nf_2g_nominal = -90;
	hw->nf_5g_max = -90, hw->nf_5g_min = -110, hw->nf_5g_nominal = -100;
	// The order matters: ar5008_read_noise_floor shifts the first three registers differently from
	// the last three.
	static const uint32_t regs[AR5416_NF_CHAINS] = {0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc};
	memcpy(hw->nf_regs, regs, sizeof(regs));
}

} // namespace tarn
