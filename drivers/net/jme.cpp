// JMicron JMC250 (gigabit) and JMC260 (fast Ethernet): 16-entry rings each way, PHY
// behind the SMI register. Open only makes the rings and restarts autonegotiation; the
// poll starts the engines when the link-change event shows a link, and stops them when
// the link goes.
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

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t JME_REGS_LEN = 0x848;
constexpr uint32_t JME_TXCS = 0x000;
// The register images kept in jme_adapter leave this bit clear. That is why writing an image alone
// stops the transmit engine and writing the image with this bit added starts it.
constexpr uint32_t JME_TXCS_ENABLE = 1u << 0;
constexpr uint32_t JME_TXCS_SELECT_QUEUE0 = 1u << 2;
constexpr uint32_t JME_TXCS_QUEUE0_START = 1u << 8;
constexpr uint32_t JME_TXDBA_LO = 0x004;
constexpr uint32_t JME_TXDBA_HI = 0x008;
constexpr uint32_t JME_TXQDC = 0x00c;
constexpr uint32_t JME_TXNDA = 0x010;
constexpr uint32_t JME_TXMCS = 0x014;
constexpr uint32_t JME_TXMCS_FULL_DUPLEX = 0x60000323;
constexpr uint32_t JME_TXMCS_HALF_DUPLEX = 0x6000033f;
constexpr uint32_t JME_TXTRHD = 0x01c;
constexpr uint32_t JME_TXTRHD_HALF_DUPLEX = 0x80200088;
constexpr uint32_t JME_RXCS = 0x020;
constexpr uint32_t JME_RXCS_ENABLE = 1u << 0;
constexpr uint32_t JME_RXCS_QUEUE_START = 1u << 2;
// jme_start_rx writes this pair once the ring registers are set, and jme_poll writes it again when
// the ring has run empty.
constexpr uint32_t JME_RXCS_START = JME_RXCS_ENABLE | JME_RXCS_QUEUE_START;
constexpr uint32_t JME_RXDBA_LO = 0x024;
constexpr uint32_t JME_RXDBA_HI = 0x028;
constexpr uint32_t JME_RXQDC = 0x02c;
constexpr uint32_t JME_RXNDA = 0x030;
constexpr uint32_t JME_RXMCS = 0x034;
constexpr uint32_t JME_RXMCS_ON = 0xd00;
constexpr uint32_t JME_RXUMA_LO = 0x038;
constexpr uint32_t JME_RXUMA_HI = 0x03c;
constexpr uint32_t JME_RXMCHT_LO = 0x040;
constexpr uint32_t JME_RXMCHT_HI = 0x044;
constexpr uint32_t JME_WFODP = 0x048;
constexpr uint32_t JME_WFOI = 0x04c;
constexpr uint32_t JME_WFOI_CRC_SEL = 0x8;
// The wake-up frame number fills bits 0-2 and JME_WFOI_CRC_SEL is bit 3, so the mask word number
// starts at bit 4. Mask word 2 of frame 3 is selected by (2 << 4) | 3 = 0x23, the CRC of the same
// frame by 0x0b.
constexpr uint32_t JME_WFOI_MASK_SHIFT = 4;
constexpr uint32_t JME_WF_CRC_VALUE = 0xcdcdcdcd;
constexpr unsigned JME_WAKEUP_FRAMES = 8;
constexpr unsigned JME_WAKEUP_MASK_WORDS = 4;
constexpr uint32_t JME_SMI = 0x050;
constexpr unsigned JME_SMI_DATA_SHIFT = 16;
constexpr unsigned JME_SMI_REG_SHIFT = 11;
constexpr unsigned JME_SMI_PHY_SHIFT = 6;
constexpr uint32_t JME_SMI_PHY_MASK = 0x7c0;
constexpr uint32_t JME_SMI_WRITE = 1u << 5;
constexpr uint32_t JME_SMI_REQUEST = 1u << 4;
constexpr uint32_t JME_GHC = 0x054;
constexpr uint32_t JME_GHC_SWRST = 1u << 30;
constexpr uint32_t JME_GHC_DPX = 0x40;
constexpr uint32_t JME_GHC_SPEED = 0x70;           // speed and duplex
// Clears bits 4-6 and bits 20-23, the places the JME_GHC_10, _100 and _1000 values and JME_GHC_DPX
// occupy, so the values for a new link can be ORed in without leftovers from the old one.
constexpr uint32_t JME_GHC_LINK_MASK = 0xff0fff8f; // clears clocks and speed
constexpr uint32_t JME_GHC_10 = 0xa00010;
constexpr uint32_t JME_GHC_100 = 0xa00020;
constexpr uint32_t JME_GHC_1000 = 0x500030;
constexpr uint32_t JME_PHY_LINK = 0x430;
constexpr uint32_t JME_PHY_LINK_UP = 1u << 10;
constexpr uint32_t JME_PHY_LINK_RESOLVED = 1u << 11;
constexpr uint32_t JME_PHY_LINK_DUPLEX = 1u << 13;
constexpr uint32_t JME_PHY_LINK_SPEED_MASK = 3u << 14;
constexpr uint32_t JME_PHY_LINK_SPEED_100 = 1u << 14;
constexpr uint32_t JME_PHY_LINK_SPEED_1000 = 2u << 14;
constexpr uint32_t JME_SMBCSR = 0x440;
constexpr uint32_t JME_SMBCSR_EEPROM = 1u << 5;
constexpr uint32_t JME_SMBCSR_RELOAD = 0x20000;
constexpr uint32_t JME_SMBCSR_RELOAD_GO = 0x30000;
constexpr uint32_t JME_SMBCSR_BUSY = 1u << 16;
constexpr uint32_t JME_GPREG0 = 0x808;
constexpr uint32_t JME_GPREG0_DEFAULT = 0xff300201;
constexpr uint32_t JME_GPREG1 = 0x80c;
constexpr uint32_t JME_GPREG1_HALF_PATCH = 0x20;
constexpr uint32_t JME_GPREG1_RSSPATCH = 0x40;
constexpr uint32_t JME_IEVE = 0x820;
constexpr uint32_t JME_INT_TX0 = 1u << 0;
constexpr uint32_t JME_INT_RX0 = 1u << 8;
constexpr uint32_t JME_INT_RX0EMP = 1u << 12;
constexpr uint32_t JME_INT_LINKCH_29 = 1u << 29;
constexpr uint32_t JME_INT_LINKCH_31 = 1u << 31;
// Either bit counts as a link change, but jme_irq enables only bit 29, and jme_poll returns early
// when no enabled bit is set, so bit 31 matters only beside an enabled event.
constexpr uint32_t JME_INT_LINKCH = JME_INT_LINKCH_29 | JME_INT_LINKCH_31;
constexpr uint32_t JME_INT_ENABLED = JME_INT_LINKCH_29 | JME_INT_RX0EMP | JME_INT_RX0 | JME_INT_TX0;
constexpr uint32_t JME_IENS = 0x828;
constexpr uint32_t JME_IENC = 0x82c;
constexpr uint32_t JME_CHIPMODE = 0x844;
constexpr unsigned JME_CHIPMODE_REV_SHIFT = 8;
static_assert(JME_INT_LINKCH == 0xa0000000 && JME_INT_ENABLED == 0x20001101);

// Initial images of the registers the driver rewrites.
constexpr uint32_t JME_RXCS_IMAGE = 0x800;
// Already contains the JME_RXMCS_ON bits (0xd3f & 0xd00 is 0xd00), so ORing them in at start
// leaves the value unchanged.
constexpr uint32_t JME_RXMCS_IMAGE = 0xd3f;

// The PHY and its vendor registers.
constexpr unsigned JME_PHY_ADDR = 1;
constexpr unsigned JME_PHY_COMM1 = 0x1a;
constexpr uint16_t JME_PHY_COMM1_VALUE = 0x1000;
constexpr unsigned JME_PHY_COMM2 = 0x1b;
constexpr uint16_t JME_PHY_COMM2_VALUE = 4;
constexpr unsigned JME_PHY_CTRL1000 = 9;
constexpr uint16_t JME_PHY_CTRL1000_ADV = 0x300;
constexpr uint16_t JME_PHY_ADVERTISE = 0xde0;

// PCI Express maximum read request size (bits 4-6 of this configuration byte).
constexpr uint32_t JME_PCI_DCSR = 0x59;
constexpr uint8_t JME_PCI_MRRS_MASK = 0x70;
constexpr uint8_t JME_PCI_MRRS_128 = 0x00;
constexpr uint8_t JME_PCI_MRRS_256 = 0x10;
// These three images share bit 2, which is JME_TXCS_SELECT_QUEUE0, and differ in bits 4 and 5.
// None has the enable bit set, as jme_stop_engine requires.
constexpr uint32_t JME_TXCS_MRRS_128 = 0x14;
constexpr uint32_t JME_TXCS_MRRS_256 = 0x24;
constexpr uint32_t JME_TXCS_MRRS_512 = 0x34;

constexpr uint16_t JME_DEVICE_GIGABIT = 0x0250;
constexpr uint8_t JME_REVISION_PATCHED = 0x11;

// Waits.
constexpr unsigned JME_SMI_POLLS = 5000;
constexpr unsigned JME_SMI_POLL_US = 20;
constexpr unsigned JME_RESET_US = 2;
constexpr unsigned JME_RELOAD_SETTLE_MS = 12;
constexpr unsigned JME_RELOAD_POLLS = 2000;
constexpr unsigned JME_RESOLVE_POLLS_US = 500;
constexpr unsigned JME_STOP_POLLS = 10;

// ---- descriptors -----------------------------------------------------------------------------

constexpr unsigned JME_NUM_DESC = 16;
// Works only while JME_NUM_DESC is a power of two: (15 + 1) & 15 wraps to slot 0.
constexpr unsigned JME_RING_MASK = JME_NUM_DESC - 1;
constexpr size_t JME_RX_BUF_LEN = 1526;
constexpr uint8_t JME_DESC_OWN = 1u << 7;
constexpr uint8_t JME_DESC_INT = 1u << 6;
constexpr uint8_t JME_DESC_ARM = JME_DESC_OWN | JME_DESC_INT;
constexpr uint8_t JME_TX_ERRORS = 0x38;
constexpr uint8_t JME_RX_WB_DONE = 1u << 7;
constexpr uint8_t JME_RX_WB_COUNT = 0x7f;
constexpr uint64_t JME_TX_DMA_LIMIT = uint64_t(1) << 32;

// Shared with the chip, which writes back into the same 16 bytes, hence the volatile fields. The
// owner bit in flags decides who may touch the rest, so flags is written last when a descriptor is
// handed over.
struct jme_desc {
	volatile uint8_t reserved[3];
	volatile uint8_t flags;  // owner and interrupt; transmit error flags on completion
	volatile uint16_t len;   // buffer or data length; the frame size on write-back
	volatile uint8_t errors; // receive write-back
	volatile uint8_t wb;     // receive write-back: done and descriptors used
	volatile uint32_t word2; // receive: address high; transmit: packet size
	volatile uint32_t addr_lo;
};
static_assert(sizeof(jme_desc) == 16);
constexpr size_t JME_RING_LEN = JME_NUM_DESC * sizeof(jme_desc);

// A slot's iobuf is null when no buffer is attached, which is how receive finds slots to refill.
// Only transmit counts with nr_free: its slots in use are the JME_NUM_DESC - nr_free ones starting
// at next.
struct jme_ring {
	jme_desc* desc;
	uint64_t bus;
	io_buffer* iobuf[JME_NUM_DESC];
	unsigned next;   // receive: next to check; transmit: next to clean
	unsigned refill; // receive: next to refill; transmit: next to use
	unsigned nr_free;
};

// The reg_ values are software copies of the chip's registers, without enable or start bits. Code
// that starts an engine ORs those bits into the write and does not store them, so the copy stays
// usable as the stop value.
struct jme_adapter {
	io_window regs;
	mii_interface mdio;
	mii_device mii;
	net_device* netdev;
	bool gigabit;
	uint8_t chip_rev;
	uint16_t chipmode_hi;
	uint32_t reg_ghc;
	uint32_t reg_txcs;
	uint32_t reg_rxcs;
	uint32_t reg_rxmcs;
	// A word stored here came from a link that was up and so has JME_PHY_LINK_UP set. It can never
	// equal 0, which makes 0 a usable mark for no link.
	uint32_t phylink; // last link word seen; 0 for none
	bool running;     // engines started at the last link-up
	jme_ring rx;
	jme_ring tx;
};

constexpr unsigned JME_OBJECT = error_object(driver_object::jme);
constexpr int JME_ENOMEM = make_error(ENOMEM, JME_OBJECT);
constexpr int JME_EIO = make_error(EIO, JME_OBJECT);
constexpr int JME_EOVERFLOW = make_error(EOVERFLOW, JME_OBJECT);
constexpr int JME_ENOLINK = make_error(ENOLINK, JME_OBJECT);
constexpr int JME_EINVAL = make_error(EINVAL, JME_OBJECT);
constexpr int JME_ENOTSUP = make_error(ENOTSUP, JME_OBJECT);

// ---- PHY over SMI ----------------------------------------------------------------------------

static jme_adapter* jme_of(mii_interface* mdio) { return container_of(mdio, jme_adapter, mdio); }

// The chip clears the request bit when the transaction is finished. Returns false if it is still
// set after the last poll.
static bool jme_smi_wait(jme_adapter* jme) {
	for (unsigned i = 0; i < JME_SMI_POLLS; i++) {
		udelay(JME_SMI_POLL_US);
		if (!(jme->regs.read32(JME_SMI) & JME_SMI_REQUEST))
			return true;
	}
	return false;
}

// Builds the part common to reads and writes. PHY 1, register 9 gives 0x4800 | 0x40 | 0x10 =
// 0x4850; a write adds JME_SMI_WRITE and the data in the upper half.
static uint32_t jme_smi_command(unsigned phy, unsigned reg) {
	return (reg << JME_SMI_REG_SHIFT) | ((phy << JME_SMI_PHY_SHIFT) & JME_SMI_PHY_MASK) | JME_SMI_REQUEST;
}

static int jme_mdio_read(mii_interface* mdio, unsigned int phy, unsigned int reg) {
	jme_adapter* jme = jme_of(mdio);
	// The status register latches: its second read is the current one.
	unsigned reads = reg == MII_BMSR ? 2 : 1;
	uint32_t smi = 0;
	for (unsigned i = 0; i < reads; i++) {
		jme->regs.write32(JME_SMI, jme_smi_command(phy, reg));
		wmb();
		// A timeout yields 0, so the caller gets a register value of 0 rather than an error code.
		smi = jme_smi_wait(jme) ? jme->regs.read32(JME_SMI) : 0;
	}
	return static_cast<int>(smi >> JME_SMI_DATA_SHIFT);
}

static int jme_mdio_write(mii_interface* mdio, unsigned int phy, unsigned int reg, unsigned int data) {
	jme_adapter* jme = jme_of(mdio);
	// Data, register, PHY and request go out in one write, since the request bit starts the
	// transaction.
	jme->regs.write32(JME_SMI, (data << JME_SMI_DATA_SHIFT) | jme_smi_command(phy, reg) | JME_SMI_WRITE);
	wmb();
	jme_smi_wait(jme);
	return 0;
}

static const mii_operations jme_mii_operations = {
	.read = jme_mdio_read,
	.write = jme_mdio_write,
};

// Read-modify-write, so the register's other bits keep the values just read.
static void jme_phy_or(jme_adapter* jme, unsigned reg, uint16_t bits) {
	mii_write(&jme->mii, reg, static_cast<unsigned>(mii_read(&jme->mii, reg)) | bits);
}

// ---- MAC reset -------------------------------------------------------------------------------

// What the MAC reset leaves zero: both rings' registers and the multicast hash.
constexpr uint32_t jme_ring_regs[] = {JME_RXDBA_LO, JME_RXDBA_HI, JME_RXQDC, JME_RXNDA,     JME_TXDBA_LO,
				      JME_TXDBA_HI, JME_TXQDC,    JME_TXNDA, JME_RXMCHT_LO, JME_RXMCHT_HI};

// Pulses the software reset, then brings the ring, wake-up and GPREG registers to known values.
// Both ring base addresses are zero afterwards, so the engines can't be used again until
// jme_start_rx and jme_start_tx have programmed them. The MAC control register is left holding
// reg_ghc, so a caller wanting other speed bits must change that copy first.
static void jme_reset_mac(jme_adapter* jme) {
	jme->regs.write32(JME_GHC, jme->reg_ghc | JME_GHC_SWRST);
	udelay(JME_RESET_US);
	jme->regs.write32(JME_GHC, jme->reg_ghc);
	for (uint32_t reg : jme_ring_regs)
		jme->regs.write32(reg, 0);
	for (uint32_t i = 0; i < JME_WAKEUP_FRAMES; i++) {
		// Each wake-up frame takes one CRC and four mask words, written through an index register
		// and a data register, so the index write must come before its data write.
		jme->regs.write32(JME_WFOI, i | JME_WFOI_CRC_SEL);
		jme->regs.write32(JME_WFODP, JME_WF_CRC_VALUE);
		for (uint32_t j = 0; j < JME_WAKEUP_MASK_WORDS; j++) {
			jme->regs.write32(JME_WFOI, (j << JME_WFOI_MASK_SHIFT) | i);
			jme->regs.write32(JME_WFODP, 0);
		}
	}
	jme->regs.write32(JME_GPREG0, JME_GPREG0_DEFAULT);
	jme->regs.write32(JME_GPREG1, 0);
}

// Returns 0 at once when the chip reports no EEPROM, leaving the registers as they are.
static int jme_reload_eeprom(jme_adapter* jme) {
	uint32_t smbcsr = jme->regs.read32(JME_SMBCSR);
	if (!(smbcsr & JME_SMBCSR_EEPROM))
		return 0;
	jme->regs.write32(JME_SMBCSR, smbcsr | JME_SMBCSR_RELOAD);
	// The second write also sets bit 16, the same bit that is polled below as JME_SMBCSR_BUSY. The
	// reload is over when the chip has cleared it.
	jme->regs.write32(JME_SMBCSR, smbcsr | JME_SMBCSR_RELOAD_GO);
	mdelay(JME_RELOAD_SETTLE_MS);
	// After the 12 ms settle time this waits up to about two seconds more before giving up with
	// JME_EIO.
	for (unsigned i = 0; i < JME_RELOAD_POLLS; i++) {
		if (!(jme->regs.read32(JME_SMBCSR) & JME_SMBCSR_BUSY))
			return 0;
		mdelay(1);
	}
	return JME_EIO;
}

// ---- rings -----------------------------------------------------------------------------------

static void jme_arm_rx(jme_ring* rx, unsigned index) {
	jme_desc* desc = &rx->desc[index];
	uint64_t addr = virt_to_bus(rx->iobuf[index]->data);
	desc->len = JME_RX_BUF_LEN;
	desc->errors = 0;
	// A done bit left from the previous frame would make jme_poll_rx take the slot for a finished
	// one as soon as the owner bit clears.
	desc->wb = 0;
	desc->word2 = static_cast<uint32_t>(addr >> 32);
	desc->addr_lo = static_cast<uint32_t>(addr);
	// The chip may read the descriptor once it sees the owner bit, so the address and length must
	// be in memory before flags is written.
	wmb();
	desc->flags = JME_DESC_ARM;
}

static int jme_alloc_ring(jme_ring* ring) {
	*ring = {};
	ring->desc = static_cast<jme_desc*>(alloc_memblock(JME_RING_LEN, 16, 0));
	if (!ring->desc)
		return JME_ENOMEM;
	// Zeroed flags leave the owner bit clear, so the chip owns no descriptor until one is armed.
	memset(ring->desc, 0, JME_RING_LEN);
	ring->bus = virt_to_bus(ring->desc);
	ring->nr_free = JME_NUM_DESC;
	return 0;
}

// Also cleans up after a partly filled ring. jme_alloc_ring has nulled the slots beforehand, so no
// stale pointer reaches free_iob.
static void jme_free_rx_ring(jme_ring* rx) {
	for (auto& iobuf : rx->iobuf) {
		free_iob(iobuf);
		iobuf = nullptr;
	}
	if (rx->desc)
		free_memblock(rx->desc, JME_RING_LEN);
	rx->desc = nullptr;
}

// Transmit buffers belong to the device's queue, which completes them at close.
static void jme_free_tx_ring(jme_ring* tx) {
	if (tx->desc)
		free_memblock(tx->desc, JME_RING_LEN);
	*tx = {};
}

// Attaches buffers but arms nothing; jme_start_rx does that at link-up. It is all or nothing: one
// failed allocation releases the buffers already obtained and the ring itself.
static int jme_alloc_rx_ring(jme_ring* rx) {
	int rc = jme_alloc_ring(rx);
	if (rc != 0)
		return rc;
	for (auto& iobuf : rx->iobuf) {
		iobuf = alloc_iob(JME_RX_BUF_LEN);
		if (!iobuf) {
			jme_free_rx_ring(rx);
			return JME_ENOMEM;
		}
	}
	return 0;
}

// Gives every empty slot from the refill index up to `last` a buffer again.
static void jme_refill_rx(jme_ring* rx, unsigned last) {
	// If an earlier allocation failed, refill has stayed behind at that slot. With refill at 5 and
	// last at 6, slots 5 and 6 are both filled and refill ends at 7. Slots that still hold a
	// buffer, such as those re-armed after a bad frame, are stepped over.
	for (;;) {
		unsigned index = rx->refill;
		if (!rx->iobuf[index]) {
			rx->iobuf[index] = alloc_iob(JME_RX_BUF_LEN);
			// Leaves refill at this slot, so the next call tries it again first.
			if (!rx->iobuf[index])
				return;
			jme_arm_rx(rx, index);
		}
		rx->refill = (index + 1) & JME_RING_MASK;
		if (index == last)
			return;
	}
}

static void jme_write_ring(jme_adapter* jme, const jme_ring* ring, uint32_t lo, uint32_t hi, uint32_t next,
			   uint32_t count) {
	jme->regs.write32(lo, static_cast<uint32_t>(ring->bus));
	jme->regs.write32(hi, static_cast<uint32_t>(ring->bus >> 32));
	// The next-descriptor register is set to the ring's first descriptor, which matches the
	// software indexes being reset to 0 at each start.
	jme->regs.write32(next, static_cast<uint32_t>(ring->bus));
	jme->regs.write32(count, JME_NUM_DESC);
}

// ---- engines ---------------------------------------------------------------------------------

static void jme_stop_engine(jme_adapter* jme, uint32_t reg, uint32_t image, uint32_t enable) {
	// The image must not contain the enable bit, otherwise this write would not stop the engine
	// and the polls would all fail. The wait is limited to about 10 ms and reports nothing on a
	// timeout.
	jme->regs.write32(reg, image);
	for (unsigned i = 0; i < JME_STOP_POLLS; i++) {
		if (!(jme->regs.read32(reg) & enable))
			return;
		mdelay(1);
	}
}

// Used at each link-up, with the buffers that survived the last link loss. The control register is
// first written without the enable bit, and the start bits go out only after the ring addresses
// and filter mode are in place.
static void jme_start_rx(jme_adapter* jme) {
	jme_ring* rx = &jme->rx;
	for (unsigned i = 0; i < JME_NUM_DESC; i++) {
		if (rx->iobuf[i])
			jme_arm_rx(rx, i);
	}
	rx->next = rx->refill = 0;
	jme->regs.write32(JME_RXCS, jme->reg_rxcs);
	jme_write_ring(jme, rx, JME_RXDBA_LO, JME_RXDBA_HI, JME_RXNDA, JME_RXQDC);
	jme->regs.write32(JME_RXMCS, jme->reg_rxmcs | JME_RXMCS_ON);
	wmb();
	jme->regs.write32(JME_RXCS, jme->reg_rxcs | JME_RXCS_START);
}

// Transmit starts with an empty ring. The engine is only enabled here; JME_TXCS_QUEUE0_START
// follows with each frame that jme_transmit queues.
static void jme_start_tx(net_device* netdev) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	jme_ring* tx = &jme->tx;
	tx->next = tx->refill = 0;
	tx->nr_free = JME_NUM_DESC;
	// Clears the owner bits of frames armed while the engines were stopped. Their buffers are
	// completed with an error below, so the chip must not find those descriptors still armed.
	memset(tx->desc, 0, JME_RING_LEN);
	// Frames queued while the link was away were never sent.
	for (auto& iobuf : tx->iobuf) {
		if (iobuf)
			netdev_tx_complete_err(netdev, iobuf, JME_ENOLINK);
		iobuf = nullptr;
	}
	jme->regs.write32(JME_TXCS, JME_TXCS_SELECT_QUEUE0);
	jme_write_ring(jme, tx, JME_TXDBA_LO, JME_TXDBA_HI, JME_TXNDA, JME_TXQDC);
	jme->regs.write32(JME_TXCS, jme->reg_txcs | JME_TXCS_ENABLE);
}

// ---- link ------------------------------------------------------------------------------------

// 1 when the link is up with the word last seen; otherwise 0, having (unless testing)
// configured the MAC for the new link or reported it down.
static int jme_check_link(net_device* netdev, bool test_only) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	uint32_t phylink = jme->regs.read32(JME_PHY_LINK);
	if (!(phylink & JME_PHY_LINK_UP)) {
		if (!test_only) {
			// Forgetting the old word makes the next link-up count as new even if it comes back
			// with the same speed and duplex.
			jme->phylink = 0;
			netdev_link_down(netdev);
		}
		return 0;
	}
	// Speed and duplex are read once the chip marks them resolved. The wait is about 500 us, after
	// which the last word read is used as it is.
	for (unsigned i = 0; i < JME_RESOLVE_POLLS_US && !(phylink & JME_PHY_LINK_RESOLVED); i++) {
		udelay(1);
		phylink = jme->regs.read32(JME_PHY_LINK);
	}
	// Compares the whole word, so a change of speed or duplex without a loss of link is noticed
	// too.
	if (phylink == jme->phylink)
		return 1;
	if (test_only)
		return 0;

	jme->phylink = phylink;
	uint32_t speed = phylink & JME_PHY_LINK_SPEED_MASK;
	// From a cleared register image, gigabit full duplex gives 0x500030 | 0x40 = 0x500070. If the
	// link then changes to 100 Mbit/s full duplex, the mask drops the old bits and the result is
	// 0xa00020 | 0x40 = 0xa00060.
	uint32_t ghc = jme->reg_ghc & JME_GHC_LINK_MASK;
	ghc |= speed == JME_PHY_LINK_SPEED_1000  ? JME_GHC_1000
	       : speed == JME_PHY_LINK_SPEED_100 ? JME_GHC_100
						 : JME_GHC_10;
	bool full = phylink & JME_PHY_LINK_DUPLEX;
	if (full) {
		jme->regs.write32(JME_TXMCS, JME_TXMCS_FULL_DUPLEX);
		ghc |= JME_GHC_DPX;
	} else {
		jme->regs.write32(JME_TXMCS, JME_TXMCS_HALF_DUPLEX);
		jme->regs.write32(JME_TXTRHD, JME_TXTRHD_HALF_DUPLEX);
	}
	// Stored so that a later jme_reset_mac writes back the settings of this link.
	jme->reg_ghc = ghc;

	uint32_t gpreg1 = 0;
	// Only this gigabit revision gets the GPREG1 and PHY changes. Half duplex at 100 Mbit/s sets
	// both patch bits, 0x20 | 0x40 = 0x60; full duplex at gigabit speed sets neither.
	if (jme->gigabit && jme->chip_rev == JME_REVISION_PATCHED) {
		if (!full)
			gpreg1 = JME_GPREG1_HALF_PATCH;
		if (speed == JME_PHY_LINK_SPEED_100) {
			mii_write(&jme->mii, JME_PHY_COMM2, 0);
			gpreg1 |= JME_GPREG1_RSSPATCH;
		} else {
			mii_write(&jme->mii, JME_PHY_COMM2, JME_PHY_COMM2_VALUE);
		}
	}
	jme->regs.write32(JME_GPREG1, gpreg1);
	jme->regs.write32(JME_GHC, ghc);
	netdev_link_up(netdev);
	return 0;
}

// Takes a live link down completely before looking at the new state, because the MAC reset clears
// the ring registers that running engines depend on. On a first link-up there is nothing to stop
// and the teardown is skipped.
static void jme_link_change(net_device* netdev) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	if (netdev_link_ok(netdev)) {
		netdev_link_down(netdev);
		jme_stop_engine(jme, JME_RXCS, jme->reg_rxcs, JME_RXCS_ENABLE);
		jme_stop_engine(jme, JME_TXCS, jme->reg_txcs, JME_TXCS_ENABLE);
		jme->running = false;
		// Must precede jme_reset_mac, which writes reg_ghc back and would otherwise restore the
		// old speed and duplex.
		jme->reg_ghc &= ~JME_GHC_SPEED;
		jme->regs.write32(JME_GHC, jme->reg_ghc);
		jme_reset_mac(jme);
	}
	// The return value is not needed: the result is passed on through the netdev's link state,
	// which decides below whether the engines start.
	jme_check_link(netdev, false);
	if (netdev_link_ok(netdev)) {
		jme_start_rx(jme);
		jme_start_tx(netdev);
		jme->running = true;
	}
}

// ---- open and close --------------------------------------------------------------------------

static int jme_open(net_device* netdev) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	int rc = jme_alloc_rx_ring(&jme->rx);
	if (rc != 0)
		return rc;
	rc = jme_alloc_ring(&jme->tx);
	// The receive ring with its buffers is the only thing to undo at this point.
	if (rc != 0) {
		jme_free_rx_ring(&jme->rx);
		return rc;
	}
	const uint8_t* mac = netdev->ll_addr;
	// The first address byte goes into the lowest bits, the same layout in which jme_probe reads
	// these registers.
	jme->regs.write32(JME_RXUMA_LO,
			  uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24);
	jme->regs.write32(JME_RXUMA_HI, uint32_t(mac[4]) | uint32_t(mac[5]) << 8);
	mii_write(&jme->mii, MII_ADVERTISE, JME_PHY_ADVERTISE);
	if (jme->gigabit)
		mii_write(&jme->mii, JME_PHY_CTRL1000, JME_PHY_CTRL1000_ADV);
	jme_phy_or(jme, MII_BMCR, BMCR_RESET);
	jme_phy_or(jme, MII_BMCR, BMCR_ANENABLE | BMCR_ANRESTART);
	return 0;
}

static void jme_close(net_device* netdev) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	// The reset stops both engines before their rings go.
	jme_reset_mac(jme);
	jme->running = false;
	jme_free_rx_ring(&jme->rx);
	jme_free_tx_ring(&jme->tx);
	// Without this, a reopened device that finds an identical link word would take it for no
	// change and never start its engines.
	jme->phylink = 0;
	mii_write(&jme->mii, MII_BMCR, BMCR_PDOWN);
	netdev_link_down(netdev);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int jme_transmit(net_device* netdev, io_buffer* iobuf) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	jme_ring* tx = &jme->tx;
	size_t len = iob_len(iobuf);
	// The descriptor holds only the low half of the address.
	uint64_t addr = virt_to_bus(iobuf->data);
	// The whole frame must lie below 4 GiB. For an address of 0xffffff00 only 0x100 bytes remain,
	// so a 0x200-byte frame is refused. Testing the address first keeps the subtraction from
	// wrapping.
	if (addr >= JME_TX_DMA_LIMIT || len > JME_TX_DMA_LIMIT - addr)
		return JME_ENOTSUP;
	if (tx->nr_free == 0)
		return JME_EOVERFLOW;
	unsigned index = tx->refill;
	tx->refill = (index + 1) & JME_RING_MASK;
	tx->nr_free--;
	jme_desc* desc = &tx->desc[index];
	for (auto& byte : desc->reserved)
		byte = 0;
	desc->len = static_cast<uint16_t>(len);
	desc->errors = 0;
	desc->wb = 0;
	desc->word2 = static_cast<uint16_t>(len);
	desc->addr_lo = static_cast<uint32_t>(addr);
	// As for receive, the owner bit must become visible last, and the barrier after it puts the
	// descriptor in memory before the register write that starts the queue.
	wmb();
	desc->flags = JME_DESC_ARM;
	wmb();
	tx->iobuf[index] = iobuf;
	// Stopped engines have no ring to fetch from: the frame waits for the link.
	if (jme->running)
		jme->regs.write32(JME_TXCS, jme->reg_txcs | JME_TXCS_ENABLE | JME_TXCS_QUEUE0_START);
	return 0;
}

// Completes frames in the order they were queued, stopping at the first the chip still owns.
static void jme_poll_tx(net_device* netdev) {
	jme_ring* tx = &netdev_priv<jme_adapter>(netdev)->tx;
	unsigned done = 0;
	// With next at 15 and nr_free at 13, three slots are in use: 15, 0 and 1. If slot 1 is still
	// owned, done ends at 2, next becomes 1 and nr_free 15.
	for (unsigned n = JME_NUM_DESC - tx->nr_free; done < n; done++) {
		unsigned index = (tx->next + done) & JME_RING_MASK;
		io_buffer* iobuf = tx->iobuf[index];
		uint8_t flags = tx->desc[index].flags;
		if (!iobuf || (flags & JME_DESC_OWN))
			break;
		// The slot is cleared before completion so that no later pass can complete the same buffer
		// twice.
		tx->iobuf[index] = nullptr;
		netdev_tx_complete_err(netdev, iobuf, (flags & JME_TX_ERRORS) ? JME_EIO : 0);
	}
	tx->next = (tx->next + done) & JME_RING_MASK;
	tx->nr_free += done;
}

static void jme_poll_rx(net_device* netdev) {
	jme_ring* rx = &netdev_priv<jme_adapter>(netdev)->rx;
	// Handles at most one ring's worth of frames per call, so steady traffic can't hold the poll
	// here.
	for (unsigned frames = 0; frames < JME_NUM_DESC; frames++) {
		unsigned index = rx->next;
		jme_desc* desc = &rx->desc[index];
		if (!rx->iobuf[index] || (desc->flags & JME_DESC_OWN) || !(desc->wb & JME_RX_WB_DONE))
			break;
		// The length, errors and count may be read only after the owner and done bits have been
		// seen, or they could be stale.
		rmb();
		unsigned used = desc->wb & JME_RX_WB_COUNT;
		size_t len = desc->len;
		// A count outside the ring is the chip's fault: only this descriptor is taken back.
		bool bad_count = used == 0 || used > JME_NUM_DESC;
		if (bad_count)
			used = 1;
		// A frame is accepted only if it fits one descriptor, has no error bits and has a length
		// from ETH_HLEN to the buffer size. The length check must come before iob_put, which
		// extends the buffer by that amount.
		if (bad_count || used > 1 || desc->errors || len < ETH_HLEN || len > JME_RX_BUF_LEN) {
			for (unsigned i = 0; i < used; i++) {
				// A frame that used 3 descriptors from slot 14 gives back slots 14, 15 and 0, and
				// next then moves to 1.
				unsigned slot = (index + i) & JME_RING_MASK;
				if (rx->iobuf[slot])
					jme_arm_rx(rx, slot);
			}
			netdev_rx_err(netdev, nullptr, JME_EINVAL);
		} else {
			io_buffer* iobuf = rx->iobuf[index];
			// An empty slot is what jme_refill_rx looks for, so the buffer is detached before the
			// refill.
			rx->iobuf[index] = nullptr;
			iob_put(iobuf, len);
			netdev_rx(netdev, iobuf);
			jme_refill_rx(rx, index);
		}
		rx->next = (index + used) & JME_RING_MASK;
	}
}

static void jme_poll(net_device* netdev) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	uint32_t events = jme->regs.read32(JME_IEVE);
	// All ones is what reads return when a PCI device no longer answers, so it is not treated as a
	// set of events.
	if (!(events & JME_INT_ENABLED) || events == 0xffffffff)
		return;
	if (events & JME_INT_LINKCH) {
		// The first check only tests, so a link event with an unchanged link word leaves the
		// running engines alone.
		if (jme_check_link(netdev, true) == 0)
			jme_link_change(netdev);
		jme->regs.write32(JME_IEVE, events);
		return;
	}
	if (events & JME_INT_TX0) {
		jme_poll_tx(netdev);
		jme->regs.write32(JME_IEVE, JME_INT_TX0);
	}
	if (events & (JME_INT_RX0 | JME_INT_RX0EMP)) {
		jme_poll_rx(netdev);
		jme->regs.write32(JME_IEVE, events & (JME_INT_RX0 | JME_INT_RX0EMP));
		// The receive engine ran out of descriptors, so its queue is started again after
		// jme_poll_rx has returned slots to it.
		if (events & JME_INT_RX0EMP)
			jme->regs.write32(JME_RXCS, jme->reg_rxcs | JME_RXCS_START);
	}
	// Acknowledges what is left, so events that have no handler don't stay pending.
	uint32_t rest = events & ~(JME_INT_TX0 | JME_INT_RX0 | JME_INT_RX0EMP);
	if (rest)
		jme->regs.write32(JME_IEVE, rest);
}

static void jme_irq(net_device* netdev, int enable) {
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	// Enabling and disabling use separate registers, so the same mask is written either way and no
	// read-modify-write is needed.
	jme->regs.write32(enable ? JME_IENS : JME_IENC, JME_INT_ENABLED);
	if (!enable)
		jme->regs.read32(JME_IENC); // flushes the write
}

static const net_device_operations jme_operations = {
	.open = jme_open,
	.close = jme_close,
	.transmit = jme_transmit,
	.poll = jme_poll,
	.irq = jme_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static uint32_t jme_txcs_image(pci_device* pci) {
	// Stays 0, the 128-byte case, if the configuration read does not store a value.
	uint8_t dcsr = 0;
	pci_read_config_byte(pci, JME_PCI_DCSR, &dcsr);
	switch (dcsr & JME_PCI_MRRS_MASK) {
	case JME_PCI_MRRS_128:
		return JME_TXCS_MRRS_128;
	case JME_PCI_MRRS_256:
		return JME_TXCS_MRRS_256;
	// Covers 512 bytes and everything above: a byte of 0x20 or 0x50 both end here.
	default:
		return JME_TXCS_MRRS_512;
	}
}

static int jme_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(jme_adapter));
	if (!netdev)
		return JME_ENOMEM;
	netdev->op = &jme_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	jme_adapter* jme = netdev_priv<jme_adapter>(netdev);
	jme->netdev = netdev;
	// The images and the MII layer must be ready before the first PHY access and MAC reset below,
	// which use them.
	jme->reg_rxcs = JME_RXCS_IMAGE;
	jme->reg_rxmcs = JME_RXMCS_IMAGE;
	jme->reg_ghc = 0;
	mdio_init(&jme->mdio, &jme_mii_operations);
	mii_init(&jme->mii, &jme->mdio, JME_PHY_ADDR);

	int rc = JME_ENOMEM;
	if (!pci->membase)
		goto err;
	jme->regs = io_window::mmio(pci->membase, JME_REGS_LEN);
	adjust_pci_device(pci);
	jme->reg_txcs = jme_txcs_image(pci);
	{
		// The inner block ends this variable's scope before the err label, since C++ does not let
		// a goto jump over an initialisation into the variable's scope.
		uint32_t chipmode = jme->regs.read32(JME_CHIPMODE);
		jme->chip_rev = static_cast<uint8_t>(chipmode >> JME_CHIPMODE_REV_SHIFT);
		jme->chipmode_hi = static_cast<uint16_t>(chipmode >> 16);
	}
	jme->gigabit = pci->device == JME_DEVICE_GIGABIT;

	mii_write(&jme->mii, JME_PHY_COMM2, JME_PHY_COMM2_VALUE);
	jme_phy_or(jme, JME_PHY_COMM1, JME_PHY_COMM1_VALUE);
	mii_write(&jme->mii, MII_BMCR, BMCR_PDOWN);
	jme_reset_mac(jme);
	rc = jme_reload_eeprom(jme);
	if (rc != 0)
		goto err;
	{
		// Read after the EEPROM reload, so that an address loaded by it is the one picked up. Low
		// word 0x04030201 and high word 0x0605 give the bytes 1 to 6 in order.
		uint32_t lo = jme->regs.read32(JME_RXUMA_LO), hi = jme->regs.read32(JME_RXUMA_HI);
		uint8_t* mac = netdev->hw_addr;
		for (unsigned i = 0; i < 4; i++)
			mac[i] = static_cast<uint8_t>(lo >> (8 * i));
		mac[4] = static_cast<uint8_t>(hi);
		mac[5] = static_cast<uint8_t>(hi >> 8);
	}
	// Registration comes last, when the address and register images are complete. Failures before
	// it, and its own, share the release at err.
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	return 0;

err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void jme_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	// The netdev is unregistered while its private data still exists; the release afterwards
	// undoes the rest of the probe.
	unregister_netdev(netdev);
	netdev_release(netdev, pci, pci_set_drvdata);
}

static const pci_device_id jme_nics[] = {
	{.name = "jme", .vendor = 0x197b, .device = 0x0250, .driver_data = 0},
	{.name = "jmfe", .vendor = 0x197b, .device = 0x0260, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_JME)
jme_driver = {
	.ids = jme_nics,
	.id_count = TARN_ARRAY_SIZE(jme_nics),
	.probe = jme_probe,
	.remove = jme_remove,
};

} // namespace tarn
