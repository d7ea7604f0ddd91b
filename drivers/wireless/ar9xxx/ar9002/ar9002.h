#pragma once
// The AR9002 family object (every MAC version below 0x1C0): the AR5008 PHY, the AR9002
// PHY overrides, calibration, the MAC and descriptor operations, and the register arrays
// chosen per MAC version.
#include "drivers/wireless/ar9xxx/hw.h"

namespace tarn {

constexpr unsigned AR9002_OBJECT = error_object(driver_object::ar9002);
constexpr int AR9002_EINVAL = make_error(EINVAL, AR9002_OBJECT);
constexpr int AR9002_EIO = make_error(EIO, AR9002_OBJECT);
constexpr int AR9002_ENOMEM = make_error(ENOMEM, AR9002_OBJECT);
constexpr int AR9002_EOPNOTSUPP = make_error(EOPNOTSUPP, AR9002_OBJECT);

// ---- register arrays ------------------------------------------------------------------------
// An array of a fixed shape of which only the first `given` rows are carried. Only a
// complete one is installed; the others stay absent and the reset refuses to run.
struct ar9002_shape {
	const uint32_t* values;
	uint32_t given;
	uint32_t rows;
	uint32_t columns;
};
inline bool ar9002_shape_complete(const ar9002_shape& s) { return s.values && s.rows && s.given == s.rows; }

struct ar9002_version_arrays {
	ar9002_shape modes, common;
	ar9002_shape bank0, bank1, bank2, bank3, bank6, bank6tpc, bank7, rf_gain;
	ar9002_shape addac[2];   // AR9160: MAC revision 1, other revisions
	ar9002_shape pcie[2];    // the two PCI Express variants
	ar9002_shape fast_clock; // AR9280
	ar9002_shape rx_gain[3]; // AR9280: parameter 18 = 1, 0, other (AR9287: the first)
	ar9002_shape tx_gain[4]; // AR9280: two tables; AR9285: two pairs
	ar9002_shape ar9271_rev0, ar9271_3x2[2], ar9271_8x6, ar9271_tx[2];
	ar9002_shape ar9287_ch14, ar9287_chan;
};

struct ar9002_array_set {
	ar9002_version_arrays ar5416, ar9160, ar9280, ar9285, ar9271, ar9287;
};
// The arrays the driver uses: the built-in set, or one a test supplies.
extern const ar9002_array_set ar9002_builtin_arrays;
extern const ar9002_array_set* ar9002_arrays;

// ---- transmit descriptor ------------------------------------------------------------------
constexpr unsigned AR9002_DESC_LEN = 0x60;
constexpr uint32_t AR9002_TXC0_RTS = 1u << 22, AR9002_TXC0_CTS = 1u << 31, AR9002_TXC1_MORE = 1u << 12;
// Frame-field flags of set_txdesc_fields, and descriptor flags of set_rate_series.
constexpr uint32_t AR9002_TXF_NOACK = 0x2, AR9002_TXF_RTS = 0x4, AR9002_TXF_CTS = 0x8, AR9002_TXF_NOINT = 0x10,
		   AR9002_TXF_VEOL = 0x20, AR9002_TXF_EXT_ONLY = 0x40, AR9002_TXF_EXT_AND_CTL = 0x80,
		   AR9002_TXF_CLRDMASK = 0x100;
constexpr uint32_t AR9002_KEY_NONE = 0xFFFFFFFF;
constexpr uint32_t AR9002_RATE_RTSCTS = 0x1;
constexpr uint32_t AR9002_RXF_INTREQ = 0x20;
// Flags of the transmit report.
constexpr uint8_t AR9002_TXS_BA = 0x1, AR9002_TXS_DESC_CFG = 0x4, AR9002_TXS_DATA_UNDERRUN = 0x8,
		  AR9002_TXS_DELIM_UNDERRUN = 0x10;
constexpr uint32_t AR9002_INT_GENTIMER = 0x8000000;

// ---- the family ------------------------------------------------------------------------------
void ar9002_choose_arrays(ar5416_hw* hw);
void ar9002_choose_gain_arrays(ar5416_hw* hw);
void ar9002_pcie_power_setup(ar5416_hw* hw, int restore, int power_off);
void ar9002_phy_attach(ar5416_hw* hw);
int ar9002_program_synth(ar5416_hw* hw, ar5416_channel* chan);
void ar9002_spur_masks(ar5416_hw* hw, ar5416_channel* chan);
void ar9002_param19_setup(ar5416_hw* hw);
uint32_t ar9002_pll_word(ar5416_hw* hw, ar5416_channel* chan);
void ar9002_read_noise_floor(ar5416_hw* hw, int16_t nf[AR5416_NF_CHAINS]);
void ar9002_ar9287_step_8344(ar5416_hw* hw);

// ---- the AR5008 PHY ----------------------------------------------------------------------------
void ar5008_phy_attach(ar5416_hw* hw);
bool ar5008_channel_columns(const ar5416_channel* chan, unsigned* mode_col, unsigned* freq_idx);
int ar5008_program_synth(ar5416_hw* hw, ar5416_channel* chan);
void ar5008_spur_masks(ar5416_hw* hw, ar5416_channel* chan);
// The pilot, channel and fine masks around a spur `s` (in the masks' units).
void ar5008_spur_mask_write(ar5416_hw* hw, int s);
int ar5008_write_channel_arrays(ar5416_hw* hw, ar5416_channel* chan);
void ar5008_bank_field_set(uint32_t* buf, uint32_t value, unsigned first, unsigned column);
uint16_t ar5008_synth_centre(ar5416_hw* hw, const ar5416_channel* chan);

// ---- calibration -------------------------------------------------------------------------------
void ar9002_cal_attach(ar5416_hw* hw);
void ar9002_cal_setup(ar5416_hw* hw);
bool ar9002_init_cal(ar5416_hw* hw, ar5416_channel* chan);
void ar9002_cal_start(ar5416_hw* hw, ar5416_cal_entry* entry);
bool ar9002_cal_periodic(ar5416_hw* hw, ar5416_channel* chan, uint8_t rx_chainmask, bool longcal);
bool ar9002_cal_kind_allowed(uint32_t supported, const ar5416_channel* chan, uint32_t kind);
bool ar9002_init_cal_pass(ar5416_hw* hw, uint32_t chanmode);
void ar9002_offset_cal_v140(ar5416_hw* hw, bool reset);
void ar9002_offset_cal_v0c0(ar5416_hw* hw, bool reset);
// The skip rule of the offset calibration: whether the next long calibration measures.
void ar9002_offset_cal_skip(ar5416_hw* hw, uint32_t result, bool reset);

// ---- MAC and descriptors ----------------------------------------------------------------------
void ar9002_mac_attach(ar5416_hw* hw);

} // namespace tarn
