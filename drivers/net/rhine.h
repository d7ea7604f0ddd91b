#pragma once
// VIA Rhine Fast Ethernet controllers: an eight-entry transmit ring and a four-entry
// receive ring of linked descriptors; reset, EEPROM reload and the switch to memory
// access through ports, everything else through the memory window.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (8-bit unless noted).
constexpr uint32_t RHINE_MAC = 0x00;
constexpr uint32_t RHINE_RCR = 0x06;
constexpr uint8_t RHINE_RCR_VALUE = 0x1a; // broadcast, multicast, every frame
constexpr uint32_t RHINE_CR0 = 0x08;
constexpr uint8_t RHINE_CR0_START = 0x1a; // start, receive and transmit on
constexpr uint8_t RHINE_CR0_STOP = 0x04;
constexpr uint32_t RHINE_CR1 = 0x09;
constexpr uint8_t RHINE_CR1_OPEN = 0x04;
constexpr uint8_t RHINE_CR1_TDMD = 0x20;  // transmit demand
constexpr uint8_t RHINE_CR1_RESET = 0x80; // port write; clears when done
constexpr uint32_t RHINE_ISR0 = 0x0c;
constexpr uint8_t RHINE_ISR0_RX = 0x05;
constexpr uint8_t RHINE_ISR0_TX = 0x0a;
constexpr uint8_t RHINE_ISR0_ERRORS = 0xf0;
constexpr uint32_t RHINE_ISR1 = 0x0d;
constexpr uint8_t RHINE_ISR1_ERRORS = 0xae;
constexpr uint8_t RHINE_ISR1_RX_OVERFLOW = 0x10;
constexpr uint8_t RHINE_ISR1_LINK = 0x40;
constexpr uint32_t RHINE_IMR0 = 0x0e;
constexpr uint32_t RHINE_IMR1 = 0x0f;
constexpr uint32_t RHINE_RXRING = 0x18; // 32-bit
constexpr uint32_t RHINE_TXRING = 0x1c; // 32-bit
constexpr uint32_t RHINE_MIISR = 0x6d;
constexpr uint8_t RHINE_MIISR_LINKFAIL = 0x02;
constexpr uint8_t RHINE_MIISR_MIIERR = 0x08;
constexpr uint32_t RHINE_MIICR = 0x70;
constexpr uint8_t RHINE_MIICR_WCMD = 0x20;
constexpr uint8_t RHINE_MIICR_RCMD = 0x40;
constexpr uint8_t RHINE_MIICR_AUTOPOLL = 0x80;
constexpr uint32_t RHINE_MIIAD = 0x71;
constexpr uint8_t RHINE_MIIAD_AUTOPOLL_START = 0x01;
constexpr uint8_t RHINE_MIIAD_AUTOPOLL_DONE = 0x20;
constexpr uint8_t RHINE_MIIAD_AUTOPOLL_OPEN = 0x41;
constexpr uint32_t RHINE_MIIDATA = 0x72; // 16-bit
constexpr uint32_t RHINE_EECSR = 0x74;   // port
constexpr uint8_t RHINE_EECSR_AUTOLOAD = 0x20;
constexpr uint32_t RHINE_CFGA = 0x78; // port; memory access enable on older revisions
constexpr uint8_t RHINE_CFGA_MMIO = 0x20;
constexpr uint32_t RHINE_CFGD = 0x7b; // port; memory access enable on later revisions
constexpr uint8_t RHINE_CFGD_MMIO = 0x80;
constexpr uint8_t RHINE_REVISION_OLD_MAX = 0x1f;
constexpr uint64_t RHINE_WINDOW_LEN = 0x80;

// Descriptors (16 bytes, linked; the last links to the first).
constexpr unsigned RHINE_TX_COUNT = 8;
constexpr unsigned RHINE_RX_COUNT = 4;
constexpr uint32_t RHINE_DES0_OWN = 1u << 31;
constexpr uint32_t RHINE_DES0_RX_OK_TX_ERR = 1u << 15;
constexpr unsigned RHINE_DES0_RX_LEN_SHIFT = 16;
constexpr uint32_t RHINE_DES0_RX_LEN_MASK = 0x7ff;
constexpr uint32_t RHINE_DES1_RX = 0x008085ff;
constexpr uint32_t RHINE_DES1_RX_SIZE_MASK = 0x7ff; // the buffer size the chip is given
constexpr uint32_t RHINE_DES1_TX = 0x00e08000;
constexpr uint32_t RHINE_DES1_TX_LEN_MASK = 0x7ff;
constexpr size_t RHINE_RX_MAX_LEN = 1536;
static_assert((RHINE_DES1_RX & RHINE_DES1_RX_SIZE_MASK) <= RHINE_RX_MAX_LEN);

struct rhine_descriptor {
	uint32_t des0; // status
	uint32_t des1; // control
	uint32_t buffer;
	uint32_t next;
};
static_assert(sizeof(rhine_descriptor) == 16);

constexpr unsigned RHINE_OBJECT = error_object(driver_object::rhine);
constexpr int RHINE_ENOMEM = make_error(ENOMEM, RHINE_OBJECT);
constexpr int RHINE_ENODEV = make_error(ENODEV, RHINE_OBJECT);
constexpr int RHINE_ETIMEDOUT = make_error(ETIMEDOUT, RHINE_OBJECT);
constexpr int RHINE_ENOBUFS = make_error(ENOBUFS, RHINE_OBJECT);
constexpr int RHINE_EIO = make_error(EIO, RHINE_OBJECT);
constexpr int RHINE_EINVAL_LEN = make_error(EINVAL, RHINE_OBJECT, 1); // received length

} // namespace tarn
