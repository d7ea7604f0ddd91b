#pragma once
// The AR9xxx EEPROM layer: the four layouts behind one nine-slot operation table, and
// the numeric routines that turn stored calibration into register values.
#include "drivers/wireless/ar9xxx/hw.h"

namespace tarn {

constexpr unsigned AR9E_OBJECT = error_object(driver_object::ar9xxx_eeprom);
constexpr int AR9E_EIO = make_error(EIO, AR9E_OBJECT);
constexpr int AR9E_EINVAL = make_error(EINVAL, AR9E_OBJECT);
// A failed read of the magic word, told apart from a failed image read.
constexpr int AR9E_EIO_MAGIC = make_error(EIO, AR9E_OBJECT, 1);

// ---- stored records shared by the layouts (bytes, packed) ---------------------------------
constexpr uint8_t AR5416_BCHAN_UNUSED = 0xFF;
struct ar5416_target_power_legacy {
	uint8_t bchannel;
	uint8_t power[4];
};
struct ar5416_target_power_ht {
	uint8_t bchannel;
	uint8_t power[8];
};
struct ar5416_ctl_edge {
	uint8_t bchannel;
	uint8_t ctl; // bits 0-5 power, bits 6-7 flag: the power holds up to the next edge
};
static_assert(sizeof(ar5416_target_power_legacy) == 5 && sizeof(ar5416_target_power_ht) == 9 &&
	      sizeof(ar5416_ctl_edge) == 2);

constexpr unsigned AR5416_PD_GAINS = 4, AR5416_PD_CURVE = 64, AR5416_PDADC_VALUES = 128;
constexpr unsigned AR5416_RATES = 36;
constexpr int AR5416_PWR_TABLE_OFFSET_NEUTRAL = -5;

// ---- the core -----------------------------------------------------------------------------
// The layout of a MAC version; the AR9300 family's table is its own.
const ar5416_eeprom_ops* ar5416_eeprom_choose(uint32_t macversion);
extern const ar5416_eeprom_ops ar5416_4k_eeprom_ops, ar5416_ar9287_eeprom_ops, ar5416_def_eeprom_ops;
extern const ar5416_eeprom_ops ar9003_eeprom_ops;

bool ar5416_eeprom_word(ar5416_shared* common, uint32_t offset, uint16_t* data);
inline bool ar5416_eeprom_word(ar5416_hw* hw, uint32_t offset, uint16_t* data) {
	return ar5416_eeprom_word(&hw->common, offset, data);
}
void ar5416_analog_write_delayed(ar5416_hw* hw, uint32_t reg, uint32_t value);
void ar5416_analog_field_write(ar5416_hw* hw, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value);

// ---- numeric routines ----------------------------------------------------------------------
uint16_t ar5416_bin_to_freq(uint8_t bin, bool is_2ghz);
uint8_t ar5416_freq_to_bin(uint16_t mhz, bool is_2ghz);
int16_t ar5416_linear_interp(uint16_t target, uint16_t src_left, uint16_t src_right, int16_t left, int16_t right);
bool ar5416_find_bracket(uint8_t target, const uint8_t* list, uint16_t n, uint16_t* lower, uint16_t* upper);
// Fills curve[0..] from the intercepts and returns how many bytes it wrote (1 to 64).
unsigned ar5416_fill_power_curve(uint8_t pwr_min, uint8_t pwr_max, const uint8_t* pwr, const uint8_t* vpd, uint16_t n,
				 uint8_t curve[AR5416_PD_CURVE]);
void ar5416_targets_legacy(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_target_power_legacy* table,
			   uint16_t n, ar5416_target_power_legacy* out, uint16_t rates, bool ext);
void ar5416_targets_ht(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_target_power_ht* table, uint16_t n,
		       ar5416_target_power_ht* out, uint16_t rates, bool ht40);
uint16_t ar5416_ctl_edge_power(uint16_t freq, const ar5416_ctl_edge* edges, bool is_2ghz, uint16_t n);
void ar5416_pdadc_table(ar5416_hw* hw, const ar5416_channel* chan, const uint8_t* piers, const uint8_t* bins,
			uint16_t count, uint16_t overlap, uint16_t bounds[AR5416_PD_GAINS],
			uint8_t pdadc[AR5416_PDADC_VALUES], uint16_t gains);

// ---- what the three AR9002-era layouts share (eeprom.cpp) -------------------------------
inline bool ar5416_chan_2ghz(const ar5416_channel* c) { return c->channel_flags & CHANNEL_2GHZ; }
inline bool ar5416_chan_ht40(const ar5416_channel* c) { return c->chanmode & (CHANNEL_HT40PLUS | CHANNEL_HT40MINUS); }
inline bool ar5416_chan_ht20(const ar5416_channel* c) { return c->chanmode & CHANNEL_HT20; }

inline uint8_t ar5416_eep8(const ar5416_hw* hw, unsigned off) { return hw->eeprom.bytes[off]; }
inline uint16_t ar5416_eep16(const ar5416_hw* hw, unsigned off) {
	return uint16_t(hw->eeprom.bytes[off] | hw->eeprom.bytes[off + 1] << 8);
}
inline uint32_t ar5416_eep32(const ar5416_hw* hw, unsigned off) {
	return ar5416_eep16(hw, off) | uint32_t(ar5416_eep16(hw, off + 2)) << 16;
}
inline int ar5416_eep_minor(const ar5416_hw* hw) { return ar5416_eep16(hw, 0x04) & 0xFFF; }
inline int ar5416_eep_major(const ar5416_hw* hw) { return ar5416_eep16(hw, 0x04) >> 12; }
inline const ar5416_target_power_legacy* ar5416_eep_legacy(const ar5416_hw* hw, unsigned off) {
	return reinterpret_cast<const ar5416_target_power_legacy*>(hw->eeprom.bytes + off);
}
inline const ar5416_target_power_ht* ar5416_eep_ht(const ar5416_hw* hw, unsigned off) {
	return reinterpret_cast<const ar5416_target_power_ht*>(hw->eeprom.bytes + off);
}

// Where a layout sits in the EEPROM and which fields a byte-swapped part stores whole.
struct ar5416_eep_layout {
	uint16_t first_word, words;
	uint16_t length_limit; // a length above this checksums every word
	const uint16_t* swap16;
	uint16_t n16;
	const uint16_t* swap32;
	uint16_t n32;
};
int ar5416_eep_load(ar5416_hw* hw, const ar5416_eep_layout& layout);
int ar5416_eep_validate(ar5416_hw* hw, const ar5416_eep_layout& layout);
// Parameters 2-9 and 14-16, which every layout keeps at the same place.
bool ar5416_eep_base_param(ar5416_hw* hw, uint32_t param, uint32_t* value);
uint16_t ar5416_eep_spur(ar5416_hw* hw, unsigned list, uint16_t index);
void ar5416_eep_no_addac(ar5416_hw* hw, ar5416_channel* chan);

// A band's power tables and CTL records in one layout.
struct ar5416_eep_band {
	uint16_t cck, ofdm, ht20, ht40; // offsets; cck 0 where the band has none
	uint8_t n_cck, n_ofdm, n_ht20, n_ht40;
	uint16_t ctl_index, ctl_data;
	uint8_t n_ctl;
	uint8_t chains, edges; // per CTL record: chain entries of `edges` edges each
	bool old_rev_reset;    // reset the edge power per mode on version 14 up to revision 2
	bool cck_rates;        // rates 8-14 and 34 are filled
};
struct ar5416_eep_targets {
	ar5416_target_power_legacy cck, ofdm, cck_ext, ofdm_ext;
	ar5416_target_power_ht ht20, ht40;
};
uint8_t ar5416_eep_tx_chains(const ar5416_hw* hw);
// Target powers, capped by the CTL edges for `code` and by `scaled`.
void ar5416_eep_target_powers(ar5416_hw* hw, const ar5416_channel* chan, const ar5416_eep_band& band, uint16_t code,
			      int scaled, ar5416_eep_targets* t);
void ar5416_eep_rate_table(const ar5416_channel* chan, const ar5416_eep_targets& t, bool cck,
			   int16_t rates[AR5416_RATES]);
// Caps every rate at 63 and returns the largest.
uint16_t ar5416_eep_cap_rates(int16_t rates[AR5416_RATES]);
// Adjustments made to the rates as the rate registers are written.
struct ar5416_eep_rate_adjust {
	bool cck;      // 0xA234 and 0xA238
	int cck_delta; // added to rates 8-14
	int ht40_inc;  // added to rates 24-31
	int r32_delta; // added to rates 32 and 34
};
void ar5416_eep_write_rates(ar5416_hw* hw, const ar5416_channel* chan, const int16_t rates[AR5416_RATES],
			    const ar5416_eep_rate_adjust& adj);
void ar5416_eep_add_rates(int16_t rates[AR5416_RATES], int delta);
// The 4K and AR9287 ending: cap the rates and report the largest; unless testing, report
// rate `level_rate` instead and write the rates, 10 up on MAC versions above 0x7F.
void ar5416_eep_finish_rates(ar5416_hw* hw, const ar5416_channel* chan, int16_t rates[AR5416_RATES], bool test,
			     unsigned level_rate, const ar5416_eep_rate_adjust& adj);
// Power-detector gains from the mask (bits 3 down to 0), written to 0xA258; the count.
uint16_t ar5416_eep_pd_gains(ar5416_hw* hw, uint8_t mask, unsigned max_gains);
uint32_t ar5416_eep_overlap(ar5416_hw* hw, bool stored, uint8_t value);
uint32_t ar5416_eep_boundaries(uint32_t overlap, const uint16_t bounds[AR5416_PD_GAINS]);
void ar5416_eep_pdadc_shift(uint8_t pdadc[AR5416_PDADC_VALUES], int offset_db);
void ar5416_eep_write_pdadc(ar5416_hw* hw, uint32_t base, const uint8_t pdadc[AR5416_PDADC_VALUES]);
void ar5416_eep_batch_begin(ar5416_hw* hw);
void ar5416_eep_batch_end(ar5416_hw* hw);
// The calibration piers around the channel's synthesizer centre; true when one matches.
bool ar5416_eep_pier_bracket(ar5416_hw* hw, const ar5416_channel* chan, const uint8_t* bins, uint16_t count,
			     uint16_t* lower, uint16_t* upper);
// Board values every layout programs the same way.
void ar5416_eep_chain_gain(ar5416_hw* hw, uint32_t off, uint8_t iq_i, uint8_t iq_q);
void ar5416_eep_rf_ctl4(ar5416_hw* hw, uint8_t txrx_atten, uint8_t txend_to_xpa);
void ar5416_eep_cca_thresh(ar5416_hw* hw, uint8_t thresh62);
int ar5416_4k_major(ar5416_hw* hw);
int ar5416_4k_minor(ar5416_hw* hw);
int ar5416_eep_allowed_power(uint8_t antenna_reduction, int antenna_gain, uint8_t regulatory_max, uint8_t power_limit);

// Baseband registers the layouts program.
constexpr uint32_t AR_PHY_SWITCH_CHAIN_0 = 0x9960, AR_PHY_SWITCH_COM = 0x9964, AR_PHY_GAIN_2GHZ = 0x9920,
		   AR_PHY_RXGAIN = 0x9848, AR_PHY_DESIRED_SZ = 0x9850, AR_PHY_SETTLING = 0x9844,
		   AR_PHY_RF_CTL4 = 0x9834, AR_PHY_RF_CTL3 = 0x9828, AR_PHY_CCA = 0x9864, AR_PHY_EXT_CCA0 = 0x99B8,
		   AR_PHY_EXT_CCA = 0x99BC, AR_PHY_RF_CTL2 = 0x9824, AR_PHY_TX_PWRCTRL9 = 0xA20C,
		   AR_PHY_TPCRG1 = 0xA258, AR_PHY_TPCRG5 = 0xA26C, AR_PHY_PDADC_TBL = 0xA280,
		   AR_PHY_TX_PWRCTRL6_0 = 0xA270, AR_PHY_TX_PWRCTRL6_1 = 0xB270, AR_PHY_TX_PWRCTRL7 = 0xA274,
		   AR_PHY_CH0_TX_PWRCTRL11 = 0xA398, AR_PHY_CH1_TX_PWRCTRL11 = 0xB398, AR_PHY_POWER_TX_RATE1 = 0x9934,
		   AR_PHY_POWER_TX_RATE2 = 0x9938, AR_PHY_POWER_TX_RATE3 = 0xA234, AR_PHY_POWER_TX_RATE4 = 0xA238,
		   AR_PHY_POWER_TX_RATE5 = 0xA38C, AR_PHY_POWER_TX_RATE6 = 0xA390, AR_PHY_POWER_TX_RATE7 = 0xA3CC,
		   AR_PHY_POWER_TX_RATE8 = 0xA3D0, AR_PHY_POWER_TX_RATE9 = 0xA3D4, AR_PHY_POWER_TX_SUB = 0xA3C8;
constexpr uint32_t AR_PHY_TX_PWRCTRL_OL_BITS = 0x3000000; // bits 24-25: open-loop power control

} // namespace tarn
