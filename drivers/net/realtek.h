#pragma once
// Realtek RTL8129/8139 and RTL8169 families: one driver, three register models told
// apart at probe by two registers (a ring buffer with four transmit slots, or
// descriptor rings with or without PHY registers).
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (offsets in the memory window).
constexpr uint32_t RTL_IDR0 = 0x00; // station address, 6 bytes
constexpr uint32_t RTL_MAR0 = 0x08; // multicast filter, two dwords
constexpr uint32_t RTL_TSD0 = 0x10; // ring buffer: transmit status of slot n at + 4n
constexpr uint32_t RTL_TSD_OWN = 0x2000;
constexpr uint32_t RTL_TSD_ERTXTH = 0x80000; // start sending after 256 bytes
constexpr uint32_t RTL_TSAD0 = 0x20;         // ring buffer: transmit address of slot n at + 4n
constexpr uint32_t RTL_TNPDS = 0x20;         // descriptors: transmit ring base, low then high
constexpr uint32_t RTL_RBSTART = 0x30;
constexpr uint32_t RTL_CR = 0x37;
constexpr uint8_t RTL_CR_RST = 0x10;
constexpr uint8_t RTL_CR_RE = 0x08;
constexpr uint8_t RTL_CR_TE = 0x04;
constexpr uint8_t RTL_CR_BUFE = 0x01; // ring buffer: no frame waiting
constexpr uint32_t RTL_CAPR = 0x38;   // ring buffer: read pointer, 16-bit
constexpr uint32_t RTL_TPPOLL_8169 = 0x38;
constexpr uint32_t RTL_TPPOLL_8139 = 0xd9;
constexpr uint8_t RTL_TPPOLL_NPQ = 0x40;
constexpr uint32_t RTL_IMR = 0x3c;
constexpr uint16_t RTL_IRQ_ENABLED = 0x002f;
constexpr uint32_t RTL_ISR = 0x3e;
constexpr uint16_t RTL_IRQ_ROK = 0x0001;
constexpr uint16_t RTL_IRQ_RER = 0x0002;
constexpr uint16_t RTL_IRQ_TOK = 0x0004;
constexpr uint16_t RTL_IRQ_TER = 0x0008;
constexpr uint16_t RTL_IRQ_PUN_LINKCHG = 0x0020;
constexpr uint32_t RTL_TCR = 0x40;
constexpr uint32_t RTL_TCR_MXDMA_UNLIMITED = 0x700;
constexpr uint32_t RTL_RCR = 0x44;
constexpr uint32_t RTL_RCR_9356SEL = 0x40; // read at probe: the larger EEPROM
constexpr uint32_t RTL_RCR_KEEP = 0xfeff00ff;
// Unlimited thresholds and DMA bursts, 8 KiB ring, frames run past the ring's end, and
// every unicast, multicast and broadcast frame accepted.
constexpr uint32_t RTL_RCR_VALUE = 0xe78f;
constexpr uint32_t RTL_9346CR = 0x50;
constexpr uint8_t RTL_9346CR_EEM_EEPROM = 0x80;
constexpr uint8_t RTL_9346CR_EECS = 0x08;
constexpr uint8_t RTL_9346CR_EESK = 0x04;
constexpr uint8_t RTL_9346CR_EEDI = 0x02; // to the EEPROM
constexpr uint8_t RTL_9346CR_EEDO = 0x01; // from the EEPROM
constexpr uint32_t RTL_CONFIG1 = 0x52;
constexpr uint8_t RTL_CONFIG1_VPD = 0x02; // set: the EEPROM holds no option store
constexpr uint32_t RTL_MSR = 0x58;
constexpr uint8_t RTL_MSR_LINKB = 0x04; // link down
constexpr uint32_t RTL_PHYAR = 0x60;
constexpr uint32_t RTL_PHYAR_FLAG = 0x80000000;
constexpr uint32_t RTL_PHYAR_REG_SHIFT = 16;
constexpr uint32_t RTL_PHYSTATUS = 0x6c;
constexpr uint8_t RTL_PHYSTATUS_LINKSTS = 0x02;
constexpr uint32_t RTL_RMS = 0xda;
constexpr uint32_t RTL_CPCR = 0xe0;
constexpr uint16_t RTL_CPCR_BITS = 0x001b;
constexpr uint32_t RTL_RDSAR = 0xe4; // descriptors: receive ring base, low then high
constexpr uint64_t RTL_WINDOW_LEN = 0x100;

// Descriptors (both rings, both descriptor models).
constexpr unsigned RTL_NUM_DESC = 4;
constexpr uint16_t RTL_DESC_OWN = 0x8000;
constexpr uint16_t RTL_DESC_EOR = 0x4000;
constexpr uint16_t RTL_DESC_TX_FS_LS = 0x3000;
constexpr uint16_t RTL_DESC_RX_BAD = 0x0020;
constexpr uint16_t RTL_DESC_LEN_MASK = 0x3fff;
constexpr size_t RTL_RX_MAX_LEN = 1526;

struct realtek_descriptor {
	uint16_t length;
	uint16_t flags;
	uint32_t reserved;
	uint64_t address;
};
static_assert(sizeof(realtek_descriptor) == 16);

// The ring buffer: 8 KiB wrapping, with room behind it for a frame that runs past the
// end; each frame has a 4-byte header of status and length (with the CRC).
constexpr size_t RTL_RXBUF_LEN = 0x27f6;
constexpr size_t RTL_RXBUF_RING = 8192;
constexpr uint32_t RTL_RXBUF_OFFSET_MASK = 0x1ffc;
constexpr uint16_t RTL_RXBUF_ROK = 0x0001;
constexpr uint32_t RTL_CAPR_BIAS = 16;

// EEPROM words.
constexpr unsigned RTL_EEPROM_ID = 0;
constexpr uint16_t RTL_EEPROM_ID_VALUE = 0x8129;
constexpr unsigned RTL_EEPROM_MAC = 7;
constexpr unsigned RTL_EEPROM_NVO = 0x20;
constexpr size_t RTL_EEPROM_NVO_LEN = 64;

constexpr unsigned REALTEK_OBJECT = error_object(driver_object::realtek);
constexpr int REALTEK_ENOMEM = make_error(ENOMEM, REALTEK_OBJECT);
constexpr int REALTEK_ENODEV = make_error(ENODEV, REALTEK_OBJECT);
constexpr int REALTEK_ETIMEDOUT = make_error(ETIMEDOUT, REALTEK_OBJECT);
constexpr int REALTEK_ETIMEDOUT_PHY = make_error(ETIMEDOUT, REALTEK_OBJECT, 1);
constexpr int REALTEK_ENOTSUP = make_error(ENOTSUP, REALTEK_OBJECT);
constexpr int REALTEK_ENOTSUP_PHY = make_error(ENOTSUP, REALTEK_OBJECT, 1);
constexpr int REALTEK_EIO = make_error(EIO, REALTEK_OBJECT);
constexpr int REALTEK_ENOMEM_RX = make_error(ENOMEM, REALTEK_OBJECT, 1);
constexpr int REALTEK_EINVAL_LEN = make_error(EINVAL, REALTEK_OBJECT, 1); // received length

} // namespace tarn
