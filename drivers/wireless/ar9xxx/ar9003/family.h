#pragma once
// What the units of the AR9300 family object (MAC version 0x1C0 and above) share: their
// register tables, the EEPROM image readers the PHY and MAC units call, and the routines
// the family attach installs.
#include "drivers/wireless/ar9xxx/hw.h"

namespace tarn {

constexpr unsigned AR9003_OBJECT = error_object(driver_object::ar9003);
constexpr int AR9003_EINVAL = make_error(EINVAL, AR9003_OBJECT);
constexpr int AR9003_EIO = make_error(EIO, AR9003_OBJECT);
constexpr int AR9003_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, AR9003_OBJECT);
// Bringing the radio up needs the register arrays and EEPROM templates, which are not
// included.
constexpr int AR9003_ENOTSUP_ARRAYS = make_error(ENOTSUP, AR9003_OBJECT, 1);

constexpr unsigned AR9003_IMAGE_SIZE = 0x440;
constexpr unsigned AR9003_TEMPLATES = 5;

// ---- register access ---------------------------------------------------------------------
inline uint32_t ar9003_read(ar5416_hw* hw, uint32_t reg) { return REG_READ(hw, reg); }
inline void ar9003_write(ar5416_hw* hw, uint32_t reg, uint32_t v) { REG_WRITE(hw, reg, v); }
inline void ar9003_rmw(ar5416_hw* hw, uint32_t reg, uint32_t set, uint32_t clear) { REG_RMW(hw, reg, set, clear); }
// Bits lo .. lo + width - 1 of a register take the low bits of v.
inline void ar9003_field(ar5416_hw* hw, uint32_t reg, unsigned lo, unsigned width, uint32_t v) {
	uint32_t mask = (width >= 32 ? 0xffffffffu : ((1u << width) - 1)) << lo;
	ar9003_rmw(hw, reg, (v << lo) & mask, mask);
}
inline void ar9003_bit(ar5416_hw* hw, uint32_t reg, unsigned bit, bool on) { ar9003_field(hw, reg, bit, 1, on); }
inline uint32_t ar9003_bits(uint32_t v, unsigned lo, unsigned width) {
	return (v >> lo) & (width >= 32 ? 0xffffffffu : ((1u << width) - 1));
}

// ---- register tables ---------------------------------------------------------------------
// One array of the chip's initial register values: rows of `cols` words, column 0 the
// register. `provided` counts the rows Tarn carries; an array is usable only when every
// row is there.
struct ar9003_table {
	const uint32_t* values;
	uint16_t rows, provided;
	uint8_t cols;
	bool absent() const { return rows == 0; }
	bool complete() const { return rows == 0 || (values && provided == rows); }
};
// The arrays of one chip variant, each in its place of the four groups and three stages.
struct ar9003_array_set {
	ar9003_table stage[4][3]; // [system, MAC, baseband, radio][pre, core, post]
	ar9003_table tx_gain[4];  // by transmit gain type
	ar9003_table rx_gain[2];  // default, alternative
	ar9003_table fast_clock, extra, pcie;
};
constexpr unsigned AR9003_VARIANT_0300 = 0, AR9003_VARIANT_9485_1 = 1, AR9003_VARIANT_OTHER = 2;
struct ar9003_template {
	const uint8_t* image; // AR9003_IMAGE_SIZE bytes
	bool provided;        // every byte is there, not only the few known fields
};
struct ar9003_table_set {
	ar9003_array_set variant[3];
	ar9003_template templates[AR9003_TEMPLATES]; // identifiers 2, 5, 4, 3, 6, in search order
};
// The tables in use; host tests point this at tables their chip model supplies.
extern const ar9003_table_set* ar9003_tables;
extern const ar9003_table_set ar9003_builtin_tables;
extern const uint8_t ar9003_template_ids[AR9003_TEMPLATES];

const ar9003_array_set* ar9003_arrays_of(const ar5416_hw* hw);
// 0 when every array this chip writes and the EEPROM image's base are complete.
int ar9003_tables_ready(ar5416_hw* hw);

// ---- EEPROM image ------------------------------------------------------------------------
extern const ar5416_eeprom_ops ar9003_eeprom_ops;
uint8_t* ar9003_image(ar5416_hw* hw);
unsigned ar9003_tx_gain_type(ar5416_hw* hw);
unsigned ar9003_rx_gain_type(ar5416_hw* hw);
const uint8_t* ar9003_spur_list(ar5416_hw* hw, bool is_2ghz);
// The stored bytes, read downward: buf[k] is the byte at address addr - k.
bool ar9003_eeprom_read_bytes(ar5416_hw* hw, int addr, uint8_t* buf, int count);
bool ar9003_otp_read(ar5416_hw* hw, int addr, uint8_t* buf, int count);
bool ar9003_reg_write_verify(ar5416_hw* hw, uint32_t reg, uint32_t value);
int32_t ar9003_interp(int32_t f, const int32_t* freqs, const int32_t* values, unsigned n);
// The template with that identifier, null when there is none.
const ar9003_template* ar9003_template_find(unsigned id);

// ---- family units ------------------------------------------------------------------------
void ar9003_phy_attach(ar5416_hw* hw);
void ar9003_cal_attach(ar5416_hw* hw);
void ar9003_set_chain_masks(ar5416_hw* hw, uint8_t rx, uint8_t tx);
bool ar9003_ani_control(ar5416_hw* hw, uint32_t command, uint32_t param);
void ar9003_outlier_fix(int32_t* values, unsigned count, int32_t threshold);
void ar9003_tx_iq_cal(ar5416_hw* hw);
void ar9003_iq_collect(ar5416_hw* hw);
void ar9003_iq_post(ar5416_hw* hw, uint8_t chains);
uint16_t ar9003_desc_checksum(const uint32_t* desc);

} // namespace tarn
