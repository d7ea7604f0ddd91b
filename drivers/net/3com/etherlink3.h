#pragma once
// The register model every EtherLink III front end shares: a 16-byte block of port
// registers behind a command word, with windows 0-4 paged in by command.
#include "core/errno.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"

namespace tarn {

constexpr unsigned EL3_WINDOW_LEN = 0x10;

// The command word (written) and the status word (read) share 0x0e.
constexpr unsigned EL3_COMMAND = 0x0e;
constexpr unsigned EL3_STATUS = 0x0e;
constexpr uint16_t EL3_STATUS_RX_COMPLETE = 0x0010;
constexpr uint16_t EL3_STATUS_CMD_IN_PROGRESS = 0x1000;
constexpr uint16_t EL3_STATUS_CAUSES = 0x003e;

constexpr uint16_t EL3_CMD_GLOBAL_RESET = 0x0000;
constexpr uint16_t EL3_CMD_SELECT_WINDOW = 0x0800;
constexpr uint16_t EL3_CMD_START_COAX = 0x1000;
constexpr uint16_t EL3_CMD_RX_DISABLE = 0x1800;
constexpr uint16_t EL3_CMD_RX_ENABLE = 0x2000;
constexpr uint16_t EL3_CMD_RX_RESET = 0x2800;
constexpr uint16_t EL3_CMD_RX_DISCARD = 0x4000;
constexpr uint16_t EL3_CMD_TX_ENABLE = 0x4800;
constexpr uint16_t EL3_CMD_TX_DISABLE = 0x5000;
constexpr uint16_t EL3_CMD_TX_RESET = 0x5800;
constexpr uint16_t EL3_CMD_ACK_INTR = 0x6800;
constexpr uint16_t EL3_CMD_SET_INTR_MASK = 0x7000;
constexpr uint16_t EL3_CMD_SET_READ_ZERO_MASK = 0x7800;
constexpr uint16_t EL3_CMD_SET_RX_FILTER = 0x8000;
constexpr uint16_t EL3_CMD_SET_RX_EARLY = 0x8800;
constexpr uint16_t EL3_CMD_SET_TX_START = 0x9800;
constexpr uint16_t EL3_CMD_STOP_COAX = 0xb800;
constexpr uint16_t EL3_ACK_LATCH = 0x0001;
constexpr uint16_t EL3_ACK_ALL = 0x00ff;
constexpr uint16_t EL3_CAUSES_ALL = 0x003e;
constexpr uint16_t EL3_CAUSES_PCI = 0x001e;
constexpr uint16_t EL3_FILTER_STATION = 0x0001;
constexpr uint16_t EL3_FILTER_MULTICAST = 0x0002;
constexpr uint16_t EL3_FILTER_BROADCAST = 0x0004;
constexpr uint16_t EL3_RX_EARLY_THRESHOLD = 0x3c;
constexpr uint16_t EL3_TX_START_THRESHOLD = 0x10;

// Window 0.
constexpr unsigned EL3_W0_CONFIG_CTRL = 0x04;
constexpr unsigned EL3_W0_ADDR_CONFIG = 0x06;
constexpr unsigned EL3_W0_RESOURCE_CONFIG = 0x08;
constexpr unsigned EL3_W0_EEPROM_CMD = 0x0a;
constexpr unsigned EL3_W0_EEPROM_DATA = 0x0c;
constexpr uint16_t EL3_CONFIG_TP = 0x0200;
constexpr uint16_t EL3_CONFIG_BNC = 0x1000;
constexpr uint16_t EL3_CONFIG_AUI = 0x2000;
constexpr uint16_t EL3_CONFIG_ENABLE = 0x0001;
constexpr unsigned EL3_XCVR_SHIFT = 14;
constexpr uint16_t EL3_XCVR_TP = 0, EL3_XCVR_AUI = 1, EL3_XCVR_RESERVED = 2, EL3_XCVR_BNC = 3;
constexpr uint16_t EL3_RESOURCE_DISABLED = 0x0f00; // interrupt line 0
constexpr uint16_t EL3_EEPROM_BUSY = 0x8000;
constexpr uint16_t EL3_EEPROM_READ = 0x0080;

// Window 1.
constexpr unsigned EL3_W1_FIFO = 0x00;
constexpr unsigned EL3_W1_RX_STATUS = 0x08;
constexpr unsigned EL3_W1_TX_STATUS = 0x0b; // 8-bit; a write pops the entry
constexpr unsigned EL3_W1_FREE_BYTES = 0x0c;
constexpr uint16_t EL3_RX_INCOMPLETE = 0x8000;
constexpr uint16_t EL3_RX_ERROR = 0x4000;
constexpr uint16_t EL3_RX_COUNT = 0x07ff;
constexpr uint8_t EL3_TX_COMPLETE = 0x80;
constexpr uint8_t EL3_TX_ERRORS = 0x1c; // jabber, underrun, maximum collisions
constexpr unsigned EL3_TX_STATUS_DEPTH = 31;

// Window 2.
constexpr unsigned EL3_W2_STATION = 0x00;

// Window 3 (PCI boards).
constexpr unsigned EL3_W3_INTERNAL_CONFIG = 0x00;
constexpr unsigned EL3_W3_AVAILABLE = 0x08;
constexpr unsigned EL3_CONNECTOR_SHIFT = 20;
constexpr uint32_t EL3_CONNECTOR_FIELD = 0x7u << EL3_CONNECTOR_SHIFT;
constexpr uint32_t EL3_AUTO_SELECT = 1u << 24;
constexpr uint16_t EL3_AVAILABLE_MASK = 0x7f;

// Window 4.
constexpr unsigned EL3_W4_MEDIA = 0x0a;
constexpr uint16_t EL3_MEDIA_TP = 0x00c0; // jabber guard and link beat
constexpr uint16_t EL3_MEDIA_LINK_BEAT = 0x0080;

// EEPROM words.
constexpr unsigned EL3_EEPROM_STATION = 0;
constexpr unsigned EL3_EEPROM_PRODUCT = 3;
constexpr unsigned EL3_EEPROM_MANUFACTURER = 7;
constexpr unsigned EL3_EEPROM_ADDR_CONFIG = 8;
constexpr unsigned EL3_EEPROM_PCI_STATION = 10;
constexpr uint16_t EL3_MANUFACTURER_ID = 0x6d50;

// The product id the shared front ends look for, and the mask that lets every
// revision of it pass.
constexpr uint16_t EL3_PRODUCT_3C509 = 0x9050;
constexpr uint16_t EL3_PRODUCT_MASK = 0xf0ff;

constexpr unsigned ETHERLINK3_OBJECT = error_object(driver_object::etherlink3);

io_window etherlink3_window(uint32_t ioaddr);
void etherlink3_select_window(const io_window& regs, unsigned window);
// Issues `command` and waits, bounded, for the board to finish it.
bool etherlink3_command_wait(const io_window& regs, uint16_t command);
bool etherlink3_wait(const io_window& regs);
// Issues each command in turn, without waiting.
template <size_t N> void etherlink3_commands(const io_window& regs, const uint16_t (&commands)[N]) {
	for (uint16_t command : commands)
		regs.write16(EL3_COMMAND, command);
}
// Word `index` of the board's EEPROM, 0xffff when the EEPROM stays busy.
uint16_t etherlink3_read_eeprom(uint32_t ioaddr, unsigned index);
// Nonzero when the board's product id matches under `mask` and its configured
// transceiver is present: the board is then reset and left receiving.
int etherlink3_probe(legacy_nic* nic, uint16_t id, uint16_t mask);
void etherlink3_disable(legacy_nic* nic);
// Empties the transmit status stack after a reset.
void etherlink3_clear_tx_status(const io_window& regs);

extern const legacy_nic_operations etherlink3_operations;
void etherlink3_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			 const uint8_t* data);
int etherlink3_poll(legacy_nic* nic, int retrieve);
void etherlink3_irq(legacy_nic* nic, int action);

} // namespace tarn
