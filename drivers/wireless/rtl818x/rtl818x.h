/*
 * Fixes the contract between one chip driver and the several RF back-ends that steer the radio
 * behind it. Register offsets apply to a 0x100-byte window, and the two descriptor structs mirror
 * memory that the chip reads and writes by DMA. Per-adapter state sits in one record stored in the
 * net80211 device's private area, so every hook takes the device and recovers the record with
 * rtl818x_of. A back-end adds a table entry of function pointers, and the record's rf pointer
 * holds the entry in use.
 */
#pragma once
// Realtek 8180/8185 wireless PCI adapters: the chip driver and the RF back-ends it
// shares its private record and register names with.
#include "core/errno.h"
#include "core/error_objects.h"
#include "core/iobuf.h"
#include "core/tables.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/spi.h"
#include "drivers/io.h"
#include "net/wlan/net80211.h"

namespace tarn {

// ---- chip registers (port offsets) -----------------------------------------------------------

constexpr uint32_t RTL818X_REGS_LEN = 0x100;
constexpr uint32_t RTL818X_IDR0 = 0x00;
constexpr uint32_t RTL818X_IDR4 = 0x04;
constexpr uint32_t RTL818X_MAR0 = 0x08;
constexpr uint32_t RTL818X_MAR4 = 0x0c;
constexpr uint32_t RTL818X_TX_RING = 0x24;
constexpr uint32_t RTL818X_REG_2C = 0x2c;
// A BSSID is six bytes, so it fills 0x2e-0x33 and ends just below RTL818X_REG_34. The offset is
// not a multiple of four, so a 32-bit access starting here would be misaligned.
constexpr uint32_t RTL818X_BSSID = 0x2e;
constexpr uint32_t RTL818X_REG_34 = 0x34;
constexpr uint32_t RTL818X_REG_35 = 0x35;
constexpr uint32_t RTL818X_CMD = 0x37;
constexpr uint8_t RTL818X_CMD_RESET = 1u << 4;
constexpr uint8_t RTL818X_CMD_RX_ENABLE = 1u << 3;
constexpr uint8_t RTL818X_CMD_TX_ENABLE = 1u << 2;
constexpr uint32_t RTL818X_IMR = 0x3c;
constexpr uint32_t RTL818X_ISR = 0x3e;
constexpr uint16_t RTL818X_ISR_RX = 0x0003;
constexpr uint16_t RTL818X_ISR_TX = 0x00c0;
// A PCI read from an absent device returns all ones. This value also contains the RX and TX bits
// (0xffff & 0x0003 is 3), so it has to be compared for equality before those masks are tried.
constexpr uint16_t RTL818X_ISR_GONE = 0xffff;
constexpr uint32_t RTL818X_TX_CONF = 0x40;
constexpr uint32_t RTL818X_TX_CONF_VERSION = 0x0e000000;
constexpr uint32_t RTL818X_RX_CONF = 0x44;
constexpr uint32_t RTL818X_RX_CONF_9356SEL = 1u << 6;
constexpr uint32_t RTL818X_REG_48 = 0x48;
constexpr uint32_t RTL818X_EEPROM_CMD = 0x50;
// The mode is the top two bits of the register and the serial pins are the low four, so program
// mode with chip select raised is 0x88. CONFIG sets both mode bits, so testing 0x80 alone cannot
// tell it from PROGRAM.
constexpr uint8_t RTL818X_EEPROM_CMD_NORMAL = 0x00;
constexpr uint8_t RTL818X_EEPROM_CMD_LOAD = 0x40;
constexpr uint8_t RTL818X_EEPROM_CMD_PROGRAM = 0x80;
constexpr uint8_t RTL818X_EEPROM_CMD_CONFIG = 0xc0;
constexpr uint8_t RTL818X_EEPROM_CK = 0x04;
constexpr uint8_t RTL818X_EEPROM_DI = 0x02; // to the EEPROM
constexpr uint8_t RTL818X_EEPROM_DO = 0x01; // from the EEPROM
constexpr uint8_t RTL818X_EEPROM_CS = 0x08;
constexpr uint32_t RTL818X_CONFIG0 = 0x51;
constexpr uint32_t RTL818X_CONFIG1 = 0x52;
constexpr uint32_t RTL818X_CONFIG2 = 0x53;
constexpr uint32_t RTL818X_ANAPARAM = 0x54;
constexpr uint32_t RTL818X_MSR = 0x58;
constexpr uint8_t RTL818X_MSR_NO_LINK = 0x00;
constexpr uint8_t RTL818X_MSR_INFRA = 0x08;
constexpr uint32_t RTL818X_CONFIG3 = 0x59;
constexpr uint8_t RTL818X_CONFIG3_ANAPARAM_WRITE = 0x40;
constexpr uint8_t RTL818X_CONFIG3_GNT_SELECT = 0x08;
constexpr uint32_t RTL818X_CONFIG4 = 0x5a;
constexpr uint8_t RTL818X_CONFIG4_POWEROFF = 0x80;
constexpr uint32_t RTL818X_REG_5B = 0x5b;
constexpr uint32_t RTL818X_REG_5F = 0x5f;
constexpr uint32_t RTL818X_ANAPARAM2 = 0x60;
constexpr uint32_t RTL818X_REG_78 = 0x78;
constexpr uint32_t RTL818X_REG_79 = 0x79;
constexpr uint32_t RTL818X_PHY = 0x7c;
constexpr uint32_t RTL818X_PHY_READBACK = 0x7e;
constexpr uint32_t RTL818X_RFPINS_OUT = 0x80; // serial word low half, or the RTL8225's pins
constexpr uint32_t RTL818X_RFPINS_ENABLE = 0x82;
constexpr uint32_t RTL818X_RFPINS_SELECT = 0x84;
constexpr uint32_t RTL818X_RFPINS_INPUT = 0x86;
constexpr uint32_t RTL818X_REG_88 = 0x88;
constexpr uint32_t RTL818X_REG_8C = 0x8c;
constexpr uint32_t RTL818X_REG_90 = 0x90;
constexpr uint32_t RTL818X_REG_94 = 0x94;
constexpr uint32_t RTL818X_REG_9C = 0x9c;
constexpr uint32_t RTL818X_TX_GAIN_CCK = 0x9d;
constexpr uint32_t RTL818X_TX_GAIN_OFDM = 0x9e;
constexpr uint32_t RTL818X_REG_9F = 0x9f;
constexpr uint32_t RTL818X_REG_B0 = 0xb0;
constexpr uint32_t RTL818X_REG_B4 = 0xb4;
constexpr uint32_t RTL818X_REG_B5 = 0xb5;
constexpr uint32_t RTL818X_REG_B6 = 0xb6;
constexpr uint32_t RTL818X_REG_BC = 0xbc;
constexpr uint32_t RTL818X_REG_BD = 0xbd;
constexpr uint32_t RTL818X_REG_BE = 0xbe;
constexpr uint32_t RTL818X_TX_POLL = 0xd9;
constexpr uint8_t RTL818X_TX_POLL_NORMAL = 0x20;
constexpr uint32_t RTL818X_RX_RING = 0xe4;
constexpr uint32_t RTL818X_REG_EC = 0xec;
constexpr uint32_t RTL818X_REG_F4 = 0xf4;

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned RTL818X_RX_RING_SIZE = 8;
constexpr unsigned RTL818X_TX_RING_SIZE = 8;
constexpr size_t RTL818X_RX_BUF_SIZE = 2352;
// Eight 16-byte receive descriptors take 128 bytes and eight 32-byte transmit descriptors take
// 256, so either ring fits in one aligned block.
constexpr size_t RTL818X_RING_ALIGN = 256;
// Descriptors carry 32-bit bus addresses, and a buffer at or above 4 GiB would have its address
// truncated. The constant is 64-bit because the limit itself does not fit in 32 bits.
constexpr uint64_t RTL818X_DMA_LIMIT = uint64_t(1) << 32;

// Shared by both descriptor kinds. The chip may act on a descriptor as soon as it sees this bit,
// so the other words must be in memory first.
constexpr uint32_t RTL818X_DESC_OWN = 1u << 31;
// Receive descriptors have no link field, so the last one needs this mark for the chip to wrap.
// Transmit descriptors use next_tx_desc instead, and there bit 30 belongs to RTL818X_TX_DESC_8185.
constexpr uint32_t RTL818X_RX_DESC_EOR = 1u << 30;
// The mask admits 4095, more than RTL818X_RX_BUF_SIZE, so masking alone does not bound a length to
// the buffer.
constexpr uint32_t RTL818X_RX_LEN_MASK = 0xfff;
// Flags of 0x00400064 give rate index 4 and length 100. Four bits reach 15 but rtl818x_rates has
// twelve entries, so 12-15 match no rate.
constexpr unsigned RTL818X_RX_RATE_SHIFT = 20;
constexpr uint32_t RTL818X_RX_RATE_MASK = 0xf;
constexpr uint32_t RTL818X_RX_STATUS_EIO = 1u << 13;
constexpr uint32_t RTL818X_RX_STATUS_DROP = (1u << 15) | (1u << 26) | (1u << 27);
constexpr unsigned RTL818X_RX_SIGNAL_SHIFT = 8;
constexpr uint32_t RTL818X_RX_SIGNAL_MASK = 0x7f;

constexpr uint32_t RTL818X_TX_DESC_FIRST_LAST = 3u << 28;
// The rate occupies bits 24-27, directly below RTL818X_TX_DESC_FIRST_LAST; an index above 15 would
// spill into those bits.
constexpr unsigned RTL818X_TX_RATE_SHIFT = 24;
constexpr uint32_t RTL818X_TX_LEN_MASK = 0xfff;
constexpr uint32_t RTL818X_TX_DESC_CTS = 1u << 18;
constexpr unsigned RTL818X_TX_RTSRATE_SHIFT = 19;
constexpr uint32_t RTL818X_TX_DESC_8185 = (1u << 30) | (1u << 15);
// RTL818X_TX_DESC_8185 sets the same bit on the way out, so it means success only after the chip
// has handed the descriptor back. A status of 0x8003 reads as sent, with a retry count of 3.
constexpr uint32_t RTL818X_TX_STATUS_SENT = 1u << 15;
constexpr uint32_t RTL818X_TX_RETRY_MASK = 0xff;
// At 11 Mbit/s, 102 and 103 bytes both round up to 75 microseconds; this bit marks the shorter
// frame. It shares plcp_len with the duration, giving 0x804b for 102 bytes.
constexpr uint16_t RTL818X_PLCP_LENGTH_EXT = 1u << 15;
constexpr uint8_t RTL818X_TX_RETRY_LIMIT = 4;

struct rtl818x_rx_desc {
	uint32_t flags;
	uint32_t signal;
	uint32_t rx_buf;
	uint32_t reserved;
};
static_assert(sizeof(rtl818x_rx_desc) == 16);

struct rtl818x_tx_desc {
	uint32_t flags;
	uint16_t rts_duration;
	uint16_t plcp_len;
	uint32_t tx_buf;
	uint32_t frame_len;
	uint32_t next_tx_desc;
	uint8_t cw;
	uint8_t retry_limit;
	uint8_t agc;
	uint8_t flags2;
	uint32_t reserved[2];
};
// Natural alignment yields this size without packing, because the 16-bit pair and the four single
// bytes each fill a whole word. Reordering fields would move them away from where the chip looks.
static_assert(sizeof(rtl818x_tx_desc) == 32);

// ---- the private record ------------------------------------------------------------------------

constexpr unsigned RTL818X_NR_CHANNELS = 14;
constexpr unsigned RTL818X_NR_RATES = 12;
extern const uint16_t rtl818x_rates[RTL818X_NR_RATES];

struct rtl818x_rf_chip;

struct rtl818x_priv {
	io_window iobase;
	const rtl818x_rf_chip* rf;
	uint32_t rf_variant;
	uint32_t txrate;
	uint32_t rtscts_rate;
	spi_bit_basher spibit;
	spi_device eeprom;
	// The CPU's view of the ring; rx_ring_dma is the bus address of the same memory, which is what
	// the chip must be given.
	rtl818x_rx_desc* rx_ring;
	uint32_t rx_ring_dma;
	uint32_t rx_idx;
	io_buffer* rx_buf[RTL818X_RX_RING_SIZE];
	rtl818x_tx_desc* tx_ring;
	uint32_t tx_ring_dma;
	// Unsigned, so the distance tx_prod - tx_cons survives wraparound: 2 - 0xfffffffe is 4.
	uint32_t tx_cons;
	uint32_t tx_prod;
	io_buffer* tx_buf[RTL818X_TX_RING_SIZE];
	pci_device* pdev;
	uint32_t rfparam;
	// Channels count from 1 and this array from 0, so channel 14 belongs at index 13. The 0 that
	// rtl818x_channel_nr can return has no slot.
	uint16_t txpower[RTL818X_NR_CHANNELS];
	uint32_t is_8185;
	uint32_t anaparam;
	uint16_t rfparam_ee;
	uint8_t csthreshold;
};

// Valid only for a device whose private area holds an rtl818x_priv.
inline rtl818x_priv* rtl818x_of(net80211_device* dev) { return net80211_priv<rtl818x_priv>(dev); }

// Writes a baseband register through the PHY access register, checking the read-back.
void rtl818x_write_phy(net80211_device* dev, uint8_t address, uint32_t value);
// Writes the analog parameter word under the configuration-write unlock.
void rtl818x_set_anaparam(rtl818x_priv* priv, uint32_t value);
// Configuration-register writes need the EEPROM command register in this mode.
void rtl818x_config_write(rtl818x_priv* priv, bool enable);

// ---- RF back-ends --------------------------------------------------------------------------------

struct rtl818x_rf_chip {
	const char* name;
	int id; // the EEPROM's RF chip id
	// 0 or an error that leaves the radio down (the chip stays closed).
	int (*init)(net80211_device* dev);
	void (*stop)(net80211_device* dev);
	// `channel` is one of the channels 1-14 of the hardware description.
	void (*config)(net80211_device* dev, const net80211_channel* channel);
	// May be null, so a caller has to test it before the call.
	void (*conf_slot)(net80211_device* dev); // optional
};
TARN_TABLE_DECLARE(rtl818x_rf_chip, rtl818x_rf_chips);
// Orders are zero-padded strings, so that sorting them as text agrees with their numeric order:
// "02" precedes "10", while "2" would not.
#define RTL818X_RF_CHIP(order) TARN_TABLE_ENTRY(rtl818x_rf_chips, order)
// Table orders.
#define RTL818X_RF_ORDER_GRF5101 "01"
#define RTL818X_RF_ORDER_MAX2820 "02"
#define RTL818X_RF_ORDER_SA2400 "03"
#define RTL818X_RF_ORDER_RTL8225 "04"

// One register write of an initialisation sequence.
struct rtl818x_reg_value {
	uint8_t reg;
	uint32_t value;
};

// Antenna/PHY register 0x10 for channel `n`, from the back-end's two bases.
void rtl818x_rf_antenna(net80211_device* dev, unsigned n, uint8_t base, uint8_t base_alt);
// Writes a 32-bit serial RF word (low half, then high half) and waits.
void rtl818x_rf_serial_write(rtl818x_priv* priv, uint32_t word, unsigned wait_us);
// The channel number of an entry of the hardware description: 1-14, or 0.
unsigned rtl818x_channel_nr(const net80211_channel* channel);

// ---- errors ----------------------------------------------------------------------------------------

constexpr unsigned RTL818X_OBJECT = error_object(driver_object::rtl818x);
constexpr int RTL818X_ENOMEM = make_error(ENOMEM, RTL818X_OBJECT);
constexpr int RTL818X_ENXIO = make_error(ENXIO, RTL818X_OBJECT);
// The third argument separates causes that share an errno. A further EINVAL needs a number other
// than 1-4 to stay distinguishable.
constexpr int RTL818X_ENOSYS_VERSION = make_error(ENOSYS, RTL818X_OBJECT, 1);
constexpr int RTL818X_ENOSYS_RF = make_error(ENOSYS, RTL818X_OBJECT, 2);
constexpr int RTL818X_ETIMEDOUT = make_error(ETIMEDOUT, RTL818X_OBJECT);
constexpr int RTL818X_EBUSY = make_error(EBUSY, RTL818X_OBJECT);
constexpr int RTL818X_EINVAL_RATE = make_error(EINVAL, RTL818X_OBJECT, 1);
constexpr int RTL818X_EINVAL_CHANNEL = make_error(EINVAL, RTL818X_OBJECT, 2);
constexpr int RTL818X_EINVAL_RX_LEN = make_error(EINVAL, RTL818X_OBJECT, 3);
constexpr int RTL818X_EINVAL_RX_RATE = make_error(EINVAL, RTL818X_OBJECT, 4);
constexpr int RTL818X_EIO = make_error(EIO, RTL818X_OBJECT);
constexpr int RTL818X_ECANCELED = make_error(ECANCELED, RTL818X_OBJECT);
// The RTL8225's initialisation tables are not all present in this build.
constexpr int RTL818X_ENOTSUP_TABLES = make_error(ENOTSUP, RTL818X_OBJECT, 1);

} // namespace tarn
