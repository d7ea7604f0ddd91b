// The Maxim MAX2820 radio of some RTL8180 cards: 12-bit registers in a serial word.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace tarn {

// Packs 12-bit register values into serial words and uses them to start, tune and stop the radio.
// Channel changes and init share max2820_tune, which sets baseband power, antenna and frequency
// together. Init must precede config, since tuning leaves the other registers alone.
constexpr uint32_t MAX2820_WORD = 0x90;
constexpr unsigned MAX2820_WAIT_US = 1000;
constexpr uint8_t MAX2820_ANTENNA = 0xb3, MAX2820_ANTENNA_ALT = 0xf3;

// RF register 3 by channel 1-14.
static const uint32_t max2820_chan[RTL818X_NR_CHANNELS] = {
	0x0c, 0x11, 0x16, 0x1b, 0x20, 0x25, 0x2a, 0x2f, 0x34, 0x39, 0x3e, 0x43, 0x48, 0x54,
};

void max2820_write(net80211_device* dev, uint8_t address, uint32_t data) {
	// The low data nibble goes into the top byte and the upper eight bits into the lowest byte.
	// Writing 0x313 to register 4 gives 0x93000431; data bits above 11 are lost.
	uint32_t word = (MAX2820_WORD + (data & 0xf)) << 24 | uint32_t(address) << 8 | ((data >> 4) & 0xff);
	rtl818x_rf_serial_write(rtl818x_of(dev), word, MAX2820_WAIT_US);
}

// Needs n from 1 to 14, as both lookups use n - 1 unchecked; config filters out zero first.
static void max2820_tune(net80211_device* dev, unsigned n) {
	rtl818x_write_phy(dev, 3, rtl818x_of(dev)->txpower[n - 1] & 0xff);
	rtl818x_rf_antenna(dev, n, MAX2820_ANTENNA, MAX2820_ANTENNA_ALT);
	// Values rise by 5 per channel up to 13 and by 12 for channel 14, matching the 5 MHz and 12
	// MHz channel spacing.
	max2820_write(dev, 3, max2820_chan[n - 1]);
}

static void max2820_config(net80211_device* dev, const net80211_channel* channel) {
	if (unsigned n = rtl818x_channel_nr(channel))
		max2820_tune(dev, n);
}

static void max2820_stop(net80211_device* dev) {
	rtl818x_write_phy(dev, 3, 8);
	max2820_write(dev, 1, 0);
}

static int max2820_init(net80211_device* dev) {
	constexpr uint8_t CONFIG2_ANTENNA_DIVERSITY = 1u << 6;
	max2820_write(dev, 0, 7);
	max2820_write(dev, 1, 0x1e);
	max2820_write(dev, 2, 1);
	max2820_tune(dev, 1);
	max2820_write(dev, 4, 0x313);
	max2820_write(dev, 5, 0x0f);
	rtl818x_write_phy(dev, 0, 0x88);
	rtl818x_write_phy(dev, 3, 8);
	rtl818x_write_phy(dev, 4, 0xf8);
	rtl818x_write_phy(dev, 5, 0x90);
	rtl818x_write_phy(dev, 6, 0x1a);
	rtl818x_write_phy(dev, 7, 0x64);
	rtl818x_rf_antenna(dev, 1, MAX2820_ANTENNA, MAX2820_ANTENNA_ALT);
	rtl818x_write_phy(dev, 0x11, 0x88);
	bool diversity = rtl818x_of(dev)->iobase.read8(RTL818X_CONFIG2) & CONFIG2_ANTENNA_DIVERSITY;
	rtl818x_write_phy(dev, 0x12, diversity ? 0xc7 : 0x47);
	rtl818x_write_phy(dev, 0x13, 0x9b);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0x9f);
	// Tuning again is needed because PHY register 3, which holds the channel power, was
	// overwritten with 8 above.
	max2820_tune(dev, 1);
	return 0;
}

RTL818X_RF_CHIP(RTL818X_RF_ORDER_MAX2820)
max2820_rf_chip = {
	.name = "Maxim max2820",
	.id = 4,
	.init = max2820_init,
	.stop = max2820_stop,
	.config = max2820_config,
	.conf_slot = nullptr,
};

} // namespace tarn
