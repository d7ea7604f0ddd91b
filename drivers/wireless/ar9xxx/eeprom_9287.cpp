// The AR9287 EEPROM layout: 726 bytes at EEPROM word 128, two chains on 2 GHz, with
// closed-loop (power-detector tables) or open-loop power control.
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Maps the AR9287 image as byte offsets and programs two chains from it, with the methods reached
// through the operation table at the end. The image in hw->eeprom.bytes has to be filled before
// the other methods read it. Board setup writes per-chain values to register banks 0x1000 apart.
// Power setup derives one limit for both chains, then branches on the open-loop byte: closed loop
// writes a detector table per chain, open loop writes a single power value per chain.
constexpr unsigned P_TXMASK = 0x13, P_DEVTYPE = 0x1E, P_OPENLOOP = 0x1F, P_PWR_OFFSET = 0x20, P_TEMP_SLOPE = 0x21,
		   P_TEMP_SLOPE_PAL = 0x22;
constexpr unsigned P_ANT_CHAIN = 0x60, P_ANT_COMMON = 0x68, P_ANT_GAIN = 0x6C, P_SWSETTLE = 0x6E, P_ATTEN = 0x6F,
		   P_MARGIN = 0x71, P_ADCDESIRED = 0x73, P_TXRXATTEN = 0x74, P_RXTXMARGIN = 0x75, P_TXENDTOXPA = 0x76,
		   P_THRESH62 = 0x77, P_NFTHRESH = 0x78, P_PDGAIN = 0x7A, P_IQ_I = 0x7C, P_IQ_Q = 0x7E,
		   P_OVERLAP = 0x80, P_XPA_BIAS = 0x81, P_XPA_OFF = 0x82, P_XPA_ON = 0x83, P_HT40_INC = 0x84,
		   P_BSW_MARGIN = 0x85, P_BSW_ATTEN = 0x87, P_SWSETTLE_HT40 = 0x89, P_DB_OB = 0x8B, P_SPURS = 0xAF;
// Each chain has three 40-byte pier slots, 120 bytes, so the second chain starts at 0x13E and both
// end at P_CCK. The 12 CTL records of two chains with four 2-byte edges take 192 bytes from 0x216
// and end at 726, the size of the image.
constexpr unsigned P_PIER_BINS = 0xC3, P_PIERS = 0xC6, P_CHAIN_PIERS = 120, P_PIER_SLOT = 40, P_CCK = 0x1B6,
		   P_OFDM = 0x1C5, P_HT20 = 0x1D4, P_HT40 = 0x1EF, P_CTL_INDEX = 0x20A, P_CTL_DATA = 0x216;

// The spur offsets are odd, so these fields cannot be read through an aligned 16-bit pointer;
// ar5416_eep16 builds them from single bytes.
constexpr uint16_t swap16[] = {0x00, 0x02,    0x04,        0x08,        0x0A,         0x14,        0x16,
			       0x18, P_SPURS, P_SPURS + 4, P_SPURS + 8, P_SPURS + 12, P_SPURS + 16};
constexpr uint16_t swap32[] = {P_ANT_COMMON, P_ANT_CHAIN, P_ANT_CHAIN + 4};
constexpr ar5416_eep_layout layout = {128, 363, 727, swap16, 13, swap32, 3};

constexpr ar5416_eep_band band = {P_CCK,       P_OFDM,     P_HT20, P_HT40, 3, 3,     3,   3,
				  P_CTL_INDEX, P_CTL_DATA, 12,     2,      4, false, true};

// AR_AN_TOP2 is 0x78B4 here but 0x7828 in the 4K layout. The unnamed namespaces keep the two
// apart, so the constant cannot simply move to the shared header.
constexpr uint32_t AR_AN_RF2G3_CH0 = 0x7808, AR_AN_RF2G3_CH1 = 0x785C, AR_AN_TOP2 = 0x78B4;

inline uint8_t b(ar5416_hw* hw, unsigned off) { return ar5416_eep8(hw, off); }
inline int8_t sb(ar5416_hw* hw, unsigned off) { return int8_t(ar5416_eep8(hw, off)); }

} // namespace

static int ar5416_ar9287_load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }
static int ar5416_ar9287_validate(ar5416_hw* hw) { return ar5416_eep_validate(hw, layout); }

static uint32_t ar5416_ar9287_param(ar5416_hw* hw, uint32_t param) {
	uint32_t v;
	if (ar5416_eep_base_param(hw, param, &v))
		return v;
	int minor = ar5416_eep_minor(hw);
	switch (param) {
	case EEP_NFTHRESH_2:
		// Sign-extended before the unsigned return: a stored 0xF6 is -10 and comes back as
		// 0xFFFFFFF6, which the caller converts to a signed type.
		return uint32_t(int32_t(sb(hw, P_NFTHRESH)));
	case EEP_OL_PWRCTRL:
		return b(hw, P_OPENLOOP);
	case EEP_DEV_TYPE:
		return b(hw, P_DEVTYPE);
	case EEP_TEMPSENSE_SLOPE:
		// The slope counts from minor version 2 and the PAL slope below from version 3; older
		// images report 0 for them.
		return minor > 1 ? uint32_t(int32_t(sb(hw, P_TEMP_SLOPE))) : 0;
	case EEP_TEMPSENSE_SLOPE_PAL_ON:
		return minor > 2 ? uint32_t(int32_t(sb(hw, P_TEMP_SLOPE_PAL))) : 0;
	default:
		return 0;
	}
}

static void ar5416_ar9287_board_setup(ar5416_hw* hw, ar5416_channel* chan) {
	REG_WRITE(hw, AR_PHY_SWITCH_COM, ar5416_eep32(hw, P_ANT_COMMON));
	for (unsigned i = 0; i < 2; i++) {
		uint32_t off = 0x1000 * i;
		REG_WRITE(hw, AR_PHY_SWITCH_CHAIN_0 + off, ar5416_eep32(hw, P_ANT_CHAIN + 4 * i));
		ar5416_eep_chain_gain(hw, off, b(hw, P_IQ_I + i), b(hw, P_IQ_Q + i));
		REG_RMW_FIELD(hw, AR_PHY_TX_PWRCTRL9 + off, 0x1F000, b(hw, P_BSW_ATTEN + i));
		REG_RMW_FIELD(hw, AR_PHY_TX_PWRCTRL9 + off, 0x3F, b(hw, P_BSW_MARGIN + i));
		REG_RMW_FIELD(hw, AR_PHY_RXGAIN + off, 0x3F80, b(hw, P_ATTEN + i));
		REG_RMW_FIELD(hw, AR_PHY_RXGAIN + off, 0x1FC000, b(hw, P_MARGIN + i));
	}
	// One write chooses between the two settling values; unlike the 4K layout, there is no version
	// test for the HT40 one.
	REG_RMW_FIELD(hw, AR_PHY_SETTLING, 0x3F80, b(hw, ar5416_chan_ht40(chan) ? P_SWSETTLE_HT40 : P_SWSETTLE));
	REG_RMW_FIELD(hw, AR_PHY_DESIRED_SZ, 0xFF, b(hw, P_ADCDESIRED));
	ar5416_eep_rf_ctl4(hw, b(hw, P_TXRXATTEN), b(hw, P_TXENDTOXPA));
	REG_RMW_FIELD(hw, AR_PHY_RF_CTL3, 0xFF0000, b(hw, P_RXTXMARGIN));
	ar5416_eep_cca_thresh(hw, b(hw, P_THRESH62));

	// Six 3-bit driver and output values from bit 29 down to bit 14, in both chains.
	uint32_t fields = 0;
	// The mask keeps a stray high bit of one byte out of its neighbour's field. The first byte
	// lands at bits 29-31 and the last at bits 14-16, so a first byte of 3 contributes 0x60000000.
	for (unsigned i = 0; i < 6; i++)
		fields |= uint32_t(b(hw, P_DB_OB + i) & 7) << (29 - 3 * i);
	const uint32_t regs1[] = {AR_AN_RF2G3_CH0, AR_AN_RF2G3_CH1};
	// Bits 0-13 keep their current contents, and the six values go out in a single write per
	// chain.
	for (uint32_t reg : regs1)
		ar5416_analog_write_delayed(hw, reg, (REG_READ(hw, reg) & 0x3FFF) | fields);

	REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF, b(hw, P_XPA_OFF));
	REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF00, b(hw, P_XPA_ON));
	ar5416_analog_field_write(hw, AR_AN_TOP2, 0xC0000000, 30, b(hw, P_XPA_BIAS));
}

static void ar5416_ar9287_power_setup(ar5416_hw* hw, ar5416_channel* chan, uint16_t code, uint8_t reduction,
				      uint8_t regulatory_max, uint8_t power_limit, bool test) {
	int minor = ar5416_eep_minor(hw);
	bool is_2ghz = ar5416_chan_2ghz(chan), open_loop = b(hw, P_OPENLOOP) != 0;
	// The larger signed gain of the two chains sets the limit for both.
	int gain = sb(hw, P_ANT_GAIN) > sb(hw, P_ANT_GAIN + 1) ? sb(hw, P_ANT_GAIN) : sb(hw, P_ANT_GAIN + 1);
	int scaled = ar5416_eep_allowed_power(reduction, gain, regulatory_max, power_limit);
	unsigned chains = ar5416_eep_tx_chains(hw);
	// Two transmit chains lower the limit by 6 and three by 10. The clamp below keeps a small
	// limit from going negative: 4 with two chains gives -2 and ends as 0.
	scaled -= chains == 2 ? 6 : chains == 3 ? 10 : 0;
	if (scaled < 0)
		scaled = 0;

	ar5416_eep_targets t;
	// Off 2 GHz the target lookup is skipped, so the rate table is built from these zeros instead
	// of uninitialized memory.
	memset(&t, 0, sizeof(t));
	if (is_2ghz)
		ar5416_eep_target_powers(hw, chan, band, code, scaled, &t);
	int16_t rates[AR5416_RATES];
	ar5416_eep_rate_table(chan, t, is_2ghz, rates);

	uint32_t overlap = ar5416_eep_overlap(hw, minor >= 2, b(hw, P_OVERLAP));
	if (is_2ghz && open_loop)
		hw->initpdadc = b(hw, P_PIERS + 10);
	uint16_t gains = ar5416_eep_pd_gains(hw, b(hw, P_PDGAIN), 4);
	for (unsigned i = 0; i < 2; i++) {
		// A chain missing from the stored mask gets neither a table nor an open-loop power.
		if (!((b(hw, P_TXMASK) >> i) & 1))
			continue;
		const uint8_t* piers = hw->eeprom.bytes + P_PIERS + P_CHAIN_PIERS * i;
		uint16_t bounds[AR5416_PD_GAINS] = {};
		// In open loop nothing fills this table, yet the shift below still runs on it; the zeros
		// give it defined input, and the result is never written to a register.
		uint8_t pdadc[AR5416_PDADC_VALUES] = {};
		if (!open_loop) {
			ar5416_pdadc_table(hw, chan, piers, hw->eeprom.bytes + P_PIER_BINS, 3, uint16_t(overlap),
					   bounds, pdadc, gains);
		} else {
			uint16_t lo, hi;
			bool exact = ar5416_eep_pier_bracket(hw, chan, hw->eeprom.bytes + P_PIER_BINS, 3, &lo, &hi);
			int lo_pwr = int8_t(piers[P_PIER_SLOT * lo]), hi_pwr = int8_t(piers[P_PIER_SLOT * hi]);
			// Between two piers this takes the plain midpoint, however near the channel is to
			// either one: 20 and 23 give 21, since the division drops the fraction.
			int power = exact ? lo_pwr : (lo_pwr + hi_pwr) / 2;
			// Both chains' registers are switched to open loop on each pass, even if the mask
			// enables one chain.
			REG_SET_BIT(hw, AR_PHY_TX_PWRCTRL6_0, AR_PHY_TX_PWRCTRL_OL_BITS);
			REG_SET_BIT(hw, AR_PHY_TX_PWRCTRL6_1, AR_PHY_TX_PWRCTRL_OL_BITS);
			// The mask reduces a negative power to its two's complement byte, so -3 is passed as
			// 0xFD and no sign bits reach the rest of the register.
			REG_RMW_FIELD(hw, i ? AR_PHY_CH1_TX_PWRCTRL11 : AR_PHY_CH0_TX_PWRCTRL11, 0xFF0000,
				      uint32_t(power) & 0xFF);
		}
		ar5416_eep_batch_begin(hw);
		// The boundaries are written once, from chain 0, while each chain has its own table.
		if (i == 0 && !open_loop)
			REG_WRITE(hw, AR_PHY_TPCRG5, ar5416_eep_boundaries(overlap, bounds));
		// The shift has to come before the table is written, because it changes pdadc in place.
		ar5416_eep_pdadc_shift(pdadc, sb(hw, P_PWR_OFFSET));
		if (!open_loop)
			ar5416_eep_write_pdadc(hw, AR_PHY_PDADC_TBL + 0x1000 * i, pdadc);
		ar5416_eep_batch_end(hw);
	}

	// Open loop adds nothing to the HT40 rates; closed loop uses the stored increment from minor
	// version 2 and 2 before that.
	int inc = open_loop ? 0 : minor >= 2 ? b(hw, P_HT40_INC) : 2;
	// On 2 GHz the reported level is rate 8, the first of the CCK rates; elsewhere it is rate 0,
	// and the CCK rate registers are left out.
	ar5416_eep_finish_rates(hw, chan, rates, test, is_2ghz ? 8 : 0, {is_2ghz, 0, inc, 0});
}

static uint16_t ar5416_ar9287_spur_lookup(ar5416_hw* hw, uint16_t i, bool) { return ar5416_eep_spur(hw, P_SPURS, i); }

const ar5416_eeprom_ops ar5416_ar9287_eeprom_ops = {
	.check = ar5416_ar9287_validate,
	.get_param = ar5416_ar9287_param,
	.fill = ar5416_ar9287_load,
	.get_version = ar5416_4k_major,
	.get_revision = ar5416_4k_minor,
	.set_board_values = ar5416_ar9287_board_setup,
	.set_addac = ar5416_eep_no_addac,
	.set_txpower = ar5416_ar9287_power_setup,
	.get_spur_channel = ar5416_ar9287_spur_lookup,
};

} // namespace tarn
