// Realtek RTL8180 (802.11b) and RTL8185 (802.11b/g): port registers, a three-wire
// EEPROM on the 0x50 lines, eight descriptors each way, polled. Radio work is left to
// the RF back-end the EEPROM names.
#include "drivers/wireless/rtl818x/rtl818x.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/nvs.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/bus/threewire.h"
#include "libc/string.h"
#include "net/ethernet.h"

namespace tarn {

// Probe identifies the chip, reads the radio type, calibration and address from the EEPROM, and
// registers the operations table with the 802.11 layer. Open then builds both descriptor rings,
// resets and programs the chip, runs the radio's init and turns the receiver and transmitter on
// last; close takes this down again. Frames pass through transmit and poll, which trade each
// descriptor with the chip through its OWN bit and track their place with tx_prod, tx_cons and
// rx_idx. Config picks the rate indexes that transmit uses. All this state lives in rtl818x_priv.
TARN_TABLE_DEFINE(rtl818x_rf_chips);

// Rates are in units of 100 kbit/s. The position in this table is also the rate code in transmit
// and receive descriptors, so the order is fixed by the chip: code 3 is 110, or 11 Mbit/s.
const uint16_t rtl818x_rates[RTL818X_NR_RATES] = {10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540};
constexpr unsigned RTL8180_NR_RATES = 4; // the 802.11b rates

// ---- EEPROM layout (16-bit words) --------------------------------------------------------------

constexpr unsigned RTL818X_EE_RF_CHIP = 0x06;
constexpr unsigned RTL818X_EE_MAC = 0x07;
constexpr unsigned RTL818X_EE_ANAPARAM = 0x0d;
constexpr unsigned RTL818X_EE_TXPOWER_CCK = 0x10;
constexpr unsigned RTL818X_EE_CSTHRESHOLD = 0x17;
constexpr unsigned RTL818X_EE_RFPARAM = 0x19;
constexpr unsigned RTL818X_EE_TXPOWER_OFDM = 0x20;
// The address length must match the size, since 6 bits reach 64 words and 8 bits reach 256.
constexpr unsigned RTL818X_EE_SMALL_WORDS = 64, RTL818X_EE_SMALL_ADDR_BITS = 6;
constexpr unsigned RTL818X_EE_LARGE_WORDS = 256, RTL818X_EE_LARGE_ADDR_BITS = 8;

constexpr uint32_t RTL818X_VERSION_8180 = 0x04000000, RTL818X_VERSION_8180B = 0x06000000;
constexpr uint32_t RTL818X_VERSION_8185 = 0x08000000, RTL818X_VERSION_8185B = 0x0a000000;

constexpr uint32_t RTL8185_RX_CONF = 0xf014070a;
constexpr uint32_t RTL8180_RX_CONF = 0x9014070a;
constexpr unsigned RTL8180_RX_CONF_RFPARAM_SHIFT = 27;
constexpr uint32_t RTL8180_RX_CONF_RFPARAM_MASK = 0x60000000;
constexpr uint32_t RTL818X_TX_CONF_SET = 0x00c80000;
constexpr uint32_t RTL818X_TX_CONF_CLEAR = 1u << 24;
constexpr uint32_t RTL8185_TX_CONF_CLEAR = 1u << 29;
constexpr uint32_t RTL8180_TX_CONF_CLEAR = 1u << 30;
constexpr uint16_t RTL818X_IMR_ALL = 0xffff;
constexpr uint16_t RTL818X_REG_F4_GNT = 0xc010;
constexpr uint16_t RTL8185_REG_2C_VALUE = 0x01f3;
constexpr uint8_t RTL818X_PHY_WRITE = 0x80;
constexpr unsigned RTL818X_PHY_TRIES = 10;

// ---- small helpers --------------------------------------------------------------------------------

void rtl818x_config_write(rtl818x_priv* priv, bool enable) {
	// Configuration registers accept writes only between an enabling and a disabling call. The
	// calls do not nest: each writes the whole mode, so a helper that disables on its way out also
	// ends its caller's bracket.
	priv->iobase.write8(RTL818X_EEPROM_CMD, enable ? RTL818X_EEPROM_CMD_CONFIG : RTL818X_EEPROM_CMD_NORMAL);
}

void rtl818x_set_anaparam(rtl818x_priv* priv, uint32_t value) {
	io_window& io = priv->iobase;
	rtl818x_config_write(priv, true);
	// The analogue parameters sit behind two locks, config mode and this CONFIG3 bit. CONFIG3
	// itself needs config mode, so the locks open in this order and close in reverse.
	io.write8(RTL818X_CONFIG3, io.read8(RTL818X_CONFIG3) | RTL818X_CONFIG3_ANAPARAM_WRITE);
	io.write32(RTL818X_ANAPARAM, value);
	io.write8(RTL818X_CONFIG3, io.read8(RTL818X_CONFIG3) & ~RTL818X_CONFIG3_ANAPARAM_WRITE);
	rtl818x_config_write(priv, false);
}

void rtl818x_write_phy(net80211_device* dev, uint8_t address, uint32_t value) {
	io_window& io = rtl818x_of(dev)->iobase;
	// The address takes the low seven bits, bit 7 is the write flag and the data starts at bit 8.
	// Address 0x10 with value 0x91 gives 0x9110, sent first as 0x9190 with the flag set.
	uint32_t word = (value << 8) | address;
	io.write32(RTL818X_PHY, word | RTL818X_PHY_WRITE);
	// The chip gives no completion flag: the write has landed once it reads back.
	for (unsigned i = 0; i < RTL818X_PHY_TRIES; i++) {
		// Dropping the write flag turns the same word into a read request. Only the low byte of
		// the value is compared, and after ten misses the function returns without telling the
		// caller.
		io.write32(RTL818X_PHY, word & ~uint32_t(RTL818X_PHY_WRITE));
		if (io.read8(RTL818X_PHY_READBACK) == (value & 0xff))
			break;
	}
}

void rtl818x_rf_serial_write(rtl818x_priv* priv, uint32_t word, unsigned wait_us) {
	// The low half goes out first and the high half second: 0xb4019340 is written as 0x9340 and
	// then 0xb401. Nothing is polled afterwards, so the caller's wait must be long enough for the
	// radio to take the word.
	priv->iobase.write16(RTL818X_RFPINS_OUT, static_cast<uint16_t>(word));
	priv->iobase.write16(RTL818X_RFPINS_ENABLE, static_cast<uint16_t>(word >> 16));
	udelay(wait_us);
}

void rtl818x_rf_antenna(net80211_device* dev, unsigned n, uint8_t base, uint8_t base_alt) {
	constexpr uint16_t RFPARAM_ANTENNA = 1u << 1;
	constexpr uint8_t CHANNEL_14 = 0x0c;
	// The EEPROM's bit 1 picks the alternative base. An RTL8185 never loads rfparam_ee, which
	// stays zero from probe, so it gets the plain base. Channel 14 adds two bits, turning 0x91
	// into 0x9d.
	uint8_t value = (rtl818x_of(dev)->rfparam_ee & RFPARAM_ANTENNA) ? base_alt : base;
	if (n == 14)
		value |= CHANNEL_14;
	rtl818x_write_phy(dev, 0x10, value);
}

// Folds a null channel and a number outside 1-14 into 0, so callers need one test before indexing
// a table with n - 1.
unsigned rtl818x_channel_nr(const net80211_channel* channel) {
	unsigned n = channel ? channel->channel_nr : 0;
	return n >= 1 && n <= RTL818X_NR_CHANNELS ? n : 0;
}

// ---- the EEPROM lines --------------------------------------------------------------------------

// By basher line: clock, data to the EEPROM, data from it, chip select.
static const uint8_t rtl818x_ee_lines[] = {RTL818X_EEPROM_CK, RTL818X_EEPROM_DI, RTL818X_EEPROM_DO, RTL818X_EEPROM_CS};
// The line table is indexed by the bit-basher's own line numbers, so a renumbering there must stop
// the build rather than swap the wires.
static_assert(SPI_BIT_SCLK == 0 && SPI_BIT_MOSI == 1 && SPI_BIT_MISO == 2 && SPI_BIT_SS(0) == 3);

static rtl818x_priv* rtl818x_of_basher(bit_basher* basher) { return container_of(basher, rtl818x_priv, spibit.basher); }

static void rtl818x_spi_write_bit(bit_basher* basher, unsigned int line, unsigned long data) {
	if (line >= TARN_ARRAY_SIZE(rtl818x_ee_lines))
		return;
	io_window& io = rtl818x_of_basher(basher)->iobase;
	uint8_t mask = rtl818x_ee_lines[line];
	uint8_t reg = io.read8(RTL818X_EEPROM_CMD);
	// The other bits are kept because this register also holds the EEPROM mode and the remaining
	// lines. Data is masked and not shifted, so a high level must arrive with the line's own bit
	// set, as all ones does.
	io.write8(RTL818X_EEPROM_CMD, static_cast<uint8_t>((reg & ~mask) | (data & mask)));
}

static int rtl818x_spi_read_bit(bit_basher* basher, unsigned int line) {
	if (line >= TARN_ARRAY_SIZE(rtl818x_ee_lines))
		return 0;
	// The result is the line's bit in place, so a high level reads as nonzero and not necessarily
	// as 1.
	return rtl818x_of_basher(basher)->iobase.read8(RTL818X_EEPROM_CMD) & rtl818x_ee_lines[line];
}

static const bit_basher_operations rtl818x_basher_ops = {
	.open = nullptr,
	.close = nullptr,
	.write = rtl818x_spi_write_bit,
	.read = rtl818x_spi_read_bit,
};

static void rtl818x_init_eeprom(rtl818x_priv* priv) {
	priv->spibit.bus.mode = SPI_MODE_SSPOL;
	priv->spibit.endianness = SPI_BIT_BIG_ENDIAN;
	priv->spibit.basher.op = &rtl818x_basher_ops;
	init_spi_bit_basher(&priv->spibit);
	// The chip reports which EEPROM size is fitted. Both the size and the address length below
	// follow this flag, because a wrong number of address bits would put every later bit of the
	// command out of step.
	bool large = priv->iobase.read32(RTL818X_RX_CONF) & RTL818X_RX_CONF_9356SEL;
	priv->eeprom.nvs = {
		.word_len_log2 = 1,
		.size = large ? RTL818X_EE_LARGE_WORDS : RTL818X_EE_SMALL_WORDS,
		.block_size = 1,
		.read = threewire_read,
		.write = threewire_write,
	};
	priv->eeprom.bus = &priv->spibit.bus;
	priv->eeprom.slave = 0;
	priv->eeprom.command_len = THREEWIRE_CMD_LEN;
	priv->eeprom.address_len = large ? RTL818X_EE_LARGE_ADDR_BITS : RTL818X_EE_SMALL_ADDR_BITS;
}

static int rtl818x_ee_word(rtl818x_priv* priv, unsigned word, uint16_t* value) {
	uint8_t b[2];
	// The offset counts 16-bit words while the length counts bytes. The low byte comes first, so
	// bytes 0x34, 0x12 make 0x1234. The value means something only when 0 is returned, so callers
	// test that first.
	int rc = nvs_read(&priv->eeprom.nvs, word, b, sizeof(b));
	*value = static_cast<uint16_t>(b[0] | b[1] << 8);
	return rc;
}

// Two channels a word: the low byte the odd channel, the high byte the even one.
static int rtl818x_read_txpower(rtl818x_priv* priv, unsigned first_word, unsigned shift) {
	// Seven words cover the fourteen channels; the first word fills entries 0 and 1, for channels
	// 1 and 2.
	for (unsigned k = 0; k < RTL818X_NR_CHANNELS / 2; k++) {
		uint16_t w;
		int rc = rtl818x_ee_word(priv, first_word + k, &w);
		if (rc != 0)
			return rc;
		// Values are ORed in so that two passes can share an entry: CCK power in the low byte and,
		// on the RTL8185, OFDM power in the high byte. A CCK level of 0x12 and an OFDM level of
		// 0x0b end as 0x0b12. The array must be zero before the first pass.
		priv->txpower[2 * k] |= static_cast<uint16_t>((w & 0xff) << shift);
		priv->txpower[2 * k + 1] |= static_cast<uint16_t>((w >> 8) << shift);
	}
	return 0;
}

// Expects the EEPROM command register to be in program mode already, which probe arranges. The
// first failing read ends the work and its error fails the probe.
static int rtl818x_read_eeprom(net80211_device* dev, net80211_hw_info* hw) {
	rtl818x_priv* priv = rtl818x_of(dev);
	uint16_t w;
	int rc = rtl818x_ee_word(priv, RTL818X_EE_RF_CHIP, &w);
	if (rc != 0)
		return rc;
	priv->rf = nullptr;
	// Only the low byte of the word names the radio, so 0x0103 selects the back-end with id 3.
	// With no match the card cannot be driven, and priv->rf is never left null after success.
	for (auto& rf : TARN_TABLE(rtl818x_rf_chips)) {
		if (rf.id == (w & 0xff)) {
			priv->rf = &rf;
			break;
		}
	}
	if (!priv->rf)
		return RTL818X_ENOSYS_RF;
	if ((rc = rtl818x_ee_word(priv, RTL818X_EE_CSTHRESHOLD, &w)) != 0)
		return rc;
	priv->csthreshold = static_cast<uint8_t>(w >> 8);
	// The RTL8185 skips these two reads, so its anaparam and rfparam_ee keep the zeros that probe
	// stored.
	if (!priv->is_8185) {
		uint8_t ana[4];
		if ((rc = nvs_read(&priv->eeprom.nvs, RTL818X_EE_ANAPARAM, ana, sizeof(ana))) != 0)
			return rc;
		// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an
		// int.
		priv->anaparam = ana[0] | ana[1] << 8 | ana[2] << 16 | uint32_t(ana[3]) << 24;
		if ((rc = rtl818x_ee_word(priv, RTL818X_EE_RFPARAM, &priv->rfparam_ee)) != 0)
			return rc;
	}
	if ((rc = nvs_read(&priv->eeprom.nvs, RTL818X_EE_MAC, hw->hwaddr, ETH_ALEN)) != 0)
		return rc;
	memset(priv->txpower, 0, sizeof(priv->txpower));
	if ((rc = rtl818x_read_txpower(priv, RTL818X_EE_TXPOWER_CCK, 0)) != 0)
		return rc;
	if (priv->is_8185)
		rc = rtl818x_read_txpower(priv, RTL818X_EE_TXPOWER_OFDM, 8);
	return rc;
}

// ---- rings ------------------------------------------------------------------------------------------

static uint32_t rtl818x_bus32(const void* p) { return static_cast<uint32_t>(virt_to_bus(p)); }

static void rtl818x_give_rx(rtl818x_priv* priv, unsigned i) {
	rtl818x_rx_desc* d = &priv->rx_ring[i];
	// The address has to reach memory before the OWN bit does, or the chip could fetch the
	// descriptor and write a frame through a stale pointer. Writing the flags also wipes the
	// previous frame's status. The last descriptor carries the end-of-ring mark that sends the
	// chip back to the first.
	d->rx_buf = rtl818x_bus32(priv->rx_buf[i]->data);
	wmb();
	d->flags = RTL818X_DESC_OWN | (i == RTL818X_RX_RING_SIZE - 1 ? RTL818X_RX_DESC_EOR : 0) |
		   static_cast<uint32_t>(RTL818X_RX_BUF_SIZE);
}

static io_buffer* rtl818x_alloc_rx_iob() {
	io_buffer* iob = alloc_iob(RTL818X_RX_BUF_SIZE);
	// The descriptors hold 32-bit addresses; the heap the chip sees lies below 4 GiB.
	if (iob && virt_to_bus(iob->data) + RTL818X_RX_BUF_SIZE > RTL818X_DMA_LIMIT) {
		// A buffer that reaches past the limit is treated as a failed allocation, so callers have
		// only null to handle.
		free_iob(iob);
		iob = nullptr;
	}
	return iob;
}

// Open also calls this after a partial setup, so the ring is released only if it exists and
// pointers are cleared as they go.
static void rtl818x_free_rx(rtl818x_priv* priv) {
	for (unsigned i = 0; i < RTL818X_RX_RING_SIZE; i++) {
		free_iob(priv->rx_buf[i]);
		priv->rx_buf[i] = nullptr;
	}
	if (priv->rx_ring)
		free_memblock(priv->rx_ring, sizeof(rtl818x_rx_desc) * RTL818X_RX_RING_SIZE);
	priv->rx_ring = nullptr;
}

static void rtl818x_free_tx(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	for (unsigned i = 0; i < RTL818X_TX_RING_SIZE; i++) {
		// A frame still queued belongs to the 802.11 layer, so it is handed back as cancelled and
		// not simply freed. The chip must no longer be transmitting by then.
		if (priv->tx_buf[i])
			net80211_tx_complete(dev, priv->tx_buf[i], 0, RTL818X_ECANCELED);
		priv->tx_buf[i] = nullptr;
	}
	if (priv->tx_ring)
		free_memblock(priv->tx_ring, sizeof(rtl818x_tx_desc) * RTL818X_TX_RING_SIZE);
	priv->tx_ring = nullptr;
}

// On failure this returns with whatever was built so far still attached to priv, and the error
// path in open releases it. The chip learns the ring addresses later, from rtl818x_write_rings.
static int rtl818x_init_rings(rtl818x_priv* priv) {
	size_t rx_len = sizeof(rtl818x_rx_desc) * RTL818X_RX_RING_SIZE;
	priv->rx_ring = static_cast<rtl818x_rx_desc*>(dma_alloc(rx_len, RTL818X_RING_ALIGN, RTL818X_DMA_LIMIT));
	if (!priv->rx_ring)
		return RTL818X_ENOMEM;
	memset(priv->rx_ring, 0, rx_len);
	priv->rx_ring_dma = rtl818x_bus32(priv->rx_ring);
	priv->rx_idx = 0;
	for (unsigned i = 0; i < RTL818X_RX_RING_SIZE; i++) {
		priv->rx_buf[i] = rtl818x_alloc_rx_iob();
		if (!priv->rx_buf[i])
			return RTL818X_ENOMEM;
		rtl818x_give_rx(priv, i);
	}
	size_t tx_len = sizeof(rtl818x_tx_desc) * RTL818X_TX_RING_SIZE;
	priv->tx_ring = static_cast<rtl818x_tx_desc*>(dma_alloc(tx_len, RTL818X_RING_ALIGN, RTL818X_DMA_LIMIT));
	if (!priv->tx_ring)
		return RTL818X_ENOMEM;
	// Zeroed flags leave OWN clear, so every transmit slot starts out in the driver's hands.
	memset(priv->tx_ring, 0, tx_len);
	priv->tx_ring_dma = rtl818x_bus32(priv->tx_ring);
	priv->tx_cons = priv->tx_prod = 0;
	for (unsigned i = 0; i < RTL818X_TX_RING_SIZE; i++) {
		// The transmit ring is closed by links, not by an end mark: the modulo makes the last
		// descriptor point to the first.
		unsigned next = (i + 1) % RTL818X_TX_RING_SIZE;
		priv->tx_ring[i].next_tx_desc =
			priv->tx_ring_dma + static_cast<uint32_t>(next * sizeof(rtl818x_tx_desc));
	}
	return 0;
}

// ---- open and close ---------------------------------------------------------------------------------

static int rtl818x_reset(rtl818x_priv* priv) {
	io_window& io = priv->iobase;
	io.write8(RTL818X_CMD, 0);
	io.read8(RTL818X_CMD);
	mdelay(10);
	io.write16(RTL818X_IMR, 0);
	io.read8(RTL818X_CMD);
	io.read8(RTL818X_CMD);
	io.write8(RTL818X_CMD, RTL818X_CMD_RESET);
	io.read8(RTL818X_CMD);
	mdelay(200);
	// The chip clears this bit itself when the reset is done. If it is still set after the fixed
	// wait, open fails and releases the rings.
	if (io.read8(RTL818X_CMD) & RTL818X_CMD_RESET)
		return RTL818X_ETIMEDOUT;
	// The reset is followed by a reload of the configuration registers from the EEPROM. With its
	// fixed waits a successful reset takes at least 410 ms.
	io.write8(RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_LOAD);
	io.read8(RTL818X_CMD);
	mdelay(200);
	return 0;
}

static void rtl818x_write_rings(rtl818x_priv* priv) {
	priv->iobase.write32(RTL818X_RX_RING, priv->rx_ring_dma);
	priv->iobase.write32(RTL818X_TX_RING, priv->tx_ring_dma);
}

// Rings are allocated before the chip is touched, so running out of memory leaves the hardware as
// it was. Later failures share one exit that frees both rings.
static int rtl818x_open(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	io_window& io = priv->iobase;
	int rc = rtl818x_init_rings(priv);
	if (rc != 0)
		goto err;
	if ((rc = rtl818x_reset(priv)) != 0)
		goto err;
	if (io.read8(RTL818X_CONFIG3) & RTL818X_CONFIG3_GNT_SELECT) {
		io.write8(RTL818X_CONFIG3, io.read8(RTL818X_CONFIG3) | 2);
		io.write16(RTL818X_REG_F4, io.read16(RTL818X_REG_F4) | RTL818X_REG_F4_GNT);
	}
	io.write8(RTL818X_MSR, RTL818X_MSR_NO_LINK);
	if (!priv->is_8185)
		rtl818x_set_anaparam(priv, priv->anaparam);
	rtl818x_write_rings(priv);
	rtl818x_config_write(priv, true);
	{
		uint8_t c2 = io.read8(RTL818X_CONFIG2) & ~8u;
		if (priv->is_8185)
			c2 |= 0x10;
		io.write8(RTL818X_CONFIG2, c2);
	}
	// Config mode is closed before the radio's init runs, since init may open and close it itself
	// through rtl818x_set_anaparam.
	rtl818x_config_write(priv, false);
	io.write32(RTL818X_REG_48, 0);
	if (priv->is_8185) {
		io.write8(RTL818X_REG_B0, 0);
		io.write8(RTL818X_REG_BE, 0x81);
		io.write8(RTL818X_REG_34, 0x80);
		io.write16(RTL818X_REG_2C, RTL8185_REG_2C_VALUE);
		io.write8(RTL818X_REG_90, io.read8(RTL818X_REG_90) & ~0x40u);
		rtl818x_config_write(priv, true);
		io.write8(RTL818X_CONFIG3, io.read8(RTL818X_CONFIG3) | 4);
		rtl818x_config_write(priv, false);
	} else {
		io.write16(RTL818X_REG_2C, 1);
		io.write8(RTL818X_REG_5F, 0);
		io.write8(RTL818X_REG_78, 6);
		io.write8(RTL818X_REG_79, 0x4c);
	}
	if ((rc = priv->rf->init(dev)) != 0)
		goto err;
	if (priv->is_8185)
		io.write16(RTL818X_REG_2C, RTL8185_REG_2C_VALUE);

	rtl818x_config_write(priv, true);
	{
		const uint8_t* ll = dev->netdev->ll_addr;
		// The chip takes the address low byte first: 00:11:22:33:44:55 is written as 0x33221100
		// and 0x5544. It comes from the network device and not from the EEPROM, so open uses
		// whatever address the interface has now.
		io.write32(RTL818X_IDR0, ll[0] | ll[1] << 8 | ll[2] << 16 | uint32_t(ll[3]) << 24);
		io.write16(RTL818X_IDR4, static_cast<uint16_t>(ll[4] | ll[5] << 8));
	}
	rtl818x_config_write(priv, false);
	rtl818x_write_rings(priv);
	io.write16(RTL818X_IMR, 0);
	// All ones in the hash filter let every multicast group through, leaving the choice to the
	// network stack.
	io.write32(RTL818X_MAR0, ~0u);
	io.write32(RTL818X_MAR4, ~0u);
	// On the RTL8180, bits 2 and 3 of the EEPROM word move up to bits 29 and 30. A word of 0x04
	// turns 0x9014070a into 0xb014070a.
	priv->rfparam = priv->is_8185
				? RTL8185_RX_CONF
				: RTL8180_RX_CONF | ((uint32_t(priv->rfparam_ee) << RTL8180_RX_CONF_RFPARAM_SHIFT) &
						     RTL8180_RX_CONF_RFPARAM_MASK);
	io.write32(RTL818X_RX_CONF, priv->rfparam);
	if (priv->is_8185) {
		io.write8(RTL818X_REG_BC, static_cast<uint8_t>((io.read8(RTL818X_REG_BC) & 0xfe) | 2));
		io.write8(RTL818X_REG_9C, static_cast<uint8_t>((io.read8(RTL818X_REG_9C) & 0xfc) | 4));
		io.write8(RTL818X_REG_EC, 0x3f);
	}
	{
		uint32_t tc = io.read32(RTL818X_TX_CONF);
		tc &= ~(priv->is_8185 ? RTL8185_TX_CONF_CLEAR : RTL8180_TX_CONF_CLEAR);
		tc |= RTL818X_TX_CONF_SET;
		tc &= ~RTL818X_TX_CONF_CLEAR;
		io.write32(RTL818X_TX_CONF, tc);
	}
	// This comes last because the chip may write to the posted buffers as soon as the receiver is
	// on, so the ring bases, address and filters must already be set.
	io.write8(RTL818X_CMD, io.read8(RTL818X_CMD) | RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE);
	return 0;

err:
	// Both calls cope with a ring that was never allocated, so one label serves each point of
	// failure.
	rtl818x_free_rx(priv);
	rtl818x_free_tx(dev);
	return rc;
}

static void rtl818x_close(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	io_window& io = priv->iobase;
	io.write16(RTL818X_IMR, 0);
	// The receiver and transmitter must stop before the rings are freed below, or the chip could
	// go on writing to memory that has been given back. The radio is stopped while the chip is
	// still powered.
	io.write8(RTL818X_CMD, io.read8(RTL818X_CMD) & ~(RTL818X_CMD_RX_ENABLE | RTL818X_CMD_TX_ENABLE));
	priv->rf->stop(dev);
	rtl818x_config_write(priv, true);
	io.write8(RTL818X_CONFIG4, io.read8(RTL818X_CONFIG4) | RTL818X_CONFIG4_POWEROFF);
	rtl818x_config_write(priv, false);
	rtl818x_free_rx(priv);
	rtl818x_free_tx(dev);
}

// ---- transmit and poll ------------------------------------------------------------------------------

// The 8180 wants the frame's air time, in microseconds, in the PLCP length field.
uint16_t rtl8180_plcp_length(size_t len, uint16_t rate) {
	// Rates of 55 and 110 become 11 and 22, which keeps 5.5 Mbit/s a whole number. The bit count
	// below is doubled to match, hence 16 per byte. A rate under 5 would divide by zero and yields
	// 0.
	unsigned r = rate / 5; // 500 kbit/s units
	unsigned b = static_cast<unsigned>(len + IEEE80211_FCS_LEN) * 16;
	if (!r)
		return 0;
	// The time is rounded up, which at 11 Mbit/s can leave room for a whole extra byte; the
	// extension bit tells the receiver not to count it. For 102 bytes, 1696 / 22 is 77 with 2 left
	// over, so the length is 78 with the bit set. For 100 bytes, 14 is left over and the length is
	// 76 without it.
	unsigned plcp = (b + r - 1) / r;
	unsigned rem = b % r;
	if (rem >= 1 && rem <= 6)
		plcp |= RTL818X_PLCP_LENGTH_EXT;
	return static_cast<uint16_t>(plcp);
}

static int rtl818x_transmit(net80211_device* dev, io_buffer* iob) {
	rtl818x_priv* priv = rtl818x_of(dev);
	size_t len = iob_len(iob);
	// The length must fit its descriptor field and the whole frame must lie within 32-bit
	// addressing. A refusal here, like the busy return further down, leaves the buffer with the
	// caller.
	if (len > RTL818X_TX_LEN_MASK || virt_to_bus(iob->data) + len > RTL818X_DMA_LIMIT)
		return make_error(EINVAL, RTL818X_OBJECT, 5);
	uint32_t flags = (priv->txrate << RTL818X_TX_RATE_SHIFT) | static_cast<uint32_t>(len) | RTL818X_DESC_OWN |
			 RTL818X_TX_DESC_FIRST_LAST;
	uint16_t plcp = 0;
	if (priv->is_8185)
		flags |= RTL818X_TX_DESC_8185;
	else
		plcp = rtl8180_plcp_length(len, rtl818x_rates[priv->txrate]);
	unsigned prod = priv->tx_prod;
	rtl818x_tx_desc* d = &priv->tx_ring[prod];
	uint16_t duration = 0;
	// With protection on, a CTS goes out ahead of the frame to silence older stations. The
	// duration covers the CTS, 10 bytes without its checksum, plus the frame itself, each at its
	// own rate.
	if (dev->phy_flags & NET80211_PHY_USE_PROTECTION) {
		flags |= (priv->rtscts_rate << RTL818X_TX_RTSRATE_SHIFT) | RTL818X_TX_DESC_CTS;
		duration = static_cast<uint16_t>(
			net80211_duration(dev, 10, rtl818x_rates[priv->rtscts_rate]) +
			net80211_duration(dev, static_cast<int>(len), rtl818x_rates[priv->txrate]));
	}
	// A slot the chip has finished with still holds its frame until poll reaps it.
	if ((d->flags & RTL818X_DESC_OWN) || priv->tx_buf[prod])
		return RTL818X_EBUSY;
	// From here the driver holds the buffer until rtl818x_poll_tx or rtl818x_free_tx completes it.
	priv->tx_buf[prod] = iob;
	priv->tx_prod = (prod + 1) % RTL818X_TX_RING_SIZE;
	d->rts_duration = duration;
	d->retry_limit = RTL818X_TX_RETRY_LIMIT;
	d->flags2 = 0;
	d->plcp_len = plcp;
	d->tx_buf = rtl818x_bus32(iob->data);
	d->frame_len = static_cast<uint32_t>(len);
	// The first barrier makes the other fields visible before OWN hands the slot over. The second
	// puts the finished descriptor in memory before the chip is told to look for it.
	wmb();
	d->flags = flags;
	wmb();
	priv->iobase.write8(RTL818X_TX_POLL, RTL818X_TX_POLL_NORMAL);
	return 0;
}

static void rtl818x_poll_tx(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	for (unsigned n = 0; n < RTL818X_TX_RING_SIZE; n++) {
		unsigned i = priv->tx_cons;
		uint32_t flags = priv->tx_ring[i].flags;
		io_buffer* iob = priv->tx_buf[i];
		// Frames complete in the order they were queued, so the walk stops at the first slot the
		// chip still owns. An idle slot also has OWN clear, and the missing buffer is what tells
		// it from a finished one.
		if ((flags & RTL818X_DESC_OWN) || !iob)
			break;
		// The slot is released before the completion call, so a frame queued from within that call
		// finds consistent ring state.
		priv->tx_buf[i] = nullptr;
		priv->tx_cons = (i + 1) % RTL818X_TX_RING_SIZE;
		net80211_tx_complete(dev, iob, static_cast<int>(flags & RTL818X_TX_RETRY_MASK),
				     (flags & RTL818X_TX_STATUS_SENT) ? 0 : RTL818X_EIO);
	}
}

static void rtl818x_poll_rx(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	// One pass handles at most a ringful, so a steady stream of frames cannot hold the caller
	// here.
	for (unsigned n = 0; n < RTL818X_RX_RING_SIZE; n++) {
		unsigned i = priv->rx_idx;
		rtl818x_rx_desc* d = &priv->rx_ring[i];
		uint32_t flags = d->flags;
		if (flags & RTL818X_DESC_OWN)
			break;
		// Keeps later reads of the descriptor and the frame from being done ahead of the OWN test.
		rmb();
		size_t len = flags & RTL818X_RX_LEN_MASK;
		unsigned code = (flags >> RTL818X_RX_RATE_SHIFT) & RTL818X_RX_RATE_MASK;
		if (flags & RTL818X_RX_STATUS_DROP) {
			// The chip's own drop: nothing to report.
		} else if (flags & RTL818X_RX_STATUS_EIO) {
			// A null buffer reports the error without giving anything away; the posted buffer
			// stays in its slot and is used again.
			net80211_rx_err(dev, nullptr, RTL818X_EIO);
		} else if (len > RTL818X_RX_BUF_SIZE) {
			// A length past the posted buffer, or a rate the chip has no code for, is
			// the chip's fault and no frame.
			net80211_rx_err(dev, nullptr, RTL818X_EINVAL_RX_LEN);
		} else if (code >= RTL818X_NR_RATES) {
			net80211_rx_err(dev, nullptr, RTL818X_EINVAL_RX_RATE);
		} else if (io_buffer* fresh = rtl818x_alloc_rx_iob(); !fresh) {
			// The replacement is obtained before the frame is passed up. When there is none, the
			// frame is lost but its buffer is reposted, so the ring never has an empty slot.
			net80211_rx_err(dev, nullptr, RTL818X_ENOMEM);
		} else {
			io_buffer* iob = priv->rx_buf[i];
			// The length includes the frame checksum, which is why rtl818x_fill_hw sets
			// NET80211_HW_RX_HAS_FCS. After net80211_rx the buffer belongs to the 802.11 layer.
			iob_put(iob, len);
			priv->rx_buf[i] = fresh;
			int signal = static_cast<int>((d->signal >> RTL818X_RX_SIGNAL_SHIFT) & RTL818X_RX_SIGNAL_MASK);
			net80211_rx(dev, iob, signal, rtl818x_rates[code]);
		}
		// Dropped, failed and delivered frames all come through here, so the chip gets each slot
		// back whatever happened to its frame.
		rtl818x_give_rx(priv, i);
		priv->rx_idx = (i + 1) % RTL818X_RX_RING_SIZE;
	}
}

static void rtl818x_poll(net80211_device* dev) {
	rtl818x_priv* priv = rtl818x_of(dev);
	uint16_t status = priv->iobase.read16(RTL818X_ISR);
	// All ones: the card has gone from the bus.
	if (status == RTL818X_ISR_GONE)
		return;
	// Writing the bits back acknowledges them. Doing so before the rings are walked means a frame
	// that finishes during the walk raises its bit again and is found on the next poll.
	priv->iobase.write16(RTL818X_ISR, status);
	if (status & RTL818X_ISR_TX)
		rtl818x_poll_tx(dev);
	if (status & RTL818X_ISR_RX)
		rtl818x_poll_rx(dev);
}

static void rtl818x_irq(net80211_device* dev, int enable) {
	rtl818x_of(dev)->iobase.write16(RTL818X_IMR, enable ? RTL818X_IMR_ALL : 0);
}

static int rtl818x_rate_index(uint16_t rate) {
	for (unsigned i = 0; i < RTL818X_NR_RATES; i++) {
		if (rtl818x_rates[i] == rate)
			return static_cast<int>(i);
	}
	return -1;
}

static int rtl818x_config(net80211_device* dev, int changed) {
	rtl818x_priv* priv = rtl818x_of(dev);
	io_window& io = priv->iobase;
	if (changed & NET80211_CFG_CHANNEL) {
		// An index past the channel list becomes a null pointer, which the next test rejects along
		// with channels outside 1-14.
		const net80211_channel* ch = dev->channel < dev->nr_channels ? net80211_current_channel(dev) : nullptr;
		// The radios know channels 1-14 only; a country element cannot add another.
		if (!rtl818x_channel_nr(ch))
			return RTL818X_EINVAL_CHANNEL;
		priv->rf->config(dev, ch);
	}
	if (changed & NET80211_CFG_ASSOC) {
		for (unsigned i = 0; i < ETH_ALEN; i++)
			io.write8(RTL818X_BSSID + i, dev->bssid[i]);
		io.write8(RTL818X_MSR, (dev->state & NET80211_ASSOCIATED) ? RTL818X_MSR_INFRA : RTL818X_MSR_NO_LINK);
	}
	if ((changed & NET80211_CFG_PHY_PARAMS) && priv->rf->conf_slot)
		priv->rf->conf_slot(dev);
	if (changed & NET80211_CFG_RATE) {
		// A rate outside the device's list or missing from the chip's table is an error, and the
		// previous indexes stay in use. Before the first successful change both are 0 from probe,
		// meaning 1 Mbit/s.
		int idx = dev->rate < dev->nr_rates ? rtl818x_rate_index(dev->rates[dev->rate]) : -1;
		if (idx < 0)
			return RTL818X_EINVAL_RATE;
		priv->txrate = static_cast<uint32_t>(idx);
		int cts = dev->rtscts_rate < dev->nr_rates ? rtl818x_rate_index(dev->rates[dev->rtscts_rate]) : -1;
		// An unusable CTS rate is not an error; the data rate takes its place.
		priv->rtscts_rate = cts < 0 ? priv->txrate : static_cast<uint32_t>(cts);
	}
	return 0;
}

static const net80211_device_operations rtl818x_operations = {
	.open = rtl818x_open,
	.close = rtl818x_close,
	.transmit = rtl818x_transmit,
	.poll = rtl818x_poll,
	.irq = rtl818x_irq,
	.config = rtl818x_config,
};

// ---- probe and remove --------------------------------------------------------------------------------

static void rtl818x_fill_hw(net80211_hw_info* hw, bool is_8185) {
	constexpr uint32_t MODE_B = 2, MODE_G = 4;
	hw->bands = NET80211_BAND_BIT_2GHZ;
	hw->flags = NET80211_HW_RX_HAS_FCS;
	hw->signal_type = NET80211_SIGNAL_ARBITRARY;
	hw->signal_max = 65;
	hw->channel_change_time = 1000;
	// The whole table is copied for both chips. The count set below is what limits the RTL8180 to
	// the first four entries.
	memcpy(hw->rates[NET80211_BAND_2GHZ], rtl818x_rates, sizeof(rtl818x_rates));
	hw->modes = is_8185 ? MODE_B | MODE_G : MODE_B;
	hw->nr_rates[NET80211_BAND_2GHZ] = is_8185 ? RTL818X_NR_RATES : RTL8180_NR_RATES;
	// The radios tune channels 1-14 only; listing them keeps any other channel an
	// access point's country element names out of the device's channel list.
	for (unsigned n = 1; n <= RTL818X_NR_CHANNELS; n++) {
		net80211_channel* ch = &hw->channels[n - 1];
		ch->band = NET80211_BAND_2GHZ;
		ch->channel_nr = static_cast<uint8_t>(n);
		// Channels 1-13 are 5 MHz apart, from 2412 to 2472, while channel 14 lies off that grid at
		// 2484.
		ch->center_freq = static_cast<uint16_t>(n == 14 ? 2484 : 2407 + 5 * n);
	}
	hw->nr_channels = RTL818X_NR_CHANNELS;
}

// The hardware description is needed only until registration returns, so it is freed on success
// and failure alike. Each rc is set just before the test it belongs to, so the jumps carry the
// right error.
static int rtl818x_probe(pci_device* pci) {
	auto* hw = static_cast<net80211_hw_info*>(zalloc(sizeof(net80211_hw_info)));
	if (!hw)
		return RTL818X_ENOMEM;
	adjust_pci_device(pci);
	net80211_device* dev = net80211_alloc(sizeof(rtl818x_priv));
	int rc = RTL818X_ENOMEM;
	if (!dev)
		goto err_hw;
	dev->netdev->dev = &pci->dev;
	pci_set_drvdata(pci, dev->netdev);
	{
		rtl818x_priv* priv = rtl818x_of(dev);
		// Other code relies on these zeros: null ring and buffer pointers, empty calibration
		// values and rate index 0.
		memset(priv, 0, sizeof(*priv));
		priv->pdev = pci;
		rc = RTL818X_ENXIO;
		if (!pci->ioaddr)
			goto err_dev;
		priv->iobase = io_window::port(static_cast<uint16_t>(pci->ioaddr), RTL818X_REGS_LEN);
		uint32_t version = priv->iobase.read32(RTL818X_TX_CONF) & RTL818X_TX_CONF_VERSION;
		rc = RTL818X_ENOSYS_VERSION;
		if (version != RTL818X_VERSION_8180 && version != RTL818X_VERSION_8180B &&
		    version != RTL818X_VERSION_8185 && version != RTL818X_VERSION_8185B)
			goto err_dev;
		// This one bit is set in both RTL8185 versions, 0x08000000 and 0x0a000000, and clear in
		// 0x04000000 and 0x06000000.
		priv->is_8185 = version & RTL818X_VERSION_8185;
		rtl818x_fill_hw(hw, priv->is_8185);

		rtl818x_init_eeprom(priv);
		// Program mode gives the driver control of the EEPROM lines. Normal mode is restored
		// before the result is looked at, so a failed read does not leave the lines in the
		// driver's hands.
		priv->iobase.write8(RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_PROGRAM);
		priv->iobase.read8(RTL818X_EEPROM_CMD);
		udelay(10);
		rc = rtl818x_read_eeprom(dev, hw);
		priv->iobase.write8(RTL818X_EEPROM_CMD, RTL818X_EEPROM_CMD_NORMAL);
		if (rc != 0)
			goto err_dev;
		// A blank or erased EEPROM gives no address to be known by.
		rc = make_error(EINVAL, RTL818X_OBJECT, 6);
		if (!is_valid_ether_addr(hw->hwaddr))
			goto err_dev;
		// Registration comes last because the layer may use the operations from then on, and they
		// depend on the radio and calibration found above.
		rc = net80211_register(dev, &rtl818x_operations, hw);
		if (rc != 0)
			goto err_dev;
	}
	free(hw);
	return 0;

err_dev:
	// Clearing the driver data makes a later remove return at once instead of reaching the freed
	// device.
	pci_set_drvdata(pci, nullptr);
	dev->netdev->dev = nullptr;
	net80211_free(dev);
err_hw:
	free(hw);
	return rc;
}

static void rtl818x_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	if (!netdev)
		return;
	net80211_device* dev = net80211_get(netdev);
	// Unregistering comes before the free, so the layer has let go of the device by the time its
	// private state disappears.
	net80211_unregister(dev);
	dev->netdev->dev = nullptr;
	net80211_free(dev);
	pci_set_drvdata(pci, nullptr);
}

static const pci_device_id rtl8180_nics[] = {
	{.name = "rtl8180", .vendor = 0x10ec, .device = 0x8180, .driver_data = 0},
	{.name = "f5d6001", .vendor = 0x1799, .device = 0x6001, .driver_data = 0},
	{.name = "f5d6020", .vendor = 0x1799, .device = 0x6020, .driver_data = 0},
	{.name = "dwl510", .vendor = 0x1186, .device = 0x3300, .driver_data = 0},
};

static const pci_device_id rtl8185_nics[] = {
	{.name = "rtl8185", .vendor = 0x10ec, .device = 0x8185, .driver_data = 0},
	{.name = "f5d7000", .vendor = 0x1799, .device = 0x700f, .driver_data = 0},
	{.name = "f5d7010", .vendor = 0x1799, .device = 0x701f, .driver_data = 0},
};

// Both drivers share one probe and remove. The version register, not the table that matched,
// decides which chip is being driven.
PCI_DRIVER(PCI_ORDER_RTL8180)
rtl8180_driver = {
	.ids = rtl8180_nics,
	.id_count = TARN_ARRAY_SIZE(rtl8180_nics),
	.probe = rtl818x_probe,
	.remove = rtl818x_remove,
};

PCI_DRIVER(PCI_ORDER_RTL8185)
rtl8185_driver = {
	.ids = rtl8185_nics,
	.id_count = TARN_ARRAY_SIZE(rtl8185_nics),
	.probe = rtl818x_probe,
	.remove = rtl818x_remove,
};

} // namespace tarn
