// Atheros L1E (gigabit) and L2E (fast Ethernet): a 32-entry transmit ring over the
// stack's buffers, and two receive pages the controller fills with headed records and
// the driver hands back in turn. Link changes come from the PHY's interrupt in polls.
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

constexpr uint32_t ATL1E_REGS_LEN = 0x1844;
// Reading this register back after a write pushes posted writes out to the controller; the value
// read is dropped.
constexpr uint32_t ATL1E_FLUSH = 0x0000;
constexpr uint32_t ATL1E_SPI_CTRL = 0x0058; // 16-bit
constexpr uint8_t ATL1E_EEPROM_PRESENT = 0x6c;
constexpr uint32_t ATL1E_DEVICE_CTRL = 0x0060;
constexpr unsigned ATL1E_MAX_PAYLOAD_SHIFT = 5;
constexpr unsigned ATL1E_MAX_READ_SHIFT = 12;
constexpr uint32_t ATL1E_DMA_BLOCK_MASK = 7;
constexpr uint32_t ATL1E_LTSSM_TEST = 0x0200;
constexpr uint32_t ATL1E_LTSSM_TEST_BIT = 1u << 13;
constexpr uint32_t ATL1E_TWSI_CTRL = 0x0218;
constexpr uint32_t ATL1E_TWSI_CTRL_SW_LD = 1u << 11;
constexpr uint32_t ATL1E_SERDES = 0x1008;
constexpr uint32_t ATL1E_SERDES_BIT = 1u << 15;
constexpr uint32_t ATL1E_MASTER = 0x1400;
constexpr uint32_t ATL1E_MASTER_RESET = 0x201;
constexpr uint32_t ATL1E_MASTER_CONFIG = 0x224;
constexpr uint32_t ATL1E_MASTER_START = 1u << 3;
constexpr uint32_t ATL1E_MANUAL_TIMER = 0x1408;  // 16-bit
constexpr uint32_t ATL1E_IRQ_MOD_TIMER = 0x140a; // 16-bit
constexpr uint16_t ATL1E_TIMER_INIT = 100;
constexpr uint32_t ATL1E_GPHY_CTRL = 0x140c; // 16-bit
constexpr uint16_t ATL1E_GPHY_CTRL_RESET = 0x3c00;
constexpr uint16_t ATL1E_GPHY_CTRL_RUN = 0x3c01;
constexpr uint16_t ATL1E_GPHY_CTRL_POWER_SAVING = 0x7e81;
constexpr uint32_t ATL1E_CMB_TX_TIMER = 0x140e; // 16-bit
constexpr uint16_t ATL1E_CMB_TX_TIMER_INIT = 50000;
constexpr uint32_t ATL1E_IDLE_STATUS = 0x1410;
constexpr uint32_t ATL1E_MDIO_CTRL = 0x1414;
constexpr unsigned ATL1E_MDIO_REG_SHIFT = 16;
constexpr uint32_t ATL1E_MDIO_REG_MASK = 0x1f;
constexpr uint32_t ATL1E_MDIO_READ = 1u << 21;
constexpr uint32_t ATL1E_MDIO_SUP_PREAMBLE = 1u << 22;
constexpr uint32_t ATL1E_MDIO_START = 1u << 23;
// An access is over when both bits read zero: the start bit written with the command and bit 27.
constexpr uint32_t ATL1E_MDIO_BUSY = (1u << 23) | (1u << 27);
constexpr uint32_t ATL1E_MDIO_CMD_READ = ATL1E_MDIO_START | ATL1E_MDIO_SUP_PREAMBLE | ATL1E_MDIO_READ;
constexpr uint32_t ATL1E_MDIO_CMD_WRITE = ATL1E_MDIO_START | ATL1E_MDIO_SUP_PREAMBLE;
static_assert(ATL1E_MDIO_CMD_READ == 0xe00000 && ATL1E_MDIO_CMD_WRITE == 0xc00000 && ATL1E_MDIO_BUSY == 0x8800000);
constexpr uint32_t ATL1E_PHY_STATUS = 0x1418;
constexpr uint32_t ATL1E_PHY_STATUS_GIGABIT = 1u << 17;
constexpr uint32_t ATL1E_PHY_STATUS_EMI_CA = 1u << 18;
constexpr uint32_t ATL1E_MAC_CTRL = 0x1480;
constexpr uint32_t ATL1E_MAC_CTRL_BASE = 0x6001ccc;
constexpr uint32_t ATL1E_MAC_CTRL_FULL = 0x23;
constexpr uint32_t ATL1E_MAC_CTRL_HALF = 0x3;
constexpr uint32_t ATL1E_MAC_CTRL_1000 = 0x200000;
constexpr uint32_t ATL1E_MAC_CTRL_10_100 = 0x100000;
constexpr uint32_t ATL1E_MAC_CTRL_RX_EN = 1u << 1;
constexpr uint32_t ATL1E_STA_ADDR0 = 0x1488;
constexpr uint32_t ATL1E_STA_ADDR1 = 0x148c;
constexpr uint32_t ATL1E_HASH0 = 0x1490;
constexpr uint32_t ATL1E_HASH1 = 0x1494;
constexpr uint32_t ATL1E_MTU = 0x149c;
constexpr uint32_t ATL1E_MTU_VALUE = 1522;
constexpr uint32_t ATL1E_REG_14A0 = 0x14a0;
constexpr uint32_t ATL1E_SRAM_RX_FIFO_LEN = 0x1524;
constexpr uint32_t ATL1E_LOAD_PTR = 0x1534;
constexpr uint32_t ATL1E_DESC_ADDR_HI = 0x1540;
constexpr uint32_t ATL1E_RXF_PAGE0_ADDR = 0x1544;
constexpr uint32_t ATL1E_RXF_PAGE1_ADDR = 0x1548;
static_assert(ATL1E_RXF_PAGE1_ADDR == ATL1E_RXF_PAGE0_ADDR + 4); // page registers are written by index
constexpr uint32_t ATL1E_TPD_ADDR = 0x154c;
constexpr uint32_t ATL1E_RXF_PAGE_SIZE = 0x1558;
constexpr uint32_t ATL1E_TPD_COUNT = 0x155c;
constexpr uint32_t ATL1E_REG_1560 = 0x1560;
constexpr uint32_t ATL1E_REG_157C = 0x157c;
constexpr uint32_t ATL1E_TXQ_CTRL = 0x1580; // 16-bit
constexpr uint16_t ATL1E_TXQ_CTRL_VALUE = 0x65;
constexpr uint32_t ATL1E_TXQ_BURST = 0x1582; // 16-bit
constexpr uint32_t ATL1E_TX_JUMBO = 0x1584;
constexpr uint32_t ATL1E_TX_JUMBO_VALUE = 0xbf;
constexpr uint32_t ATL1E_RXQ_CTRL = 0x15a0;
constexpr uint32_t ATL1E_RXQ_CTRL_VALUE = 0xc0000000;
constexpr uint32_t ATL1E_RXQ_JUMBO = 0x15a4; // 16-bit
constexpr uint16_t ATL1E_RXQ_JUMBO_VALUE = 0x8bf;
constexpr uint32_t ATL1E_RXQ_FLOW = 0x15a8;
constexpr uint32_t ATL1E_DMA_CTRL = 0x15c0;
constexpr uint32_t ATL1E_DMA_CTRL_BASE = 0x247c04;
constexpr uint32_t ATL1E_SMB_TIMER = 0x15c4;
constexpr uint32_t ATL1E_SMB_TIMER_VALUE = 200000;
constexpr uint32_t ATL1E_CMB_TPD_THRESH = 0x15c8; // 16-bit
constexpr uint32_t ATL1E_CMB_RX_THRESH = 0x15ca;  // 16-bit
constexpr uint32_t ATL1E_CMB_TX_MOD = 0x15cc;     // 16-bit
constexpr uint32_t ATL1E_CMB_RX_MOD = 0x15ce;     // 16-bit
constexpr uint32_t ATL1E_TPD_PROD = 0x15f0;
constexpr uint32_t ATL1E_RXF_PAGE0_VALID = 0x15f4; // 8-bit, page 1 next
constexpr uint32_t ATL1E_ISR = 0x1600;
// Set by the poll routine while it works through a status and dropped by writing 0 when it ends;
// ATL1E_ISR_CLEAR acknowledges every other bit and leaves this one clear.
constexpr uint32_t ATL1E_ISR_HOLD = 1u << 31;
constexpr uint32_t ATL1E_ISR_ALL = 0xffffffff;
constexpr uint32_t ATL1E_ISR_CLEAR = 0x7fffffff;
constexpr uint32_t ATL1E_IMR = 0x1604;
constexpr uint32_t ATL1E_TPD_CONS = 0x1804;     // 16-bit
constexpr uint32_t ATL1E_RXF_PAGE0_WO = 0x1820; // page 1 next
constexpr uint32_t ATL1E_TX_CMB = 0x1840;

constexpr uint32_t ATL1E_INT_LINK = 1u << 2;
constexpr uint32_t ATL1E_INT_RX_3 = 1u << 3;
constexpr uint32_t ATL1E_INT_RX_4 = 1u << 4;
constexpr uint32_t ATL1E_INT_TX_8 = 1u << 8;
constexpr uint32_t ATL1E_INT_DMAR_TO = 1u << 10;
constexpr uint32_t ATL1E_INT_DMAW_TO = 1u << 11;
constexpr uint32_t ATL1E_INT_PHY = 1u << 12;
constexpr uint32_t ATL1E_INT_RX_16 = 1u << 16;
constexpr uint32_t ATL1E_INT_TX_17 = 1u << 17;
constexpr uint32_t ATL1E_INT_PCIE_LINK_DOWN = 1u << 28;
// The three receive bits lead to the same work, as do the two transmit bits below, so the poll
// tests them as groups.
constexpr uint32_t ATL1E_INT_RX = ATL1E_INT_RX_3 | ATL1E_INT_RX_4 | ATL1E_INT_RX_16;
constexpr uint32_t ATL1E_INT_TX = ATL1E_INT_TX_8 | ATL1E_INT_TX_17;
constexpr uint32_t ATL1E_INT_LINK_EVENT = ATL1E_INT_LINK | ATL1E_INT_PHY;
constexpr uint32_t ATL1E_INT_DMA_TO = ATL1E_INT_DMAR_TO | ATL1E_INT_DMAW_TO;
constexpr uint32_t ATL1E_INT_OTHER = (1u << 0) | (1u << 14); // enabled, never acted on
constexpr uint32_t ATL1E_INT_ENABLED = ATL1E_INT_LINK_EVENT | ATL1E_INT_RX | ATL1E_INT_TX | ATL1E_INT_DMA_TO |
				       ATL1E_INT_PCIE_LINK_DOWN | ATL1E_INT_OTHER;
static_assert(ATL1E_INT_ENABLED == 0x10035d1d);

// PHY registers beyond the standard ones, and the debug port behind 0x1d/0x1e.
constexpr unsigned ATL1E_MII_CTRL1000 = 0x09;
constexpr uint16_t ATL1E_CTRL1000_FULL = 0x0200;
constexpr unsigned ATL1E_MII_PHYSR = 0x11;
constexpr uint16_t ATL1E_PHYSR_RESOLVED = 1u << 11;
constexpr uint16_t ATL1E_PHYSR_DUPLEX = 1u << 13;
constexpr unsigned ATL1E_PHYSR_SPEED_SHIFT = 14;
constexpr unsigned ATL1E_MII_IER = 0x12;
constexpr uint16_t ATL1E_IER_LINK = 0x0c00;
constexpr unsigned ATL1E_MII_ISR = 0x13;
constexpr unsigned ATL1E_MII_DBG_ADDR = 0x1d;
constexpr unsigned ATL1E_MII_DBG_DATA = 0x1e;
constexpr uint16_t ATL1E_ADVERTISE = 0x0de0; // 10 and 100, half and full, both pause bits
constexpr uint16_t ATL1E_BMCR_COMMIT = BMCR_RESET | BMCR_ANENABLE | BMCR_ANRESTART;
static_assert(ATL1E_BMCR_COMMIT == 0x9200);

// One setting behind the debug port: the address goes to register 0x1d first, then the value to
// 0x1e.
struct atl1e_debug_write {
	uint16_t address;
	uint16_t value;
};
constexpr atl1e_debug_write atl1e_phy_debug[] = {
	{.address = 0x0b, .value = 0xbc00}, {.address = 0x00, .value = 0x02ef}, {.address = 0x12, .value = 0x4c04},
	{.address = 0x04, .value = 0x8bbb}, {.address = 0x05, .value = 0x2c46},
};

// Waits.
constexpr unsigned ATL1E_MDIO_POLLS = 10;
// Ten polls of 2 us bound an MDIO access to about 20 us plus the register reads.
constexpr unsigned ATL1E_MDIO_POLL_US = 2;
constexpr unsigned ATL1E_COMMIT_POLLS = 25;
constexpr unsigned ATL1E_IDLE_POLLS = 10;
constexpr unsigned ATL1E_EEPROM_POLLS = 100;
// A hundred polls of 10 ms give the EEPROM load up to one second.
constexpr unsigned ATL1E_EEPROM_POLL_MS = 10;
// Bounds one call of the poll routine, so a status that keeps coming back cannot hold the caller.
constexpr unsigned ATL1E_POLL_PASSES = 64;

// ---- rings -----------------------------------------------------------------------------------

constexpr unsigned ATL1E_TX_COUNT = 32;
constexpr uint32_t ATL1E_PAGE_SIZE = 8192;
// The controller may start a record just below the page size: each page has room for
// one more frame past it.
constexpr uint32_t ATL1E_REAL_PAGE_SIZE = (ATL1E_PAGE_SIZE + 0x611) & ~0x1fu;
// Must hold 32 descriptors of 16 bytes, both pages and three 32-bit words: 512 + 2 * 9728 + 12 =
// 19980 of the 20021 bytes reserved. A larger descriptor count or another structure in
// atl1e_setup_rings has to be matched here.
constexpr size_t ATL1E_RING_SIZE = 2 * (ATL1E_REAL_PAGE_SIZE + ATL1E_TX_COUNT * 8 + 25) + 3;
// 8192 + 1553 = 9745, cut down to a multiple of 32, is 9728. Records start on multiples of 32, so
// the last start below the page size is 8160, which leaves 1568 bytes for header and frame.
static_assert(ATL1E_REAL_PAGE_SIZE == 9728);
constexpr uint64_t ATL1E_DMA_LIMIT = uint64_t(1) << 32;
constexpr size_t ATL1E_FCS_LEN = 4;
// With two bytes in front, the 14-byte Ethernet header ends at offset 16 of the buffer, which
// keeps the IP header behind it on a 4-byte boundary.
constexpr size_t ATL1E_RX_HEADROOM = 2;

constexpr uint32_t ATL1E_TPD_LEN_MASK = 0x3fff;
constexpr uint32_t ATL1E_TPD_EOP = 1u << 0;

// Transmit descriptor, read by the controller through DMA. The fields are volatile so that the
// stores are really made before the producer index is written.
struct atl1e_tpd {
	volatile uint64_t addr;
	volatile uint32_t len;
	volatile uint32_t flags;
};
static_assert(sizeof(atl1e_tpd) == 16);

// The 16-byte header in front of each received frame.
struct atl1e_rrs {
	uint16_t seq;
	uint16_t reserved0[2];
	uint16_t len; // with the FCS, bits 0-13
	uint8_t reserved1;
	uint8_t flags; // bit 1: error frame
	// Looked at only when the error bit in the flags is set.
	uint8_t errors;
	uint8_t reserved2[5];
};
// The header is copied out of the page as raw bytes, so the layout must match the controller's
// exactly.
static_assert(sizeof(atl1e_rrs) == 16);
// 14 bits can announce up to 16383 bytes, more than a page holds, so the length needs a bounds
// check before use.
constexpr uint16_t ATL1E_RRS_LEN_MASK = 0x3fff;
constexpr uint8_t ATL1E_RRS_ERR_FRAME = 1u << 1;
// Error bits that make a flagged frame count as bad; a flagged frame with none of them is still
// delivered.
constexpr uint8_t ATL1E_RRS_ERRORS = 0x27;
constexpr uint32_t ATL1E_RECORD_ALIGN = 0x1f;

// The type decides two things: only ATL1E_L1E advertises gigabit, and ATL1E_L2E_B skips the
// gigabit control register and the burst, jumbo and flow settings.
enum atl1e_nic_type : uint8_t { ATL1E_L1E = 0, ATL1E_L2E_A = 1, ATL1E_L2E_B = 2 };
constexpr uint8_t ATL1E_REVISION_L2E_B = 0xef; // above: L2E revision B
// Matches no real speed or duplex value, so the next resolved link differs from the cached one and
// is reported.
constexpr uint16_t ATL1E_SPEED_NONE = 0xffff;
constexpr uint16_t ATL1E_DUPLEX_HALF = 1;
constexpr uint16_t ATL1E_DUPLEX_FULL = 2;
constexpr uint32_t ATL1E_DMA_BLOCK_INIT = 3;

// Driver's side of the descriptor with the same index. A non-null iobuf is a frame still owed a
// completion; the slot is cleared once that is given.
struct atl1e_tx_slot {
	io_buffer* iobuf;
	uint16_t len;
	uint32_t bus;
};

// The controller advances the write offset and the driver the read offset. The page holds unread
// records while the first is greater than the second; both are zeroed before the page is handed
// back.
struct atl1e_rx_page {
	uint8_t* addr;
	uint32_t bus;
	volatile uint32_t* write_offset; // written by the controller
	uint32_t write_offset_bus;
	uint32_t read_offset;
};

struct atl1e_hw {
	io_window regs;
	atl1e_nic_type nic_type;
	uint8_t mac[ETH_ALEN];
	uint8_t perm_mac[ETH_ALEN];
	// Zero means that no modes have been chosen yet; atl1e_phy_init fills this and ctrl1000 in,
	// and later negotiations reuse them.
	uint16_t advertise;
	uint16_t ctrl1000;
	// Block sizes are kept as 3-bit codes, where code n stands for 128 << n bytes: code 2 is 512.
	// Each configure can lower them to what the PCIe device control register allows, but does not
	// raise them again.
	uint32_t dmar_block;
	uint32_t dmaw_block;
	// Set once the full PHY setup has gone through; from then on atl1e_phy_init does no more than
	// restart negotiation on request.
	bool phy_configured;
	// Request from atl1e_down for a new negotiation, taken up by the next atl1e_phy_init.
	bool re_autoneg;
	bool emi_ca;
	uint16_t link_speed;
	uint16_t link_duplex;
};

struct atl1e_adapter {
	net_device* netdev;
	pci_device* pci;
	unsigned bd_number;
	atl1e_hw hw;
	uint8_t* ring;
	uint32_t ring_bus;
	atl1e_tpd* tpd;
	uint32_t tpd_bus;
	// Next slot to fill and oldest slot not yet completed, both 0 to 31. Equal values mean an
	// empty ring, so one slot stays unused to tell a full ring apart.
	uint16_t next_to_use;
	uint16_t next_to_clean;
	atl1e_tx_slot* tx_slots;
	volatile uint32_t* tx_cmb;
	uint32_t tx_cmb_bus;
	atl1e_rx_page page[2];
	// Page being read, 0 or 1. The pages are used strictly in turn.
	unsigned rx_using;
	// Sequence number expected in the next record. It is 16 bits wide like the header's field, so
	// both wrap from 65535 to 0.
	uint16_t rx_seq;
};

constexpr unsigned ATL1E_OBJECT = error_object(driver_object::atl1e);
constexpr int ATL1E_ENOMEM = make_error(ENOMEM, ATL1E_OBJECT);
constexpr int ATL1E_EIO = make_error(EIO, ATL1E_OBJECT);
constexpr int ATL1E_EINVAL = make_error(EINVAL, ATL1E_OBJECT);
constexpr int ATL1E_EBUSY = make_error(EBUSY, ATL1E_OBJECT);
constexpr int ATL1E_ECANCELED = make_error(ECANCELED, ATL1E_OBJECT);
constexpr int ATL1E_ETIMEDOUT = make_error(ETIMEDOUT, ATL1E_OBJECT); // MDIO, reset, EEPROM: never returned
constexpr int ATL1E_EINVAL_RX = make_error(EINVAL, ATL1E_OBJECT, 1); // a record the page cannot hold
constexpr int ATL1E_EPROTO_RX = make_error(EPROTO, ATL1E_OBJECT);    // records lost before this one
static_assert(ATL1E_ENOMEM == -0x31514089 && ATL1E_EIO == -0x1d514098);
static_assert(ATL1E_EINVAL == -0x1c514082 && ATL1E_EBUSY == -0x0a514090);

// Boards registered so far.
static unsigned atl1e_boards;

// ---- MDIO ------------------------------------------------------------------------------------

static int atl1e_mdio_wait(atl1e_hw* hw) {
	for (unsigned i = 0; i < ATL1E_MDIO_POLLS; i++) {
		// The delay comes before the first read, giving the command time to show as busy.
		udelay(ATL1E_MDIO_POLL_US);
		if (!(hw->regs.read32(ATL1E_MDIO_CTRL) & ATL1E_MDIO_BUSY))
			return 0;
	}
	return ATL1E_ETIMEDOUT;
}

// The result comes back in the low 16 bits of the command register. On a timeout *value is left
// untouched, which atl1e_check_link counts on when it presets its variables to zero.
static int atl1e_mdio_read(atl1e_hw* hw, unsigned reg, uint16_t* value) {
	hw->regs.write32(ATL1E_MDIO_CTRL, ((reg & ATL1E_MDIO_REG_MASK) << ATL1E_MDIO_REG_SHIFT) | ATL1E_MDIO_CMD_READ);
	// Keeps the command ahead of the status reads that follow.
	mb();
	int rc = atl1e_mdio_wait(hw);
	if (rc != 0)
		return rc;
	*value = static_cast<uint16_t>(hw->regs.read32(ATL1E_MDIO_CTRL));
	return 0;
}

static int atl1e_mdio_write(atl1e_hw* hw, unsigned reg, uint16_t value) {
	// The value shares the word with the command: register number in bits 16 to 20, data in bits 0
	// to 15.
	hw->regs.write32(ATL1E_MDIO_CTRL,
			 ((reg & ATL1E_MDIO_REG_MASK) << ATL1E_MDIO_REG_SHIFT) | value | ATL1E_MDIO_CMD_WRITE);
	mb();
	return atl1e_mdio_wait(hw);
}

// The advertised modes are written before the control word, because that word restarts the
// negotiation which uses them. The first write that fails ends the sequence.
static int atl1e_restart_autoneg(atl1e_hw* hw) {
	int rc = atl1e_mdio_write(hw, MII_ADVERTISE, hw->advertise);
	if (rc == 0 && hw->nic_type != ATL1E_L2E_B)
		rc = atl1e_mdio_write(hw, ATL1E_MII_CTRL1000, hw->ctrl1000);
	if (rc == 0)
		rc = atl1e_mdio_write(hw, MII_BMCR, ATL1E_BMCR_COMMIT);
	return rc;
}

// Called from probe and from every configure. The first successful run does the whole setup; later
// runs return at once unless atl1e_down has asked for a new negotiation.
static int atl1e_phy_init(atl1e_hw* hw) {
	if (hw->phy_configured) {
		if (!hw->re_autoneg)
			return 0;
		hw->re_autoneg = false;
		return atl1e_restart_autoneg(hw);
	}
	// The two values differ in bit 0: it is written low, then high, with 2 ms after each so the
	// PHY can settle before MDIO is used.
	hw->regs.write16(ATL1E_GPHY_CTRL, ATL1E_GPHY_CTRL_RESET);
	mdelay(2);
	hw->regs.write16(ATL1E_GPHY_CTRL, ATL1E_GPHY_CTRL_RUN);
	mdelay(2);
	int rc;
	for (const auto& dbg : atl1e_phy_debug) {
		rc = atl1e_mdio_write(hw, ATL1E_MII_DBG_ADDR, dbg.address);
		if (rc == 0)
			rc = atl1e_mdio_write(hw, ATL1E_MII_DBG_DATA, dbg.value);
		if (rc != 0)
			return rc;
	}
	mdelay(1);
	// Lets the PHY raise its link interrupt, which reaches the poll routine as ATL1E_INT_PHY.
	rc = atl1e_mdio_write(hw, ATL1E_MII_IER, ATL1E_IER_LINK);
	if (rc != 0)
		return rc;
	// The modes are chosen once and kept in hw, so that atl1e_restart_autoneg can write the same
	// ones after a stop.
	if (hw->advertise == 0) {
		hw->advertise = ATL1E_ADVERTISE;
		hw->ctrl1000 = hw->nic_type == ATL1E_L1E ? ATL1E_CTRL1000_FULL : 0;
		rc = atl1e_mdio_write(hw, MII_ADVERTISE, hw->advertise);
		if (rc == 0 && hw->nic_type != ATL1E_L2E_B)
			rc = atl1e_mdio_write(hw, ATL1E_MII_CTRL1000, hw->ctrl1000);
		if (rc != 0)
			return rc;
	}
	// The PHY resets as the control word lands, so the write may report busy.
	if (atl1e_mdio_write(hw, MII_BMCR, ATL1E_BMCR_COMMIT) != 0) {
		// Allows the PHY up to 25 ms more to finish its reset, far beyond the usual wait of about
		// 20 us.
		bool idle = false;
		for (unsigned i = 0; i < ATL1E_COMMIT_POLLS && !idle; i++) {
			mdelay(1);
			idle = !(hw->regs.read32(ATL1E_MDIO_CTRL) & ATL1E_MDIO_BUSY);
		}
		if (!idle)
			return ATL1E_ETIMEDOUT;
	}
	// Reached only when every step succeeded. After a failure the flag stays false and the next
	// configure repeats the whole sequence.
	hw->phy_configured = true;
	return 0;
}

// ---- reset and address -----------------------------------------------------------------------

static int atl1e_reset_hw(atl1e_adapter* adapter) {
	// Resets the controller and waits for the idle status to read zero, 1 ms per try and 10 ms at
	// most. The PCI command bits come first because register access and DMA depend on them.
	atl1e_hw* hw = &adapter->hw;
	constexpr uint16_t all = PCI_COMMAND_IO | PCI_COMMAND_MEM | PCI_COMMAND_MASTER;
	uint16_t cmd = 0;
	pci_read_config_word(adapter->pci, PCI_COMMAND, &cmd);
	if ((cmd & all) != all)
		pci_write_config_word(adapter->pci, PCI_COMMAND, cmd | all);
	hw->regs.write32(ATL1E_MASTER, ATL1E_MASTER_RESET);
	wmb();
	for (unsigned i = 0; i < ATL1E_IDLE_POLLS; i++) {
		mdelay(1);
		if (hw->regs.read32(ATL1E_IDLE_STATUS) == 0)
			return 0;
	}
	return ATL1E_ETIMEDOUT;
}

// Has the controller load its address registers from the EEPROM when one is reported, then reads
// them. Without an EEPROM they are taken as they stand.
static int atl1e_read_mac_address(atl1e_hw* hw) {
	uint32_t ltssm = hw->regs.read32(ATL1E_LTSSM_TEST);
	if (ltssm & ATL1E_LTSSM_TEST_BIT)
		hw->regs.write32(ATL1E_LTSSM_TEST, ltssm & ~ATL1E_LTSSM_TEST_BIT);
	if ((hw->regs.read16(ATL1E_SPI_CTRL) >> 8) == ATL1E_EEPROM_PRESENT) {
		// Setting the bit starts the load; the controller clears it when done, which is what the
		// loop waits for.
		hw->regs.write32(ATL1E_TWSI_CTRL, hw->regs.read32(ATL1E_TWSI_CTRL) | ATL1E_TWSI_CTRL_SW_LD);
		bool done = false;
		for (unsigned i = 0; i < ATL1E_EEPROM_POLLS && !done; i++) {
			mdelay(ATL1E_EEPROM_POLL_MS);
			done = !(hw->regs.read32(ATL1E_TWSI_CTRL) & ATL1E_TWSI_CTRL_SW_LD);
		}
		if (!done)
			return ATL1E_ETIMEDOUT;
	}
	// The address sits in the registers with its first byte highest: 00:11:22:33:44:55 reads as
	// 0x0011 in the second register and 0x22334455 in the first.
	uint32_t addr1 = hw->regs.read32(ATL1E_STA_ADDR1), addr0 = hw->regs.read32(ATL1E_STA_ADDR0);
	const uint8_t mac[ETH_ALEN] = {
		static_cast<uint8_t>(addr1 >> 8),  static_cast<uint8_t>(addr1),      static_cast<uint8_t>(addr0 >> 24),
		static_cast<uint8_t>(addr0 >> 16), static_cast<uint8_t>(addr0 >> 8), static_cast<uint8_t>(addr0),
	};
	memcpy(hw->mac, mac, ETH_ALEN);
	memcpy(hw->perm_mac, mac, ETH_ALEN);
	return 0;
}

// ---- rings -----------------------------------------------------------------------------------

static void atl1e_free_rings(atl1e_adapter* adapter) {
	// Both pointers are nulled after freeing, so a second call does nothing: close and remove may
	// both come here. The descriptor, page and offset pointers lead into the freed ring and must
	// not be used until atl1e_setup_rings has run again.
	if (adapter->ring)
		free_memblock(adapter->ring, ATL1E_RING_SIZE);
	adapter->ring = nullptr;
	if (adapter->tx_slots)
		free_memblock(adapter->tx_slots, ATL1E_TX_COUNT * sizeof(atl1e_tx_slot));
	adapter->tx_slots = nullptr;
}

// Rounds up; align must be a power of two. For 100 and 32: 131 with the low five bits cleared is
// 128.
static uint32_t atl1e_align(uint32_t value, uint32_t align) { return (value + align - 1) & ~(align - 1); }

// Takes one DMA block and carves it into descriptors, two pages and three words. Each piece gets a
// CPU pointer and a bus address from the same offset, so the two views cannot drift apart. On
// failure nothing stays allocated.
static int atl1e_setup_rings(atl1e_adapter* adapter) {
	// Every structure is described to the controller by a 32-bit address.
	adapter->ring = static_cast<uint8_t*>(dma_alloc(ATL1E_RING_SIZE, 32, ATL1E_DMA_LIMIT));
	if (!adapter->ring)
		return ATL1E_ENOMEM;
	memset(adapter->ring, 0, ATL1E_RING_SIZE);
	// The cast loses nothing, as the block was requested below 4 GiB.
	adapter->ring_bus = static_cast<uint32_t>(virt_to_bus(adapter->ring));
	adapter->tx_slots = static_cast<atl1e_tx_slot*>(
		alloc_memblock(ATL1E_TX_COUNT * sizeof(atl1e_tx_slot), alignof(atl1e_tx_slot), 0));
	if (!adapter->tx_slots) {
		atl1e_free_rings(adapter);
		return ATL1E_ENOMEM;
	}
	memset(adapter->tx_slots, 0, ATL1E_TX_COUNT * sizeof(atl1e_tx_slot));

	uint32_t base = adapter->ring_bus;
	// Alignment is worked out on bus addresses, the ones the controller sees. With a base on a
	// multiple of 32 the descriptors start at 0, the pages at 512 and 10240, and the words at
	// 19968.
	uint32_t offset = atl1e_align(base, 8) - base;
	adapter->tpd = reinterpret_cast<atl1e_tpd*>(adapter->ring + offset);
	adapter->tpd_bus = base + offset;
	offset += ATL1E_TX_COUNT * sizeof(atl1e_tpd);
	offset = atl1e_align(base + offset, 32) - base;
	for (auto& page : adapter->page) {
		page.addr = adapter->ring + offset;
		page.bus = base + offset;
		offset += ATL1E_REAL_PAGE_SIZE;
	}
	// Checks that the three words still fit before any pointer to them is made.
	if (offset + 3 * sizeof(uint32_t) > ATL1E_RING_SIZE) {
		atl1e_free_rings(adapter);
		return ATL1E_EINVAL;
	}
	// Hands out the next 32-bit word of the block as both pointer and bus address, and moves the
	// offset on.
	auto word = [&](volatile uint32_t** ptr, uint32_t* bus) {
		*ptr = reinterpret_cast<volatile uint32_t*>(adapter->ring + offset);
		*bus = base + offset;
		offset += sizeof(uint32_t);
	};
	word(&adapter->tx_cmb, &adapter->tx_cmb_bus);
	for (auto& page : adapter->page)
		word(&page.write_offset, &page.write_offset_bus);
	return 0;
}

// ---- configure -------------------------------------------------------------------------------

static void atl1e_write_mac(atl1e_hw* hw) {
	// Inverse of the byte order in atl1e_read_mac_address.
	const uint8_t* mac = hw->mac;
	hw->regs.write32(ATL1E_STA_ADDR0,
			 uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | uint32_t(mac[5]));
	hw->regs.write32(ATL1E_STA_ADDR1, uint32_t(mac[0]) << 8 | uint32_t(mac[1]));
}

// Brings a reset controller to the running state. It needs the rings in place, and serves both
// open and recovery, so it also resets all ring positions. Interrupts stay masked on return;
// atl1e_irq unmasks them.
static int atl1e_configure(atl1e_adapter* adapter) {
	atl1e_hw* hw = &adapter->hw;
	io_window& regs = hw->regs;
	regs.write32(ATL1E_SERDES, regs.read32(ATL1E_SERDES) | ATL1E_SERDES_BIT);
	regs.write32(ATL1E_HASH0, 0);
	regs.write32(ATL1E_HASH1, 0);
	if (atl1e_phy_init(hw) != 0)
		return ATL1E_EIO;

	// The driver's positions go back to zero along with the ring addresses loaded below. A stale
	// index or sequence number would make the first frames look lost or the ring look used.
	adapter->next_to_use = adapter->next_to_clean = 0;
	adapter->rx_using = 0;
	adapter->rx_seq = 0;
	for (auto& page : adapter->page) {
		*page.write_offset = 0;
		page.read_offset = 0;
	}
	// Takes the address now set on the network device, so a change made since probe takes effect
	// here.
	memcpy(hw->mac, adapter->netdev->ll_addr, ETH_ALEN);

	regs.write32(ATL1E_ISR, ATL1E_ISR_ALL);
	atl1e_write_mac(hw);
	regs.write32(ATL1E_HASH0, 0);
	regs.write32(ATL1E_HASH1, 0);
	regs.write32(ATL1E_REG_14A0, 0);
	regs.write32(ATL1E_DESC_ADDR_HI, 0);
	regs.write32(ATL1E_TPD_ADDR, adapter->tpd_bus);
	regs.write32(ATL1E_TPD_COUNT, ATL1E_TX_COUNT);
	regs.write32(ATL1E_TX_CMB, adapter->tx_cmb_bus);
	// Address and offset registers are 4 bytes apart per page, valid registers one byte apart.
	// Writing 1 to the valid register gives the page to the controller, so it comes after the
	// page's addresses.
	for (unsigned i = 0; i < 2; i++) {
		regs.write32(ATL1E_RXF_PAGE0_ADDR + 4 * i, adapter->page[i].bus);
		regs.write32(ATL1E_RXF_PAGE0_WO + 4 * i, adapter->page[i].write_offset_bus);
		regs.write8(ATL1E_RXF_PAGE0_VALID + i, 1);
	}
	// The controller is told the nominal 8192, not the real size; the rest stays free for a record
	// that begins just below the limit.
	regs.write32(ATL1E_RXF_PAGE_SIZE, ATL1E_PAGE_SIZE);
	regs.write32(ATL1E_LOAD_PTR, 1);
	regs.write16(ATL1E_MANUAL_TIMER, ATL1E_TIMER_INIT);
	regs.write16(ATL1E_IRQ_MOD_TIMER, ATL1E_TIMER_INIT);
	regs.write32(ATL1E_MASTER, ATL1E_MASTER_CONFIG);
	regs.write16(ATL1E_CMB_RX_THRESH, 1);
	regs.write16(ATL1E_CMB_TPD_THRESH, 0x10);
	regs.write16(ATL1E_CMB_RX_MOD, 4);
	regs.write16(ATL1E_CMB_TX_MOD, 0x85);
	regs.write16(ATL1E_CMB_TX_TIMER, ATL1E_CMB_TX_TIMER_INIT);
	regs.write32(ATL1E_MTU, ATL1E_MTU_VALUE);
	bool type_b = hw->nic_type == ATL1E_L2E_B;
	if (!type_b)
		regs.write32(ATL1E_TX_JUMBO, ATL1E_TX_JUMBO_VALUE);

	// Limits the DMA block codes to what PCI Express allows. A value of 0x2020 gives payload code
	// 1 and read code 2, so from 3 and 3 the write code becomes 1 and the read code 2. The burst
	// register then gets 0x80 << 2 = 512, and the DMA control register 0x247ca4.
	uint32_t devctl = regs.read32(ATL1E_DEVICE_CTRL);
	uint32_t payload = (devctl >> ATL1E_MAX_PAYLOAD_SHIFT) & ATL1E_DMA_BLOCK_MASK;
	uint32_t read_req = (devctl >> ATL1E_MAX_READ_SHIFT) & ATL1E_DMA_BLOCK_MASK;
	hw->dmaw_block = support::min(hw->dmaw_block, payload);
	hw->dmar_block = support::min(hw->dmar_block, read_req);
	if (!type_b)
		regs.write16(ATL1E_TXQ_BURST, static_cast<uint16_t>(0x80u << hw->dmar_block));
	regs.write16(ATL1E_TXQ_CTRL, ATL1E_TXQ_CTRL_VALUE);
	if (!type_b) {
		regs.write16(ATL1E_RXQ_JUMBO, ATL1E_RXQ_JUMBO_VALUE);
		// A fifth of the receive FIFO length goes to the upper half and four fifths to the lower:
		// 1000 gives 200 and 800, written as 0xc80320. Each part is masked to 12 bits.
		uint32_t fifo = regs.read32(ATL1E_SRAM_RX_FIFO_LEN);
		regs.write32(ATL1E_RXQ_FLOW, (((fifo / 5) << 16) & 0xfff0000) | ((fifo * 4 / 5) & 0xfff));
	}
	regs.write32(ATL1E_REG_1560, 0);
	regs.write32(ATL1E_REG_157C, 0);
	regs.write32(ATL1E_RXQ_CTRL, ATL1E_RXQ_CTRL_VALUE);
	regs.write32(ATL1E_DMA_CTRL,
		     ((hw->dmaw_block << 7) & 0x380) | ((hw->dmar_block << 4) & 0x70) | ATL1E_DMA_CTRL_BASE);
	regs.write32(ATL1E_SMB_TIMER, ATL1E_SMB_TIMER_VALUE);

	// A PCIe link failure raised during the setup makes the whole configure fail, before the
	// controller is started.
	if (regs.read32(ATL1E_ISR) & ATL1E_INT_PCIE_LINK_DOWN)
		return ATL1E_EIO;
	regs.write32(ATL1E_ISR, ATL1E_ISR_CLEAR);
	regs.write32(ATL1E_IMR, 0);
	regs.read32(ATL1E_FLUSH);
	// Start comes last, once addresses, limits and masks are all in place. The read keeps the
	// configuration bits written earlier.
	regs.write32(ATL1E_MASTER, regs.read32(ATL1E_MASTER) | ATL1E_MASTER_START);
	return 0;
}

// Stops the controller; frames it never sent end cancelled.
static void atl1e_down(atl1e_adapter* adapter) {
	// Needs the rings allocated, since it clears them. They stay allocated, so atl1e_recover can
	// configure again on the same memory.
	net_device* netdev = adapter->netdev;
	// The reset comes before any buffer is given back, because the controller may still be reading
	// from them.
	atl1e_reset_hw(adapter);
	mdelay(1);
	// With the link down first, atl1e_transmit refuses any frame offered while the slots are being
	// emptied.
	netdev_link_down(netdev);
	adapter->hw.link_speed = ATL1E_SPEED_NONE;
	adapter->hw.link_duplex = ATL1E_SPEED_NONE;
	// The reset leaves the PHY as it was, so only a new negotiation reports the link again.
	adapter->hw.re_autoneg = true;
	// Walks all slots instead of the range between the indices; the empty ones hold null and are
	// skipped. The indices themselves are reset by atl1e_configure.
	for (unsigned i = 0; i < ATL1E_TX_COUNT; i++) {
		if (adapter->tx_slots[i].iobuf)
			netdev_tx_complete_err(netdev, adapter->tx_slots[i].iobuf, ATL1E_ECANCELED);
	}
	memset(adapter->tpd, 0, ATL1E_TX_COUNT * sizeof(atl1e_tpd));
	memset(adapter->tx_slots, 0, ATL1E_TX_COUNT * sizeof(atl1e_tx_slot));
	for (auto& page : adapter->page)
		memset(page.addr, 0, ATL1E_REAL_PAGE_SIZE);
}

// ---- open and close --------------------------------------------------------------------------

static int atl1e_open(net_device* netdev) {
	// Success means that the controller runs, not that there is a link: that is reported later
	// from the poll routine.
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	int rc = atl1e_setup_rings(adapter);
	if (rc != 0)
		return rc;
	rc = atl1e_configure(adapter);
	if (rc != 0) {
		atl1e_free_rings(adapter);
		atl1e_reset_hw(adapter);
		return rc;
	}
	return 0;
}

static void atl1e_close(net_device* netdev) {
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	// Must run before the rings are freed, as it completes pending frames from the slots and
	// clears the pages.
	atl1e_down(adapter);
	atl1e_free_rings(adapter);
}

// ---- transmit --------------------------------------------------------------------------------

static unsigned atl1e_tx_free(const atl1e_adapter* adapter) {
	// Free slots, less the one kept empty. Both indices 0 give 0 + 32 - 0 - 1 = 31; clean 5 and
	// use 4 give 0, a full ring; clean 30 and use 2, with four frames queued, give 27.
	unsigned clean = adapter->next_to_clean, use = adapter->next_to_use;
	return (clean > use ? clean : clean + ATL1E_TX_COUNT) - use - 1;
}

static int atl1e_transmit(net_device* netdev, io_buffer* iobuf) {
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	// On either error the buffer has not been recorded, so no completion will follow from here.
	if (!netdev_link_ok(netdev))
		return ATL1E_EINVAL;
	if (atl1e_tx_free(adapter) == 0)
		return ATL1E_EBUSY;
	unsigned index = adapter->next_to_use;
	adapter->next_to_use = static_cast<uint16_t>((index + 1) % ATL1E_TX_COUNT);
	atl1e_tpd* tpd = &adapter->tpd[index];
	atl1e_tx_slot* slot = &adapter->tx_slots[index];
	uint64_t bus = virt_to_bus(iobuf->data);
	size_t len = iob_len(iobuf);
	*slot = {.iobuf = iobuf, .len = static_cast<uint16_t>(len), .bus = static_cast<uint32_t>(bus)};
	tpd->addr = bus;
	tpd->len = static_cast<uint32_t>(len) & ATL1E_TPD_LEN_MASK;
	tpd->flags = ATL1E_TPD_EOP;
	// The descriptor must be visible in memory before the new producer index, or the controller
	// could fetch an old one.
	wmb();
	// The index written is one past the last descriptor filled; after slot 31 it is 0.
	adapter->hw.regs.write32(ATL1E_TPD_PROD, adapter->next_to_use);
	return 0;
}

// Completes up to the controller's consumer index, never past what was queued.
static void atl1e_clean_tx(atl1e_adapter* adapter) {
	unsigned cons = adapter->hw.regs.read16(ATL1E_TPD_CONS);
	// An index outside the ring, such as the 0xffff read from a device that no longer answers, is
	// ignored.
	if (cons >= ATL1E_TX_COUNT)
		return;
	// With clean 30, use 2 and a consumer index of 1, slots 30, 31 and 0 are completed. The second
	// test stops the loop at the last queued frame if the consumer index lies outside the queued
	// range.
	while (adapter->next_to_clean != cons && adapter->next_to_clean != adapter->next_to_use) {
		atl1e_tx_slot* slot = &adapter->tx_slots[adapter->next_to_clean];
		if (slot->iobuf)
			netdev_tx_complete_err(adapter->netdev, slot->iobuf, 0);
		*slot = {};
		adapter->next_to_clean = static_cast<uint16_t>((adapter->next_to_clean + 1) % ATL1E_TX_COUNT);
	}
}

// ---- receive ---------------------------------------------------------------------------------

static void atl1e_release_page(atl1e_adapter* adapter) {
	// Gives the current page back to the controller and moves on to the other one.
	atl1e_rx_page* page = &adapter->page[adapter->rx_using];
	*page->write_offset = 0;
	page->read_offset = 0;
	// Both offsets must be zero before this write. Afterwards the controller may store a new write
	// offset at any time, and a late zero would wipe it out.
	adapter->hw.regs.write8(ATL1E_RXF_PAGE0_VALID + adapter->rx_using, 1);
	adapter->rx_using ^= 1;
}

// Copies the frame out, so the page can be reused as soon as its records are read. Without memory
// the frame is dropped and counted as an error, and receive goes on.
static void atl1e_deliver(net_device* netdev, const uint8_t* frame, size_t len) {
	io_buffer* iobuf = alloc_iob(len + ATL1E_RX_HEADROOM);
	if (!iobuf) {
		netdev_rx_err(netdev, nullptr, ATL1E_ENOMEM);
		return;
	}
	iob_reserve(iobuf, ATL1E_RX_HEADROOM);
	memcpy(iob_put(iobuf, len), frame, len);
	netdev_rx(netdev, iobuf);
}

static void atl1e_recover(atl1e_adapter* adapter);

// false when receive must stop for this pass (the adapter was recovered).
static bool atl1e_clean_rx(atl1e_adapter* adapter) {
	net_device* netdev = adapter->netdev;
	// Runs until the current page has nothing unread. Each turn either releases the page or moves
	// the read offset on by at least 32 bytes, even for a record of length 0.
	for (;;) {
		atl1e_rx_page* page = &adapter->page[adapter->rx_using];
		uint32_t written = *page->write_offset;
		if (written <= page->read_offset)
			return true;
		// The record may only be read after the offset that announces it; otherwise old page
		// contents could be taken for a new header.
		rmb();
		uint32_t offset = page->read_offset;
		atl1e_rrs rrs;
		// The header and the frame it announces must both lie within the page: a record
		// that does not leaves nothing in this page to trust.
		if (offset + sizeof(rrs) > ATL1E_REAL_PAGE_SIZE) {
			netdev_rx_err(netdev, nullptr, ATL1E_EINVAL_RX);
			atl1e_release_page(adapter);
			continue;
		}
		// Works on a copy, so the length that is checked is the length that is used.
		memcpy(&rrs, page->addr + offset, sizeof(rrs));
		size_t len = rrs.len & ATL1E_RRS_LEN_MASK;
		// At offset 8160 the longest frame that fits is 9728 - 8160 - 16 = 1552 bytes.
		if (offset + sizeof(rrs) + len > ATL1E_REAL_PAGE_SIZE) {
			// The rest of the page is given up with this record. The expected number does not
			// advance, so records skipped here show up as a gap at the sequence check later.
			netdev_rx_err(netdev, nullptr, ATL1E_EINVAL_RX);
			atl1e_release_page(adapter);
			continue;
		}
		if (rrs.seq != adapter->rx_seq) {
			// Frames were lost: without a link start afresh; with one, carry on from
			// this record rather than wait for a number that may never come.
			netdev_rx_err(netdev, nullptr, ATL1E_EPROTO_RX);
			if (!netdev_link_ok(netdev)) {
				// Recovery clears both pages and resets the positions, so the local page and
				// offset are stale and the loop has to end here.
				atl1e_recover(adapter);
				return false;
			}
			adapter->rx_seq = rrs.seq;
		}
		adapter->rx_seq++;
		const uint8_t* frame = page->addr + offset + sizeof(rrs);
		// Bad and short frames are counted but not delivered, and the read offset still moves past
		// them. The minimum of 18 bytes, header plus FCS, also keeps the subtraction of the FCS
		// from going below zero.
		if ((rrs.flags & ATL1E_RRS_ERR_FRAME) && (rrs.errors & ATL1E_RRS_ERRORS))
			netdev_rx_err(netdev, nullptr, ATL1E_EIO);
		else if (len < ETH_HLEN + ATL1E_FCS_LEN)
			netdev_rx_err(netdev, nullptr, ATL1E_EINVAL_RX);
		else
			atl1e_deliver(netdev, frame, len - ATL1E_FCS_LEN);
		// Steps over header and frame to the next multiple of 32: a length of 64 gives 64 + 16 +
		// 31 = 111, cut down to 96.
		page->read_offset = offset + ((static_cast<uint32_t>(len) + sizeof(rrs) + ATL1E_RECORD_ALIGN) &
					      ~ATL1E_RECORD_ALIGN);
		// Compared with the nominal size, not the real one: a record may end beyond 8192, but none
		// begins there.
		if (page->read_offset >= ATL1E_PAGE_SIZE)
			atl1e_release_page(adapter);
	}
}

// ---- poll ------------------------------------------------------------------------------------

static void atl1e_recover(atl1e_adapter* adapter) {
	// Full restart after a fault: interrupts off and flushed, then a stop that cancels queued
	// frames, then a new configure on the same rings. The link is reported down and comes back
	// through a new negotiation.
	io_window& regs = adapter->hw.regs;
	regs.write32(ATL1E_ISR, 0);
	regs.write32(ATL1E_IMR, 0);
	regs.read32(ATL1E_FLUSH);
	atl1e_down(adapter);
	atl1e_configure(adapter);
}

static void atl1e_check_link(atl1e_adapter* adapter) {
	atl1e_hw* hw = &adapter->hw;
	net_device* netdev = adapter->netdev;
	// Preset to zero, so a failed read counts as no link.
	uint16_t bmsr = 0;
	// The link bit latches low: the second read is the current state.
	atl1e_mdio_read(hw, MII_BMSR, &bmsr);
	atl1e_mdio_read(hw, MII_BMSR, &bmsr);
	if (!(bmsr & BMSR_LSTATUS)) {
		// Acts only on the change from up to down. Forgetting the speed makes the same link count
		// as new when it returns.
		if (netdev_link_ok(netdev)) {
			// Turns off the receiver alone. The full control word written at link-up has this bit
			// set for both duplex modes, which turns it on again.
			hw->regs.write32(ATL1E_MAC_CTRL, hw->regs.read32(ATL1E_MAC_CTRL) & ~ATL1E_MAC_CTRL_RX_EN);
			hw->link_speed = ATL1E_SPEED_NONE;
			netdev_link_down(netdev);
		}
		return;
	}
	uint16_t physr = 0;
	if (atl1e_mdio_read(hw, ATL1E_MII_PHYSR, &physr) != 0 || !(physr & ATL1E_PHYSR_RESOLVED))
		return;
	static constexpr uint16_t speeds[] = {10, 100, 1000};
	// The top two bits give 0 to 3, and 3 has no speed. A status of 0xa800 is resolved, full
	// duplex and code 2, so 1000.
	unsigned speed_code = physr >> ATL1E_PHYSR_SPEED_SHIFT;
	if (speed_code >= TARN_ARRAY_SIZE(speeds))
		return;
	uint16_t speed = speeds[speed_code];
	uint16_t duplex = (physr & ATL1E_PHYSR_DUPLEX) ? ATL1E_DUPLEX_FULL : ATL1E_DUPLEX_HALF;
	if (speed == hw->link_speed && duplex == hw->link_duplex)
		return;
	hw->link_speed = speed;
	hw->link_duplex = duplex;
	// Gigabit at full duplex gives 0x6201cef, 100 at half duplex 0x6101ccf.
	uint32_t mac_ctrl = ATL1E_MAC_CTRL_BASE |
			    (duplex == ATL1E_DUPLEX_FULL ? ATL1E_MAC_CTRL_FULL : ATL1E_MAC_CTRL_HALF) |
			    (speed == 1000 ? ATL1E_MAC_CTRL_1000 : ATL1E_MAC_CTRL_10_100);
	// The MAC is set for the new speed before the stack learns of the link and may start to send.
	hw->regs.write32(ATL1E_MAC_CTRL, mac_ctrl);
	netdev_link_up(netdev);
}

static void atl1e_poll(net_device* netdev) {
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	io_window& regs = adapter->hw.regs;
	// Each pass reads the status, acknowledges it and then does the work, so an event that arrives
	// during the work appears in the next pass.
	for (unsigned pass = 0; pass < ATL1E_POLL_PASSES; pass++) {
		uint32_t status = regs.read32(ATL1E_ISR);
		if (!(status & ATL1E_INT_ENABLED))
			break;
		// The value is dropped; the read itself serves the PHY's interrupt, and it is done before
		// the controller's status is acknowledged.
		if (status & ATL1E_INT_PHY) {
			uint16_t phy_isr;
			atl1e_mdio_read(&adapter->hw, ATL1E_MII_ISR, &phy_isr);
		}
		regs.write32(ATL1E_ISR, status | ATL1E_ISR_HOLD);
		// A lost PCIe link calls for recovery only while the network link is up; a DMA timeout
		// calls for it in any case.
		if (((status & ATL1E_INT_PCIE_LINK_DOWN) && netdev_link_ok(netdev)) || (status & ATL1E_INT_DMA_TO)) {
			atl1e_recover(adapter);
			break;
		}
		if (status & ATL1E_INT_LINK_EVENT) {
			atl1e_check_link(adapter);
			break;
		}
		if (status & ATL1E_INT_TX)
			atl1e_clean_tx(adapter);
		if ((status & ATL1E_INT_RX) && !atl1e_clean_rx(adapter))
			break;
	}
	// Every way out of the loop ends here, so the hold bit is not left set.
	regs.write32(ATL1E_ISR, 0);
}

static void atl1e_irq(net_device* netdev, int enable) {
	io_window& regs = netdev_priv<atl1e_adapter>(netdev)->hw.regs;
	if (enable) {
		// Drops the hold bit before unmasking, so that interrupts can be raised as soon as the
		// mask is written.
		regs.write32(ATL1E_ISR, 0);
		regs.write32(ATL1E_IMR, ATL1E_INT_ENABLED);
	} else {
		regs.write32(ATL1E_IMR, 0);
	}
	// Makes sure the new mask has reached the controller before returning.
	regs.read32(ATL1E_FLUSH);
}

static const net_device_operations atl1e_operations = {
	.open = atl1e_open,
	.close = atl1e_close,
	.transmit = atl1e_transmit,
	.poll = atl1e_poll,
	.irq = atl1e_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int atl1e_probe(pci_device* pci) {
	adjust_pci_device(pci);
	net_device* netdev = alloc_ethernet_netdev(sizeof(atl1e_adapter));
	if (!netdev)
		return ATL1E_ENOMEM;
	netdev->op = &atl1e_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	adapter->netdev = netdev;
	adapter->pci = pci;
	adapter->bd_number = atl1e_boards;
	atl1e_hw* hw = &adapter->hw;

	// Stands for every failure up to registration, whose own code then replaces it.
	int rc = ATL1E_EIO;
	if (!pci->membase)
		goto err;
	hw->regs = io_window::mmio(pci->membase, ATL1E_REGS_LEN);
	{
		uint16_t cmd = 0;
		pci_read_config_word(pci, PCI_COMMAND, &cmd);
		pci_write_config_word(pci, PCI_COMMAND, cmd | PCI_COMMAND_MEM | PCI_COMMAND_MASTER);
		pci_write_config_dword(pci, 0x44, 0);
		mdelay(1);
	}
	hw->link_speed = ATL1E_SPEED_NONE;
	hw->link_duplex = ATL1E_DUPLEX_FULL;
	{
		uint8_t revision = 0;
		pci_read_config_byte(pci, PCI_REVISION, &revision);
		uint32_t phy_status = hw->regs.read32(ATL1E_PHY_STATUS);
		// The revision is tested first: from 0xf0 up the chip is ATL1E_L2E_B whatever the gigabit
		// bit says.
		if (revision > ATL1E_REVISION_L2E_B)
			hw->nic_type = ATL1E_L2E_B;
		else
			hw->nic_type = (phy_status & ATL1E_PHY_STATUS_GIGABIT) ? ATL1E_L1E : ATL1E_L2E_A;
		hw->emi_ca = phy_status & ATL1E_PHY_STATUS_EMI_CA;
	}
	hw->phy_configured = false;
	// Starting codes for the DMA block sizes, an upper bound that atl1e_configure lowers to what
	// the bus allows.
	hw->dmar_block = hw->dmaw_block = ATL1E_DMA_BLOCK_INIT;

	// A failure here does not end the probe: the PHY stays marked as not configured, and
	// atl1e_configure tries the full setup again at open.
	atl1e_phy_init(hw);
	if (atl1e_reset_hw(adapter) != 0)
		goto err;
	atl1e_restart_autoneg(hw);
	if (atl1e_read_mac_address(hw) != 0)
		goto err;
	// The permanent address and the one in use start out equal; atl1e_configure later programs the
	// second.
	memcpy(netdev->hw_addr, hw->perm_mac, ETH_ALEN);
	memcpy(netdev->ll_addr, hw->mac, ETH_ALEN);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// Counted only after registration, so a failed probe does not use up a board number.
	atl1e_boards++;
	return 0;

err:
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void atl1e_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	atl1e_adapter* adapter = netdev_priv<atl1e_adapter>(netdev);
	// The device leaves the stack before its rings and PHY are taken away.
	unregister_netdev(netdev);
	atl1e_free_rings(adapter);
	// Must come before the release below, because the register window lives in the network
	// device's private data.
	adapter->hw.regs.write16(ATL1E_GPHY_CTRL, ATL1E_GPHY_CTRL_POWER_SAVING);
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Both entries carry the same driver data: the chip type comes from the revision and PHY status
// read in probe, not from the device ID.
static const pci_device_id atl1e_nics[] = {
	{.name = "atl1e_26", .vendor = 0x1969, .device = 0x1026, .driver_data = 0},
	{.name = "atl1e_66", .vendor = 0x1969, .device = 0x1066, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_ATL1E)
atl1e_driver = {
	.ids = atl1e_nics,
	.id_count = TARN_ARRAY_SIZE(atl1e_nics),
	.probe = atl1e_probe,
	.remove = atl1e_remove,
};

} // namespace tarn
