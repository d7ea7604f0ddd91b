// NetXtreme II driver (BCM5706, BCM5708; copper and SerDes), old-style behind the
// legacy wrapper: the boot code is spoken to through a shared-memory mailbox, the
// run-time firmware is loaded into the RV2P and MIPS processors at every probe, and one
// transmit and one receive ring live in static memory. One board at a time.
#include "drivers/net/bnx2.h"
#include "core/console.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci.h"
#include "drivers/bus/pci/pci_order.h"
#include "drivers/io.h"
#include "drivers/net/legacy.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "support/endian.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint64_t BNX2_REGS_LEN = 0x2000000;

constexpr uint32_t BNX2_PCICFG_MISC_CONFIG = 0x68;
constexpr uint32_t BNX2_MISC_CONFIG_WORD_SWAP = 1u << 3;
constexpr uint32_t BNX2_MISC_CONFIG_WINDOW_ENA = 1u << 7;
constexpr uint32_t BNX2_MISC_CONFIG_CORE_RST_REQ = 1u << 8;
// Covers the request bit as well as the busy bit, so bnx2_reset_chip waits until both read 0.
constexpr uint32_t BNX2_MISC_CONFIG_CORE_RST_BSY = 3u << 8;
constexpr uint32_t BNX2_MISC_CONFIG = BNX2_MISC_CONFIG_WORD_SWAP | BNX2_MISC_CONFIG_WINDOW_ENA;
constexpr uint32_t BNX2_MISC_CONFIG_RESET = BNX2_MISC_CONFIG | BNX2_MISC_CONFIG_CORE_RST_REQ;
static_assert(BNX2_MISC_CONFIG == 0x88 && BNX2_MISC_CONFIG_RESET == 0x188);
constexpr uint32_t BNX2_PCICFG_MISC_STATUS = 0x6c;
constexpr uint32_t BNX2_MISC_STATUS_32BIT = 1u << 1;
constexpr uint32_t BNX2_MISC_STATUS_M66EN = 1u << 2;
constexpr uint32_t BNX2_MISC_STATUS_PCIX = 1u << 3;
constexpr uint32_t BNX2_PCICFG_PCI_CLOCK = 0x70;
constexpr uint32_t BNX2_PCI_CLOCK_MASK = 0xf;
constexpr uint32_t BNX2_PCICFG_WINDOW_ADDRESS = 0x78;
constexpr uint32_t BNX2_PCICFG_WINDOW = 0x80;
constexpr uint32_t BNX2_PCICFG_INT_ACK = 0x84;
constexpr uint32_t BNX2_INT_ACK_MASK = 0x40000;
constexpr uint32_t BNX2_ATTN_BITS_SET = 0x88;
constexpr uint32_t BNX2_ATTN_BITS_CLEAR = 0x8c;
constexpr uint32_t BNX2_ATTN_LINK = 1u << 0;

constexpr uint32_t BNX2_SWAP_DIAG = 0x418;
constexpr uint32_t BNX2_SWAP_DIAG_VALUE = 0x01020304;
constexpr uint32_t BNX2_MISC_ID = 0x808;
constexpr uint32_t BNX2_MISC_ENABLE_SET = 0x810;
constexpr uint32_t BNX2_MISC_ENABLE_CLR = 0x814;
constexpr uint32_t BNX2_MISC_ENABLE_RESET_OFF = 0x40a0010;
constexpr uint32_t BNX2_MISC_ENABLE_BUFFER_POOL = 0x1000;
constexpr uint32_t BNX2_MISC_ENABLE_INIT = 0x288000;
constexpr uint32_t BNX2_MISC_ENABLE_ALL = 0x5ffffff;
constexpr uint32_t BNX2_VREG_CONTROL = 0x8b4;
constexpr uint32_t BNX2_VREG_CONTROL_A0 = 0xfa;
constexpr uint32_t BNX2_MISC_HW_CTRL = 0x8bc;
constexpr uint32_t BNX2_MISC_HW_CTRL_SERDES = 0x300;
constexpr uint32_t BNX2_DMA_CONFIG = 0xc08;
constexpr uint32_t BNX2_DMA_CONFIG_VALUE = 0x235823;
constexpr uint32_t BNX2_DMA_CONFIG_PCIX133 = 0xa35823;
constexpr uint32_t BNX2_DMA_CONFIG_PCI_5706 = 0x400;

constexpr uint32_t BNX2_CTX_VIRT_ADDR = 0x1008;
constexpr uint32_t BNX2_CTX_PAGE_TBL = 0x100c;
constexpr uint32_t BNX2_CTX_DATA_ADR = 0x1010;
constexpr uint32_t BNX2_CTX_DATA = 0x1014;
constexpr unsigned BNX2_CONTEXTS = 96;
constexpr unsigned BNX2_CONTEXT_WORDS = 16;

constexpr uint32_t BNX2_EMAC_MODE = 0x1400;
constexpr uint32_t BNX2_EMAC_MODE_HALF = 1u << 1;
constexpr uint32_t BNX2_EMAC_MODE_25G = 0x20;
constexpr uint32_t BNX2_EMAC_MODE_MII = 0x04;
constexpr uint32_t BNX2_EMAC_MODE_MII_10 = 0x0c;
constexpr uint32_t BNX2_EMAC_MODE_GMII = 0x08;
constexpr uint32_t BNX2_EMAC_MODE_LINK_MASK = 0x83e; // port, duplex and speed bits
constexpr uint32_t BNX2_EMAC_MODE_PM_CLEAR = 1u << 18;
constexpr uint32_t BNX2_EMAC_MODE_PM_SET = 3u << 19;
constexpr uint32_t BNX2_EMAC_STATUS = 0x1404;
constexpr uint32_t BNX2_EMAC_STATUS_LINK = 1u << 11;
constexpr uint32_t BNX2_EMAC_STATUS_LINK_CHANGE = 1u << 12;
constexpr uint32_t BNX2_EMAC_ATTENTION_ENA = 0x1408;
constexpr uint32_t BNX2_EMAC_ATTENTION_LINK = 0x800;
constexpr uint32_t BNX2_EMAC_MAC_MATCH0 = 0x1410;
constexpr uint32_t BNX2_EMAC_MAC_MATCH1 = 0x1414;
constexpr uint32_t BNX2_EMAC_BACKOFF_SEED = 0x1498;
constexpr uint32_t BNX2_EMAC_RX_MTU = 0x149c;
constexpr uint32_t BNX2_MAX_FRAME = ETH_FRAME_LEN + 4;
constexpr uint32_t BNX2_EMAC_MDIO_COMM = 0x14ac;
constexpr uint32_t BNX2_MDIO_COMM_WRITE = 0x04000000;
constexpr uint32_t BNX2_MDIO_COMM_READ = 0x08000000;
constexpr uint32_t BNX2_MDIO_COMM_BUSY = 1u << 29;
constexpr uint32_t BNX2_MDIO_COMM_DISEXT = 0x40000000;
constexpr unsigned BNX2_MDIO_PHY_SHIFT = 21;
// The register number sits above the 16 data bits and the PHY address above its five bits. PHY 1,
// register 1 gives 0x210000.
constexpr unsigned BNX2_MDIO_REG_SHIFT = 16;
constexpr unsigned BNX2_MDIO_WAIT = 50;
constexpr uint32_t BNX2_EMAC_MDIO_MODE = 0x14b4;
constexpr uint32_t BNX2_MDIO_MODE_AUTO_POLL = 1u << 4;
constexpr uint32_t BNX2_EMAC_TX_MODE = 0x14bc;
constexpr uint32_t BNX2_EMAC_TX_MODE_FLOW = 1u << 4;
constexpr uint32_t BNX2_EMAC_TX_LENGTHS = 0x14c4;
constexpr uint32_t BNX2_TX_LENGTHS = 0x2620;
constexpr uint32_t BNX2_TX_LENGTHS_1000_HALF = 0x26ff;
constexpr uint32_t BNX2_EMAC_RX_MODE = 0x14c8;
constexpr uint32_t BNX2_RX_MODE_FLOW = 1u << 2;
constexpr uint32_t BNX2_RX_MODE_CLEAR = 0x500;
constexpr uint32_t BNX2_RX_MODE_KEEP_VLAN = 0x400;
constexpr uint32_t BNX2_EMAC_MULTICAST_HASH0 = 0x14d0;
constexpr unsigned BNX2_MULTICAST_HASHES = 8;
constexpr uint32_t BNX2_RPM_CONFIG = 0x1808;
constexpr uint32_t BNX2_RPM_CONFIG_ACPI = 1u << 1;
constexpr uint32_t BNX2_RPM_SORT_RULE0 = 0x1820;

constexpr uint32_t BNX2_RV2P_COMMAND = 0x2800;
constexpr uint32_t BNX2_RV2P_PROC1_RESET = 0x10000;
constexpr uint32_t BNX2_RV2P_PROC2_RESET = 0x20000;
constexpr uint32_t BNX2_RV2P_CONFIG = 0x2808;
constexpr uint32_t BNX2_RV2P_INSTR_HIGH = 0x2830;
constexpr uint32_t BNX2_RV2P_INSTR_LOW = 0x2834;
constexpr uint32_t BNX2_RV2P_PROC1_ADDR_CMD = 0x2838;
constexpr uint32_t BNX2_RV2P_PROC2_ADDR_CMD = 0x283c;
constexpr uint32_t BNX2_RV2P_ADDR_CMD_WRITE = 0x80000000;
constexpr uint32_t BNX2_TDMA_CONFIG = 0x5c08;
constexpr uint32_t BNX2_TDMA_CONFIG_A0 = 1u << 0;
constexpr uint32_t BNX2_TBDR_CONFIG = 0x5008;
constexpr uint32_t BNX2_MQ_CONFIG = 0x3c08;
constexpr uint32_t BNX2_MQ_CONFIG_CLEAR = 0x70;
constexpr uint32_t BNX2_MQ_KNL_BYP_WIND_START = 0x3c1c;
constexpr uint32_t BNX2_MQ_KNL_WIND_END = 0x3c20;
constexpr uint32_t BNX2_MQ_WINDOW = 0x410000;

constexpr uint32_t BNX2_NVM_CFG1 = 0x6414;
constexpr uint32_t BNX2_NVM_CFG2 = 0x6418;
constexpr uint32_t BNX2_NVM_CFG3 = 0x641c;
constexpr uint32_t BNX2_NVM_ACCESS_ENABLE = 0x6424;
constexpr uint32_t BNX2_NVM_WRITE1 = 0x6428;
constexpr uint32_t BNX2_NVM_ACCESS_EN = 3;
constexpr uint32_t BNX2_NVM_CFG1_RECONFIGURED = 1u << 30;
constexpr uint32_t BNX2_NVM_CFG1_BUFFER_MODE = 1u << 23;
constexpr uint32_t BNX2_NVM_MASK_RECONFIGURED = 0x3c000000;
constexpr uint32_t BNX2_NVM_MASK_STRAP_BUFFERED = 0x3c000000;
constexpr uint32_t BNX2_NVM_MASK_STRAP = 0x03000003;

constexpr uint32_t BNX2_HC_COMMAND = 0x6800;
constexpr uint32_t BNX2_HC_COMMAND_CLR_STAT = 0x200000;
constexpr uint32_t BNX2_HC_COMMAND_COAL_NOW = 0x20000;
constexpr uint32_t BNX2_HC_CONFIG = 0x6808;
constexpr uint32_t BNX2_HC_ATTN_BITS_ENABLE = 0x680c;
constexpr uint32_t BNX2_HC_STATUS_ADDR_L = 0x6810;
constexpr uint32_t BNX2_HC_STATUS_ADDR_H = 0x6814;
constexpr uint32_t BNX2_HC_STATS_ADDR_L = 0x6818;
constexpr uint32_t BNX2_HC_STATS_ADDR_H = 0x681c;
// A register and the value written to it. Used both for chip registers and, in
// bnx2_init_copper_phy, for PHY registers.
struct bnx2_reg_value {
	uint32_t reg, value;
};
// Host coalescing: trip counts and tick times, and the statistics interval.
constexpr bnx2_reg_value bnx2_coalescing[] = {
	{0x6820, 0x00140014}, {0x6828, 0x00060006}, {0x6824, 0},       {0x6830, 0x00500050}, {0x682c, 0x00120012},
	{0x6834, 0},          {0x6838, 0},          {0x6844, 0xf4200}, {0x6840, 3000},
};

// Mailboxes: producer indices (16 bits) and byte sequences.
constexpr uint32_t BNX2_RX_HOST_PROD = 0x10004;
constexpr uint32_t BNX2_RX_HOST_BSEQ = 0x10008;
constexpr uint32_t BNX2_TX_HOST_PROD = 0x11088;
constexpr uint32_t BNX2_TX_HOST_BSEQ = 0x11090;

// ---- indirect space: shared memory, buffer pool, processors ----------------------------------

constexpr uint32_t BNX2_SHM_HDR_SIGNATURE = 0x160000;
constexpr uint32_t BNX2_SHM_HDR_SIGNATURE_MASK = 0xffff0000;
constexpr uint32_t BNX2_SHM_HDR_SIGNATURE_VALUE = 0x53530000;
constexpr uint32_t BNX2_SHM_HDR_ADDR_0 = 0x160004;
constexpr uint32_t BNX2_SHM_DEFAULT = 0x167c00;

constexpr uint32_t BNX2_SHM_RESET_SIGNATURE = 0x00;
constexpr uint32_t BNX2_RESET_SIGNATURE = 0x4841564b;
constexpr uint32_t BNX2_SHM_DRV_MB = 0x04;
constexpr uint32_t BNX2_SHM_FW_MB = 0x08;
constexpr uint32_t BNX2_SHM_LINK_STATUS = 0x0c;
constexpr uint32_t BNX2_SHM_DRV_STATE = 0x10;
constexpr uint32_t BNX2_DRV_STATE_READY = 0x80000;
constexpr uint32_t BNX2_SHM_DEV_INFO_SIGNATURE = 0x20;
constexpr uint32_t BNX2_DEV_INFO_SIGNATURE_MASK = 0xffffff00;
constexpr uint32_t BNX2_DEV_INFO_SIGNATURE = 0x44564900;
constexpr uint32_t BNX2_SHM_PORT_CONFIG = 0x3c;
constexpr uint32_t BNX2_PORT_CONFIG_25G = 1u << 5;
constexpr uint32_t BNX2_PORT_CONFIG_PHY_PREEMPH = 1u << 6;
constexpr uint32_t BNX2_SHM_FLASH_SIZE = 0x40;
constexpr uint32_t BNX2_FLASH_SIZE_MASK = 0xfff000;
constexpr uint32_t BNX2_SHM_FW_VERSION = 0x4c;
constexpr uint32_t BNX2_SHM_MAC_UPPER = 0x50;
constexpr uint32_t BNX2_SHM_MAC_LOWER = 0x54;
constexpr uint32_t BNX2_SHM_PORT_HW_CONFIG = 0x58;
constexpr uint32_t BNX2_PORT_HW_CONFIG_FORCED_1000 = 3;
constexpr uint32_t BNX2_SHM_FEATURE = 0xd8;
constexpr uint32_t BNX2_FEATURE_MFW_ACTIVE = 1u << 26;

constexpr uint32_t BNX2_DRV_MSG_WAIT0 = 0x10000;
constexpr uint32_t BNX2_DRV_MSG_WAIT1 = 0x20000;
constexpr uint32_t BNX2_DRV_MSG_DATA = 0xff0000;
constexpr uint32_t BNX2_DRV_MSG_FW_TIMEOUT = 0x5000000;
constexpr uint32_t BNX2_FW_MSG_STATUS = 0xff0000;
constexpr uint32_t BNX2_DRV_MSG_RESET = 0x1000000;
constexpr uint32_t BNX2_DRV_MSG_UNLOAD = 0x2000000;
constexpr uint32_t BNX2_DRV_MSG_INIT_DONE = 0x1030000;
constexpr unsigned BNX2_FW_ACK_MS = 50;

constexpr uint32_t BNX2_RBUF_COMMAND = 0x200000;
constexpr uint32_t BNX2_RBUF_COMMAND_ALLOC = 0x20;
constexpr uint32_t BNX2_RBUF_STATUS1 = 0x200004;
constexpr uint32_t BNX2_RBUF_FREE_COUNT = 0x3ff;
constexpr uint32_t BNX2_RBUF_FW_BUF_ALLOC = 0x200010;
constexpr uint32_t BNX2_RBUF_BAD = 1u << 9;
constexpr uint32_t BNX2_RBUF_FW_BUF_FREE = 0x200014;
constexpr unsigned BNX2_RBUF_KEEP = 512;
// The count field can show at most 1023, so 1024 rounds are enough to empty any pool. The limit
// keeps bnx2_alloc_bad_rbuf from looping for ever if the count does not fall.
constexpr unsigned BNX2_RBUF_POOL = BNX2_RBUF_FREE_COUNT + 1; // no pool holds more

// Processor register blocks and their view of the scratchpad.
constexpr uint32_t BNX2_CPU_MODE = 0x00;
constexpr uint32_t BNX2_CPU_STATE = 0x04;
constexpr uint32_t BNX2_CPU_PC = 0x1c;
constexpr uint32_t BNX2_CPU_BREAKPOINT = 0x34;
constexpr uint32_t BNX2_CPU_MODE_HALT = 0x400;
constexpr uint32_t BNX2_CPU_STATE_CLEAR = 0xffffff;
constexpr uint32_t BNX2_MIPS_VIEW_BASE = 0x8000000;
// Where one processor's control registers and scratchpad begin in indirect space. The table below
// is indexed together with the image array, so both must keep the same order.
struct bnx2_cpu_regs {
	uint32_t base, scratch;
};
constexpr bnx2_cpu_regs bnx2_cpus[BNX2_CPUS] = {
	{0xc5000, 0xe0000}, {0x45000, 0x60000}, {0x85000, 0xa0000}, {0x105000, 0x120000}};

// ---- chip ids --------------------------------------------------------------------------------

constexpr uint32_t BNX2_CHIP_NUM_MASK = 0xffff0000;
constexpr uint32_t BNX2_CHIP_5706 = 0x57060000;
constexpr uint32_t BNX2_CHIP_5708 = 0x57080000;
constexpr uint32_t BNX2_CHIP_5706_A0 = 0x57060000;
constexpr uint32_t BNX2_CHIP_5706_A1 = 0x57060010;
constexpr uint32_t BNX2_CHIP_BOND_SERDES = 1u << 0;
// The low four bits are masked off because they carry the bonding, such as the SerDes bit, and not
// the revision. 0x57060000 and 0x57060001 are both an A0.
constexpr bool bnx2_5706_a0(uint32_t id) { return (id & 0xfffffff0) == BNX2_CHIP_5706_A0; }
constexpr bool bnx2_5706_a1(uint32_t id) { return (id & 0xfffffff0) == BNX2_CHIP_5706_A1; }
// One more bit is ignored than in the two tests above, so this holds for both A0 and A1.
constexpr bool bnx2_5706_ax(uint32_t id) { return (id & 0xffffffe0) == BNX2_CHIP_5706_A0; }
// The first mask also ignores bit 12, so 0x57080000 and 0x57081000 both match. The second
// comparison adds 0x57081010.
constexpr bool bnx2_5708_early(uint32_t id) {
	return (id & 0xffffeff0) == 0x57080000 || (id & 0xfffffff0) == 0x57081010;
}

// ---- PHY registers ---------------------------------------------------------------------------

constexpr unsigned MII_BMCR = 0x00, MII_BMSR = 0x01, MII_PHYSID1 = 0x02, MII_PHYSID2 = 0x03, MII_ADVERTISE = 0x04,
		   MII_LPA = 0x05, MII_CTRL1000 = 0x09, MII_STAT1000 = 0x0a;
constexpr uint16_t BMCR_FULLDPLX = 0x0100, BMCR_ANRESTART = 0x0200, BMCR_ANENABLE = 0x1000, BMCR_SPEED100 = 0x2000,
		   BMCR_LOOPBACK = 0x4000, BMCR_RESET = 0x8000;
constexpr uint16_t BMCR_SPEED1000 = 0x0040;
constexpr uint16_t BMSR_LSTATUS = 0x0004, BMSR_ANEGCOMPLETE = 0x0020;
constexpr uint16_t ADVERTISE_CSMA = 0x0001, ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040,
		   ADVERTISE_100HALF = 0x0080, ADVERTISE_100FULL = 0x0100, ADVERTISE_PAUSE_CAP = 0x0400,
		   ADVERTISE_PAUSE_ASYM = 0x0800;
constexpr uint16_t ADVERTISE_1000XFULL = 0x0020, ADVERTISE_1000XHALF = 0x0040, ADVERTISE_1000XPAUSE = 0x0080,
		   ADVERTISE_1000XPSE_ASYM = 0x0100;
constexpr uint16_t ADVERTISE_1000FULL = 0x0200, ADVERTISE_1000HALF = 0x0100;
// Limits the comparison in bnx2_setup_copper_phy to bits the driver sets itself. Any other bit the
// PHY reports would otherwise look like a change and restart negotiation.
constexpr uint16_t COPPER_ABILITY_MASK = 0x0de1; // speeds, pause, selector

// The requested and advertised abilities, as the board's configuration gives them.
constexpr uint32_t ADVERTISED_10_HALF = 1u << 0, ADVERTISED_10_FULL = 1u << 1, ADVERTISED_100_HALF = 1u << 2,
		   ADVERTISED_100_FULL = 1u << 3, ADVERTISED_1000_FULL = 1u << 5, ADVERTISED_AUTONEG = 1u << 6;
constexpr uint32_t BNX2_COPPER_ADVERTISING = 0x6f, BNX2_SERDES_ADVERTISING = 0x60;
static_assert(BNX2_COPPER_ADVERTISING == (ADVERTISED_10_HALF | ADVERTISED_10_FULL | ADVERTISED_100_HALF |
					  ADVERTISED_100_FULL | ADVERTISED_1000_FULL | ADVERTISED_AUTONEG));

constexpr uint8_t FLOW_CTRL_TX = 1, FLOW_CTRL_RX = 2;
constexpr uint8_t AUTONEG_SPEED = 1, AUTONEG_FLOW_CTRL = 2;

constexpr uint32_t PHY_SERDES_FLAG = 1u << 0, PHY_CRC_FIX_FLAG = 1u << 1, PHY_PARALLEL_DETECT_FLAG = 1u << 2,
		   PHY_2_5G_CAPABLE_FLAG = 1u << 3, PHY_INT_MODE_AUTO_POLLING_FLAG = 1u << 9;
constexpr uint32_t PCIX_FLAG = 1u << 0, PCI_32BIT_FLAG = 1u << 1, MFW_ACTIVE_FLAG = 1u << 6;

// The PCI-X command register's relaxed-ordering bit, off for this chip.
constexpr uint32_t PCI_X_CMD = 2;
constexpr uint16_t PCI_X_CMD_ERO = 1u << 1;
constexpr uint32_t PCI_PM_CTRL = 4;
constexpr uint16_t PCI_PM_CTRL_STATE_MASK = 0x3;
constexpr uint16_t PCI_PM_CTRL_KEEP = 0x7ffc;
constexpr uint16_t PCI_PM_CTRL_PME_STATUS = 0x8000;
constexpr uint16_t PCI_COMMAND_PARITY = 1u << 6;
constexpr uint16_t PCI_COMMAND_SERR = 1u << 8;

// ---- rings and buffers -----------------------------------------------------------------------

struct bnx2_bd {
	uint32_t addr_hi;
	uint32_t addr_lo;
	uint32_t len;
	uint32_t flags;
};
constexpr unsigned BNX2_RING_BDS = 256;     // one page; the last descriptor links it to itself
constexpr uint32_t BNX2_TX_BD_FLAGS = 0xc0; // start and end of the frame
constexpr uint32_t BNX2_RX_BD_FLAGS = 0xc;
constexpr unsigned BNX2_RX_BUFFERS = 20;
constexpr size_t BNX2_RX_BUF_SIZE = 0x680;
// Less than the 1664 bytes each buffer really has. 18 bytes of offset plus a 1518-byte frame with
// its FCS make 1536, which fits in these 1540.
constexpr uint32_t BNX2_RX_BUF_USE_SIZE = 0x604;
// With 18 bytes before it, the 14-byte Ethernet header ends at offset 32, which leaves the payload
// aligned.
constexpr size_t BNX2_RX_OFFSET = 18; // the chip's frame header, then two bytes of pad
constexpr unsigned BNX2_RX_HDR_STATUS = 0;
constexpr unsigned BNX2_RX_HDR_LEN = 10;
constexpr uint32_t BNX2_RX_ERRORS = 0x3e0000;
constexpr size_t BNX2_STATUS_BLK_SIZE = 56;
constexpr size_t BNX2_STATS_BLK_SIZE = 320;
constexpr unsigned BNX2_SB_ATTN = 0, BNX2_SB_ATTN_ACK = 4, BNX2_SB_TX_CONS = 10, BNX2_SB_RX_CONS = 18;
constexpr unsigned BNX2_TX_WAITS = 500;
constexpr unsigned BNX2_TX_WAIT_MS = 10;
constexpr unsigned BNX2_LINK_WAIT_MS = 10001;

constexpr uint32_t BNX2_TX_CID_ADDR = 0x800;
constexpr uint32_t BNX2_RX_CID_ADDR = 0x000;
constexpr uint32_t BNX2_L2CTX_TYPE = 0x00;
constexpr uint32_t BNX2_L2CTX_TX_TYPE_VALUE = 0x10060000;
constexpr uint32_t BNX2_L2CTX_TX_CMD_TYPE = 0x88;
constexpr uint32_t BNX2_L2CTX_TX_CMD_TYPE_VALUE = 0x80000;
constexpr uint32_t BNX2_L2CTX_TX_BD_HI = 0xa0;
constexpr uint32_t BNX2_L2CTX_TX_BD_LO = 0xa4;
constexpr uint32_t BNX2_L2CTX_RX_TYPE_VALUE = 0x10010200;
constexpr uint32_t BNX2_L2CTX_RX_BD_HI = 0x10;
constexpr uint32_t BNX2_L2CTX_RX_BD_LO = 0x14;

// Everything the chip reads or writes by bus mastering, in one static block. The rings are
// page-aligned because the link descriptor and the contexts point at the page start.
// bnx2_probe_body clears it all at once.
struct bnx2_dma {
	alignas(4096) bnx2_bd tx_ring[BNX2_RING_BDS];
	alignas(4096) bnx2_bd rx_ring[BNX2_RING_BDS];
	alignas(16) uint8_t rx_buf[BNX2_RX_BUFFERS][BNX2_RX_BUF_SIZE];
	alignas(64) uint8_t status_blk[BNX2_STATUS_BLK_SIZE];
	alignas(64) uint8_t stats_blk[BNX2_STATS_BLK_SIZE];
	// Two buffers taken in turn, which is why bnx2_transmit lets at most one earlier frame stay in
	// flight.
	alignas(16) uint8_t tx_buf[2][LEGACY_PACKET_LEN];
};
static bnx2_dma bnx2_bufs;

// Hands out the address and size of the single block the chip reaches by DMA. It stays valid for
// the life of the program.
const void* bnx2_dma_area(size_t* len) {
	*len = sizeof(bnx2_bufs);
	return &bnx2_bufs;
}

// ---- flash types -----------------------------------------------------------------------------

struct bnx2_flash_spec {
	uint32_t strapping, config1, config2, config3, write1;
	bool buffered;
	uint32_t page_bits, page_size, addr_mask, total_size;
	const char* name;
};
// The sixteen entries differ from one another under each mask bnx2_init_nvram uses, so at most one
// can match and their order does not matter. A new entry must keep that property.
static const bnx2_flash_spec bnx2_flash_table[] = {
	{0x00000000, 0x40830380, 0x009f0081, 0xa184a053, 0xaf000400, true, 2, 4, 0x3, 0x10000, "EEPROM - slow"},
	{0x08000002, 0x4b808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 0001"},
	{0x04000001, 0x47808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0x20000,
	 "Non-buffered flash (128kB)"},
	{0x0c000003, 0x4f808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0x40000,
	 "Non-buffered flash (256kB)"},
	{0x11000000, 0x53808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 0100"},
	{0x19000002, 0x5b808201, 0x000500db, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0x20000,
	 "Entry 0101: ST M45PE10 (128kB non-bufferred)"},
	{0x15000001, 0x57808201, 0x000500db, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0x40000,
	 "Entry 0110: ST M45PE20 (256kB non-bufferred)"},
	{0x1d000003, 0x5f808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0x10000,
	 "Non-buffered flash (64kB)"},
	{0x22000000, 0x62808380, 0x009f0081, 0xa184a053, 0xaf000400, true, 2, 4, 0x3, 0x10000, "EEPROM - fast"},
	{0x2a000002, 0x6b808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 1001"},
	{0x26000001, 0x67808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 1010"},
	{0x2e000003, 0x6e808273, 0x00570081, 0x68848353, 0xaf000400, true, 9, 264, 0x1ff, 0x21000,
	 "Buffered flash (128kB)"},
	{0x33000000, 0x73808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 1100"},
	{0x3b000002, 0x7b808201, 0x00050081, 0x03840253, 0xaf020406, false, 8, 256, 0xff, 0, "Entry 1101"},
	{0x37000001, 0x76808273, 0x00570081, 0x68848353, 0xaf000400, true, 9, 264, 0x1ff, 0, "Entry 1110 (Atmel)"},
	{0x3f000003, 0x7e808273, 0x00570081, 0x68848353, 0xaf000400, true, 9, 264, 0x1ff, 0x42000,
	 "Buffered flash (256kB)"},
};

// ---- firmware images -------------------------------------------------------------------------

// The processors' images as the chip expects them; their contents are the controller
// maker's and are not provided with Tarn (every `contents` here is null).
const bnx2_firmware bnx2_firmware_shape = {
	.rv2p_proc1 = nullptr,
	.rv2p_proc2 = nullptr,
	.cpu = {
		/* RXP */ {.start = 0x08003184,
			   .text = {0x08000000, 0x588c, nullptr},
			   .data = {0x080058e0, 0, nullptr},
			   .sbss = {0x080058e0, 0x1c, nullptr},
			   .bss = {0x08005900, 0x13a4, nullptr},
			   .rodata = {0x08005890, 0x28, nullptr}},
		/* TXP */
		{.start = 0x080034b0,
		 .text = {0x08000000, 0x5748, nullptr},
		 .data = {0x08005760, 0, nullptr},
		 .sbss = {0x08005760, 0x38, nullptr},
		 .bss = {0x080057a0, 0x1c4, nullptr},
		 .rodata = {0, 0, nullptr}},
		/* TPAT */
		{.start = 0x08000860,
		 .text = {0x08000800, 0x122c, nullptr},
		 .data = {0x08001a60, 0, nullptr},
		 .sbss = {0x08001a60, 0x34, nullptr},
		 .bss = {0x08001aa0, 0x250, nullptr},
		 .rodata = {0, 0, nullptr}},
		/* COM */
		{.start = 0x080008b4,
		 .text = {0x08000000, 0x57bc, nullptr},
		 .data = {0x08005840, 0, nullptr},
		 .sbss = {0x08005840, 0x1c, nullptr},
		 .bss = {0x08005860, 0x88, nullptr},
		 .rodata = {0x080057c0, 0x58, nullptr}},
	},
};
// The pointer is not const, so another set of images can be put in its place before a probe. Every
// load reads through it.
const bnx2_firmware* bnx2_firmware_images = &bnx2_firmware_shape;

// An empty section needs no contents. One with a length does, because bnx2_load_section would
// otherwise fill it with zeros.
static bool bnx2_section_complete(const bnx2_fw_section& s) { return !s.len || s.contents; }

// Both RV2P images and each processor's text, data and rodata must be present. The sbss and bss
// sections are left out, as zeros are what they should be loaded with.
bool bnx2_firmware_complete(const bnx2_firmware* fw) {
	if (!fw->rv2p_proc1 || !fw->rv2p_proc2)
		return false;
	for (const bnx2_cpu_image& cpu : fw->cpu) {
		if (!bnx2_section_complete(cpu.text) || !bnx2_section_complete(cpu.data) ||
		    !bnx2_section_complete(cpu.rodata))
			return false;
	}
	return true;
}

// ---- module state ----------------------------------------------------------------------------

struct bnx2_state {
	io_window regs;
	legacy_nic* nic;
	pci_device* pci;
	uint32_t flags;
	uint32_t phy_flags;
	uint32_t chip_id;
	unsigned bus_speed_mhz;
	unsigned phy_addr;
	uint32_t phy_id;
	int pm_cap;
	int pcix_cap;
	uint32_t shmem_base;
	// The number of the last mailbox message. Being 16 bits wide, it fits the low half of the
	// message word and wraps without touching the code above it.
	uint16_t fw_wr_seq;
	uint32_t fw_ver;
	uint8_t mac_addr[ETH_ALEN];
	const bnx2_flash_spec* flash_info;
	uint32_t flash_size;
	uint16_t tx_prod;
	uint32_t tx_prod_bseq;
	// Which of the two transmit buffers comes next, 0 or 1.
	unsigned tx_buf;
	uint16_t rx_cons;
	// Free-running like rx_cons and tx_prod: the low byte picks the descriptor, and the full 16
	// bits go to the chip.
	uint16_t rx_prod;
	// A running total of buffer bytes offered to the chip. It is sent with each new producer index
	// and is never reduced.
	uint32_t rx_prod_bseq;
	unsigned tx_ring_size, rx_ring_size, rx_max_ring_idx;
	uint8_t link_up;
	uint16_t line_speed;
	uint8_t duplex;
	uint8_t flow_ctrl;
	uint8_t autoneg;
	uint8_t req_flow_ctrl;
	uint32_t advertising;
	uint16_t req_line_speed;
	uint8_t req_duplex;
	// The driver's copy of the receive mode register. bnx2_init_chip and bnx2_set_mac_link each
	// change their own bits in it, so neither undoes the other's.
	uint32_t rx_mode;
	// The command register as it read when the transmit ring was set up. bnx2_check_link adds the
	// coalesce-now bit to it on every poll.
	uint32_t hc_cmd;
};
static bnx2_state bnx2_record;
static bnx2_state* const bp = &bnx2_record;

constexpr unsigned BNX2_OBJECT = error_object(driver_object::netxtreme2);
constexpr int BNX2_EBUSY = make_error(EBUSY, BNX2_OBJECT);
constexpr int BNX2_EIO = make_error(EIO, BNX2_OBJECT);
constexpr int BNX2_ENODEV = make_error(ENODEV, BNX2_OBJECT);
constexpr int BNX2_EINVAL_RX = make_error(EINVAL, BNX2_OBJECT); // received length no frame has
constexpr int BNX2_EIO_RX = make_error(EIO, BNX2_OBJECT, 1);    // the chip's receive error bits
static_assert(BNX2_EBUSY == -0x0a214090 && BNX2_EIO == -0x1d214098 && BNX2_ENODEV == -0x2c214087);

static bool bnx2_chip_5706() { return (bp->chip_id & BNX2_CHIP_NUM_MASK) == BNX2_CHIP_5706; }
static bool bnx2_chip_5708() { return (bp->chip_id & BNX2_CHIP_NUM_MASK) == BNX2_CHIP_5708; }
static bool bnx2_serdes() { return bp->phy_flags & PHY_SERDES_FLAG; }

// Two accesses that belong together: the address register selects what the window shows. Nothing
// may move the address in between, which holds as the driver runs polled and does not nest these
// calls.
static uint32_t reg_rd_ind(uint32_t offset) {
	bp->regs.write32(BNX2_PCICFG_WINDOW_ADDRESS, offset);
	return bp->regs.read32(BNX2_PCICFG_WINDOW);
}
static void reg_wr_ind(uint32_t offset, uint32_t value) {
	bp->regs.write32(BNX2_PCICFG_WINDOW_ADDRESS, offset);
	bp->regs.write32(BNX2_PCICFG_WINDOW, value);
}
static uint32_t shmem_rd(uint32_t offset) { return reg_rd_ind(bp->shmem_base + offset); }
static void shmem_wr(uint32_t offset, uint32_t value) { reg_wr_ind(bp->shmem_base + offset, value); }
// Context memory is reached through an address and data pair. The address is looked up through the
// mapping in force, which bnx2_init_context changes as it goes.
static void ctx_wr(uint32_t cid_addr, uint32_t offset, uint32_t value) {
	bp->regs.write32(BNX2_CTX_DATA_ADR, cid_addr + offset);
	bp->regs.write32(BNX2_CTX_DATA, value);
}
// Bits named in both masks end up set, because clearing comes first. bnx2_mdio_auto_poll relies on
// this by giving the same bit for both.
static void bnx2_set_bits(uint32_t reg, uint32_t clear, uint32_t set) {
	bp->regs.write32(reg, (bp->regs.read32(reg) & ~clear) | set);
}

// ---- PHY access ------------------------------------------------------------------------------

// The EMAC's own polling of the PHY would collide with ours: it is held off around each access.
static void bnx2_mdio_auto_poll(bool on) {
	// Until bnx2_init_phy sets the flag this does nothing, so the EMAC's polling is first switched
	// on after the first PHY access that follows.
	if (!(bp->phy_flags & PHY_INT_MODE_AUTO_POLLING_FLAG))
		return;
	bnx2_set_bits(BNX2_EMAC_MDIO_MODE, BNX2_MDIO_MODE_AUTO_POLL, on ? BNX2_MDIO_MODE_AUTO_POLL : 0);
	bp->regs.read32(BNX2_EMAC_MDIO_MODE);
	udelay(40);
}

// Runs one transfer and waits up to 50 rounds of 10 microseconds for the busy bit to drop. Polling
// is turned on again before the result is judged, so a timeout does not leave it off. The value is
// 0 on a timeout.
static int bnx2_mdio(uint32_t command, uint32_t* value) {
	bnx2_mdio_auto_poll(false);
	bp->regs.write32(BNX2_EMAC_MDIO_COMM, command | BNX2_MDIO_COMM_DISEXT | BNX2_MDIO_COMM_BUSY);
	uint32_t comm = BNX2_MDIO_COMM_BUSY;
	for (unsigned i = 0; i < BNX2_MDIO_WAIT && (comm & BNX2_MDIO_COMM_BUSY); i++) {
		udelay(10);
		comm = bp->regs.read32(BNX2_EMAC_MDIO_COMM);
	}
	bnx2_mdio_auto_poll(true);
	if (comm & BNX2_MDIO_COMM_BUSY) {
		*value = 0;
		return BNX2_EBUSY;
	}
	*value = comm & 0xffff;
	return 0;
}

static uint32_t bnx2_mdio_addr(unsigned reg) {
	return (bp->phy_addr << BNX2_MDIO_PHY_SHIFT) | (reg << BNX2_MDIO_REG_SHIFT);
}

static int bnx2_read_phy(unsigned reg, uint32_t* value) {
	return bnx2_mdio(bnx2_mdio_addr(reg) | BNX2_MDIO_COMM_READ, value);
}

static int bnx2_write_phy(unsigned reg, uint32_t value) {
	uint32_t ignored;
	return bnx2_mdio(bnx2_mdio_addr(reg) | (value & 0xffff) | BNX2_MDIO_COMM_WRITE, &ignored);
}

// For callers that can do without an error code. A failed read gives 0, which the link code takes
// as no link and no abilities.
static uint32_t bnx2_phy(unsigned reg) {
	uint32_t value;
	bnx2_read_phy(reg, &value);
	return value;
}

// ---- firmware mailbox and chip reset ---------------------------------------------------------

static int bnx2_fw_sync(uint32_t msg, bool silent) {
	bp->fw_wr_seq++;
	msg |= bp->fw_wr_seq;
	shmem_wr(BNX2_SHM_DRV_MB, msg);
	mdelay(BNX2_FW_ACK_MS);
	uint32_t val = shmem_rd(BNX2_SHM_FW_MB);
	if ((val & 0xffff) != bp->fw_wr_seq) {
		mdelay(BNX2_FW_ACK_MS);
		val = shmem_rd(BNX2_SHM_FW_MB);
	}
	// In the first phase of a reset a missing answer is accepted, since the reset goes ahead
	// whether or not the boot code replied.
	if ((msg & BNX2_DRV_MSG_DATA) == BNX2_DRV_MSG_WAIT0)
		return 0;
	if ((val & 0xffff) != bp->fw_wr_seq) {
		if (!silent)
			printf("fw sync timeout, reset code = %x\n", msg);
		// The top byte of the message is replaced by the timeout code while phase and number are
		// kept, so the boot code can tell which request was given up.
		shmem_wr(BNX2_SHM_DRV_MB, (msg & 0xffffff) | BNX2_DRV_MSG_FW_TIMEOUT);
		return BNX2_EBUSY;
	}
	// The boot code did answer, but any bit set in this field reports that it refused or failed
	// the request.
	if (val & BNX2_FW_MSG_STATUS)
		return BNX2_EIO;
	return 0;
}

// The 5706 A0 hands out bad receive buffers: take every buffer from the pool, keep the
// bad ones out of it, and give the good ones back.
static void bnx2_alloc_bad_rbuf() {
	static uint32_t good[BNX2_RBUF_KEEP];
	unsigned kept = 0;
	bp->regs.write32(BNX2_MISC_ENABLE_SET, BNX2_MISC_ENABLE_BUFFER_POOL);
	for (unsigned n = 0; n < BNX2_RBUF_POOL && kept < BNX2_RBUF_KEEP; n++) {
		// A count of 0 means the pool is empty. Good buffers have to be held until then: one
		// returned early could be handed out again and hide a bad one behind it.
		if (!(reg_rd_ind(BNX2_RBUF_STATUS1) & BNX2_RBUF_FREE_COUNT))
			break;
		reg_wr_ind(BNX2_RBUF_COMMAND, BNX2_RBUF_COMMAND_ALLOC);
		uint32_t val = reg_rd_ind(BNX2_RBUF_FW_BUF_ALLOC);
		if (!(val & BNX2_RBUF_BAD))
			good[kept++] = val & 0x1ff;
	}
	// Only numbers recorded as good go back. The bad ones stay allocated and are out of use until
	// the next reset.
	while (kept) {
		uint32_t val = good[--kept];
		reg_wr_ind(BNX2_RBUF_FW_BUF_FREE, (val << 9) | val | 1);
	}
}

// Quiets the chip, tells the boot code, requests the core reset, and waits for the hardware and
// then for the boot code to come back. The reset code says why, and goes into both mailbox
// messages. Firmware, contexts and ring set-up have to be loaded again afterwards.
static int bnx2_reset_chip(uint32_t reset_code) {
	bp->regs.write32(BNX2_MISC_ENABLE_CLR, BNX2_MISC_ENABLE_RESET_OFF);
	bp->regs.read32(BNX2_MISC_ENABLE_CLR);
	udelay(5);
	bnx2_fw_sync(BNX2_DRV_MSG_WAIT0 | reset_code, true);
	// Left in shared memory before the reset is requested, so that the boot code finds it when it
	// starts again.
	shmem_wr(BNX2_SHM_RESET_SIGNATURE, BNX2_RESET_SIGNATURE);
	bp->regs.read32(BNX2_MISC_ID);
	bp->regs.write32(BNX2_PCICFG_MISC_CONFIG, BNX2_MISC_CONFIG_RESET);
	// The A0 and A1 get 15 milliseconds before the first look at the register. The loop below
	// waits only about 100 microseconds in all.
	if (bnx2_5706_ax(bp->chip_id))
		mdelay(15);
	uint32_t val = BNX2_MISC_CONFIG_CORE_RST_BSY;
	for (unsigned i = 0; i < 10; i++) {
		val = bp->regs.read32(BNX2_PCICFG_MISC_CONFIG);
		if (!(val & BNX2_MISC_CONFIG_CORE_RST_BSY))
			break;
		udelay(10);
	}
	if (val & BNX2_MISC_CONFIG_CORE_RST_BSY) {
		printf("Chip reset did not complete\n");
		return BNX2_EBUSY;
	}
	// A fixed pattern read through the register window. Any other value means words arrive in the
	// wrong byte order, and nothing read after this could be relied on.
	if (bp->regs.read32(BNX2_SWAP_DIAG) != BNX2_SWAP_DIAG_VALUE) {
		printf("Chip not in correct endian mode\n");
		return BNX2_ENODEV;
	}
	// The second phase must be answered: only then is the boot code running again and shared
	// memory usable.
	int rc = bnx2_fw_sync(BNX2_DRV_MSG_WAIT1 | reset_code, false);
	if (rc != 0)
		return rc;
	if (bnx2_5706_a0(bp->chip_id)) {
		bp->regs.write32(BNX2_VREG_CONTROL, BNX2_VREG_CONTROL_A0);
		bnx2_alloc_bad_rbuf();
	}
	return 0;
}

static void bnx2_reset_if_bound() {
	// Before bnx2_init_board has mapped the registers there is nothing to reset. This makes a
	// disable after an early probe failure harmless.
	if (bp->regs)
		bnx2_reset_chip(BNX2_DRV_MSG_UNLOAD);
}

// ---- board init ------------------------------------------------------------------------------

static void bnx2_init_nvram() {
	uint32_t val = bp->regs.read32(BNX2_NVM_CFG1);
	const bnx2_flash_spec* match = nullptr;
	for (const bnx2_flash_spec& flash : bnx2_flash_table) {
		bool hit;
		// Bit 30 tells whether the register holds one of the table's config1 values or still the
		// power-on strapping, and so which column to compare with. For example, 0x6e808273 under
		// mask 0x3c000000 gives 0x2c000000, which matches the 128kB buffered flash.
		if (val & BNX2_NVM_CFG1_RECONFIGURED) {
			hit = ((val ^ flash.config1) & BNX2_NVM_MASK_RECONFIGURED) == 0;
		} else {
			uint32_t mask =
				(val & BNX2_NVM_CFG1_BUFFER_MODE) ? BNX2_NVM_MASK_STRAP_BUFFERED : BNX2_NVM_MASK_STRAP;
			hit = ((val ^ flash.strapping) & mask) == 0;
		}
		if (hit) {
			match = &flash;
			break;
		}
	}
	bp->flash_info = match;
	if (!match) {
		printf("Unknown flash/EEPROM type.\n");
		return;
	}
	if (!(val & BNX2_NVM_CFG1_RECONFIGURED)) {
		bnx2_set_bits(BNX2_NVM_ACCESS_ENABLE, 0, BNX2_NVM_ACCESS_EN);
		// Each config1 in the table has bit 30 set, so this write also marks the interface as
		// configured and a later call takes the first branch. Access is enabled before the four
		// writes and withdrawn after them.
		bp->regs.write32(BNX2_NVM_CFG1, match->config1);
		bp->regs.write32(BNX2_NVM_CFG2, match->config2);
		bp->regs.write32(BNX2_NVM_CFG3, match->config3);
		bp->regs.write32(BNX2_NVM_WRITE1, match->write1);
		bnx2_set_bits(BNX2_NVM_ACCESS_ENABLE, BNX2_NVM_ACCESS_EN, 0);
	}
	uint32_t size = shmem_rd(BNX2_SHM_FLASH_SIZE) & BNX2_FLASH_SIZE_MASK;
	// The size in shared memory comes first, and the table's size stands in when that field is 0.
	bp->flash_size = size ? size : match->total_size;
}

// Needs bp->pm_cap and the mapped registers. The kept bits exclude the two state bits, which puts
// the function into D0, and writing 1 to the PME status clears it.
static void bnx2_set_power_d0(pci_device* pci) {
	uint16_t pmcsr;
	unsigned ctrl = unsigned(bp->pm_cap) + PCI_PM_CTRL;
	pci_read_config_word(pci, ctrl, &pmcsr);
	pci_write_config_word(pci, ctrl, uint16_t((pmcsr & PCI_PM_CTRL_KEEP) | PCI_PM_CTRL_PME_STATUS));
	if (pmcsr & PCI_PM_CTRL_STATE_MASK)
		mdelay(20); // leaving D3hot
	bnx2_set_bits(BNX2_EMAC_MODE, BNX2_EMAC_MODE_PM_CLEAR, BNX2_EMAC_MODE_PM_SET);
	bnx2_set_bits(BNX2_RPM_CONFIG, BNX2_RPM_CONFIG_ACPI, 0);
}

// Translates the detected clock code into MHz. Codes 8 to 14 keep the speed passed in, which is 0
// on a fresh probe. The value 133 matters most, as bnx2_init_chip picks its DMA settings by it.
static unsigned bnx2_pcix_speed(uint32_t clock, unsigned current) {
	switch (clock & BNX2_PCI_CLOCK_MASK) {
	case 0:
	case 1:
	case 15:
		return 33;
	case 2:
	case 3:
		return 50;
	case 4:
	case 5:
		return 66;
	case 6:
		return 100;
	case 7:
		return 133;
	default:
		return current;
	}
}

// Finds the board's capabilities, maps its registers, identifies the chip and reads its settings
// out of shared memory. Failures before the mapping just return; later ones go through err, which
// resets the chip.
static int bnx2_init_board(pci_device* pci, legacy_nic* nic) {
	adjust_pci_device(pci);
	nic->ioaddr = uint32_t(pci->ioaddr & ~uint64_t(3));
	nic->irqno = 0;

	bp->pm_cap = pci_find_capability(pci, PCI_CAP_ID_PM);
	if (!bp->pm_cap) {
		printf("Cannot find power management capability, aborting.\n");
		return BNX2_EIO;
	}
	bp->pcix_cap = pci_find_capability(pci, PCI_CAP_ID_PCIX);
	if (!bp->pcix_cap) {
		printf("Cannot find PCIX capability, aborting.\n");
		return BNX2_EIO;
	}
	uint64_t base = pci_bar_start(pci, PCI_BASE_ADDRESS_0);
	if (!base) {
		printf("Cannot map register space, aborting.\n");
		return BNX2_EIO;
	}
	bp->regs = io_window::mmio(base, BNX2_REGS_LEN);
	// Written through configuration space before the first memory access. It sets the word order
	// for register reads and opens the window reg_rd_ind works through.
	pci_write_config_dword(pci, BNX2_PCICFG_MISC_CONFIG, BNX2_MISC_CONFIG);
	bnx2_set_power_d0(pci);

	int rc;
	bp->chip_id = bp->regs.read32(BNX2_MISC_ID);
	{
		uint32_t status = bp->regs.read32(BNX2_PCICFG_MISC_STATUS);
		if (status & BNX2_MISC_STATUS_PCIX) {
			bp->flags |= PCIX_FLAG;
			bp->bus_speed_mhz = bnx2_pcix_speed(bp->regs.read32(BNX2_PCICFG_PCI_CLOCK), bp->bus_speed_mhz);
		} else {
			bp->bus_speed_mhz = (status & BNX2_MISC_STATUS_M66EN) ? 66 : 33;
		}
		if (status & BNX2_MISC_STATUS_32BIT)
			bp->flags |= PCI_32BIT_FLAG;
	}
	// The A0 runs with parity checking and system error reporting turned off in its PCI command
	// register.
	if (bnx2_5706_a0(bp->chip_id)) {
		uint16_t command;
		pci_read_config_word(pci, PCI_COMMAND, &command);
		pci_write_config_word(pci, PCI_COMMAND, command & ~(PCI_COMMAND_PARITY | PCI_COMMAND_SERR));
	}
	rc = BNX2_ENODEV;
	if (bnx2_5706_a1(bp->chip_id) && !(bp->flags & PCIX_FLAG)) {
		printf("5706 A1 can only be used in a PCIX bus, aborting.\n");
		goto err;
	}
	bnx2_init_nvram();

	{
		// The boot code publishes where its shared memory lies, recognisable by the signature in
		// the upper half of this word. Without it the fixed default address is used. The braces
		// also keep the goto above from crossing an initialisation.
		uint32_t sig = reg_rd_ind(BNX2_SHM_HDR_SIGNATURE);
		bp->shmem_base = (sig & BNX2_SHM_HDR_SIGNATURE_MASK) == BNX2_SHM_HDR_SIGNATURE_VALUE
					 ? reg_rd_ind(BNX2_SHM_HDR_ADDR_0)
					 : BNX2_SHM_DEFAULT;
	}
	// The low byte is masked off and may differ. If the rest is wrong, the boot code is not
	// running, and none of the settings read below would mean anything.
	if ((shmem_rd(BNX2_SHM_DEV_INFO_SIGNATURE) & BNX2_DEV_INFO_SIGNATURE_MASK) != BNX2_DEV_INFO_SIGNATURE) {
		printf("Firmware not running, aborting.\n");
		goto err;
	}
	bp->fw_ver = shmem_rd(BNX2_SHM_FW_VERSION);
	{
		// The upper word holds the first two bytes of the station address in its low half and the
		// lower word the other four, most significant first. An upper word of 0x1122 gives 0x11
		// and then 0x22.
		uint32_t upper = shmem_rd(BNX2_SHM_MAC_UPPER), lower = shmem_rd(BNX2_SHM_MAC_LOWER);
		const uint8_t mac[ETH_ALEN] = {uint8_t(upper >> 8),  uint8_t(upper),      uint8_t(lower >> 24),
					       uint8_t(lower >> 16), uint8_t(lower >> 8), uint8_t(lower)};
		memcpy(bp->mac_addr, mac, ETH_ALEN);
	}

	bp->tx_ring_size = BNX2_RING_BDS - 1;
	bp->rx_ring_size = BNX2_RX_BUFFERS;
	bp->rx_max_ring_idx = BNX2_RING_BDS - 1;
	// The default PHY address. The 5708 with SerDes is the exception and uses 2.
	bp->phy_addr = 1;
	bp->autoneg = AUTONEG_SPEED | AUTONEG_FLOW_CTRL;
	bp->req_flow_ctrl = FLOW_CTRL_TX | FLOW_CTRL_RX;
	if (bp->chip_id & BNX2_CHIP_BOND_SERDES) {
		bp->phy_flags |= PHY_SERDES_FLAG;
		if (bnx2_chip_5708()) {
			bp->phy_addr = 2;
			if (shmem_rd(BNX2_SHM_PORT_CONFIG) & BNX2_PORT_CONFIG_25G)
				bp->phy_flags |= PHY_2_5G_CAPABLE_FLAG;
		}
		bp->advertising = BNX2_SERDES_ADVERTISING;
		// A five-bit field in bits 16 to 20 can force the link to 1000 full duplex. Clearing
		// autoneg here sends bnx2_setup_serdes_phy down its forced path.
		if (((shmem_rd(BNX2_SHM_PORT_HW_CONFIG) >> 16) & 0x1f) == BNX2_PORT_HW_CONFIG_FORCED_1000) {
			bp->autoneg = 0;
			bp->req_line_speed = 1000;
			bp->req_duplex = 1;
		}
	} else {
		bp->advertising = BNX2_COPPER_ADVERTISING;
	}

	shmem_wr(BNX2_SHM_DRV_STATE, BNX2_DRV_STATE_READY);
	// Reads the word back so that the write has reached the chip before init goes on.
	shmem_rd(BNX2_SHM_DRV_STATE);
	return 0;

err:
	bnx2_reset_if_bound();
	return rc;
}

// ---- firmware load and chip init -------------------------------------------------------------

static void bnx2_load_rv2p_fw(const uint32_t* code, size_t len, uint32_t addr_cmd, uint32_t reset) {
	for (size_t i = 0; i < len / 8; i++) {
		bp->regs.write32(BNX2_RV2P_INSTR_HIGH, code[2 * i]);
		bp->regs.write32(BNX2_RV2P_INSTR_LOW, code[2 * i + 1]);
		bp->regs.write32(addr_cmd, uint32_t(i) | BNX2_RV2P_ADDR_CMD_WRITE);
	}
	bp->regs.write32(BNX2_RV2P_COMMAND, reset);
}

// Turns a processor's own address into one in indirect space. The first processor's rodata at
// 0x08005890 goes to 0xe0000 + 0x5890, or 0xe5890. Lengths are taken as whole words, and a section
// without contents is written as zeros.
static void bnx2_load_section(const bnx2_cpu_regs& cpu, const bnx2_fw_section& s) {
	uint32_t offset = cpu.scratch + (s.addr - BNX2_MIPS_VIEW_BASE);
	for (uint32_t j = 0; j < s.len / 4; j++)
		reg_wr_ind(offset + j * 4, s.contents ? s.contents[j] : 0);
}

static void bnx2_load_cpu_fw(const bnx2_cpu_regs& cpu, const bnx2_cpu_image& fw) {
	// The processor is halted before its memory is overwritten, so that it does not execute a
	// half-loaded image. It is released in the last line, after the program counter has been set.
	reg_wr_ind(cpu.base + BNX2_CPU_MODE, reg_rd_ind(cpu.base + BNX2_CPU_MODE) | BNX2_CPU_MODE_HALT);
	reg_wr_ind(cpu.base + BNX2_CPU_STATE, BNX2_CPU_STATE_CLEAR);
	const bnx2_fw_section* sections[] = {&fw.text, &fw.data, &fw.sbss, &fw.bss, &fw.rodata};
	for (const bnx2_fw_section* s : sections)
		bnx2_load_section(cpu, *s);
	reg_wr_ind(cpu.base + BNX2_CPU_BREAKPOINT, 0);
	reg_wr_ind(cpu.base + BNX2_CPU_PC, fw.start);
	reg_wr_ind(cpu.base + BNX2_CPU_STATE, BNX2_CPU_STATE_CLEAR);
	reg_wr_ind(cpu.base + BNX2_CPU_MODE, reg_rd_ind(cpu.base + BNX2_CPU_MODE) & ~BNX2_CPU_MODE_HALT);
}

static void bnx2_init_context() {
	// The decrement inside the condition lets an unsigned counter run from 95 down to 0 and stop
	// without wrapping.
	for (unsigned vcid = BNX2_CONTEXTS; vcid-- > 0;) {
		uint32_t vcid_addr = vcid << 7, pcid_addr = vcid_addr;
		// The A0's context memory is laid out differently.
		if (bnx2_5706_a0(bp->chip_id)) {
			vcid_addr = vcid << 6;
			// Numbers with bit 3 set are moved to a separate area. 0x0a becomes (0x02 + 0x60) <<
			// 6, or 0x1880, while 0x02 stays at 0x80.
			pcid_addr = (vcid & 0x8) ? (((vcid & ~0x8u) + 0x60) << 6) : vcid << 6;
		}
		// The physical context is first mapped at virtual address 0, so that ctx_wr can clear its
		// 16 words there, and only then at its own address. ctx_wr calls made later depend on this
		// final mapping.
		bp->regs.write32(BNX2_CTX_VIRT_ADDR, 0);
		bp->regs.write32(BNX2_CTX_PAGE_TBL, pcid_addr);
		for (unsigned i = 0; i < BNX2_CONTEXT_WORDS; i++)
			ctx_wr(0, i * 4, 0);
		bp->regs.write32(BNX2_CTX_VIRT_ADDR, vcid_addr);
		bp->regs.write32(BNX2_CTX_PAGE_TBL, pcid_addr);
	}
}

static uint64_t bnx2_bus(const void* p) { return virt_to_bus(p); }

// Brings a freshly reset chip to the point where rings can be attached: DMA settings, contexts,
// firmware, filters and the status block. It must follow a successful bnx2_reset_chip, and it ends
// by telling the boot code that the driver is ready.
static int bnx2_init_chip() {
	bp->regs.write32(BNX2_PCICFG_INT_ACK, BNX2_INT_ACK_MASK);
	uint32_t dma =
		(bp->flags & PCIX_FLAG) && bp->bus_speed_mhz == 133 ? BNX2_DMA_CONFIG_PCIX133 : BNX2_DMA_CONFIG_VALUE;
	if (bnx2_chip_5706() && !bnx2_5706_a0(bp->chip_id) && !(bp->flags & PCIX_FLAG))
		dma |= BNX2_DMA_CONFIG_PCI_5706;
	bp->regs.write32(BNX2_DMA_CONFIG, dma);
	if (bnx2_5706_a0(bp->chip_id))
		bnx2_set_bits(BNX2_TDMA_CONFIG, 0, BNX2_TDMA_CONFIG_A0);
	if (bp->flags & PCIX_FLAG) {
		uint16_t cmd;
		unsigned reg = unsigned(bp->pcix_cap) + PCI_X_CMD;
		pci_read_config_word(bp->pci, reg, &cmd);
		pci_write_config_word(bp->pci, reg, cmd & ~PCI_X_CMD_ERO);
	}
	// These blocks are switched on ahead of the rest, before contexts are cleared and firmware is
	// loaded. The remaining ones follow at the end, once everything they use is in place.
	bp->regs.write32(BNX2_MISC_ENABLE_SET, BNX2_MISC_ENABLE_INIT);
	bnx2_init_context();
	bnx2_init_nvram();

	const bnx2_firmware* fw = bnx2_firmware_images;
	bnx2_load_rv2p_fw(fw->rv2p_proc1, BNX2_RV2P_PROC1_LEN, BNX2_RV2P_PROC1_ADDR_CMD, BNX2_RV2P_PROC1_RESET);
	bnx2_load_rv2p_fw(fw->rv2p_proc2, BNX2_RV2P_PROC2_LEN, BNX2_RV2P_PROC2_ADDR_CMD, BNX2_RV2P_PROC2_RESET);
	for (unsigned cpu = 0; cpu < BNX2_CPUS; cpu++)
		bnx2_load_cpu_fw(bnx2_cpus[cpu], fw->cpu[cpu]);

	const uint8_t* mac = bp->mac_addr;
	// Two address bytes go into the first register and four into the second, the same split as in
	// shared memory.
	bp->regs.write32(BNX2_EMAC_MAC_MATCH0, (mac[0] << 8) | mac[1]);
	bp->regs.write32(BNX2_EMAC_MAC_MATCH1, (uint32_t(mac[2]) << 24) | (mac[3] << 16) | (mac[4] << 8) | mac[5]);
	bnx2_set_bits(BNX2_MQ_CONFIG, BNX2_MQ_CONFIG_CLEAR, 0);
	bp->regs.write32(BNX2_MQ_KNL_BYP_WIND_START, BNX2_MQ_WINDOW);
	bp->regs.write32(BNX2_MQ_KNL_WIND_END, BNX2_MQ_WINDOW);
	bp->regs.write32(BNX2_RV2P_CONFIG, 0x4000000);
	bnx2_set_bits(BNX2_TBDR_CONFIG, 0x0f000000, 0x4000040);
	// Sums of address bytes seed the random backoff, so that stations with different addresses
	// tend to wait for different times after a collision.
	bp->regs.write32(BNX2_EMAC_BACKOFF_SEED,
			 (mac[0] + mac[3]) + ((mac[1] + mac[4]) << 8) + ((mac[2] + mac[5]) << 16));
	bp->regs.write32(BNX2_EMAC_RX_MTU, BNX2_MAX_FRAME);
	bp->regs.write32(BNX2_EMAC_ATTENTION_ENA, BNX2_EMAC_ATTENTION_LINK);

	// The chip writes its consumer indices and link attention into this host block. bnx2_poll,
	// bnx2_transmit and bnx2_check_link read them there and not from registers.
	uint64_t status = bnx2_bus(bnx2_bufs.status_blk), stats = bnx2_bus(bnx2_bufs.stats_blk);
	bp->regs.write32(BNX2_HC_STATUS_ADDR_L, uint32_t(status));
	bp->regs.write32(BNX2_HC_STATUS_ADDR_H, uint32_t(status >> 32));
	bp->regs.write32(BNX2_HC_STATS_ADDR_L, uint32_t(stats));
	bp->regs.write32(BNX2_HC_STATS_ADDR_H, uint32_t(stats >> 32));
	for (const bnx2_reg_value& c : bnx2_coalescing)
		bp->regs.write32(c.reg, c.value);
	bp->regs.write32(BNX2_HC_CONFIG, bnx2_5706_a1(bp->chip_id) ? 1 : 7);
	bp->regs.write32(BNX2_HC_COMMAND, BNX2_HC_COMMAND_CLR_STAT);
	// Bit 0 is the link attention, the one event bnx2_check_link handles.
	bp->regs.write32(BNX2_HC_ATTN_BITS_ENABLE, 1);

	if (shmem_rd(BNX2_SHM_FEATURE) & BNX2_FEATURE_MFW_ACTIVE)
		bp->flags |= MFW_ACTIVE_FLAG;
	uint32_t rx_mode = bp->rx_mode & ~BNX2_RX_MODE_CLEAR;
	// Without active management firmware the VLAN tag is left in received frames. With it, the bit
	// stays clear.
	if (!(bp->flags & MFW_ACTIVE_FLAG))
		rx_mode |= BNX2_RX_MODE_KEEP_VLAN;
	// Setting all 256 hash bits lets every multicast frame through, so no list of groups has to be
	// kept.
	for (unsigned i = 0; i < BNX2_MULTICAST_HASHES; i++)
		bp->regs.write32(BNX2_EMAC_MULTICAST_HASH0 + i * 4, 0xffffffff);
	if (rx_mode != bp->rx_mode) {
		bp->rx_mode = rx_mode;
		bp->regs.write32(BNX2_EMAC_RX_MODE, rx_mode);
	}
	// The rule is cleared, written, and then written again with bit 31 added, so it is complete
	// before that last bit takes effect.
	bp->regs.write32(BNX2_RPM_SORT_RULE0, 0);
	bp->regs.write32(BNX2_RPM_SORT_RULE0, 0x30001);
	bp->regs.write32(BNX2_RPM_SORT_RULE0, 0x80030001);

	// The result is kept while the remaining blocks are enabled, and returned at the end. A
	// failure therefore still leaves them on, and bnx2_probe_body answers it with a reset.
	int rc = bnx2_fw_sync(BNX2_DRV_MSG_INIT_DONE, false);
	bp->regs.write32(BNX2_MISC_ENABLE_SET, BNX2_MISC_ENABLE_ALL);
	bp->regs.read32(BNX2_MISC_ENABLE_SET);
	udelay(20);
	return rc;
}

// Index 0xff of either ring is the link descriptor, never a frame.
static uint16_t bnx2_next(uint16_t index) { return uint16_t((index & 0xff) == 0xfe ? index + 2 : index + 1); }
// The inverse of bnx2_next, so 0x100 goes back to 0xfe. At 0 it wraps to 0xfffe, whose low byte is
// again the last usable slot.
static uint16_t bnx2_prev(uint16_t index) { return uint16_t((index & 0xff) == 0 ? index - 2 : index - 1); }
static uint16_t bnx2_hw_index(unsigned offset) {
	uint16_t index;
	memcpy(&index, bnx2_bufs.status_blk + offset, sizeof(index));
	// The chip counts the link descriptor while the driver steps over it. Moving 0xff on to 0x100
	// lets the result be compared directly with an index made by bnx2_next.
	return (index & 0xff) == 0xff ? uint16_t(index + 1) : index;
}

static void bnx2_set_bd_addr(bnx2_bd* bd, uint64_t addr) {
	bd->addr_hi = uint32_t(addr >> 32);
	bd->addr_lo = uint32_t(addr);
}

// Resets the producer state and gives the chip the ring's address through the transmit context.
// The contexts must have been mapped by bnx2_init_context before this.
static void bnx2_init_tx_ring() {
	bp->tx_prod = 0;
	bp->tx_prod_bseq = 0;
	bp->tx_buf = 0;
	uint64_t ring = bnx2_bus(bnx2_bufs.tx_ring);
	// The 256th descriptor holds the ring's own start, which closes the page into a loop.
	bnx2_set_bd_addr(&bnx2_bufs.tx_ring[BNX2_RING_BDS - 1], ring);
	ctx_wr(BNX2_TX_CID_ADDR, BNX2_L2CTX_TYPE, BNX2_L2CTX_TX_TYPE_VALUE);
	ctx_wr(BNX2_TX_CID_ADDR, BNX2_L2CTX_TX_CMD_TYPE, BNX2_L2CTX_TX_CMD_TYPE_VALUE);
	ctx_wr(BNX2_TX_CID_ADDR, BNX2_L2CTX_TX_BD_HI, uint32_t(ring >> 32));
	ctx_wr(BNX2_TX_CID_ADDR, BNX2_L2CTX_TX_BD_LO, uint32_t(ring));
	bp->hc_cmd = bp->regs.read32(BNX2_HC_COMMAND);
}

// Offers all twenty buffers at once. Each descriptor of the page gets its length and flags here,
// because bnx2_poll later copies only addresses from one slot to another.
static void bnx2_init_rx_ring() {
	for (bnx2_bd& bd : bnx2_bufs.rx_ring) {
		bd.len = BNX2_RX_BUF_USE_SIZE;
		bd.flags = BNX2_RX_BD_FLAGS;
	}
	uint64_t ring = bnx2_bus(bnx2_bufs.rx_ring);
	bnx2_set_bd_addr(&bnx2_bufs.rx_ring[BNX2_RING_BDS - 1], ring);
	ctx_wr(BNX2_RX_CID_ADDR, BNX2_L2CTX_TYPE, BNX2_L2CTX_RX_TYPE_VALUE);
	ctx_wr(BNX2_RX_CID_ADDR, BNX2_L2CTX_RX_BD_HI, uint32_t(ring >> 32));
	ctx_wr(BNX2_RX_CID_ADDR, BNX2_L2CTX_RX_BD_LO, uint32_t(ring));

	bp->rx_cons = bp->rx_prod = 0;
	bp->rx_prod_bseq = 0;
	for (unsigned i = 0; i < bp->rx_ring_size; i++) {
		bnx2_set_bd_addr(&bnx2_bufs.rx_ring[bp->rx_prod & 0xff], bnx2_bus(bnx2_bufs.rx_buf[i]));
		bp->rx_prod = bnx2_next(bp->rx_prod);
		// After the loop the index is 20 and the byte sequence 20 times 1540, or 30800. The chip
		// is given both.
		bp->rx_prod_bseq += BNX2_RX_BUF_USE_SIZE;
	}
	bp->regs.write16(BNX2_RX_HOST_PROD, bp->rx_prod);
	bp->regs.write32(BNX2_RX_HOST_BSEQ, bp->rx_prod_bseq);
}

// ---- PHY set-up and link ---------------------------------------------------------------------

static void bnx2_reset_phy() {
	bnx2_write_phy(MII_BMCR, BMCR_RESET);
	for (unsigned i = 0; i < 100; i++) {
		udelay(10);
		if (!(bnx2_phy(MII_BMCR) & BMCR_RESET)) {
			udelay(20);
			break;
		}
	}
}

static void bnx2_init_5706s_phy() {
	bp->phy_flags &= ~PHY_PARALLEL_DETECT_FLAG;
	bp->regs.write32(BNX2_MISC_HW_CTRL, BNX2_MISC_HW_CTRL_SERDES);
	bnx2_write_phy(0x18, 7);
	// bnx2_write_phy passes only the low 16 bits, so the mask works as 0xbff8: bits 0 to 2 and bit
	// 14 are cleared and the rest written back as read.
	bnx2_write_phy(0x18, bnx2_phy(0x18) & 0xffffbff8);
	bnx2_write_phy(0x1c, 0x6c00);
	bnx2_write_phy(0x1c, (bnx2_phy(0x1c) & 0x3fd) | 0xec00);
}

// Register 0x1f is changed before some groups of accesses and put back to 0 after each. The code
// that follows, such as the reads of 0x14 and 0x0b elsewhere, runs with it at 0, so new code must
// restore it too.
static void bnx2_init_5708s_phy() {
	bnx2_write_phy(0x1f, 2);
	bnx2_write_phy(0x10, 1);
	bnx2_write_phy(0x1f, 0);
	bnx2_write_phy(0x10, bnx2_phy(0x10) | 0x11);
	bnx2_write_phy(0x11, bnx2_phy(0x11) | 1);
	if (bp->phy_flags & PHY_2_5G_CAPABLE_FLAG)
		bnx2_write_phy(0x0b, bnx2_phy(0x0b) | 1);
	if (bnx2_5708_early(bp->chip_id)) {
		bnx2_write_phy(0x1f, 5);
		bnx2_write_phy(0x15, bnx2_phy(0x15) & ~0x30u);
		bnx2_write_phy(0x1f, 0);
	}
	uint32_t preemph = shmem_rd(BNX2_SHM_PORT_HW_CONFIG) & 0xffff;
	// The value from the board's configuration is used only if it is nonzero and the port
	// configuration asks for it. Otherwise the PHY keeps its own setting.
	if (preemph && (shmem_rd(BNX2_SHM_PORT_CONFIG) & BNX2_PORT_CONFIG_PHY_PREEMPH)) {
		bnx2_write_phy(0x1f, 5);
		bnx2_write_phy(0x17, preemph);
		bnx2_write_phy(0x1f, 0);
	}
}

static void bnx2_init_copper_phy() {
	bp->phy_flags |= PHY_CRC_FIX_FLAG;
	// Register and value pairs sent in this order. Each write to 0x15 follows a write to 0x17, so
	// the entries cannot be sorted or merged.
	static const bnx2_reg_value crc_fix[] = {{0x18, 0x0c00}, {0x17, 0x000a}, {0x15, 0x310b}, {0x17, 0x201f},
						 {0x15, 0x9506}, {0x17, 0x401f}, {0x15, 0x14e2}, {0x18, 0x0400}};
	for (const bnx2_reg_value& w : crc_fix)
		bnx2_write_phy(w.reg, w.value);
	bnx2_write_phy(0x18, 7);
	bnx2_write_phy(0x18, bnx2_phy(0x18) & 0xffffbff8);
	bnx2_write_phy(0x10, bnx2_phy(0x10) & ~1u);
	bnx2_write_phy(0x18, 0x7007);
	bnx2_write_phy(0x18, bnx2_phy(0x18) | 0x8010);
}

// Turns the requested flow control into the advertisement bits of the PHY in use. Receive alone
// sets both bits, since a partner offering only the asymmetric bit then resolves to pause frames
// from it to us.
static uint16_t bnx2_phy_pause_adv() {
	bool serdes = bnx2_serdes();
	uint8_t req = bp->req_flow_ctrl;
	if (req == (FLOW_CTRL_TX | FLOW_CTRL_RX))
		return serdes ? ADVERTISE_1000XPAUSE : ADVERTISE_PAUSE_CAP;
	if (req == FLOW_CTRL_TX)
		return serdes ? ADVERTISE_1000XPSE_ASYM : ADVERTISE_PAUSE_ASYM;
	if (req == FLOW_CTRL_RX)
		return serdes ? (ADVERTISE_1000XPAUSE | ADVERTISE_1000XPSE_ASYM)
			      : (ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
	return 0;
}

// Decides in which directions pause frames are used and leaves the answer in bp->flow_ctrl. Duplex
// must already be known, because half duplex gets none.
static void bnx2_resolve_flow_ctrl() {
	bp->flow_ctrl = 0;
	// Unless both speed and flow control are negotiated there is no partner ability to go by, so
	// the request is applied as it stands.
	if ((bp->autoneg & (AUTONEG_SPEED | AUTONEG_FLOW_CTRL)) != (AUTONEG_SPEED | AUTONEG_FLOW_CTRL)) {
		if (bp->duplex)
			bp->flow_ctrl = bp->req_flow_ctrl;
		return;
	}
	if (!bp->duplex)
		return;
	// This PHY gives the resolved result itself, bit 5 for transmit and bit 6 for receive, so no
	// abilities have to be compared.
	if (bnx2_serdes() && bnx2_chip_5708()) {
		uint32_t val = bnx2_phy(0x14);
		if (val & (1u << 5))
			bp->flow_ctrl |= FLOW_CTRL_TX;
		if (val & (1u << 6))
			bp->flow_ctrl |= FLOW_CTRL_RX;
		return;
	}
	uint32_t local = bnx2_phy(MII_ADVERTISE), remote = bnx2_phy(MII_LPA);
	if (bnx2_serdes()) {
		// The SerDes pages keep the pause abilities in other bits. Moving both sides into the
		// copper positions lets one set of rules below serve both kinds.
		auto convert = [](uint32_t adv) {
			uint32_t out = 0;
			if (adv & ADVERTISE_1000XPAUSE)
				out |= ADVERTISE_PAUSE_CAP;
			if (adv & ADVERTISE_1000XPSE_ASYM)
				out |= ADVERTISE_PAUSE_ASYM;
			return out;
		};
		local = convert(local);
		remote = convert(remote);
	}
	// Both sides symmetric gives both directions. Local symmetric and asymmetric against a partner
	// with only asymmetric gives receive; local asymmetric alone against a partner with both gives
	// transmit. Everything else stays at none.
	if (local & ADVERTISE_PAUSE_CAP) {
		if (remote & ADVERTISE_PAUSE_CAP)
			bp->flow_ctrl = FLOW_CTRL_TX | FLOW_CTRL_RX;
		else if ((local & ADVERTISE_PAUSE_ASYM) && (remote & ADVERTISE_PAUSE_ASYM))
			bp->flow_ctrl = FLOW_CTRL_RX;
	} else if ((local & ADVERTISE_PAUSE_ASYM) && (remote & ADVERTISE_PAUSE_CAP) &&
		   (remote & ADVERTISE_PAUSE_ASYM)) {
		bp->flow_ctrl = FLOW_CTRL_TX;
	}
}

// The speed is fixed at 1000. Duplex starts from the control register and is replaced when
// negotiation is on and both sides share a mode, full duplex being preferred.
static void bnx2_5706s_linkup() {
	bp->line_speed = 1000;
	uint32_t bmcr = bnx2_phy(MII_BMCR);
	bp->duplex = (bmcr & BMCR_FULLDPLX) ? 1 : 0;
	if (!(bmcr & BMCR_ANENABLE))
		return;
	uint32_t common = bnx2_phy(MII_ADVERTISE) & bnx2_phy(MII_LPA);
	if (common & ADVERTISE_1000XFULL)
		bp->duplex = 1;
	else if (common & ADVERTISE_1000XHALF)
		bp->duplex = 0;
}

static void bnx2_5708s_linkup() {
	static const uint16_t speeds[] = {10, 100, 1000, 2500};
	uint32_t val = bnx2_phy(0x14);
	// Bits 3 and 4 index the table and bit 2 is the duplex. A value of 0x14 gives index 2 and a
	// set duplex bit: 1000 full.
	bp->line_speed = speeds[(val >> 3) & 3];
	bp->duplex = (val & (1u << 2)) ? 1 : 0;
}

// With negotiation on, takes the best mode both sides offer, from 1000 full down to 10 half. With
// it off, reads a 10 or 100 mode straight from the control register.
static void bnx2_copper_linkup() {
	uint32_t bmcr = bnx2_phy(MII_BMCR);
	if (!(bmcr & BMCR_ANENABLE)) {
		bp->line_speed = (bmcr & BMCR_SPEED100) ? 100 : 10;
		bp->duplex = (bmcr & BMCR_FULLDPLX) ? 1 : 0;
		return;
	}
	// The partner's gigabit bits lie two places above our own: its full-duplex bit 0x0800 shifts
	// down to 0x0200, where it lines up with ADVERTISE_1000FULL.
	uint32_t common = bnx2_phy(MII_CTRL1000) & (bnx2_phy(MII_STAT1000) >> 2);
	if (common & ADVERTISE_1000FULL) {
		bp->line_speed = 1000, bp->duplex = 1;
		return;
	}
	if (common & ADVERTISE_1000HALF) {
		bp->line_speed = 1000, bp->duplex = 0;
		return;
	}
	common = bnx2_phy(MII_ADVERTISE) & bnx2_phy(MII_LPA);
	if (common & ADVERTISE_100FULL)
		bp->line_speed = 100, bp->duplex = 1;
	else if (common & ADVERTISE_100HALF)
		bp->line_speed = 100, bp->duplex = 0;
	else if (common & ADVERTISE_10FULL)
		bp->line_speed = 10, bp->duplex = 1;
	else if (common & ADVERTISE_10HALF)
		bp->line_speed = 10, bp->duplex = 0;
	else
		bp->line_speed = 0, bp->link_up = 0;
}

// Builds the status word the boot code reads. 1000 full with finished negotiation is 14 | 0x61, or
// 0x6f; while it is unfinished the word is 0xaf, and for a forced link 15. A link that is down
// gives 0.
static void bnx2_report_fw_link() {
	uint32_t word = 0;
	if (bp->link_up) {
		switch (bp->line_speed) {
		case 10:
			word = bp->duplex ? 4 : 2;
			break;
		case 100:
			word = bp->duplex ? 10 : 6;
			break;
		case 1000:
			word = bp->duplex ? 14 : 12;
			break;
		case 2500:
			word = bp->duplex ? 18 : 16;
			break;
		}
		if (bp->autoneg) {
			// The link bit in this register latches low, so the first read takes the old state and
			// the second gives the present one. Other places that read it twice do so for the same
			// reason.
			bnx2_phy(MII_BMSR);
			uint32_t bmsr = bnx2_phy(MII_BMSR);
			bool done = (bmsr & BMSR_ANEGCOMPLETE) && !(bp->phy_flags & PHY_PARALLEL_DETECT_FLAG);
			word |= done ? 0x61 : 0xa1;
		} else {
			word |= 1;
		}
	}
	shmem_wr(BNX2_SHM_LINK_STATUS, word);
}

// Called from bnx2_set_link when the state has changed, so the console gets one line per change
// and not one per poll.
static void bnx2_report_link() {
	if (bp->link_up) {
		printf("NIC Link is Up, ");
		printf("%d Mbps ", bp->line_speed);
		printf(bp->duplex ? "full duplex" : "half duplex");
		if (bp->flow_ctrl) {
			if (bp->flow_ctrl & FLOW_CTRL_RX) {
				printf(", receive ");
				if (bp->flow_ctrl & FLOW_CTRL_TX)
					printf("& transmit ");
			} else {
				printf(", transmit ");
			}
			printf("flow control ON");
		}
		printf("\n");
	} else {
		printf("NIC Link is Down\n");
	}
	bnx2_report_fw_link();
}

// Makes the MAC match speed, duplex and flow control as the PHY code has left them in bp. It has
// to run after those fields are final, since a MAC and PHY that disagree on duplex or speed lose
// frames.
static void bnx2_set_mac_link() {
	bp->regs.write32(BNX2_EMAC_TX_LENGTHS, bp->link_up && bp->line_speed == 1000 && !bp->duplex
						       ? BNX2_TX_LENGTHS_1000_HALF
						       : BNX2_TX_LENGTHS);
	uint32_t mode = bp->regs.read32(BNX2_EMAC_MODE) & ~BNX2_EMAC_MODE_LINK_MASK;
	if (bp->link_up) {
		switch (bp->line_speed) {
		case 10:
			// The 5706 has a separate port mode for 10 Mbps, while the 5708 uses the 100 Mbps one.
			mode |= bnx2_chip_5708() ? BNX2_EMAC_MODE_MII : BNX2_EMAC_MODE_MII_10;
			break;
		case 100:
			mode |= BNX2_EMAC_MODE_MII;
			break;
		case 2500:
			mode |= BNX2_EMAC_MODE_25G | BNX2_EMAC_MODE_GMII;
			break;
		case 1000:
			mode |= BNX2_EMAC_MODE_GMII;
			break;
		}
	} else {
		mode |= BNX2_EMAC_MODE_GMII;
	}
	if (!bp->duplex)
		mode |= BNX2_EMAC_MODE_HALF;
	bp->regs.write32(BNX2_EMAC_MODE, mode);

	// The shadow is updated along with the register, so the VLAN bit chosen in bnx2_init_chip
	// survives.
	bp->rx_mode = (bp->rx_mode & ~BNX2_RX_MODE_FLOW) | ((bp->flow_ctrl & FLOW_CTRL_RX) ? BNX2_RX_MODE_FLOW : 0);
	bp->regs.write32(BNX2_EMAC_RX_MODE, bp->rx_mode);
	bnx2_set_bits(BNX2_EMAC_TX_MODE, BNX2_EMAC_TX_MODE_FLOW,
		      (bp->flow_ctrl & FLOW_CTRL_TX) ? BNX2_EMAC_TX_MODE_FLOW : 0);
	// Writing the bit clears the recorded link change. bnx2_check_link would otherwise see the
	// same change again.
	bp->regs.write32(BNX2_EMAC_STATUS, BNX2_EMAC_STATUS_LINK_CHANGE);
}

// Reads the present link state, works out speed and flow control if it is up, and programs the MAC
// in either case. Probe calls it every millisecond while waiting, and bnx2_check_link calls it
// when the link attention changes.
static void bnx2_set_link() {
	uint8_t link_up = bp->link_up;
	bnx2_phy(MII_BMSR);
	uint32_t bmsr = bnx2_phy(MII_BMSR);
	// The 5706's SerDes PHY reports its link late; the EMAC sees it first.
	if (bnx2_serdes() && bnx2_chip_5706()) {
		if (bp->regs.read32(BNX2_EMAC_STATUS) & BNX2_EMAC_STATUS_LINK)
			bmsr |= BMSR_LSTATUS;
		else
			bmsr &= ~uint32_t(BMSR_LSTATUS);
	}
	if (bmsr & BMSR_LSTATUS) {
		bp->link_up = 1;
		if (bnx2_serdes())
			bnx2_chip_5706() ? bnx2_5706s_linkup() : bnx2_5708s_linkup();
		else
			bnx2_copper_linkup();
		// Runs after the link-up function, because it depends on the duplex found there.
		bnx2_resolve_flow_ctrl();
	} else {
		// With the link down, negotiation is switched on again if it is wanted but off in the PHY,
		// so that a partner can be found.
		if (bnx2_serdes() && (bp->autoneg & AUTONEG_SPEED)) {
			uint32_t bmcr = bnx2_phy(MII_BMCR);
			if (!(bmcr & BMCR_ANENABLE))
				bnx2_write_phy(MII_BMCR, bmcr | BMCR_ANENABLE);
		}
		bp->phy_flags &= ~PHY_PARALLEL_DETECT_FLAG;
		bp->link_up = 0;
	}
	// Compares with the state on entry. bnx2_copper_linkup can take link_up back to 0 when the two
	// sides share no mode, and that is then handled as still down.
	if (bp->link_up != link_up)
		bnx2_report_link();
	bnx2_set_mac_link();
}

static void bnx2_setup_serdes_phy() {
	// The forced path. Bit 0 of register 0x0b is first cleared on the 5708, the same bit the
	// negotiated path sets for 2.5G operation.
	if (!(bp->autoneg & AUTONEG_SPEED)) {
		bool changed = false;
		if (bnx2_chip_5708()) {
			uint32_t up1 = bnx2_phy(0x0b);
			if (up1 & 1) {
				bnx2_write_phy(0x0b, up1 & ~1u);
				changed = true;
			}
		}
		uint32_t adv = bnx2_phy(MII_ADVERTISE) & ~uint32_t(ADVERTISE_1000XFULL | ADVERTISE_1000XHALF);
		uint32_t bmcr = bnx2_phy(MII_BMCR), new_bmcr;
		if (bp->req_duplex) {
			adv |= ADVERTISE_1000XFULL;
			new_bmcr = (bmcr & ~uint32_t(BMCR_ANENABLE)) | BMCR_SPEED1000 | BMCR_FULLDPLX;
		} else {
			adv |= ADVERTISE_1000XHALF;
			new_bmcr = (bmcr & ~uint32_t(BMCR_ANENABLE | BMCR_FULLDPLX)) | BMCR_SPEED1000;
		}
		if (new_bmcr == bmcr && !changed)
			return;
		// An established link is broken on purpose: nothing is advertised and negotiation
		// restarts, so the partner sees it drop before the forced mode is written.
		if (bp->link_up) {
			bnx2_write_phy(MII_ADVERTISE, adv & ~uint32_t(ADVERTISE_1000XFULL | ADVERTISE_1000XHALF));
			bnx2_write_phy(MII_BMCR, bmcr | BMCR_ANRESTART | BMCR_ANENABLE);
			bp->link_up = 0;
		}
		bnx2_write_phy(MII_ADVERTISE, adv);
		bnx2_write_phy(MII_BMCR, new_bmcr);
		return;
	}
	if (bp->phy_flags & PHY_2_5G_CAPABLE_FLAG)
		bnx2_write_phy(0x0b, bnx2_phy(0x0b) | 1);
	uint32_t new_adv = (bp->advertising & ADVERTISED_1000_FULL ? ADVERTISE_1000XFULL : 0) | bnx2_phy_pause_adv();
	uint32_t adv = bnx2_phy(MII_ADVERTISE), bmcr = bnx2_phy(MII_BMCR);
	// The PHY already advertises what is wanted and negotiates, so a working link is left
	// undisturbed.
	if (adv == new_adv && (bmcr & BMCR_ANENABLE))
		return;
	if (bp->link_up) {
		// Loopback takes the link away from the partner for about 11 milliseconds. The write to
		// the control register below ends it and restarts negotiation.
		bnx2_write_phy(MII_BMCR, BMCR_LOOPBACK);
		for (unsigned i = 0; i < 110; i++)
			udelay(100);
	}
	bnx2_write_phy(MII_ADVERTISE, new_adv);
	bnx2_write_phy(MII_BMCR, bmcr | BMCR_ANRESTART | BMCR_ANENABLE);
}

static void bnx2_setup_copper_phy() {
	uint32_t bmcr = bnx2_phy(MII_BMCR);
	if (bp->autoneg & AUTONEG_SPEED) {
		// With the default abilities and both pause directions requested this comes to 0x5e1: the
		// selector bit, four 10 and 100 modes, and symmetric pause.
		uint32_t new_adv = ADVERTISE_CSMA | bnx2_phy_pause_adv();
		if (bp->advertising & ADVERTISED_10_HALF)
			new_adv |= ADVERTISE_10HALF;
		if (bp->advertising & ADVERTISED_10_FULL)
			new_adv |= ADVERTISE_10FULL;
		if (bp->advertising & ADVERTISED_100_HALF)
			new_adv |= ADVERTISE_100HALF;
		if (bp->advertising & ADVERTISED_100_FULL)
			new_adv |= ADVERTISE_100FULL;
		uint32_t new_adv1000 = (bp->advertising & ADVERTISED_1000_FULL) ? ADVERTISE_1000FULL : 0;
		uint32_t adv1000 = bnx2_phy(MII_CTRL1000) & (ADVERTISE_1000FULL | ADVERTISE_1000HALF);
		uint32_t adv = bnx2_phy(MII_ADVERTISE) & COPPER_ABILITY_MASK;
		// If nothing would change, negotiation is not restarted, which would drop a good link.
		// Only flow control and the MAC are brought up to date.
		if (adv1000 == new_adv1000 && adv == new_adv && (bmcr & BMCR_ANENABLE)) {
			if (bp->link_up) {
				bnx2_resolve_flow_ctrl();
				bnx2_set_mac_link();
			}
			return;
		}
		bnx2_write_phy(MII_ADVERTISE, new_adv);
		bnx2_write_phy(MII_CTRL1000, new_adv1000);
		bnx2_write_phy(MII_BMCR, BMCR_ANRESTART | BMCR_ANENABLE);
		return;
	}
	uint32_t new_bmcr = (bp->req_line_speed == 100 ? BMCR_SPEED100 : 0) | (bp->req_duplex ? BMCR_FULLDPLX : 0);
	if (new_bmcr == bmcr)
		return;
	bnx2_phy(MII_BMSR);
	if (bnx2_phy(MII_BMSR) & BMSR_LSTATUS) {
		// Drop the link for the partner to see before forcing the new mode.
		bnx2_write_phy(MII_BMCR, BMCR_LOOPBACK);
		for (unsigned i = 0; i < 620 && (bnx2_phy(MII_BMSR) & BMSR_LSTATUS); i++)
			udelay(100);
	}
	// By now the link has dropped or about 62 milliseconds of waiting have passed. The forced mode
	// is written either way.
	bnx2_write_phy(MII_BMCR, new_bmcr);
	if (bp->link_up) {
		bp->line_speed = bp->req_line_speed;
		bp->duplex = bp->req_duplex;
		bnx2_resolve_flow_ctrl();
		bnx2_set_mac_link();
	}
}

// Resets the PHY, applies the corrections for its kind and starts negotiation or a forced mode. It
// returns without waiting for a link, which bnx2_probe_body does.
static void bnx2_init_phy() {
	bp->regs.write32(BNX2_EMAC_ATTENTION_ENA, BNX2_EMAC_ATTENTION_LINK);
	// From here on each PHY access holds off the EMAC's polling before it and turns it on after
	// it.
	bp->phy_flags |= PHY_INT_MODE_AUTO_POLLING_FLAG;
	bnx2_reset_phy();
	bp->phy_id = (bnx2_phy(MII_PHYSID1) << 16) | bnx2_phy(MII_PHYSID2);
	if (bnx2_serdes()) {
		bnx2_chip_5706() ? bnx2_init_5706s_phy() : bnx2_init_5708s_phy();
		bnx2_setup_serdes_phy();
	} else {
		bnx2_init_copper_phy();
		bnx2_setup_copper_phy();
	}
}

static void bnx2_check_link() {
	uint32_t attn = bnx2_bufs.status_blk[BNX2_SB_ATTN] & BNX2_ATTN_LINK;
	uint32_t ack = bnx2_bufs.status_blk[BNX2_SB_ATTN_ACK] & BNX2_ATTN_LINK;
	// The status block holds the attention bit and the chip's record of what was acknowledged.
	// They differ when the link has changed since the last acknowledgement.
	if (attn != ack) {
		// The acknowledged bit is made to follow the attention bit, set or cleared to match.
		// Without this the two would still differ on the next poll.
		bp->regs.write32(attn ? BNX2_ATTN_BITS_SET : BNX2_ATTN_BITS_CLEAR, BNX2_ATTN_LINK);
		bool run = true;
		if (bnx2_serdes() && bnx2_chip_5706()) {
			// On this PHY an attention alone does not prove a change. A recorded link change is
			// cleared and acted on; without one, the link is looked at again only if the EMAC
			// disagrees with bp->link_up.
			uint32_t emac = bp->regs.read32(BNX2_EMAC_STATUS);
			if (emac & BNX2_EMAC_STATUS_LINK_CHANGE)
				bp->regs.write32(BNX2_EMAC_STATUS, BNX2_EMAC_STATUS_LINK_CHANGE);
			else
				run = bool(emac & BNX2_EMAC_STATUS_LINK) != bool(bp->link_up);
		}
		if (run)
			bnx2_set_link();
	}
	// Asks the chip to write a fresh status block now. The driver takes no interrupts, so this is
	// how the indices stay current for the next poll.
	bp->regs.write32(BNX2_HC_COMMAND, bp->hc_cmd | BNX2_HC_COMMAND_COAL_NOW);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int bnx2_probe_body(legacy_nic* nic, pci_device* pci);

// Copies the frame into one of the two static buffers, so the caller's data is free again on
// return. It may first wait for the chip and, after about five seconds without progress, it
// restarts the board and drops the frame.
static void bnx2_transmit(legacy_nic* nic, const uint8_t* dest, unsigned int type, unsigned int size,
			  const uint8_t* data) {
	// One frame may still be in flight, in the other buffer.
	unsigned waits = 0;
	for (;;) {
		uint16_t cons = bnx2_hw_index(BNX2_SB_TX_CONS);
		// Either everything sent is finished or just the latest frame is still out. That one uses
		// the other buffer, so the one about to be filled is free.
		if (cons == bp->tx_prod || cons == bnx2_prev(bp->tx_prod))
			break;
		if (waits++ == BNX2_TX_WAITS) {
			printf("transmit timed out\n");
			// Board init alone would leave no firmware, contexts or rings.
			pci_device* pci = bp->pci;
			bnx2_reset_if_bound();
			// Sets up the whole board again from a cleared record. Its result is not looked at
			// here.
			bnx2_probe_body(nic, pci);
			return;
		}
		mdelay(BNX2_TX_WAIT_MS);
	}
	if (waits)
		printf("#");

	uint8_t* buf = bnx2_bufs.tx_buf[bp->tx_buf];
	bp->tx_buf ^= 1;
	// Payload beyond 1500 bytes is cut off, so header and data together stay within 1514 bytes.
	size_t payload = size < ETH_DATA_LEN ? size : ETH_DATA_LEN;
	memcpy(buf, dest, ETH_ALEN);
	memcpy(buf + ETH_ALEN, nic->node_addr, ETH_ALEN);
	uint16_t proto = htons(uint16_t(type));
	memcpy(buf + 2 * ETH_ALEN, &proto, 2);
	memset(buf + ETH_HLEN, 0, ETH_DATA_LEN);
	memcpy(buf + ETH_HLEN, data, payload);
	uint32_t len = uint32_t(payload + ETH_HLEN);

	bnx2_bd* bd = &bnx2_bufs.tx_ring[bp->tx_prod & 0xff];
	bnx2_set_bd_addr(bd, bnx2_bus(buf));
	bd->len = len;
	bd->flags = BNX2_TX_BD_FLAGS;
	bp->tx_prod = bnx2_next(bp->tx_prod);
	// The chip wants the total of bytes queued so far along with the index, counted the same way
	// as the descriptor lengths.
	bp->tx_prod_bseq += len;
	// Frame and descriptor must be in memory before the index write lets the chip fetch them.
	wmb();
	bp->regs.write16(BNX2_TX_HOST_PROD, bp->tx_prod);
	bp->regs.write32(BNX2_TX_HOST_BSEQ, bp->tx_prod_bseq);
	mb();
}

// Handles at most one frame per call and gives its buffer straight back. With retrieve 0 it
// reports a waiting frame without consuming it. It returns 1 for a frame and 0 for none or a bad
// one, with the reason for the latter in nic->rx_error.
static int bnx2_poll(legacy_nic* nic, int retrieve) {
	uint16_t hw_cons = bnx2_hw_index(BNX2_SB_RX_CONS);
	if (hw_cons == bp->rx_cons) {
		bnx2_check_link();
		return 0;
	}
	if (!retrieve)
		return 1;
	// The index has shown that a frame is there. The barrier keeps its contents from being read
	// earlier than that index.
	rmb();
	int result = 0;
	const bnx2_bd* bd = &bnx2_bufs.rx_ring[bp->rx_cons & 0xff];
	uint64_t addr = (uint64_t(bd->addr_hi) << 32) | bd->addr_lo;
	uint64_t first = bnx2_bus(bnx2_bufs.rx_buf);
	// The descriptor is ours, but only one of our buffers is read from.
	if (addr < first || addr >= first + sizeof(bnx2_bufs.rx_buf) || (addr - first) % BNX2_RX_BUF_SIZE) {
		nic->rx_error = BNX2_EINVAL_RX;
	} else {
		const uint8_t* buf = bnx2_bufs.rx_buf[(addr - first) / BNX2_RX_BUF_SIZE];
		uint32_t status;
		uint16_t hdr_len;
		memcpy(&status, buf + BNX2_RX_HDR_STATUS, sizeof(status));
		memcpy(&hdr_len, buf + BNX2_RX_HDR_LEN, sizeof(hdr_len));
		int len = int(hdr_len) - 4; // the FCS
		if (status & BNX2_RX_ERRORS) {
			// The frame is not copied, but control still falls through to the recycling below, so
			// a damaged frame does not cost a buffer.
			nic->rx_error = BNX2_EIO_RX;
		} else if (len < int(ETH_HLEN) || len > int(LEGACY_PACKET_LEN)) {
			nic->rx_error = BNX2_EINVAL_RX;
		} else {
			memcpy(nic->packet, buf + BNX2_RX_OFFSET, size_t(len));
			nic->packetlen = uint32_t(len);
			result = 1;
		}
	}

	bp->rx_prod_bseq += BNX2_RX_BUF_USE_SIZE;
	// The address of the buffer just read moves to the producer's slot, which puts it at the back
	// of the queue. Twenty buffers thus travel round the 255 usable slots. If both indices name
	// the same slot, the address is already there.
	if (bp->rx_cons != bp->rx_prod) {
		bnx2_bd* prod = &bnx2_bufs.rx_ring[bp->rx_prod & 0xff];
		prod->addr_hi = bd->addr_hi;
		prod->addr_lo = bd->addr_lo;
	}
	bp->rx_cons = bnx2_next(bp->rx_cons);
	bp->rx_prod = bnx2_next(bp->rx_prod);
	// The copy out of the buffer is finished and the descriptor written before the chip is told
	// that it may fill the buffer again.
	wmb();
	bp->regs.write16(BNX2_RX_HOST_PROD, bp->rx_prod);
	bp->regs.write32(BNX2_RX_HOST_BSEQ, bp->rx_prod_bseq);
	mb();
	bnx2_check_link();
	return result;
}

static void bnx2_irq(legacy_nic*, int) {}

static const legacy_nic_operations bnx2_operations = {
	.connect = legacy_dummy_connect,
	.poll = bnx2_poll,
	.transmit = bnx2_transmit,
	.irq = bnx2_irq,
};

// ---- probe and disable -----------------------------------------------------------------------

static int bnx2_probe_body(legacy_nic* nic, pci_device* pci) {
	*bp = {};
	bp->nic = nic;
	bp->pci = pci;
	// Checked before any hardware is touched. At this point regs is still empty, so a later
	// disable has nothing to reset.
	if (!bnx2_firmware_complete(bnx2_firmware_images)) {
		printf("NetXtreme II: the controller's run-time firmware is not included\n");
		return 0;
	}
	if (bnx2_init_board(pci, nic) != 0)
		return 0;

	nic->nic_op = &bnx2_operations;
	memcpy(nic->node_addr, bp->mac_addr, ETH_ALEN);
	printf("Ethernet addr: %s\n", ethernet_ntoa(nic->node_addr));
	// The revision is taken from the chip id: 0x57081010 prints as B1, a letter from bits 12 to 15
	// and a number from bits 4 to 11.
	printf("Broadcom NetXtreme II (%c%d) PCI%s %s %dMHz\n", 'A' + int((bp->chip_id >> 12) & 0xf),
	       int((bp->chip_id >> 4) & 0xff), (bp->flags & PCIX_FLAG) ? "-X" : "",
	       (bp->flags & PCI_32BIT_FLAG) ? "32-bit" : "64-bit", int(bp->bus_speed_mhz));

	bnx2_set_power_d0(pci);
	bp->regs.write32(BNX2_PCICFG_INT_ACK, BNX2_INT_ACK_MASK);
	// The driver's indices start at 0, so the consumer indices in the status block must read 0 as
	// well. Values from an earlier run would look like frames received or sent.
	memset(&bnx2_bufs, 0, sizeof(bnx2_bufs));
	if (bnx2_reset_chip(BNX2_DRV_MSG_RESET) != 0)
		return 0;
	if (bnx2_init_chip() != 0)
		goto err;
	// The rings come after bnx2_init_chip, which maps the contexts they are written to, and before
	// the link is brought up.
	bnx2_init_tx_ring();
	bnx2_init_rx_ring();
	bnx2_init_phy();

	bnx2_set_link();
	// Looks once a millisecond for roughly ten seconds, to give negotiation time to finish. A
	// probe without a link counts as failed and resets the chip.
	for (unsigned i = 0; i < BNX2_LINK_WAIT_MS && !bp->link_up; i++) {
		mdelay(1);
		bnx2_set_link();
	}
	if (!bp->link_up) {
		printf("Valid link not established\n");
		goto err;
	}
	return 1;

err:
	bnx2_reset_if_bound();
	return 0;
}

// Resetting with the unload code stops the chip's access to the static buffers and tells the boot
// code that the driver is leaving.
static void bnx2_disable(legacy_nic*, pci_device*) { bnx2_reset_if_bound(); }

static void* bnx2_get_drvdata(pci_device* pci) { return pci_get_drvdata(pci); }

// Ties the probe and disable functions to the legacy wrapper for PCI devices. bnx2_probe and
// bnx2_remove must pass this same description.
static constexpr const legacy_driver* bnx2_legacy =
	&legacy_driver_for<pci_device, pci_set_drvdata, bnx2_get_drvdata, bnx2_probe_body, bnx2_disable>;

static int bnx2_probe(pci_device* pci) { return legacy_probe(pci, &pci->dev, bnx2_legacy); }
static void bnx2_remove(pci_device* pci) { legacy_remove(pci, bnx2_legacy); }

static const pci_device_id bnx2_nics[] = {
	{"bnx2-5706", 0x14e4, 0x164a, 0},
	{"bnx2-5708", 0x14e4, 0x164c, 0},
	{"bnx2-5706S", 0x14e4, 0x16aa, 0},
	{"bnx2-5708S", 0x14e4, 0x16ac, 0},
};

PCI_DRIVER(PCI_ORDER_NETXTREME2)
bnx2_driver = {
	.ids = bnx2_nics,
	.id_count = TARN_ARRAY_SIZE(bnx2_nics),
	.probe = bnx2_probe,
	.remove = bnx2_remove,
};

} // namespace tarn
