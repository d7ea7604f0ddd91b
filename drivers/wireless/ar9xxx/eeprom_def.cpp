// The default EEPROM layout of the dual-band chips up to three chains (AR5416, AR5418,
// AR9100, AR9160, AR9280): 3256 bytes at EEPROM word 256, a modal header per band.
#include "core/timer.h"
#include "drivers/wireless/ar9xxx/eeprom.h"
#include "libc/string.h"

namespace tarn {

namespace {

// Turns the raw EEPROM image of these chips into parameter values and register settings, and
// offers the result as one table of operations, ar5416_def_eeprom_ops. The constants are byte
// offsets into the image: a base part, two modal headers of equal shape that modal_of picks
// between by band, then the calibration and target power tables. The image must be loaded first,
// since the other operations read the copy kept in the hardware record. Some fields exist only
// from a certain minor revision, so older images get fallbacks. rev2_mac and newer decide which
// chains and register fields are written.
constexpr unsigned D_TXMASK = 0x13, D_SEL7894 = 0x1F, D_FASTCLK = 0x20, D_RXGAIN = 0x22, D_DAC_HIPWR = 0x23,
		   D_OPENLOOP = 0x24, D_PWDCLK = 0x25, D_TXGAIN = 0x26, D_RCCHAIN = 0x27, D_DESIRED_SCALE = 0x28,
		   D_PWR_OFFSET = 0x29, D_FRAC_N = 0x2A;
// The headers lie back to back: 5 GHz at 0x80, 2 GHz at 0x80 + 0x68 = 0xE8.
constexpr unsigned D_MODAL = 0x80, D_MODAL_SIZE = 0x68;
// Modal header fields, relative to the band's header.
constexpr unsigned M_ANT_CHAIN = 0x00, M_ANT_COMMON = 0x0C, M_ANT_GAIN = 0x10, M_SWSETTLE = 0x13, M_ATTEN = 0x14,
		   M_MARGIN = 0x17, M_ADC_LO = 0x1A, M_ADC_HI = 0x1B, M_TXRXATTEN = 0x1F, M_RXTXMARGIN = 0x20,
		   M_TXENDTOXPA = 0x21, M_THRESH62 = 0x22, M_NFTHRESH = 0x23, M_PDGAIN = 0x26, M_IQ_I = 0x28,
		   M_IQ_Q = 0x2B, M_OVERLAP = 0x2E, M_OB = 0x2F, M_DB = 0x30, M_BIAS = 0x31, M_SUB_LO = 0x32,
		   M_SUB_HI = 0x33, M_XPA_OFF = 0x34, M_XPA_ON = 0x35, M_HT40_INC = 0x36, M_BSW_MARGIN = 0x37,
		   M_BSW_ATTEN = 0x3A, M_SWSETTLE_HT40 = 0x3D, M_XATTEN2_DB = 0x3E, M_XATTEN2_MARGIN = 0x41,
		   M_OB_CH1 = 0x44, M_DB_CH1 = 0x45, M_LNA_CTL = 0x46, M_MISC = 0x47, M_BIAS_FREQ = 0x48,
		   M_SPURS = 0x54;
// The tables follow without gaps: 0x80 + 2 * 0x68 = 0x150 for the eight 5 GHz bins, then four for
// 2 GHz. A pier takes 40 bytes, so a chain has 8 * 40 = 320 or 4 * 40 = 160, and three 5 GHz
// chains lead from 0x15C to 0x51C. Changing one size moves everything behind it.
constexpr unsigned D_BINS_5G = 0x150, D_BINS_2G = 0x158, D_PIERS_5G = 0x15C, D_PIERS_2G = 0x51C, D_CHAIN_5G = 320,
		   D_CHAIN_2G = 160, D_CTL_INDEX = 0x81F, D_CTL_DATA = 0x837;

// Fields stored whole in both modal headers.
#define MODAL_WHOLE16(m)                                                                                               \
	m + M_BIAS_FREQ, m + M_BIAS_FREQ + 2, m + M_BIAS_FREQ + 4, m + M_SPURS, m + M_SPURS + 4, m + M_SPURS + 8,      \
		m + M_SPURS + 12, m + M_SPURS + 16
#define MODAL_WHOLE32(m) m + M_ANT_COMMON, m + M_ANT_CHAIN, m + M_ANT_CHAIN + 4, m + M_ANT_CHAIN + 8
// Byte offsets of the 16-bit fields, base part first. The bias frequency words, for example, begin
// at 0x80 + 0x48 = 0xC8 for 5 GHz and at 0x130 for 2 GHz.
constexpr uint16_t swap16[] = {
	0x00, 0x02, 0x04, 0x08, 0x0A, 0x14, 0x16, 0x18, MODAL_WHOLE16(D_MODAL), MODAL_WHOLE16(D_MODAL + D_MODAL_SIZE)};
constexpr uint16_t swap32[] = {MODAL_WHOLE32(D_MODAL), MODAL_WHOLE32(D_MODAL + D_MODAL_SIZE)};
#undef MODAL_WHOLE16
#undef MODAL_WHOLE32
constexpr ar5416_eep_layout layout = {256, 1628, 3256, swap16, 24, swap32, 8};
// The counts 24 and 8 above are written by hand; this stops the build if a list changes without
// them.
static_assert(sizeof(swap16) / 2 == 24 && sizeof(swap32) / 2 == 8);

// The first table starts where the third 2 GHz chain ends: 0x51C + 3 * 160 = 0x6FC. Both bands
// share one CTL index and one CTL data table.
constexpr ar5416_eep_band band_5g = {0,           0x6FC,      0x724, 0x76C, 0, 8,    8,    8,
				     D_CTL_INDEX, D_CTL_DATA, 24,    3,     8, true, false};
constexpr ar5416_eep_band band_2g = {0x7B4,       0x7C3,      0x7D7, 0x7FB, 3, 4,    4,   4,
				     D_CTL_INDEX, D_CTL_DATA, 24,    3,     8, true, true};

constexpr uint32_t AR_AN_RF2G1_CH0 = 0x7810, AR_AN_RF2G1_CH1 = 0x7834, AR_AN_RF5G1_CH0 = 0x7818,
		   AR_AN_RF5G1_CH1 = 0x783C, AR_AN_TOP1 = 0x7890, AR_AN_TOP2 = 0x7894, AR_PHY_A3D8 = 0xA3D8,
		   AR_PHY_A204 = 0xA204, AR_PHY_9944 = 0x9944, AR_PHY_A27C = 0xA27C;
// Open loop: overlap 6, all four boundaries 56.
constexpr uint32_t OPEN_LOOP_TPCRG5 = 0x0E38E386;
constexpr unsigned ADDAC_ROW_2G = 7, ADDAC_ROW_5G = 6;

inline uint8_t b(ar5416_hw* hw, unsigned off) { return ar5416_eep8(hw, off); }
inline unsigned modal_of(bool is_2ghz) { return D_MODAL + (is_2ghz ? D_MODAL_SIZE : 0); }
inline bool newer(const ar5416_hw* hw) { return ar5416_is_ar9280_or_later(hw); }

// AR5416 and AR5418 from revision 1, and every later chip.
bool rev2_mac(const ar5416_hw* hw) {
	// AR5418 and AR5416 are versions 0x0C and 0x0D, below the limit, so only for them does the
	// revision decide.
	return hw->macversion > 0x13 ||
	       ((hw->macversion == AR_SREV_5418 || hw->macversion == AR_SREV_5416) && hw->macrev != 0);
}

// On a revision-2 MAC wired with chains 0 and 2, chain 2 takes the second register block.
uint32_t chain_off(const ar5416_hw* hw, unsigned i) {
	// Mask 5 is chains 0 and 2. Chain 2 moves to 0x1000 and the unused chain 1 to 0x2000, so the
	// three offsets stay distinct; with mask 7 chain 2 keeps 0x2000.
	if (rev2_mac(hw) && (hw->caps.rx_chainmask == 5 || hw->caps.tx_chainmask == 5) && i)
		return i == 1 ? 0x2000 : 0x1000;
	return 0x1000 * i;
}

} // namespace

static int ar5416_def_load(ar5416_hw* hw) { return ar5416_eep_load(hw, layout); }

static int ar5416_def_validate(ar5416_hw* hw) {
	int rc = ar5416_eep_validate(hw, layout);
	if (rc)
		return rc;
	// Tested only after validation succeeded, so a rejected image never raises the flag that
	// changes how the 0x7894 rows are written.
	if (hw->devid == 0x0029 && (ar5416_eep16(hw, 0x04) & 0xFF) > 0x0A && b(hw, D_SEL7894) == 0)
		hw->eep_7894_flag = 1;
	return 0;
}

static uint32_t ar5416_def_param(ar5416_hw* hw, uint32_t param) {
	uint32_t v;
	// Parameters the layouts have in common are answered first; v counts only when this returns
	// true.
	if (ar5416_eep_base_param(hw, param, &v))
		return v;
	int minor = ar5416_eep_minor(hw);
	unsigned m5 = modal_of(false), m2 = modal_of(true);
	switch (param) {
	case EEP_NFTHRESH_5:
		return b(hw, m5 + M_NFTHRESH);
	case EEP_NFTHRESH_2:
		return b(hw, m2 + M_NFTHRESH);
	case EEP_OB_5:
		return b(hw, m5 + M_OB);
	case EEP_DB_5:
		return b(hw, m5 + M_DB);
	case EEP_OB_2:
		return b(hw, m2 + M_OB);
	case EEP_DB_2:
		return b(hw, m2 + M_DB);
	case EEP_FSTCLK_5G:
		return b(hw, D_FASTCLK);
	case EEP_RXGAIN_TYPE:
		return b(hw, D_RXGAIN);
	// Open loop needs both a minor revision of at least 0x13 and a nonzero byte; older images
	// report closed loop whatever the byte holds.
	case EEP_OL_PWRCTRL:
		return minor > 0x12 && b(hw, D_OPENLOOP) ? 1 : 0;
	case EEP_TXGAIN_TYPE:
		return b(hw, D_TXGAIN);
	case EEP_RC_CHAIN_MASK:
		return minor > 0x12 ? b(hw, D_RCCHAIN) : 0;
	case EEP_DAC_HPWR_5G:
		return minor > 0x13 ? b(hw, D_DAC_HIPWR) : 0;
	case EEP_FRAC_N_5G:
		return minor > 0x15 ? b(hw, D_FRAC_N) : 0;
	case EEP_PWR_TABLE_OFFSET:
		// The byte is signed, so 0xFB is -5 and travels as 0xFFFFFFFB; ar5416_def_power_setup
		// casts it back to a signed value.
		return uint32_t(minor > 0x14 ? int32_t(int8_t(b(hw, D_PWR_OFFSET))) : AR5416_PWR_TABLE_OFFSET_NEUTRAL);
	default:
		return 0;
	}
}

static void ar5416_def_board_setup(ar5416_hw* hw, ar5416_channel* chan) {
	bool is_2ghz = ar5416_chan_2ghz(chan);
	unsigned m = modal_of(is_2ghz);
	int minor = ar5416_eep_minor(hw);
	REG_WRITE(hw, AR_PHY_SWITCH_COM, ar5416_eep32(hw, m + M_ANT_COMMON) & 0xFFFF);
	for (unsigned i = 0; i < 3; i++) {
		// The AR9280 stops after two chains, so nothing is written to a third register block.
		if (i == 2 && hw->macversion == AR_SREV_9280)
			break;
		uint32_t off = chain_off(hw, i);
		REG_WRITE(hw, AR_PHY_SWITCH_CHAIN_0 + off, ar5416_eep32(hw, m + M_ANT_CHAIN + 4 * i));
		ar5416_eep_chain_gain(hw, off, b(hw, m + M_IQ_I + i), b(hw, m + M_IQ_Q + i));
		// On revision 0 of the AR5416 and AR5418, the further chains get only their switch and I/Q
		// settings; the attenuation fields are written for chain 0 alone.
		if (i != 0 && !rev2_mac(hw))
			continue;
		// Images before minor revision 3 do not supply this value, so a fixed one per band is
		// used.
		uint8_t atten = minor >= 3 ? b(hw, m + M_ATTEN + i) : is_2ghz ? 23 : 44;
		uint8_t margin = b(hw, m + M_MARGIN + i);
		uint32_t pc9 = AR_PHY_TX_PWRCTRL9 + off;
		if (minor >= 3) {
			uint8_t fa = b(hw, m + M_BSW_MARGIN + i), fb = b(hw, m + M_BSW_ATTEN + i);
			// The two generations keep these bytes in different fields of the same register. Each
			// field is changed by read-modify-write, so the order does not matter and the
			// neighbours survive.
			if (newer(hw)) {
				REG_RMW_FIELD(hw, pc9, 0x1F000, fb & 0x1F);
				REG_RMW_FIELD(hw, pc9, 0x3F, fa & 0x3F);
				REG_RMW_FIELD(hw, pc9, 0x3E0000, b(hw, m + M_XATTEN2_MARGIN + i) & 0x1F);
				REG_RMW_FIELD(hw, pc9, 0xFC0, b(hw, m + M_XATTEN2_DB + i) & 0x3F);
			} else {
				REG_RMW_FIELD(hw, pc9, 0x3C00, fb);
				REG_RMW_FIELD(hw, pc9, 0x1F, fa);
			}
		}
		if (newer(hw)) {
			REG_RMW_FIELD(hw, AR_PHY_RXGAIN + off, 0x3F80, atten);
			REG_RMW_FIELD(hw, AR_PHY_RXGAIN + off, 0x1FC000, margin);
		} else {
			REG_RMW_FIELD(hw, AR_PHY_RXGAIN + off, 0x3F000, atten);
			REG_RMW_FIELD(hw, pc9, 0xFC0000, margin);
		}
	}

	if (newer(hw)) {
		uint32_t r0 = is_2ghz ? AR_AN_RF2G1_CH0 : AR_AN_RF5G1_CH0,
			 r1 = is_2ghz ? AR_AN_RF2G1_CH1 : AR_AN_RF5G1_CH1;
		// Both values are three bits wide, with the second directly above the first: bits 23-25
		// and 26-28 for 2 GHz, bits 16-18 and 19-21 for 5 GHz.
		unsigned ob_shift = is_2ghz ? 23 : 16, db_shift = ob_shift + 3;
		ar5416_analog_field_write(hw, r0, 7u << ob_shift, ob_shift, b(hw, m + M_OB));
		ar5416_analog_field_write(hw, r0, 7u << db_shift, db_shift, b(hw, m + M_DB));
		ar5416_analog_field_write(hw, r1, 7u << ob_shift, ob_shift, b(hw, m + M_OB_CH1));
		ar5416_analog_field_write(hw, r1, 7u << db_shift, db_shift, b(hw, m + M_DB_CH1));
		ar5416_analog_field_write(hw, AR_AN_TOP2, 0xC0000000, 30, b(hw, m + M_BIAS));
		ar5416_analog_field_write(hw, AR_AN_TOP2, 1u << 21, 21, (b(hw, m + M_LNA_CTL) >> 5) & 1);
		REG_RMW_FIELD(hw, AR_PHY_A3D8, 0x1, (b(hw, m + M_LNA_CTL) >> 6) & 1);
	}

	REG_RMW_FIELD(hw, AR_PHY_SETTLING, 0x3F80, b(hw, m + M_SWSETTLE));
	REG_RMW_FIELD(hw, AR_PHY_DESIRED_SZ, 0xFF, b(hw, m + M_ADC_LO));
	if (!newer(hw))
		REG_RMW_FIELD(hw, AR_PHY_DESIRED_SZ, 0xFF00, b(hw, m + M_ADC_HI));
	ar5416_eep_rf_ctl4(hw, b(hw, m + M_TXRXATTEN), b(hw, m + M_TXENDTOXPA));
	REG_RMW_FIELD(hw, AR_PHY_RF_CTL3, 0xFF0000, b(hw, m + M_RXTXMARGIN));
	uint8_t t = b(hw, m + M_THRESH62);
	if (newer(hw)) {
		ar5416_eep_cca_thresh(hw, t);
	} else {
		REG_RMW_FIELD(hw, AR_PHY_CCA, 0x7F000, t);
		REG_RMW_FIELD(hw, AR_PHY_EXT_CCA, 0x7F0000, t);
	}
	if (minor >= 2) {
		REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF, b(hw, m + M_XPA_OFF));
		REG_RMW_FIELD(hw, AR_PHY_RF_CTL2, 0xFF00, b(hw, m + M_XPA_ON));
	}
	// This rewrites the field already set from M_SWSETTLE, so it must stay after that write for
	// the HT40 value to win.
	if (minor >= 3 && ar5416_chan_ht40(chan))
		REG_RMW_FIELD(hw, AR_PHY_SETTLING, 0x3F80, b(hw, m + M_SWSETTLE_HT40));
	if (newer(hw) && minor >= 0x13)
		REG_RMW_FIELD(hw, AR_PHY_A204, 0xC, b(hw, m + M_MISC) & 3);
	if (hw->macversion == AR_SREV_9280 && minor >= 0x14) {
		// On 5 GHz a nonzero D_DAC_HIPWR byte forces the bit to 0; otherwise bit 0 of D_PWDCLK
		// decides.
		bool off = !is_2ghz && b(hw, D_DAC_HIPWR);
		REG_RMW_FIELD(hw, AR_AN_TOP1, 1u << 18, off ? 0 : b(hw, D_PWDCLK) & 1);
		udelay(100);
		REG_RMW_FIELD(hw, AR_PHY_9944, 0x38, (b(hw, m + M_MISC) >> 2) & 7);
		REG_RMW_FIELD(hw, AR_PHY_A27C, 0x7C00, b(hw, D_DESIRED_SCALE) & 0x1F);
	}
}

static void ar5416_def_addac_fixup(ar5416_hw* hw, ar5416_channel* chan) {
	if (hw->macversion != AR_SREV_9160 || ar5416_eep_minor(hw) <= 6)
		return;
	bool is_2ghz = ar5416_chan_2ghz(chan);
	unsigned m = modal_of(is_2ghz);
	uint32_t level = b(hw, m + M_BIAS);
	// 0xFF means the level depends on frequency. Each of three words holds a level in its top two
	// bits and, in its low byte, the bin from which it applies.
	if (level == 0xFF) {
		ar5416_centres c;
		ar5416_channel_centres(hw, chan, &c);
		uint8_t bin = ar5416_freq_to_bin(c.synth_center, is_2ghz);
		level = ar5416_eep16(hw, m + M_BIAS_FREQ) >> 14;
		// The first word is the default and the last match wins, so the words must be in rising
		// bin order. With 0x4070 and 0x8090, bin 0x80 gives level 1 and bin 0x95 gives level 2; a
		// zero word is skipped.
		for (unsigned e = 1; e < 3; e++) {
			uint16_t entry = ar5416_eep16(hw, m + M_BIAS_FREQ + 2 * e);
			if (entry && bin >= (entry & 0xFF))
				level = entry >> 14;
		}
	}
	// The ADDAC array is shared and constant: the changed copy lives in the RF buffer
	// sized for it, and the array is pointed there.
	ar5416_array& a = hw->arrays.addac;
	uint32_t* buf = hw->rf_banks[7];
	unsigned row = is_2ghz ? ADDAC_ROW_2G : ADDAC_ROW_5G;
	if (!buf || !ar5416_array_present(a) || a.columns < 2 || a.rows <= row)
		return;
	// After the first call the array already points at the buffer, so copying again would be a
	// copy onto itself.
	if (a.values != buf)
		memcpy(buf, a.values, sizeof(uint32_t) * a.rows * a.columns);
	a.values = buf;
	uint32_t& v = buf[row * a.columns + 1];
	// The old two bits are cleared first, so repeated calls do not pile up. Level 2 becomes 0x10
	// in the 2 GHz row and 0x80 in the 5 GHz row.
	v = is_2ghz ? (v & ~0x18u) | (level & 3) << 3 : (v & ~0xC0u) | (level & 3) << 6;
}

// Works in half-dB steps: finds the allowed power, derives the rate table from it, writes each
// active chain's power table, then records the maximum and writes the rate registers.
static void ar5416_def_power_setup(ar5416_hw* hw, ar5416_channel* chan, uint16_t code, uint8_t reduction,
				   uint8_t regulatory_max, uint8_t power_limit, bool test) {
	bool is_2ghz = ar5416_chan_2ghz(chan), ht40 = ar5416_chan_ht40(chan);
	unsigned m = modal_of(is_2ghz);
	int minor = ar5416_eep_minor(hw);
	bool open_loop = newer(hw) && ar5416_def_param(hw, EEP_OL_PWRCTRL);

	int gain = 0;
	for (unsigned i = 0; i < 3; i++)
		if (b(hw, m + M_ANT_GAIN + i) > gain)
			gain = b(hw, m + M_ANT_GAIN + i);
	int scaled = ar5416_eep_allowed_power(reduction, gain, regulatory_max, power_limit);
	unsigned chains = ar5416_eep_tx_chains(hw);
	int drop = chains == 2 ? 6 : chains == 3 ? 9 : 0;
	// The limit covers all chains together, so each gets less: 40 becomes 34 with two chains and
	// 31 with three. A limit at or below the drop becomes 0 instead of going negative.
	scaled = scaled <= drop ? (drop ? 0 : scaled) : scaled - drop;

	ar5416_eep_targets t;
	ar5416_eep_target_powers(hw, chan, is_2ghz ? band_2g : band_5g, code, scaled, &t);
	int16_t rates[AR5416_RATES];
	ar5416_eep_rate_table(chan, t, is_2ghz, rates);

	int p = int32_t(ar5416_def_param(hw, EEP_PWR_TABLE_OFFSET));
	// Counts half-dB steps above -5 dB, so a table offset of 0 gives 10.
	int d = 2 * p + 10;
	uint32_t overlap = ar5416_eep_overlap(hw, minor >= 2, b(hw, m + M_OVERLAP));
	const uint8_t* bins = hw->eeprom.bytes + (is_2ghz ? D_BINS_2G : D_BINS_5G);
	uint16_t npiers = is_2ghz ? 4 : 8;
	if (newer(hw) && open_loop && is_2ghz)
		hw->initpdadc = b(hw, D_PIERS_2G + 10);
	uint16_t gains = ar5416_eep_pd_gains(hw, b(hw, m + M_PDGAIN), 4);

	for (unsigned i = 0; i < 3; i++) {
		if (!((b(hw, D_TXMASK) >> i) & 1))
			continue;
		uint32_t off = chain_off(hw, i);
		const uint8_t* piers =
			hw->eeprom.bytes + (is_2ghz ? D_PIERS_2G + D_CHAIN_2G * i : D_PIERS_5G + D_CHAIN_5G * i);
		uint16_t bounds[AR5416_PD_GAINS] = {};
		uint8_t pdadc[AR5416_PDADC_VALUES];
		if (open_loop) {
			uint16_t lo, hi;
			// On an exact match the lower pier is used alone. Otherwise the power is the mean of
			// both piers and the gain code comes from the upper one.
			bool exact = ar5416_eep_pier_bracket(hw, chan, bins, npiers, &lo, &hi);
			const uint8_t *l = piers + 40 * lo, *u = piers + 40 * hi;
			unsigned power = exact ? l[0] : (l[0] + u[0]) / 2u;
			uint32_t code_g = exact ? l[20] : u[20];
			unsigned j = 0;
			// Finds the first gain entry not below the wanted code. The bound of 21 keeps the
			// index inside the 22 entries even if none qualifies.
			while (j < 21 && hw->originalgain[j] < code_g)
				j++;
			REG_SET_BIT(hw, AR_PHY_TX_PWRCTRL6_0, AR_PHY_TX_PWRCTRL_OL_BITS);
			REG_SET_BIT(hw, AR_PHY_TX_PWRCTRL6_1, AR_PHY_TX_PWRCTRL_OL_BITS);
			REG_RMW_FIELD(hw, AR_PHY_TX_PWRCTRL7, 0x1F80000, j);
			// Builds a step instead of a curve: piers with powers 40 and 44 average 42, so the
			// first 21 entries are 0 and the rest 0xFF.
			for (unsigned k = 0; k < AR5416_PDADC_VALUES; k++)
				pdadc[k] = k < power / 2 ? 0 : 0xFF;
		} else {
			ar5416_pdadc_table(hw, chan, piers, bins, npiers, uint16_t(overlap), bounds, pdadc, gains);
		}
		if (newer(hw)) {
			// Shifted and capped within what the 6-bit boundary fields and the table hold.
			int shift = p != AR5416_PWR_TABLE_OFFSET_NEUTRAL ? (d < 0 ? 0 : d > 127 ? 127 : d) : 0;
			int cap = overlap < 63 ? 63 - int(overlap) : 0;
			// With overlap 6 the cap is 57. An offset of 0 shifts by 10, so a bound of 40 becomes
			// 30 and one of 8 becomes 0.
			for (uint16_t& bound : bounds) {
				int v = int(bound) - shift;
				bound = uint16_t(v < 0 ? 0 : v > cap ? cap : v);
			}
		}
		ar5416_eep_batch_begin(hw);
		if (i == 0 || rev2_mac(hw))
			REG_WRITE(hw, AR_PHY_TPCRG5 + off,
				  open_loop ? OPEN_LOOP_TPCRG5 : ar5416_eep_boundaries(overlap, bounds));
		// The table must move by the same offset as the boundaries, and before it is written out.
		if (newer(hw) && p != AR5416_PWR_TABLE_OFFSET_NEUTRAL)
			ar5416_eep_pdadc_shift(pdadc, p);
		ar5416_eep_write_pdadc(hw, AR_PHY_PDADC_TBL + off, pdadc);
		ar5416_eep_batch_end(hw);
	}

	ar5416_regulatory& reg = hw->common.regulatory;
	// Runs for test calls too, because it also caps the rates. A real call then reports the first
	// rate of the channel's mode instead: entry 24 for HT40, 16 for HT20, 0 otherwise.
	reg.max_power_level = ar5416_eep_cap_rates(rates);
	if (!test)
		reg.max_power_level = uint16_t(rates[ht40 ? 24 : ar5416_chan_ht20(chan) ? 16 : 0]);
	reg.max_power_level = uint16_t(reg.max_power_level + (chains == 2 ? 6 : chains == 3 ? 10 : 0));
	// A test call ends here. The chain tables above have been written by now; the rate registers
	// keep their values.
	if (test)
		return;
	// These chips count rates from the table offset, so -5 adds 10 to each. It comes after the
	// maximum is recorded, which therefore stays free of the offset.
	if (newer(hw))
		ar5416_eep_add_rates(rates, -2 * p);
	int inc = minor >= 2 ? b(hw, m + M_HT40_INC) : 2;
	int ol2 = open_loop && is_2ghz ? -2 : 0;
	ar5416_eep_write_rates(hw, chan, rates, {is_2ghz, open_loop ? -2 : 0, inc, ol2});
	REG_WRITE(hw, AR_PHY_POWER_TX_SUB, (b(hw, m + M_SUB_LO) & 0x3Fu) | (b(hw, m + M_SUB_HI) & 0x3Fu) << 6);
}

static uint16_t ar5416_def_spur_lookup(ar5416_hw* hw, uint16_t i, bool is_2ghz) {
	return ar5416_eep_spur(hw, modal_of(is_2ghz) + M_SPURS, i);
}

// The two version readers are shared with the 4k layout; the rest is specific to this one.
const ar5416_eeprom_ops ar5416_def_eeprom_ops = {
	.check = ar5416_def_validate,
	.get_param = ar5416_def_param,
	.fill = ar5416_def_load,
	.get_version = ar5416_4k_major,
	.get_revision = ar5416_4k_minor,
	.set_board_values = ar5416_def_board_setup,
	.set_addac = ar5416_def_addac_fixup,
	.set_txpower = ar5416_def_power_setup,
	.get_spur_channel = ar5416_def_spur_lookup,
};

} // namespace tarn
