#pragma once
// VIA Velocity VT6122 gigabit controller: an eight-entry receive ring handed to the
// controller in groups of four and an eight-entry ring of 64-byte transmit descriptors;
// the PHY through the controller's MII registers with its auto-polling stopped around
// every access.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (8-bit unless noted).
constexpr uint32_t VELOCITY_MAC = 0x00;
constexpr uint32_t VELOCITY_RCR = 0x06;
constexpr uint8_t VELOCITY_RCR_ALL = 0xff;
constexpr uint32_t VELOCITY_CR0_SET = 0x08;
constexpr uint8_t VELOCITY_CR0_START = 0x0d; // start, receive and transmit on
constexpr uint8_t VELOCITY_CR0_STOP = 0x02;
constexpr uint32_t VELOCITY_CR1_SET = 0x09;
constexpr uint8_t VELOCITY_CR1_RESET = 0x80;
constexpr uint32_t VELOCITY_CR3_SET = 0x0b;
constexpr uint32_t VELOCITY_CR0_CLEAR = 0x0c;
constexpr uint8_t VELOCITY_CR0_CLEAR_OPEN1 = 0x02;
constexpr uint8_t VELOCITY_CR0_CLEAR_OPEN2 = 0x08;
constexpr uint8_t VELOCITY_CR0_CLEAR_CLOSE = 0x0c;
constexpr uint32_t VELOCITY_CR3_CLEAR = 0x0f;
constexpr uint8_t VELOCITY_CR3_INTERRUPTS = 0x02;
constexpr uint32_t VELOCITY_ISR = 0x24; // 16-bit; all ones acknowledge
constexpr uint32_t VELOCITY_ISR_HIGH = 0x25;
constexpr uint8_t VELOCITY_ISR_HIGH_LINK = 0x80;
constexpr uint32_t VELOCITY_IMR0 = 0x28;
constexpr uint32_t VELOCITY_IMR1 = 0x29;
constexpr uint32_t VELOCITY_TXQCSR = 0x30; // 16-bit
constexpr uint16_t VELOCITY_TXQCSR_RUN = 0x0001;
constexpr uint8_t VELOCITY_TXQCSR_WAKE = 0x04;
constexpr uint32_t VELOCITY_RXQCSR = 0x32; // 16-bit
constexpr uint16_t VELOCITY_RXQCSR_RUN_WAKE = 0x0005;
constexpr uint32_t VELOCITY_RXRING = 0x38;      // 32-bit
constexpr uint32_t VELOCITY_TXRING = 0x40;      // 32-bit
constexpr uint32_t VELOCITY_RXRING_SIZE = 0x50; // 16-bit, count - 1
constexpr uint32_t VELOCITY_TXRING_SIZE = 0x52; // 16-bit, count - 1
constexpr uint32_t VELOCITY_RX_COMMIT = 0x5e;   // 16-bit, descriptors newly handed over
constexpr uint32_t VELOCITY_MIISR = 0x6d;
constexpr uint8_t VELOCITY_MIISR_IDLE = 0x80;
constexpr uint32_t VELOCITY_PHYSR = 0x6e;
constexpr uint8_t VELOCITY_PHYSR_LINK = 0x40;
constexpr uint32_t VELOCITY_MIICR = 0x70;
constexpr uint8_t VELOCITY_MIICR_AUTOPOLL = 0x80;
constexpr uint8_t VELOCITY_MIICR_RCMD = 0x40;
constexpr uint8_t VELOCITY_MIICR_WCMD = 0x20;
constexpr uint32_t VELOCITY_MIIADR = 0x71;
constexpr uint32_t VELOCITY_MIIDATA = 0x72; // 16-bit
constexpr uint32_t VELOCITY_STICKHW = 0x83;
constexpr uint8_t VELOCITY_STICKHW_KEEP = 0xfc;
constexpr uint32_t VELOCITY_CFGA = 0x78;
constexpr uint8_t VELOCITY_CFGA_KEEP = 0xfe;
constexpr uint32_t VELOCITY_EECSR = 0x93;
constexpr uint8_t VELOCITY_EECSR_RELOAD = 0x20;
constexpr uint64_t VELOCITY_WINDOW_LEN = 0x100;

// Descriptors.
constexpr unsigned VELOCITY_NUM_DESC = 8;
constexpr unsigned VELOCITY_RX_GROUP = 4; // handed over four at a time
constexpr uint32_t VELOCITY_DESC_OWN = 1u << 31;
constexpr unsigned VELOCITY_DESC_LEN_SHIFT = 16;
constexpr uint32_t VELOCITY_DESC_LEN_MASK = 0x1fff;
constexpr uint32_t VELOCITY_RX_GOOD = 1u << 15;
constexpr uint32_t VELOCITY_RX_ERRORS = 0x3e;
constexpr uint32_t VELOCITY_RX_SIZE = 0x85ff0000; // buffer size and flags
// The buffer size that word gives the chip.
constexpr size_t VELOCITY_RX_BUF_SIZE = (VELOCITY_RX_SIZE >> VELOCITY_DESC_LEN_SHIFT) & VELOCITY_DESC_LEN_MASK;
constexpr uint32_t VELOCITY_TX_ERROR = 1u << 15;
constexpr uint32_t VELOCITY_TX_CONTROL = 0x23800000;
constexpr size_t VELOCITY_RX_MAX_LEN = 1536;
static_assert(VELOCITY_RX_BUF_SIZE <= VELOCITY_RX_MAX_LEN);

struct velocity_rx_descriptor {
	uint32_t status;
	uint32_t reserved;
	uint32_t address;
	uint32_t size;
};
static_assert(sizeof(velocity_rx_descriptor) == 16);

// Only the first 16 bytes are the driver's to write.
struct velocity_tx_descriptor {
	uint32_t status;
	uint32_t control;
	uint32_t address;
	uint32_t length;
	uint8_t unused[48];
};
static_assert(sizeof(velocity_tx_descriptor) == 64);

constexpr unsigned VELOCITY_OBJECT = error_object(driver_object::velocity);
constexpr int VELOCITY_ENOMEM = make_error(ENOMEM, VELOCITY_OBJECT);
constexpr int VELOCITY_ENODEV = make_error(ENODEV, VELOCITY_OBJECT);
constexpr int VELOCITY_EINVAL = make_error(EINVAL, VELOCITY_OBJECT);
constexpr int VELOCITY_ETIMEDOUT = make_error(ETIMEDOUT, VELOCITY_OBJECT);
constexpr int VELOCITY_ENOBUFS = make_error(ENOBUFS, VELOCITY_OBJECT);
constexpr int VELOCITY_EINVAL_RX = make_error(EINVAL, VELOCITY_OBJECT, 1);  // bad reception
constexpr int VELOCITY_EINVAL_TX = make_error(EINVAL, VELOCITY_OBJECT, 2);  // failed transmission
constexpr int VELOCITY_EINVAL_LEN = make_error(EINVAL, VELOCITY_OBJECT, 3); // received length

} // namespace tarn
