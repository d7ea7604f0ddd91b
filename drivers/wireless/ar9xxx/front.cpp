// The AR9xxx PCI front end: probe and remove, register and bus access, chip
// identification and the small helpers every layer of the driver shares.
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/wireless/ar9xxx/hw.h"
#include "drivers/wireless/ar9xxx/driver.h"
#include "libc/stdio.h"
#include "net/netdevice.h"
#include "net/wlan/net80211.h"

namespace tarn {

// Brings an AR9xxx card up from PCI probe to a registered device and supplies the low-level
// functions the rest of the driver calls. Probe prepares config space, maps the register window,
// allocates the 802.11 device with its private area and hands both to ar5416_init_device together
// with the bus operations. Register access goes from the hardware record through its private area
// to that window, so the window must be set before the first read. Remove undoes this in reverse.
// The helpers between cover chip identification, polling, array writes, airtime and channel
// arithmetic.
constexpr uint16_t PCI_VENDOR_ATHEROS = 0x168c;
constexpr uint32_t PCI_CACHE_LINE_SIZE = 0x0C, PCI_SUBSYSTEM_ID = 0x2E, PCI_RETRY_TIMEOUT_DWORD = 0x40;
constexpr uint32_t PCI_RETRY_TIMEOUT_MASK = 0xFF00;
// The PCI cache line register counts 32-bit words, so 16 stands for 64 bytes.
constexpr uint8_t AR9K_LATENCY = 0xA8, AR9K_DEFAULT_CACHE_LINE = 16;

// Serves both PCI matching and ar5416_hw_identify, which refuses a device ID not listed here.
static const pci_device_id ar5416_pci_ids[] = {
	{.name = "ar5416", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0023, .driver_data = 0},
	{.name = "ar5416", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0024, .driver_data = 0},
	{.name = "ar9160", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0027, .driver_data = 0},
	{.name = "ar9280", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0029, .driver_data = 0},
	{.name = "ar9280", .vendor = PCI_VENDOR_ATHEROS, .device = 0x002a, .driver_data = 0},
	{.name = "ar9285", .vendor = PCI_VENDOR_ATHEROS, .device = 0x002b, .driver_data = 0},
	{.name = "ar2427", .vendor = PCI_VENDOR_ATHEROS, .device = 0x002c, .driver_data = 0},
	{.name = "ar9287", .vendor = PCI_VENDOR_ATHEROS, .device = 0x002d, .driver_data = 0},
	{.name = "ar9287", .vendor = PCI_VENDOR_ATHEROS, .device = 0x002e, .driver_data = 0},
	{.name = "ar9300", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0030, .driver_data = 0},
	{.name = "ar9485", .vendor = PCI_VENDOR_ATHEROS, .device = 0x0032, .driver_data = 0},
};

// ---- register access --------------------------------------------------------------------------

uint32_t ar5416_reg_read(ar5416_hw* hw, uint32_t offset) { return hw->common.priv->regs.read32(offset); }

// The value comes before the offset, as the write slot of ar5416_reg_ops demands; REG_WRITE takes
// them the other way round.
void ar5416_reg_write(ar5416_hw* hw, uint32_t value, uint32_t offset) { hw->common.priv->regs.write32(offset, value); }

// Clearing comes before setting, so a bit in both masks ends up set. The result is the value
// written, not one read back.
uint32_t ar5416_reg_rmw(ar5416_hw* hw, uint32_t offset, uint32_t set, uint32_t clear) {
	uint32_t v = (ar5416_reg_read(hw, offset) & ~clear) | set;
	ar5416_reg_write(hw, v, offset);
	return v;
}

const ar5416_reg_ops ar5416_register_ops = {
	.read = ar5416_reg_read,
	.unused = nullptr,
	.write = ar5416_reg_write,
	.begin_batch = nullptr,
	.flush_batch = nullptr,
	.rmw = ar5416_reg_rmw,
};

// ---- bus operations ---------------------------------------------------------------------------

static void ar5416_pci_cache_line(ar5416_shared* common, uint32_t* words) {
	uint8_t v = 0;
	// A register that still reads 0 is reported as 8 words, or 32 bytes, so callers never see a
	// zero line size.
	pci_read_config_byte(common->priv->pci, PCI_CACHE_LINE_SIZE, &v);
	*words = v ? v : 8;
}

// Reading a word's address starts the access, and the result arrives in a status register whose
// place depends on the chip. Word 256 is started at 0x2000 + 4 * 256 = 0x2400. On a timeout the
// caller's data is left unchanged.
static bool ar5416_pci_eeprom_word(ar5416_shared* common, uint32_t offset, uint16_t* data) {
	ar5416_hw* hw = common->ah;
	uint32_t status = hw->macversion == AR_SREV_9340 ? AR_EEPROM_STATUS_DATA_AR9340
			  : ar5416_is_ar9300(hw)         ? AR_EEPROM_STATUS_DATA_AR9300
							 : AR_EEPROM_STATUS_DATA;
	(void)REG_READ(hw, AR_EEPROM_BASE + 4 * offset); // starts the access
	if (!ar5416_hw_wait(hw, status, AR_EEPROM_STATUS_BUSY, 0, AR_EEPROM_TIMEOUT_US))
		return false;
	*data = uint16_t(REG_READ(hw, status) & AR_EEPROM_STATUS_VAL);
	return true;
}

static void ar5416_pci_sync_enable(ar5416_shared* common) {
	ar5416_hw* hw = common->ah;
	pci_device* pci = common->priv->pci;
	uint8_t v = 0;
	// The offset comes from the capability record, which must be filled before this is called. Bit
	// 7 of the PCI Express link control register is extended synch.
	pci_read_config_byte(pci, hw->caps.pcie_lcr_offset, &v);
	pci_write_config_byte(pci, hw->caps.pcie_lcr_offset, uint8_t(v | 0x80));
}

const ar5416_bus_ops ar5416_pci_bus_ops = {
	.type = AR5416_BUS_PCI,
	.read_cachesize = ar5416_pci_cache_line,
	.eeprom_read = ar5416_pci_eeprom_word,
	.unused = nullptr,
	.sync_enable = ar5416_pci_sync_enable,
};

// ---- identification -------------------------------------------------------------------------

constexpr uint32_t AR_SREV_ID = 0xFF, AR_SREV_VERSION2 = 0xFFFC0000, AR_SREV_REVISION2 = 0xF00,
		   AR_SREV_TYPE2_HOST_MODE = 0x2000, AR_SREV_VERSION = 0xF0, AR_SREV_REVISION = 0x07;

// Fills in version, revision and bus type from one register. The device ID must be set beforehand,
// and an unlisted one fails before the chip is touched.
int ar5416_hw_identify(ar5416_hw* hw) {
	bool known = false;
	for (const pci_device_id& id : ar5416_pci_ids)
		known |= id.device == hw->devid;
	if (!known)
		return AR9K_EOPNOTSUPP;

	uint32_t v = REG_READ(hw, AR_SREV);
	// A low byte of 0xFF marks the wider format: 0x000801FF gives version 0x80, revision 1, PCI
	// Express. Otherwise the low byte itself holds both, so 0xD1 is version 0x0D, revision 1.
	if ((v & AR_SREV_ID) == AR_SREV_ID) {
		hw->macversion = (v & AR_SREV_VERSION2) >> 12;
		hw->macrev = uint16_t((v & AR_SREV_REVISION2) >> 8);
		hw->is_pciexpress = (v & AR_SREV_TYPE2_HOST_MODE) ? 0 : 1;
	} else {
		hw->macversion = (v & AR_SREV_VERSION) >> 4;
		hw->macrev = uint16_t(v & AR_SREV_REVISION);
		hw->is_pciexpress = hw->macversion == AR_SREV_5418;
	}
	// The version must be known by now, since the AR9340 keeps this register at another address.
	hw->wa_value = REG_READ(hw, hw->macversion == AR_SREV_9340 ? AR_WA_AR9340 : AR_WA) | AR_WA_BITS;
	return 0;
}

struct ar5416_name_row {
	uint32_t version;
	const char* name;
};
static const ar5416_name_row ar5416_mac_names[] = {
	{0x0D, "5416"}, {0x0C, "5418"},  {0x14, "9100"},  {0x40, "9160"},  {0x80, "9280"},
	{0xC0, "9285"}, {0x180, "9287"}, {0x140, "9271"}, {0x1C0, "9300"}, {0x240, "9485"},
};
static const ar5416_name_row ar5416_rf_names[] = {
	{0x00, "5133"}, {0xC0, "5133"}, {0xE0, "5122"}, {0xD0, "2133"}, {0xF0, "2122"},
};

template <size_t N> static const char* ar5416_lookup_name(const ar5416_name_row (&rows)[N], uint32_t v) {
	for (const ar5416_name_row& r : rows)
		if (r.version == v)
			return r.name;
	return "????";
}

// From the AR9280 on, the name has no separate radio part. For older chips the radio is looked up
// by bits 4-7 of analog_rev, so that must have been read first. A zero size leaves the buffer
// untouched.
void ar5416_hw_name(ar5416_hw* hw, char* buf, size_t size) {
	if (!size)
		return;
	const char* mac = ar5416_lookup_name(ar5416_mac_names, hw->macversion);
	if (ar5416_is_ar9280_or_later(hw)) {
		snprintf(buf, size, "Atheros AR%s Rev:%x", mac, hw->macrev);
		return;
	}
	const char* rf = ar5416_lookup_name(ar5416_rf_names, hw->analog_rev & 0xF0u);
	snprintf(buf, size, "Atheros AR%s MAC/BB Rev:%x AR%s RF Rev:%x", mac, hw->macrev, rf, hw->phyrev);
}

// ---- shared helpers ------------------------------------------------------------------------

constexpr uint32_t AR5416_POLL_US = 10;

// Polls every 10 µs, reading before each pause, so a condition already met costs no delay. A
// timeout of 100000 allows 10000 reads; one below 10 allows none and returns false.
bool ar5416_hw_wait(ar5416_hw* hw, uint32_t offset, uint32_t mask, uint32_t value, uint32_t timeout_us) {
	for (uint32_t i = 0; i < timeout_us / AR5416_POLL_US; i++) {
		if ((REG_READ(hw, offset) & mask) == value)
			return true;
		udelay(AR5416_POLL_US);
	}
	return false;
}

// Writes one column of an array to the registers named in column 0. An absent array or a column
// out of range is skipped silently. The caller keeps the counter, so the pauses are spaced
// correctly across several arrays.
void ar5416_hw_write_array(ar5416_hw* hw, const ar5416_array* array, uint32_t column, uint32_t* counter) {
	if (!array->values || column >= array->columns)
		return;
	if (hw->reg_ops.begin_batch)
		hw->reg_ops.begin_batch(hw);
	for (uint32_t r = 0; r < array->rows; r++) {
		REG_WRITE(hw, ar5416_array_value(*array, r, 0), ar5416_array_value(*array, r, column));
		// The chip needs a breath every 64 writes, counted over all arrays of a reset.
		if ((++*counter & 0x3F) == 0)
			udelay(1);
	}
	if (hw->reg_ops.flush_batch)
		hw->reg_ops.flush_batch(hw);
}

// Reverses the lowest n bits and drops those above: 0b0011 with n = 4 gives 0b1100. Counts beyond
// 32 are treated as 32.
uint32_t ar5416_bit_reverse(uint32_t value, uint32_t n) {
	uint32_t r = 0;
	for (uint32_t i = 0; i < n && i < 32; i++, value >>= 1)
		r = (r << 1) | (value & 1);
	return r;
}

constexpr uint32_t CCK_PREAMBLE_SHORT_US = 106, CCK_PREAMBLE_LONG_US = 202;

// Returns microseconds, or 0 for a zero rate or an unknown PHY. For CCK, 1000 bytes at 11000
// kbit/s with the long preamble take 202 + 727 = 929.
uint16_t ar5416_hw_frame_airtime(ar5416_hw* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len, uint16_t rateix,
				 bool short_preamble) {
	(void)rateix;
	if (kbps == 0)
		return 0;
	if (phy == AR5416_PHY_CCK)
		return uint16_t((short_preamble ? CCK_PREAMBLE_SHORT_US : CCK_PREAMBLE_LONG_US) +
				frame_len * 8 * 1000 / kbps);
	if (phy != AR5416_PHY_OFDM)
		return 0;
	// OFDM adds 16 service and 6 tail bits, then rounds up to whole symbols. At 54000 kbit/s a 4
	// µs symbol carries 216 bits, so 1000 bytes are 8022 bits, 38 symbols and 4 * 38 + 36 = 188
	// µs.
	uint32_t bits = 8 * frame_len + 22;
	uint32_t flags = hw->curchan ? hw->curchan->channel_flags : 0;
	uint32_t bps, t;
	// Half and quarter width stretch symbol and overhead by two and four. A rate too low for one
	// bit per symbol gives 0 instead of a division by zero.
	if (flags & CHANNEL_QUARTER) {
		bps = kbps * 16 / 1000;
		t = bps ? 16 * ((bits + bps - 1) / bps + 9) : 0;
	} else if (flags & CHANNEL_HALF) {
		bps = kbps / 125;
		t = bps ? 8 * ((bits + bps - 1) / bps) + 72 : 0;
	} else {
		bps = kbps / 250;
		t = bps ? 4 * ((bits + bps - 1) / bps) + 36 : 0;
	}
	return uint16_t(t);
}

// The control channel stays at the channel's own frequency while the synthesizer sits between the
// two halves. For 2437 MHz, HT40 plus gives 2447 with extension 2457, and HT40 minus gives 2427
// with extension 2417.
void ar5416_channel_centres(ar5416_hw* hw, const ar5416_channel* chan, ar5416_centres* c) {
	(void)hw;
	uint16_t f = chan->channel;
	if (chan->chanmode & CHANNEL_HT40PLUS) {
		c->synth_center = uint16_t(f + 10);
		c->ctl_center = uint16_t(c->synth_center - 10);
		c->ext_center = uint16_t(c->synth_center + 10);
	} else if (chan->chanmode & CHANNEL_HT40MINUS) {
		c->synth_center = uint16_t(f - 10);
		c->ctl_center = uint16_t(c->synth_center + 10);
		c->ext_center = uint16_t(c->synth_center - 10);
	} else {
		c->synth_center = c->ctl_center = c->ext_center = f;
	}
}

uint16_t ar5416_hw_get_ctl(ar5416_hw* hw, const ar5416_channel* chan) {
	bool is2g = chan->channel_flags & CHANNEL_2GHZ;
	uint16_t ctl = ar5416_band_ctl_code(&hw->common.regulatory, is2g ? 0 : 1);
	if (!is2g)
		return ctl;
	if (chan->chanmode == CHANNEL_B)
		return uint16_t(ctl | 1);
	uint32_t m = chan->chanmode;
	// The mode is compared as a whole, so a 2 GHz mode with any further flag set falls through to
	// the plain code.
	if (m == CHANNEL_G || m == (CHANNEL_2GHZ | CHANNEL_HT20) || m == (CHANNEL_2GHZ | CHANNEL_HT40PLUS) ||
	    m == (CHANNEL_2GHZ | CHANNEL_HT40MINUS))
		return uint16_t(ctl | 2);
	return ctl;
}

// Scales a coefficient to a mantissa with its top bit at position 14, rounded to nearest, plus an
// exponent. For 0x180020 the top bit is 20, so adding 0x20 and shifting right by 6 gives 0x6001
// with exponent 2. Zero gives mantissa 0 and exponent 22.
void ar5416_hw_coef_split(ar5416_hw* hw, uint32_t coef, uint32_t* mantissa, uint32_t* exponent) {
	(void)hw;
	uint32_t e = 0;
	for (uint32_t b = 31; b > 0; b--)
		if (coef & (1u << b)) {
			e = b;
			break;
		}
	// For small coefficients the shifts turn into left shifts; keep them defined.
	int64_t round = e >= 15 ? int64_t(1) << (e - 15) : 0;
	int64_t sum = int64_t(coef) + round;
	*mantissa = uint32_t(e >= 14 ? sum >> (e - 14) : sum << (14 - e));
	*exponent = 22 - e;
}

constexpr uint32_t AR5416_CLOCK_NONE = 22, AR5416_CLOCK_2GHZ = 44, AR5416_CLOCK_5GHZ = 40, AR5416_CLOCK_5GHZ_FAST = 44;

// Depends on the current channel, so it has to run again when that changes. Without a channel the
// lowest clock is assumed.
void ar5416_hw_set_mac_clock(ar5416_hw* hw) {
	if (!hw->curchan)
		hw->common.clockrate = AR5416_CLOCK_NONE;
	else if (hw->curchan->channel_flags & CHANNEL_2GHZ)
		hw->common.clockrate = AR5416_CLOCK_2GHZ;
	else
		hw->common.clockrate =
			(hw->caps.hw_caps & AR_CAP_FASTCLOCK) ? AR5416_CLOCK_5GHZ_FAST : AR5416_CLOCK_5GHZ;
}

// The tick count is widened before the multiplication so that the product does not overflow 32
// bits.
uint64_t ar5416_now_ms() { return uint64_t(currticks()) * 1000 / TICKS_PER_SEC; }

// ---- probe and remove ---------------------------------------------------------------------

static int ar5416_pci_probe(pci_device* pci) {
	adjust_pci_device(pci);
	uint8_t cls = 0;
	pci_read_config_byte(pci, PCI_CACHE_LINE_SIZE, &cls);
	// Only an unset size is replaced; a value the firmware chose is kept.
	if (cls == 0)
		pci_write_config_byte(pci, PCI_CACHE_LINE_SIZE, AR9K_DEFAULT_CACHE_LINE);
	pci_write_config_byte(pci, PCI_LATENCY_TIMER, AR9K_LATENCY);
	// A nonzero retry timeout keeps PCI retries from interfering with the CPU's C3 state.
	uint32_t v = 0;
	// The timeout is the byte at 0x41, which is bits 8-15 of this dword.
	pci_read_config_dword(pci, PCI_RETRY_TIMEOUT_DWORD, &v);
	if (v & PCI_RETRY_TIMEOUT_MASK)
		pci_write_config_dword(pci, PCI_RETRY_TIMEOUT_DWORD, v & ~PCI_RETRY_TIMEOUT_MASK);
	// Both mapping checks come before the allocation, so these exits have nothing to undo.
	if (!pci->membase)
		return AR9K_EIO;
	io_window regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!regs)
		return AR9K_EIO;

	net80211_device* dev = net80211_alloc(sizeof(ar5416_priv));
	if (!dev)
		return AR9K_ENOMEM;
	pci_set_drvdata(pci, dev);
	dev->netdev->dev = &pci->dev;
	auto* sc = net80211_priv<ar5416_priv>(dev);
	sc->flags = AR5416_SC_INVALID;
	sc->dev = dev;
	sc->pci = pci;
	// Register accessors read through this window, so it has to be in place before
	// ar5416_init_device.
	sc->regs = regs;
	sc->irq = pci->irq;

	uint16_t subsys = 0;
	pci_read_config_word(pci, PCI_SUBSYSTEM_ID, &subsys);
	int rc = ar5416_init_device(pci->device, sc, subsys, &ar5416_pci_bus_ops);
	// Unlinks the device from PCI before freeing it, so no pointer to the freed memory stays
	// behind.
	if (rc != 0) {
		pci_set_drvdata(pci, nullptr);
		dev->netdev->dev = nullptr;
		net80211_free(dev);
		return rc;
	}
	char name[64];
	ar5416_hw_name(sc->hw, name, sizeof(name));
	return 0;
}

static void ar5416_pci_remove(pci_device* pci) {
	auto* dev = pci_priv<net80211_device>(pci);
	auto* sc = net80211_priv<ar5416_priv>(dev);
	// Set before the teardown so that code running during it can see the card is going away. The
	// record may be null.
	if (sc->hw)
		sc->hw->ah_flags |= AR5416_HW_FLAG_REMOVING;
	ar5416_device_teardown(sc);
	pci_set_drvdata(pci, nullptr);
	dev->netdev->dev = nullptr;
	// Comes last, because the private area used by the teardown lives inside this device.
	net80211_free(dev);
}

PCI_DRIVER(PCI_ORDER_AR9XXX)
ar5416_pci_driver = {
	.ids = ar5416_pci_ids,
	.id_count = TARN_ARRAY_SIZE(ar5416_pci_ids),
	.probe = ar5416_pci_probe,
	.remove = ar5416_pci_remove,
};

} // namespace tarn
