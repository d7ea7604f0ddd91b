// The GCT GRF5101 radio of some RTL8180 cards: 16-bit registers reached through a
// serial word whose data nibbles go out bit-reversed.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace tarn {

// Drives the radio through three hooks in the chip record at the end: init, config for a channel
// change, and stop. Their radio register writes go through grf5101_write, which packs address and
// data into one word for the shared serial writer. The init hook has to run before config, because
// config sets only power, channel and antenna and relies on the register table already being
// loaded.
constexpr uint32_t GRF5101_WORD = 0x90000000;
constexpr unsigned GRF5101_WAIT_US = 3000;
constexpr uint32_t GRF5101_STOP_ANAPARAM_KEEP = 0xfffff, GRF5101_STOP_ANAPARAM = 0x3f900000;
constexpr uint8_t GRF5101_ANTENNA = 0xa3, GRF5101_ANTENNA_ALT = 0xe3;

// Mirrors the low four bits and drops the rest, so callers may pass a shifted value unmasked: 0x3
// gives 0xc, 0x1 gives 0x8.
static uint32_t grf5101_reverse(uint32_t nibble) {
	nibble &= 0xf;
	return ((nibble & 1) << 3) | ((nibble & 2) << 1) | ((nibble & 4) >> 1) | ((nibble & 8) >> 3);
}

void grf5101_write(net80211_device* dev, uint8_t address, uint32_t data) {
	// Address bit 0 travels apart from the four bits above it, and the data nibbles, highest
	// first, land at bits 24, 0, 4 and 8. Writing 0x1000 to register 0x07 gives 0x9801c000.
	uint32_t word = GRF5101_WORD | (address & 1u) << 16 | grf5101_reverse(address >> 1) << 12 |
			grf5101_reverse(data >> 12) << 24 | grf5101_reverse(data >> 8) | grf5101_reverse(data) << 8 |
			grf5101_reverse(data >> 4) << 4;
	rtl818x_rf_serial_write(rtl818x_of(dev), word, GRF5101_WAIT_US);
}

static void grf5101_antenna(net80211_device* dev, unsigned n) {
	rtl818x_rf_antenna(dev, n, GRF5101_ANTENNA, GRF5101_ANTENNA_ALT);
}

static void grf5101_config(net80211_device* dev, const net80211_channel* channel) {
	unsigned n = rtl818x_channel_nr(channel);
	// Zero stands for no usable channel, and n - 1 would then index outside txpower.
	if (!n)
		return;
	uint32_t power = rtl818x_of(dev)->txpower[n - 1] & 0xff;
	grf5101_write(dev, 0x15, 0);
	grf5101_write(dev, 0x06, power);
	grf5101_write(dev, 0x15, 0x10);
	grf5101_write(dev, 0x15, 0);
	// The channel is written between zeroing register 0x07 and setting it back to 0x1000, the
	// value the init table also ends on. Register 0x0b counts from zero, so channel 6 is written
	// as 5.
	grf5101_write(dev, 0x07, 0);
	grf5101_write(dev, 0x0b, n - 1);
	grf5101_write(dev, 0x07, 0x1000);
	grf5101_antenna(dev, n);
}

static void grf5101_stop(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	// Only the upper 12 bits are replaced; the low 20 stay as the card supplied them.
	rtl818x_set_anaparam(priv, (priv->anaparam & GRF5101_STOP_ANAPARAM_KEEP) | GRF5101_STOP_ANAPARAM);
	grf5101_write(dev, 0x07, 0);
	grf5101_write(dev, 0x1f, 0x45);
	grf5101_write(dev, 0x1f, 0x05);
	grf5101_write(dev, 0x00, 0x8e4);
}

// A sequence, not a map: 0x1f, 0x00 and 0x07 recur with different values, so rows must not be
// sorted or merged.
static const rtl818x_reg_value grf5101_init_rf[] = {
	{0x1f, 0},      {0x1f, 0},      {0x1f, 0x40},   {0x1f, 0x60},   {0x1f, 0x61},   {0x1f, 0x61},   {0x00, 0xae4},
	{0x1f, 1},      {0x1f, 0x41},   {0x1f, 0x61},   {0x01, 0x1a23}, {0x02, 0x4971}, {0x03, 0x41de}, {0x04, 0x2d80},
	{0x05, 0x68ff}, {0x06, 0},      {0x07, 0},      {0x08, 0x7533}, {0x09, 0xc401}, {0x0a, 0},      {0x0c, 0x1c7},
	{0x0d, 0x29d3}, {0x0e, 0x2e8},  {0x10, 0x192},  {0x11, 0x248},  {0x12, 0},      {0x13, 0x20c4}, {0x14, 0xf4fc},
	{0x15, 0},      {0x16, 0x1500}, {0x07, 0x1000},
};

static const rtl818x_reg_value grf5101_init_phy[] = {
	{0x00, 0xa8}, {0x03, 0}, {0x04, 0xc0}, {0x05, 0x90}, {0x06, 0x1e}, {0x07, 0x64},
};

static int grf5101_init(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	constexpr uint8_t CONFIG2_ANTENNA_DIVERSITY = 1u << 6;
	rtl818x_set_anaparam(priv, priv->anaparam);
	for (auto& w : grf5101_init_rf)
		grf5101_write(dev, w.reg, w.value);
	for (auto& w : grf5101_init_phy)
		rtl818x_write_phy(dev, w.reg, w.value);
	grf5101_antenna(dev, 1);
	rtl818x_write_phy(dev, 0x11, 0x88);
	bool diversity = priv->iobase.read8(RTL818X_CONFIG2) & CONFIG2_ANTENNA_DIVERSITY;
	rtl818x_write_phy(dev, 0x12, diversity ? 0xc0 : 0x40);
	rtl818x_write_phy(dev, 0x13, priv->csthreshold | 0x90u);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0xa0);
	rtl818x_write_phy(dev, 0x1b, 0x44);
	return 0;
}

RTL818X_RF_CHIP(RTL818X_RF_ORDER_GRF5101)
grf5101_rf_chip = {
	.name = "GCT GRF5101",
	.id = 5,
	.init = grf5101_init,
	.stop = grf5101_stop,
	.config = grf5101_config,
	.conf_slot = nullptr,
};

} // namespace tarn
