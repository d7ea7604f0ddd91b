#pragma once
// IC+ IP1000A gigabit controller: four-entry descriptor rings with a done bit, the
// EEPROM behind a word-read register, the PHY bit-bashed on the PHY control register.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (offsets in the memory window).
constexpr uint32_t ICPLUS_DMACTRL = 0x00; // 16-bit
constexpr uint16_t ICPLUS_DMACTRL_TXPOLL = 0x1000;
constexpr uint16_t ICPLUS_DMACTRL_RXPOLL = 0x0010;
constexpr uint32_t ICPLUS_TFDLISTPTR = 0x10; // low, high
constexpr uint32_t ICPLUS_RFDLISTPTR = 0x1c; // low, high
constexpr uint32_t ICPLUS_ASICCTRL = 0x30;   // 32-bit
constexpr uint32_t ICPLUS_ASICCTRL_RESET = 0x00f90000;
constexpr uint32_t ICPLUS_ASICCTRL_RESET_BUSY = 1u << 26;
constexpr uint32_t ICPLUS_ASICCTRL_PHYSPEED1000 = 1u << 6;
constexpr uint32_t ICPLUS_EEPROMDATA = 0x48; // 16-bit
constexpr uint32_t ICPLUS_EEPROMCTRL = 0x4a; // 16-bit
constexpr uint16_t ICPLUS_EEPROMCTRL_READ = 0x0200;
constexpr uint16_t ICPLUS_EEPROMCTRL_BUSY = 0x8000;
constexpr uint32_t ICPLUS_INTSTATUS = 0x5e; // 16-bit, written to acknowledge
constexpr uint16_t ICPLUS_INTSTATUS_TXCOMPLETE = 0x0004;
constexpr uint16_t ICPLUS_INTSTATUS_LINKEVENT = 0x0100;
constexpr uint16_t ICPLUS_INTSTATUS_RXDMACOMPLETE = 0x0400;
constexpr uint32_t ICPLUS_TXSTATUS = 0x60; // 32-bit, read to pop
constexpr uint32_t ICPLUS_MACCTRL = 0x6c;  // 32-bit
// Full duplex, transmit and receive enabled.
constexpr uint32_t ICPLUS_MACCTRL_VALUE = 0x09000020;
constexpr uint32_t ICPLUS_PHYCTRL = 0x76; // 8-bit
constexpr uint8_t ICPLUS_PHYCTRL_MGMTCLK = 0x01;
constexpr uint8_t ICPLUS_PHYCTRL_MGMTDATA = 0x02;
constexpr uint8_t ICPLUS_PHYCTRL_MGMTDIR = 0x04;
constexpr uint8_t ICPLUS_PHYCTRL_LINKSPEED = 0xc0;
constexpr uint32_t ICPLUS_RXMODE = 0x88; // 16-bit
// Unicast, multicast, broadcast and every frame.
constexpr uint16_t ICPLUS_RXMODE_VALUE = 0x000f;
constexpr uint64_t ICPLUS_WINDOW_LEN = 0x100;

// Descriptors: 32 bytes each, four to a ring, linked in a circle.
constexpr unsigned ICPLUS_NUM_DESC = 4;
constexpr uint8_t ICPLUS_FLAGS_INIT = 0x41;
constexpr uint8_t ICPLUS_FLAGS_RX_ERRORS = 0x3f;
constexpr uint8_t ICPLUS_CONTROL_DONE = 0x80;
constexpr uint8_t ICPLUS_CONTROL_TX_ONE_FRAG = 0x01;
constexpr size_t ICPLUS_RX_MAX_LEN = 1514;

struct icplus_descriptor {
	uint64_t next;
	uint16_t len;    // receive: the frame length
	uint8_t flags;   // receive: error bits 0-5
	uint8_t control; // bit 7: done
	uint32_t reserved;
	uint64_t fragment; // address in bits 0-47, length in bits 48-63
	uint64_t unused;
};
static_assert(sizeof(icplus_descriptor) == 32);
constexpr uint64_t ICPLUS_FRAG_ADDR_MASK = (uint64_t(1) << 48) - 1;
constexpr unsigned ICPLUS_FRAG_LEN_SHIFT = 48;

constexpr unsigned ICPLUS_EEPROM_WORDS = 32;
constexpr unsigned ICPLUS_EEPROM_MAC = 16;
constexpr unsigned ICPLUS_MII_GBCR = 9;
constexpr uint16_t ICPLUS_MII_GBCR_1000FULL = 0x0200;

constexpr unsigned ICPLUS_OBJECT = error_object(driver_object::ip1000a);
constexpr int ICPLUS_ENOMEM = make_error(ENOMEM, ICPLUS_OBJECT);
constexpr int ICPLUS_ENODEV = make_error(ENODEV, ICPLUS_OBJECT);
constexpr int ICPLUS_ETIMEDOUT = make_error(ETIMEDOUT, ICPLUS_OBJECT);
constexpr int ICPLUS_ENOBUFS = make_error(ENOBUFS, ICPLUS_OBJECT);
constexpr int ICPLUS_ENOTSUP = make_error(ENOTSUP, ICPLUS_OBJECT);
constexpr int ICPLUS_EIO = make_error(EIO, ICPLUS_OBJECT);
constexpr int ICPLUS_EINVAL_LEN = make_error(EINVAL, ICPLUS_OBJECT, 1);    // received length
constexpr int ICPLUS_EINVAL_EEPROM = make_error(EINVAL, ICPLUS_OBJECT, 2); // outside the EEPROM

} // namespace tarn
