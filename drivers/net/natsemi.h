#pragma once
// National Semiconductor DP83815 (Fast Ethernet, 32-bit descriptors) and DP83820
// (gigabit, 64-bit descriptors): one driver, the differences in per-id flags.
#include "core/errno.h"
#include "support/types.h"

namespace tarn {

// Registers (offsets in the memory window, 32-bit).
constexpr uint32_t NATSEMI_CR = 0x00;
constexpr uint32_t NATSEMI_CR_TXE = 0x001;
constexpr uint32_t NATSEMI_CR_RXE = 0x004;
constexpr uint32_t NATSEMI_CR_TXD_RXD = 0x030;
constexpr uint32_t NATSEMI_CR_RST = 0x100;
constexpr uint32_t NATSEMI_CFG = 0x04;
constexpr uint32_t NATSEMI_CFG_LNKSTS = 1u << 31;
constexpr uint32_t NATSEMI_CFG_SPDSTS1000 = 1u << 30;
constexpr uint32_t NATSEMI_CFG_MODE_1000 = 1u << 22;
constexpr uint32_t NATSEMI_CFG_PINT_CTL = 1u << 13;
constexpr uint32_t NATSEMI_CFG_PINT_ACEN = 1u << 12;
constexpr uint32_t NATSEMI_CFG_RESET_BITS = 0x900; // bits 8 and 11
constexpr uint32_t NATSEMI_MEAR = 0x08;
constexpr uint32_t NATSEMI_MEAR_EEDI = 0x01; // to the EEPROM
constexpr uint32_t NATSEMI_MEAR_EEDO = 0x02; // from the EEPROM
constexpr uint32_t NATSEMI_MEAR_EECLK = 0x04;
constexpr uint32_t NATSEMI_MEAR_EESEL = 0x08;
constexpr uint32_t NATSEMI_PTSCR = 0x0c;
constexpr uint32_t NATSEMI_PTSCR_EELOAD = 0x04;
constexpr uint32_t NATSEMI_ISR = 0x10; // read clears
constexpr uint32_t NATSEMI_IRQ_RXDESC = 0x02;
constexpr uint32_t NATSEMI_IRQ_TXDESC = 0x80;
constexpr uint32_t NATSEMI_IMR = 0x14;
constexpr uint32_t NATSEMI_IER = 0x18;
constexpr uint32_t NATSEMI_TXDP = 0x20;
constexpr uint32_t NATSEMI_TXCFG = 0x24; // 0x28 with 64-bit descriptors
constexpr uint32_t NATSEMI_TXCFG_VALUE = 0xd0f01020;
constexpr uint32_t NATSEMI_RXDP = 0x30;
constexpr uint32_t NATSEMI_RXCFG = 0x34; // 0x38 with 64-bit descriptors
constexpr uint32_t NATSEMI_RXCFG_VALUE = 0x58700010;
constexpr uint32_t NATSEMI_RFCR = 0x48;
constexpr uint32_t NATSEMI_RFCR_ADDR_MASK = 0x3ff;
constexpr uint32_t NATSEMI_RFCR_ACCEPT_ALL = 0xf0000000; // enable, broadcast, all multicast and unicast
constexpr uint32_t NATSEMI_RFDR = 0x4c;
constexpr uint32_t NATSEMI_RFDR_BYTES = 0x30000;
constexpr uint64_t NATSEMI_WINDOW_LEN = 0x100;

// Per-id flags.
constexpr unsigned long NATSEMI_EEPROM_LSB_FIRST = 0x1;
constexpr unsigned long NATSEMI_MAC_SHIFTED = 0x2;
constexpr unsigned long NATSEMI_64BIT = 0x4;
constexpr unsigned long NATSEMI_GIGABIT_FIXUP = 0x8;

// Descriptors: four 32-byte slots per ring. The command/status word is at byte 16 in
// both layouts: 64-bit from byte 0 (link, buffer, status), 32-bit from byte 12 (link,
// status, buffer).
constexpr unsigned NATSEMI_NUM_DESC = 4;
constexpr size_t NATSEMI_SLOT_LEN = 32;
constexpr size_t NATSEMI_RING_LEN = NATSEMI_NUM_DESC * NATSEMI_SLOT_LEN;
constexpr size_t NATSEMI_DESC32_START = 12;
constexpr size_t NATSEMI_CMDSTS = 16;
constexpr uint32_t NATSEMI_DESC_OWN = 1u << 31;
constexpr uint32_t NATSEMI_DESC_INTR = 1u << 29;
constexpr uint32_t NATSEMI_DESC_OK = 1u << 27;
constexpr uint32_t NATSEMI_DESC_SIZE_MASK = 0xfff;
constexpr size_t NATSEMI_RX_MAX_LEN = 1522;

// EEPROM: 16 words; the address sits in words 6-9 (shifted by one bit) or 10-12.
constexpr unsigned NATSEMI_EEPROM_WORDS = 16;

constexpr unsigned NATSEMI_OBJECT = error_object(driver_object::dp83815);
constexpr int NATSEMI_ENOMEM = make_error(ENOMEM, NATSEMI_OBJECT);
constexpr int NATSEMI_ENODEV = make_error(ENODEV, NATSEMI_OBJECT);
constexpr int NATSEMI_ETIMEDOUT = make_error(ETIMEDOUT, NATSEMI_OBJECT);
constexpr int NATSEMI_ENOTSUP = make_error(ENOTSUP, NATSEMI_OBJECT);
constexpr int NATSEMI_ENOBUFS = make_error(ENOBUFS, NATSEMI_OBJECT);
constexpr int NATSEMI_EIO = make_error(EIO, NATSEMI_OBJECT);
constexpr int NATSEMI_EINVAL_LEN = make_error(EINVAL, NATSEMI_OBJECT, 1); // received length

} // namespace tarn
