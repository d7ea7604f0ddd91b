#pragma once
// Yukon gigabit controllers: the records the driver (yukon.cpp) and its MAC and PHY
// layer (yukon_phy.cpp) share. One PCI function carries one or two ports; each port is
// its own net device and both share one yukon_hw.
#include "core/errno.h"
#include "drivers/io.h"
#include "support/types.h"

namespace tarn {

struct io_buffer;
struct net_device;
struct pci_device;

// ---- chip identification ---------------------------------------------------------------------

constexpr uint8_t YUKON_CHIP_A = 0x0a; // class A: its own MAC window, internal or external PHY
constexpr uint8_t YUKON_CHIP_B0 = 0xb0;
constexpr uint8_t YUKON_CHIP_B1 = 0xb1;
constexpr uint8_t YUKON_CHIP_B2 = 0xb2;

constexpr uint8_t YUKON_PHY_INTERNAL = 0; // class A: the PHY behind the MAC, link polled
constexpr uint8_t YUKON_PHY_EXTERNAL = 1; // class A: an external PHY
constexpr uint16_t YUKON_PHY_ADDR_EXTERNAL = 0x100;

// ---- chip registers (byte offsets in BAR 0) ---------------------------------------------------

constexpr uint32_t YUKON_CONTROL = 0x04;
constexpr uint8_t YUKON_CONTROL_RESET_SET = 0x01;
constexpr uint8_t YUKON_CONTROL_RESET_CLEAR = 0x02;
constexpr uint8_t YUKON_CONTROL_MASTER_RESET_CLEAR = 0x08;
constexpr uint16_t YUKON_CONTROL_KEEP = 0x3800;
constexpr uint16_t YUKON_CONTROL_WIDE_BUS = 0x0300; // bits 8-9: the queue watermark
constexpr uint32_t YUKON_POWER = 0x06;
constexpr uint8_t YUKON_POWER_ON = 0x02;
constexpr uint16_t YUKON_POWER_OFF = 0x01;
constexpr uint32_t YUKON_LED = 0x07;
constexpr uint32_t YUKON_HW_STATUS = 0x08;
constexpr uint32_t YUKON_INTR_MASK = 0x0c;
constexpr uint32_t YUKON_HW_ERROR = 0x10;
constexpr uint32_t YUKON_HW_ERROR_MASK = 0x14;
constexpr uint32_t YUKON_STATUS = 0x18;
constexpr uint32_t YUKON_STATUS_PHY = 1u << 23;
constexpr uint32_t YUKON_MAC_ADDR = 0x100; // + 8 x port
constexpr uint32_t YUKON_MEDIA = 0x119;
constexpr uint32_t YUKON_CONFIG = 0x11a;
constexpr uint8_t YUKON_CONFIG_SINGLE_PORT = 0x01;
constexpr uint32_t YUKON_CHIP_ID = 0x11b;
constexpr uint32_t YUKON_RAM_CODE = 0x11c;
constexpr uint32_t YUKON_PHY_TYPE = 0x11d;
constexpr uint32_t YUKON_TEST32 = 0x120;
constexpr uint32_t YUKON_TEST8 = 0x123;
constexpr uint32_t YUKON_IRQ_MOD_CONTROL = 0x138;
constexpr uint32_t YUKON_IRQ_MOD_COUNT = 0x140;
constexpr uint32_t YUKON_IRQ_MOD_MASK = 0x148;
constexpr uint32_t YUKON_IRQ_HW_MOD_MASK = 0x14c;
constexpr uint32_t YUKON_CONFIG_WRITE = 0x158;
constexpr uint8_t YUKON_CONFIG_WRITE_ON = 0x02;
constexpr uint8_t YUKON_CONFIG_WRITE_OFF = 0x01;
constexpr uint32_t YUKON_GPIO = 0x15c;
constexpr uint32_t YUKON_LINK_CONTROL = 0xc3c; // + 0x80 x port
constexpr uint8_t YUKON_LINK_UP = 0x16;
constexpr uint8_t YUKON_LINK_DOWN = 0x01;
constexpr uint32_t YUKON_PORT_STRIDE = 0x80;
constexpr uint32_t YUKON_LED_A_CONTROL = 0x1f0; // class A, shared by both ports
// FIFO and timer controls of a port (+ 0x80 x port).
constexpr uint32_t YUKON_RX_FIFO_A = 0xc1c;
constexpr uint32_t YUKON_TX_FIFO_A = 0xd1c;
constexpr uint32_t YUKON_RX_FIFO_B = 0xc48;
constexpr uint32_t YUKON_TX_FIFO_B = 0xd48;
constexpr uint32_t YUKON_LINK_TIMER_A_CONTROL = 0xc28;
constexpr uint32_t YUKON_TX_TIMER_A_CONTROL = 0xd28;

// The PHY event summary of both ports sits in one bit of the mask; the rest per port.
constexpr uint32_t YUKON_INTR_BASE = 0x80000000;
constexpr uint32_t YUKON_INTR_PHY = 0x00800000;
constexpr uint32_t YUKON_INTR_PORT[2] = {0x28210080, 0x14082002};

constexpr uint32_t yukon_port_reg(uint32_t reg, unsigned port) { return reg + YUKON_PORT_STRIDE * port; }

// ---- records -----------------------------------------------------------------------------------

constexpr unsigned YUKON_RING_SIZE = 8;
constexpr size_t YUKON_AREA_LEN = 2 * YUKON_RING_SIZE * 32;

struct yukon_desc {
	volatile uint32_t control;
	volatile uint32_t next;
	volatile uint32_t addr_lo;
	volatile uint32_t addr_hi;
	volatile uint32_t status;
	volatile uint32_t unused;
	volatile uint32_t zero;
	volatile uint16_t csum_start[2];
};
static_assert(sizeof(yukon_desc) == 32);

struct yukon_element {
	yukon_element* next;
	yukon_desc* desc;
	io_buffer* iob;
};

struct yukon_ring {
	yukon_element* next;
	yukon_element* clean; // transmit: the oldest element not yet completed
	yukon_element* start;
};

struct yukon_hw {
	io_window regs;
	pci_device* pdev;
	uint32_t intr_mask;
	net_device* dev[2];
	uint8_t chip_id;
	uint8_t chip_rev;
	uint8_t copper;
	uint8_t ports;
	uint8_t phy_type;
	uint32_t ram_size;
	uint32_t ram_offset;
	uint16_t phy_addr;
};

struct yukon_port {
	yukon_hw* hw;
	net_device* netdev;
	uint32_t port;
	yukon_ring tx;
	yukon_ring rx;
	uint32_t flow_control;
	uint32_t flow_status;
	uint8_t autoneg;
	uint8_t duplex;
	uint16_t speed;
	uint32_t advertising;
	yukon_desc* mem;
	uint32_t dma;
	uint32_t use_link_timer;
};

// Negotiated pause results.
constexpr uint32_t YUKON_FLOW_NONE = 1;
constexpr uint32_t YUKON_FLOW_PEER = 2; // the peer sends pause
constexpr uint32_t YUKON_FLOW_OURS = 3; // this port sends pause
constexpr uint32_t YUKON_FLOW_BOTH = 4;

constexpr uint8_t YUKON_DUPLEX_FULL = 1;

inline bool yukon_is_class_a(const yukon_hw* hw) { return hw->chip_id == YUKON_CHIP_A; }

constexpr unsigned YUKON_OBJECT = error_object(driver_object::yukon);
constexpr int YUKON_ENOMEM = make_error(ENOMEM, YUKON_OBJECT);
constexpr int YUKON_EOPNOTSUPP = make_error(EOPNOTSUPP, YUKON_OBJECT);
constexpr int YUKON_EINVAL = make_error(EINVAL, YUKON_OBJECT);
constexpr int YUKON_EBUSY = make_error(EBUSY, YUKON_OBJECT);
constexpr int YUKON_EIO = make_error(EIO, YUKON_OBJECT);
constexpr int YUKON_ETIMEDOUT = make_error(ETIMEDOUT, YUKON_OBJECT);
constexpr int YUKON_EINVAL_RX = make_error(EINVAL, YUKON_OBJECT, 1); // received length beyond the buffer

// ---- the driver's side, used by the MAC and PHY layer -------------------------------------------

void yukon_link_report_up(yukon_port* yp);
void yukon_link_report_down(yukon_port* yp);

// ---- the MAC and PHY layer (yukon_phy.cpp) ------------------------------------------------------

uint16_t yukon_a_read16(yukon_hw* hw, unsigned port, unsigned reg);
void yukon_a_write16(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value);
uint32_t yukon_a_read32(yukon_hw* hw, unsigned port, unsigned reg);
void yukon_a_write32(yukon_hw* hw, unsigned port, unsigned reg, uint32_t value);
void yukon_a_set_addr(yukon_hw* hw, unsigned port, unsigned reg, const uint8_t* addr);
uint16_t yukon_b_read16(yukon_hw* hw, unsigned port, unsigned reg);
void yukon_b_write16(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value);
void yukon_b_set_addr(yukon_hw* hw, unsigned port, unsigned reg, const uint8_t* addr);
uint16_t yukon_a_phy_read(yukon_hw* hw, unsigned port, unsigned reg);
int yukon_a_phy_write(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value);
uint16_t yukon_b_phy_read(yukon_hw* hw, unsigned port, unsigned reg);
int yukon_b_phy_write(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value);

void yukon_a_leds(yukon_hw* hw);
void yukon_a_reset(yukon_hw* hw, unsigned port);
void yukon_b_reset(yukon_hw* hw, unsigned port);
void yukon_a_start(yukon_port* yp);
void yukon_b_start(yukon_port* yp);
void yukon_a_stop(yukon_port* yp);
void yukon_b_stop(yukon_port* yp);
void yukon_link_shutdown(yukon_port* yp);
void yukon_a_phy_event(yukon_port* yp);
void yukon_b_phy_event(yukon_port* yp);
void yukon_a_link_timer(yukon_port* yp);

// The PHY register 4 pause bits of each requested pause mode (0-4).
extern const uint16_t yukon_pause_copper[5];
extern const uint16_t yukon_pause_fibre[5];

} // namespace tarn
