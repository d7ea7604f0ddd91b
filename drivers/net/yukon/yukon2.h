/*
 * Holds the register offsets, bit values, records and error codes through which the driver and its
 * PHY layer work on one chip. A yukon2_hw stands for the whole function and a yukon2_port for one
 * port; the port points back through hw, and the PHY layer reaches a port's record as the private
 * area of dev[port]. Link settings pass through that record: yukon2_phy_init reads the requested
 * autonegotiation, speed, duplex, advertising and pause mode, and yukon2_phy_intr writes back what
 * was resolved. So dev[port] must be in place before either of them runs.
 */
#pragma once
// Yukon-2 controllers: the records the driver (yukon2.cpp) and its PHY layer
// (yukon2_phy.cpp) share. One PCI function carries one or two ports, each its own net
// device; the chip reads lists of 8-byte elements through per-queue prefetch units and
// reports every completion of both ports through one status ring.
#include "core/errno.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct io_buffer;
struct net_device;
struct pci_device;

// ---- chips -------------------------------------------------------------------------------------

constexpr uint8_t YUKON2_XL = 0xb3;
constexpr uint8_t YUKON2_EC_U = 0xb4;
constexpr uint8_t YUKON2_EX = 0xb5;
constexpr uint8_t YUKON2_EC = 0xb6;
constexpr uint8_t YUKON2_FE = 0xb7;
constexpr uint8_t YUKON2_FE_P = 0xb8;
constexpr uint8_t YUKON2_SUPR = 0xb9;
constexpr uint8_t YUKON2_UL_2 = 0xba;

constexpr uint64_t YUKON2_FIBRE = 1u << 1;
constexpr uint64_t YUKON2_GIGABIT = 1u << 2;
constexpr uint64_t YUKON2_NEWER_PHY = 1u << 3;
constexpr uint64_t YUKON2_RAM = 1u << 4;
constexpr uint64_t YUKON2_NO_CSUM_START = 1u << 5;
constexpr uint64_t YUKON2_EXTRA_SETUP = 1u << 7;

// ---- registers -----------------------------------------------------------------------------------

constexpr uint32_t YUKON2_CONTROL = 0x04;
constexpr uint8_t YUKON2_CONTROL_RESET_SET = 0x01;
constexpr uint32_t YUKON2_POWER = 0x05;
constexpr uint32_t YUKON2_INTR_SOURCE = 0x24;
constexpr uint32_t YUKON2_INTR_MASK = 0x0c;
constexpr uint32_t YUKON2_MAC_ADDR = 0x100; // + 8 x port
constexpr uint32_t YUKON2_CONFIG_WRITE = 0x158;
constexpr uint8_t YUKON2_CONFIG_WRITE_ON = 0x02;
constexpr uint8_t YUKON2_CONFIG_WRITE_OFF = 0x01;
constexpr uint32_t YUKON2_PORT_STRIDE = 0x80;
constexpr uint32_t YUKON2_LINK_CONTROL = 0xc3c;
constexpr uint8_t YUKON2_LINK_UP = 0x16;
constexpr uint8_t YUKON2_LINK_DOWN = 0x01;
constexpr uint32_t YUKON2_GMAC_CONTROL = 0xf00;
constexpr uint32_t YUKON2_GPHY_CONTROL = 0xf04;
constexpr uint32_t YUKON2_GMAC_IRQ = 0xf08;
constexpr uint32_t YUKON2_GMAC_LINK = 0xf0c;
constexpr uint8_t YUKON2_PAUSE_ON = 8;
constexpr uint8_t YUKON2_PAUSE_OFF = 4;
// Indexed by port. The second mask is the first moved up one byte, 0x1d << 8 = 0x1d00, so a single
// word carries both ports.
constexpr uint32_t YUKON2_INTR_PORT[2] = {0x0000001d, 0x00001d00};

// Port registers repeat every 0x80 bytes: YUKON2_LINK_CONTROL at 0xc3c becomes 0xcbc for port 1.
// The port number is not checked here.
constexpr uint32_t yukon2_port_reg(uint32_t reg, unsigned port) { return reg + YUKON2_PORT_STRIDE * port; }

// MAC registers of a port: 16-bit register r at 0x2800 + 0x1000 x port + r.
constexpr uint32_t YUKON2_MAC = 0x2800;
constexpr uint32_t YUKON2_MAC_STRIDE = 0x1000;
constexpr unsigned YUKON2_GM_GP_CONTROL = 0x04;
constexpr uint16_t YUKON2_GM_TX_RX = 0x1800;
constexpr unsigned YUKON2_GM_RX_CONTROL = 0x0c;
// Four 16-bit registers, 4 bytes apart, which together hold a 64-bit hash filter; yukon2_mac_reset
// zeroes them as a set.
constexpr unsigned YUKON2_GM_HASH[4] = {0x34, 0x38, 0x3c, 0x40};

// ---- records ---------------------------------------------------------------------------------------

constexpr unsigned YUKON2_LIST_SIZE = 128;
constexpr unsigned YUKON2_STATUS_SIZE = 512;
constexpr unsigned YUKON2_RX_BUFS = 19;

// The chip works on this memory behind the compiler's back, hence the volatile fields. Their order
// and widths are the layout the chip expects and cannot be rearranged.
struct yukon2_le {
	volatile uint32_t addr;
	volatile uint16_t length;
	volatile uint8_t ctrl;
	volatile uint8_t opcode;
};
// Padding would shift every element after the first away from where the chip looks for it.
static_assert(sizeof(yukon2_le) == 8);

struct yukon2_tx_entry {
	io_buffer* iob;
};

struct yukon2_rx_entry {
	io_buffer* iob;
	uint32_t addr;
};

struct yukon2_hw {
	io_window regs;
	pci_device* pdev;
	// Indexed by port number, the same index the PHY functions take.
	net_device* dev[2];
	uint64_t flags;
	uint8_t chip_id;
	uint8_t chip_rev;
	uint8_t pmd_type;
	uint8_t ports;
	yukon2_le* st_le;
	uint32_t st_idx;
	uint32_t st_dma;
};

struct yukon2_port {
	yukon2_hw* hw;
	net_device* netdev;
	uint32_t port;
	yukon2_tx_entry* tx_ring;
	yukon2_le* tx_le;
	uint16_t tx_cons;
	uint16_t tx_prod;
	uint32_t tx_le_dma;
	yukon2_rx_entry* rx_ring;
	yukon2_le* rx_le;
	uint16_t rx_next;
	uint16_t rx_put;
	uint16_t rx_data_size;
	uint32_t rx_le_dma;
	// Bits 0 to 5 offer 10 half, 10 full, 100 half, 100 full, 1000 half and 1000 full, so 0x3f
	// offers all six.
	uint16_t advertising;
	// In Mb/s: a request when autoneg is 0, a result after negotiation. A forced value other than
	// 100 or 1000 is set up as 10.
	uint16_t speed;
	uint8_t autoneg;
	uint8_t duplex;
	// Requested pause mode, 0 to 3; a larger value is treated as 0. Forced half duplex at 10 or
	// 100 makes yukon2_phy_init store 0 here.
	uint32_t flow_control;
	// The pause mode in force, in the same 0 to 3 coding. The PHY layer sets it when a negotiation
	// completes.
	uint32_t flow_status;
};

constexpr uint8_t YUKON2_DUPLEX_FULL = 1;

inline bool yukon2_is(const yukon2_hw* hw, uint8_t chip, uint8_t rev) {
	return hw->chip_id == chip && hw->chip_rev == rev;
}

constexpr unsigned YUKON2_OBJECT = error_object(driver_object::yukon2);
constexpr int YUKON2_ENOMEM = make_error(ENOMEM, YUKON2_OBJECT);
constexpr int YUKON2_EOPNOTSUPP = make_error(EOPNOTSUPP, YUKON2_OBJECT);
constexpr int YUKON2_EBUSY = make_error(EBUSY, YUKON2_OBJECT);
constexpr int YUKON2_EIO = make_error(EIO, YUKON2_OBJECT);
constexpr int YUKON2_EINVAL = make_error(EINVAL, YUKON2_OBJECT);
constexpr int YUKON2_ETIMEDOUT = make_error(ETIMEDOUT, YUKON2_OBJECT);
constexpr int YUKON2_ECANCELED = make_error(ECANCELED, YUKON2_OBJECT);
constexpr int YUKON2_ENOTSUP = make_error(ENOTSUP, YUKON2_OBJECT);
// The extra argument keeps these two apart from the plain codes with the same errno.
constexpr int YUKON2_EBUSY_RX = make_error(EBUSY, YUKON2_OBJECT, 1);   // receive FIFO overflow
constexpr int YUKON2_EINVAL_RX = make_error(EINVAL, YUKON2_OBJECT, 1); // length beyond the buffer

// ---- the PHY layer (yukon2_phy.cpp) ------------------------------------------------------------------

uint16_t yukon2_read16(yukon2_hw* hw, unsigned port, unsigned reg);
void yukon2_write16(yukon2_hw* hw, unsigned port, unsigned reg, uint16_t value);
uint16_t yukon2_phy_read(yukon2_hw* hw, unsigned port, unsigned reg);
int yukon2_phy_write(yukon2_hw* hw, unsigned port, unsigned reg, uint16_t value);
void yukon2_mac_reset(yukon2_hw* hw, unsigned port);
uint16_t yukon2_speed(yukon2_hw* hw, uint16_t status);
void yukon2_phy_init(yukon2_hw* hw, unsigned port);
void yukon2_phy_intr(yukon2_hw* hw, unsigned port);
void yukon2_link_up(yukon2_port* yp);
void yukon2_phy_power_down(yukon2_hw* hw, unsigned port);

} // namespace tarn
