// The 4K EEPROM layout of the single-chain 2 GHz chips (AR9285, AR9271): 376 bytes at
// EEPROM word 64, one modal header, three calibration piers.
#include "drivers/wireless/ar9xxx/eeprom.h"

namespace tarn {

namespace {

// Maps the 4K image as byte offsets and programs the radio from it, leaving the load, the checksum
// and most power arithmetic to the shared ar5416_eep routines. The methods read hw->eeprom.bytes,
// so the image has to be in place through the fill slot before parameters, board setup, power
// setup or spur lookup mean anything. Callers reach the static methods through the operation table
// at the end. Fields that came with later images are guarded by the minor version or by the modal
// version byte, and a fixed value or an untouched register stands in for them.
constexpr unsigned K_TXMASK = 0x13, K_TXGAIN = 0x1F;
constexpr unsigned K_ANT_CHAIN = 0x34, K_ANT_COMMON = 0x38, K_ANT_GAIN = 0x3C, K_SWSETTLE = 0x3D, K_ATTEN = 0x3E,
		   K_MARGIN = 0x3F, K_ADCDESIRED = 0x40, K_TXRXATTEN = 0x43, K_RXTXMARGIN = 0x44, K_TXENDTOXPA = 0x45,
		   K_THRESH62 = 0x46, K_NFTHRESH = 0x47, K_PDGAIN = 0x48, K_IQ_I = 0x4A, K_IQ_Q = 0x4B,
		   K_OVERLAP = 0x4C, K_OB01 = 0x4D, K_DB01 = 0x4E, K_XPA_OFF = 0x50, K_XPA_ON = 0x51, K_HT40_INC = 0x52,
		   K_BSW_MARGIN = 0x53, K_BSW_ATTEN = 0x54, K_SWSETTLE_HT40 = 0x55, K_XATTEN2_DB = 0x56,
		   K_XATTEN2_MARGIN = 0x57, K_BB01 = 0x58, K_MODAL_VER = 0x59, K_OB23 = 0x5A, K_OB4_DIV = 0x5B,
		   K_DB23 = 0x5C, K_DB4_DIVB = 0x5D, K_BB23 = 0x5E, K_BB4 = 0x5F, K_BB_SCALE = 0x62, K_SPURS = 0x64;
// The tables lie end to end, so moving one moves all that follow. Three 20-byte piers run from
// 0x7B to 0xB7, two tables of three 5-byte records reach 0xD5, two of three 9-byte records reach
// 0x10B, and 12 CTL indexes reach 0x117. The 12 CTL records of 8 bytes then end at 0x177, one byte
// short of the 376-byte image.
constexpr unsigned K_PIER_BINS = 0x78, K_PIERS = 0x7B, K_CCK = 0xB7, K_OFDM = 0xC6, K_HT20 = 0xD5, K_HT40 = 0xF0,
		   K_CTL_INDEX = 0x10B, K_CTL_DATA = 0x117;

constexpr uint16_t swap16[] = {0x00, 0x02,    0x04,        0x08,        0x0A,         0x14,        0x16,
			       0x18, K_SPURS, K_SPURS + 4, K_SPURS + 8, K_SPURS + 12, K_SPURS + 16};
constexpr uint16_t swap32[] = {K_ANT_CHAIN, K_ANT_COMMON};
// The counts 13 and 2 are written by hand because the arrays are passed as bare pointers; a field
// added to swap16 or swap32 needs its count raised too. The size is in words: 188 words are 376
// bytes.
constexpr ar5416_eep_layout layout = {64, 188, 376, swap16, 13, swap32, 2};

constexpr ar5416_eep_band band = {K_CCK,       K_OFDM,     K_HT20, K_HT40, 3, 3,    3,   3,
				  K_CTL_INDEX, K_CTL_DATA, 12,     1,      4, true, true};

constexpr uint32_t AR_PHY_99AC = 0x99AC, AR_PHY_A208 = 0xA208, AR_PHY_RXGAIN_CH1 = 0xA848, AR_AN_TOP2 = 0x7828,
		   AR_AN_TOP3 = 0x782C;
constexpr uint32_t AR_BB_SCALE_6 = 0xA278, AR_BB_SCALE_2 = 0xA27C, AR_BB_SCALE_6B = 0xA394, AR_BB_SCALE_2B = 0xA398,
		   AR_BB_SCALE_6C = 0xA3DC, AR_BB_SCALE_2C = 0xA3E0;

inline uint8_t b(ar5416_hw* hw, unsigned off) { return ar5416_eep8(hw, off); }
inline uint8_t lo4(ar5416_hw* hw, unsigned off) { return b(hw, off) & 0xF; }
inline uint8_t hi4(ar5416_hw* hw, unsigned off) { return b(hw, off) >> 4; }

} // namespace

static int ar5416_4k_load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }
static int ar5416_4k_validate(ar5416_hw* hw) { return ar5416_eep_validate(hw, layout); }

// The AR9287 and default layouts read their version the same way.
int ar5416_4k_major(ar5416_hw* hw) { return ar5416_eep_major(hw); }
int ar5416_4k_minor(ar5416_hw* hw) { return ar5416_eep_minor(hw); }

static uint32_t ar5416_4k_param(ar5416_hw* hw, uint32_t param) {
	uint32_t v;
	if (ar5416_eep_base_param(hw, param, &v))
		return v;
	switch (param) {
	case EEP_NFTHRESH_2:
		return b(hw, K_NFTHRESH);
	case EEP_OB_2:
		return lo4(hw, K_OB01);
	case EEP_DB_2:
		return hi4(hw, K_DB01);
	case EEP_TXGAIN_TYPE:
		// Minor versions up to 0x12 report gain type 0, whatever the byte holds.
		return ar5416_eep_minor(hw) > 0x12 ? b(hw, K_TXGAIN) : 0;
	case EEP_PWR_TABLE_OFFSET:
		// A negative constant passed through an unsigned return: -5 arrives as 0xFFFFFFFB, so the
		// caller has to convert it back to a signed type.
		return uint32_t(AR5416_PWR_TABLE_OFFSET_NEUTRAL);
	case EEP_MODAL_VER:
		return b(hw, K_MODAL_VER);
	case EEP_ANT_DIV_CTL1:
		// K_OB4_DIV is shared: the high nibble is this value, the low nibble is the fifth output
		// value used in board setup.
		return hi4(hw, K_OB4_DIV);
	default:
		return 0;
	}
}

static void ar5416_4k_board_setup(ar5416_hw* hw, ar5416_channel* chan) {
	int minor = ar5416_eep_minor(hw);
	REG_WRITE(hw, AR_PHY_SWITCH_COM, ar5416_eep32(hw, K_ANT_COMMON));
	REG_WRITE(hw, AR_PHY_SWITCH_CHAIN_0, ar5416_eep32(hw, K_ANT_CHAIN));
	ar5416_eep_chain_gain(hw, 0, b(hw, K_IQ_I), b(hw, K_IQ_Q));

	// Images before minor version 3 get the fixed attenuation 23, and their AR_PHY_TX_PWRCTRL9
	// fields are left as they are.
	uint8_t atten = 23;
	if (minor >= 3) {
		const uint32_t regs1[] = {AR_PHY_TX_PWRCTRL9, AR_PHY_TX_PWRCTRL9 + 0x1000};
		for (uint32_t reg : regs1) {
			REG_RMW_FIELD(hw, reg, 0x1F000, b(hw, K_BSW_ATTEN));
			REG_RMW_FIELD(hw, reg, 0x3F, b(hw, K_BSW_MARGIN));
			REG_RMW_FIELD(hw, reg, 0x3E0000, b(hw, K_XATTEN2_MARGIN));
			REG_RMW_FIELD(hw, reg, 0xFC0, b(hw, K_XATTEN2_DB));
		}
		atten = b(hw, K_ATTEN);
	}
	// Both register banks, 0x1000 apart, receive the same attenuation and margin although the
	// layout stores one chain.
	const uint32_t regs2[] = {AR_PHY_RXGAIN, AR_PHY_RXGAIN_CH1};
	for (uint32_t reg : regs2) {
		REG_RMW_FIELD(hw, reg, 0x3F80, atten);
		REG_RMW_FIELD(hw, reg, 0x1FC000, b(hw, K_MARGIN));
	}

	uint8_t modal = b(hw, K_MODAL_VER), div_a = b(hw, K_OB4_DIV), div_b = b(hw, K_DB4_DIVB);
	if (modal > 2) {
		// Clears bits 24-30 and keeps bit 31. With div_a 0xB0 and div_b 0x90 the bits set are 24,
		// 25, 28 and 29, which is 0x33000000; bit 7 of div_a goes to bit 13 of AR_PHY_A208
		// instead.
		uint32_t v = REG_READ(hw, AR_PHY_99AC) & ~0x7F000000u;
		v |= uint32_t((div_a >> 4) & 1) << 24 | uint32_t((div_b >> 4) & 3) << 25 |
		     uint32_t((div_b >> 6) & 3) << 27 | uint32_t((div_a >> 5) & 1) << 29 |
		     uint32_t((div_a >> 6) & 1) << 30;
		REG_WRITE(hw, AR_PHY_99AC, v);
		(void)REG_READ(hw, AR_PHY_99AC);
		v = (REG_READ(hw, AR_PHY_A208) & ~0x2000u) | uint32_t((div_a >> 7) & 1) << 13;
		REG_WRITE(hw, AR_PHY_A208, v);
		(void)REG_READ(hw, AR_PHY_A208);
	}

	// Five output, driver and buffer values; older modal versions store fewer.
	uint8_t ob[5], db[5], bb[5];
	if (modal >= 2) {
		// From modal version 2 each of the five values has its own nibble, two to a byte with the
		// lower index in the low nibble.
		uint8_t o[5] = {lo4(hw, K_OB01), hi4(hw, K_OB01), lo4(hw, K_OB23), hi4(hw, K_OB23), lo4(hw, K_OB4_DIV)};
		uint8_t d[5] = {lo4(hw, K_DB01), hi4(hw, K_DB01), lo4(hw, K_DB23), hi4(hw, K_DB23),
				lo4(hw, K_DB4_DIVB)};
		uint8_t x[5] = {lo4(hw, K_BB01), hi4(hw, K_BB01), lo4(hw, K_BB23), hi4(hw, K_BB23), lo4(hw, K_BB4)};
		for (unsigned i = 0; i < 5; i++)
			ob[i] = o[i], db[i] = d[i], bb[i] = x[i];
	} else {
		for (unsigned i = 0; i < 5; i++) {
			// Modal version 0 spreads one nibble over all five entries and takes the buffer values
			// from the driver nibble. Version 1 uses the low nibble for entry 0 and the high
			// nibble for the other four: an output byte of 0x53 gives 3, 5, 5, 5, 5 here, but 3
			// five times under version 0.
			bool first = i == 0 || modal == 0;
			ob[i] = first ? lo4(hw, K_OB01) : hi4(hw, K_OB01);
			db[i] = first ? lo4(hw, K_DB01) : hi4(hw, K_DB01);
			bb[i] = modal == 0 ? lo4(hw, K_DB01) : first ? lo4(hw, K_BB01) : hi4(hw, K_BB01);
		}
	}
	// The AR9271 places the values differently: bits 21-23 of AR_AN_TOP2 take a driver value here
	// and an output value on the other chips. It uses three output values, one driver value and
	// one buffer value.
	if (hw->macversion == AR_SREV_9271) {
		ar5416_analog_field_write(hw, AR_AN_TOP2, 0x1C0000, 18, ob[0]);
		ar5416_analog_field_write(hw, AR_AN_TOP2, 0x38000, 15, ob[1]);
		ar5416_analog_field_write(hw, AR_AN_TOP2, 0x7000, 12, ob[2]);
		ar5416_analog_field_write(hw, AR_AN_TOP2, 0xE00000, 21, db[0]);
		ar5416_analog_field_write(hw, AR_AN_TOP3, 0xE0000000, 29, bb[0]);
	} else {
		for (unsigned i = 0; i < 5; i++)
			ar5416_analog_field_write(hw, AR_AN_TOP2, 7u << (21 - 3 * i), 21 - 3 * i, ob[i]);
		// The driver values straddle two registers: entries 0-2 end AR_AN_TOP2 at bits 6, 3 and 0,
		// and entries 3-4 start AR_AN_TOP3 at bits 29 and 26.
		for (unsigned i = 0; i < 3; i++)
			ar5416_analog_field_write(hw, AR_AN_TOP2, 7u << (6 - 3 * i), 6 - 3 * i, db[i]);
		for (unsigned i = 0; i < 2; i++)
			ar5416_analog_field_write(hw, AR_AN_TOP3, 7u << (29 - 3 * i), 29 - 3 * i, db[3 + i]);
		for (unsigned i = 0; i < 5; i++)
			ar5416_analog_field_write(hw, AR_AN_TOP3, 7u << (23 - 3 * i), 23 - 3 * i, bb[i]);
	}

	REG_RMW_FIELD(hw, AR_PHY_SETTLING, 0x3F80, b(hw, K_SWSETTLE));
	REG_RMW_FIELD(hw, AR_PHY_DESIRED_SZ, 0xFF, b(hw, K_ADCDESIRED));
	ar5416_eep_rf_ctl4(hw, b(hw, K_TXRXATTEN), b(hw, K_TXENDTOXPA));
	REG_RMW_FIELD(hw, AR_PHY_RF_CTL3, 0xFF0000, b(hw, K_RXTXMARGIN));
	if (hw->macversion == AR_SREV_9271 && hw->macrev == 0)
		REG_RMW_FIELD(hw, AR_PHY_RF_CTL3, 0xFF0000, b(hw, K_RXTXMARGIN));
	ar5416_eep_cca_thresh(hw, b(hw, K_THRESH62));
	if (minor >= 2) {
		REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF, b(hw, K_XPA_OFF));
		REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF00, b(hw, K_XPA_ON));
	}
	// Replaces the settling value written above, so it has to stay after that write.
	if (minor >= 3 && ar5416_chan_ht40(chan))
		REG_RMW_FIELD(hw, AR_PHY_SETTLING, 0x3F80, b(hw, K_SWSETTLE_HT40));

	uint32_t s = b(hw, K_BB_SCALE) & 0x1F;
	// A scale of 0 means nothing is stored, and the registers keep their contents; a nonzero gain
	// type skips this step as well.
	if (b(hw, K_TXGAIN) == 0 && s) {
		const uint32_t regs3[] = {AR_BB_SCALE_6, AR_BB_SCALE_6B, AR_BB_SCALE_6C};
		// The multipliers copy the 5-bit scale into several fields at once. 0x2108421 has bits 0,
		// 5, 10, 15, 20 and 25 set, so a scale of 3 becomes 0x6318C63, six copies; 0x8021 places
		// copies at bits 0, 5 and 15, and 0x21 at bits 0 and 5. Masking the scale to 5 bits keeps
		// neighbouring copies from overlapping.
		for (uint32_t reg : regs3)
			REG_RMW(hw, reg, s * 0x2108421, 0x3FFFFFFF);
		REG_RMW(hw, AR_BB_SCALE_2, s * 0x8021, 0xF83FF);
		const uint32_t regs4[] = {AR_BB_SCALE_2B, AR_BB_SCALE_2C};
		for (uint32_t reg : regs4)
			REG_RMW(hw, reg, s * 0x21, 0x3FF);
	}
}

// Works from limit to targets to rate table, then programs the detector tables and finishes the
// rates. The test flag reaches just the last step, so the gain and detector registers are written
// during a test call too.
static void ar5416_4k_power_setup(ar5416_hw* hw, ar5416_channel* chan, uint16_t code, uint8_t reduction,
				  uint8_t regulatory_max, uint8_t power_limit, bool test) {
	int minor = ar5416_eep_minor(hw);
	bool ht40 = ar5416_chan_ht40(chan);
	int scaled = ar5416_eep_allowed_power(reduction, b(hw, K_ANT_GAIN), regulatory_max, power_limit);
	ar5416_eep_targets t;
	ar5416_eep_target_powers(hw, chan, band, code, scaled, &t);
	int16_t rates[AR5416_RATES];
	ar5416_eep_rate_table(chan, t, true, rates);

	uint32_t overlap = ar5416_eep_overlap(hw, minor >= 2, b(hw, K_OVERLAP));
	uint16_t gains = ar5416_eep_pd_gains(hw, b(hw, K_PDGAIN), 2);
	if (b(hw, K_TXMASK) & 1) {
		uint16_t bounds[AR5416_PD_GAINS];
		uint8_t pdadc[AR5416_PDADC_VALUES];
		// Fills both bounds and pdadc, so it has to run before the boundaries and the table are
		// written.
		ar5416_pdadc_table(hw, chan, hw->eeprom.bytes + K_PIERS, hw->eeprom.bytes + K_PIER_BINS, 3,
				   uint16_t(overlap), bounds, pdadc, gains);
		ar5416_eep_batch_begin(hw);
		REG_WRITE(hw, AR_PHY_TPCRG5, ar5416_eep_boundaries(overlap, bounds));
		ar5416_eep_write_pdadc(hw, AR_PHY_PDADC_TBL, pdadc);
		ar5416_eep_batch_end(hw);
	}

	// Picks the rate reported as the power level: 24 for HT40, 16 for HT20, otherwise 0. HT40 is
	// tested first, so it wins if both flags are set.
	unsigned level = ht40 ? 24 : ar5416_chan_ht20(chan) ? 16 : 0;
	// Before minor version 2 no HT40 increment is read and 2 is used.
	int inc = minor >= 2 ? b(hw, K_HT40_INC) : 2;
	ar5416_eep_finish_rates(hw, chan, rates, test, level, {true, 0, inc, 0});
}

static uint16_t ar5416_4k_spur_lookup(ar5416_hw* hw, uint16_t i, bool) { return ar5416_eep_spur(hw, K_SPURS, i); }

const ar5416_eeprom_ops ar5416_4k_eeprom_ops = {
	.check = ar5416_4k_validate,
	.get_param = ar5416_4k_param,
	.fill = ar5416_4k_load,
	.get_version = ar5416_4k_major,
	.get_revision = ar5416_4k_minor,
	.set_board_values = ar5416_4k_board_setup,
	.set_addac = ar5416_eep_no_addac,
	.set_txpower = ar5416_4k_power_setup,
	.get_spur_channel = ar5416_4k_spur_lookup,
};

} // namespace tarn
