// SiS 190/191 driver, polled: eight descriptors each way, the PHY chosen from a scan,
// the link programmed from a table.
#include "drivers/net/sis190.h"
#include "core/iobuf.h"
#include "core/list.h"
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

// Waits: a PHY access 100 polls 1 ms apart, an EEPROM word 200, the PHY reset at the
// link check 100; the close loop gives the interrupt mask 100 tries to read back 0.
constexpr unsigned SIS190_MDIO_POLLS = 100;
constexpr unsigned SIS190_EEPROM_POLLS = 200;
constexpr unsigned SIS190_PHY_RESET_POLLS = 100;
constexpr unsigned SIS190_CLOSE_TRIES = 100;
// Time allowed for the bridge's configuration write to take effect before its index and data ports
// are used.
constexpr unsigned SIS190_BRIDGE_DELAY_US = 50;
constexpr unsigned SIS190_PHY_DELAY_US = 200;
// The same length goes to the allocation, the clearing and the freeing of both rings, so it has to
// match what alloc_memblock was given.
constexpr size_t SIS190_RING_LEN = SIS190_NUM_DESC * sizeof(sis190_descriptor);
// The chip counts the frame check sequence in a received length; the receive path takes these four
// bytes off before the frame goes up.
constexpr size_t SIS190_CRC_LEN = 4;

// EEPROM words.
constexpr unsigned SIS190_EEPROM_SIGNATURE = 0;
constexpr unsigned SIS190_EEPROM_INFO = 2;
constexpr uint16_t SIS190_EEPROM_INFO_RGMII = 0x80;
constexpr unsigned SIS190_EEPROM_MAC = 3;

// PHY registers and bits the driver uses beyond the common ones.
constexpr unsigned SIS190_MII_EXPANSION = 6;
constexpr unsigned SIS190_MII_CTRL1000 = 9;
constexpr unsigned SIS190_MII_STAT1000 = 10;
constexpr unsigned SIS190_MII_0X14 = 0x14, SIS190_MII_0X18 = 0x18, SIS190_MII_0X1B = 0x1b;
constexpr unsigned SIS190_MII_0X1C = 0x1c, SIS190_MII_0X1F = 0x1f;
// Holds two bits of the standard control register: 0x0400, isolate, and 0x1000, autonegotiation
// enable. Choosing a PHY later clears just the isolate bit on the winner.
constexpr uint16_t SIS190_BMCR_ISOLATE_PDOWN = 0x1400;
constexpr uint16_t SIS190_BMSR_LINK = 0x0004;
constexpr uint16_t SIS190_BMSR_ANEG_DONE = 0x0020;
constexpr uint16_t SIS190_BMSR_100_HALF_FULL = 0x6000;

enum sis190_phy_type : uint8_t { SIS190_PHY_UNKNOWN = 0, SIS190_PHY_HOME = 1, SIS190_PHY_LAN = 2, SIS190_PHY_MIX = 3 };

// One known PHY model. The low four bits of id2 are 0 in the table because the lookup masks them
// off the value read; a row with a nonzero low digit could not match. The null name ends the
// table.
struct sis190_phy_row {
	const char* name;
	uint16_t id1, id2;
	sis190_phy_type type;
	uint32_t features;
};
// The names are labels only.
static const sis190_phy_row sis190_phy_table[] = {
	{"Atheros PHY", 0x004d, 0xd010, SIS190_PHY_LAN, 0},
	{"Atheros PHY AR8012", 0x004d, 0xd020, SIS190_PHY_LAN, 0},
	{"Broadcom PHY BCM5461", 0x0020, 0x60c0, SIS190_PHY_LAN, SIS190_F_PHY_BCM5461},
	{"Broadcom PHY AC131", 0x0143, 0xbc70, SIS190_PHY_LAN, 0},
	{"Agere PHY ET1101B", 0x0282, 0xf010, SIS190_PHY_LAN, 0},
	{"Marvell PHY 88E1111", 0x0141, 0x0cc0, SIS190_PHY_LAN, SIS190_F_HK_LED},
	{"Realtek PHY RTL8201", 0x0000, 0x8200, SIS190_PHY_LAN, 0},
	{nullptr, 0, 0, SIS190_PHY_UNKNOWN, 0},
};

// The order of rows matters: the search takes the first row whose mask is fully present in the
// common abilities, so faster modes must stand before slower ones and the zero mask must stay
// last.
struct sis190_link_row {
	uint32_t mask;
	uint32_t control; // station-control bits
	const char* label;
};
// The first two rows are chosen from the 1000BASE-T registers, the rest by a search.
static const sis190_link_row sis190_link_table[] = {
	{0x0800, 0x07001c00, "1000 Mbps Full Duplex"},
	{0x0400, 0x07000c00, "1000 Mbps Half Duplex"},
	{0x0100, 0x04001800, "100 Mbps Full Duplex"},
	{0x0080, 0x04000800, "100 Mbps Half Duplex"},
	{0x0040, 0x04001400, "10 Mbps Full Duplex"},
	{0x0020, 0x04000400, "10 Mbps Half Duplex"},
	{0, 0x04000400, "unknown"},
};
constexpr unsigned SIS190_LINK_SEARCH_FROM = 2;
constexpr uint16_t SIS190_LPA_1000 = 0x8000;   // the partner's page has more to say
constexpr uint16_t SIS190_EXP_LPANEG = 0x0001; // the partner negotiates
constexpr uint16_t SIS190_GIGA_FULL = 0x0200, SIS190_GIGA_HALF = 0x0100;

// One PHY that answered the scan. The status is the value read at scan time; the choice of a PHY
// reads the register again, because link may have changed since.
struct sis190_phy {
	list_head list;
	uint32_t phy_id;
	uint16_t id[2];
	uint16_t status;
	uint8_t type;
};

// State of one controller. Counters beginning with cur are where the driver works next, those
// beginning with dirty trail behind: for transmit, at the oldest frame not yet completed; for
// receive, at the first slot not yet refilled.
struct sis190_nic {
	io_window regs;
	pci_device* pdev;
	net_device* netdev;
	uint32_t cur_rx, cur_tx, dirty_rx, dirty_tx; // free-running; slot = counter % 8
	uint32_t rx_dma, tx_dma;
	sis190_descriptor* rx_ring;
	sis190_descriptor* tx_ring;
	// A non-null entry means that the slot has a buffer of the driver's own. The refill skips such
	// slots, and the receive poll stops at a null one, since an emptied descriptor also has its
	// OWN bit clear.
	io_buffer* rx_iob[SIS190_NUM_DESC];
	io_buffer* tx_iob[SIS190_NUM_DESC];
	uint32_t phy_id;
	list_head phys;
	// Gathered from two sources: the address read sets the RGMII bit, and the scan adds the bits
	// of the matching table rows. PHY setup and the link check only read it.
	uint32_t features;
};

static sis190_nic* sis190_of(net_device* netdev) { return static_cast<sis190_nic*>(netdev->priv); }
// Eight divides 2^32, so the slots stay in sequence when a counter wraps: 0xffffffff gives slot 7
// and the following 0 gives slot 0.
static unsigned sis190_slot(uint32_t counter) { return counter % SIS190_NUM_DESC; }
// Marks the last descriptor, where the chip turns back to the first. Each write of a control word
// must include it, because the whole word is replaced.
static uint32_t sis190_ring_end(unsigned slot) { return slot == SIS190_NUM_DESC - 1 ? SIS190_RING_END : 0; }

// ---- PHY management --------------------------------------------------------------------------

static void sis190_mdio_cmd(sis190_nic* sis, uint32_t cmd) {
	sis->regs.write32(SIS190_GMIICTL, cmd);
	mdelay(1);
	for (unsigned i = 0; i < SIS190_MDIO_POLLS; i++) {
		if (!(sis->regs.read32(SIS190_GMIICTL) & SIS190_GMII_REQ))
			break;
		mdelay(1);
	}
}

static void sis190_mdio_write(sis190_nic* sis, uint32_t phy, unsigned reg, uint16_t value) {
	sis190_mdio_cmd(sis, (phy << SIS190_GMII_PHY_SHIFT) | (reg << SIS190_GMII_REG_SHIFT) |
				     (uint32_t(value) << SIS190_GMII_DATA_SHIFT) | SIS190_GMII_WRITE | SIS190_GMII_REQ);
}

// Register 1 latches its link bit low: it is always read twice.
static uint16_t sis190_mdio_read(sis190_nic* sis, uint32_t phy, unsigned reg) {
	// The first read of the status register returns a latched link loss, even one long past; the
	// second returns the present state. Only the last value is kept.
	unsigned reads = reg == MII_BMSR ? 2 : 1;
	uint16_t value = 0;
	for (unsigned i = 0; i < reads; i++) {
		sis190_mdio_cmd(sis, (phy << SIS190_GMII_PHY_SHIFT) | (reg << SIS190_GMII_REG_SHIFT) | SIS190_GMII_REQ);
		// The data sits in the upper half of the same register that took the command, so it must
		// be fetched before another command is issued.
		value = static_cast<uint16_t>(sis->regs.read32(SIS190_GMIICTL) >> SIS190_GMII_DATA_SHIFT);
	}
	return value;
}

// This and the read below go to the PHY in sis->phy_id, so they are meaningful only once a PHY has
// been chosen. Code that visits several PHYs passes the address itself.
static void sis190_phy_write(sis190_nic* sis, unsigned reg, uint16_t value) {
	sis190_mdio_write(sis, sis->phy_id, reg, value);
}
static uint16_t sis190_phy_read(sis190_nic* sis, unsigned reg) { return sis190_mdio_read(sis, sis->phy_id, reg); }

static void sis190_free_phys(sis190_nic* sis) {
	// The safe form of the walk is needed because each entry is freed inside it. The list ends up
	// empty, so a second call does nothing.
	list_for_each_entry_safe(phy, &sis->phys, sis190_phy, list) {
		list_del(&phy->list);
		free(phy);
	}
}

static const sis190_phy_row* sis190_phy_lookup(uint16_t id1, uint16_t id2) {
	for (const sis190_phy_row* row = sis190_phy_table; row->name; row++) {
		// The low four bits of the second identifier are the revision and are ignored: 0x0141 with
		// 0x0cc2 becomes 0x0cc0 and matches the 88E1111 row.
		if (row->id1 == id1 && row->id2 == (id2 & 0xfff0))
			return row;
	}
	return nullptr;
}

// Each PHY that answers goes to the front of the list: it runs from the highest
// address down.
static int sis190_scan_phys(sis190_nic* sis) {
	for (uint32_t addr = 0; addr <= MII_MAX_PHY; addr++) {
		uint16_t status = sis190_mdio_read(sis, addr, MII_BMSR);
		// An address with no PHY reads as all zeros or all ones, and is passed over.
		if (status == 0 || status == 0xffff)
			continue;
		auto* phy = static_cast<sis190_phy*>(zalloc(sizeof(sis190_phy)));
		if (!phy) {
			// Entries collected so far are released here, so a failed scan leaves an empty list.
			sis190_free_phys(sis);
			return SIS190_ENOMEM;
		}
		phy->phy_id = addr;
		phy->status = status;
		phy->id[0] = sis190_mdio_read(sis, addr, MII_PHYSID1);
		phy->id[1] = sis190_mdio_read(sis, addr, MII_PHYSID2);
		const sis190_phy_row* row = sis190_phy_lookup(phy->id[0], phy->id[1]);
		phy->type = row ? row->type : SIS190_PHY_UNKNOWN;
		if (phy->type == SIS190_PHY_MIX)
			phy->type = (status & SIS190_BMSR_100_HALF_FULL) ? SIS190_PHY_LAN : SIS190_PHY_HOME;
		// Features are gathered from each recognised PHY, not just from the one chosen later.
		if (row)
			sis->features |= row->features;
		list_add(&phy->list, &sis->phys);
	}
	// An empty list is an error, and this is what lets the choice below take the first entry
	// without a check.
	return list_empty(&sis->phys) ? SIS190_EIO_NO_PHY : 0;
}

// A known PHY with link wins; every other one is isolated. Without link, the last home
// PHY, else the last LAN PHY, else the first of the list.
static void sis190_choose_phy(sis190_nic* sis) {
	sis190_phy* chosen = nullptr;
	sis190_phy* home = nullptr;
	sis190_phy* lan = nullptr;
	list_for_each_entry(phy, &sis->phys, sis190_phy, list) {
		uint16_t status = sis190_mdio_read(sis, phy->phy_id, MII_BMSR);
		if (!chosen && (status & SIS190_BMSR_LINK) && phy->type != SIS190_PHY_UNKNOWN) {
			chosen = phy;
			continue;
		}
		uint16_t bmcr = sis190_mdio_read(sis, phy->phy_id, MII_BMCR);
		// All PHYs share the management bus and the data lines, so those not in use must be
		// electrically detached. At this point the later winner may be among them, if none has
		// link.
		sis190_mdio_write(sis, phy->phy_id, MII_BMCR, bmcr | SIS190_BMCR_ISOLATE_PDOWN);
		if (phy->type == SIS190_PHY_HOME)
			home = phy;
		else if (phy->type == SIS190_PHY_LAN)
			lan = phy;
	}
	if (!chosen)
		chosen = home ? home : lan ? lan : list_first_entry(&sis->phys, sis190_phy, list);
	sis->phy_id = chosen->phy_id;
	// Undoes the isolation for a PHY picked by fallback, which the loop has just detached. The
	// address is stored first because the two register helpers use it.
	sis190_phy_write(sis, MII_BMCR, sis190_phy_read(sis, MII_BMCR) & ~BMCR_ISOLATE);
	sis190_phy_read(sis, MII_BMSR);
}

// Does nothing unless a PHY with the HK_LED feature was found. The values depend on the RGMII
// flag, so both the address read and the scan must have run before.
static void sis190_init_phy(sis190_nic* sis) {
	if (!(sis->features & SIS190_F_HK_LED))
		return;
	bool rgmii = sis->features & SIS190_F_RGMII;
	sis190_phy_write(sis, SIS190_MII_0X1B, rgmii ? 0x808b : 0x808f);
	udelay(SIS190_PHY_DELAY_US);
	sis190_phy_write(sis, SIS190_MII_0X14, rgmii ? 0x0ce1 : 0x0c60);
	udelay(SIS190_PHY_DELAY_US);
}

static const sis190_link_row* sis190_link_row_for(sis190_nic* sis) {
	uint16_t lpa = sis190_phy_read(sis, MII_LPA);
	uint16_t adv = sis190_phy_read(sis, MII_ADVERTISE);
	uint16_t exp = sis190_phy_read(sis, SIS190_MII_EXPANSION);
	if ((lpa & SIS190_LPA_1000) && (exp & SIS190_EXP_LPANEG)) {
		uint16_t v =
			sis190_phy_read(sis, SIS190_MII_CTRL1000) & (sis190_phy_read(sis, SIS190_MII_STAT1000) >> 2);
		if (v & SIS190_GIGA_FULL)
			return &sis190_link_table[0];
		if (v & SIS190_GIGA_HALF)
			return &sis190_link_table[1];
	}
	// Only modes that both sides offer count. If lpa is 0x45e1 and adv is 0x01e1, common is 0x01e1
	// and the search stops at once at mask 0x0100, 100 Mbps full duplex. With 0x0061 in common it
	// passes two rows and stops at 0x0040.
	uint16_t common = lpa & adv;
	const sis190_link_row* row = &sis190_link_table[SIS190_LINK_SEARCH_FROM];
	while ((common & row->mask) != row->mask)
		row++; // the last row's mask is 0 and always matches
	return row;
}

// Brings the station control register into line with what the PHY negotiated, and only then
// reports link up. Called at the end of the probe and from poll, on a link event or while the link
// is not up.
static void sis190_check_link(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	bool reset_done = false;
	for (unsigned i = 0; i < SIS190_PHY_RESET_POLLS; i++) {
		if (!(sis190_phy_read(sis, MII_BMCR) & BMCR_RESET)) {
			reset_done = true;
			break;
		}
		mdelay(1);
	}
	// A PHY still in reset leaves the link state as it was; a later poll can try again.
	if (!reset_done)
		return;
	// Until negotiation is complete the partner's abilities are not valid, so no speed is derived
	// from them.
	if (!(sis190_phy_read(sis, MII_BMSR) & SIS190_BMSR_ANEG_DONE)) {
		netdev_link_down(netdev);
		return;
	}
	sis190_phy_read(sis, SIS190_MII_0X1F);
	const sis190_link_row* row = sis190_link_row_for(sis);
	// Bits outside the keep mask are replaced, so the speed and duplex of an earlier link do not
	// remain mixed with the new ones.
	uint32_t control = (sis->regs.read32(SIS190_STATIONCTL) & SIS190_STATIONCTL_KEEP) | row->control;
	if ((sis->features & SIS190_F_RGMII) && (sis->features & SIS190_F_PHY_BCM5461)) {
		sis190_phy_write(sis, SIS190_MII_0X18, 0xf1c7);
		udelay(SIS190_PHY_DELAY_US);
		sis190_phy_write(sis, SIS190_MII_0X1C, 0x8c00);
		// Extra station bits for this PHY on RGMII. They have to be added before the single write
		// of the register below.
		control |= 0x03000000;
	}
	sis->regs.write32(SIS190_STATIONCTL, control);
	if (sis->features & SIS190_F_RGMII) {
		// The two values differ in bit 0 alone: it is set and then cleared, and 0x440 is what
		// remains.
		sis->regs.write32(SIS190_RGDELAY, 0x441);
		sis->regs.write32(SIS190_RGDELAY, 0x440);
	}
	netdev_link_up(netdev);
}

// ---- reset and the address -------------------------------------------------------------------

static void sis190_soft_reset(sis190_nic* sis) {
	sis->regs.write32(SIS190_INTCTL, SIS190_INTCTL_RESET);
	sis->regs.read32(SIS190_INTCTL);
	sis->regs.write32(SIS190_INTCTL, 0);
	sis->regs.write32(SIS190_TXCTL, SIS190_TXCTL_STOP);
	sis->regs.write32(SIS190_RXCTL, SIS190_RXCTL_STOP);
	sis->regs.write32(SIS190_IMR, 0);
	sis->regs.write32(SIS190_ISR, 0xffffffff);
	sis->regs.read32(SIS190_INTCTL);
}

// Has three kinds of result: 0 if no EEPROM is present, 0xffff if the read did not finish,
// otherwise the word. The signature check relies on the first two being impossible as a valid
// signature.
static uint16_t sis190_eeprom_read(sis190_nic* sis, unsigned word) {
	if (!(sis->regs.read32(SIS190_ROMCTL) & SIS190_ROMCTL_PRESENT))
		return 0;
	sis->regs.write32(SIS190_ROMINTF, (word << SIS190_ROMINTF_WORD_SHIFT) | SIS190_ROMINTF_READ);
	for (unsigned i = 0; i < SIS190_EEPROM_POLLS; i++) {
		uint32_t value = sis->regs.read32(SIS190_ROMINTF);
		if (!(value & SIS190_ROMINTF_BUSY))
			return static_cast<uint16_t>(value >> 16);
		mdelay(1);
	}
	return 0xffff;
}

static bool sis190_read_mac_eeprom(sis190_nic* sis, uint8_t* mac) {
	uint16_t signature = sis190_eeprom_read(sis, SIS190_EEPROM_SIGNATURE);
	// False sends the probe to the ISA bridge instead. Neither the address nor the features have
	// been touched by then.
	if (signature == 0 || signature == 0xffff)
		return false;
	for (unsigned i = 0; i < 3; i++) {
		uint16_t w = sis190_eeprom_read(sis, SIS190_EEPROM_MAC + i);
		// Each word holds two address bytes, the low one first: 0x2211 gives 0x11 and then 0x22.
		mac[2 * i] = static_cast<uint8_t>(w);
		mac[2 * i + 1] = static_cast<uint8_t>(w >> 8);
	}
	if (sis190_eeprom_read(sis, SIS190_EEPROM_INFO) & SIS190_EEPROM_INFO_RGMII)
		sis->features |= SIS190_F_RGMII;
	return true;
}

// The ISA bridges that hold the address when the controller's EEPROM does not.
static const pci_device_id sis190_isa_bridges[] = {
	{"", 0x1039, 0x0965, 0},
	{"", 0x1039, 0x0966, 0},
	{"", 0x1039, 0x0968, 0},
};

// The bridge is found by reading configuration space at the functions of the
// controller's bus: each PCI function is a handle of its own, so the controller has no
// siblings to walk, and binding the bridge would take it from its firmware driver.
static bool sis190_find_bridge(pci_device* pci, pci_device* bridge) {
	for (uint32_t devfn = 0; devfn < 256; devfn++) {
		// Keeps the bus part of the controller's own address and replaces the low eight bits, so
		// only that one bus is searched. On success the caller's handle is left pointing at the
		// bridge.
		bridge->busdevfn = (pci->busdevfn & ~0xffu) | devfn;
		uint32_t ids;
		pci_read_config_dword(bridge, PCI_VENDOR_ID, &ids);
		if ((ids & 0xffff) == 0xffff) {
			// No function 0: no other function in this slot either.
			if (PCI_FUNC(devfn) == 0)
				devfn |= 7;
			continue;
		}
		for (const auto& id : sis190_isa_bridges) {
			if (id.vendor == (ids & 0xffff) && id.device == (ids >> 16))
				return true;
		}
	}
	return false;
}

// Used when the EEPROM gives no address. The bridge is reached through a temporary handle made
// only of its bus position, which is enough for configuration accesses.
static int sis190_read_mac_bridge(sis190_nic* sis, uint8_t* mac) {
	uint8_t source;
	pci_read_config_byte(sis->pdev, SIS190_CFG_MAC_SOURCE, &source);
	if (!(source & SIS190_CFG_MAC_SOURCE_BRIDGE))
		return SIS190_EIO_NO_MAC;
	pci_device bridge = {};
	if (!sis190_find_bridge(sis->pdev, &bridge))
		return SIS190_EIO_NO_BRIDGE;
	uint8_t saved;
	pci_read_config_byte(&bridge, SIS190_BRIDGE_CFG, &saved);
	// The address bytes are read through an index and data port pair that this bit governs. The
	// old byte is saved first and written back at the end, so the bridge's configuration ends as
	// it was found.
	pci_write_config_byte(&bridge, SIS190_BRIDGE_CFG, saved & ~SIS190_BRIDGE_CFG_HIDE);
	udelay(SIS190_BRIDGE_DELAY_US);
	uint8_t unused;
	pci_read_config_byte(&bridge, SIS190_BRIDGE_CFG, &unused);
	io_window ports = io_window::port(SIS190_BRIDGE_INDEX, 2);
	for (unsigned i = 0; i < ETH_ALEN; i++) {
		// The first port takes the index and the second returns the byte, so each read must
		// directly follow its own index write.
		ports.write8(0, static_cast<uint8_t>(SIS190_BRIDGE_MAC + i));
		mac[i] = ports.read8(1);
	}
	ports.write8(0, SIS190_BRIDGE_FLAGS);
	if (ports.read8(1) & SIS190_BRIDGE_FLAGS_RGMII)
		sis->features |= SIS190_F_RGMII;
	pci_write_config_byte(&bridge, SIS190_BRIDGE_CFG, saved);
	return 0;
}

// ---- rings -----------------------------------------------------------------------------------

static void sis190_give_rx(sis190_descriptor* desc, unsigned slot) {
	desc->size = 0;
	desc->control = sis190_ring_end(slot) | SIS190_RX_BUF_SIZE;
	// The chip may use the descriptor as soon as it sees the status, so the other fields have to
	// be in memory before it.
	mb();
	desc->status = SIS190_RX_HANDED;
}

// For a slot without a buffer. The status of 0 keeps it with the driver, and the ring-end bit is
// kept so that slot 7 still closes the ring.
static void sis190_empty_rx(sis190_descriptor* desc, unsigned slot) {
	desc->size = 0;
	desc->address = SIS190_NO_BUFFER;
	desc->control = sis190_ring_end(slot);
	mb();
	desc->status = 0;
}

// From one counter value up to another; how many were passed before an allocation
// failed.
static uint32_t sis190_rx_fill(sis190_nic* sis, uint32_t from, uint32_t to) {
	uint32_t cur;
	for (cur = from; cur < to; cur++) {
		unsigned slot = sis190_slot(cur);
		// A slot whose buffer was recycled needs nothing, yet still counts as passed.
		if (sis->rx_iob[slot])
			continue;
		io_buffer* iobuf = alloc_iob(SIS190_RX_ALLOC);
		if (!iobuf) {
			sis190_empty_rx(&sis->rx_ring[slot], slot);
			// The return value stops short of the failing slot, so the next fill begins there.
			// From 8 to 11 with a failure at 10, the result is 2, the receive poll moves dirty_rx
			// to 10, and slot 2 is retried.
			break;
		}
		sis->rx_iob[slot] = iobuf;
		sis->rx_ring[slot].address = static_cast<uint32_t>(virt_to_bus(iobuf->data));
		sis190_give_rx(&sis->rx_ring[slot], slot);
	}
	return cur - from;
}

// The chip must have stopped using the rings, or not yet know them, since the memory it would
// write to is released here.
static void sis190_free_rings(sis190_nic* sis) {
	for (unsigned i = 0; i < SIS190_NUM_DESC; i++) {
		free_iob(sis->rx_iob[i]);
		sis->rx_iob[i] = nullptr;
		// Transmit buffers are the stack's: it completes them itself at close.
		sis->tx_iob[i] = nullptr;
	}
	free_memblock(sis->rx_ring, SIS190_RING_LEN);
	free_memblock(sis->tx_ring, SIS190_RING_LEN);
	sis->rx_ring = sis->tx_ring = nullptr;
}

// ---- open and close --------------------------------------------------------------------------

static int sis190_open(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	sis->tx_ring = static_cast<sis190_descriptor*>(alloc_memblock(SIS190_RING_LEN, 256, 0));
	sis->rx_ring = static_cast<sis190_descriptor*>(alloc_memblock(SIS190_RING_LEN, 256, 0));
	if (!sis->tx_ring || !sis->rx_ring) {
		sis190_free_rings(sis);
		return SIS190_ENOMEM;
	}
	memset(sis->tx_ring, 0, SIS190_RING_LEN);
	memset(sis->rx_ring, 0, SIS190_RING_LEN);
	// Descriptors and ring registers take 32-bit bus addresses, so the upper half of a wider one
	// would be lost in the cast.
	sis->tx_dma = static_cast<uint32_t>(virt_to_bus(sis->tx_ring));
	sis->rx_dma = static_cast<uint32_t>(virt_to_bus(sis->rx_ring));
	sis->cur_rx = sis->cur_tx = sis->dirty_rx = sis->dirty_tx = 0;
	// Opening with a partly filled receive ring is not accepted. The buffers that were obtained
	// are freed together with the rings.
	if (sis190_rx_fill(sis, 0, SIS190_NUM_DESC) != SIS190_NUM_DESC) {
		sis190_free_rings(sis);
		return SIS190_ENOMEM;
	}

	uint16_t rxmac = sis->regs.read16(SIS190_RXMACCTL);
	// Address matching is switched off while the six bytes are written one at a time, so that no
	// half-changed address is compared; the old value is then put back.
	sis->regs.write16(SIS190_RXMACCTL, rxmac & ~SIS190_RXMACCTL_ADDR_MASK);
	for (unsigned i = 0; i < ETH_ALEN; i++)
		sis->regs.write8(SIS190_RXMACADDR + i, netdev->ll_addr[i]);
	sis->regs.write16(SIS190_RXMACCTL, rxmac);
	sis->regs.read32(SIS190_INTCTL);

	sis190_soft_reset(sis);
	// The ring bases are written after the reset and before the start commands, while both
	// directions are stopped.
	sis->regs.write32(SIS190_TXRING, sis->tx_dma);
	sis->regs.write32(SIS190_RXRING, sis->rx_dma);
	sis->regs.write32(SIS190_ISR, 0xffffffff);
	sis->regs.write32(SIS190_IMR, 0);
	sis->regs.write32(SIS190_GMIICTL, 0);
	sis->regs.write32(SIS190_TXMACCTL, SIS190_TXMACCTL_VALUE);
	sis->regs.write16(SIS190_RXMACCTL, SIS190_RXMACCTL_SETUP);
	for (unsigned i = 0; i < 4; i++)
		sis->regs.write32(SIS190_RXHASH + 4 * i, 0);
	sis->regs.read32(SIS190_INTCTL);
	sis->regs.write16(SIS190_RXMACCTL, SIS190_RXMACCTL_OPEN);
	// All 64 hash bits set lets every multicast group through the filter; choosing among them is
	// left to the layers above.
	sis->regs.write32(SIS190_RXHASH, 0xffffffff);
	sis->regs.write32(SIS190_RXHASH + 4, 0xffffffff);
	sis->regs.write32(SIS190_TXCTL, SIS190_TXCTL_START);
	sis->regs.write32(SIS190_RXCTL, SIS190_RXCTL_START);
	return 0;
}

static void sis190_close(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	for (unsigned i = 0; i < SIS190_CLOSE_TRIES; i++) {
		// The stop and mask writes are repeated until the mask reads back as 0. Only after this
		// are the rings freed, because the chip could otherwise still write into them.
		sis->regs.write32(SIS190_TXCTL, SIS190_TXCTL_STOP);
		sis->regs.write32(SIS190_RXCTL, SIS190_RXCTL_STOP);
		sis->regs.write32(SIS190_IMR, 0);
		sis->regs.write32(SIS190_ISR, 0xffffffff);
		sis->regs.read32(SIS190_INTCTL);
		if (!sis->regs.read32(SIS190_IMR))
			break;
	}
	sis190_free_rings(sis);
	sis->cur_rx = sis->cur_tx = sis->dirty_rx = sis->dirty_tx = 0;
}

// ---- data path -------------------------------------------------------------------------------

// Eight frames out is a full ring even when the chip has given slots back: their
// buffers are completed only by poll.
static int sis190_transmit(net_device* netdev, io_buffer* iobuf) {
	sis190_nic* sis = sis190_of(netdev);
	// The unsigned difference stays right across a wrap: cur_tx 2 and dirty_tx 0xfffffffe give 4
	// frames out.
	if (sis->cur_tx - sis->dirty_tx >= SIS190_NUM_DESC)
		return SIS190_EINVAL_FULL;
	// Short frames are padded to the Ethernet minimum before the length is taken, so both length
	// fields include the padding.
	iob_pad(iobuf, ETH_ZLEN);
	unsigned slot = sis190_slot(sis->cur_tx);
	sis190_descriptor* desc = &sis->tx_ring[slot];
	// Read through volatile because the chip changes this word. On either early return the buffer
	// has not been recorded, so poll will not complete it.
	if (static_cast<volatile sis190_descriptor*>(desc)->status & SIS190_OWN)
		return SIS190_EINVAL;
	uint32_t len = static_cast<uint32_t>(iob_len(iobuf));
	sis->tx_iob[slot] = iobuf;
	desc->size = len;
	desc->address = static_cast<uint32_t>(virt_to_bus(iobuf->data));
	desc->control = len | sis190_ring_end(slot);
	// Size, address and control must be visible before the status hands the descriptor over. The
	// register write that wakes the transmitter comes after that, so the chip finds a finished
	// descriptor.
	mb();
	desc->status = SIS190_TX_HANDED;
	sis->cur_tx++;
	sis->regs.write32(SIS190_TXCTL, SIS190_TXCTL_POLL);
	return 0;
}

static void sis190_poll_rx(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	uint32_t cur = sis->cur_rx;
	// The bound is the first slot not refilled, seen one lap later. With dirty_rx at 10 and cur_rx
	// at 11, the loop may go up to 17, because 18 is slot 2 again, which has no buffer.
	for (; cur != sis->dirty_rx + SIS190_NUM_DESC; cur++) {
		unsigned slot = sis190_slot(cur);
		sis190_descriptor* desc = &sis->rx_ring[slot];
		if (static_cast<volatile sis190_descriptor*>(desc)->status & SIS190_OWN)
			break;
		// An emptied slot also looks finished, because its OWN bit is clear. The missing buffer
		// tells it apart from a received frame.
		if (!sis->rx_iob[slot])
			break;
		// The length may be read only after the status has shown that the chip is done; otherwise
		// an old size could be used.
		rmb();
		uint32_t size = desc->size;
		uint32_t len = size & SIS190_RX_LEN_MASK;
		uint32_t frags = (size >> SIS190_RX_FRAGS_SHIFT) & SIS190_RX_FRAGS_MASK;
		// A frame in several pieces, or one no buffer of ours holds, goes back as it is.
		if (frags != 1 || len < SIS190_CRC_LEN + ETH_HLEN || len - SIS190_CRC_LEN > SIS190_RX_BUF_SIZE) {
			sis190_give_rx(desc, slot);
			continue;
		}
		io_buffer* iobuf = sis->rx_iob[slot];
		// The slot gives up its buffer before the frame goes to the stack, so a later refill or
		// close cannot touch it.
		sis->rx_iob[slot] = nullptr;
		sis190_empty_rx(desc, slot);
		iob_put(iobuf, len - SIS190_CRC_LEN);
		netdev_rx(netdev, iobuf);
	}
	sis->cur_rx = cur;
	// Refilling covers everything passed in this and earlier polls, and dirty_rx advances only
	// over slots that really have a buffer again.
	sis->dirty_rx += sis190_rx_fill(sis, sis->dirty_rx, sis->cur_rx);
}

static void sis190_poll_tx(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	// Completes frames strictly in the order sent, stopping at the first one the chip still owns,
	// even if a later one is done.
	for (; sis->dirty_tx != sis->cur_tx; sis->dirty_tx++) {
		unsigned slot = sis190_slot(sis->dirty_tx);
		uint32_t status = static_cast<volatile sis190_descriptor*>(&sis->tx_ring[slot])->status;
		if ((status & SIS190_OWN) || !sis->tx_iob[slot])
			break;
		io_buffer* iobuf = sis->tx_iob[slot];
		sis->tx_iob[slot] = nullptr;
		// The status was copied before the slot was released, and any error bit becomes a failed
		// completion.
		netdev_tx_complete_err(netdev, iobuf, (status & SIS190_TX_ERRORS) ? SIS190_EINVAL : 0);
	}
}

static void sis190_poll(net_device* netdev) {
	sis190_nic* sis = sis190_of(netdev);
	uint32_t isr = sis->regs.read32(SIS190_ISR);
	// 0 means nothing has happened; all ones is what a PCI read returns when the device does not
	// answer.
	if (isr == 0 || isr == 0xffffffff)
		return;
	// Causes are acknowledged before they are handled. A frame that arrives during the handling
	// raises its bit again and is seen by the next poll; clearing afterwards could lose it.
	sis->regs.write32(SIS190_ISR, isr);
	if ((isr & SIS190_ISR_LINK) || !netdev_link_ok(netdev))
		sis190_check_link(netdev);
	if (isr & SIS190_ISR_RX)
		sis190_poll_rx(netdev);
	if (isr & SIS190_ISR_TX)
		sis190_poll_tx(netdev);
}

// Old causes are cleared before the mask changes, so enabling does not at once raise an interrupt
// for a past event. The closing read pushes the writes out to the chip.
static void sis190_irq(net_device* netdev, int enable) {
	sis190_nic* sis = sis190_of(netdev);
	sis->regs.write32(SIS190_ISR, 0xffffffff);
	sis->regs.write32(SIS190_IMR, enable ? SIS190_IMR_ENABLED : 0);
	sis->regs.read32(SIS190_INTCTL);
}

static const net_device_operations sis190_operations = {
	.open = sis190_open,
	.close = sis190_close,
	.transmit = sis190_transmit,
	.poll = sis190_poll,
	.irq = sis190_irq,
};

// ---- probe and remove ------------------------------------------------------------------------

static int sis190_probe(pci_device* pci) {
	net_device* netdev = alloc_ethernet_netdev(sizeof(sis190_nic));
	if (!netdev)
		return SIS190_ENOMEM;
	netdev->dev = &pci->dev;
	sis190_nic* sis = sis190_of(netdev);
	// Must come before the first jump to the error exit, which walks this list.
	INIT_LIST_HEAD(&sis->phys);
	sis->pdev = pci;
	sis->netdev = netdev;
	adjust_pci_device(pci);

	int rc = SIS190_EIO;
	if (!pci->membase)
		goto err;
	sis->regs = io_window::mmio(pci->membase, SIS190_WINDOW_LEN);
	sis->regs.write32(SIS190_IMR, 0);
	sis->regs.write32(SIS190_ISR, 0xffffffff);
	sis->regs.read32(SIS190_INTCTL);
	sis190_soft_reset(sis);
	netdev->op = &sis190_operations;
	pci_set_drvdata(pci, netdev);

	if (!sis190_read_mac_eeprom(sis, netdev->hw_addr)) {
		rc = sis190_read_mac_bridge(sis, netdev->hw_addr);
		if (rc != 0)
			goto err;
	}
	rc = sis190_scan_phys(sis);
	if (rc != 0)
		goto err;
	sis190_choose_phy(sis);
	sis190_init_phy(sis);
	rc = register_netdev(netdev);
	if (rc != 0)
		goto err;
	// Keeps the low eight bits and offers 10 and 100 Mbps in both duplex modes; the bits above
	// 0x0100 are dropped. For example, 0x0c01 becomes 0x01e1.
	sis190_phy_write(sis, MII_ADVERTISE, (sis190_phy_read(sis, MII_ADVERTISE) & 0xff) | 0x1e0);
	sis190_phy_write(sis, SIS190_MII_CTRL1000, 0x200);
	// Reset, autonegotiation enable and restart: 0x8000 + 0x1000 + 0x0200. It follows the ability
	// registers so that the new negotiation starts from them, and the link check then waits for
	// the reset bit to clear.
	sis190_phy_write(sis, MII_BMCR, 0x9200);
	sis190_check_link(netdev);
	return 0;

err:
	// Undoes a probe that stopped at any point after allocation. The private state lies with the
	// network device, so the PHY list must be released before the last reference is dropped.
	sis190_free_phys(sis);
	netdev_nullify(netdev);
	netdev_put(netdev);
	pci_set_drvdata(pci, nullptr);
	return rc;
}

// The PHY list can go first because closing the device does not use it. The network device is put
// last, since sis points into its private data.
static void sis190_remove(pci_device* pci) {
	auto* netdev = pci_priv<net_device>(pci);
	sis190_nic* sis = sis190_of(netdev);
	sis190_free_phys(sis);
	sis190_soft_reset(sis);
	unregister_netdev(netdev);
	netdev_nullify(netdev);
	netdev_put(netdev);
}

static const pci_device_id sis190_nics[] = {
	{"sis190", 0x1039, 0x0190, 0},
	{"sis191", 0x1039, 0x0191, 0},
};

PCI_DRIVER(PCI_ORDER_SIS190)
sis190_driver = {
	.ids = sis190_nics,
	.id_count = TARN_ARRAY_SIZE(sis190_nics),
	.class_code = 0,
	.class_mask = 0,
	.probe = sis190_probe,
	.remove = sis190_remove,
};

// The ISA bridges get a record of their own, which leaves them untouched.
static int sis190_bridge_probe(pci_device*) { return 0; }
// The probe took nothing and changed nothing, so there is nothing to give back.
static void sis190_bridge_remove(pci_device*) {}

PCI_DRIVER(PCI_ORDER_SIS_BRIDGE)
sis190_bridge_driver = {
	.ids = sis190_isa_bridges,
	.id_count = TARN_ARRAY_SIZE(sis190_isa_bridges),
	.class_code = 0,
	.class_mask = 0,
	.probe = sis190_bridge_probe,
	.remove = sis190_bridge_remove,
};

} // namespace tarn
