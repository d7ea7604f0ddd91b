// Yukon MAC and PHY layer: the MAC windows of both chip classes, PHY access, the resets
// at probe, start-up at open, stop at close, and link detection from PHY events (class B
// and class A with an external PHY) or a poll of the internal PHY (class A).
#include "core/timer.h"
#include "drivers/net/yukon/yukon.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- MAC windows -------------------------------------------------------------------------------

constexpr uint32_t YUKON_A_MAC = 0x2000; // 16-bit register r at + 0x1000 x port + 2 x r
constexpr uint32_t YUKON_B_MAC = 0x2800; // 16-bit register r at + 0x1000 x port + r
constexpr uint32_t YUKON_MAC_STRIDE = 0x1000;

// Class A MAC registers.
constexpr unsigned A_COMMAND = 0x00;
constexpr uint16_t A_COMMAND_TX_RX = 0x0003;
constexpr uint16_t A_COMMAND_FULL_DUPLEX = 0x0010;
constexpr uint16_t A_COMMAND_LOOPBACK_OFF = 0x0020;
constexpr uint16_t A_COMMAND_NO_PAUSE = 0x0400;
constexpr uint16_t A_COMMAND_PHY_BUSY = 0x0800;
constexpr uint16_t A_COMMAND_PHY_READY = 0x1000;
constexpr unsigned A_TX_COMMAND = 0x20;
constexpr unsigned A_RX_COMMAND = 0x30;
constexpr uint16_t A_RX_COMMAND_HALF = 0x111;
constexpr uint16_t A_RX_COMMAND_FULL = 0x110;
constexpr unsigned A_PHY_ADDR = 0x34;
constexpr unsigned A_PHY_DATA = 0x38;
constexpr unsigned A_GP_STATUS = 0x40; // 32-bit; bit 0 while the internal PHY is busy
constexpr uint32_t A_GP_STATUS_BUSY = 1;
// A set bit holds its interrupt off: reset and link loss write 0xffff, and the link-up path clears
// single bits to let sources through.
constexpr unsigned A_IRQ_MASK = 0x44;
constexpr uint16_t A_IRQ_MASK_LINK = 0x0004;
constexpr uint16_t A_IRQ_MASK_AUTONEG = 0x0800;
constexpr unsigned A_IRQ_SOURCE = 0x48;
constexpr unsigned A_HW_CONFIG = 0x4c;
constexpr unsigned A_TX_THRESHOLD = 0x64;
constexpr unsigned A_PAUSE_TIME = 0x76;
constexpr unsigned A_EXACT_FIRST = 0x88; // fifteen exact-match slots, 8 apart
constexpr unsigned A_EXACT_SLOTS = 15;
constexpr unsigned A_EXACT_STRIDE = 8;
constexpr unsigned A_STATION = 0x108;
constexpr unsigned A_HASH = 0x110; // 0x110-0x116
constexpr unsigned A_RX_MAX = 0x11a;
constexpr unsigned A_MODE = 0x124; // 32-bit
constexpr uint32_t A_MODE_RESET = 0x2;
constexpr uint32_t A_MODE_CLEAR = 0x1;
constexpr uint32_t A_MODE_PAUSE = 0x02060000;
constexpr uint32_t A_MODE_OPEN = 0x4f80;
constexpr unsigned A_STATS = 0x200;
constexpr unsigned A_TX_STATS = 0x20c; // 32-bit
constexpr unsigned A_RX_STATS = 0x210; // 32-bit
constexpr unsigned A_EXT_PHY_IRQ = 0x1b;

// Class B MAC registers.
constexpr unsigned B_GP_CONTROL = 0x04;
constexpr uint16_t B_GP_TX_RX = 0x1800;
constexpr uint16_t B_GP_FULL_DUPLEX = 0x20;
constexpr uint16_t B_GP_FORCED = 0x07;
constexpr uint16_t B_GP_AUTONEG = 0xa8;
constexpr uint16_t B_GP_SPEED_100 = 0x0f;
constexpr uint16_t B_GP_SPEED_1000 = 0x8f;
constexpr uint16_t B_GP_FLOW_1 = 0x2012;
constexpr uint16_t B_GP_FLOW_2 = 0x12;
constexpr unsigned B_TX_CONTROL = 0x08;
constexpr unsigned B_RX_CONTROL = 0x0c;
constexpr uint16_t B_RX_CONTROL_FILTERS = 0xc000;
constexpr unsigned B_TX_FLOW = 0x10;
constexpr unsigned B_TX_PARAM = 0x14;
constexpr unsigned B_SERIAL_MODE = 0x18;
constexpr unsigned B_STATION_1 = 0x1c;
constexpr unsigned B_STATION_2 = 0x28;
constexpr unsigned B_HASH[4] = {0x34, 0x38, 0x3c, 0x40};
constexpr unsigned B_IRQ_MASKS[3] = {0x50, 0x54, 0x58};
constexpr unsigned B_SMI_CONTROL = 0x80;
constexpr uint16_t B_SMI_READ = 0x20;
constexpr uint16_t B_SMI_READ_VALID = 0x10;
constexpr uint16_t B_SMI_BUSY = 0x08;
constexpr unsigned B_SMI_DATA = 0x84;
constexpr unsigned B_PHY_ADDR_SHIFT = 11;
constexpr unsigned B_PHY_REG_SHIFT = 6;
constexpr unsigned B_PHY_ADDR = 0x88;
constexpr uint16_t B_PHY_ADDR_CLEAR_MIB = 0x20;
constexpr unsigned B_MIB_FIRST = 0x100;
constexpr unsigned B_MIB_LAST = 0x258;
constexpr unsigned B_MIB_STRIDE = 8;

// Chip registers of a port (+ 0x80 x port).
constexpr uint32_t YUKON_RX_FIFO_A_MODE = 0xc18;
constexpr uint32_t YUKON_RX_FIFO_B_FLUSH = 0xc4c;
constexpr uint32_t YUKON_RX_FIFO_B_THRESHOLD = 0xc50;
constexpr uint32_t YUKON_LINK_TIMER_A = 0xc24;
constexpr uint32_t YUKON_TX_FIFO_A_MODE = 0xd18;
constexpr uint32_t YUKON_TX_TIMER_A = 0xd24;
constexpr uint32_t YUKON_GMAC_CONTROL = 0xf00;
constexpr uint32_t YUKON_GPHY_CONTROL = 0xf04;
constexpr uint32_t YUKON_GMAC_IRQ = 0xf08;
constexpr uint32_t YUKON_GMAC_LINK = 0xf0c;
constexpr uint32_t YUKON_RX_LED_A = 0x1b0; // 0x1b0-0x1b3, their control at 0x1b8
constexpr uint32_t YUKON_RX_LED_A_CONTROL = 0x1b8;
constexpr uint8_t YUKON_RX_LED_A_VALUE = 0x48;
constexpr uint32_t YUKON_TX_LED_A = 0x1c0; // 0x1c0-0x1c3
constexpr uint16_t YUKON_LED_A_ON[2] = {0x80, 0x200};
constexpr uint16_t YUKON_LED_A_OFF[2] = {0x1000, 0x2000};
// Per port, the sum of the two bits below: 0x00010000 | 0x00000001 for port 0. Start sets both;
// stop keeps the direction bit set and clears the other, which drives the pin low.
constexpr uint32_t YUKON_GPIO_PHY_ON[2] = {0x00010001, 0x00040004};
constexpr uint32_t YUKON_GPIO_PHY_RESET_BIT[2] = {1u << 0, 1u << 2};
constexpr uint32_t YUKON_GPIO_PHY_DIR_BIT[2] = {1u << 16, 1u << 18};
constexpr uint32_t YUKON_GPIO_B1_SET = 0x02000200;
constexpr uint32_t YUKON_GPIO_B1_DIR = 0x02000000;
constexpr uint32_t YUKON_GPIO_B1_DATA = 0x200;

// ---- PHY registers -----------------------------------------------------------------------------

constexpr unsigned MII_CONTROL = 0x00;
constexpr uint16_t MII_CONTROL_RESET = 0x8000;
constexpr uint16_t MII_CONTROL_SPEED_100 = 0x2000;
constexpr uint16_t MII_CONTROL_AUTONEG = 0x1000;
constexpr uint16_t MII_CONTROL_POWER_DOWN = 0x0800;
constexpr uint16_t MII_CONTROL_RESTART = 0x0200;
constexpr uint16_t MII_CONTROL_FULL = 0x0100;
constexpr uint16_t MII_CONTROL_SPEED_1000 = 0x0040;
constexpr unsigned MII_STATUS = 0x01;
constexpr uint16_t MII_STATUS_LINK = 0x0004;
constexpr uint16_t MII_STATUS_AUTONEG_DONE = 0x0020;
constexpr unsigned MII_ID2 = 0x03;
constexpr unsigned MII_ADVERTISE = 0x04;
constexpr unsigned MII_PARTNER = 0x05;
constexpr uint16_t MII_PARTNER_REMOTE_FAULT = 0x2000;
constexpr unsigned MII_1000_CONTROL = 0x09;
constexpr unsigned MII_1000_STATUS = 0x0a;
constexpr uint16_t MII_1000_STATUS_FAULT = 0x8000;

// Class A internal PHY.
constexpr unsigned A_PHY_RES_ABILITY = 0x10;
constexpr uint16_t A_PHY_RES_MASK = 0x60;
constexpr uint16_t A_PHY_RES_FULL = 0x20;
constexpr uint16_t A_PHY_RES_HALF = 0x40;
constexpr uint16_t A_PHY_PARTNER_PAUSE_SYM = 0x80;
constexpr uint16_t A_PHY_PARTNER_PAUSE_MASK = 0x180;
constexpr uint16_t A_PHY_PARTNER_PAUSE_ASYM = 0x100;

// Class A external PHY.
constexpr unsigned X_PHY_CONTROL = 0x10;
constexpr unsigned X_PHY_EXT_CONTROL = 0x18;
constexpr uint16_t X_PHY_EXT_CONTROL_LINK = 0x20;
constexpr unsigned X_PHY_AUX_STATUS = 0x19;
constexpr uint16_t X_PHY_AUX_SPEED_MASK = 0x700;
constexpr uint16_t X_PHY_AUX_1000_HALF = 0x600;
constexpr uint16_t X_PHY_AUX_1000_FULL = 0x700;
constexpr unsigned X_PHY_IRQ_STATUS = 0x1a;
constexpr uint16_t X_PHY_IRQ_NEXT_PAGE = 0x200;
constexpr uint16_t X_PHY_IRQ_LINK = 0x402;
constexpr unsigned X_PHY_IRQ_MASK = 0x1b;
constexpr uint16_t X_PHY_IRQ_MASK_VALUE = 0xbbf1;
constexpr uint16_t X_PHY_ID_A = 0x6041;
constexpr uint16_t X_PHY_ID_B = 0x6044;

// Class B PHY.
constexpr unsigned B_PHY_CONTROL = 0x10;
constexpr unsigned B_PHY_STATUS = 0x11;
constexpr uint16_t B_PHY_STATUS_DUPLEX = 0x2000;
constexpr uint16_t B_PHY_STATUS_RESOLVED = 0x0800;
constexpr uint16_t B_PHY_STATUS_LINK = 0x0400;
constexpr uint16_t B_PHY_STATUS_SPEED = 0xc000;
constexpr uint16_t B_PHY_STATUS_100 = 0x4000;
constexpr uint16_t B_PHY_STATUS_1000 = 0x8000;
constexpr uint16_t B_PHY_STATUS_PAUSE = 0x0c;
constexpr unsigned B_PHY_IRQ_MASK = 0x12;
constexpr uint16_t B_PHY_IRQ_AUTONEG = 0x8800;
constexpr uint16_t B_PHY_IRQ_FORCED = 0xc480;
constexpr unsigned B_PHY_IRQ_STATUS = 0x13;
constexpr uint16_t B_PHY_IRQ_SPEED = 0x4000;
constexpr uint16_t B_PHY_IRQ_DUPLEX = 0x2000;
constexpr uint16_t B_PHY_IRQ_AUTONEG_DONE = 0x0800;
constexpr uint16_t B_PHY_IRQ_LINK = 0x0400;
constexpr unsigned B_PHY_EXT_CONTROL = 0x14;
constexpr unsigned B_PHY_LED_CONTROL = 0x18;
constexpr unsigned B_PHY_LED_OVERRIDE = 0x19;

constexpr uint16_t ADV_SELECTOR = 0x0001;

constexpr unsigned YUKON_PHY_TRIES = 1000;
constexpr unsigned YUKON_FIFO_TRIES = 10;

// Indexed by requested pause mode. Modes 0 and 1 advertise nothing, 2 the asymmetric bit, 3 the
// symmetric bit and 4 both; copper and fibre keep these bits in different places.
const uint16_t yukon_pause_copper[5] = {0x0000, 0x0000, 0x0800, 0x0400, 0x0c00};
const uint16_t yukon_pause_fibre[5] = {0x0000, 0x0000, 0x0100, 0x0080, 0x0180};

struct phy_fixup {
	uint8_t reg;
	uint16_t value;
};
// Written strictly in order, since the same registers are loaded again and again. Both lists open
// with 0x0c20 in register 0x18 and close with 0x0420, which takes bit 0x0800 away again.
constexpr phy_fixup YUKON_FIXUP_6041[] = {
	{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1104}, {0x17, 0x0013}, {0x15, 0x0404}, {0x17, 0x8006},
	{0x15, 0x0132}, {0x17, 0x8006}, {0x15, 0x0232}, {0x17, 0x800d}, {0x15, 0x000f}, {0x18, 0x0420},
};
constexpr phy_fixup YUKON_FIXUP_6044[] = {
	{0x18, 0x0c20}, {0x17, 0x0012}, {0x15, 0x1204}, {0x17, 0x0013}, {0x15, 0x0a04}, {0x18, 0x0420},
};

// A pause mode from outside the tables' range reads as none.
static uint16_t yukon_pause_bits(const uint16_t (&table)[5], uint32_t mode) { return mode < 5 ? table[mode] : 0; }

static bool bit(uint32_t value, unsigned n) { return value & (1u << n); }

// ---- register access ---------------------------------------------------------------------------

static uint32_t a_reg(unsigned port, unsigned reg) { return YUKON_A_MAC + YUKON_MAC_STRIDE * port + 2 * reg; }
// Here the register number is a plain byte offset: B_GP_CONTROL on port 1 is 0x2800 + 0x1000 +
// 0x04 = 0x3804.
static uint32_t b_reg(unsigned port, unsigned reg) { return YUKON_B_MAC + YUKON_MAC_STRIDE * port + reg; }

uint16_t yukon_a_read16(yukon_hw* hw, unsigned port, unsigned reg) { return hw->regs.read16(a_reg(port, reg)); }
void yukon_a_write16(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	hw->regs.write16(a_reg(port, reg), value);
}
// The window is 16 bits wide, so a 32-bit register is read as two halves, the low one at reg and
// the high one at reg + 2. The two reads are separate accesses.
uint32_t yukon_a_read32(yukon_hw* hw, unsigned port, unsigned reg) {
	uint32_t lo = yukon_a_read16(hw, port, reg);
	return lo | uint32_t(yukon_a_read16(hw, port, reg + 2)) << 16;
}
void yukon_a_write32(yukon_hw* hw, unsigned port, unsigned reg, uint32_t value) {
	yukon_a_write16(hw, port, reg, uint16_t(value));
	yukon_a_write16(hw, port, reg + 2, uint16_t(value >> 16));
}
// Packs the six address bytes into three words, the earlier byte low: an address that begins 02:1a
// has 0x1a02 as its first word. Register numbers go up by 2 for each word.
void yukon_a_set_addr(yukon_hw* hw, unsigned port, unsigned reg, const uint8_t* addr) {
	for (unsigned i = 0; i < 3; i++)
		yukon_a_write16(hw, port, reg + 2 * i, uint16_t(addr[2 * i] | addr[2 * i + 1] << 8));
}

uint16_t yukon_b_read16(yukon_hw* hw, unsigned port, unsigned reg) { return hw->regs.read16(b_reg(port, reg)); }
void yukon_b_write16(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	hw->regs.write16(b_reg(port, reg), value);
}
// The same packing as for class A, but the words lie 4 apart: a station address at 0x1c fills
// 0x1c, 0x20 and 0x24.
void yukon_b_set_addr(yukon_hw* hw, unsigned port, unsigned reg, const uint8_t* addr) {
	for (unsigned i = 0; i < 3; i++)
		yukon_b_write16(hw, port, reg + 4 * i, uint16_t(addr[2 * i] | addr[2 * i + 1] << 8));
}

// ---- PHY access --------------------------------------------------------------------------------

uint16_t yukon_a_phy_read(yukon_hw* hw, unsigned port, unsigned reg) {
	yukon_a_write16(hw, port, A_PHY_ADDR, uint16_t(reg | hw->phy_addr));
	uint16_t value = yukon_a_read16(hw, port, A_PHY_DATA);
	if (hw->phy_type == YUKON_PHY_INTERNAL)
		return yukon_a_read16(hw, port, A_PHY_DATA);
	for (unsigned i = 0; i < YUKON_PHY_TRIES; i++) {
		if (yukon_a_read16(hw, port, A_COMMAND) & A_COMMAND_PHY_READY)
			return yukon_a_read16(hw, port, A_PHY_DATA);
		udelay(1);
	}
	return value;
}

// Waits until the MAC has finished with the PHY: 0 when it is idle, -1 after 1000 polls about 1 us
// apart.
static int yukon_a_phy_wait(yukon_hw* hw, unsigned port) {
	for (unsigned i = 0; i < YUKON_PHY_TRIES; i++) {
		if (!(yukon_a_read16(hw, port, A_COMMAND) & A_COMMAND_PHY_BUSY))
			return 0;
		udelay(1);
	}
	return -1;
}

// Waits twice: before the data, so that an access still running is not disturbed, and after it, so
// that the caller knows the write is done. The first wait failing gives YUKON_EIO and nothing is
// written; the second gives YUKON_ETIMEDOUT.
int yukon_a_phy_write(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	yukon_a_write16(hw, port, A_PHY_ADDR, uint16_t(reg | hw->phy_addr));
	if (yukon_a_phy_wait(hw, port) != 0)
		return YUKON_EIO;
	yukon_a_write16(hw, port, A_PHY_DATA, value);
	if (yukon_a_phy_wait(hw, port) != 0)
		return YUKON_ETIMEDOUT;
	return 0;
}

// One control word holds the PHY address from bit 11, the register from bit 6 and the read
// command: PHY address 0 and register 0x11 give 0x440 | 0x20 = 0x460. A read that is not valid
// within the tries returns 0, the same as a register that holds 0.
uint16_t yukon_b_phy_read(yukon_hw* hw, unsigned port, unsigned reg) {
	yukon_b_write16(hw, port, B_SMI_CONTROL,
			uint16_t(hw->phy_addr << B_PHY_ADDR_SHIFT | reg << B_PHY_REG_SHIFT | B_SMI_READ));
	for (unsigned i = 0; i < YUKON_PHY_TRIES; i++) {
		udelay(1);
		if (yukon_b_read16(hw, port, B_SMI_CONTROL) & B_SMI_READ_VALID)
			return yukon_b_read16(hw, port, B_SMI_DATA);
	}
	return 0;
}

int yukon_b_phy_write(yukon_hw* hw, unsigned port, unsigned reg, uint16_t value) {
	// The data goes first because the control write below starts the transfer.
	yukon_b_write16(hw, port, B_SMI_DATA, value);
	yukon_b_write16(hw, port, B_SMI_CONTROL, uint16_t(hw->phy_addr << B_PHY_ADDR_SHIFT | reg << B_PHY_REG_SHIFT));
	for (unsigned i = 0; i < YUKON_PHY_TRIES; i++) {
		udelay(1);
		if (!(yukon_b_read16(hw, port, B_SMI_CONTROL) & B_SMI_BUSY))
			return 0;
	}
	// The busy bit outlasted the tries, so whether the PHY took the value is unknown.
	return YUKON_EIO;
}

// ---- resets --------------------------------------------------------------------------------------

// Class A activity LEDs, set at probe and again at each open.
void yukon_a_leds(yukon_hw* hw) {
	hw->regs.write16(YUKON_RX_LED_A_CONTROL, 2);
	for (unsigned i = 0; i < 4; i++)
		hw->regs.write8(YUKON_RX_LED_A + i, YUKON_RX_LED_A_VALUE);
	for (unsigned i = 0; i < 4; i++)
		hw->regs.write8(YUKON_TX_LED_A + i, 0);
}

// Quiets a class A port: interrupts masked, both command registers and the mode cleared, the hash
// filter emptied. yukon_a_stop uses it after switching off traffic. It does not touch A_COMMAND,
// so the caller has to clear the transmit and receive enables.
void yukon_a_reset(yukon_hw* hw, unsigned port) {
	hw->regs.write8(yukon_port_reg(YUKON_GMAC_LINK, port), 0);
	yukon_a_write32(hw, port, A_GP_STATUS, 4);
	yukon_a_write16(hw, port, A_IRQ_MASK, 0xffff);
	yukon_a_write32(hw, port, A_MODE, 0);
	yukon_a_write16(hw, port, A_TX_COMMAND, 0);
	yukon_a_write16(hw, port, A_RX_COMMAND, 0);
	if (hw->phy_type == YUKON_PHY_EXTERNAL)
		yukon_a_write16(hw, port, A_EXT_PHY_IRQ, 0xffff);
	for (unsigned i = 0; i < 4; i++)
		yukon_a_write16(hw, port, A_HASH + 2 * i, 0);
	uint32_t mode = yukon_a_read32(hw, port, A_MODE);
	// Two pulses on top of the same base value: the second write drops the bit that the first one
	// set.
	yukon_a_write32(hw, port, A_MODE, mode | A_MODE_RESET);
	yukon_a_write32(hw, port, A_MODE, mode | A_MODE_CLEAR);
}

// Masks the PHY's interrupts and empties the hash filter while leaving the filter bits on. The
// transmit and receive enables are left alone; yukon_b_stop clears them itself.
void yukon_b_reset(yukon_hw* hw, unsigned port) {
	yukon_b_phy_write(hw, port, B_PHY_IRQ_MASK, 0);
	for (unsigned reg : B_HASH)
		yukon_b_write16(hw, port, reg, 0);
	yukon_b_write16(hw, port, B_RX_CONTROL, yukon_b_read16(hw, port, B_RX_CONTROL) | B_RX_CONTROL_FILTERS);
}

// ---- class A link --------------------------------------------------------------------------------

static void yukon_a_link_up(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	uint16_t cmd = yukon_a_read16(hw, p, A_COMMAND);
	// With no pause, or pause sent by our side only, the peer's pause frames are to be ignored.
	if (yp->flow_status == YUKON_FLOW_NONE || yp->flow_status == YUKON_FLOW_OURS)
		cmd |= A_COMMAND_NO_PAUSE;
	else
		cmd &= ~A_COMMAND_NO_PAUSE;
	yukon_a_write16(hw, p, A_COMMAND, cmd);

	uint32_t mode = yukon_a_read32(hw, p, A_MODE);
	// The sending side: these are the two states in which this port may ask the peer to stop. The
	// MAC mode and the receive FIFO are switched together in both branches.
	if (yp->flow_status == YUKON_FLOW_OURS || yp->flow_status == YUKON_FLOW_BOTH) {
		yukon_a_write16(hw, p, A_PAUSE_TIME, 0xffff);
		mode |= A_MODE_PAUSE;
		hw->regs.write16(yukon_port_reg(YUKON_RX_FIFO_A_MODE, p), 0x80);
	} else {
		mode &= ~A_MODE_PAUSE;
		hw->regs.write16(yukon_port_reg(YUKON_RX_FIFO_A_MODE, p), 0x40);
	}
	yukon_a_write32(hw, p, A_MODE, mode);

	yukon_a_write16(hw, p, A_IRQ_MASK, yukon_a_read16(hw, p, A_IRQ_MASK) & ~A_IRQ_MASK_LINK);
	// Read for its effect: it acknowledges events that were pending from before.
	yukon_a_read16(hw, p, A_IRQ_SOURCE);

	cmd = yukon_a_read16(hw, p, A_COMMAND);
	if (hw->phy_type != YUKON_PHY_INTERNAL && yp->duplex == YUKON_DUPLEX_FULL)
		cmd |= A_COMMAND_FULL_DUPLEX;
	if (hw->phy_type == YUKON_PHY_EXTERNAL) {
		// Takes back the bit that yukon_a_start set in this register until the link came up.
		yukon_a_phy_write(hw, p, X_PHY_EXT_CONTROL,
				  yukon_a_phy_read(hw, p, X_PHY_EXT_CONTROL) & ~X_PHY_EXT_CONTROL_LINK);
		yukon_a_phy_write(hw, p, X_PHY_IRQ_MASK, X_PHY_IRQ_MASK_VALUE);
	}
	// The enables come last, once pause, duplex and PHY settings are in place.
	yukon_a_write16(hw, p, A_COMMAND, cmd | A_COMMAND_TX_RX);
	yukon_link_report_up(yp);
}

// Masks the interrupts on each call but reports the loss only once, when the link was up until
// now, so repeated polls of a dead link stay silent.
static void yukon_a_link_down(yukon_port* yp) {
	yukon_a_write16(yp->hw, yp->port, A_IRQ_MASK, 0xffff);
	if (netdev_link_ok(yp->netdev))
		yukon_link_report_down(yp);
}

// The link status bit latches a loss: the second read is the present state.
static uint16_t yukon_a_phy_status(yukon_port* yp) {
	yukon_a_phy_read(yp->hw, yp->port, MII_STATUS);
	return yukon_a_phy_read(yp->hw, yp->port, MII_STATUS);
}

// Link check for a class A port with an external PHY, run from its events and once at start.
// Without link it takes the port down. When negotiating, it returns without a change until a
// result is complete, free of a remote fault and at gigabit speed.
static void yukon_a_check_link(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	uint16_t s = yukon_a_phy_status(yp);
	if (!(s & MII_STATUS_LINK)) {
		yukon_a_link_down(yp);
		return;
	}
	if (yp->autoneg) {
		if (!(s & MII_STATUS_AUTONEG_DONE) || (yukon_a_phy_read(hw, p, MII_PARTNER) & MII_PARTNER_REMOTE_FAULT))
			return;
		// Bits 8 to 10 give the mode and bits 0 and 1 the pause result: 0x703 means gigabit full
		// duplex with pause both ways, 0x601 half duplex with pause sent by our side.
		uint16_t aux = yukon_a_phy_read(hw, p, X_PHY_AUX_STATUS);
		if ((aux & X_PHY_AUX_SPEED_MASK) == X_PHY_AUX_1000_HALF)
			yp->duplex = 0;
		else if ((aux & X_PHY_AUX_SPEED_MASK) == X_PHY_AUX_1000_FULL)
			yp->duplex = 1;
		else
			return;
		static constexpr uint32_t flow[4] = {YUKON_FLOW_NONE, YUKON_FLOW_OURS, YUKON_FLOW_PEER,
						     YUKON_FLOW_BOTH};
		yp->flow_status = flow[aux & 3];
		yp->speed = 1000;
	}
	if (!netdev_link_ok(yp->netdev))
		yukon_a_link_up(yp);
}

// Interrupt work for the external PHY; other PHY types return at once, as yukon_a_link_timer
// covers the internal one.
void yukon_a_phy_event(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	if (hw->phy_type != YUKON_PHY_EXTERNAL)
		return;
	uint16_t i = yukon_a_phy_read(hw, yp->port, X_PHY_IRQ_STATUS);
	if (i & X_PHY_IRQ_NEXT_PAGE) {
		// Sets bit 0x4000, loopback in the standard control register, and clears it again, leaving
		// the other bits as read.
		uint16_t c = yukon_a_phy_read(hw, yp->port, MII_CONTROL);
		yukon_a_phy_write(hw, yp->port, MII_CONTROL, c | 0x4000);
		yukon_a_phy_write(hw, yp->port, MII_CONTROL, c & 0xbfff);
	}
	if (i & X_PHY_IRQ_LINK)
		yukon_a_check_link(yp);
}

// Polls the internal PHY, which has no event path of its own here. It can run again and again: an
// unfinished negotiation returns early and is looked at on the next run, and a link already up is
// not brought up twice.
void yukon_a_link_timer(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	// Bit 0 has to read clear three times in a row; a single set reading ends this run without
	// changing anything.
	for (unsigned i = 0; i < 3; i++) {
		if (yukon_a_read32(hw, p, A_GP_STATUS) & A_GP_STATUS_BUSY)
			return;
	}
	uint16_t s = yukon_a_phy_status(yp);
	if (!(s & MII_STATUS_LINK)) {
		yukon_a_link_down(yp);
		// The loss is the answer to the event that ran this check: reading the source
		// acknowledges it, or it stands until the link returns.
		yukon_a_read16(hw, p, A_IRQ_SOURCE);
		return;
	}
	if (yp->autoneg) {
		if (!(s & MII_STATUS_AUTONEG_DONE))
			return;
		uint16_t partner = yukon_a_phy_read(hw, p, MII_PARTNER);
		if (partner & MII_PARTNER_REMOTE_FAULT)
			return;
		// Only one of the two duplex bits may be set. Both or neither means there is no usable
		// result yet.
		uint16_t res = yukon_a_phy_read(hw, p, A_PHY_RES_ABILITY) & A_PHY_RES_MASK;
		if (res == A_PHY_RES_FULL)
			yp->duplex = 1;
		else if (res == A_PHY_RES_HALF)
			yp->duplex = 0;
		else
			return;
		uint16_t pause = partner & A_PHY_PARTNER_PAUSE_MASK;
		// Modes 3 and 4 accept symmetric pause from the peer. Mode 4 also accepts a peer that
		// offers only the asymmetric bit: partner bits 0x100 give YUKON_FLOW_PEER in mode 4 but
		// YUKON_FLOW_NONE in mode 3.
		if (yp->flow_control == 3 || yp->flow_control == 4) {
			if (partner & A_PHY_PARTNER_PAUSE_SYM)
				yp->flow_status = YUKON_FLOW_BOTH;
			else if (yp->flow_control == 4 && pause == A_PHY_PARTNER_PAUSE_ASYM)
				yp->flow_status = YUKON_FLOW_PEER;
			else
				yp->flow_status = YUKON_FLOW_NONE;
		} else if (yp->flow_control == 2) {
			// Mode 2 offers to send pause only, so the peer must show both bits, 0x180, for that
			// to be agreed.
			yp->flow_status = pause == A_PHY_PARTNER_PAUSE_MASK ? YUKON_FLOW_OURS : YUKON_FLOW_NONE;
		} else {
			yp->flow_status = YUKON_FLOW_NONE;
		}
		yp->speed = 1000;
	}
	if (!netdev_link_ok(yp->netdev))
		yukon_a_link_up(yp);
	// Lets one more interrupt source through after a good check, then acknowledges what was
	// pending, so an old event does not fire at once.
	yukon_a_write16(hw, p, A_IRQ_MASK, yukon_a_read16(hw, p, A_IRQ_MASK) & ~A_IRQ_MASK_AUTONEG);
	yukon_a_read16(hw, p, A_IRQ_SOURCE);
}

// ---- class A start-up and stop ---------------------------------------------------------------------

static void yukon_a_phy_fixups(yukon_hw* hw, unsigned port, const phy_fixup* fixups, size_t count) {
	for (size_t i = 0; i < count; i++)
		yukon_a_phy_write(hw, port, fixups[i].reg, fixups[i].value);
}

// Opens a class A port in a fixed order: the MAC out of reset, the PHY configured, then addresses,
// commands and FIFOs. Traffic is not enabled here; that happens in yukon_a_link_up, which the
// check for an external PHY may reach during this call and the internal PHY's poll reaches later.
void yukon_a_start(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	uint32_t fifo = yukon_port_reg(YUKON_TX_FIFO_A_MODE, p);
	for (unsigned i = 0; i < YUKON_FIFO_TRIES; i++) {
		// Repeats the write of 1 until it reads back, at most ten times. The 2 written after the
		// loop goes out whether or not it did.
		hw->regs.write16(fifo, 1);
		if (hw->regs.read16(fifo) & 1)
			break;
		udelay(1);
	}
	hw->regs.write16(fifo, 2);

	if (hw->phy_type == YUKON_PHY_EXTERNAL) {
		// The pin has to be switched on before the PHY can answer the accesses further down.
		hw->regs.write32(YUKON_GPIO, hw->regs.read32(YUKON_GPIO) | YUKON_GPIO_PHY_ON[p]);
		yukon_a_write16(hw, p, A_HW_CONFIG, 1);
	}
	if (hw->phy_type == YUKON_PHY_INTERNAL) {
		uint16_t control;
		if (yp->autoneg) {
			// Multiplying by 4 moves advertising bit 4 (0x10) to 0x40, while bit 5 becomes 0x20.
			// With 0x30 and pause mode 3 the result is 0x40 | 0x20 | 0x80 = 0xe0.
			uint16_t adv = uint16_t(((yp->advertising * 4) & 0x40) | (bit(yp->advertising, 5) ? 0x20 : 0) |
						yukon_pause_bits(yukon_pause_fibre, yp->flow_control));
			yukon_a_phy_write(hw, p, MII_ADVERTISE, adv);
			control = MII_CONTROL_AUTONEG | MII_CONTROL_RESTART;
		} else {
			control = yp->duplex == YUKON_DUPLEX_FULL ? MII_CONTROL_FULL : 0;
		}
		yukon_a_phy_write(hw, p, MII_CONTROL, control);
		// Asks for the link to be polled, since yukon_a_phy_event does nothing for this PHY.
		yp->use_link_timer = 1;
	} else {
		// The identifier picks the list of register writes this PHY needs; one that matches
		// neither value gets none.
		uint16_t id = yukon_a_phy_read(hw, p, MII_ID2);
		yukon_a_write16(hw, p, A_COMMAND, yukon_a_read16(hw, p, A_COMMAND) | A_COMMAND_LOOPBACK_OFF);
		if (id == X_PHY_ID_A)
			yukon_a_phy_fixups(hw, p, YUKON_FIXUP_6041, TARN_ARRAY_SIZE(YUKON_FIXUP_6041));
		else if (id == X_PHY_ID_B)
			yukon_a_phy_fixups(hw, p, YUKON_FIXUP_6044, TARN_ARRAY_SIZE(YUKON_FIXUP_6044));
		// Set for the time without link; yukon_a_link_up clears it.
		yukon_a_phy_write(hw, p, X_PHY_EXT_CONTROL,
				  yukon_a_phy_read(hw, p, X_PHY_EXT_CONTROL) | X_PHY_EXT_CONTROL_LINK);
		yukon_a_read16(hw, p, A_IRQ_SOURCE);
		uint16_t control, gig;
		if (yp->autoneg) {
			// Starts from 0x400 and adds 0x100 for half and 0x200 for full duplex, so both modes
			// give 0x700. Only gigabit is offered on this path.
			gig = uint16_t((bit(yp->advertising, 4) ? 0x500 : 0x400) |
				       (bit(yp->advertising, 5) ? 0x200 : 0));
			// Autonegotiation enable, restart and the gigabit speed bit: 0x1000 | 0x0200 | 0x0040.
			// The forced values below keep the speed bit and add 0x0100 for full duplex.
			control = 0x1240;
		} else {
			gig = 0x1000;
			control = yp->duplex == YUKON_DUPLEX_FULL ? 0x140 : 0x40;
		}
		yukon_a_phy_write(hw, p, MII_1000_CONTROL, gig);
		yukon_a_phy_write(hw, p, MII_ADVERTISE,
				  uint16_t(yukon_pause_bits(yukon_pause_copper, yp->flow_control) | ADV_SELECTOR));
		yukon_a_phy_write(hw, p, X_PHY_CONTROL, 0x20);
		yukon_a_phy_write(hw, p, MII_CONTROL, control);
		yukon_a_phy_write(hw, p, X_PHY_IRQ_MASK, X_PHY_IRQ_MASK_VALUE);
		// The state is looked at once now instead of waiting for the PHY's next event.
		yukon_a_check_link(yp);
	}

	const uint8_t* mac = yp->netdev->ll_addr;
	static const uint8_t zero[ETH_ALEN] = {};
	yukon_a_set_addr(hw, p, A_STATION, mac);
	// Zeroes the fifteen exact-match slots, 0x88 to 0xf8, so that no address from an earlier use
	// stays in them.
	for (unsigned i = 0; i < A_EXACT_SLOTS; i++)
		yukon_a_set_addr(hw, p, A_EXACT_FIRST + A_EXACT_STRIDE * i, zero);

	yukon_a_write16(hw, p, A_STATS, 3);
	yukon_a_write16(hw, p, A_STATS, 3);
	yukon_a_write16(hw, p, A_RX_MAX, 0x05aa);
	yukon_a_write16(hw, p, A_RX_COMMAND, yp->duplex == 0 ? A_RX_COMMAND_HALF : A_RX_COMMAND_FULL);
	yukon_a_write16(hw, p, A_TX_COMMAND, 1);
	yukon_a_write16(hw, p, A_TX_THRESHOLD, 0x200);
	yukon_a_write32(hw, p, A_MODE, A_MODE_OPEN);
	yukon_a_write32(hw, p, A_TX_STATS, 6);
	yukon_a_write32(hw, p, A_RX_STATS, 6);

	yukon_a_leds(hw);
	hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_A, p), 2);
	hw->regs.write16(yukon_port_reg(YUKON_RX_FIFO_A_MODE, p), 0x800);
	hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_A, p), 8);
	hw->regs.write8(yukon_port_reg(YUKON_TX_FIFO_A, p), 2);
	hw->regs.write16(yukon_port_reg(YUKON_TX_FIFO_A_MODE, p), 0x2820);
	hw->regs.write8(yukon_port_reg(YUKON_TX_FIFO_A, p), 8);
	hw->regs.write16(YUKON_LED_A_CONTROL, YUKON_LED_A_ON[p]);
}

// Closes a class A port: traffic off, MAC quieted and put back through its FIFO control register,
// then the external PHY's pin driven low. A later yukon_a_start undoes these steps.
void yukon_a_stop(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	yukon_a_write16(hw, p, A_COMMAND, yukon_a_read16(hw, p, A_COMMAND) & ~A_COMMAND_TX_RX);
	yukon_a_reset(hw, p);
	hw->regs.write16(YUKON_LED_A_CONTROL, YUKON_LED_A_OFF[p]);
	uint32_t fifo = yukon_port_reg(YUKON_TX_FIFO_A_MODE, p);
	hw->regs.write16(fifo, 2);
	for (unsigned i = 0; i < YUKON_PHY_TRIES; i++) {
		hw->regs.write16(fifo, 1);
		if (!(hw->regs.read16(fifo) & 1))
			break;
	}
	if (hw->phy_type != YUKON_PHY_INTERNAL) {
		uint32_t gpio = hw->regs.read32(YUKON_GPIO);
		hw->regs.write32(YUKON_GPIO, (gpio & ~YUKON_GPIO_PHY_RESET_BIT[p]) | YUKON_GPIO_PHY_DIR_BIT[p]);
		// Reading back pushes the posted write out to the chip before the code goes on.
		hw->regs.read32(YUKON_GPIO);
	}
	yukon_a_write16(hw, p, A_COMMAND, yukon_a_read16(hw, p, A_COMMAND) & ~A_COMMAND_TX_RX);
	yukon_a_read16(hw, p, A_COMMAND);
}

// ---- class B ---------------------------------------------------------------------------------------

static void yukon_b_phy_init(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	uint32_t adv = yp->advertising;
	if (yp->autoneg) {
		uint16_t ext = yukon_b_phy_read(hw, p, B_PHY_EXT_CONTROL);
		// Clears the field 0x0f70 and puts 0x0170 in its place; the other bits are kept.
		yukon_b_phy_write(hw, p, B_PHY_EXT_CONTROL, uint16_t((ext & 0xf08f) | 0x170));
	}
	uint16_t c = yukon_b_phy_read(hw, p, MII_CONTROL);
	if (!yp->autoneg)
		c &= ~MII_CONTROL_AUTONEG;
	// Resets the PHY with its other control bits as they were, except that a forced link loses
	// autonegotiation first.
	yukon_b_phy_write(hw, p, MII_CONTROL, c | MII_CONTROL_RESET);

	uint16_t gig, a, control;
	if (yp->autoneg) {
		if (hw->copper) {
			// With 0x3f advertised and pause mode 4 on copper, gig is 0x300 and a is 0x0001 |
			// 0x01e0 | 0x0c00 = 0x0de1.
			gig = uint16_t((bit(adv, 5) ? 0x200 : 0) | (bit(adv, 4) ? 0x100 : 0));
			a = uint16_t(ADV_SELECTOR | (bit(adv, 3) ? 0x100 : 0) | (bit(adv, 2) ? 0x80 : 0) |
				     (bit(adv, 1) ? 0x40 : 0) | (bit(adv, 0) ? 0x20 : 0) |
				     yukon_pause_bits(yukon_pause_copper, yp->flow_control));
		} else {
			gig = 0;
			// On fibre the two gigabit modes go into the advertisement itself, full at 0x20 and
			// half at 0x40, so the separate gigabit register stays 0.
			a = uint16_t(ADV_SELECTOR | (bit(adv, 5) ? 0x20 : 0) | (bit(adv, 4) ? 0x40 : 0) |
				     yukon_pause_bits(yukon_pause_fibre, yp->flow_control));
		}
		control = MII_CONTROL_AUTONEG | MII_CONTROL_RESTART;
	} else {
		gig = 0x1000;
		a = ADV_SELECTOR;
		// The reset bit goes along so that the forced speed and duplex take effect: 100 full is
		// 0x8000 | 0x0100 | 0x2000 = 0xa100. A speed other than 100 or 1000 adds no speed bit,
		// which means 10.
		control = uint16_t(MII_CONTROL_RESET | (yp->duplex == YUKON_DUPLEX_FULL ? MII_CONTROL_FULL : 0) |
				   (yp->speed == 100    ? MII_CONTROL_SPEED_100
				    : yp->speed == 1000 ? MII_CONTROL_SPEED_1000
							: 0));
	}
	yukon_b_phy_write(hw, p, MII_1000_CONTROL, gig);
	yukon_b_phy_write(hw, p, MII_ADVERTISE, a);
	// Comes after the two advertisement writes, as it restarts the PHY with them.
	yukon_b_phy_write(hw, p, MII_CONTROL, control);
	yukon_b_phy_write(hw, p, B_PHY_IRQ_MASK, yp->autoneg ? B_PHY_IRQ_AUTONEG : B_PHY_IRQ_FORCED);
}

// Enables the port's traffic and moves the PHY from its negotiation interrupts to the change
// interrupts, then reports the link. yukon_b_phy_event calls it after storing the speed, duplex
// and pause it has just read.
static void yukon_b_link_up(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	hw->regs.write8(yukon_port_reg(YUKON_GMAC_LINK, p), 0x0a);
	uint16_t g = yukon_b_read16(hw, p, B_GP_CONTROL);
	if (yp->duplex == YUKON_DUPLEX_FULL || yp->autoneg)
		g |= B_GP_FULL_DUPLEX;
	yukon_b_write16(hw, p, B_GP_CONTROL, g | B_GP_TX_RX);
	yukon_b_phy_write(hw, p, B_PHY_IRQ_MASK, B_PHY_IRQ_FORCED);
	yukon_link_report_up(yp);
}

// Only the top two bits count: 0x8000 is 1000, 0x4000 is 100, and both or neither are 10.
static uint16_t yukon_b_speed(uint16_t s) {
	if ((s & B_PHY_STATUS_SPEED) == B_PHY_STATUS_100)
		return 100;
	if ((s & B_PHY_STATUS_SPEED) == B_PHY_STATUS_1000)
		return 1000;
	return 10;
}

// Handles one class B PHY event from a single sample of the interrupt and status registers. A
// finished negotiation settles everything and returns; otherwise speed and duplex are refreshed
// before the link bit is acted on.
void yukon_b_phy_event(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	uint16_t i = yukon_b_phy_read(hw, p, B_PHY_IRQ_STATUS);
	uint16_t s = yukon_b_phy_read(hw, p, B_PHY_STATUS);

	if (i & B_PHY_IRQ_AUTONEG_DONE) {
		// A negotiation still faulty or unresolved leaves the link as it was.
		if ((yukon_b_phy_read(hw, p, MII_PARTNER) & MII_PARTNER_REMOTE_FAULT) ||
		    (yukon_b_phy_read(hw, p, MII_1000_STATUS) & MII_1000_STATUS_FAULT) || !(s & B_PHY_STATUS_RESOLVED))
			return;
		yp->duplex = (s & B_PHY_STATUS_DUPLEX) ? 1 : 0;
		yp->speed = yukon_b_speed(s);
		// The PHY has already worked out pause, in bits 2 and 3 of its status; this only
		// translates it.
		switch (s & B_PHY_STATUS_PAUSE) {
		case 0x4:
			yp->flow_status = YUKON_FLOW_PEER;
			break;
		case 0x8:
			yp->flow_status = YUKON_FLOW_OURS;
			break;
		case 0xc:
			yp->flow_status = YUKON_FLOW_BOTH;
			break;
		default:
			yp->flow_status = YUKON_FLOW_NONE;
		}
		// Half duplex at 10 or 100 gets no pause whatever was negotiated. The GMAC control then
		// takes 4 for pause off and 8 for on.
		bool no_pause = yp->flow_status == YUKON_FLOW_NONE || (yp->speed != 1000 && yp->duplex == 0);
		hw->regs.write8(yukon_port_reg(YUKON_GMAC_CONTROL, p), no_pause ? 4 : 8);
		yukon_b_link_up(yp);
		return;
	}
	if (i & B_PHY_IRQ_SPEED)
		yp->speed = yukon_b_speed(s);
	if (i & B_PHY_IRQ_DUPLEX)
		yp->duplex = (s & B_PHY_STATUS_DUPLEX) ? 1 : 0;
	if (i & B_PHY_IRQ_LINK) {
		if (s & B_PHY_STATUS_LINK) {
			yukon_b_link_up(yp);
		} else {
			// Stops traffic before the loss is reported and before the PHY is reset below.
			yukon_b_write16(hw, p, B_GP_CONTROL, yukon_b_read16(hw, p, B_GP_CONTROL) & ~B_GP_TX_RX);
			if (yp->flow_status == YUKON_FLOW_PEER)
				yukon_b_phy_write(hw, p, MII_ADVERTISE, yukon_b_phy_read(hw, p, MII_ADVERTISE) | 0x800);
			yukon_link_report_down(yp);
			// Starts the PHY over from the requested settings, which also puts its interrupt mask
			// back to the one for a new link.
			yukon_b_phy_init(yp);
		}
	}
}

// Opens a class B port: PHY and MAC through reset, the general control word, the PHY, the
// counters, then addresses and FIFOs. The enables for transmit and receive are in none of the
// values written here, so traffic waits for yukon_b_link_up.
void yukon_b_start(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	// From revision 7 on, this chip needs a GPIO pin set before the resets below and cleared after
	// them, with its direction bit kept on.
	bool b1_late = hw->chip_id == YUKON_CHIP_B1 && hw->chip_rev > 6;
	if (b1_late)
		hw->regs.write32(YUKON_GPIO, hw->regs.read32(YUKON_GPIO) | YUKON_GPIO_B1_SET);
	hw->regs.write32(yukon_port_reg(YUKON_GPHY_CONTROL, p), 1);
	hw->regs.write32(yukon_port_reg(YUKON_GMAC_CONTROL, p), 1);
	if (b1_late)
		hw->regs.write32(YUKON_GPIO, (hw->regs.read32(YUKON_GPIO) & ~YUKON_GPIO_B1_DATA) | YUKON_GPIO_B1_DIR);
	// The copper and fibre words differ in one bit, 0x00800000: 0x0bfde001 against 0x0b7de001.
	// Each is written twice, with the low bits going from 1 to 2 to take the PHY through reset.
	uint32_t c = hw->copper ? 0x00f00000 : 0x00700000;
	hw->regs.write32(yukon_port_reg(YUKON_GPHY_CONTROL, p), c | 0x0b0de001);
	hw->regs.write32(yukon_port_reg(YUKON_GPHY_CONTROL, p), c | 0x0b0de002);
	hw->regs.write32(yukon_port_reg(YUKON_GMAC_CONTROL, p), 0x0a);

	uint16_t g;
	if (!yp->autoneg) {
		yukon_b_write16(hw, p, B_GP_CONTROL, yukon_b_read16(hw, p, B_GP_CONTROL) | 7);
		// The forced values all have the low three bits set, 0x07, 0x0f and 0x8f, which
		// B_GP_AUTONEG leaves clear. A speed other than 100 or 1000 falls to the last choice, for
		// 10.
		g = yp->speed == 100 ? B_GP_SPEED_100 : yp->speed == 1000 ? B_GP_SPEED_1000 : B_GP_FORCED;
		if (yp->duplex == YUKON_DUPLEX_FULL)
			g |= B_GP_FULL_DUPLEX;
	} else {
		// 0xa8 already contains the full-duplex bit 0x20.
		g = B_GP_AUTONEG;
	}
	if (yp->flow_control == 1) {
		g |= B_GP_FLOW_1;
		hw->regs.write32(yukon_port_reg(YUKON_GMAC_CONTROL, p), 4);
	} else if (yp->flow_control == 2) {
		g |= B_GP_FLOW_2;
	}
	yukon_b_write16(hw, p, B_GP_CONTROL, g);

	// The value is dropped; the read is for its effect on old events, before the PHY is set up and
	// can raise new ones.
	hw->regs.read16(yukon_port_reg(YUKON_GMAC_IRQ, p));
	yukon_b_phy_init(yp);

	uint16_t r = yukon_b_read16(hw, p, B_PHY_ADDR);
	// While this bit is set, reading a counter clears it. The loop reads 0x100 to 0x258 in steps
	// of 8, 44 registers, and then the old value goes back so that later reads leave the counters
	// alone.
	yukon_b_write16(hw, p, B_PHY_ADDR, r | B_PHY_ADDR_CLEAR_MIB);
	for (unsigned reg = B_MIB_FIRST; reg <= B_MIB_LAST; reg += B_MIB_STRIDE)
		yukon_b_read16(hw, p, reg);
	yukon_b_write16(hw, p, B_PHY_ADDR, r);

	yukon_b_write16(hw, p, B_TX_CONTROL, 0x1000);
	yukon_b_write16(hw, p, B_RX_CONTROL, 0xe000);
	yukon_b_write16(hw, p, B_TX_FLOW, 0xffff);
	yukon_b_write16(hw, p, B_TX_PARAM, 0xd7c0);
	yukon_b_write16(hw, p, B_SERIAL_MODE, 0x221e);
	// The station address goes into both address register sets, six words in all.
	yukon_b_set_addr(hw, p, B_STATION_1, yp->netdev->ll_addr);
	yukon_b_set_addr(hw, p, B_STATION_2, yp->netdev->ll_addr);
	for (unsigned reg : B_IRQ_MASKS)
		yukon_b_write16(hw, p, reg, 0);

	hw->regs.write16(yukon_port_reg(YUKON_RX_FIFO_B_FLUSH, p), 0x1863);
	// 0x88 includes the flush bit 0x80; a chip that fails the test below gets 8, the same mode
	// without it.
	uint16_t v = 0x88;
	if (hw->chip_id == YUKON_CHIP_B0) {
		// Some of these chips cannot flush the receive FIFO on error; the test
		// register tells which.
		uint32_t saved = hw->regs.read32(YUKON_TEST32);
		// Writes all ones to one byte and sees whether any bit sticks. The probe disturbs the
		// register, so its 32-bit value is saved before and restored after.
		hw->regs.write8(YUKON_TEST8, 0xff);
		if (hw->regs.read8(YUKON_TEST8))
			v = 8;
		hw->regs.write32(YUKON_TEST32, saved);
	}
	hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_B, p), 2);
	hw->regs.write16(yukon_port_reg(YUKON_RX_FIFO_B, p), v);
	hw->regs.write8(yukon_port_reg(YUKON_RX_FIFO_B_THRESHOLD, p), 0x0b);
	hw->regs.write8(yukon_port_reg(YUKON_TX_FIFO_B, p), 2);
	hw->regs.write16(yukon_port_reg(YUKON_TX_FIFO_B, p), 8);
}

// Closes a class B port. The MAC is silenced first and the PHY powered down through it afterwards;
// the two resets come last because the PHY writes need the MAC's window working.
void yukon_b_stop(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	hw->regs.write8(yukon_port_reg(YUKON_GMAC_LINK, p), 0);
	yukon_b_reset(hw, p);
	yukon_b_write16(hw, p, B_GP_CONTROL, yukon_b_read16(hw, p, B_GP_CONTROL) & ~B_GP_TX_RX);
	// Reading back makes sure the disable has reached the chip before the PHY is touched.
	yukon_b_read16(hw, p, B_GP_CONTROL);
	yukon_b_phy_write(hw, p, B_PHY_CONTROL, yukon_b_phy_read(hw, p, B_PHY_CONTROL) | 2);
	// Reset and power-down are separate writes, each based on a fresh read, so the power-down
	// follows the reset and is not part of it.
	yukon_b_phy_write(hw, p, MII_CONTROL, yukon_b_phy_read(hw, p, MII_CONTROL) | MII_CONTROL_RESET);
	yukon_b_phy_write(hw, p, MII_CONTROL, yukon_b_phy_read(hw, p, MII_CONTROL) | MII_CONTROL_POWER_DOWN);
	hw->regs.write8(yukon_port_reg(YUKON_GPHY_CONTROL, p), 1);
	hw->regs.write8(yukon_port_reg(YUKON_GMAC_CONTROL, p), 1);
}

// Puts the port's link hardware to rest with fixed values, whatever the link state. Class A goes
// by PHY type first and then shares three writes; class B needs only two PHY registers, and those
// go through the MAC's PHY access.
void yukon_link_shutdown(yukon_port* yp) {
	yukon_hw* hw = yp->hw;
	unsigned p = yp->port;
	if (yukon_is_class_a(hw)) {
		if (hw->phy_type == YUKON_PHY_EXTERNAL) {
			yukon_a_phy_write(hw, p, X_PHY_CONTROL, 8);
		} else if (hw->phy_type == YUKON_PHY_INTERNAL) {
			hw->regs.write32(yukon_port_reg(YUKON_TX_TIMER_A, p), 0);
			hw->regs.write8(yukon_port_reg(YUKON_TX_TIMER_A_CONTROL, p), 2);
		}
		hw->regs.write8(yukon_port_reg(YUKON_LINK_CONTROL, p), YUKON_LINK_DOWN);
		hw->regs.write32(yukon_port_reg(YUKON_LINK_TIMER_A, p), 0);
		hw->regs.write8(yukon_port_reg(YUKON_LINK_TIMER_A_CONTROL, p), 2);
	} else {
		yukon_b_phy_write(hw, p, B_PHY_LED_CONTROL, 0);
		yukon_b_phy_write(hw, p, B_PHY_LED_OVERRIDE, 0x0aa8);
	}
}

} // namespace tarn
