// The Philips SA2400 radio of some RTL8180 cards: 24-bit registers in a serial word.
#include "core/timer.h"
#include "drivers/wireless/rtl818x/rtl818x.h"

namespace tarn {

// Packs each SA2400 register write into one 32-bit word for the shared serial writer, and sets
// baseband registers through rtl818x_write_phy. The driver finds this back-end by the id in the
// chip table at the end. It then calls init late in open, config on a channel change and stop at
// close. Settings that vary by card come from the EEPROM values held in rtl818x_priv.
constexpr uint32_t SA2400_WORD = 0xb0000000;
constexpr unsigned SA2400_WAIT_US = 3000;
constexpr uint8_t SA2400_ANTENNA = 0x91, SA2400_ANTENNA_ALT = 0xd1;
constexpr uint16_t SA2400_RFPARAM_FAST = 1u << 0;

// RF register 0 by channel 1-14.
static const uint32_t sa2400_chan[RTL818X_NR_CHANNELS] = {
	0x0096c,  0x80970, 0x100974, 0x180978, 0x00980,  0x80984, 0x100988,
	0x18098c, 0x00994, 0x80998,  0x10099c, 0x1809a0, 0x009a8, 0x009b4,
};

void sa2400_write(net80211_device* dev, uint8_t address, uint32_t data) {
	// The mask keeps data out of the address bits, and an address must stay below 16 to leave the
	// 0xb prefix intact. Register 4 with 0x19340 becomes 0xb4019340.
	uint32_t word = SA2400_WORD | uint32_t(address) << 24 | (data & 0xffffff);
	rtl818x_rf_serial_write(rtl818x_of(dev), word, SA2400_WAIT_US);
}

static void sa2400_antenna(net80211_device* dev, unsigned n) {
	rtl818x_rf_antenna(dev, n, SA2400_ANTENNA, SA2400_ANTENNA_ALT);
}

static void sa2400_config(net80211_device* dev, const net80211_channel* channel) {
	unsigned n = rtl818x_channel_nr(channel);
	// Zero means a null channel or one outside 1-14. Leaving here keeps n - 1 a valid index below.
	if (!n)
		return;
	sa2400_write(dev, 7, rtl818x_of(dev)->txpower[n - 1] & 0xff);
	sa2400_antenna(dev, n);
	sa2400_write(dev, 0, sa2400_chan[n - 1]);
	sa2400_write(dev, 1, 0xbb50);
	sa2400_write(dev, 2, 0x80);
	sa2400_write(dev, 3, 0);
}

static void sa2400_stop(net80211_device* dev) { sa2400_write(dev, 4, 0); }

static int sa2400_init(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	constexpr uint8_t CONFIG2_ANTENNA_DIVERSITY = 1u << 6;
	constexpr uint32_t TX_CONF_LOOPBACK = 3u << 17;
	bool fast = priv->rfparam_ee & SA2400_RFPARAM_FAST;
	// Bits 31 and 19-0 come from the EEPROM, and bits 30-20 are replaced. In the slow case
	// 0x12345678 becomes 0x30845678.
	uint32_t ana = (priv->anaparam & 0x800fffff) | (fast ? 0x02800000u : 0x30800000u);
	uint32_t x = fast ? 0 : 0x80;
	rtl818x_set_anaparam(priv, ana);
	sa2400_write(dev, 0, 0x96c);
	sa2400_write(dev, 1, 0xbb50);
	sa2400_write(dev, 2, 0x80);
	sa2400_write(dev, 3, 0);
	sa2400_write(dev, 4, x | 0x19340);
	sa2400_write(dev, 5, 0xf9dfb);
	sa2400_write(dev, 4, x | 0x19348);
	if (!fast)
		sa2400_write(dev, 4, 0x1938c);
	sa2400_write(dev, 4, x | 0x19340);
	sa2400_write(dev, 0, 0x96c);
	sa2400_write(dev, 1, 0xbb50);
	sa2400_write(dev, 2, 0x80);
	sa2400_write(dev, 3, 0);
	sa2400_write(dev, 4, x | 0x19344);
	sa2400_write(dev, 6, 0x8013ff);
	sa2400_write(dev, 8, 0);
	if (fast) {
		rtl818x_set_anaparam(priv, ana | 0x08000000);
		uint32_t saved = priv->iobase.read32(RTL818X_TX_CONF);
		// The two added bits stay set for just the two register 4 writes. The saved value and the
		// plain ana are then put back, in reverse order.
		priv->iobase.write32(RTL818X_TX_CONF, saved | TX_CONF_LOOPBACK);
		sa2400_write(dev, 4, 0x19341);
		sa2400_write(dev, 4, 0x19345);
		priv->iobase.write32(RTL818X_TX_CONF, saved);
		rtl818x_set_anaparam(priv, ana);
	}
	sa2400_write(dev, 4, x | 0x19341);
	rtl818x_write_phy(dev, 0, 0x98);
	rtl818x_write_phy(dev, 3, 0x38);
	rtl818x_write_phy(dev, 4, 0xe0);
	rtl818x_write_phy(dev, 5, 0x90);
	rtl818x_write_phy(dev, 6, 0x1a);
	rtl818x_write_phy(dev, 7, 0x64);
	// Channel 1 stands in until sa2400_config writes the value for the real channel.
	sa2400_antenna(dev, 1);
	rtl818x_write_phy(dev, 0x11, 0x80);
	bool diversity = priv->iobase.read8(RTL818X_CONFIG2) & CONFIG2_ANTENNA_DIVERSITY;
	rtl818x_write_phy(dev, 0x12, diversity ? 0xc7 : 0x47);
	rtl818x_write_phy(dev, 0x13, priv->csthreshold | 0x90u);
	rtl818x_write_phy(dev, 0x19, 0);
	rtl818x_write_phy(dev, 0x1a, 0xa0);
	return 0;
}

// The null conf_slot is allowed because rtl818x_config tests it before calling.
RTL818X_RF_CHIP(RTL818X_RF_ORDER_SA2400)
sa2400_rf_chip = {
	.name = "Philips SA2400",
	.id = 3,
	.init = sa2400_init,
	.stop = sa2400_stop,
	.config = sa2400_config,
	.conf_slot = nullptr,
};

} // namespace tarn
