// NVIDIA nForce/MCP built-in Ethernet: one memory window, 16 receive and 32 transmit
// 8-byte descriptors in one block, the PHY behind the controller's MII registers. A
// management unit in the chipset may share the MAC; the driver then leaves the paths
// to it when stopping.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/mii.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"
#include "support/utility.h"

namespace tarn {

// ---- features (the id's driver data) ---------------------------------------------------------

constexpr unsigned long NFORCE_F_POWER_CNTL = 0x100;
constexpr unsigned long NFORCE_F_WINDOW_724 = 0x200;
constexpr unsigned long NFORCE_F_WINDOW_1540 = 0xfa0; // any of these
constexpr unsigned long NFORCE_F_MGMT_UNIT = 0x2000;
constexpr unsigned long NFORCE_F_CORRECT_MAC = 0x4000;
constexpr unsigned long NFORCE_F_COLLISION_FIX = 0x8000;
constexpr unsigned long NFORCE_F_PAUSE_V1 = 0x10000;
constexpr unsigned long NFORCE_F_PAUSE_V2 = 0x20000;
constexpr unsigned long NFORCE_F_PAUSE_V3 = 0x40000;
// One of these bits means the MAC can send pause frames. Which one it is decides the value
// nforce_set_pause writes.
constexpr unsigned long NFORCE_F_PAUSE_TX = NFORCE_F_PAUSE_V1 | NFORCE_F_PAUSE_V2 | NFORCE_F_PAUSE_V3;
constexpr unsigned long NFORCE_F_PHY_RTL8201 = 0x400000;
constexpr unsigned long NFORCE_F_POWERUP_REV_A3 = 0x800000;

constexpr size_t NFORCE_WINDOW_SMALL = 624;
constexpr size_t NFORCE_WINDOW_MEDIUM = 724;
constexpr size_t NFORCE_WINDOW_LARGE = 1540;

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t NFORCE_IRQ_STATUS = 0x000;
constexpr uint32_t NFORCE_IRQ_EVENTS = 0x83ff;
constexpr uint32_t NFORCE_IRQ_LINK = 0x40;
constexpr uint32_t NFORCE_IRQ_MASK = 0x004;
constexpr uint32_t NFORCE_IRQ_ENABLED = 0xdf;
constexpr uint32_t NFORCE_SETUP = 0x008;
constexpr uint32_t NFORCE_SETUP_OPEN = 3;
constexpr uint32_t NFORCE_POLL_INTERVAL = 0x00c;
constexpr uint32_t NFORCE_POLL_INTERVAL_DEFAULT = 0xffff;
constexpr uint32_t NFORCE_MAC_RESET = 0x034;
constexpr uint32_t NFORCE_MAC_RESET_ASSERT = 0xf3;
constexpr uint32_t NFORCE_MISC1 = 0x080;
constexpr uint32_t NFORCE_MISC1_DEFAULT = 0x3b0f3c;
constexpr uint32_t NFORCE_MISC1_HD = 0x2;
constexpr uint32_t NFORCE_MISC1_PAUSE_TX = 0x1;
constexpr uint32_t NFORCE_TX_CTRL = 0x084;
constexpr uint32_t NFORCE_TX_CTRL_START = 1u << 0;
constexpr uint32_t NFORCE_TX_CTRL_MGMT_SEMA = 0xf00;
constexpr uint32_t NFORCE_TX_CTRL_HOST_SEMA = 0xf000;
constexpr uint32_t NFORCE_TX_CTRL_SEMA_MASK = NFORCE_TX_CTRL_MGMT_SEMA | NFORCE_TX_CTRL_HOST_SEMA;
constexpr uint32_t NFORCE_TX_CTRL_SYNC_READY = 1u << 16;
constexpr uint32_t NFORCE_TX_CTRL_SYNC_ERROR = 1u << 17;
constexpr uint32_t NFORCE_TX_CTRL_MGMT_BIT18 = 1u << 18;
constexpr uint32_t NFORCE_TX_CTRL_SYNC_START = 1u << 20;
constexpr uint32_t NFORCE_TX_CTRL_SYNC_MASK = 0xf0000;
constexpr uint32_t NFORCE_TX_CTRL_SYNC_PHY_INIT = 0x40000;
constexpr uint32_t NFORCE_XX_CTRL_PATH = 1u << 24; // transmit or receive path given to the host
constexpr uint32_t NFORCE_TX_CTRL_MGMT_PRESENT = 1u << 30;
constexpr uint32_t NFORCE_TX_STATUS = 0x088;
constexpr uint32_t NFORCE_XX_STATUS_BUSY = 1u << 0;
constexpr uint32_t NFORCE_PACKET_FILTER = 0x08c;
constexpr uint32_t NFORCE_PACKET_FILTER_DEFAULT = 0x80;
constexpr uint32_t NFORCE_PACKET_FILTER_PAUSE_RX = 1u << 3;
constexpr uint32_t NFORCE_RX_BUF_SIZE = 0x090;
constexpr uint32_t NFORCE_RX_CTRL = 0x094;
constexpr uint32_t NFORCE_RX_CTRL_START = 1u << 0;
constexpr uint32_t NFORCE_RX_STATUS = 0x098;
constexpr uint32_t NFORCE_SLOT_TIME = 0x09c;
constexpr uint32_t NFORCE_SLOT_TIME_DEFAULT = 0x7f00;
// Keeps the low byte and the bits above 17 of the slot time register, so changing speed does not
// disturb the random low byte that nforce_open puts there.
constexpr uint32_t NFORCE_SLOT_TIME_MASK = 0xfffc00ff;
constexpr uint32_t NFORCE_SLOT_TIME_1000 = 0x3ff00;
constexpr uint32_t NFORCE_TX_DEFERRAL = 0x0a0;
constexpr uint32_t NFORCE_TX_DEFERRAL_DEFAULT = 0x15050f;
constexpr uint32_t NFORCE_TX_DEFERRAL_RGMII_1000 = 0x14050f;
constexpr uint32_t NFORCE_TX_DEFERRAL_RGMII_STRETCH = 0x16070f;
constexpr uint32_t NFORCE_TX_DEFERRAL_RGMII_10_FIX = 0x16190f;
constexpr uint32_t NFORCE_TX_DEFERRAL_RGMII_100_FIX = 0x16300f;
constexpr uint32_t NFORCE_TX_DEFERRAL_MII_FIX = 0x152000;
constexpr uint32_t NFORCE_RX_DEFERRAL = 0x0a4;
constexpr uint32_t NFORCE_RX_DEFERRAL_DEFAULT = 0x16;
constexpr uint32_t NFORCE_MAC_ADDR_A = 0x0a8;
constexpr uint32_t NFORCE_MAC_ADDR_B = 0x0ac;
constexpr uint32_t NFORCE_MULTICAST_ADDR_A = 0x0b0;
constexpr uint32_t NFORCE_MULTICAST_ADDR_B = 0x0b4;
constexpr uint32_t NFORCE_MULTICAST_MASK_A = 0x0b8;
constexpr uint32_t NFORCE_MULTICAST_MASK_B = 0x0bc;
constexpr uint32_t NFORCE_PHY_IFACE = 0x0c0;
constexpr uint32_t NFORCE_PHY_IFACE_100 = 1u << 0;
constexpr uint32_t NFORCE_PHY_IFACE_1000 = 1u << 1;
constexpr uint32_t NFORCE_PHY_IFACE_HD = 1u << 8;
constexpr uint32_t NFORCE_PHY_IFACE_RGMII = 1u << 28;
constexpr uint32_t NFORCE_TX_RING_ADDR = 0x100;
constexpr uint32_t NFORCE_RX_RING_ADDR = 0x104;
constexpr uint32_t NFORCE_RING_SIZES = 0x108;
constexpr uint32_t NFORCE_TX_POLL = 0x10c;
constexpr uint32_t NFORCE_TX_POLL_MAC_REVERSED = 1u << 15;
constexpr uint32_t NFORCE_LINK_SPEED = 0x110;
constexpr uint32_t NFORCE_LINK_SPEED_FORCE = 0x10000;
// The values fall as the speed rises: 1000 for 10 Mb/s, 100 for 100 Mb/s, 50 for gigabit. They are
// compared for equality and must not be ordered as speeds.
constexpr uint32_t NFORCE_LINK_SPEED_10 = NFORCE_LINK_SPEED_FORCE | 1000;
constexpr uint32_t NFORCE_LINK_SPEED_100 = NFORCE_LINK_SPEED_FORCE | 100;
constexpr uint32_t NFORCE_LINK_SPEED_1000 = NFORCE_LINK_SPEED_FORCE | 50;
static_assert(NFORCE_LINK_SPEED_10 == 0x103e8 && NFORCE_LINK_SPEED_100 == 0x10064 && NFORCE_LINK_SPEED_1000 == 0x10032);
constexpr uint32_t NFORCE_SETUP5 = 0x130;
constexpr uint32_t NFORCE_SETUP5_READY = 1u << 31;
constexpr uint32_t NFORCE_REG_13C = 0x13c;
constexpr uint32_t NFORCE_REG_13C_VALUE = 0x200010;
constexpr uint32_t NFORCE_TXRX_CTRL = 0x144;
constexpr uint32_t NFORCE_TXRX_CTRL_KICK = 0x1;
constexpr uint32_t NFORCE_TXRX_CTRL_BIT1 = 0x2;
constexpr uint32_t NFORCE_TXRX_CTRL_BIT2 = 0x4;
constexpr uint32_t NFORCE_TXRX_CTRL_RESET = 0x10;
constexpr uint32_t NFORCE_TX_PAUSE = 0x170;
constexpr uint32_t NFORCE_TX_PAUSE_DISABLED = 0x0fff0080;
constexpr uint32_t NFORCE_TX_PAUSE_V1 = 0x01800010;
constexpr uint32_t NFORCE_TX_PAUSE_V2 = 0x056003f0;
constexpr uint32_t NFORCE_TX_PAUSE_V3 = 0x09f00880;
constexpr uint32_t NFORCE_TX_PAUSE_LIMIT = 0x174;
constexpr uint32_t NFORCE_TX_PAUSE_LIMIT_ENABLE = 1u << 16;
constexpr uint32_t NFORCE_MII_STATUS = 0x180;
constexpr uint32_t NFORCE_MII_STATUS_ERROR = 1u << 0;
constexpr uint32_t NFORCE_MII_STATUS_ACK = 0x7;
constexpr uint32_t NFORCE_MII_STATUS_LINK = 0x8;
constexpr uint32_t NFORCE_MII_STATUS_ALL = 0xf;
constexpr uint32_t NFORCE_MII_MASK = 0x184;
constexpr uint32_t NFORCE_MII_MASK_LINK = 0x8;
constexpr uint32_t NFORCE_ADAPTER_CTRL = 0x188;
constexpr uint32_t NFORCE_ADAPTER_CTRL_PHY_VALID = 1u << 20;
constexpr uint32_t NFORCE_ADAPTER_CTRL_OPEN = 0x140000;
constexpr unsigned NFORCE_ADAPTER_CTRL_PHY_SHIFT = 24;
constexpr uint32_t NFORCE_MII_SPEED = 0x18c;
constexpr uint32_t NFORCE_MII_SPEED_DEFAULT = 0x105;
constexpr uint32_t NFORCE_MII_CTRL = 0x190;
constexpr uint32_t NFORCE_MII_CTRL_INUSE = 1u << 15;
constexpr uint32_t NFORCE_MII_CTRL_WRITE = 1u << 10;
constexpr unsigned NFORCE_MII_CTRL_ADDR_SHIFT = 5;
constexpr uint32_t NFORCE_MII_DATA = 0x194;
constexpr uint32_t NFORCE_WOL_FLAGS = 0x200;
constexpr uint32_t NFORCE_MGMT_GET_VERSION = 0x204;
constexpr uint32_t NFORCE_MGMT_VERSION = 0x208;
constexpr uint32_t NFORCE_MGMT_VERSION_BIT = 0x8;
constexpr uint32_t NFORCE_POWER_STATE = 0x26c;
constexpr uint32_t NFORCE_POWER_STATE_POWERUP = 1u << 15;
constexpr uint32_t NFORCE_POWER_STATE_VALID = 1u << 8;
constexpr uint32_t NFORCE_MGMT_CTRL = 0x278;
constexpr uint32_t NFORCE_MGMT_CTRL_MAC_IN_USE = 1u << 17;
constexpr uint32_t NFORCE_REG_300 = 0x300;
constexpr uint32_t NFORCE_POWER_STATE2 = 0x600;
constexpr uint32_t NFORCE_POWER_STATE2_POWERUP_MASK = 0xf15;
constexpr uint32_t NFORCE_POWER_STATE2_REV_A3 = 1u << 0;
constexpr uint32_t NFORCE_POWER_STATE2_PHY_RESET = 1u << 2;
constexpr uint32_t NFORCE_POWER_STATE2_GATE_CLOCKS = 0xf00;
constexpr uint8_t NFORCE_REVISION_A3 = 0xa2; // above: A3 or later

// ---- PHYs ------------------------------------------------------------------------------------

constexpr unsigned NFORCE_MII_CTRL1000 = 9;
constexpr uint16_t NFORCE_CTRL1000_MASK = 0x300;
constexpr uint16_t NFORCE_CTRL1000_FULL = 0x200;
constexpr unsigned NFORCE_MII_STAT1000 = 10;
constexpr uint16_t NFORCE_STAT1000_FULL = 0x800;
constexpr unsigned NFORCE_MII_EXPANSION = 6;
constexpr uint16_t NFORCE_EXPANSION_NWAY = 1u << 0;
constexpr uint16_t NFORCE_BMSR_ESTATUS = 0x100;
// The 10 and 100 Mb/s modes in both duplexes (0x1e0) plus both pause bits (0xc00).
constexpr uint16_t NFORCE_ADVERTISE_ALL = 0xde0;
constexpr uint16_t NFORCE_LPA_100FULL = 0x100;
constexpr uint16_t NFORCE_LPA_100HALF = 0x80;
constexpr uint16_t NFORCE_LPA_10FULL = 0x40;
constexpr uint16_t NFORCE_PAUSE_CAP = 0x400;
constexpr uint16_t NFORCE_PAUSE_ASYM = 0x800;
constexpr unsigned NFORCE_BMCR_RESET_POLLS = 102;

constexpr uint32_t NFORCE_OUI_CICADA = 0x03f1;
constexpr uint32_t NFORCE_OUI_VITESSE = 0x01c1;
constexpr uint32_t NFORCE_OUI_REALTEK = 0x0732;
constexpr uint32_t NFORCE_OUI_REALTEK_ALIAS = 0x0020; // some report this
constexpr uint32_t NFORCE_MODEL_MASK = 0x3f0;
constexpr uint32_t NFORCE_MODEL_220 = 0x220;
constexpr uint32_t NFORCE_MODEL_REALTEK_8211 = 0x110;
constexpr uint32_t NFORCE_MODEL_REALTEK_8201 = 0x200;

// Register/value pairs written in order.
struct nforce_phy_step {
	uint8_t reg;
	uint16_t value;
};
constexpr nforce_phy_step nforce_sequence_r[] = {
	{.reg = 0x1f, .value = 0x0000}, {.reg = 0x19, .value = 0x8e00}, {.reg = 0x1f, .value = 0x0001},
	{.reg = 0x13, .value = 0xad17}, {.reg = 0x14, .value = 0xfb54}, {.reg = 0x18, .value = 0xf5c7},
	{.reg = 0x1f, .value = 0x0000},
};

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned NFORCE_RX_RING = 16;
constexpr unsigned NFORCE_TX_RING = 32;
constexpr size_t NFORCE_RX_BUF_LEN = 1578;
constexpr size_t NFORCE_TX_MIN_LEN = ETH_ZLEN;
constexpr uint32_t NFORCE_DESC_OWN = 1u << 31;
constexpr uint32_t NFORCE_RX_ERROR = (1u << 30) | (1u << 16);
constexpr uint32_t NFORCE_RX_LEN_MASK = 0xffff;
constexpr uint32_t NFORCE_TX_LASTPACKET = 1u << 16;
// Each half holds a ring's length less one: 15 for receive in the upper half, 31 for transmit in
// the lower.
constexpr uint32_t NFORCE_RING_SIZES_VALUE = (NFORCE_RX_RING - 1) << 16 | (NFORCE_TX_RING - 1);
static_assert(NFORCE_RING_SIZES_VALUE == 0xf001f);

struct nforce_desc {
	// The controller reads and writes these words by DMA. The owner bit in flags decides whose
	// descriptor it is, so address and buffer must be in place before that bit is set.
	volatile uint32_t addr;
	volatile uint32_t flags;
};
static_assert(sizeof(nforce_desc) == 8);
// Receive descriptors come first and the transmit ring starts right behind them, at byte 128. Both
// are freed as one block through rx_ring.
constexpr size_t NFORCE_RING_BLOCK = (NFORCE_RX_RING + NFORCE_TX_RING) * sizeof(nforce_desc);
static_assert(NFORCE_RING_BLOCK == 384);
constexpr uint64_t NFORCE_DMA_LIMIT = uint64_t(1) << 32;

// Pause flags.
constexpr unsigned NFORCE_PAUSEFRAME_RX_CAPABLE = 0x01;
constexpr unsigned NFORCE_PAUSEFRAME_TX_CAPABLE = 0x02;
// The enable pair is the outcome for the present link and the part nforce_set_pause replaces. The
// capable, request and autoneg bits are set by nforce_probe and stay.
constexpr unsigned NFORCE_PAUSEFRAME_RX_ENABLE = 0x04;
constexpr unsigned NFORCE_PAUSEFRAME_TX_ENABLE = 0x08;
constexpr unsigned NFORCE_PAUSEFRAME_RX_REQ = 0x10;
constexpr unsigned NFORCE_PAUSEFRAME_TX_REQ = 0x20;
constexpr unsigned NFORCE_PAUSEFRAME_AUTONEG = 0x40;

struct nforce_nic {
	pci_device* pci;
	net_device* netdev;
	io_window regs;
	// The value for the link speed register, not a rate. Zero matches no real speed, which
	// nforce_open uses to force a full reprogramming.
	uint32_t linkspeed;
	unsigned duplex;
	unsigned phyaddr;
	uint32_t phy_oui;
	unsigned phy_rev;
	uint32_t phy_model;
	// Holds NFORCE_BMSR_ESTATUS when the PHY has extended status, otherwise something else. It
	// says what the PHY can do, not what was negotiated.
	uint16_t gigabit;
	// True while the management unit shares the MAC. The path functions then switch a path bit
	// instead of stopping the engine, and shared registers are left alone.
	bool mac_in_use;
	uint32_t mgmt_version;
	// True once the host semaphore was taken, so that the error path and nforce_remove know to
	// give it back.
	bool mgmt_sema;
	nforce_desc* rx_ring;
	io_buffer* rx_iobuf[NFORCE_RX_RING];
	unsigned rx_curr;
	nforce_desc* tx_ring;
	io_buffer* tx_iobuf[NFORCE_TX_RING];
	// Descriptors in flight. The indices alone cannot tell a full ring from an empty one, and this
	// count lets all 32 be used.
	unsigned tx_fill;
	unsigned tx_curr;
	unsigned tx_tail;
	unsigned pause_flags;
	unsigned long driver_data;
	uint16_t advertise;
};

constexpr unsigned NFORCE_OBJECT = error_object(driver_object::nforce);
constexpr int NFORCE_ENOMEM = make_error(ENOMEM, NFORCE_OBJECT);
constexpr int NFORCE_EINVAL = make_error(EINVAL, NFORCE_OBJECT);
constexpr int NFORCE_EINVAL_RX = make_error(EINVAL, NFORCE_OBJECT, 1);
constexpr int NFORCE_EADDRNOTAVAIL = make_error(EADDRNOTAVAIL, NFORCE_OBJECT);
constexpr int NFORCE_ENODEV = make_error(ENODEV, NFORCE_OBJECT);
constexpr int NFORCE_ENOBUFS = make_error(ENOBUFS, NFORCE_OBJECT);

// ---- register helpers ------------------------------------------------------------------------

static void nforce_flush(nforce_nic* nic) {
	// The barrier orders memory writes, and the register read pushes posted register writes out to
	// the device before the code goes on.
	mb();
	nic->regs.read32(NFORCE_IRQ_STATUS);
}

static uint32_t nforce_read(nforce_nic* nic, uint32_t reg) { return nic->regs.read32(reg); }
static void nforce_write(nforce_nic* nic, uint32_t reg, uint32_t value) { nic->regs.write32(reg, value); }
// Clears first and then sets, so a bit named in both ends up set. Passing ~X as `clear` keeps only
// X, as done for NFORCE_TX_POLL. This is a read and a write, not one atomic step.
static void nforce_modify(nforce_nic* nic, uint32_t reg, uint32_t clear, uint32_t set) {
	nforce_write(nic, reg, (nforce_read(nic, reg) & ~clear) | set);
}

// Whether (reg AND mask) reached target within the budget.
static bool nforce_reg_wait(nforce_nic* nic, uint32_t reg, uint32_t mask, uint32_t target, unsigned delay_us,
			    long budget_us) {
	nforce_flush(nic);
	for (;;) {
		// Delays before each read, so the budget counts waiting time and not the cost of the
		// reads. A delay of 10 with a budget of 10000 gives 1000 reads.
		udelay(delay_us);
		budget_us -= delay_us;
		if (budget_us < 0)
			return false;
		if ((nforce_read(nic, reg) & mask) == target)
			return true;
	}
}

// ---- MII -------------------------------------------------------------------------------------

constexpr int NFORCE_MII_READ = -1;

// The value read, 0 after a write, or -1 on failure.
static int nforce_mii_rw(nforce_nic* nic, unsigned addr, unsigned reg, int value) {
	// The mask 0x7 leaves out the link bit 0x8, so PHY accesses do not swallow a link event;
	// nforce_link_check acknowledges that one.
	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_ACK);
	// A transfer left unfinished is cancelled by writing the in-use bit back, and given 50
	// microseconds to settle before the new one starts.
	if (nforce_read(nic, NFORCE_MII_CTRL) & NFORCE_MII_CTRL_INUSE) {
		nforce_write(nic, NFORCE_MII_CTRL, NFORCE_MII_CTRL_INUSE);
		udelay(50);
	}
	// PHY address from bit 5 up, register number below. Register 4 of PHY 1 is 0x24, or 0x424 for
	// a write. The data has to be loaded first, because writing the control register starts the
	// transfer.
	uint32_t ctrl = (addr << NFORCE_MII_CTRL_ADDR_SHIFT) | reg;
	if (value != NFORCE_MII_READ) {
		nforce_write(nic, NFORCE_MII_DATA, static_cast<uint32_t>(value));
		ctrl |= NFORCE_MII_CTRL_WRITE;
	}
	nforce_write(nic, NFORCE_MII_CTRL, ctrl);
	if (!nforce_reg_wait(nic, NFORCE_MII_CTRL, NFORCE_MII_CTRL_INUSE, 0, 10, 10000))
		return -1;
	if (value != NFORCE_MII_READ)
		return 0;
	// The error bit separates a real value from a failed read. Callers rely on -1 here, as any
	// 16-bit register value is zero or positive as an int.
	if (nforce_read(nic, NFORCE_MII_STATUS) & NFORCE_MII_STATUS_ERROR)
		return -1;
	return static_cast<int>(nforce_read(nic, NFORCE_MII_DATA));
}

static int nforce_phy_read(nforce_nic* nic, unsigned reg) {
	return nforce_mii_rw(nic, nic->phyaddr, reg, NFORCE_MII_READ);
}
static int nforce_phy_write(nforce_nic* nic, unsigned reg, unsigned value) {
	return nforce_mii_rw(nic, nic->phyaddr, reg, static_cast<int>(value));
}
// Read, clear `clear`, set `set`, write: false on any failure.
static bool nforce_phy_modify(nforce_nic* nic, unsigned reg, unsigned clear, unsigned set) {
	int v = nforce_phy_read(nic, reg);
	// A failed read stops before the write; its -1 would otherwise be written to the PHY as data.
	return v >= 0 && nforce_phy_write(nic, reg, (static_cast<unsigned>(v) & ~clear) | set) == 0;
}
// The order of the steps matters, since register 0x1f switches what the following register numbers
// refer to. The first failure ends the sequence.
static bool nforce_phy_sequence(nforce_nic* nic, const nforce_phy_step* seq, size_t count) {
	for (size_t i = 0; i < count; i++) {
		if (nforce_phy_write(nic, seq[i].reg, seq[i].value) != 0)
			return false;
	}
	return true;
}
static bool nforce_sequence_r_write(nforce_nic* nic) {
	return nforce_phy_sequence(nic, nforce_sequence_r, TARN_ARRAY_SIZE(nforce_sequence_r));
}

// ---- PHY set-up ------------------------------------------------------------------------------

static bool nforce_is_realtek(const nforce_nic* nic, uint32_t model) {
	return nic->phy_oui == NFORCE_OUI_REALTEK && nic->phy_model == model;
}

static bool nforce_vitesse_init(nforce_nic* nic) {
	// The vendor's page 0x52b5 registers, written through its address/data window.
	return nforce_phy_write(nic, 0x1f, 0x52b5) == 0 && nforce_phy_write(nic, 0x10, 0xaf8a) == 0 &&
	       nforce_phy_modify(nic, 0x12, 0, 0) && nforce_phy_modify(nic, 0x11, 0xc, 8) &&
	       nforce_phy_write(nic, 0x10, 0x8f8a) == 0 && nforce_phy_write(nic, 0x10, 0xaf86) == 0 &&
	       nforce_phy_modify(nic, 0x12, 0xc, 8) && nforce_phy_modify(nic, 0x11, 0, 0) &&
	       nforce_phy_write(nic, 0x10, 0x8f86) == 0 && nforce_phy_write(nic, 0x10, 0xaf82) == 0 &&
	       nforce_phy_modify(nic, 0x12, 0, 0) && nforce_phy_modify(nic, 0x11, 0x180, 0x100) &&
	       nforce_phy_write(nic, 0x10, 0x8f82) == 0 && nforce_phy_write(nic, 0x1f, 0) == 0;
}

// Any MII failure ends the set-up early; the device is still usable as far as it got.
static void nforce_phy_init(nforce_nic* nic) {
	bool rgmii = nforce_read(nic, NFORCE_PHY_IFACE) & NFORCE_PHY_IFACE_RGMII;
	bool rtl8211 = nforce_is_realtek(nic, NFORCE_MODEL_REALTEK_8211);
	bool rtl8201 = nforce_is_realtek(nic, NFORCE_MODEL_REALTEK_8201);
	bool rtl8201_fix = rtl8201 && (nic->driver_data & NFORCE_F_PHY_RTL8201);

	// These first steps are PHY corrections that have to be in place before the general set-up
	// below.
	if (nic->phy_model == NFORCE_MODEL_220 && !nforce_phy_modify(nic, 0x1c, 0x300, 0))
		return;
	if (rtl8211 && nic->phy_rev == 0 && !nforce_sequence_r_write(nic))
		return;
	if (rtl8211 && nic->phy_rev == 1) {
		// This revision is reset through the controller's power register, with 25 ms for each
		// edge. That is why the reset through BMCR is left out for it further down.
		nforce_modify(nic, NFORCE_POWER_STATE2, 0, NFORCE_POWER_STATE2_PHY_RESET);
		mdelay(25);
		nforce_modify(nic, NFORCE_POWER_STATE2, NFORCE_POWER_STATE2_PHY_RESET, 0);
		mdelay(25);
		if (!nforce_phy_modify(nic, 0x11, 0, 8) || nforce_phy_write(nic, 0x1f, 5) != 0)
			return;
		// Between the two writes of 0x1f, register 1 belongs to the selected page and is not the
		// usual status register, although the constant's name is used for its number. The write is
		// skipped when bit 0x200 is set already.
		int v = nforce_phy_read(nic, MII_BMSR);
		if (v < 0 || (!(v & 0x200) && nforce_phy_write(nic, MII_BMSR, unsigned(v) | 0x200) != 0))
			return;
		if (nforce_phy_write(nic, 0x1f, 0) != 0)
			return;
	}
	if (rtl8201_fix && !nforce_phy_modify(nic, 0x11, 0, 0x1000))
		return;

	int adv = nforce_phy_read(nic, MII_ADVERTISE);
	if (adv < 0)
		return;
	// Adds to what the PHY already advertises and remembers the result, because the value has to
	// be written again after the reset.
	nic->advertise = static_cast<uint16_t>(adv | NFORCE_ADVERTISE_ALL);
	if (nforce_phy_write(nic, MII_ADVERTISE, nic->advertise) != 0)
		return;

	int bmsr = nforce_phy_read(nic, MII_BMSR);
	if (bmsr < 0)
		return;
	// Extended status marks a gigabit PHY. Both gigabit modes are taken out of the advertisement
	// and full duplex is put back only on an RGMII interface, so gigabit half duplex is not
	// offered.
	if (bmsr & NFORCE_BMSR_ESTATUS) {
		nic->gigabit = NFORCE_BMSR_ESTATUS;
		if (!nforce_phy_modify(nic, NFORCE_MII_CTRL1000, NFORCE_CTRL1000_MASK,
				       rgmii ? NFORCE_CTRL1000_FULL : 0))
			return;
	}

	// The revision already reset above just restarts negotiation. The others get a software reset
	// and 500 ms before the first look.
	if (rtl8211 && nic->phy_rev == 1) {
		if (!nforce_phy_modify(nic, MII_BMCR, 0, BMCR_ANENABLE | BMCR_ANRESTART))
			return;
	} else {
		if (!nforce_phy_modify(nic, MII_BMCR, 0, BMCR_RESET | BMCR_ANENABLE))
			return;
		mdelay(500);
		bool done = false;
		// The reset bit clears itself when the PHY is done. A read that fails counts as not done,
		// so the loop goes on, for about a second at most.
		for (unsigned i = 0; i < NFORCE_BMCR_RESET_POLLS && !done; i++) {
			int bmcr = nforce_phy_read(nic, MII_BMCR);
			done = bmcr >= 0 && !(bmcr & BMCR_RESET);
			if (!done)
				mdelay(10);
		}
		if (!done)
			return;
	}

	if (nic->phy_oui == NFORCE_OUI_CICADA) {
		if (rgmii && (!nforce_phy_modify(nic, 0x17, 0xfe00, 0x1200) || !nforce_phy_modify(nic, 0x1c, 0, 4)))
			return;
		if (!nforce_phy_modify(nic, 0x16, 0, 0x2000))
			return;
	}
	if (nic->phy_oui == NFORCE_OUI_VITESSE && !nforce_vitesse_init(nic))
		return;
	// Same sequence as before the reset, since the reset may have undone it. The RTL8201
	// correction below is repeated for the same reason.
	if (rtl8211 && nic->phy_rev == 0 && !nforce_sequence_r_write(nic))
		return;
	if (rtl8201) {
		if (rtl8201_fix && !nforce_phy_modify(nic, 0x11, 0, 0x1000))
			return;
		// Selects page 1, turns the low two bits of register 0x19 into 01, and returns to page 0,
		// so that the standard registers are reachable again.
		if (nforce_phy_write(nic, 0x1f, 1) != 0 || !nforce_phy_modify(nic, 0x19, 3, 1) ||
		    nforce_phy_write(nic, 0x1f, 0) != 0)
			return;
	}
	// Restores the advertisement after the reset. It takes effect with the negotiation restarted
	// in the next step.
	if (nforce_phy_write(nic, MII_ADVERTISE, nic->advertise) != 0)
		return;
	nforce_phy_modify(nic, MII_BMCR, 0, BMCR_ANENABLE | BMCR_ANRESTART);
}

// Finds the PHY: addresses 1 to 31 first, 0 last.
static bool nforce_find_phy(nforce_nic* nic) {
	for (unsigned i = 1; i <= MII_MAX_PHY + 1; i++) {
		// The mask turns the last value, 32, into address 0, so one loop covers the whole range in
		// the wanted order.
		unsigned addr = i & MII_MAX_PHY;
		int id1 = nforce_mii_rw(nic, addr, MII_PHYSID1, NFORCE_MII_READ);
		// An address nobody answers reads as all ones, or the transfer fails; both mean no PHY
		// here.
		if (id1 < 0 || id1 == 0xffff)
			continue;
		int id2 = nforce_mii_rw(nic, addr, MII_PHYSID2, NFORCE_MII_READ);
		if (id2 < 0 || id2 == 0xffff)
			continue;
		nic->phyaddr = addr;
		// Joins the low bits of the first id with the top six of the second. Ids 0x001c and 0xc912
		// give 0x700 | 0x32 = 0x732, the Realtek value, and model 0x110. The alias is mapped
		// afterwards, so the later checks need one value.
		nic->phy_oui = ((uint32_t(id1) << 6) & 0xffff) | (uint32_t(id2) >> 10);
		if (nic->phy_oui == NFORCE_OUI_REALTEK_ALIAS)
			nic->phy_oui = NFORCE_OUI_REALTEK;
		nic->phy_model = uint32_t(id2) & NFORCE_MODEL_MASK;
		if (nforce_is_realtek(nic, NFORCE_MODEL_REALTEK_8211)) {
			// Two revisions of this PHY need different set-up and differ in bit 0 of register
			// 0x17. A failed read is treated as revision 0.
			int rev = nforce_phy_read(nic, 0x17);
			nic->phy_rev = rev >= 0 ? unsigned(rev) & 1 : 0;
		}
		return true;
	}
	return false;
}

// ---- management unit -------------------------------------------------------------------------

static bool nforce_mgmt_acquire_sema(nforce_nic* nic) {
	// Waits up to five seconds for the management unit to let go of its half of the semaphore.
	for (unsigned i = 0; i < 10; i++) {
		if (!(nforce_read(nic, NFORCE_TX_CTRL) & NFORCE_TX_CTRL_MGMT_SEMA))
			break;
		mdelay(500);
	}
	if (nforce_read(nic, NFORCE_TX_CTRL) & NFORCE_TX_CTRL_MGMT_SEMA)
		return false;
	for (unsigned i = 0; i < 2; i++) {
		// Setting the host bits is a claim, not a guarantee: the read-back must show them with the
		// management bits still clear. If the other side claimed at the same moment, one more try
		// follows.
		nforce_modify(nic, NFORCE_TX_CTRL, 0, NFORCE_TX_CTRL_HOST_SEMA);
		if ((nforce_read(nic, NFORCE_TX_CTRL) & NFORCE_TX_CTRL_SEMA_MASK) == NFORCE_TX_CTRL_HOST_SEMA)
			return true;
		udelay(50);
	}
	return false;
}

// Whether the management unit shares the MAC, and so may have initialised the PHY.
static bool nforce_mgmt_probe(nforce_nic* nic) {
	uint32_t tx_ctrl = nforce_read(nic, NFORCE_TX_CTRL);
	// All three conditions must hold: the chip has such a unit, it reports itself present, and bit
	// 18 is set. Otherwise the driver has the MAC to itself.
	if (!(nic->driver_data & NFORCE_F_MGMT_UNIT) || !(tx_ctrl & NFORCE_TX_CTRL_MGMT_PRESENT) ||
	    !(tx_ctrl & NFORCE_TX_CTRL_MGMT_BIT18))
		return false;
	if (!nforce_mgmt_acquire_sema(nic))
		return false;
	nic->mgmt_sema = true;
	nforce_write(nic, NFORCE_MGMT_GET_VERSION, 1);
	uint32_t before = nforce_read(nic, NFORCE_TX_CTRL);
	// The request is made by flipping the start bit, whatever it was. The unit answers by flipping
	// its ready bit, so the code compares with `before` and does not look for a fixed level.
	nforce_write(nic, NFORCE_TX_CTRL, before ^ NFORCE_TX_CTRL_SYNC_START);
	for (unsigned i = 0; i < 5; i++) {
		mdelay(1000);
		uint32_t now = nforce_read(nic, NFORCE_TX_CTRL);
		if ((now ^ before) & NFORCE_TX_CTRL_SYNC_READY) {
			if (now & NFORCE_TX_CTRL_SYNC_ERROR)
				return false;
			// Without the version bit, an answer alone means the MAC is shared. With it, the unit
			// says so explicitly in its control register.
			nic->mac_in_use = true;
			nic->mgmt_version = nforce_read(nic, NFORCE_MGMT_VERSION) & NFORCE_MGMT_VERSION_BIT;
			if (nic->mgmt_version)
				nic->mac_in_use = nforce_read(nic, NFORCE_MGMT_CTRL) & NFORCE_MGMT_CTRL_MAC_IN_USE;
			// True lets nforce_probe skip the PHY set-up. It needs the state in bits 16 to 19 to
			// be exactly 0x40000; a shared MAC in another state still gets the full set-up, with
			// mac_in_use left true.
			return nic->mac_in_use && (now & NFORCE_TX_CTRL_SYNC_MASK) == NFORCE_TX_CTRL_SYNC_PHY_INIT;
		}
	}
	return false;
}

// ---- engines and link ------------------------------------------------------------------------

static void nforce_start_path(nforce_nic* nic, uint32_t ctrl, uint32_t start) {
	// The speed is written again because stopping the receiver may have zeroed it. nic->linkspeed
	// must therefore be current before a path is started.
	nforce_write(nic, NFORCE_LINK_SPEED, nic->linkspeed);
	nforce_flush(nic);
	// The control register also holds the semaphore and handshake bits on the transmit side, so it
	// is read and changed rather than overwritten.
	uint32_t v = nforce_read(nic, ctrl);
	if (nic->mac_in_use)
		v &= ~NFORCE_XX_CTRL_PATH;
	nforce_write(nic, ctrl, v | start);
	nforce_flush(nic);
}

static void nforce_stop_path(nforce_nic* nic, uint32_t ctrl, uint32_t status, uint32_t start) {
	// With a shared MAC the engine's start bit stays set and just the path bit is raised;
	// nforce_start_path lowers it again. Clearing the start bit would stop the traffic of the
	// management unit too.
	if (nic->mac_in_use)
		nforce_modify(nic, ctrl, 0, NFORCE_XX_CTRL_PATH);
	else
		nforce_modify(nic, ctrl, start, 0);
	// Lets a frame in progress finish, for half a second at most. The result is not used, so
	// stopping goes on even if the engine stays busy.
	nforce_reg_wait(nic, status, NFORCE_XX_STATUS_BUSY, 0, 10, 500000);
	udelay(100);
}

static void nforce_start_rx(nforce_nic* nic) { nforce_start_path(nic, NFORCE_RX_CTRL, NFORCE_RX_CTRL_START); }
static void nforce_start_tx(nforce_nic* nic) { nforce_start_path(nic, NFORCE_TX_CTRL, NFORCE_TX_CTRL_START); }
static void nforce_stop_rx(nforce_nic* nic) {
	nforce_stop_path(nic, NFORCE_RX_CTRL, NFORCE_RX_STATUS, NFORCE_RX_CTRL_START);
	// The speed register serves both sides, so it is cleared only if the management unit does not
	// depend on it.
	if (!nic->mac_in_use)
		nforce_write(nic, NFORCE_LINK_SPEED, 0);
}
static void nforce_stop_tx(nforce_nic* nic) {
	nforce_stop_path(nic, NFORCE_TX_CTRL, NFORCE_TX_STATUS, NFORCE_TX_CTRL_START);
	// Clears everything except the bit that says how the MAC address is stored, which
	// nforce_read_mac needs at a later probe.
	if (!nic->mac_in_use)
		nforce_modify(nic, NFORCE_TX_POLL, ~NFORCE_TX_POLL_MAC_REVERSED, 0);
}

// Works out the pause directions from both sides' capability and asymmetric bits. If we advertise
// both (0xc00) and the partner only 0x800, we may receive pause frames but not send them. If the
// partner has 0x400, receiving is enabled, and sending too if it was requested.
static unsigned nforce_pause_resolve(const nforce_nic* nic, uint16_t adv, uint16_t lpa) {
	unsigned flags = nic->pause_flags & ~(NFORCE_PAUSEFRAME_RX_ENABLE | NFORCE_PAUSEFRAME_TX_ENABLE);
	// Sending is tied to the request flag, which nforce_probe sets just for chips able to send
	// pause frames.
	unsigned tx_if_req = (nic->pause_flags & NFORCE_PAUSEFRAME_TX_REQ) ? NFORCE_PAUSEFRAME_TX_ENABLE : 0;
	uint16_t adv_pause = adv & (NFORCE_PAUSE_CAP | NFORCE_PAUSE_ASYM);
	uint16_t lpa_pause = lpa & (NFORCE_PAUSE_CAP | NFORCE_PAUSE_ASYM);
	if (adv_pause == NFORCE_PAUSE_CAP) {
		if (lpa_pause & NFORCE_PAUSE_CAP)
			flags |= NFORCE_PAUSEFRAME_RX_ENABLE | tx_if_req;
	} else if (adv_pause == NFORCE_PAUSE_ASYM) {
		if (lpa_pause == (NFORCE_PAUSE_CAP | NFORCE_PAUSE_ASYM))
			flags |= NFORCE_PAUSEFRAME_TX_ENABLE;
	} else if (adv_pause == (NFORCE_PAUSE_CAP | NFORCE_PAUSE_ASYM)) {
		if (lpa_pause & NFORCE_PAUSE_CAP)
			flags |= NFORCE_PAUSEFRAME_RX_ENABLE | tx_if_req;
		if (lpa_pause == NFORCE_PAUSE_ASYM)
			flags |= NFORCE_PAUSEFRAME_RX_ENABLE;
	}
	return flags;
}

static void nforce_set_pause(nforce_nic* nic, unsigned flags) {
	// Takes over the two enable bits and ignores the rest of `flags`, so a caller passing 0 turns
	// pausing off without losing the capabilities.
	nic->pause_flags = (nic->pause_flags & ~(NFORCE_PAUSEFRAME_RX_ENABLE | NFORCE_PAUSEFRAME_TX_ENABLE)) |
			   (flags & (NFORCE_PAUSEFRAME_RX_ENABLE | NFORCE_PAUSEFRAME_TX_ENABLE));
	if (nic->pause_flags & NFORCE_PAUSEFRAME_RX_CAPABLE) {
		bool rx = nic->pause_flags & NFORCE_PAUSEFRAME_RX_ENABLE;
		nforce_modify(nic, NFORCE_PACKET_FILTER, NFORCE_PACKET_FILTER_PAUSE_RX,
			      rx ? NFORCE_PACKET_FILTER_PAUSE_RX : 0);
	}
	if (nic->pause_flags & NFORCE_PAUSEFRAME_TX_CAPABLE) {
		bool tx = nic->pause_flags & NFORCE_PAUSEFRAME_TX_ENABLE;
		nforce_modify(nic, NFORCE_MISC1, NFORCE_MISC1_PAUSE_TX, tx ? NFORCE_MISC1_PAUSE_TX : 0);
		// Sending needs both the bit in MISC1 and a suitable value here; when sending is off, the
		// disabled value is written. The newest variant is tested first and also needs its limit
		// register enabled.
		uint32_t pause = NFORCE_TX_PAUSE_DISABLED;
		if (tx) {
			if (nic->driver_data & NFORCE_F_PAUSE_V3) {
				pause = NFORCE_TX_PAUSE_V3;
				nforce_modify(nic, NFORCE_TX_PAUSE_LIMIT, 0, NFORCE_TX_PAUSE_LIMIT_ENABLE);
			} else if (nic->driver_data & NFORCE_F_PAUSE_V2) {
				pause = NFORCE_TX_PAUSE_V2;
			} else {
				pause = NFORCE_TX_PAUSE_V1;
			}
		}
		nforce_write(nic, NFORCE_TX_PAUSE, pause);
	}
}

static uint32_t nforce_tx_deferral(const nforce_nic* nic, bool rgmii, bool partner_nway) {
	// True for full duplex or a partner that negotiates. The collision correction therefore
	// applies only to half duplex with a partner that does not.
	bool stretch = partner_nway || nic->duplex;
	bool fix = nic->driver_data & NFORCE_F_COLLISION_FIX;
	if (rgmii) {
		// Gigabit has its own value and is decided first, before duplex or the correction play a
		// part.
		if (nic->linkspeed == NFORCE_LINK_SPEED_1000)
			return NFORCE_TX_DEFERRAL_RGMII_1000;
		if (stretch)
			return NFORCE_TX_DEFERRAL_RGMII_STRETCH;
		if (fix)
			return nic->linkspeed == NFORCE_LINK_SPEED_10 ? NFORCE_TX_DEFERRAL_RGMII_10_FIX
								      : NFORCE_TX_DEFERRAL_RGMII_100_FIX;
		return NFORCE_TX_DEFERRAL_RGMII_STRETCH;
	}
	if (!stretch && fix)
		return NFORCE_TX_DEFERRAL_MII_FIX;
	return NFORCE_TX_DEFERRAL_DEFAULT;
}

// 1 when the link is up; reprograms the MAC when speed or duplex changed.
static int nforce_update_linkspeed(nforce_nic* nic) {
	// The link bit latches low by the MII standard: after a drop, the first read still reports it.
	// Reading twice gives the present state.
	nforce_phy_read(nic, MII_BMSR);
	int bmsr = nforce_phy_read(nic, MII_BMSR);
	uint32_t speed = NFORCE_LINK_SPEED_10;
	unsigned duplex = 0;
	// A link that is up but still negotiating counts as down, since speed and duplex are not
	// settled yet. The MAC is then set for 10 Mb/s half duplex.
	bool up = bmsr >= 0 && (bmsr & BMSR_LSTATUS) && (bmsr & BMSR_ANEGCOMPLETE);
	uint16_t adv = 0, lpa = 0;
	if (up) {
		int a = nforce_phy_read(nic, MII_ADVERTISE), l = nforce_phy_read(nic, MII_LPA);
		adv = static_cast<uint16_t>(a < 0 ? 0 : a);
		lpa = static_cast<uint16_t>(l < 0 ? 0 : l);
		bool gbit_full = false;
		// Gigabit is taken only if we advertise full duplex and the partner reports it. A failed
		// read of either register falls back to the slower modes.
		if (nic->gigabit == NFORCE_BMSR_ESTATUS) {
			int ctrl = nforce_phy_read(nic, NFORCE_MII_CTRL1000),
			    stat = nforce_phy_read(nic, NFORCE_MII_STAT1000);
			gbit_full = ctrl >= 0 && stat >= 0 && (ctrl & NFORCE_CTRL1000_FULL) &&
				    (stat & NFORCE_STAT1000_FULL);
		}
		// Modes both sides offer, tried from fastest to slowest. With 0x1e1 on our side and 0x0a1
		// from the partner, the common part is 0x0a1 and gives 100 Mb/s half duplex.
		uint16_t common = adv & lpa;
		if (gbit_full) {
			speed = NFORCE_LINK_SPEED_1000, duplex = 1;
		} else if (common & NFORCE_LPA_100FULL) {
			speed = NFORCE_LINK_SPEED_100, duplex = 1;
		} else if (common & NFORCE_LPA_100HALF) {
			speed = NFORCE_LINK_SPEED_100, duplex = 0;
		} else {
			speed = NFORCE_LINK_SPEED_10, duplex = (common & NFORCE_LPA_10FULL) ? 1 : 0;
		}
	}
	int retval = up ? 1 : 0;
	// The usual case on a repeated check: the engines are left running. The link state is returned
	// all the same, as it can change while speed and duplex do not.
	if (speed == nic->linkspeed && duplex == nic->duplex)
		return retval;
	nic->linkspeed = speed;
	nic->duplex = duplex;

	// Remembers which engines were running, so that the restart at the end does not start one
	// nforce_open has not reached yet. The MAC is reprogrammed with both stopped.
	bool tx_running = nforce_read(nic, NFORCE_TX_CTRL) & NFORCE_TX_CTRL_START;
	bool rx_running = nforce_read(nic, NFORCE_RX_CTRL) & NFORCE_RX_CTRL_START;
	if (tx_running)
		nforce_stop_tx(nic);
	if (rx_running)
		nforce_stop_rx(nic);

	if (nic->gigabit == NFORCE_BMSR_ESTATUS) {
		// Changes the slot bits alone: a register of 0x7f5a becomes 0x3ff5a at gigabit and goes
		// back to 0x7f5a at lower speeds.
		uint32_t slot = nforce_read(nic, NFORCE_SLOT_TIME) & NFORCE_SLOT_TIME_MASK;
		slot |= speed == NFORCE_LINK_SPEED_1000 ? NFORCE_SLOT_TIME_1000 : NFORCE_SLOT_TIME_DEFAULT;
		nforce_write(nic, NFORCE_SLOT_TIME, slot);
	}
	uint32_t iface = nforce_read(nic, NFORCE_PHY_IFACE);
	bool rgmii = iface & NFORCE_PHY_IFACE_RGMII;
	// With neither speed bit set the interface runs at 10 Mb/s, so the old bits must be cleared
	// before the new one goes in.
	iface &= ~(NFORCE_PHY_IFACE_100 | NFORCE_PHY_IFACE_1000 | NFORCE_PHY_IFACE_HD);
	if (!duplex)
		iface |= NFORCE_PHY_IFACE_HD;
	if (speed == NFORCE_LINK_SPEED_100)
		iface |= NFORCE_PHY_IFACE_100;
	else if (speed == NFORCE_LINK_SPEED_1000)
		iface |= NFORCE_PHY_IFACE_1000;
	nforce_write(nic, NFORCE_PHY_IFACE, iface);

	int expansion = nforce_phy_read(nic, NFORCE_MII_EXPANSION);
	bool partner_nway = expansion > 0 && (expansion & NFORCE_EXPANSION_NWAY);
	nforce_write(nic, NFORCE_TX_DEFERRAL, nforce_tx_deferral(nic, rgmii, partner_nway));

	nforce_write(nic, NFORCE_REG_13C, NFORCE_REG_13C_VALUE);
	// Rewrites the whole register, including the pause bit. nforce_set_pause must therefore come
	// after it.
	nforce_write(nic, NFORCE_MISC1, NFORCE_MISC1_DEFAULT | (duplex ? 0 : NFORCE_MISC1_HD));
	nforce_flush(nic);
	nforce_write(nic, NFORCE_LINK_SPEED, speed);
	nforce_flush(nic);

	// Half duplex has no pause frames, so both directions are switched off there whatever was
	// negotiated.
	unsigned pause = 0;
	if (duplex)
		pause = (nic->pause_flags & NFORCE_PAUSEFRAME_AUTONEG) ? nforce_pause_resolve(nic, adv, lpa)
								       : nic->pause_flags;
	nforce_set_pause(nic, pause);

	if (rx_running)
		nforce_start_rx(nic);
	if (tx_running)
		nforce_start_tx(nic);
	return retval;
}

static void nforce_link_check(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	// Acknowledged before the PHY is read: a change during the reading then raises the event again
	// and is not lost.
	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_LINK);
	if (nforce_update_linkspeed(nic))
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
}

// ---- rings -----------------------------------------------------------------------------------

static void nforce_refill_rx(nforce_nic* nic) {
	for (unsigned i = 0; i < NFORCE_RX_RING; i++) {
		// Slots with a buffer still belong to the controller or wait to be polled, so just the
		// empty ones are filled.
		if (nic->rx_iobuf[i])
			continue;
		io_buffer* iobuf = alloc_iob(NFORCE_RX_BUF_LEN);
		// The remaining slots stay empty until the next refill. nforce_poll_rx stops at an empty
		// slot, so the order of the ring is kept.
		if (!iobuf)
			return;
		nic->rx_iobuf[i] = iobuf;
		nic->rx_ring[i].addr = static_cast<uint32_t>(virt_to_bus(iobuf->data));
		// The address must be visible before the owner bit in flags; otherwise the controller
		// could write to a stale address.
		wmb();
		// The low half tells the controller the room in the buffer: 1578 bytes give 0x8000062a.
		nic->rx_ring[i].flags = NFORCE_DESC_OWN | NFORCE_RX_BUF_LEN;
	}
}

static void nforce_free_rings(nforce_nic* nic) {
	for (auto& iobuf : nic->rx_iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	for (auto& iobuf : nic->tx_iobuf)
		iobuf = nullptr; // the device's queue completes them
	// The pointer is tested because a call may come without rings. The transmit ring lies in the
	// same block and needs no call of its own.
	if (nic->rx_ring)
		free_memblock(nic->rx_ring, NFORCE_RING_BLOCK);
	nic->rx_ring = nic->tx_ring = nullptr;
}

static void nforce_txrx_reset(nforce_nic* nic) {
	// The reset bit is held for 4 microseconds and then dropped with bit 2 still set. Each flush
	// makes sure the write has arrived before the time is counted.
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_RESET | NFORCE_TXRX_CTRL_BIT2);
	nforce_flush(nic);
	udelay(4);
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_BIT2);
	nforce_flush(nic);
}

// The MAC's reset clears its address and the register that says how it is stored.
static void nforce_mac_reset(nforce_nic* nic) {
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_RESET | NFORCE_TXRX_CTRL_BIT2);
	nforce_flush(nic);
	// Saved while the transmit and receive logic is held in reset, and written back below. The
	// address and the poll register belong together: one without the other would be read in the
	// wrong byte order.
	uint32_t a = nforce_read(nic, NFORCE_MAC_ADDR_A), b = nforce_read(nic, NFORCE_MAC_ADDR_B);
	uint32_t poll = nforce_read(nic, NFORCE_TX_POLL);
	nforce_write(nic, NFORCE_MAC_RESET, NFORCE_MAC_RESET_ASSERT);
	nforce_flush(nic);
	udelay(64);
	nforce_write(nic, NFORCE_MAC_RESET, 0);
	nforce_flush(nic);
	udelay(64);
	nforce_write(nic, NFORCE_MAC_ADDR_A, a);
	nforce_write(nic, NFORCE_MAC_ADDR_B, b);
	nforce_write(nic, NFORCE_TX_POLL, poll);
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_BIT2);
	nforce_flush(nic);
}

// ---- open and close --------------------------------------------------------------------------

static int nforce_open(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	bool power = nic->driver_data & NFORCE_F_POWER_CNTL;
	// Takes the PHY out of power-down first, so that it can bring the link up by the time the
	// speed is read.
	nforce_phy_modify(nic, MII_BMCR, BMCR_PDOWN, 0);
	if (!nic->mac_in_use && power)
		nforce_modify(nic, NFORCE_POWER_STATE2, NFORCE_POWER_STATE2_GATE_CLOCKS, 0);
	// Must come before the registers below are programmed, as the reset may undo them.
	if (power)
		nforce_mac_reset(nic);

	nforce_write(nic, NFORCE_MULTICAST_ADDR_A, 0);
	nforce_write(nic, NFORCE_MULTICAST_ADDR_B, 0);
	nforce_write(nic, NFORCE_MULTICAST_MASK_A, 0xffffffff);
	nforce_write(nic, NFORCE_MULTICAST_MASK_B, 0xffff);
	nforce_write(nic, NFORCE_PACKET_FILTER, NFORCE_PACKET_FILTER_DEFAULT);
	// Both engines are off from here to the end of the function, so rings and addresses can change
	// without the controller using them.
	nforce_write(nic, NFORCE_TX_CTRL, 0);
	nforce_write(nic, NFORCE_RX_CTRL, 0);
	nforce_write(nic, NFORCE_ADAPTER_CTRL, 0);
	nforce_write(nic, NFORCE_LINK_SPEED, 0);
	nforce_modify(nic, NFORCE_TX_POLL, ~NFORCE_TX_POLL_MAC_REVERSED, 0);
	nforce_txrx_reset(nic);
	nforce_write(nic, NFORCE_SETUP, 0);

	// The descriptors take 32-bit addresses.
	auto* block = static_cast<nforce_desc*>(dma_alloc(NFORCE_RING_BLOCK, 32, NFORCE_DMA_LIMIT));
	// Nothing needs undoing at this point: the engines are stopped and no buffer has been
	// allocated.
	if (!block)
		return NFORCE_ENOMEM;
	memset(block, 0, NFORCE_RING_BLOCK);
	nic->rx_ring = block;
	// The order of the two rings matches NFORCE_RING_BLOCK: sixteen receive descriptors, then the
	// transmit ones.
	nic->tx_ring = block + NFORCE_RX_RING;
	memset(nic->rx_iobuf, 0, sizeof(nic->rx_iobuf));
	memset(nic->tx_iobuf, 0, sizeof(nic->tx_iobuf));
	// All indices start at the first descriptor, where the controller also begins after being
	// given new ring addresses.
	nic->rx_curr = nic->tx_fill = nic->tx_curr = nic->tx_tail = 0;
	// The descriptors are filled before the controller learns the ring address.
	nforce_refill_rx(nic);
	nforce_write(nic, NFORCE_RX_RING_ADDR, static_cast<uint32_t>(virt_to_bus(nic->rx_ring)));
	nforce_write(nic, NFORCE_TX_RING_ADDR, static_cast<uint32_t>(virt_to_bus(nic->tx_ring)));
	nforce_write(nic, NFORCE_RING_SIZES, NFORCE_RING_SIZES_VALUE);

	nforce_write(nic, NFORCE_LINK_SPEED, nic->linkspeed);
	nforce_write(nic, NFORCE_REG_13C, NFORCE_REG_13C_VALUE);
	nforce_write(nic, NFORCE_TXRX_CTRL, 0);
	nforce_write(nic, NFORCE_REG_300, 0);
	nforce_flush(nic);
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_BIT1);
	// Waits up to 50 ms for the ready bit. Opening continues even if it does not appear.
	nforce_reg_wait(nic, NFORCE_SETUP5, NFORCE_SETUP5_READY, NFORCE_SETUP5_READY, 5, 50000);

	nforce_write(nic, NFORCE_MII_MASK, 0);
	nforce_write(nic, NFORCE_IRQ_STATUS, NFORCE_IRQ_EVENTS);
	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_ALL);
	nforce_write(nic, NFORCE_MISC1, NFORCE_MISC1_DEFAULT | NFORCE_MISC1_HD);
	// Writes back what was read, which acknowledges exactly the status bits that were set.
	nforce_write(nic, NFORCE_TX_STATUS, nforce_read(nic, NFORCE_TX_STATUS));
	nforce_write(nic, NFORCE_RX_STATUS, nforce_read(nic, NFORCE_RX_STATUS));
	nforce_write(nic, NFORCE_RX_BUF_SIZE, NFORCE_RX_BUF_LEN);
	// The random low byte makes stations on a shared medium differ in their timing.
	// nforce_update_linkspeed preserves it.
	nforce_write(nic, NFORCE_SLOT_TIME, (static_cast<uint32_t>(random()) & 0xff) | NFORCE_SLOT_TIME_DEFAULT);
	nforce_write(nic, NFORCE_TX_DEFERRAL, NFORCE_TX_DEFERRAL_DEFAULT);
	nforce_write(nic, NFORCE_RX_DEFERRAL, NFORCE_RX_DEFERRAL_DEFAULT);
	nforce_write(nic, NFORCE_POLL_INTERVAL, NFORCE_POLL_INTERVAL_DEFAULT);
	nforce_write(nic, NFORCE_SETUP, NFORCE_SETUP_OPEN);
	// The PHY address goes into the top byte: PHY 1 gives 0x01140000. The value includes the
	// PHY-valid bit that nforce_probe may have cleared.
	nforce_write(nic, NFORCE_ADAPTER_CTRL,
		     (nic->phyaddr << NFORCE_ADAPTER_CTRL_PHY_SHIFT) | NFORCE_ADAPTER_CTRL_OPEN);
	nforce_write(nic, NFORCE_MII_SPEED, NFORCE_MII_SPEED_DEFAULT);
	nforce_write(nic, NFORCE_MII_MASK, NFORCE_MII_MASK_LINK);

	if (!(nforce_read(nic, NFORCE_POWER_STATE) & NFORCE_POWER_STATE_POWERUP))
		nforce_modify(nic, NFORCE_POWER_STATE, 0, NFORCE_POWER_STATE_POWERUP);
	nforce_flush(nic);
	udelay(10);
	nforce_modify(nic, NFORCE_POWER_STATE, 0, NFORCE_POWER_STATE_VALID);
	// Interrupts stay masked when opening ends; nforce_irq turns them on when asked.
	nforce_write(nic, NFORCE_IRQ_MASK, 0);
	nforce_flush(nic);
	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_ALL);
	nforce_write(nic, NFORCE_IRQ_STATUS, NFORCE_IRQ_EVENTS);
	nforce_flush(nic);

	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_ALL);
	nic->linkspeed = 0; // so that the update programs everything
	if (nforce_update_linkspeed(nic))
		netdev_link_up(netdev);
	else
		netdev_link_down(netdev);
	// The speed update above saw both engines stopped and so did not restart them. They are
	// started here, with rings, speed and duplex all in place.
	nforce_start_rx(nic);
	nforce_start_tx(nic);
	return 0;
}

static void nforce_close(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	// The engines are stopped and the logic reset before the rings are freed, so that the
	// controller no longer writes to the memory being given back.
	nforce_stop_rx(nic);
	nforce_stop_tx(nic);
	nforce_txrx_reset(nic);
	nforce_write(nic, NFORCE_IRQ_MASK, 0);
	nforce_flush(nic);
	nforce_free_rings(nic);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int nforce_transmit(net_device* netdev, io_buffer* iobuf) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	// The count is tested and not the indices, so all 32 descriptors can be in flight.
	if (nic->tx_fill >= NFORCE_TX_RING)
		return NFORCE_ENOBUFS;
	// Short frames are padded to the Ethernet minimum of 60 bytes here, before the length is
	// taken.
	iob_pad(iobuf, NFORCE_TX_MIN_LEN);
	size_t len = iob_len(iobuf);
	nforce_desc* desc = &nic->tx_ring[nic->tx_curr];
	nic->tx_iobuf[nic->tx_curr] = iobuf;
	desc->addr = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	// The controller may fetch the descriptor as soon as the owner bit is set, even before the
	// kick, so the address has to be visible first.
	wmb();
	// The length field holds the length less one. A 60-byte frame gives 0x8001003b.
	desc->flags = NFORCE_DESC_OWN | NFORCE_TX_LASTPACKET | static_cast<uint32_t>(len - 1);
	nforce_write(nic, NFORCE_TXRX_CTRL, NFORCE_TXRX_CTRL_KICK);
	nforce_flush(nic);
	nic->tx_fill++;
	nic->tx_curr = (nic->tx_curr + 1) % NFORCE_TX_RING;
	return 0;
}

// Walks the outstanding count, not the indices: with the ring full they are equal.
static void nforce_poll_tx(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	while (nic->tx_fill > 0) {
		nforce_desc* desc = &nic->tx_ring[nic->tx_tail];
		// Descriptors complete in ring order, so the first one still owned by the controller ends
		// the walk.
		if (desc->flags & NFORCE_DESC_OWN)
			break;
		io_buffer* iobuf = nic->tx_iobuf[nic->tx_tail];
		nic->tx_iobuf[nic->tx_tail] = nullptr;
		desc->addr = 0;
		desc->flags = 0;
		nic->tx_fill--;
		nic->tx_tail = (nic->tx_tail + 1) % NFORCE_TX_RING;
		// Slot, count and index are already updated, so the ring is consistent if completing this
		// packet leads to a new transmission.
		if (iobuf)
			netdev_tx_complete_err(netdev, iobuf, 0);
	}
}

static void nforce_poll_rx(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	// One round of the ring at most, so a steady stream of frames cannot hold the poll here.
	for (unsigned n = 0; n < NFORCE_RX_RING; n++) {
		nforce_desc* desc = &nic->rx_ring[nic->rx_curr];
		io_buffer* iobuf = nic->rx_iobuf[nic->rx_curr];
		uint32_t flags = desc->flags;
		// An empty slot means an earlier refill ran out of memory; there is nothing to hand up
		// until it is filled.
		if ((flags & NFORCE_DESC_OWN) || !iobuf)
			break;
		rmb();
		// The slot is emptied before the frame is judged, so good and bad frames alike leave a
		// place for nforce_refill_rx.
		nic->rx_iobuf[nic->rx_curr] = nullptr;
		desc->addr = 0;
		desc->flags = 0;
		nic->rx_curr = (nic->rx_curr + 1) % NFORCE_RX_RING;
		size_t len = flags & NFORCE_RX_LEN_MASK;
		// An error counts only with both bits 30 and 16 set. The length is checked before iob_put,
		// which would otherwise extend the data past the 1578 bytes allocated.
		if ((flags & NFORCE_RX_ERROR) == NFORCE_RX_ERROR || len < ETH_HLEN || len > NFORCE_RX_BUF_LEN) {
			netdev_rx_err(netdev, iobuf, NFORCE_EINVAL_RX);
			continue;
		}
		iob_put(iobuf, len);
		netdev_rx(netdev, iobuf);
	}
}

static void nforce_poll(net_device* netdev) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	uint32_t status = nforce_read(nic, NFORCE_IRQ_STATUS);
	if (!(status & NFORCE_IRQ_EVENTS))
		return;
	// Acknowledged before the rings are walked: a frame arriving afterwards sets the status again
	// and is picked up by the next poll.
	nforce_write(nic, NFORCE_IRQ_STATUS, NFORCE_IRQ_EVENTS);
	// While the link is down, any event is reason enough to look at the PHY again, so recovery
	// does not depend on the link event alone.
	if ((status & NFORCE_IRQ_LINK) || !netdev_link_ok(netdev))
		nforce_link_check(netdev);
	nforce_poll_tx(netdev);
	nforce_poll_rx(netdev);
	// Comes after the receive walk, which has just emptied the slots to be filled.
	nforce_refill_rx(nic);
}

static void nforce_irq(net_device* netdev, int enable) {
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	nforce_write(nic, NFORCE_IRQ_MASK, enable ? NFORCE_IRQ_ENABLED : 0);
	// When disabling, the write must have reached the controller before the caller goes on as if
	// no interrupt could come.
	if (!enable)
		nforce_flush(nic);
}

static const net_device_operations nforce_operations = {
	.open = nforce_open,
	.close = nforce_close,
	.transmit = nforce_transmit,
	.poll = nforce_poll,
	.irq = nforce_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static size_t nforce_window_size(unsigned long features) {
	if (features & NFORCE_F_WINDOW_1540)
		return NFORCE_WINDOW_LARGE;
	if (features & NFORCE_F_WINDOW_724)
		return NFORCE_WINDOW_MEDIUM;
	return NFORCE_WINDOW_SMALL;
}

// The first memory BAR large enough for the register window: 0 and its start, or an error.
static int nforce_find_window(pci_device* pci, size_t need, uint64_t* start) {
	for (uint32_t reg = PCI_BASE_ADDRESS_0; reg <= PCI_BASE_ADDRESS_5; reg += 4) {
		uint64_t bar = pci_bar(pci, reg);
		if (bar & PCI_BASE_ADDRESS_SPACE_IO)
			continue;
		if (pci_bar_size(pci, reg) < need)
			continue;
		*start = pci_bar_start(pci, reg);
		// The first BAR that is large enough decides. If it has no address assigned the search
		// ends with an error; the later ones are not tried.
		return *start ? 0 : NFORCE_ENOMEM;
	}
	return NFORCE_EINVAL;
}

static int nforce_read_mac(nforce_nic* nic, uint8_t* mac) {
	uint32_t a = nforce_read(nic, NFORCE_MAC_ADDR_A), b = nforce_read(nic, NFORCE_MAC_ADDR_B);
	// The first register holds four bytes, lowest first, and the second the other two. 0x12005452
	// and 0x5634 give 52:54:00:12:34:56.
	const uint8_t natural[ETH_ALEN] = {
		static_cast<uint8_t>(a),       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a >> 16),
		static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(b),      static_cast<uint8_t>(b >> 8),
	};
	// Either the chip is known to store the address in order, or the poll register's bit says that
	// it does. Without both, the six bytes are taken from the end.
	bool in_order = (nic->driver_data & NFORCE_F_CORRECT_MAC) ||
			(nforce_read(nic, NFORCE_TX_POLL) & NFORCE_TX_POLL_MAC_REVERSED);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		mac[i] = in_order ? natural[i] : natural[ETH_ALEN - 1 - i];
	return is_valid_ether_addr(mac) ? 0 : NFORCE_EADDRNOTAVAIL;
}

static int nforce_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(nforce_nic));
	if (!netdev)
		return NFORCE_ENOMEM;
	netdev->op = &nforce_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	nic->pci = pci;
	nic->netdev = netdev;
	nic->driver_data = pci->id->driver_data;
	adjust_pci_device(pci);

	bool phy_valid_cleared = false;
	bool phy_ready = false;
	uint64_t start = 0;
	int rc = nforce_find_window(pci, nforce_window_size(nic->driver_data), &start);
	if (rc != 0)
		goto err;
	nic->regs = io_window::mmio(start, nforce_window_size(nic->driver_data));
	rc = nforce_read_mac(nic, netdev->hw_addr);
	if (rc != 0)
		goto err;

	nforce_write(nic, NFORCE_WOL_FLAGS, 0);
	// Clears the power-up bits that would hold parts of the chip back. Later revisions of chips
	// with the A3 feature need one of them set again.
	if (nic->driver_data & NFORCE_F_POWER_CNTL) {
		uint8_t revision = 0;
		pci_read_config_byte(pci, PCI_REVISION, &revision);
		uint32_t ps2 = nforce_read(nic, NFORCE_POWER_STATE2) & ~NFORCE_POWER_STATE2_POWERUP_MASK;
		if ((nic->driver_data & NFORCE_F_POWERUP_REV_A3) && revision > NFORCE_REVISION_A3)
			ps2 |= NFORCE_POWER_STATE2_REV_A3;
		nforce_write(nic, NFORCE_POWER_STATE2, ps2);
	}

	nforce_write(nic, NFORCE_MII_MASK, 0);
	// Remembered so that the error path can put the bit back and leave the controller as it was
	// found.
	if (nforce_read(nic, NFORCE_ADAPTER_CTRL) & NFORCE_ADAPTER_CTRL_PHY_VALID) {
		nforce_modify(nic, NFORCE_ADAPTER_CTRL, NFORCE_ADAPTER_CTRL_PHY_VALID, 0);
		phy_valid_cleared = true;
	}
	nforce_write(nic, NFORCE_MII_STATUS, NFORCE_MII_STATUS_ALL);

	// Comes before the first PHY access, since the management unit may be using the PHY and has to
	// give up the semaphore first.
	phy_ready = nforce_mgmt_probe(nic);
	rc = NFORCE_ENODEV;
	if (!nforce_find_phy(nic))
		goto err_phy;
	// The PHY is already set up, so resetting it would cut the management unit's link. The gigabit
	// flag is still needed, as nforce_phy_init would have set it.
	if (phy_ready) {
		int bmsr = nforce_phy_read(nic, MII_BMSR);
		if (bmsr >= 0 && (bmsr & NFORCE_BMSR_ESTATUS))
			nic->gigabit = NFORCE_BMSR_ESTATUS;
	} else {
		nforce_phy_init(nic);
	}

	// Must be ready before the link check below, which negotiates pausing from these flags.
	// Receiving pause frames is possible on all chips here, sending only with the feature bits.
	nic->pause_flags = NFORCE_PAUSEFRAME_RX_CAPABLE | NFORCE_PAUSEFRAME_RX_REQ | NFORCE_PAUSEFRAME_AUTONEG;
	if (nic->driver_data & NFORCE_F_PAUSE_TX) {
		nic->pause_flags |= NFORCE_PAUSEFRAME_TX_CAPABLE | NFORCE_PAUSEFRAME_TX_REQ;
		nforce_write(nic, NFORCE_TX_PAUSE, NFORCE_TX_PAUSE_DISABLED);
	}
	// Starting from the value that stands for no link, so the first check reprograms the MAC only
	// if it finds something else.
	nic->linkspeed = NFORCE_LINK_SPEED_10;
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_phy;
	nforce_link_check(netdev);
	return 0;

err_phy:
	// Undoes the two changes that would outlive a failed probe: the PHY-valid bit and the
	// semaphore, which the management unit would otherwise find taken.
	if (phy_valid_cleared)
		nforce_modify(nic, NFORCE_ADAPTER_CTRL, 0, NFORCE_ADAPTER_CTRL_PHY_VALID);
	if (nic->mgmt_sema)
		nforce_modify(nic, NFORCE_TX_CTRL, NFORCE_TX_CTRL_HOST_SEMA, 0);
err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void nforce_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	nforce_nic* nic = netdev_priv<nforce_nic>(netdev);
	unregister_netdev(netdev);
	if (nforce_is_realtek(nic, NFORCE_MODEL_REALTEK_8201)) {
		// Back to the PHY's own power-saving mode for whoever comes next.
		nforce_phy_write(nic, 0x1f, 1);
		// Sets both of the low bits that nforce_phy_init had turned into 01. Register 0x1f selects
		// page 1 before and page 0 after.
		nforce_phy_modify(nic, 0x19, 0, 3);
		nforce_phy_write(nic, 0x1f, 0);
		nforce_phy_modify(nic, MII_BMCR, 0, BMCR_ANENABLE | BMCR_ANRESTART);
	}
	// Gives the semaphore back, so that the management unit can use the shared parts once the
	// driver is gone.
	if ((nic->driver_data & NFORCE_F_MGMT_UNIT) && nic->mgmt_sema)
		nforce_modify(nic, NFORCE_TX_CTRL, NFORCE_TX_CTRL_HOST_SEMA, 0);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Feature sets by chip family. This one has none of the bits tested in this driver, so it gets the
// small window, no power control and no sending of pause frames.
constexpr unsigned long NFORCE_DD_1 = 0x3;
constexpr unsigned long NFORCE_DD_3 = 0x17;
constexpr unsigned long NFORCE_DD_CK804 = 0x8021e;
constexpr unsigned long NFORCE_DD_MCP51 = 0x80030a;
// As an example, 0x10937fe contains 0x100 for power control, 0x2000 for the management unit and
// 0x10000 for the first pause variant. It lacks 0x4000, so the order of the MAC address depends on
// the poll register.
constexpr unsigned long NFORCE_DD_MCP55 = 0x10937fe;
constexpr unsigned long NFORCE_DD_MCP61 = 0x101774a;
constexpr unsigned long NFORCE_DD_MCP65 = 0x129774e;
constexpr unsigned long NFORCE_DD_MCP67 = 0x121774a;
constexpr unsigned long NFORCE_DD_MCP73 = 0x121f74a;
constexpr unsigned long NFORCE_DD_MCP77 = 0x17aff5a;
constexpr unsigned long NFORCE_DD_MCP79 = 0x17cdf5e;
constexpr unsigned long NFORCE_DD_MCP89 = 0x64df5e;

#define NFORCE_ID(name_, device_, data_)                                                                               \
	{ .name = name_, .vendor = 0x10de, .device = device_, .driver_data = data_ }
static const pci_device_id nforce_nics[] = {
	NFORCE_ID("nForce", 0x01c3, NFORCE_DD_1),    NFORCE_ID("nForce2", 0x0066, NFORCE_DD_1),
	NFORCE_ID("nForce3", 0x00d6, NFORCE_DD_1),   NFORCE_ID("nForce3", 0x0086, NFORCE_DD_3),
	NFORCE_ID("nForce3", 0x008c, NFORCE_DD_3),   NFORCE_ID("nForce3", 0x00e6, NFORCE_DD_3),
	NFORCE_ID("nForce3", 0x00df, NFORCE_DD_3),   NFORCE_ID("CK804", 0x0056, NFORCE_DD_CK804),
	NFORCE_ID("CK804", 0x0057, NFORCE_DD_CK804), NFORCE_ID("MCP04", 0x0037, NFORCE_DD_CK804),
	NFORCE_ID("MCP04", 0x0038, NFORCE_DD_CK804), NFORCE_ID("MCP51", 0x0268, NFORCE_DD_MCP51),
	NFORCE_ID("MCP51", 0x0269, NFORCE_DD_MCP51), NFORCE_ID("MCP55", 0x0372, NFORCE_DD_MCP55),
	NFORCE_ID("MCP55", 0x0373, NFORCE_DD_MCP55), NFORCE_ID("MCP61", 0x03e5, NFORCE_DD_MCP61),
	NFORCE_ID("MCP61", 0x03e6, NFORCE_DD_MCP61), NFORCE_ID("MCP61", 0x03ee, NFORCE_DD_MCP61),
	NFORCE_ID("MCP61", 0x03ef, NFORCE_DD_MCP61), NFORCE_ID("MCP65", 0x0450, NFORCE_DD_MCP65),
	NFORCE_ID("MCP65", 0x0451, NFORCE_DD_MCP65), NFORCE_ID("MCP65", 0x0452, NFORCE_DD_MCP65),
	NFORCE_ID("MCP65", 0x0453, NFORCE_DD_MCP65), NFORCE_ID("MCP67", 0x054c, NFORCE_DD_MCP67),
	NFORCE_ID("MCP67", 0x054d, NFORCE_DD_MCP67), NFORCE_ID("MCP67", 0x054e, NFORCE_DD_MCP67),
	NFORCE_ID("MCP67", 0x054f, NFORCE_DD_MCP67), NFORCE_ID("MCP73", 0x07dc, NFORCE_DD_MCP73),
	NFORCE_ID("MCP73", 0x07dd, NFORCE_DD_MCP73), NFORCE_ID("MCP73", 0x07de, NFORCE_DD_MCP73),
	NFORCE_ID("MCP73", 0x07df, NFORCE_DD_MCP73), NFORCE_ID("MCP77", 0x0760, NFORCE_DD_MCP77),
	NFORCE_ID("MCP77", 0x0761, NFORCE_DD_MCP77), NFORCE_ID("MCP77", 0x0762, NFORCE_DD_MCP77),
	NFORCE_ID("MCP77", 0x0763, NFORCE_DD_MCP77), NFORCE_ID("MCP79", 0x0ab0, NFORCE_DD_MCP79),
	NFORCE_ID("MCP79", 0x0ab1, NFORCE_DD_MCP79), NFORCE_ID("MCP79", 0x0ab2, NFORCE_DD_MCP79),
	NFORCE_ID("MCP79", 0x0ab3, NFORCE_DD_MCP79), NFORCE_ID("MCP89", 0x0d7d, NFORCE_DD_MCP89),
};
#undef NFORCE_ID
// Stops the build if an entry is lost or added without this count being changed.
static_assert(TARN_ARRAY_SIZE(nforce_nics) == 40);

PCI_DRIVER(PCI_ORDER_NFORCE)
nforce_driver = {
	.ids = nforce_nics,
	.id_count = TARN_ARRAY_SIZE(nforce_nics),
	.probe = nforce_probe,
	.remove = nforce_remove,
};

} // namespace tarn
