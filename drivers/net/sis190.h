#pragma once
// SiS 190 and SiS 191 PCI Ethernet controllers: memory-mapped registers, eight-entry
// rings, PHYs found by a scan and one chosen, the link set up from a table; the address
// from the EEPROM or, without one, from the SiS ISA bridge's index and data ports.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (32-bit unless noted).
constexpr uint32_t SIS190_TXCTL = 0x00;
constexpr uint32_t SIS190_TXCTL_STOP = 0x1a00;
constexpr uint32_t SIS190_TXCTL_START = 0x1a01;
constexpr uint32_t SIS190_TXCTL_POLL = 0x1a11;
constexpr uint32_t SIS190_TXRING = 0x04;
constexpr uint32_t SIS190_RXCTL = 0x10;
constexpr uint32_t SIS190_RXCTL_STOP = 0x1a00;
constexpr uint32_t SIS190_RXCTL_START = 0x1a1d;
constexpr uint32_t SIS190_RXRING = 0x14;
constexpr uint32_t SIS190_ISR = 0x20; // ones clear
constexpr uint32_t SIS190_ISR_LINK = 1u << 16;
constexpr uint32_t SIS190_ISR_RX = 1u << 6;
constexpr uint32_t SIS190_ISR_TX = 1u << 2;
constexpr uint32_t SIS190_IMR = 0x24;
constexpr uint32_t SIS190_IMR_ENABLED = 0x000100d7;
constexpr uint32_t SIS190_INTCTL = 0x28; // read to flush writes
constexpr uint32_t SIS190_INTCTL_RESET = 0x8000;
constexpr uint32_t SIS190_ROMCTL = 0x38;
constexpr uint32_t SIS190_ROMCTL_PRESENT = 0x02;
constexpr uint32_t SIS190_ROMINTF = 0x3c;
constexpr uint32_t SIS190_ROMINTF_READ = 0x280;
constexpr uint32_t SIS190_ROMINTF_BUSY = 0x80;
constexpr unsigned SIS190_ROMINTF_WORD_SHIFT = 10;
constexpr uint32_t SIS190_STATIONCTL = 0x40;
constexpr uint32_t SIS190_STATIONCTL_KEEP = 0xf0ffe3ff;
constexpr uint32_t SIS190_GMIICTL = 0x44;
constexpr uint32_t SIS190_GMII_REQ = 0x10;
constexpr uint32_t SIS190_GMII_WRITE = 0x20;
constexpr unsigned SIS190_GMII_PHY_SHIFT = 6;
constexpr unsigned SIS190_GMII_REG_SHIFT = 11;
constexpr unsigned SIS190_GMII_DATA_SHIFT = 16;
constexpr uint32_t SIS190_TXMACCTL = 0x50;
constexpr uint32_t SIS190_TXMACCTL_VALUE = 0x60;
constexpr uint32_t SIS190_RGDELAY = 0x58;
constexpr uint32_t SIS190_RXMACCTL = 0x60; // 16-bit
constexpr uint16_t SIS190_RXMACCTL_ADDR_MASK = 0x0f00;
constexpr uint16_t SIS190_RXMACCTL_SETUP = 0x0002;
constexpr uint16_t SIS190_RXMACCTL_OPEN = 0x0e02;
constexpr uint32_t SIS190_RXMACADDR = 0x62; // six bytes
constexpr uint32_t SIS190_RXHASH = 0x68;    // four dwords
constexpr uint64_t SIS190_WINDOW_LEN = 0x80;

// Descriptors: 16 bytes, eight to a ring.
constexpr unsigned SIS190_NUM_DESC = 8;
constexpr uint32_t SIS190_OWN = 1u << 31;
constexpr uint32_t SIS190_RX_HANDED = 0xc0000000;
constexpr uint32_t SIS190_TX_HANDED = 0xc0230000;
constexpr uint32_t SIS190_TX_ERRORS = 0x000f0000;
constexpr uint32_t SIS190_RING_END = 1u << 31;
constexpr uint32_t SIS190_RX_BUF_SIZE = 0x600;
constexpr uint32_t SIS190_RX_LEN_MASK = 0xffff;
constexpr unsigned SIS190_RX_FRAGS_SHIFT = 16;
constexpr uint32_t SIS190_RX_FRAGS_MASK = 0xff;
constexpr uint32_t SIS190_NO_BUFFER = 0xdeadbeef;
constexpr size_t SIS190_RX_ALLOC = 1536;

struct sis190_descriptor {
	uint32_t size;   // transmit: the frame length; receive: length and fragment count
	uint32_t status; // bit 31: the controller's
	uint32_t address;
	uint32_t control; // bit 31: end of ring; receive: the buffer size; transmit: the length
};
static_assert(sizeof(sis190_descriptor) == 16);

// The SiS ISA bridge: its configuration byte 0x48 bit 1 hides the address ports; the
// index and data ports give the address bytes at 9-14 and the RGMII flag at 0x12.
constexpr uint32_t SIS190_CFG_MAC_SOURCE = 0x73;
constexpr uint8_t SIS190_CFG_MAC_SOURCE_BRIDGE = 0x01;
constexpr uint32_t SIS190_BRIDGE_CFG = 0x48;
constexpr uint8_t SIS190_BRIDGE_CFG_HIDE = 0x02;
constexpr uint16_t SIS190_BRIDGE_INDEX = 0x78;
constexpr uint16_t SIS190_BRIDGE_DATA = 0x79;
constexpr uint8_t SIS190_BRIDGE_MAC = 9;
constexpr uint8_t SIS190_BRIDGE_FLAGS = 0x12;
constexpr uint8_t SIS190_BRIDGE_FLAGS_RGMII = 0x80;

// Features.
constexpr uint32_t SIS190_F_RGMII = 0x1;
constexpr uint32_t SIS190_F_HK_LED = 0x2;
constexpr uint32_t SIS190_F_PHY_BCM5461 = 0x4;

constexpr unsigned SIS190_OBJECT = error_object(driver_object::sis190);
constexpr int SIS190_ENOMEM = make_error(ENOMEM, SIS190_OBJECT);
constexpr int SIS190_EIO = make_error(EIO, SIS190_OBJECT);
constexpr int SIS190_EIO_NO_MAC = make_error(EIO, SIS190_OBJECT, 1);
constexpr int SIS190_EIO_NO_BRIDGE = make_error(EIO, SIS190_OBJECT, 2);
constexpr int SIS190_EIO_NO_PHY = make_error(EIO, SIS190_OBJECT, 3);
constexpr int SIS190_EINVAL = make_error(EINVAL, SIS190_OBJECT);
constexpr int SIS190_EINVAL_FULL = make_error(EINVAL, SIS190_OBJECT, 1); // eight in flight

} // namespace tarn
