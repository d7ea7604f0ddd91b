// The Realtek RTL8225 radio of RTL8185 cards: its registers are reached by bit-banging
// the chip's RF pins, it comes in two variants told apart by two register values, and
// each variant has its own initialisation and transmit power scheme.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rf_rtl8225.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace tarn {

// Output pins of register 0x80.
constexpr uint16_t RTL8225_PIN_DATA = 0x1;
constexpr uint16_t RTL8225_PIN_CLOCK = 0x2;
constexpr uint16_t RTL8225_PIN_SELECT = 0x4; // high: the radio is deselected
constexpr uint16_t RTL8225_PIN_READ = 0x8;
constexpr uint16_t RTL8225_INPUT_DATA = 0x2; // of register 0x86
constexpr uint16_t RTL8225_ENABLE_ALL = 0x1fff;
// Set in the pin select register whenever the code below drives the serial lines itself, and left
// set afterwards.
constexpr uint16_t RTL8225_SELECT_SOFTWARE = 0x400;
constexpr uint16_t RTL8225_PINS_IDLE = 0x0480, RTL8225_SELECT_IDLE = 0x0488, RTL8225_PINS_AFTER_READ = 0x03a0;

constexpr uint32_t RTL8225_ANAPARAM_ON = 0xa0000b59, RTL8225_ANAPARAM_OFF = 0xa00beb59;
constexpr uint32_t RTL8225_ANAPARAM2_ON = 0x860dec11, RTL8225_ANAPARAM2_OFF = 0x840dec11;
constexpr uint32_t RTL8225_CCK = 0x10000; // PHY access word bit 24: the CCK baseband
// Keeps power / 6 at 5 or less, the last index of the six-entry step tables.
constexpr uint8_t RTL8225_MAX_POWER = 35;

// RF register 7 by channel 1-14.
static const uint16_t rtl8225_chan[RTL818X_NR_CHANNELS] = {
	0x085c, 0x08dc, 0x095c, 0x09dc, 0x0a5c, 0x0adc, 0x0b5c, 0x0bdc, 0x0c5c, 0x0cdc, 0x0d5c, 0x0ddc, 0x0e5c, 0x0f72,
};

// ---- the pins -------------------------------------------------------------------------------------

static void rtl8225_pins(io_window& io, uint16_t value) { io.write16(RTL818X_RFPINS_OUT, value); }
// A read of the EEPROM command register pushes the pin writes out to the chip.
static void rtl8225_flush(io_window& io, unsigned wait_us) {
	io.read8(RTL818X_EEPROM_CMD);
	udelay(wait_us);
}
// Sets the pins, then holds them for at least wait_us, counted from the flush and not from the
// write that may still be on its way.
static void rtl8225_pins_wait(io_window& io, uint16_t value, unsigned wait_us) {
	rtl8225_pins(io, value);
	rtl8225_flush(io, wait_us);
}

// Sends one 16-bit word, highest bit first, with 12 data bits above a 4-bit address. Writing 0x1b7
// to register 0 shifts out 0x1b70; the top four bits of data fall off in the cast.
void rtl8225_write(net80211_device* dev, uint8_t address, uint16_t data) {
	io_window& io = rtl818x_of(dev)->iobase;
	uint16_t v = static_cast<uint16_t>((data << 4) | (address & 0xf));
	// Data and clock are carried over from the current output, so both must be low on entry. The
	// idle values, the end of a read and the end of this function keep them that way.
	uint16_t base = io.read16(RTL818X_RFPINS_OUT) & ~uint16_t(RTL8225_PIN_SELECT | RTL8225_PIN_READ);
	io.write16(RTL818X_RFPINS_ENABLE, io.read16(RTL818X_RFPINS_ENABLE) | 7);
	uint16_t saved = io.read16(RTL818X_RFPINS_SELECT);
	// Hands data, clock and select to software before the first edge. Only the select register is
	// put back from its saved copy at the end; the enable register gets a fixed value.
	io.write16(RTL818X_RFPINS_SELECT, saved | RTL8225_SELECT_SOFTWARE | 7);
	rtl8225_flush(io, 10);
	rtl8225_pins_wait(io, base | RTL8225_PIN_SELECT, 2);
	// Dropping select starts the transfer, and raising it after the last bit ends it.
	rtl8225_pins_wait(io, base, 10);
	// Data is taken on both clock edges: rising for odd bits, falling for even ones.
	for (int i = 15; i >= 0; i--) {
		uint16_t b = base | ((v >> i) & RTL8225_PIN_DATA);
		// Each clock period carries two bits. Bit 15 finds the clock low and raises it, bit 14
		// changes the data while it is still high and then lowers it, so no extra edge appears
		// between bits and the word ends with the clock low. The repeated write holds the level
		// for one more bus access.
		if (i & 1) {
			rtl8225_pins(io, b);
			rtl8225_pins(io, b | RTL8225_PIN_CLOCK);
			rtl8225_pins(io, b | RTL8225_PIN_CLOCK);
		} else {
			rtl8225_pins(io, b | RTL8225_PIN_CLOCK);
			rtl8225_pins(io, b | RTL8225_PIN_CLOCK);
			rtl8225_pins(io, b);
		}
	}
	rtl8225_pins_wait(io, base | RTL8225_PIN_SELECT, 10);
	rtl8225_pins(io, base | RTL8225_PIN_SELECT);
	io.write16(RTL818X_RFPINS_SELECT, saved | RTL8225_SELECT_SOFTWARE);
	io.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
}

// Shifts out a 5-bit address, turns the data line round and clocks in 12 bits, highest first. The
// result is plain register data without the address, so it compares directly with values such as
// 0x588.
uint16_t rtl8225_read(net80211_device* dev, uint8_t address) {
	io_window& io = rtl818x_of(dev)->iobase;
	constexpr uint16_t CK = RTL8225_PIN_CLOCK, RD = RTL8225_PIN_READ;
	uint16_t base = io.read16(RTL818X_RFPINS_OUT) & ~uint16_t(0xf);
	uint16_t enable = io.read16(RTL818X_RFPINS_ENABLE);
	uint16_t select = io.read16(RTL818X_RFPINS_SELECT);
	io.write16(RTL818X_RFPINS_ENABLE, enable | 0xf);
	io.write16(RTL818X_RFPINS_SELECT, select | RTL8225_SELECT_SOFTWARE | 0xf);
	rtl8225_pins_wait(io, base | RTL8225_PIN_SELECT, 4);
	rtl8225_pins_wait(io, base, 5);
	for (int i = 4; i >= 0; i--) {
		uint16_t b = base | ((address >> i) & RTL8225_PIN_DATA);
		// The parity is the reverse of the one in rtl8225_write because five bits begin with an
		// even index. The first bit still meets a low clock, and bit 0 leaves the clock high for
		// the turnaround.
		if (!(i & 1)) {
			rtl8225_pins_wait(io, b, 1);
			rtl8225_pins_wait(io, b | CK, 2);
			rtl8225_pins_wait(io, b | CK, 2);
		} else {
			rtl8225_pins_wait(io, b | CK, 2);
			rtl8225_pins_wait(io, b | CK, 2);
			rtl8225_pins_wait(io, b, 1);
		}
	}
	// Turn the data line round: the radio drives it from here on.
	io.write16(RTL818X_RFPINS_ENABLE, 0x000e);
	// Both masks end in 0xe: bit 0, the data pin, is released while clock, select and read stay
	// under software control.
	io.write16(RTL818X_RFPINS_SELECT, 0x040e);
	rtl8225_flush(io, 0);
	// The clock is still high from the last address bit, so read is raised first and the clock
	// falls in the next step.
	rtl8225_pins_wait(io, base | RD | CK, 2);
	rtl8225_pins_wait(io, base | RD, 2);
	rtl8225_pins_wait(io, base | RD, 2);
	uint16_t out = 0;
	// Each bit is sampled after the clock has been high for at least 6 microseconds and before it
	// falls again.
	for (int j = 11; j >= 0; j--) {
		rtl8225_pins_wait(io, base | RD, 1);
		for (unsigned k = 0; k < 3; k++)
			rtl8225_pins_wait(io, base | RD | CK, 2);
		if (io.read16(RTL818X_RFPINS_INPUT) & RTL8225_INPUT_DATA)
			out |= static_cast<uint16_t>(1u << j);
		rtl8225_pins_wait(io, base | RD, 2);
	}
	rtl8225_pins_wait(io, base | RD | RTL8225_PIN_SELECT, 2);
	// Unlike a write, a read gives back the enable value it found, so data becomes an output again
	// if it was one before.
	io.write16(RTL818X_RFPINS_ENABLE, enable);
	io.write16(RTL818X_RFPINS_SELECT, select | RTL8225_SELECT_SOFTWARE);
	rtl8225_pins(io, RTL8225_PINS_AFTER_READ);
	return out;
}

static void rtl8225_phy_ofdm(net80211_device* dev, uint8_t reg, uint32_t value) { rtl818x_write_phy(dev, reg, value); }
// The baseband flag sits above the data byte, so the same register number reaches a different
// register set than rtl8225_phy_ofdm does.
static void rtl8225_phy_cck(net80211_device* dev, uint8_t reg, uint32_t value) {
	rtl818x_write_phy(dev, reg, value | RTL8225_CCK);
}

// ---- transmit power ---------------------------------------------------------------------------------

static void rtl8225_cck_row(net80211_device* dev, const uint8_t* row) {
	for (unsigned i = 0; i < RTL8225_CCK_POWER_LEN; i++)
		rtl8225_phy_cck(dev, static_cast<uint8_t>(0x44 + i), row[i]);
}

static uint8_t rtl8225_cap(unsigned power) {
	return static_cast<uint8_t>(power > RTL8225_MAX_POWER ? RTL8225_MAX_POWER : power);
}

// Splits each power into a coarse gain step, power / 6, and a fine setting, power % 6. A power of
// 20 selects step 3, written as 0x1e >> 1 = 0x0f, and fine entry 2, which is 0xa2 for OFDM. The
// low byte of txpower is the CCK power and the bits above it the OFDM power; n must be 1 to 14.
static void rtl8225_txpower_v1(net80211_device* dev, unsigned n) {
	static const uint8_t gain_steps[] = {0x02, 0x06, 0x0e, 0x1e, 0x3e, 0x7e};
	static const uint8_t fine[] = {0x80, 0x90, 0xa2, 0xb5, 0xcb, 0xe4};
	rtl818x_priv* priv = rtl818x_of(dev);
	uint8_t cck = rtl8225_cap(priv->txpower[n - 1] & 0xff);
	uint8_t ofdm = rtl8225_cap(priv->txpower[n - 1] >> 8);
	static_assert(RTL8225_MAX_POWER / 6 < sizeof(gain_steps));
	priv->iobase.write8(RTL818X_TX_GAIN_CCK, gain_steps[cck / 6] >> 1);
	const rtl8225_power_row* rows = n == 14 ? rtl8225_tables.cck_power_ch14 : rtl8225_tables.cck_power;
	rtl8225_cck_row(dev, rows[cck % 6].value);
	mdelay(1);
	// ANAPARAM2 is written only between enabling and disabling configuration writes, as elsewhere
	// in this driver.
	rtl818x_config_write(priv, true);
	priv->iobase.write32(RTL818X_ANAPARAM2, RTL8225_ANAPARAM2_ON);
	rtl818x_config_write(priv, false);
	priv->iobase.write8(RTL818X_TX_GAIN_OFDM, gain_steps[ofdm / 6] >> 1);
	rtl8225_phy_ofdm(dev, 5, fine[ofdm % 6]);
	rtl8225_phy_ofdm(dev, 7, fine[ofdm % 6]);
	mdelay(1);
}

// Writes the capped power almost directly as the gain, with no step table, and shapes CCK through
// one of four fixed rows.
static void rtl8225_txpower_v2(net80211_device* dev, unsigned n) {
	static const uint8_t ch14[] = {0x36, 0x35, 0x2e, 0x1b, 0, 0, 0, 0};
	static const uint8_t power12[] = {0x30, 0x2f, 0x29, 0x21, 0x19, 0x10, 0x08, 0x04};
	static const uint8_t power13[] = {0x33, 0x32, 0x2b, 0x23, 0x1a, 0x11, 0x08, 0x04};
	static const uint8_t other[] = {0x36, 0x35, 0x2e, 0x25, 0x1c, 0x12, 0x09, 0x04};
	rtl818x_priv* priv = rtl818x_of(dev);
	unsigned cck = priv->txpower[n - 1] & 0xff, ofdm = priv->txpower[n - 1] >> 8;
	// Channel 14 wins over the power value, and the comparison uses the raw power, before capping.
	// The rows for 12 and 13 matter because both powers end up with the same gain below.
	rtl8225_cck_row(dev, n == 14 ? ch14 : cck == 12 ? power12 : cck == 13 ? power13 : other);
	uint8_t gain = rtl8225_cap(cck);
	// Gains 13 and 14 fold into 12 and higher ones drop by two, which keeps the scale continuous:
	// 14 gives 12, 15 gives 13 and 35 gives 33.
	if (gain == 13 || gain == 14)
		gain = 12;
	else if (gain > 14)
		gain = static_cast<uint8_t>(gain - 2);
	priv->iobase.write8(RTL818X_TX_GAIN_CCK, gain);
	// The value is discarded; reading back pushes the gain write out before the delay starts.
	priv->iobase.read8(RTL818X_TX_GAIN_CCK);
	mdelay(1);
	priv->iobase.write8(RTL818X_TX_GAIN_OFDM, rtl8225_cap(ofdm));
	rtl8225_phy_ofdm(dev, 2, 0x62);
	rtl8225_phy_ofdm(dev, 5, 0);
	rtl8225_phy_ofdm(dev, 6, 0x40);
	rtl8225_phy_ofdm(dev, 7, 0);
	rtl8225_phy_ofdm(dev, 8, 0x40);
	mdelay(1);
}

// Relies on rf_variant, which rtl8225_init stores before anything here can need it.
static void rtl8225_txpower(net80211_device* dev, unsigned n) {
	if (rtl818x_of(dev)->rf_variant)
		rtl8225_txpower_v2(dev, n);
	else
		rtl8225_txpower_v1(dev, n);
}

// ---- the tables -------------------------------------------------------------------------------------

// Rows the second variant writes in place of the shared CCK table's.
static const rtl818x_reg_value rtl8225_cck_v2[] = {
	{0x41, 0x8a}, {0x44, 0x36}, {0x45, 0x35}, {0x46, 0x2e}, {0x47, 0x25},
	{0x48, 0x1c}, {0x49, 0x12}, {0x4a, 0x09}, {0x4b, 0x04},
};

// Returns null when the shared row applies, which is the case for each register of variant 0. A
// result points into the static table and must not be freed.
static const rtl818x_reg_value* rtl8225_cck_override(unsigned variant, uint8_t reg) {
	if (!variant)
		return nullptr;
	for (auto& o : rtl8225_cck_v2) {
		if (o.reg == reg)
			return &o;
	}
	return nullptr;
}

// Tells whether each table entry the given variant will use has been filled in, so that init can
// refuse before loading a partial set.
bool rtl8225_tables_complete(unsigned variant) {
	// The variant is checked first because it indexes the arrays that follow; the row count is
	// checked before the loop trusts it as a bound.
	if (variant >= RTL8225_VARIANTS || rtl8225_tables.ofdm_rows[variant] > RTL8225_OFDM_ROWS_MAX)
		return false;
	for (auto& g : rtl8225_tables.rx_gain[variant])
		if (!g.provided)
			return false;
	for (auto& a : rtl8225_tables.agc)
		if (!a.provided)
			return false;
	for (unsigned i = 0; i < rtl8225_tables.ofdm_rows[variant]; i++)
		if (!rtl8225_tables.ofdm[variant][i].provided)
			return false;
	// A missing shared row is acceptable if the variant has its own value for that register.
	for (auto& c : rtl8225_tables.cck)
		if (!c.provided && !rtl8225_cck_override(variant, c.reg))
			return false;
	// Only the first variant takes its CCK power rows from the shared tables; the second has them
	// inside rtl8225_txpower_v2.
	if (variant == 0) {
		for (unsigned i = 0; i < RTL8225_POWER_ROWS; i++)
			if (!rtl8225_tables.cck_power[i].provided || !rtl8225_tables.cck_power_ch14[i].provided)
				return false;
	}
	return true;
}

// ---- init and stop ------------------------------------------------------------------------------------

static unsigned rtl8225_detect(net80211_device* dev) {
	io_window& io = rtl818x_of(dev)->iobase;
	rtl8225_pins(io, RTL8225_PINS_IDLE);
	io.write16(RTL818X_RFPINS_SELECT, RTL8225_SELECT_IDLE);
	io.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
	rtl8225_flush(io, 0);
	mdelay(100);
	// Registers 8 and 9 are read with bit 8 of register 0 set, and the bit is cleared afterwards.
	// Both init paths put the same bracket around the receive gain table.
	rtl8225_write(dev, 0, 0x1b7);
	uint16_t r8 = rtl8225_read(dev, 8), r9 = rtl8225_read(dev, 9);
	rtl8225_write(dev, 0, 0xb7);
	// Both values must match for the second variant; anything else is treated as the first.
	return r8 == 0x588 && r9 == 0x700 ? 1 : 0;
}

// Brings up the analogue part and the pins before the first radio register write of either init
// path. The two variants differ in reg_8c and in a final repeat of the pin enable.
static void rtl8225_power_on(net80211_device* dev, uint32_t reg_8c, bool second) {
	rtl818x_priv* priv = rtl818x_of(dev);
	io_window& io = priv->iobase;
	rtl818x_set_anaparam(priv, RTL8225_ANAPARAM_ON);
	rtl8225_pins(io, RTL8225_PINS_IDLE);
	io.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
	io.write16(RTL818X_RFPINS_SELECT, RTL8225_SELECT_IDLE);
	io.write8(RTL818X_REG_90, 0);
	rtl8225_flush(io, 0);
	mdelay(200);
	io.write8(RTL818X_REG_90, 0xbf);
	io.write32(RTL818X_REG_8C, reg_8c);
	io.write16(RTL818X_REG_2C, 0xffff);
	io.write32(RTL818X_REG_88, 0x00100044);
	// CONFIG3 is changed only while configuration writes are enabled.
	rtl818x_config_write(priv, true);
	io.write8(RTL818X_CONFIG3, 0x44);
	rtl818x_config_write(priv, false);
	if (second)
		io.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
}

// Must run with bit 8 of register 0 set, since registers 1 and 2 then take an index and a value;
// outside that bracket the init paths use register 2 for other settings. The index starts at 1
// while the array starts at 0.
static void rtl8225_rx_gain(net80211_device* dev, unsigned variant) {
	for (unsigned i = 1; i <= RTL8225_RX_GAIN_LEN; i++) {
		rtl8225_write(dev, 1, static_cast<uint16_t>(i));
		rtl8225_write(dev, 2, rtl8225_tables.rx_gain[variant][i - 1].value);
	}
}

static void rtl8225_agc(net80211_device* dev) {
	for (unsigned i = 1; i <= RTL8225_AGC_LEN; i++) {
		// The value goes first, then its position as 0x80 plus the zero-based index: entry 0 is
		// followed by 0x80, entry 1 by 0x81.
		rtl8225_phy_ofdm(dev, 0x0b, rtl8225_tables.agc[i - 1].value);
		mdelay(1);
		rtl8225_phy_ofdm(dev, 0x0a, 0x7f + i);
		mdelay(1);
	}
}

static void rtl8225_phy_tables(net80211_device* dev, unsigned variant) {
	for (unsigned i = 0; i < rtl8225_tables.ofdm_rows[variant]; i++) {
		rtl8225_phy_ofdm(dev, rtl8225_tables.ofdm[variant][i].reg, rtl8225_tables.ofdm[variant][i].value);
		mdelay(1);
	}
	// Walks the shared table in order for both variants, so an override for a register absent from
	// it would not be written.
	for (auto& c : rtl8225_tables.cck) {
		const rtl818x_reg_value* o = rtl8225_cck_override(variant, c.reg);
		rtl8225_phy_cck(dev, c.reg, o ? o->value : c.value);
		mdelay(1);
	}
}

static void rtl8225_finish(net80211_device* dev) {
	io_window& io = rtl818x_of(dev)->iobase;
	io.write8(RTL818X_REG_5B, 0x0d);
	mdelay(1);
	// Sets channel 1 power as a starting point. It has to follow rtl8225_phy_tables, whose CCK
	// rows would otherwise overwrite the power registers.
	rtl8225_txpower(dev, 1);
	rtl8225_phy_cck(dev, 0x10, 0x9b);
	mdelay(1);
	rtl8225_phy_ofdm(dev, 0x26, 0x90);
	mdelay(1);
	io.write8(RTL818X_REG_9F, 3);
	mdelay(1);
	io.write32(RTL818X_REG_94, 0x15c00002);
	io.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
}

static void rtl8225_init_v1(net80211_device* dev) {
	static const uint16_t regs[16] = {0x067, 0xfe0, 0x44d, 0x441, 0x8be, 0xbf0, 0xae6, 0x85c,
					  0x01f, 0x334, 0xfd4, 0x391, 0x050, 0x6db, 0x029, 0x914};
	rtl8225_power_on(dev, 0x000a8008, false);
	// The array index is the register number, so entry 7 loads 0x85c, the channel 1 tuning value.
	for (unsigned i = 0; i < 16; i++)
		rtl8225_write(dev, static_cast<uint8_t>(i), regs[i]);
	mdelay(1);
	// Sets bit 11 on top of the 0x44d just loaded, then allows 100 ms before going on.
	rtl8225_write(dev, 2, 0xc4d);
	mdelay(100);
	rtl8225_write(dev, 0, 0x127);
	rtl8225_rx_gain(dev, 0);
	rtl8225_write(dev, 0, 0x027);
	rtl8225_write(dev, 0, 0x22f);
	rtl818x_of(dev)->iobase.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
	rtl8225_agc(dev);
	rtl8225_phy_tables(dev, 0);
	rtl8225_finish(dev);
	// These settings come last so that neither the tables nor rtl8225_finish can replace them.
	rtl8225_write(dev, 0x0c, 0x50);
	rtl8225_phy_ofdm(dev, 0x0d, 0x43);
	rtl8225_phy_ofdm(dev, 0x23, 0x78);
	rtl8225_phy_ofdm(dev, 0x1b, 0x76);
	rtl8225_phy_ofdm(dev, 0x1d, 0xc5);
	rtl8225_phy_cck(dev, 0x41, 0x8d);
}

static void rtl8225_init_v2(net80211_device* dev) {
	static const uint16_t regs[16] = {0x0b7, 0xee0, 0x44d, 0x441, 0x8c3, 0xc72, 0x0e6, 0x82a,
					  0x03f, 0x335, 0x9d4, 0x7bb, 0x850, 0xcdf, 0x02b, 0x114};
	constexpr uint16_t RF6_CALIBRATED = 1u << 7;
	rtl8225_power_on(dev, 0x00088008, true);
	for (unsigned i = 0; i < 16; i++) {
		rtl8225_write(dev, static_cast<uint8_t>(i), regs[i]);
		// The last register is followed by 100 ms instead of 1, because register 6 is read back
		// right afterwards.
		mdelay(i == 15 ? 100 : 1);
	}
	// If the bit reads clear, bit 11 of register 2 is pulsed once more: 0xc4d, a wait, then 0x44d.
	// The same pulse follows the gain table in any case.
	if (!(rtl8225_read(dev, 6) & RF6_CALIBRATED)) {
		rtl8225_write(dev, 2, 0xc4d);
		mdelay(200);
		rtl8225_write(dev, 2, 0x44d);
		mdelay(100);
	}
	rtl8225_write(dev, 0, 0x1b7);
	rtl8225_write(dev, 3, 0x002);
	rtl8225_write(dev, 5, 0x004);
	rtl8225_rx_gain(dev, 1);
	rtl8225_write(dev, 0, 0x0b7);
	mdelay(100);
	rtl8225_write(dev, 2, 0xc4d);
	mdelay(200);
	rtl8225_write(dev, 2, 0x44d);
	mdelay(100);
	rtl8225_write(dev, 0, 0x2bf);
	// The address is masked to four bits, so the radio receives sixteen ones.
	rtl8225_write(dev, 0xff, 0xffff);
	rtl818x_of(dev)->iobase.write16(RTL818X_RFPINS_ENABLE, RTL8225_ENABLE_ALL);
	rtl8225_agc(dev);
	rtl8225_phy_tables(dev, 1);
	rtl8225_finish(dev);
}

static int rtl8225_init(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	// Stored before the check and the init paths, since the power code called from rtl8225_finish
	// selects its scheme by it.
	priv->rf_variant = rtl8225_detect(dev);
	// With incomplete tables the radio has only been probed, and neither init path has begun.
	if (!rtl8225_tables_complete(priv->rf_variant))
		return RTL818X_ENOTSUP_TABLES;
	if (priv->rf_variant)
		rtl8225_init_v2(dev);
	else
		rtl8225_init_v1(dev);
	return 0;
}

static void rtl8225_stop(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	io_window& io = priv->iobase;
	// The radio register is written first, before the analogue parameters change to their off
	// values.
	rtl8225_write(dev, 4, 0x1f);
	mdelay(1);
	rtl818x_config_write(priv, true);
	uint8_t config3 = io.read8(RTL818X_CONFIG3);
	// Two gates are nested here: configuration writes are enabled outermost, then the ANAPARAM
	// write bit in CONFIG3. They close in the opposite order, leaving the other CONFIG3 bits as
	// read.
	io.write8(RTL818X_CONFIG3, config3 | RTL818X_CONFIG3_ANAPARAM_WRITE);
	io.write32(RTL818X_ANAPARAM2, RTL8225_ANAPARAM2_OFF);
	io.write32(RTL818X_ANAPARAM, RTL8225_ANAPARAM_OFF);
	io.write8(RTL818X_CONFIG3, config3 & ~RTL818X_CONFIG3_ANAPARAM_WRITE);
	rtl818x_config_write(priv, false);
}

static void rtl8225_config(net80211_device* dev, const net80211_channel* channel) {
	unsigned n = rtl818x_channel_nr(channel);
	if (!n)
		return;
	rtl8225_txpower(dev, n);
	// Table values rise by 0x80 per channel, so channel 6 gives 0x085c + 5 * 0x80 = 0x0adc;
	// channel 14 breaks the pattern and needs its own entry. The delay gives the radio time before
	// the caller goes on.
	rtl8225_write(dev, 7, rtl8225_chan[n - 1]);
	mdelay(10);
}

// Rewrites the whole timing set from the current flag, so it can be repeated after any change and
// needs no record of the previous mode.
static void rtl8225_slot_time(net80211_device* dev) {
	io_window& io = rtl818x_of(dev)->iobase;
	bool short_slot = dev->phy_flags & NET80211_PHY_USE_SHORT_SLOT;
	io.write8(RTL818X_REG_B6, short_slot ? 0x09 : 0x14);
	io.write8(RTL818X_REG_B4, short_slot ? 0x22 : 0x44);
	io.write8(RTL818X_REG_B5, short_slot ? 0x14 : 0x24);
	io.write8(RTL818X_REG_35, 0x51);
	io.write8(RTL818X_REG_BD, short_slot ? 0x73 : 0xa5);
}

// Supplies a conf_slot hook, which the GRF5101 and MAX2820 records leave null.
RTL818X_RF_CHIP(RTL818X_RF_ORDER_RTL8225)
rtl8225_rf_chip = {
	.name = "rtl8225",
	.id = 9,
	.init = rtl8225_init,
	.stop = rtl8225_stop,
	.config = rtl8225_config,
	.conf_slot = rtl8225_slot_time,
};

} // namespace tarn
