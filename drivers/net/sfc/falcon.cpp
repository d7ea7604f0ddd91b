// Solarflare Falcon (A1 and B0): one event queue, one transmit and one receive ring,
// each a single page reached through the controller's buffer table; polled. Storage,
// board power, MDIO and the PHYs are falcon_board.cpp.
#include "drivers/net/sfc/falcon.h"
#include "core/iobuf.h"
#include "core/malloc.h"
#include "core/timer.h"
#include "drivers/bus/pci/pci_order.h"
#include "core/console.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace tarn {

// ---- registers -------------------------------------------------------------------------------

constexpr uint32_t FALCON_BAR = PCI_BASE_ADDRESS_0 + 8; // BAR 2
// An offset in PCI configuration space, read with pci_read_config_byte, unlike the register
// offsets below, which go through the BAR window.
constexpr uint32_t FALCON_PCI_REVISION = 0x08;
constexpr uint32_t FALCON_REV_B0 = 2;

constexpr uint32_t FALCON_ADR_REGION = 0x0000;
constexpr falcon_oword FALCON_ADR_REGION_RESET = {{0, 0x10000, 0x20000, 0x30000}};
constexpr uint32_t FALCON_INT_EN = 0x0010;
constexpr uint32_t FALCON_INT_EN_ENABLE = 1u << 0;
constexpr uint32_t FALCON_INT_EN_FORCE = 1u << 3;
constexpr uint32_t FALCON_INT_ADR = 0x0030;
constexpr uint32_t FALCON_INT_ACK_A1 = 0x0050;
constexpr uint32_t FALCON_WORK_AROUND_A1 = 0x0070;
constexpr uint32_t FALCON_INT_ISR0_B0 = 0x0090;
constexpr uint32_t FALCON_NIC_STAT_TEN_G = 1u << 2;
constexpr uint32_t FALCON_NIC_STAT_OPEN = 1u << 16;
constexpr falcon_oword FALCON_GPIO_OPEN = {{0x2020000, 0, 0, 0}};
constexpr uint32_t FALCON_GLB_CTL = 0x0220;
constexpr falcon_oword FALCON_GLB_CTL_RESET = {{0xf, 0x26020000, 0, 0}};
constexpr uint32_t FALCON_GLB_CTL_RUNNING = 1u << 0;
constexpr unsigned FALCON_RESET_MS = 50;
constexpr uint32_t FALCON_ALTERA_BUILD = 0x0300;
constexpr uint32_t FALCON_ALTERA_BUILD_10G = 0x14; // byte 2 on an A1 10G FPGA board
constexpr uint32_t FALCON_MEM_STAT = 0x0310;
constexpr uint32_t FALCON_MEM_STAT_CLEAR = 0x300; // in dword2
constexpr uint32_t FALCON_SRM_CFG = 0x0420;       // 32-bit
constexpr uint32_t FALCON_DP_CTRL = 0x0610;
constexpr uint32_t FALCON_DP_CTRL_OPEN = 0x100000;
constexpr uint32_t FALCON_SRM_RX_DC_CFG = 0x0620;
constexpr uint32_t FALCON_SRM_RX_DC_OPEN = 0x130000;
constexpr uint32_t FALCON_SRM_UPD = 0x0630;
constexpr uint32_t FALCON_SRM_UPD_INIT = 1u << 3;
constexpr unsigned FALCON_SRM_UPD_TRIES = 20;
constexpr unsigned FALCON_SRM_UPD_MS = 20;
constexpr uint32_t FALCON_RX_CFG = 0x0800;
// The KEEP masks name the bits that survive from the register's current value: the top 4 on B0,
// the top 12 on A1. All lower bits are replaced.
constexpr uint32_t FALCON_RX_CFG_B0_KEEP = 0xf0000000;
constexpr uint32_t FALCON_RX_CFG_B0 = 0x0c01b1a9;
constexpr uint32_t FALCON_RX_CFG_B0_DW1 = 0x8000;
constexpr uint32_t FALCON_RX_CFG_A1_KEEP = 0xfff00000;
constexpr uint32_t FALCON_RX_CFG_A1 = 0xc0000;
constexpr uint32_t FALCON_RX_CFG_A1_1G = 0x91;
constexpr uint32_t FALCON_RX_FILTER_CTL = 0x0810;
constexpr falcon_oword FALCON_RX_FILTER_OPEN = {{0x80808, 8, 0, 0}};
constexpr uint32_t FALCON_RX_DESC_UPD = 0x083c; // 32-bit
constexpr uint32_t FALCON_RX_DC_CFG = 0x0840;
constexpr uint32_t FALCON_RX_DC_CFG_OPEN = 2;
constexpr uint32_t FALCON_RX_SELF_RST = 0x0890;
constexpr uint32_t FALCON_RX_SELF_RST_OPEN = 0x20300;
constexpr uint32_t FALCON_TX_DESC_UPD = 0x0a1c; // 32-bit
constexpr uint32_t FALCON_TX_DC_CFG = 0x0a20;
constexpr uint32_t FALCON_TX_DC_CFG_OPEN = 1;
constexpr uint32_t FALCON_TX_CFG2 = 0x0a80;
constexpr uint32_t FALCON_TX_CFG2_OPEN = 0x20000;
constexpr uint32_t FALCON_MAC_CTRL = 0x0c80;
constexpr uint32_t FALCON_MAC_CTRL_BASE = 0xffff0014;
constexpr uint32_t FALCON_GM_REG = 0x0e00;
constexpr uint32_t FALCON_XM_REG = 0x1200;
// MAC register n sits at its base plus 16 * n, so XM register 0xd is at 0x1200 + 0xd0 = 0x12d0.
constexpr uint32_t FALCON_REG_STRIDE = 16;

// The queue tables sit at different addresses on the two revisions.
struct falcon_tables {
	// Offsets into the register window. The driver uses only the first entry of each queue table,
	// but one 8-byte buffer_table entry per ring.
	uint32_t rx_desc_ptr, tx_desc_ptr, evq_ptr, evq_rptr, buffer_table;
};
constexpr falcon_tables FALCON_TABLES_B0 = {0xf40000, 0xf50000, 0xf60000, 0xfa0000, 0x800000};
constexpr falcon_tables FALCON_TABLES_A1 = {0x11800, 0x11900, 0x11a00, 0x11b00, 0x18000};

// What a revision-2 FPGA board's reset leaves uncleared: its queue tables and its
// buffer table.
constexpr uint32_t FALCON_B0_TABLES_START = 0xf00000;
// Both END values are exclusive, and the reset loops compare with <.
constexpr uint32_t FALCON_B0_TABLES_END = 0xfb0800;
constexpr uint32_t FALCON_B0_BUFTBL_START = 0x2800000;
constexpr uint32_t FALCON_B0_BUFTBL_END = 0x3000000;

constexpr uint32_t FALCON_EVQ_ENABLE = 0x800000;
constexpr uint32_t FALCON_TXQ_ENABLE = 0x9000000; // dword2
constexpr uint32_t FALCON_RXQ_ENABLE_B0 = 1;
constexpr uint32_t FALCON_RXQ_ENABLE_A1 = 3;
// Buffer id 1 becomes 0x10 in dword1, and id 2 becomes 0x20.
constexpr uint32_t FALCON_QID_SHIFT = 4; // buffer id in dword1
constexpr uint32_t FALCON_TXQ_FLUSH = 0x1000;
constexpr uint32_t FALCON_RXQ_FLUSH = 0x1000000;
constexpr unsigned FALCON_FLUSH_MS = 100;
constexpr unsigned FALCON_BUF_SHIFT = 14; // entry = page number << 14
constexpr unsigned FALCON_PAGE_SHIFT = 12;

// Descriptors and events.
constexpr size_t FALCON_RX_BUF_LEN = 1600;
// The size occupies the upper half of a descriptor's second dword, above the high address bits:
// 1600 is 0x640, hence 0x6400000.
constexpr uint32_t FALCON_RX_DESC_SIZE = FALCON_RX_BUF_LEN << 16;
static_assert(FALCON_RX_DESC_SIZE == 0x6400000);
// Marks an event slot not yet written. falcon_open fills the ring with it and falcon_poll puts it
// back after each event.
constexpr uint32_t FALCON_EV_EMPTY = 0xffffffff;
constexpr unsigned FALCON_EV_CODE_SHIFT = 28;
constexpr uint32_t FALCON_EV_RX = 0;
constexpr uint32_t FALCON_EV_TX = 2;
constexpr uint32_t FALCON_EV_RX_OK = 1u << 24;
constexpr unsigned FALCON_EV_RX_LEN_SHIFT = 16;
constexpr uint32_t FALCON_EV_RX_LEN_MASK = 0x3fff;
constexpr uint32_t FALCON_EV_TX_INDEX_MASK = 0x1ff;

constexpr unsigned FALCON_MAC_TRIES = 5;
constexpr unsigned FALCON_MAC_SETTLE_MS = 2000;

// Any revision other than B0 gets the A1 layout.
static const falcon_tables& falcon_tables_of(const falcon_private* priv) {
	return priv->revision == FALCON_REV_B0 ? FALCON_TABLES_B0 : FALCON_TABLES_A1;
}

// ---- register access -------------------------------------------------------------------------

// The last dword commits the write, so it goes after the others.
void falcon_write_oword(falcon_private* priv, uint32_t offset, const falcon_oword& value) {
	// The first barrier holds these three writes ahead of the committing one; the second keeps
	// later register writes behind it.
	priv->regs.write32(offset, value.dw[0]);
	priv->regs.write32(offset + 4, value.dw[1]);
	priv->regs.write32(offset + 8, value.dw[2]);
	wmb();
	priv->regs.write32(offset + 12, value.dw[3]);
	wmb();
}

// Reading dword0 latches the other three.
void falcon_read_oword(falcon_private* priv, uint32_t offset, falcon_oword* value) {
	// Without the barrier the other dwords could be read before the latch and belong to an older
	// value.
	value->dw[0] = priv->regs.read32(offset);
	rmb();
	value->dw[1] = priv->regs.read32(offset + 4);
	value->dw[2] = priv->regs.read32(offset + 8);
	value->dw[3] = priv->regs.read32(offset + 12);
}

// Reads all four dwords even though one is returned, so the latching order stays in one place.
uint32_t falcon_read_dword0(falcon_private* priv, uint32_t offset) {
	falcon_oword v;
	falcon_read_oword(priv, offset, &v);
	return v.dw[0];
}

// Zeroes dwords 1 to 3. Where those hold settings that must survive, use falcon_modify instead.
void falcon_write_dword0(falcon_private* priv, uint32_t offset, uint32_t value) {
	falcon_write_oword(priv, offset, {{value, 0, 0, 0}});
}

// Read-modify-write of one dword; the other three go back as they were read. Clearing comes first,
// so a bit named in both masks ends up set, and a clear of 0 only adds bits.
static void falcon_modify(falcon_private* priv, uint32_t offset, unsigned dword, uint32_t clear, uint32_t set) {
	falcon_oword v;
	falcon_read_oword(priv, offset, &v);
	v.dw[dword] = (v.dw[dword] & ~clear) | set;
	falcon_write_oword(priv, offset, v);
}

static void falcon_gmac_write(falcon_private* priv, unsigned n, uint32_t value) {
	falcon_write_dword0(priv, FALCON_GM_REG + FALCON_REG_STRIDE * n, value);
}

void falcon_xmac_write(falcon_private* priv, unsigned n, uint32_t value) {
	falcon_write_dword0(priv, FALCON_XM_REG + FALCON_REG_STRIDE * n, value);
}

uint32_t falcon_xmac_read(falcon_private* priv, unsigned n) {
	return falcon_read_dword0(priv, FALCON_XM_REG + FALCON_REG_STRIDE * n);
}

// ---- reset -----------------------------------------------------------------------------------

static int falcon_global_reset(falcon_private* priv) {
	// The reset gets one fixed wait of 50 ms and a single check rather than a poll. Open uses it
	// both to start and to unwind, and close and remove end with it.
	falcon_write_oword(priv, FALCON_GLB_CTL, FALCON_GLB_CTL_RESET);
	mdelay(FALCON_RESET_MS);
	if (falcon_read_dword0(priv, FALCON_GLB_CTL) & FALCON_GLB_CTL_RUNNING)
		return FALCON_ETIMEDOUT;
	// An FPGA B0 board does not clear its tables itself.
	if (priv->revision == FALCON_REV_B0 && !priv->is_asic) {
		falcon_write_oword(priv, FALCON_ADR_REGION, FALCON_ADR_REGION_RESET);
		// Covers 0xb0800 bytes in 16-byte steps, which is 45184 register writes.
		for (uint32_t off = FALCON_B0_TABLES_START; off < FALCON_B0_TABLES_END; off += FALCON_REG_STRIDE)
			falcon_write_oword(priv, off, {});
		// Buffer table entries are 8 bytes, so they are cleared as dword pairs instead of through
		// falcon_write_oword; the barrier keeps each pair ahead of the next.
		for (uint32_t off = FALCON_B0_BUFTBL_START; off < FALCON_B0_BUFTBL_END; off += 8) {
			priv->regs.write32(off, 0);
			priv->regs.write32(off + 4, 0);
			wmb();
		}
	}
	return 0;
}

// Does nothing and reports success on an FPGA board. On an ASIC it waits for the reset bit to
// clear itself, up to 1000 polls 10 us apart, about 10 ms.
static int falcon_xgxs_reset(falcon_private* priv) {
	constexpr uint32_t RESET = 1u << 0;
	constexpr unsigned XX_SD_CTL = 0x11, XX_TXDRV_CTL = 0x12;
	constexpr uint32_t XX_SD_CTL_CLEAR = 0xff00, XX_TXDRV = 0xeeee5555;
	if (!priv->is_asic)
		return 0;
	falcon_xmac_write(priv, FALCON_XX_PWR_RST, RESET);
	unsigned i = 0;
	for (; i < 1000; i++) {
		if (!(falcon_xmac_read(priv, FALCON_XX_PWR_RST) & RESET))
			break;
		udelay(10);
	}
	if (i == 1000)
		return FALCON_ETIMEDOUT;
	// Clears bits 8 to 15 and keeps the rest, which is why the register is read first.
	falcon_xmac_write(priv, XX_SD_CTL, falcon_xmac_read(priv, XX_SD_CTL) & ~XX_SD_CTL_CLEAR);
	falcon_xmac_write(priv, XX_TXDRV_CTL, XX_TXDRV);
	return 0;
}

// ---- MACs ------------------------------------------------------------------------------------

static void falcon_mac_ctrl(falcon_private* priv) {
	// The speed code goes into the two low bits, which are zero in FALCON_MAC_CTRL_BASE: 10G gives
	// 0xffff0017. The fastest flag wins, and with none of the three set the code stays 0.
	// link_word must be current before the call.
	uint32_t speed = 0;
	if (priv->link_word & FALCON_LINK_10000)
		speed = 3;
	else if (priv->link_word & FALCON_LINK_1000)
		speed = 2;
	else if (priv->link_word & FALCON_LINK_100)
		speed = 1;
	falcon_write_dword0(priv, FALCON_MAC_CTRL, FALCON_MAC_CTRL_BASE | speed);
}

// Packs four bytes with the first one lowest: 11 22 33 44 becomes 0x44332211. The casts come
// before the shifts because a promoted byte of 0x80 or more shifted by 24 would not fit a signed
// int.
static uint32_t falcon_mac_low(const uint8_t* b) {
	return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// Gives the MAC 10 us after each write before the next one follows.
static void falcon_gmac_set(falcon_private* priv, unsigned n, uint32_t value) {
	falcon_gmac_write(priv, n, value);
	udelay(10);
}

// Resets the 1G MAC, lets the PHY establish the link, then programs the MAC to match link_word.
// Without a link there is no speed or duplex to program, so it returns FALCON_EAGAIN with the MAC
// still unconfigured.
static int falcon_gmac_init(falcon_private* priv) {
	constexpr unsigned GM_CFG1 = 0, GM_CFG2 = 1, GM_IPG = 4, GM_MII_MGMT = 8;
	constexpr unsigned GM_ADR1 = 0x10, GM_ADR2 = 0x11, GMF_CFG0 = 0x12, GMF_CFG1 = 0x13, GMF_CFG2 = 0x14;
	constexpr unsigned GMF_CFG3 = 0x15, GMF_CFG4 = 0x16, GMF_CFG5 = 0x17;
	constexpr uint32_t CFG1_SOFT_RESET = 0x80000000, CFG1_ENABLE = 0x25, CFG1_PAUSE_SHIFT = 4;
	constexpr uint32_t CFG2_BASE = 0x7004, CFG2_GIG = 0x200, CFG2_MII = 0x100, CFG2_FULL = 1;
	constexpr uint32_t CFG5_GIG = 1u << 19, CFG5_HALF_A = 1u << 22, CFG5_HALF_B = 1u << 18;
	constexpr uint32_t CFG5_CLEAR = (1u << 12) | CFG5_HALF_B | CFG5_GIG | CFG5_HALF_A;

	falcon_gmac_write(priv, GM_CFG1, CFG1_SOFT_RESET);
	udelay(1000);
	falcon_gmac_write(priv, GM_CFG1, 0);
	udelay(1000);
	falcon_gmac_set(priv, GM_MII_MGMT, 4);

	priv->phy_op->init(priv); // its result shows in the link flag
	if (!priv->link)
		return FALCON_EAGAIN;

	bool full = priv->link_word & FALCON_LINK_FD;
	bool gig = priv->link_word & FALCON_LINK_1000;
	// At half duplex the bit is set regardless of the pause flag; at full duplex it follows
	// FALCON_LINK_PAUSE. With it set, GM_CFG1 becomes 0x25 | 0x10 = 0x35.
	uint32_t pause = full ? (priv->link_word & FALCON_LINK_PAUSE ? 1 : 0) : 1;
	falcon_gmac_set(priv, GM_CFG1, CFG1_ENABLE | pause << CFG1_PAUSE_SHIFT);
	// Gigabit full duplex gives 0x7205; without the gigabit flag, half duplex gives 0x7104.
	falcon_gmac_set(priv, GM_CFG2, CFG2_BASE | (gig ? CFG2_GIG : CFG2_MII) | (full ? CFG2_FULL : 0));
	falcon_gmac_set(priv, GM_IPG, 0x5f0);
	falcon_gmac_set(priv, GMF_CFG0, 0x1f00);
	falcon_gmac_set(priv, GMF_CFG1, 0x12ffff);
	falcon_gmac_set(priv, GMF_CFG2, 0x3f000a);
	falcon_gmac_set(priv, GMF_CFG3, 0x1c0008);
	falcon_gmac_set(priv, GMF_CFG4, 0x1000);

	// Only the bits in CFG5_CLEAR are rebuilt; the others keep the value read. Clearing first
	// matters when the link changes, since a half-duplex or gigabit bit from an earlier init would
	// otherwise stay. Bit 12 is cleared and not set again.
	uint32_t cfg5 = falcon_read_dword0(priv, FALCON_GM_REG + FALCON_REG_STRIDE * GMF_CFG5) & ~CFG5_CLEAR;
	cfg5 |= (gig ? CFG5_GIG : 0) | (full ? 0 : CFG5_HALF_A | CFG5_HALF_B);
	falcon_gmac_set(priv, GMF_CFG5, cfg5);

	// The address is split 4 + 2 from the end: for 02:11:22:33:44:55, GM_ADR1 gets 0x55443322 and
	// GM_ADR2 gets 0x11020000. The 10G MAC splits it from the front instead.
	falcon_gmac_set(priv, GM_ADR1, falcon_mac_low(priv->mac + 2));
	falcon_gmac_set(priv, GM_ADR2, uint32_t(priv->mac[1]) << 24 | uint32_t(priv->mac[0]) << 16);
	falcon_mac_ctrl(priv);
	return 0;
}

// One pass of the 10G link check: every MMD up, the XGXS lanes aligned.
static bool falcon_xmac_link_ok(falcon_private* priv) {
	// Has side effects on latched status as well as a result, so each call judges the link afresh.
	constexpr unsigned MMD_STAT1 = 1, PHYXS = 4, PHYXS_LANE_STATUS = 0x18;
	constexpr uint16_t STAT1_LINK = 1u << 2, LANE_ALIGNED = 1u << 12;
	constexpr unsigned XX_CORE_STAT = 0x16;
	constexpr uint32_t XX_SYNC_ALIGN = 0xf0000 | (1u << 20), XX_CLEAR_STATUS = 0xf0ff;
	bool link = true;
	for (unsigned mmd = 0; mmd < 32; mmd++) {
		if (!(priv->phy_op->mmds & (1u << mmd)))
			continue;
		// The first read discards a link loss remembered from earlier; the second gives the
		// present state.
		falcon_mdio_read(priv, mmd, MMD_STAT1); // the status bit latches low
		int v = falcon_mdio_read(priv, mmd, MMD_STAT1);
		// A negative value is a failed MDIO read and counts as link down. The loop still visits
		// the remaining MMDs, so their latches are read too.
		link = link && v >= 0 && (v & STAT1_LINK);
	}
	// Stays 0 when an MMD is down or the board is an FPGA, and the write below then carries just
	// the clearing bits.
	uint32_t core = 0;
	if (link && priv->is_asic) {
		core = falcon_xmac_read(priv, XX_CORE_STAT);
		// All five bits of 0x1f0000 must be set; testing for non-zero would accept a single one of
		// them.
		link = (core & XX_SYNC_ALIGN) == XX_SYNC_ALIGN;
	}
	// Writing the status bits back clears what they latched.
	falcon_xmac_write(priv, XX_CORE_STAT, core | XX_CLEAR_STATUS);
	if (link && (priv->phy_op->mmds & (1u << PHYXS))) {
		int v = falcon_mdio_read(priv, PHYXS, PHYXS_LANE_STATUS);
		link = v >= 0 && (v & LANE_ALIGNED);
	}
	return link;
}

// Brings up the PHY first, then resets the XGXS block and the MAC core, programs the MAC and waits
// for the link. A return of 0 means priv->link is 1; an error from the PHY is passed on unchanged.
static int falcon_xmac_init(falcon_private* priv) {
	constexpr unsigned XM_ADR_LO = 0, XM_ADR_HI = 1, XM_GLB_CFG = 2, XM_TX_CFG = 3, XM_RX_CFG = 4;
	constexpr unsigned XM_MGT_INT = 5, XM_FC = 7, XM_TX_PARAM = 0xd, XM_RX_PARAM = 0xe, XM_FAULT = 0xf;
	constexpr uint32_t GLB_CORE_RESET = 1u << 0, FAULT_BITS = 3;
	if (priv->revision > 1)
		falcon_xmac_read(priv, XM_MGT_INT);
	int rc = priv->phy_op->init(priv);
	if (rc != 0)
		return rc;
	falcon_xgxs_reset(priv);
	mdelay(100);

	falcon_xmac_write(priv, XM_GLB_CFG, GLB_CORE_RESET);
	unsigned i = 0;
	// Waits up to about 10 ms. The break leaves i below 1000, so i == 1000 means the reset bit
	// never cleared.
	for (; i < 1000; i++) {
		udelay(10);
		if (!(falcon_xmac_read(priv, XM_GLB_CFG) & GLB_CORE_RESET))
			break;
	}
	if (i == 1000)
		return FALCON_ETIMEDOUT;
	// The settings wait until the core reset is over.
	falcon_xmac_write(priv, XM_GLB_CFG, 0xc40);
	falcon_xmac_write(priv, XM_TX_CFG, 0x30526);
	falcon_xmac_write(priv, XM_RX_CFG, 0x2000802);
	falcon_xmac_write(priv, XM_RX_PARAM, 0x5f0);
	falcon_xmac_write(priv, XM_TX_PARAM, 0x85f00000);
	falcon_xmac_write(priv, XM_FC, 0xfffe0000);
	// The low register takes the first four address bytes, the high one the last two:
	// 02:11:22:33:44:55 gives 0x33221102 and 0x5544.
	falcon_xmac_write(priv, XM_ADR_LO, falcon_mac_low(priv->mac));
	falcon_xmac_write(priv, XM_ADR_HI, uint32_t(priv->mac[4]) | uint32_t(priv->mac[5]) << 8);
	falcon_mac_ctrl(priv);

	// Fifty passes of at least 100 ms allow a little over 5 seconds, with a dot printed every
	// fifth pass.
	for (unsigned pass = 0; pass < 50; pass++) {
		mdelay(100);
		if (pass % 5 == 0)
			printf(".");
		if (!falcon_xmac_link_ok(priv)) {
			// A failed pass resets the XGXS block again, and the next pass gives it 100 ms before
			// checking.
			falcon_xgxs_reset(priv);
			priv->link = 0;
			continue;
		}
		if (priv->revision <= 1) {
			priv->link = 1;
			return 0;
		}
		// The first value is dropped so that the second read shows only faults still present.
		falcon_xmac_read(priv, XM_FAULT); // latched faults
		priv->link = (falcon_xmac_read(priv, XM_FAULT) & FAULT_BITS) == 0;
		if (priv->link) {
			// Both values are discarded; the reads are made for their effect on the registers.
			falcon_xmac_read(priv, XM_FAULT);
			falcon_xmac_read(priv, XM_MGT_INT);
			return 0;
		}
	}
	return FALCON_ETIMEDOUT;
}

static const falcon_mac_operations falcon_xmac_operations = {.init = falcon_xmac_init};
static const falcon_mac_operations falcon_gmac_operations = {.init = falcon_gmac_init};

// ---- queues ----------------------------------------------------------------------------------

static uint32_t* falcon_alloc_ring(falcon_private* priv, falcon_ring* q) {
	// Alignment equals size because the buffer table entry holds only a page number: any offset
	// within the page would be lost. On failure q->ring stays null, which falcon_free_ring
	// accepts.
	void* block = alloc_memblock(FALCON_RING_BYTES, FALCON_RING_BYTES, 0);
	if (!block)
		return nullptr;
	q->ring = static_cast<uint32_t*>(block);
	// Ids follow the order of allocation, so falcon_open gets 0 for events, 1 for transmit and 2
	// for receive.
	q->id = priv->buffer_index++;
	// A block at bus address 0x12345000 is page 0x12345, and its entry is 0x12345 << 14 =
	// 0x48d14000.
	uint64_t entry = (virt_to_bus(block) >> FALCON_PAGE_SHIFT) << FALCON_BUF_SHIFT;
	uint32_t off = falcon_tables_of(priv).buffer_table + 8 * q->id;
	priv->regs.write32(off, uint32_t(entry));
	priv->regs.write32(off + 4, uint32_t(entry >> 32));
	wmb();
	return q->ring;
}

// Resetting the whole struct makes a second call, or one on a ring that was never allocated, do
// nothing.
static void falcon_free_ring(falcon_ring* q) {
	if (q->ring)
		free_memblock(q->ring, FALCON_RING_BYTES);
	*q = {};
}

// Tops the ring up to FALCON_RX_FILL posted buffers. write and read are running counts, reduced
// only when used as an index, so their difference is the number posted. Running out of memory is
// an error only if no buffer at all is posted.
static int falcon_rx_refill(falcon_private* priv) {
	bool added = false;
	while (priv->rx.write - priv->rx.read < FALCON_RX_FILL) {
		io_buffer* iob = alloc_iob(FALCON_RX_BUF_LEN);
		if (!iob)
			break;
		// The buffer array and the descriptor ring wrap at their own sizes. FALCON_RX_FILL must
		// not exceed FALCON_RX_SLOTS, or a posted buffer's pointer would be overwritten.
		priv->rx.iob[priv->rx.write % FALCON_RX_SLOTS] = iob;
		uint32_t* desc = &priv->rx.q.ring[2 * (priv->rx.write % FALCON_RING_ENTRIES)];
		uint64_t bus = virt_to_bus(iob->data);
		desc[0] = uint32_t(bus);
		// The high address half shares this dword with the size, so bus addresses must stay below
		// 2^48.
		desc[1] = uint32_t(bus >> 32) | FALCON_RX_DESC_SIZE;
		priv->rx.write++;
		added = true;
	}
	if (added) {
		// The descriptors must be in memory before the controller is told of them. The value
		// written is the next free index, not the last one filled.
		wmb();
		priv->regs.write32(FALCON_RX_DESC_UPD, priv->rx.write % FALCON_RING_ENTRIES);
	}
	return priv->rx.write == priv->rx.read ? FALCON_ENOMEM : 0;
}

// Releases all buffers and rings, including a partly built set. The controller must no longer be
// using the queues, since their memory goes away here.
static void falcon_fini_queues(falcon_private* priv) {
	for (auto& iob : priv->rx.iob) {
		free_iob(iob);
		iob = nullptr;
	}
	// Nothing left on the ring was sent: the stack hears so.
	for (auto& iob : priv->tx.iob) {
		if (iob)
			netdev_tx_complete_err(priv->netdev, iob, FALCON_ECANCELED);
		iob = nullptr;
	}
	falcon_free_ring(&priv->ev.q);
	falcon_free_ring(&priv->tx.q);
	falcon_free_ring(&priv->rx.q);
	priv->rx.write = priv->rx.read = 0;
	priv->tx.write = priv->tx.read = 0;
	priv->ev.read = 0;
	// The next open then reuses the same buffer table entries from 0.
	priv->buffer_index = 0;
}

// Writes the whole register, so a call without force also drops an earlier force bit.
static void falcon_irq_enable(falcon_private* priv, bool enable, bool force) {
	falcon_write_dword0(priv, FALCON_INT_EN,
			    (enable ? FALCON_INT_EN_ENABLE : 0) | (force ? FALCON_INT_EN_FORCE : 0));
}

// ---- open and close --------------------------------------------------------------------------

static int falcon_open(net_device* netdev) {
	// Works from reset through board, memory setup, rings and queue registers to the MAC. Each
	// failure undoes only the stages already reached, through the labels at the end.
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	const falcon_tables& t = falcon_tables_of(priv);
	int rc = falcon_global_reset(priv);
	if (rc != 0)
		return rc;
	rc = priv->board_op->init(priv);
	if (rc != 0) {
		// The board's init did not succeed, so its fini is not called; only the controller is
		// reset.
		falcon_global_reset(priv);
		return rc;
	}

	falcon_modify(priv, FALCON_NIC_STAT, 0, 0, FALCON_NIC_STAT_OPEN);
	falcon_write_oword(priv, FALCON_GPIO_CTL, FALCON_GPIO_OPEN);
	falcon_write_dword0(priv, FALCON_SRM_UPD, FALCON_SRM_UPD_INIT);
	{
		// Polls for up to 20 * 20 = 400 ms for the controller to clear the INIT bit.
		unsigned i = 0;
		for (; i < FALCON_SRM_UPD_TRIES; i++) {
			mdelay(FALCON_SRM_UPD_MS);
			if (!(falcon_read_dword0(priv, FALCON_SRM_UPD) & FALCON_SRM_UPD_INIT))
				break;
		}
		if (i == FALCON_SRM_UPD_TRIES) {
			rc = FALCON_ETIMEDOUT;
			goto err_board;
		}
	}

	falcon_modify(priv, FALCON_MEM_STAT, 2, FALCON_MEM_STAT_CLEAR, 0);
	falcon_write_dword0(priv, FALCON_SRM_RX_DC_CFG, FALCON_SRM_RX_DC_OPEN);
	falcon_write_dword0(priv, FALCON_TX_DC_CFG, FALCON_TX_DC_CFG_OPEN);
	falcon_write_dword0(priv, FALCON_DP_CTRL, FALCON_DP_CTRL_OPEN);
	falcon_write_dword0(priv, FALCON_RX_DC_CFG, FALCON_RX_DC_CFG_OPEN);
	falcon_write_oword(priv, FALCON_RX_FILTER_CTL, FALCON_RX_FILTER_OPEN);
	udelay(1000);
	falcon_modify(priv, FALCON_RX_SELF_RST, 0, 0, FALCON_RX_SELF_RST_OPEN);
	falcon_modify(priv, FALCON_TX_CFG2, 0, 0, FALCON_TX_CFG2_OPEN);

	if (priv->revision == FALCON_REV_B0) {
		falcon_oword v;
		falcon_read_oword(priv, FALCON_RX_CFG, &v);
		v.dw[0] = (v.dw[0] & FALCON_RX_CFG_B0_KEEP) | FALCON_RX_CFG_B0;
		v.dw[1] |= FALCON_RX_CFG_B0_DW1;
		falcon_write_oword(priv, FALCON_RX_CFG, v);
	} else {
		uint32_t set = FALCON_RX_CFG_A1 + (priv->ten_g ? 0 : FALCON_RX_CFG_A1_1G);
		// The inverted mask clears the low 20 bits. A 1G board then gets 0xc0000 + 0x91 = 0xc0091,
		// a 10G board 0xc0000.
		falcon_modify(priv, FALCON_RX_CFG, 0, ~FALCON_RX_CFG_A1_KEEP, set);
	}
	priv->regs.write32(FALCON_SRM_CFG, 0);

	if (!falcon_alloc_ring(priv, &priv->ev.q) || !falcon_alloc_ring(priv, &priv->tx.q) ||
	    !falcon_alloc_ring(priv, &priv->rx.q)) {
		// Frees whichever rings were obtained, then skips err_queues, which would do the same
		// again.
		falcon_fini_queues(priv);
		rc = FALCON_ENOMEM;
		goto err_board;
	}
	// Must precede enabling the event queue. A zeroed slot would not look empty: its code is 0,
	// which is FALCON_EV_RX, and falcon_poll would take it for a received frame.
	memset(priv->ev.q.ring, 0xff, FALCON_RING_BYTES);
	wmb();

	priv->tx.write = priv->tx.read = 0;
	priv->rx.write = priv->rx.read = 0;
	priv->ev.read = 0;
	// The queues are enabled only now, when their buffer table entries are written and the event
	// ring is marked empty.
	falcon_write_dword0(priv, t.evq_ptr, priv->ev.q.id | FALCON_EVQ_ENABLE);
	falcon_write_oword(priv, t.tx_desc_ptr, {{0, priv->tx.q.id << FALCON_QID_SHIFT, FALCON_TXQ_ENABLE, 0}});
	falcon_write_oword(priv, t.rx_desc_ptr,
			   {{priv->revision == FALCON_REV_B0 ? FALCON_RXQ_ENABLE_B0 : FALCON_RXQ_ENABLE_A1,
			     priv->rx.q.id << FALCON_QID_SHIFT, 0, 0}});
	{
		// The braces end the scope of bus before the labels, because a goto may not jump past an
		// initialised variable that is still in scope.
		uint64_t bus = virt_to_bus(priv->int_block);
		falcon_write_oword(priv, FALCON_INT_ADR, {{uint32_t(bus), uint32_t(bus >> 32), 0, 0}});
	}
	priv->regs.write32(t.evq_rptr, 0);

	// Comes after the receive queue is enabled, because it notifies the controller of the new
	// buffers.
	rc = falcon_rx_refill(priv);
	if (rc != 0)
		goto err_queues;
	// An init error ends the open at once. Another try follows only when init succeeded but the
	// link is down after the 2 second settling time.
	for (unsigned i = 0; i < FALCON_MAC_TRIES; i++) {
		rc = priv->mac_op->init(priv);
		if (rc != 0)
			goto err_queues;
		mdelay(FALCON_MAC_SETTLE_MS);
		if (priv->link) {
			netdev_link_up(netdev);
			return 0;
		}
	}
	rc = FALCON_ETIMEDOUT;

// Falls through, so a failure after the rings exist also undoes the board setup and resets the
// controller.
err_queues:
	falcon_fini_queues(priv);
err_board:
	priv->board_op->fini(priv);
	falcon_global_reset(priv);
	return rc;
}

static void falcon_close(net_device* netdev) {
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	const falcon_tables& t = falcon_tables_of(priv);
	// The order matters: interrupts off, queues flushed, 100 ms for the flush, queue registers
	// cleared, and only then the memory freed. Freeing sooner could leave the controller using
	// rings and buffers that are gone.
	falcon_irq_enable(priv, false, false);
	falcon_write_dword0(priv, t.tx_desc_ptr, FALCON_TXQ_FLUSH);
	falcon_write_dword0(priv, t.rx_desc_ptr, FALCON_RXQ_FLUSH);
	mdelay(FALCON_FLUSH_MS);
	falcon_write_oword(priv, t.tx_desc_ptr, {});
	falcon_write_oword(priv, t.rx_desc_ptr, {});
	falcon_write_oword(priv, t.evq_ptr, {});
	falcon_fini_queues(priv);
	priv->board_op->fini(priv);
	falcon_global_reset(priv);
}

// ---- transmit and poll -----------------------------------------------------------------------

static int falcon_transmit(net_device* netdev, io_buffer* iob) {
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	// A full ring is refused before anything is stored, so the driver keeps no reference to iob.
	// Once accepted, the buffer stays in tx.iob until falcon_poll_tx or falcon_fini_queues
	// completes it.
	if (priv->tx.write - priv->tx.read >= FALCON_TX_FILL)
		return FALCON_ENOBUFS;
	unsigned index = priv->tx.write % FALCON_RING_ENTRIES;
	priv->tx.iob[index] = iob;
	uint64_t bus = virt_to_bus(iob->data);
	uint32_t* desc = &priv->tx.q.ring[2 * index];
	desc[0] = uint32_t(bus);
	// The length sits above the high address bits: 60 bytes contribute 0x3c0000.
	desc[1] = uint32_t(iob_len(iob)) << 16 | uint32_t(bus >> 32);
	priv->tx.write++;
	// The descriptor must be visible before the new write index reaches the controller.
	wmb();
	priv->regs.write32(FALCON_TX_DESC_UPD, priv->tx.write % FALCON_RING_ENTRIES);
	return 0;
}

static void falcon_poll_rx(falcon_private* priv, uint32_t dw0, uint32_t dw1) {
	net_device* netdev = priv->netdev;
	// An event for a slot nothing was posted to carries no buffer.
	if (priv->rx.read == priv->rx.write) {
		netdev_rx_err(netdev, nullptr, FALCON_EINVAL_RX_EMPTY);
		return;
	}
	// The slot comes from the driver's own count, not from the event, so receive events are
	// matched to buffers strictly in posting order.
	unsigned slot = priv->rx.read % FALCON_RX_SLOTS;
	io_buffer* iob = priv->rx.iob[slot];
	// Cleared so that falcon_fini_queues does not free a buffer already handed on.
	priv->rx.iob[slot] = nullptr;
	priv->rx.read++;
	// A frame without the OK bit still uses up its buffer, but is dropped without a report to the
	// stack.
	if (!(dw1 & FALCON_EV_RX_OK)) {
		free_iob(iob);
		return;
	}
	size_t len = (dw0 >> FALCON_EV_RX_LEN_SHIFT) & FALCON_EV_RX_LEN_MASK;
	// The length comes from the event, and its 14-bit field can exceed the buffer, so it is
	// bounded before iob_put extends the data. A dw0 of 0x05ea0000 means 1514 bytes.
	if (len < ETH_HLEN || len > FALCON_RX_BUF_LEN) {
		netdev_rx_err(netdev, iob, FALCON_EINVAL_RX_LEN);
		return;
	}
	iob_put(iob, len);
	netdev_rx(netdev, iob);
}

// Completes up to and including descriptor `last`; an index beyond what is in flight
// would complete slots never sent, so it completes nothing.
static void falcon_poll_tx(falcon_private* priv, uint32_t last) {
	// With read at 3 and write at 6, a last of 4 gives end 5 and count 2, completing slots 3 and
	// 4. A last of 7 gives count 5, more than the 3 in flight, and is refused. A last of 2 gives
	// count 0.
	uint32_t end = (last + 1) % FALCON_RING_ENTRIES;
	uint32_t count = (end - priv->tx.read) % FALCON_RING_ENTRIES;
	if (count > priv->tx.write - priv->tx.read) {
		netdev_record_stat(&priv->netdev->tx_stats, FALCON_EINVAL_TX_INDEX);
		return;
	}
	while (count--) {
		unsigned index = priv->tx.read % FALCON_RING_ENTRIES;
		if (priv->tx.iob[index])
			netdev_tx_complete_err(priv->netdev, priv->tx.iob[index], 0);
		priv->tx.iob[index] = nullptr;
		priv->tx.read++;
	}
}

static void falcon_poll(net_device* netdev) {
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	const falcon_tables& t = falcon_tables_of(priv);
	for (;;) {
		// Unlike the rx and tx counters, ev.read is kept wrapped, so it indexes the ring directly.
		// Each event takes two dwords.
		uint32_t* ev = &priv->ev.q.ring[2 * priv->ev.read];
		uint32_t dw0 = ev[0], dw1 = ev[1];
		// The controller writes an event's two halves separately: either still all
		// ones means it is not yet whole.
		if (dw0 == FALCON_EV_EMPTY || dw1 == FALCON_EV_EMPTY)
			break;
		// Keeps later reads, such as those of the received data, from being done ahead of the
		// event that announces them.
		rmb();
		// The code is the top four bits of dw1. Events with other codes are consumed without
		// action.
		uint32_t code = dw1 >> FALCON_EV_CODE_SHIFT;
		if (code == FALCON_EV_RX)
			falcon_poll_rx(priv, dw0, dw1);
		else if (code == FALCON_EV_TX)
			falcon_poll_tx(priv, dw0 & FALCON_EV_TX_INDEX_MASK);
		// Without this the old event would still look valid when the ring wraps round, and would
		// be handled twice.
		ev[0] = ev[1] = FALCON_EV_EMPTY;
		priv->ev.read = (priv->ev.read + 1) % FALCON_RING_ENTRIES;
	}
	// Replaces everything the loop consumed with one notification. If memory is short, the next
	// poll tries again.
	falcon_rx_refill(priv);

	// B0 is acknowledged by a read, A1 by a write followed by a read that the barrier keeps behind
	// it.
	if (priv->revision == FALCON_REV_B0) {
		priv->regs.read32(FALCON_INT_ISR0_B0);
	} else {
		priv->regs.write32(FALCON_INT_ACK_A1, 0);
		mb();
		priv->regs.read32(FALCON_WORK_AROUND_A1);
	}
	// Tells the controller how far events have been consumed, after their slots were marked empty.
	priv->regs.write32(t.evq_rptr, priv->ev.read);
}

static void falcon_irq(net_device* netdev, int enable) {
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	switch (enable) {
	case 0:
		falcon_irq_enable(priv, false, false);
		break;
	case 1:
		falcon_irq_enable(priv, true, false);
		// Enabling also writes the current read position again, as falcon_poll does when it
		// finishes.
		priv->regs.write32(falcon_tables_of(priv).evq_rptr, priv->ev.read);
		break;
	case 2:
		falcon_irq_enable(priv, true, true);
		break;
	default:
		break;
	}
}

static const net_device_operations falcon_operations = {
	.open = falcon_open,
	.close = falcon_close,
	.transmit = falcon_transmit,
	.poll = falcon_poll,
	.irq = falcon_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int falcon_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(falcon_private));
	if (!netdev)
		return FALCON_ENOMEM;
	netdev->op = &falcon_operations;
	netdev->dev = &pci->dev;
	pci_set_drvdata(pci, netdev);
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	// Leaves pointers null, counters at 0 and nvo_registered false, which the error paths and
	// falcon_remove rely on.
	memset(priv, 0, sizeof(*priv));
	priv->netdev = netdev;

	// Preset for the window check below, which jumps out without setting a code of its own.
	int rc = FALCON_ENODEV;
	priv->regs = pci_bar_window(pci, FALCON_BAR);
	if (!priv->regs.is_mmio())
		goto err;
	adjust_pci_device(pci);
	{
		uint8_t revision = 0;
		pci_read_config_byte(pci, FALCON_PCI_REVISION, &revision);
		priv->revision = revision;
		falcon_oword build;
		falcon_read_oword(priv, FALCON_ALTERA_BUILD, &build);
		// A build word of zero identifies an ASIC; anything else is an FPGA board.
		priv->is_asic = build.dw[0] == 0;
		// Only an A1 FPGA board takes its speed from the build word: 0x00140000 has 0x14 in byte 2
		// and counts as 10G. The others report it in FALCON_NIC_STAT.
		if (priv->revision == FALCON_REV_B0 || priv->is_asic)
			priv->ten_g = (falcon_read_dword0(priv, FALCON_NIC_STAT) & FALCON_NIC_STAT_TEN_G) != 0;
		else
			priv->ten_g = ((build.dw[0] >> 16) & 0xff) == FALCON_ALTERA_BUILD_10G;
	}

	// Needs revision, is_asic and ten_g settled first. priv->mac is still zero at this point and
	// is copied to the net device afterwards.
	rc = falcon_probe_board(priv);
	if (rc != 0)
		goto err;
	priv->mac_op = priv->ten_g ? &falcon_xmac_operations : &falcon_gmac_operations;
	memcpy(netdev->hw_addr, priv->mac, ETH_ALEN);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	netdev_link_up(netdev);
	if (priv->nvo_ready) {
		rc = register_nvo(&priv->nvo, netdev_settings(netdev));
		if (rc != 0)
			goto err_unregister;
		// Recorded only on success, so falcon_remove unregisters just what was registered.
		priv->nvo_registered = true;
	}
	return 0;

// Reached only when the device is registered but its non-volatile options are not; it then falls
// into the common release.
err_unregister:
	unregister_netdev(netdev);
err:
	priv->regs = {};
	netdev_release(netdev, pci, pci_set_drvdata);
	return rc;
}

static void falcon_remove(pci_device* pci) {
	net_device* netdev = pci_priv<net_device>(pci);
	falcon_private* priv = netdev_priv<falcon_private>(netdev);
	if (priv->nvo_registered)
		unregister_nvo(&priv->nvo);
	// The device is unregistered before the reset, while the register window is still available.
	unregister_netdev(netdev);
	if (priv->regs)
		falcon_global_reset(priv);
	priv->regs = {};
	netdev_release(netdev, pci, pci_set_drvdata);
}

// Both ids share one probe. The register layout is chosen from the PCI revision, not from the
// entry that matched.
static const pci_device_id falcon_nics[] = {
	{.name = "falcon", .vendor = 0x1924, .device = 0x0703, .driver_data = 0},
	{.name = "falconb0", .vendor = 0x1924, .device = 0x0710, .driver_data = 0},
};

PCI_DRIVER(PCI_ORDER_FALCON)
falcon_driver = {
	.ids = falcon_nics,
	.id_count = TARN_ARRAY_SIZE(falcon_nics),
	.probe = falcon_probe,
	.remove = falcon_remove,
};

} // namespace tarn
