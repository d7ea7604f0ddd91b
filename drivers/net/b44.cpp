// Broadcom BCM4401: a Fast Ethernet core behind the chip's backplane, eight-entry rings
// each way, polled. The core reaches host memory only below 1 GiB, through a window at
// bus address 0x40000000. The link is reported up at probe and never read again.
#include "core/errno.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/io.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t B44_REGS_LEN = 0x2000;
constexpr uint32_t B44_DEVCTRL = 0x000;
constexpr uint32_t B44_DEVCTRL_IPP = 1u << 10; // internal PHY present
constexpr uint32_t B44_DEVCTRL_EPR = 1u << 15; // internal PHY held in reset
constexpr uint32_t B44_ISTAT = 0x020;
constexpr uint32_t B44_ISTAT_RX = 1u << 16;
constexpr uint32_t B44_ISTAT_TX = 1u << 24;
constexpr uint32_t B44_ISTAT_ERRORS = 0x3fu << 10;
// The set b44_poll looks for and the set b44_irq unmasks, so an interrupt that is let through is
// one the poll will act on. The assertion below pins it to 0x101fc00.
constexpr uint32_t B44_ISTAT_HANDLED = B44_ISTAT_RX | B44_ISTAT_TX | B44_ISTAT_ERRORS;
constexpr uint32_t B44_IMASK = 0x024;
constexpr uint32_t B44_MAC_CTRL = 0x0a8;
constexpr uint32_t B44_MAC_CTRL_INIT = 0xe1;
constexpr uint32_t B44_MAC_CTRL_PHY_PDOWN = 1u << 2;
constexpr uint32_t B44_RCV_LAZY = 0x100;
constexpr uint32_t B44_RCV_LAZY_INIT = 0x1000000;
constexpr uint32_t B44_DMATX_CTRL = 0x200;
constexpr uint32_t B44_DMATX_ADDR = 0x204;
constexpr uint32_t B44_DMATX_PTR = 0x208;
constexpr uint32_t B44_DMATX_STAT = 0x20c;
constexpr uint32_t B44_DMARX_CTRL = 0x210;
constexpr uint32_t B44_DMARX_ADDR = 0x214;
constexpr uint32_t B44_DMARX_PTR = 0x218;
constexpr uint32_t B44_DMARX_STAT = 0x21c;
constexpr uint32_t B44_DMA_ENABLE = 1u << 0;
constexpr unsigned B44_DMARX_OFFSET_SHIFT = 1;
// The mask 0x38 keeps three bits, enough for the byte offsets 0 to 56 of eight 8-byte descriptors.
// A longer ring would need a wider mask here as well as a new B44_RING_SIZE.
constexpr uint32_t B44_DMA_STAT_CDMASK = 7u << 3; // current slot, in bytes of descriptor
constexpr uint32_t B44_DMARX_STAT_SMASK = 0xfu << 16;
constexpr uint32_t B44_DMARX_STAT_IDLE = 1u << 13;
constexpr uint32_t B44_RXCONFIG = 0x400;
constexpr uint32_t B44_RXCONFIG_ALLMULTI = 1u << 1;
constexpr uint32_t B44_RXCONFIG_PROMISC = 1u << 3;
constexpr uint32_t B44_RXMAXLEN = 0x404;
constexpr uint32_t B44_TXMAXLEN = 0x408;
constexpr uint32_t B44_MAX_LEN = 1550;
constexpr uint32_t B44_MDIO_CTRL = 0x410;
constexpr uint32_t B44_MDIO_CTRL_INIT = 0x8d;
constexpr uint32_t B44_MDIO_DATA = 0x414;
constexpr uint32_t B44_MDIO_START = 1u << 30;
constexpr uint32_t B44_MDIO_OP_WRITE = 1u << 28;
constexpr uint32_t B44_MDIO_OP_READ = 2u << 28;
constexpr unsigned B44_MDIO_PHY_SHIFT = 23;
constexpr unsigned B44_MDIO_REG_SHIFT = 18;
constexpr uint32_t B44_MDIO_TA = 2u << 16;
constexpr uint32_t B44_EMAC_ISTAT = 0x41c;
constexpr uint32_t B44_EMAC_ISTAT_MDIO = 1u << 0;
constexpr uint32_t B44_CAM_DATA_LO = 0x420;
constexpr uint32_t B44_CAM_DATA_HI = 0x424;
constexpr uint32_t B44_CAM_DATA_HI_VALID = 1u << 16;
constexpr uint32_t B44_CAM_CTRL = 0x428;
constexpr uint32_t B44_CAM_CTRL_ENABLE = 1u << 0;
constexpr uint32_t B44_CAM_CTRL_WRITE = 1u << 3;
constexpr unsigned B44_CAM_CTRL_INDEX_SHIFT = 16;
constexpr uint32_t B44_CAM_CTRL_BUSY = 1u << 31;
constexpr unsigned B44_CAM_ENTRIES = 64;
constexpr uint32_t B44_ENET_CTRL = 0x42c;
constexpr uint32_t B44_ENET_CTRL_ENABLE = 1u << 0;
constexpr uint32_t B44_ENET_CTRL_DISABLE = 1u << 1; // self-clearing
constexpr uint32_t B44_ENET_CTRL_EPSEL = 1u << 3;   // external PHY
constexpr uint32_t B44_TX_WMARK = 0x434;
constexpr uint32_t B44_TX_WMARK_INIT = 0x38;
constexpr uint32_t B44_MIB_CTRL = 0x438;
constexpr uint32_t B44_MIB_CTRL_CLEAR_ON_READ = 1u << 0;
constexpr uint32_t B44_PCI_CORE_FLAGS = 0x108;
constexpr uint32_t B44_PCI_CORE_FLAGS_PREF_BURST = 3u << 2;
constexpr uint32_t B44_SBIMSTATE = 0xf90;
constexpr uint32_t B44_SBIMSTATE_ERRORS = 3u << 17;
constexpr uint32_t B44_SBINTVEC = 0xf94;
constexpr uint32_t B44_SBINTVEC_ENET = 1u << 1;
constexpr uint32_t B44_SBTMSLOW = 0xf98;
constexpr uint32_t B44_SBTMSLOW_RESET = 1u << 0;
constexpr uint32_t B44_SBTMSLOW_REJECT = 1u << 1;
constexpr uint32_t B44_SBTMSLOW_CLOCK = 1u << 16;
constexpr uint32_t B44_SBTMSLOW_FGC = 1u << 17; // force clock
constexpr uint32_t B44_SBTMSHIGH = 0xf9c;
constexpr uint32_t B44_SBTMSHIGH_SERR = 1u << 0;
constexpr uint32_t B44_SBTMSHIGH_BUSY = 1u << 2;
constexpr uint32_t B44_SBIDHIGH = 0xffc;
constexpr uint32_t B44_EEPROM = 0x1000;
constexpr unsigned B44_EEPROM_WORDS = 64;
constexpr unsigned B44_EEPROM_PHY = 90;
constexpr uint8_t B44_EEPROM_PHY_MASK = 0x1f;
static_assert(B44_ISTAT_HANDLED == 0x101fc00);

// Configuration dword choosing the backplane core the memory BAR shows.
constexpr uint32_t B44_PCI_BAR0_WIN = 0x80;
constexpr uint32_t B44_PCI_CORE = 0x18002000;

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned B44_RING_SIZE = 8;
constexpr size_t B44_RING_LEN = B44_RING_SIZE * 8;
constexpr size_t B44_RING_ALIGN = 4096;
// Thirteen bits, so a descriptor can state at most 8191 bytes. Control bits start at bit 28 and do
// not overlap the length.
constexpr uint32_t B44_DESC_LEN_MASK = 0x1fff;
constexpr uint32_t B44_DESC_EOT = 1u << 28;
constexpr uint32_t B44_DESC_IOC = 1u << 29;
constexpr uint32_t B44_DESC_EOF = 1u << 30;
constexpr uint32_t B44_DESC_SOF = 1u << 31;
constexpr uint32_t B44_TX_CTRL = B44_DESC_SOF | B44_DESC_EOF | B44_DESC_IOC;
static_assert(B44_TX_CTRL == 0xe0000000);

// The core puts its own header into the buffer first and the frame 30 bytes in. The same number
// goes into the receive control word, the allocation size and the pull in b44_rx_complete, so the
// four must change together.
constexpr size_t B44_RX_HDR_LEN = 30;
constexpr uint32_t B44_RX_BUF_SIZE = 1600;
constexpr size_t B44_RX_ALLOC = B44_RX_HDR_LEN + B44_RX_BUF_SIZE;
constexpr size_t B44_CRC_LEN = 4;
constexpr uint16_t B44_RX_FLAG_ERRORS = 0xf;
// The enable bit plus the header length shifted by one: 1 | 30 << 1 is 0x3d.
constexpr uint32_t B44_DMARX_CTRL_INIT = B44_DMA_ENABLE | B44_RX_HDR_LEN << B44_DMARX_OFFSET_SHIFT;
static_assert(B44_DMARX_CTRL_INIT == 0x3d && B44_RX_ALLOC == 1630);

// The core sees host memory through a 1 GiB window that starts at this bus address.
constexpr uint32_t B44_DMA_OFFSET = 0x40000000;
constexpr uint64_t B44_DMA_LIMIT = uint64_t(1) << 30;

constexpr unsigned B44_WAIT_DELAY_US = 10;

// The layout the core reads from host memory, 8 bytes a slot. On the transmit ring a nonzero ctrl
// also serves the driver as its mark for a slot still in use.
struct b44_desc {
	volatile uint32_t ctrl;
	volatile uint32_t addr;
};
static_assert(sizeof(b44_desc) == 8);

struct b44_rx_header {
	uint16_t len; // the frame with its FCS; 0 until the core writes it
	uint16_t flags;
};

// b44_chip_reset tells just B44_CHIP_RESET_PARTIAL from the rest, and b44_init_hw just
// B44_FULL_RESET. Either kind of value can therefore be passed to the chip reset, as b44_close
// does.
enum b44_reset_kind : unsigned {
	B44_FULL_RESET = 1,
	B44_FULL_RESET_SKIP_PHY = 2,
	B44_CHIP_RESET_FULL = 4,
	B44_CHIP_RESET_PARTIAL = 5,
};

struct b44_private {
	net_device* netdev;
	pci_device* pci;
	io_window regs;
	uint8_t phy_addr;
	b44_desc* tx_ring;
	io_buffer* tx_iob[B44_RING_SIZE];
	// The slot the next frame goes into. Equal to tx_dirty, it means the ring is empty.
	uint32_t tx_cur;
	// The oldest slot not yet completed. b44_tx_complete moves it towards tx_cur, modulo eight.
	uint32_t tx_dirty;
	b44_desc* rx_ring;
	io_buffer* rx_iob[B44_RING_SIZE];
	// The next slot to take a frame from. b44_rx_refill also uses it as the place to stop.
	uint32_t rx_cur;
};

constexpr unsigned B44_OBJECT = error_object(driver_object::bcm4401);
constexpr int B44_ENODEV = make_error(ENODEV, B44_OBJECT);
constexpr int B44_ENOMEM = make_error(ENOMEM, B44_OBJECT);
constexpr int B44_ENOTSUP = make_error(ENOTSUP, B44_OBJECT);
constexpr int B44_ENOBUFS = make_error(ENOBUFS, B44_OBJECT);
constexpr int B44_EINVAL = make_error(EINVAL, B44_OBJECT);
static_assert(B44_ENODEV == -0x2c4d4087 && B44_ENOMEM == -0x314d4089 && B44_ENOTSUP == -0x3c4d4083 &&
	      B44_ENOBUFS == -0x2a4d4089 && B44_EINVAL == -0x1c4d4082);

// Whether `len` bytes at `addr` lie wholly inside the core's 1 GiB window.
static bool b44_reachable(const void* addr, size_t len) {
	uint64_t bus = virt_to_bus(addr);
	// The length is compared with the room left, so no sum can overflow. At bus address 0x3ffffff0
	// there are 16 bytes left: a length of 16 passes and 17 fails.
	return bus < B44_DMA_LIMIT && len <= B44_DMA_LIMIT - bus;
}

// The cast to 32 bits loses nothing as long as the address is below 1 GiB, which callers ensure
// through b44_reachable or the limit given to dma_alloc. Host address 0x00100000 becomes
// 0x40100000, and the highest result is 0x7fffffff.
static uint32_t b44_bus(const void* addr) { return static_cast<uint32_t>(virt_to_bus(addr)) + B44_DMA_OFFSET; }

// Slot 7 carries the end-of-table bit, which sends the core back to slot 0. Each control word
// written for a live slot has to pass through here, or the core would run past the ring.
static uint32_t b44_slot_ctrl(unsigned slot, uint32_t ctrl) {
	return slot == B44_RING_SIZE - 1 ? ctrl | B44_DESC_EOT : ctrl;
}

// ---- the backplane core ----------------------------------------------------------------------

static int b44_wait_bit(b44_private* bp, uint32_t reg, uint32_t bit, unsigned tries, bool until_clear) {
	for (unsigned i = 0; i < tries; i++) {
		bool set = bp->regs.read32(reg) & bit;
		if (set != until_clear)
			return 0;
		udelay(B44_WAIT_DELAY_US);
	}
	return B44_ENODEV;
}

// A write to a backplane state register, read back so that it reaches the core before
// the short settle.
static void b44_write_settle(b44_private* bp, uint32_t reg, uint32_t value) {
	bp->regs.write32(reg, value);
	bp->regs.read32(reg);
	udelay(1);
}

// Up means clocked, with neither reset nor reject set. This is the state b44_chip_reset leaves
// behind, while b44_disable_core leaves one that fails the test.
static bool b44_core_up(b44_private* bp) {
	uint32_t state =
		bp->regs.read32(B44_SBTMSLOW) & (B44_SBTMSLOW_RESET | B44_SBTMSLOW_REJECT | B44_SBTMSLOW_CLOCK);
	return state == B44_SBTMSLOW_CLOCK;
}

// Takes the core down in stages: refuse new backplane requests, let those under way finish, then
// assert reset. A core already in reset is left as it is.
static void b44_disable_core(b44_private* bp) {
	if (bp->regs.read32(B44_SBTMSLOW) & B44_SBTMSLOW_RESET)
		return;
	bp->regs.write32(B44_SBTMSLOW, B44_SBTMSLOW_REJECT | B44_SBTMSLOW_CLOCK);
	b44_wait_bit(bp, B44_SBTMSLOW, B44_SBTMSLOW_REJECT, 100000, false);
	b44_wait_bit(bp, B44_SBTMSHIGH, B44_SBTMSHIGH_BUSY, 100000, true);
	// Reset is asserted with the clock forced on, so that it reaches the whole core. The next
	// write then drops both clock bits and keeps the core in reset.
	b44_write_settle(bp, B44_SBTMSLOW,
			 B44_SBTMSLOW_FGC | B44_SBTMSLOW_CLOCK | B44_SBTMSLOW_REJECT | B44_SBTMSLOW_RESET);
	b44_write_settle(bp, B44_SBTMSLOW, B44_SBTMSLOW_REJECT | B44_SBTMSLOW_RESET);
}

// Routes the Ethernet core's interrupts and bursts through the PCI core, which the
// BAR shows only while the window points at it.
static void b44_pci_setup(b44_private* bp) {
	// The old window is saved and put back at the end. Between the two configuration writes every
	// access through regs lands in the PCI core, so no Ethernet register may be touched there.
	uint32_t window = 0;
	pci_read_config_dword(bp->pci, B44_PCI_BAR0_WIN, &window);
	pci_write_config_dword(bp->pci, B44_PCI_BAR0_WIN, B44_PCI_CORE);
	bp->regs.read32(B44_SBIDHIGH);
	bp->regs.write32(B44_SBINTVEC, bp->regs.read32(B44_SBINTVEC) | B44_SBINTVEC_ENET);
	bp->regs.write32(B44_PCI_CORE_FLAGS, bp->regs.read32(B44_PCI_CORE_FLAGS) | B44_PCI_CORE_FLAGS_PREF_BURST);
	pci_write_config_dword(bp->pci, B44_PCI_BAR0_WIN, window);
}

// Stops a running core, or routes the interrupts of one that was down, then cycles it through
// reset. Ring indices go back to 0 when the core was up, so callers must rebuild the rings before
// traffic starts again. Kinds other than the partial one also prepare the path to the PHY.
static void b44_chip_reset(b44_private* bp, unsigned kind) {
	if (b44_core_up(bp)) {
		bp->regs.write32(B44_RCV_LAZY, 0);
		bp->regs.write32(B44_ENET_CTRL, B44_ENET_CTRL_DISABLE);
		b44_wait_bit(bp, B44_ENET_CTRL, B44_ENET_CTRL_DISABLE, 200, true);
		bp->regs.write32(B44_DMATX_CTRL, 0);
		bp->tx_cur = bp->tx_dirty = 0;
		// The wait for the idle bit runs only if one of bits 16 to 19 is set, and lasts at most
		// about a millisecond. The receive engine is switched off afterwards either way.
		if (bp->regs.read32(B44_DMARX_STAT) & B44_DMARX_STAT_SMASK)
			b44_wait_bit(bp, B44_DMARX_STAT, B44_DMARX_STAT_IDLE, 100, false);
		bp->regs.write32(B44_DMARX_CTRL, 0);
		bp->rx_cur = 0;
	} else {
		b44_pci_setup(bp);
	}

	b44_disable_core(bp);
	// The clock comes on while reset is still held, and error flags left from before are cleared
	// in that state. Then reset is lifted under a forced clock, and last the forcing is dropped,
	// leaving the plain clock bit b44_core_up looks for.
	b44_write_settle(bp, B44_SBTMSLOW, B44_SBTMSLOW_FGC | B44_SBTMSLOW_CLOCK | B44_SBTMSLOW_RESET);
	if (bp->regs.read32(B44_SBTMSHIGH) & B44_SBTMSHIGH_SERR)
		bp->regs.write32(B44_SBTMSHIGH, 0);
	uint32_t imstate = bp->regs.read32(B44_SBIMSTATE);
	if (imstate & B44_SBIMSTATE_ERRORS)
		bp->regs.write32(B44_SBIMSTATE, imstate & ~B44_SBIMSTATE_ERRORS);
	b44_write_settle(bp, B44_SBTMSLOW, B44_SBTMSLOW_FGC | B44_SBTMSLOW_CLOCK);
	b44_write_settle(bp, B44_SBTMSLOW, B44_SBTMSLOW_CLOCK);

	if (kind == B44_CHIP_RESET_PARTIAL)
		return;
	b44_write_settle(bp, B44_MDIO_CTRL, B44_MDIO_CTRL_INIT);
	uint32_t devctrl = bp->regs.read32(B44_DEVCTRL);
	// Without an internal PHY the external one is selected. With one that is still held in reset,
	// the hold is released and the PHY gets 100 microseconds to start. b44_init_hw keeps the
	// selection by reading ENET_CTRL before it adds the enable bit.
	if (!(devctrl & B44_DEVCTRL_IPP)) {
		b44_write_settle(bp, B44_ENET_CTRL, B44_ENET_CTRL_EPSEL);
	} else if (devctrl & B44_DEVCTRL_EPR) {
		b44_write_settle(bp, B44_DEVCTRL, devctrl & ~B44_DEVCTRL_EPR);
		udelay(100);
	}
}

// ---- hardware init ---------------------------------------------------------------------------

static int b44_mdio(b44_private* bp, uint32_t op, unsigned reg, uint16_t value) {
	// Writing the bit clears the completion of an earlier transfer. Otherwise the wait below could
	// end at once on the old one.
	bp->regs.write32(B44_EMAC_ISTAT, B44_EMAC_ISTAT_MDIO);
	bp->regs.write32(B44_MDIO_DATA, B44_MDIO_START | op | uint32_t(bp->phy_addr) << B44_MDIO_PHY_SHIFT |
						uint32_t(reg) << B44_MDIO_REG_SHIFT | B44_MDIO_TA | value);
	return b44_wait_bit(bp, B44_EMAC_ISTAT, B44_EMAC_ISTAT_MDIO, 100, false);
}

// The address is split big-endian: bytes 2 to 5 fill the low word, bytes 0 and 1 the low half of
// the high word. The control write replaces the whole register and so also drops the CAM's enable
// bit, which b44_set_rx_mode has to set again.
static void b44_cam_write(b44_private* bp, unsigned index, const uint8_t* addr) {
	bp->regs.write32(B44_CAM_DATA_LO,
			 uint32_t(addr[2]) << 24 | uint32_t(addr[3]) << 16 | uint32_t(addr[4]) << 8 | addr[5]);
	bp->regs.write32(B44_CAM_DATA_HI, B44_CAM_DATA_HI_VALID | uint32_t(addr[0]) << 8 | addr[1]);
	bp->regs.write32(B44_CAM_CTRL, uint32_t(index) << B44_CAM_CTRL_INDEX_SHIFT | B44_CAM_CTRL_WRITE);
	b44_wait_bit(bp, B44_CAM_CTRL, B44_CAM_CTRL_BUSY, 100, true);
}

static void b44_set_rx_mode(b44_private* bp) {
	static const uint8_t zero[ETH_ALEN] = {};
	uint32_t config = (bp->regs.read32(B44_RXCONFIG) & ~B44_RXCONFIG_PROMISC) | B44_RXCONFIG_ALLMULTI;
	bp->regs.write32(B44_CAM_CTRL, 0);
	b44_cam_write(bp, 0, bp->netdev->ll_addr);
	bp->regs.write32(B44_CAM_CTRL, bp->regs.read32(B44_CAM_CTRL) | B44_CAM_CTRL_ENABLE);
	// Entries 1 to 63 are overwritten with zeros, so no station address from earlier use still
	// matches. Each write clears the enable bit, hence the second enabling after the loop.
	for (unsigned i = 1; i < B44_CAM_ENTRIES; i++)
		b44_cam_write(bp, i, zero);
	bp->regs.write32(B44_RXCONFIG, config);
	bp->regs.write32(B44_CAM_CTRL, bp->regs.read32(B44_CAM_CTRL) | B44_CAM_CTRL_ENABLE);
}

// Programs a freshly reset core from rings that must already exist, since their bus addresses are
// written here. The skip-PHY kind leaves out the PHY's own reset, which recovery uses.
static void b44_init_hw(b44_private* bp, unsigned kind) {
	b44_chip_reset(bp, B44_CHIP_RESET_FULL);
	// Bit 15 of PHY register 0 is the standard MII reset bit. If the write times out, the delay
	// and the pacing read are skipped and set-up goes on.
	if (kind == B44_FULL_RESET && b44_mdio(bp, B44_MDIO_OP_WRITE, 0, 0x8000) == 0) {
		// The PHY comes back from its reset on its own; the read only paces it.
		udelay(100);
		b44_mdio(bp, B44_MDIO_OP_READ, 0, 0);
	}
	bp->regs.write32(B44_MAC_CTRL, B44_MAC_CTRL_INIT);
	bp->regs.write32(B44_RCV_LAZY, B44_RCV_LAZY_INIT);
	b44_set_rx_mode(bp);

	bp->regs.write32(B44_RXMAXLEN, B44_MAX_LEN);
	bp->regs.write32(B44_TXMAXLEN, B44_MAX_LEN);
	bp->regs.write32(B44_TX_WMARK, B44_TX_WMARK_INIT);
	bp->regs.write32(B44_DMATX_CTRL, B44_DMA_ENABLE);
	bp->regs.write32(B44_DMATX_ADDR, b44_bus(bp->tx_ring));
	bp->regs.write32(B44_DMARX_CTRL, B44_DMARX_CTRL_INIT);
	bp->regs.write32(B44_DMARX_ADDR, b44_bus(bp->rx_ring));
	// 64 is the byte offset just past slot 7, so all eight descriptors lie before the pointer.
	bp->regs.write32(B44_DMARX_PTR, B44_RING_LEN);
	bp->regs.write32(B44_MIB_CTRL, B44_MIB_CTRL_CLEAR_ON_READ);
	// The MAC is enabled last, when filters, length limits and ring addresses are in place. The
	// read keeps the external-PHY selection made by b44_chip_reset.
	bp->regs.write32(B44_ENET_CTRL, bp->regs.read32(B44_ENET_CTRL) | B44_ENET_CTRL_ENABLE);
}

// ---- rings -----------------------------------------------------------------------------------

static int b44_alloc_ring(b44_desc** ring) {
	// dma_alloc hands out nothing above the window, so no block is ever out of reach.
	*ring = static_cast<b44_desc*>(dma_alloc(B44_RING_LEN, B44_RING_ALIGN, B44_DMA_LIMIT));
	if (!*ring)
		return B44_ENOTSUP;
	// Zeroed control words matter to the transmit side: b44_transmit reads a nonzero one as a slot
	// in use.
	memset(*ring, 0, B44_RING_LEN);
	return 0;
}

static void b44_free_ring(b44_desc** ring) {
	if (*ring)
		free_memblock(*ring, B44_RING_LEN);
	*ring = nullptr;
}

static void b44_free_tx_ring(b44_private* bp) {
	b44_free_ring(&bp->tx_ring);
	// This forgets the queued frames without freeing or completing them. Where they must be
	// reported, as in b44_recover, that has to happen before this call.
	memset(bp->tx_iob, 0, sizeof(bp->tx_iob));
}

static int b44_init_tx_ring(b44_private* bp) {
	b44_free_tx_ring(bp);
	return b44_alloc_ring(&bp->tx_ring);
}

static void b44_free_rx_ring(b44_private* bp) {
	for (auto& iobuf : bp->rx_iob) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	b44_free_ring(&bp->rx_ring);
}

// A fresh receive buffer for `slot`, its header length zeroed so the poll can tell
// when the core has written it; false when none can be had below the window.
static bool b44_rx_fill(b44_private* bp, unsigned slot) {
	io_buffer* iobuf = alloc_iob(B44_RX_ALLOC);
	if (!iobuf)
		return false;
	if (!b44_reachable(iobuf->data, B44_RX_ALLOC)) {
		free_iob(iobuf);
		return false;
	}
	// Cleared before the descriptor is published. A stale nonzero length would make
	// b44_rx_complete take an untouched buffer for a received frame.
	static_cast<b44_rx_header*>(iobuf->data)->len = 0;
	bp->rx_iob[slot] = iobuf;
	bp->rx_ring[slot].addr = b44_bus(iobuf->data);
	// The address must be visible before the control word that gives the slot its length, so the
	// core does not pair a new length with an old address.
	wmb();
	bp->rx_ring[slot].ctrl = b44_slot_ctrl(slot, B44_RX_BUF_SIZE);
	return true;
}

// Walks from the slot after pending round to rx_cur and fills the empty ones. With pending 3 and
// rx_cur 3 it visits 4, 5, 6, 7, 0, 1 and 2. The pointer moves after each fill, so buffers gained
// before an allocation failure are still offered; the next call retries the rest.
static void b44_rx_refill(b44_private* bp, uint32_t pending) {
	for (uint32_t s = (pending + 1) % B44_RING_SIZE; s != bp->rx_cur; s = (s + 1) % B44_RING_SIZE) {
		if (bp->rx_iob[s])
			continue;
		if (!b44_rx_fill(bp, s))
			return;
		wmb();
		bp->regs.write32(B44_DMARX_PTR, s * sizeof(b44_desc));
	}
}

static int b44_init_rx_ring(b44_private* bp) {
	b44_free_rx_ring(bp);
	int rc = b44_alloc_ring(&bp->rx_ring);
	if (rc != 0)
		return rc;
	// Without a first buffer the ring cannot start: open fails as for the ring itself.
	if (!b44_rx_fill(bp, 0)) {
		b44_free_rx_ring(bp);
		return B44_ENOMEM;
	}
	bp->regs.write32(B44_DMARX_PTR, 0);
	b44_rx_refill(bp, 0);
	return 0;
}

// ---- open and close --------------------------------------------------------------------------

static int b44_open(net_device* netdev) {
	b44_private* bp = netdev_priv<b44_private>(netdev);
	int rc = b44_init_tx_ring(bp);
	if (rc != 0)
		return rc;
	rc = b44_init_rx_ring(bp);
	// b44_init_rx_ring undoes its own partial work, so only the transmit ring is left to free
	// here.
	if (rc != 0)
		goto err_rx;
	b44_init_hw(bp, B44_FULL_RESET);
	bp->regs.write32(B44_IMASK, 0);
	return 0;

err_rx:
	b44_free_tx_ring(bp);
	return rc;
}

static void b44_close(net_device* netdev) {
	b44_private* bp = netdev_priv<b44_private>(netdev);
	// The core is stopped before any memory is released, or it could still write into freed
	// receive buffers. The kind given is not the partial one, so the full path runs.
	b44_chip_reset(bp, B44_FULL_RESET);
	b44_free_tx_ring(bp);
	b44_free_rx_ring(bp);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int b44_transmit(net_device* netdev, io_buffer* iobuf) {
	b44_private* bp = netdev_priv<b44_private>(netdev);
	uint32_t cur = bp->tx_cur;
	uint32_t next = (cur + 1) % B44_RING_SIZE;
	// The core sends while its slot differs from the last-descriptor pointer, so a
	// ring of eight holds seven: the eighth would make a full ring look empty.
	if (bp->tx_ring[cur].ctrl || next == bp->tx_dirty)
		return B44_ENOBUFS;
	size_t len = iob_len(iobuf);
	if (!b44_reachable(iobuf->data, len))
		return B44_ENOTSUP;
	bp->tx_iob[cur] = iobuf;
	bp->tx_ring[cur].addr = b44_bus(iobuf->data);
	bp->tx_ring[cur].ctrl = b44_slot_ctrl(cur, (static_cast<uint32_t>(len) & B44_DESC_LEN_MASK) | B44_TX_CTRL);
	bp->tx_cur = next;
	// The descriptor must reach memory before the pointer write tells the core to look at it. The
	// pointer names the slot after the new frame: filling slot 7 writes 0.
	wmb();
	bp->regs.write32(B44_DMATX_PTR, next * sizeof(b44_desc));
	return 0;
}

static unsigned b44_hw_slot(b44_private* bp, uint32_t stat_reg) {
	// The status gives a byte offset, so 0x28 is slot 5.
	return (bp->regs.read32(stat_reg) & B44_DMA_STAT_CDMASK) / sizeof(b44_desc);
}

static void b44_tx_complete(b44_private* bp) {
	unsigned hw = b44_hw_slot(bp, B44_DMATX_STAT);
	// The second test stops the walk at the last queued frame, whatever slot the core reports.
	// Without it, an unexpected status value would send tx_dirty round past tx_cur.
	while (bp->tx_dirty != hw && bp->tx_dirty != bp->tx_cur) {
		unsigned slot = bp->tx_dirty;
		io_buffer* iobuf = bp->tx_iob[slot];
		bp->tx_iob[slot] = nullptr;
		bp->tx_ring[slot].ctrl = 0;
		bp->tx_ring[slot].addr = 0;
		// The slot is empty and tx_dirty has moved on before the frame is handed back, so the ring
		// is consistent by the time code outside the driver runs.
		bp->tx_dirty = (slot + 1) % B44_RING_SIZE;
		if (iobuf)
			netdev_tx_complete(bp->netdev, iobuf);
	}
}

static void b44_rx_complete(b44_private* bp) {
	unsigned hw = b44_hw_slot(bp, B44_DMARX_STAT);
	for (; bp->rx_cur != hw; bp->rx_cur = (bp->rx_cur + 1) % B44_RING_SIZE) {
		io_buffer* iobuf = bp->rx_iob[bp->rx_cur];
		if (!iobuf)
			break;
		auto* hdr = static_cast<b44_rx_header*>(iobuf->data);
		uint16_t len = hdr->len;
		if (!len)
			break;
		// The flags may be read only after the length has shown the header as written. The barrier
		// keeps the processor from fetching them early.
		rmb();
		uint16_t flags = hdr->flags;
		hdr->len = 0;
		bp->rx_iob[bp->rx_cur] = nullptr;
		// The length counts the FCS; one shorter than the FCS or past the buffer is
		// the core's fault, not a frame.
		if (len < B44_CRC_LEN || len - B44_CRC_LEN > B44_RX_BUF_SIZE || (flags & B44_RX_FLAG_ERRORS)) {
			netdev_rx_err(bp->netdev, iobuf, B44_EINVAL);
			continue;
		}
		// A length of 64 puts 90 bytes and pulls 30, leaving a 60-byte frame. The largest length
		// let through is 1604, which fills the 1630 bytes allocated exactly.
		iob_put(iobuf, B44_RX_HDR_LEN + len - B44_CRC_LEN);
		iob_pull(iobuf, B44_RX_HDR_LEN);
		netdev_rx(bp->netdev, iobuf);
	}
	// Refilling starts past the core's current slot and covers those just emptied. It also runs
	// after an early break, so consumed slots do not wait for the next frame.
	b44_rx_refill(bp, hw);
}

// Error interrupts: the core is reset and rebuilt, its PHY left alone.
static void b44_recover(b44_private* bp) {
	b44_write_settle(bp, B44_IMASK, 0);
	bp->regs.write32(B44_MAC_CTRL, B44_MAC_CTRL_PHY_PDOWN);
	b44_chip_reset(bp, B44_CHIP_RESET_PARTIAL);
	// Frames still queued are lost with the ring.
	for (auto& iobuf : bp->tx_iob) {
		if (iobuf)
			netdev_tx_complete_err(bp->netdev, iobuf, B44_ENODEV);
		iobuf = nullptr;
	}
	// If either ring cannot be rebuilt, the core stays uninitialised and the null ring pointer
	// makes b44_poll return at once from then on.
	if (b44_init_tx_ring(bp) != 0 || b44_init_rx_ring(bp) != 0)
		return;
	b44_init_hw(bp, B44_FULL_RESET_SKIP_PHY);
}

static void b44_poll(net_device* netdev) {
	b44_private* bp = netdev_priv<b44_private>(netdev);
	// True after a close or a failed recovery, when there are no descriptors to look at.
	if (!bp->tx_ring || !bp->rx_ring)
		return;
	uint32_t istat = bp->regs.read32(B44_ISTAT);
	if (!(istat & B44_ISTAT_HANDLED))
		return;
	// The status clears where ones are written (zeros clear nothing). Acknowledged
	// before the rings are looked at, so an event after the look raises its bit again.
	b44_write_settle(bp, B44_ISTAT, istat);
	if (istat & B44_ISTAT_TX)
		b44_tx_complete(bp);
	if (istat & B44_ISTAT_RX)
		b44_rx_complete(bp);
	// Errors come last, since recovery throws both rings away. Frames that had finished are
	// delivered or completed first.
	if (istat & B44_ISTAT_ERRORS)
		b44_recover(bp);
}

static void b44_irq(net_device* netdev, int enable) {
	netdev_priv<b44_private>(netdev)->regs.write32(B44_IMASK, enable ? B44_ISTAT_HANDLED : 0);
}

static const net_device_operations b44_operations = {
	.open = b44_open,
	.close = b44_close,
	.transmit = b44_transmit,
	.poll = b44_poll,
	.irq = b44_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int b44_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(b44_private));
	if (!netdev)
		return B44_ENOMEM;
	netdev->op = &b44_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	b44_private* bp = netdev_priv<b44_private>(netdev);
	bp->netdev = netdev;
	bp->pci = pci;

	// The code for an unusable register window. It is replaced by the result of register_netdev
	// further down.
	int rc = B44_ENOMEM;
	bp->regs = pci_bar_window(pci, PCI_BASE_ADDRESS_0);
	if (!bp->regs.is_mmio() || bp->regs.len() < B44_REGS_LEN)
		goto err_bar;
	adjust_pci_device(pci);
	{
		// The block ends the life of these locals before the label, because a goto may not jump
		// over an initialisation into its scope.
		uint8_t eeprom[B44_EEPROM_WORDS * 2];
		for (unsigned i = 0; i < B44_EEPROM_WORDS; i++) {
			uint16_t word = bp->regs.read16(B44_EEPROM + 2 * i);
			eeprom[2 * i] = static_cast<uint8_t>(word);
			eeprom[2 * i + 1] = static_cast<uint8_t>(word >> 8);
		}
		// The shadow keeps the address as byte-swapped 16-bit words.
		static constexpr uint8_t order[ETH_ALEN] = {79, 78, 81, 80, 83, 82};
		for (unsigned i = 0; i < ETH_ALEN; i++)
			netdev->hw_addr[i] = eeprom[order[i]];
		// Byte 90 is the low half of word 45, and the mask limits the address to 0 to 31, all that
		// the five-bit field in b44_mdio can hold.
		bp->phy_addr = eeprom[B44_EEPROM_PHY] & B44_EEPROM_PHY_MASK;
	}
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err_bar;
	netdev_link_up(netdev);
	b44_chip_reset(bp, B44_CHIP_RESET_FULL);
	return 0;

err_bar:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void b44_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	b44_disable_core(netdev_priv<b44_private>(netdev));
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id b44_nics[] = {
	{.name = "BCM4401", .vendor = 0x14e4, .device = 0x4401, .driver_data = 0},
	{.name = "BCM4401-B0", .vendor = 0x14e4, .device = 0x170c, .driver_data = 0},
	{.name = "BCM4401-B1", .vendor = 0x14e4, .device = 0x4402, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_BCM4401)
b44_driver = {
	.ids = b44_nics,
	.id_count = TARN_ARRAY_SIZE(b44_nics),
	.probe = b44_probe,
	.remove = b44_remove,
};

} // namespace tarn
