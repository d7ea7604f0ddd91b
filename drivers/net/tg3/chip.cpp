// Tigon3 chip identification and register access: which generation the chip is, the
// feature and PHY flags the other units test, the configuration-window accessors, the
// boot firmware's SRAM block, the EEPROM and the station address.
#include "core/timer.h"
#include "drivers/net/tg3/tigon3.h"
#include "libc/string.h"
#include "net/ethernet.h"
#include "net/if_ether.h"
#include "net/netdevice.h"

namespace tarn {

// Turns a PCI function into a known chip: identification reads the chip id and derives from it the
// generation level, flags, control words and mailbox methods kept in the shared tigon3_nic, which
// the other functions here then test. Registers and chip memory are reached by writing an address
// to a configuration-space window and moving the data through a second word. Identification has to
// come first, as the SRAM accessors, the buffer-manager choice and the address search depend on
// the chip id or level. The register window itself needs only the PCI device and the host-control
// setting that enables it.
constexpr uint32_t TG3_PM_STATE_MASK = 0x3; // D-state bits of the power-management control word
constexpr uint16_t TG3_PM_PME_STATUS = 1u << 15;
constexpr uint16_t TG3_COMMAND_MWI = 1u << 4;
// Bits of the EEPROM address register carried over from its old value when a read is started; the
// offset and start bits are ORed on top.
constexpr uint32_t TG3_EEPROM_KEEP = 0x63ff0000;
constexpr uint32_t TG3_EEPROM_START = 0x82000000; // start, read
constexpr uint32_t TG3_EEPROM_DONE = 1u << 30;
constexpr unsigned TG3_EEPROM_POLLS = 1000;
constexpr uint32_t TG3_MEMARB_ENABLE = 1u << 1;
// Both bounds belong to the hole: 0x300 and 0x3fff are skipped, 0x2ff and 0x4000 are accessed.
constexpr uint32_t TG3_ASIC_C_SRAM_HOLE_LO = 0x300, TG3_ASIC_C_SRAM_HOLE_HI = 0x3fff;

// ---- accessors -------------------------------------------------------------------------------

uint32_t tigon3_read_reg(tigon3_nic* tp, uint32_t offset) {
	// The window is a pair of steps on shared state: the base word selects the register and the
	// data word reaches it. Another window access between the two would redirect this one.
	uint32_t value;
	pci_write_config_dword(tp->pci, TG3_CFG_REG_BASE, offset);
	pci_read_config_dword(tp->pci, TG3_CFG_REG_DATA, &value); // all ones on failure
	return value;
}

void tigon3_write_reg(tigon3_nic* tp, uint32_t offset, uint32_t value) {
	pci_write_config_dword(tp->pci, TG3_CFG_REG_BASE, offset);
	pci_write_config_dword(tp->pci, TG3_CFG_REG_DATA, value);
}

// Waits on both sides of the read-back, so the full delay is twice the argument: 40 means at least
// 80 microseconds. With zero it is a write followed at once by a read of the same register.
void tigon3_write_reg_wait(tigon3_nic* tp, uint32_t offset, uint32_t value, unsigned usecs) {
	tigon3_write_reg(tp, offset, value);
	if (usecs)
		udelay(usecs);
	tigon3_read_reg(tp, offset);
	if (usecs)
		udelay(usecs);
}

// One family answers nothing but garbage in part of its SRAM; that range is left alone.
static bool tigon3_sram_hole(tigon3_nic* tp, uint32_t address) {
	return tigon3_asic(tp) == 0xc && address >= TG3_ASIC_C_SRAM_HOLE_LO && address <= TG3_ASIC_C_SRAM_HOLE_HI;
}

// The chip-memory window works like the register window but has its own base word. A read inside
// the hole yields zero, which callers then see as an absent signature or an empty word.
void tigon3_sram_read(tigon3_nic* tp, uint32_t address, uint32_t* value) {
	if (tigon3_sram_hole(tp, address)) {
		*value = 0;
		return;
	}
	pci_write_config_dword(tp->pci, TG3_CFG_MEM_BASE, address);
	pci_read_config_dword(tp->pci, TG3_CFG_MEM_DATA, value);
	// The base is put back to zero after each access, so the window rests at a known address
	// between calls.
	pci_write_config_dword(tp->pci, TG3_CFG_MEM_BASE, 0);
}

void tigon3_sram_write(tigon3_nic* tp, uint32_t address, uint32_t value) {
	if (tigon3_sram_hole(tp, address))
		return;
	pci_write_config_dword(tp->pci, TG3_CFG_MEM_BASE, address);
	pci_write_config_dword(tp->pci, TG3_CFG_MEM_DATA, value);
	pci_write_config_dword(tp->pci, TG3_CFG_MEM_BASE, 0);
}

// The two receive mailboxes have configuration-space aliases; the rest go through the
// register window.
void tigon3_write_mailbox(tigon3_nic* tp, uint32_t offset, uint32_t value) {
	if (offset == TG3_MBOX_RET_CONS)
		pci_write_config_dword(tp->pci, TG3_CFG_RET_CONS_MBOX, value);
	else if (offset == TG3_MBOX_STD_PROD)
		pci_write_config_dword(tp->pci, TG3_CFG_STD_PROD_MBOX, value);
	else
		tigon3_write_reg(tp, TG3_MBOX_BASE + offset, value);
}

// Takes the same mailbox offset as the window version but writes through the mapped BAR, so
// tp->regs has to be set up before this method is used.
static void tigon3_write_mailbox_mmio(tigon3_nic* tp, uint32_t offset, uint32_t value) {
	tp->regs.write32(TG3_MBOX_BASE + offset, value);
}

// Starts one 32-bit read and polls for its end. The offset is ORed in unmasked, so it has to stay
// clear of the control bits. On success the word is byte-swapped into *value; on timeout *value is
// left untouched and the caller gets TG3_EBUSY.
int tigon3_eeprom_read(tigon3_nic* tp, uint32_t offset, uint32_t* value) {
	uint32_t cmd = tigon3_read_reg(tp, TG3_EEPROM_ADDR);
	tigon3_write_reg(tp, TG3_EEPROM_ADDR, (cmd & TG3_EEPROM_KEEP) | offset | TG3_EEPROM_START);
	// 1000 polls with a millisecond between them give the EEPROM about one second.
	for (unsigned i = 0; i < TG3_EEPROM_POLLS; i++) {
		if (tigon3_read_reg(tp, TG3_EEPROM_ADDR) & TG3_EEPROM_DONE) {
			*value = __builtin_bswap32(tigon3_read_reg(tp, TG3_EEPROM_DATA));
			return 0;
		}
		mdelay(1);
	}
	return TG3_EBUSY;
}

// Opens both gates: the mask bit in host control and the interrupt mailbox. The stored host_ctrl
// is not changed, so mask and unmask each derive their register value from the same base word.
void tigon3_irq_unmask(tigon3_nic* tp) {
	tigon3_write_reg(tp, TG3_CFG_HOST_CTRL, tp->host_ctrl & ~TG3_HOST_CTRL_MASK_IRQ);
	// Recomputed on each call, since identification may still add bits to coalesce_base. A base of
	// 0x700 gives a kick of 0x702.
	tp->coalesce_kick = tp->coalesce_base | 2;
	tp->write_irq_mailbox(tp, tp->irq_mailbox, 0);
	// Without tagged status a pending update is re-raised by the local-control line.
	if (!tigon3_has(tp, TG3_STATUS_TAGGING) && tp->status_block && (tp->status_block[0] & 1))
		tigon3_write_reg(tp, TG3_GRC_LOCAL_CTRL, tp->local_ctrl | 4);
	else
		tigon3_write_reg(tp, TG3_HOSTCC_MODE, tp->coalesce_kick);
}

// The reverse of unmasking: the mask bit is set first, then a one goes to the mailbox. It needs
// write_irq_mailbox and irq_mailbox to be set already.
void tigon3_irq_mask(tigon3_nic* tp) {
	tigon3_write_reg(tp, TG3_CFG_HOST_CTRL, tp->host_ctrl | TG3_HOST_CTRL_MASK_IRQ);
	tp->write_irq_mailbox(tp, tp->irq_mailbox, 1);
}

// Programs the address in use, ll_addr, not the hardware address the search found. For
// 00:11:22:33:44:55 the high word is 0x0011 and the low word 0x22334455.
void tigon3_write_mac_registers(tigon3_nic* tp, bool skip_slot_1) {
	const uint8_t* mac = tp->netdev->ll_addr;
	uint32_t high = uint32_t(mac[0]) << 8 | mac[1];
	uint32_t low = uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5];
	for (uint32_t i = 0; i < 4; i++) {
		// Slot 1 can be left as it is; the other three of the four slots get the same address.
		if (i == 1 && skip_slot_1)
			continue;
		tigon3_write_reg(tp, TG3_MAC_ADDR + 8 * i, high);
		tigon3_write_reg(tp, TG3_MAC_ADDR + 4 + 8 * i, low);
	}
	if (tigon3_asic(tp) == 0x1 || tigon3_asic(tp) == 0x2) {
		for (uint32_t i = 0; i < 12; i++) {
			tigon3_write_reg(tp, TG3_MAC_EXTADDR + 8 * i, high);
			tigon3_write_reg(tp, TG3_MAC_EXTADDR + 4 + 8 * i, low);
		}
	}
	// The byte sum seeds the transmit backoff, so stations with different addresses tend to back
	// off differently. Six bytes can reach 1530 (0x5fa), more than the ten bits kept, and that sum
	// would be stored as 0x1fa.
	uint32_t sum = 0;
	for (unsigned i = 0; i < ETH_ALEN; i++)
		sum += mac[i];
	tigon3_write_reg(tp, TG3_MAC_TX_BACKOFF, sum & 0x3ff);
}

// Brings the function to D0 and drives the local-control lines.
void tigon3_power_up(tigon3_nic* tp) {
	// Host control goes first because it enables the register window that the local-control write
	// at the end goes through.
	pci_write_config_dword(tp->pci, TG3_CFG_HOST_CTRL, tp->host_ctrl);
	if (tp->power_cap) {
		uint16_t pm;
		pci_read_config_word(tp->pci, tp->power_cap + TG3_PM_CTRL, &pm);
		// Clearing the two state bits selects D0. The PME status bit is cleared by writing a one,
		// hence the OR.
		pm = uint16_t((pm & ~TG3_PM_STATE_MASK) | TG3_PM_PME_STATUS);
		pci_write_config_word(tp->pci, tp->power_cap + TG3_PM_CTRL, pm);
	}
	tigon3_write_reg_wait(tp, TG3_GRC_LOCAL_CTRL, tp->local_ctrl, 100);
}

// Steps the chip off its alternate clock. Chips with a clock unit are left alone. The bits kept in
// clock_control are the base value for each write here.
void tigon3_clock_setup(tigon3_nic* tp) {
	if (tigon3_has(tp, TG3_CLOCK_UNIT))
		return;
	uint32_t v = tigon3_read_reg(tp, TG3_CFG_CLOCK_CTRL);
	tp->clock_control = v & 0x0060001f;
	// The later chips change over in two writes, first with bit 20 still set and then, below,
	// without it.
	if (tp->level >= 1 && (v & (1u << 20)))
		tigon3_write_reg_wait(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control | 0x00100000, 40);
	else if (tp->level == 0 && (v & (1u << 18))) {
		// Level 0 takes three writes: bits 18 and 12 together, then bit 12 alone, then neither.
		// Each has to settle before the next.
		tigon3_write_reg_wait(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control | 0x00041000, 40);
		tigon3_write_reg_wait(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control | 0x00001000, 40);
	}
	tigon3_write_reg_wait(tp, TG3_CFG_CLOCK_CTRL, tp->clock_control, 40);
}

// ---- identification --------------------------------------------------------------------------

static uint8_t tigon3_level_of(uint32_t asic) {
	// Sorts chips into levels so that other code can test ranges such as level >= 4. Families not
	// listed, among them 0x0, 0x1, 0x2 and 0x7, get level 0, and so does an unknown chip.
	switch (asic) {
	case 0x3:
		return 1;
	case 0x4:
	case 0x6:
	case 0xc:
		return 2;
	case 0x5761:
	case 0x57780:
	case 0xa:
	case 0xb:
	case 0x5784:
	case 0x5785:
		return 3;
	case 0x57785:
	case 0x57766:
		return 4;
	case 0x5717:
	case 0x5719:
	case 0x5720:
		return 5;
	default:
		return 0;
	}
}

// The list length is deduced from the braces at the call, so a device can be added there without
// touching a count.
template <size_t N> static bool tigon3_device_in(uint16_t device, const uint16_t (&list)[N]) {
	for (uint16_t d : list)
		if (d == device)
			return true;
	return false;
}

// The upper half of the host-control word is the chip id, so 0x2000 in it means chip 0x2000. A top
// nibble of 0xf is an escape: the real, longer id is then in one of three other configuration
// words, chosen by PCI device.
static uint32_t tigon3_read_chip_id(tigon3_nic* tp, uint32_t misc) {
	uint32_t chip_id = misc >> 16;
	if (chip_id >> 12 == 0xf) {
		uint16_t dev = tp->pci->device;
		uint32_t where = TG3_CFG_CHIP_ID_BC;
		if (tigon3_device_in(dev, {0x1655, 0x1656, 0x1657, 0x165f}))
			where = TG3_CFG_CHIP_ID_F4;
		else if (tigon3_device_in(dev, {0x16b0, 0x16b1, 0x16b2, 0x16b4, 0x16b5, 0x16b6, 0x1682}))
			where = TG3_CFG_CHIP_ID_FC;
		pci_read_config_dword(tp->pci, where, &chip_id);
	}
	// This early revision behaves as its successor everywhere.
	return chip_id == 0x5000 ? 0x6000 : chip_id;
}

// The LED mode the boot firmware chose, as a value for the LED control register.
static uint32_t tigon3_led_word(tigon3_nic* tp, uint32_t cfg, uint32_t cfg2) {
	uint32_t asic = tigon3_asic(tp);
	bool old = asic == 0x7 || asic == 0x0;
	// Newer chips take the mode from the second configuration word, older ones from two bits of
	// the first, so the cases from 0x8000 up can occur only at level 2 and above. If cfg2 was not
	// read it is zero and mode 0 applies.
	uint32_t mode = tp->level >= 2 ? cfg2 & 0x1800c : cfg & 0x0c;
	uint32_t led;
	switch (mode) {
	case 0x8000:
		led = (tp->chip_id == 0x4000 || tp->chip_id == 0x4001) ? 0x4000 : 0x5800;
		break;
	case 0x10000:
		led = 0x2000;
		break;
	case 0x18000:
		led = tp->chip_id == 0x4000 ? 0x8000 : 0x9800;
		break;
	case 0x8:
		led = 0x1000;
		break;
	case 0:
		led = old ? 0x800 : 0;
		break;
	// Combinations without a case of their own, such as 0x4 or 0x8008, get the default word.
	default:
		led = 0x800;
		break;
	}
	// Board and revision overrides come after the switch because they replace whatever mode the
	// firmware chose.
	if (old && tp->subsys_vendor == 0x1028)
		led = 0x1000;
	if (tigon3_chip_rev(tp) == 0x57840)
		led = 0x800;
	return led;
}

// The configuration block the boot firmware leaves in chip memory, when it is there.
static void tigon3_read_sram_config(tigon3_nic* tp) {
	// Without the signature nothing is changed, so the defaults the caller stored beforehand stay
	// in force. The memory arbiter has to be running for these reads.
	uint32_t sig, cfg, cfg2 = 0, version;
	tigon3_sram_read(tp, TG3_SRAM_SIGNATURE, &sig);
	if (sig != TG3_MAGIC)
		return;
	uint32_t asic = tigon3_asic(tp);
	tigon3_sram_read(tp, TG3_SRAM_CFG, &cfg);
	tp->nic_sram_cfg = cfg;
	tigon3_sram_read(tp, TG3_SRAM_VERSION, &version);
	version >>= 16;
	// The second word is read only when the version, held in the upper half, is 1 to 255 and the
	// chip is none of the three oldest families named. Otherwise cfg2 stays zero and the tests on
	// it below fail.
	if (asic != 0x7 && asic != 0x0 && asic != 0x1 && version >= 1 && version <= 255)
		tigon3_sram_read(tp, TG3_SRAM_CFG2, &cfg2);

	uint32_t w;
	tigon3_sram_read(tp, TG3_SRAM_PHY_ID, &w);
	// Repacks the two 16-bit halves into the driver's PHY id form. The upper half moves to bits
	// 10-25, bits 10-15 of the lower half move to 26-31, and the low ten bits stay. 0x00206180
	// becomes 0x60008180. A zero word leaves the default id.
	if (w)
		tp->phy_ident = ((w >> 16) << 10) | ((w << 16) & 0xfc000000) | (w & 0x3ff);
	// Two bits form one field, and only the value 2 marks a fiber interface; which kind it is
	// depends on the level.
	if ((cfg & 0x30) == 0x20)
		tp->phy_quirks |= tp->level >= 1 ? TG3_PHY_MII_SERDES : TG3_PHY_TBI;
	tp->led_word = tigon3_led_word(tp, cfg, cfg2);

	// Write protection is assumed by the caller and lifted only here, when bit 8 is clear.
	if (!(cfg & (1u << 8))) {
		tp->flags &= ~TG3_WRITE_PROTECT;
		tp->flags |= TG3_NO_GPIO_KEEP;
	}
	// Bit 21 counts only together with bit 7, so TG3_MGMT_FW_MAC is never set here without
	// TG3_MGMT_FW.
	if (cfg & (1u << 7)) {
		tp->flags |= TG3_MGMT_FW;
		if (cfg & (1u << 21))
			tp->flags |= TG3_MGMT_FW_MAC;
	}
	if ((tp->level >= 4 || (asic == 0x5784 && tigon3_chip_rev(tp) != 0x57840)) && (cfg2 & (1u << 10)))
		tp->phy_quirks |= TG3_PHY_CFG2_B10;
	if (cfg2 & (1u << 17))
		tp->phy_quirks |= TG3_PHY_CFG2_B17;
	if (cfg2 & (1u << 18))
		tp->phy_quirks |= TG3_PHY_CFG2_B18;
}

// Runs after the SRAM block has been read, because the serdes flags found there are tested here.
// TG3_PHY_ASIC_C is set first, as two later conditions depend on it.
static void tigon3_derive_phy_flags(tigon3_nic* tp) {
	uint32_t asic = tigon3_asic(tp);
	uint16_t dev = tp->pci->device;
	if (asic == 0xc)
		tp->phy_quirks |= TG3_PHY_ASIC_C;
	if (asic == 0x7 || (asic == 0x3 && tp->chip_id != 0x3000 && tp->chip_id != 0x3001) ||
	    (tp->phy_quirks & (TG3_PHY_SERDES | TG3_PHY_ASIC_C)))
		tp->phy_quirks |= TG3_PHY_NO_WIRESPEED;
	if (tigon3_chip_rev(tp) == 0x10 || tigon3_chip_rev(tp) == 0x20)
		tp->phy_quirks |= TG3_PHY_ADC;
	if (tp->chip_id == 0x2000)
		tp->phy_quirks |= TG3_PHY_5704_A0;
	// Middle generations get either the jitter or the BER quirk. Within the four families tested,
	// devices 0x1674 and 0x165a get neither, and 0x1673 gets the adjustment on top of the jitter
	// quirk.
	if (tp->level >= 1 && tp->level <= 3 && asic != 0x5785 && asic != 0x57780 &&
	    !(tp->phy_quirks & TG3_PHY_ASIC_C)) {
		if (asic == 0x5761 || asic == 0x5784 || asic == 0xa || asic == 0xb) {
			if (dev != 0x1674 && dev != 0x165a)
				tp->phy_quirks |= TG3_PHY_JITTER;
			if (dev == 0x1673)
				tp->phy_quirks |= TG3_PHY_JITTER_ADJ;
		} else {
			tp->phy_quirks |= TG3_PHY_BER;
		}
	}
}

// Decides by board id bits, by device id with or without a vendor check, and last by the ASIC_C
// quirk, so the PHY flags have to be derived before it is called.
static bool tigon3_is_10_100(tigon3_nic* tp, uint32_t misc_cfg) {
	uint32_t asic = tigon3_asic(tp);
	uint16_t vendor = tp->pci->vendor, dev = tp->pci->device;
	uint32_t board = misc_cfg & 0x1e000;
	if (asic == 0x1 && (board == 0x4000 || board == 0x8000))
		return true;
	if (asic == 0x3 && vendor == 0x14e4 && tigon3_device_in(dev, {0x170d, 0x170e, 0x166e}))
		return true;
	if (vendor == 0x14e4 && tigon3_device_in(dev, {0x167e, 0x167f, 0x16fe}))
		return true;
	if (tigon3_device_in(dev, {0x16b2, 0x16b6, 0x1694}))
		return true;
	return tp->phy_quirks & TG3_PHY_ASIC_C;
}

// The order is binding: chip id, level, bus type, mailbox methods, power, SRAM block, control
// words, PHY. Each stage reads what earlier ones stored in tp. Returns TG3_EIO when a level 0 chip
// has no PCI-X capability, otherwise the result of the PHY identification.
int tigon3_identify_chip(tigon3_nic* tp) {
	pci_device* pci = tp->pci;
	uint32_t asic;

	// Memory-write-invalidate off: the chip's DMA does not follow it.
	uint16_t cmd;
	pci_read_config_word(pci, PCI_COMMAND, &cmd);
	pci_write_config_word(pci, PCI_COMMAND, uint16_t(cmd & ~TG3_COMMAND_MWI));

	// Chip identification, from the host-control word or one of its later homes.
	uint32_t misc;
	pci_read_config_dword(pci, TG3_CFG_HOST_CTRL, &misc);
	tp->chip_id = tigon3_read_chip_id(tp, misc);
	// Keeps the 16-bit id as the host-control word gave it, without the substitutions made in
	// chip_id; the early-revision test further down uses it.
	tp->chip_rev_id = misc >> 16;
	asic = tigon3_asic(tp);

	// The id half is merged into the stored word, so later writes of host_ctrl carry it along.
	tp->host_ctrl |= misc & 0xffff0000;
	pci_write_config_dword(pci, TG3_CFG_HOST_CTRL, tp->host_ctrl);

	// Generation ladder.
	tp->level = tigon3_level_of(asic);

	// Bus capabilities.
	tp->power_cap = uint8_t(pci_find_capability(pci, TG3_CAP_PM));
	int pcie = pci_find_capability(pci, TG3_CAP_PCIE);
	uint32_t state;
	pci_read_config_dword(pci, TG3_CFG_PCI_STATE, &state);
	if (pcie) {
		tp->bus_cap = uint8_t(pcie);
		tp->flags |= TG3_PCIE;
		uint16_t lnkctl;
		pci_read_config_word(pci, pcie + TG3_PCIE_LNKCTL, &lnkctl);
		if (lnkctl & TG3_PCIE_LNKCTL_CLKREQ) {
			if (asic == 0x5784 || asic == 0x5761 || tp->chip_id == 0x57780000 || tp->chip_id == 0x57780001)
				tp->flags |= TG3_LINK_CTL_CLOCK;
		} else if (tp->chip_id == 0x05717000) {
			tp->flags |= TG3_L1_THRESH;
		}
	} else if (asic == 0x5785) {
		tp->flags |= TG3_PCIE;
	} else if (tp->level == 0) {
		// Level 0 covers unknown chips too, so one with neither a PCI Express nor a PCI-X
		// capability is turned down here.
		int pcix = pci_find_capability(pci, TG3_CAP_PCIX);
		if (!pcix)
			return TG3_EIO;
		tp->bus_cap = uint8_t(pcix);
		if (!(state & TG3_PCI_STATE_CONV_PCI))
			tp->flags |= TG3_PCIX;
	}

	// Cache line and latency, restored after every core reset.
	pci_read_config_byte(pci, TG3_CFG_CACHE_LINE, &tp->cache_line);
	pci_read_config_byte(pci, PCI_LATENCY_TIMER, &tp->latency);
	// The latency timer is raised to at least 64 bus clocks on this family, and the saved copy
	// with it, so that a restore does not bring back the lower value.
	if (asic == 0x1 && tp->latency < 0x40) {
		tp->latency = 0x40;
		pci_write_config_byte(pci, PCI_LATENCY_TIMER, tp->latency);
	}

	// One PCI-X revision needs its power state and command word set by hand.
	bool pcix_fixup = tigon3_chip_rev(tp) == 0x71 && tigon3_has(tp, TG3_PCIX);
	if (pcix_fixup) {
		uint32_t pm;
		pci_read_config_dword(pci, tp->power_cap + TG3_PM_CTRL, &pm);
		pci_write_config_dword(pci, tp->power_cap + TG3_PM_CTRL, (pm & ~TG3_PM_STATE_MASK) | (1u << 8));
		pci_read_config_word(pci, PCI_COMMAND, &cmd);
		pci_write_config_word(pci, PCI_COMMAND, uint16_t(cmd | 0x140));
	}

	// PCI state.
	if (state & TG3_PCI_STATE_BIT3)
		tp->flags |= TG3_PCI_STATE_B3;
	if (tp->chip_id == 0x2000 && !(state & TG3_PCI_STATE_RETRY_SAME))
		pci_write_config_dword(pci, TG3_CFG_PCI_STATE, state | TG3_PCI_STATE_RETRY_SAME);

	// Mailbox methods.
	if (asic == 0xc) {
		// All three methods go through the BAR here, so the caller has to map tp->regs before
		// identification.
		tp->write_irq_mailbox = tp->write_tx_mailbox = tp->write_rx_mailbox = tigon3_write_mailbox_mmio;
	} else {
		tp->write_irq_mailbox = tigon3_write_reg;
		tp->write_tx_mailbox = tp->write_rx_mailbox = tigon3_write_mailbox;
	}

	// Power state D0, host control, memory arbiter on (SRAM reads need it).
	if (tp->power_cap) {
		// This cannot wait for tigon3_power_up: that function writes local_ctrl, which depends on
		// the write-protect flag, which in turn depends on the SRAM block read below.
		uint16_t pm;
		pci_read_config_word(pci, tp->power_cap + TG3_PM_CTRL, &pm);
		pci_write_config_word(pci, tp->power_cap + TG3_PM_CTRL, uint16_t(pm & ~TG3_PM_STATE_MASK));
	}
	mdelay(1);
	pci_write_config_dword(pci, TG3_CFG_HOST_CTRL, tp->host_ctrl);
	tigon3_write_reg(tp, TG3_MEMARB_MODE, tigon3_read_reg(tp, TG3_MEMARB_MODE) | TG3_MEMARB_ENABLE);

	// The boot firmware's configuration block.
	tp->phy_ident = 0xffffffff;
	tp->led_word = 0x800;
	tp->flags |= TG3_WRITE_PROTECT;
	tigon3_read_sram_config(tp);
	if (tp->subsys_vendor == 0x161f && (tp->subsys_device == 0x205a || tp->subsys_device == 0x2063))
		tp->flags &= ~TG3_WRITE_PROTECT;

	// Clock unit and local control.
	if (asic == 0x5761 || asic == 0x57780 || asic == 0x5784 || asic == 0x5785 || tp->level >= 4)
		tp->flags |= TG3_CLOCK_UNIT;
	// The base value is chosen first and bits are added afterwards. Starting from 0x01000008, a
	// device 0x1681 with TG3_NO_GPIO_KEEP ends at 0x01004818.
	tp->local_ctrl = 0x01000008;
	if (asic == 0x7 || tigon3_has(tp, TG3_WRITE_PROTECT))
		tp->local_ctrl = 0x01009008;
	else if (asic == 0x6)
		tp->local_ctrl = 0x01000048;
	if (asic == 0xa || asic == 0x57780 || asic == 0x57785)
		tp->local_ctrl |= 0x10;
	if (pci->device == 0x1681 || pci->device == 0x1688) {
		tp->local_ctrl |= 0x10;
		if (tigon3_has(tp, TG3_NO_GPIO_KEEP))
			tp->local_ctrl |= 0x4800;
	}

	// Power up, then the PHY flags that follow from the chip.
	tigon3_power_up(tp);
	tigon3_derive_phy_flags(tp);
	if (asic == 0x5784 && tigon3_chip_rev(tp) != 0x57840) {
		tp->otp_phy_cfg = tigon3_otp_phy_word(tp);
		// A zero word means no usable PHY setting was obtained, so a fixed one is used.
		if (!tp->otp_phy_cfg)
			tp->otp_phy_cfg = 0x286c1640;
	}

	// MDIO and coalescing defaults.
	tp->mdio_mode_word = tigon3_has(tp, TG3_CLOCK_UNIT) ? 0x8000 : 0xc0000;
	// Starts the base that later steps extend: 0x100, plus 4 for the chips below, with 0x600 for
	// tagging, makes 0x704.
	tp->coalesce_base = (tigon3_chip_rev(tp) == 0x70 || tigon3_chip_rev(tp) == 0x71) ? 0 : 0x100;
	if (tp->chip_id == 0x05720000 || tp->chip_id == 0x05719000 || asic == 0x5717) {
		tp->coalesce_base += 4;
		tp->mode_word |= 0x10000000;
	}

	// PHY address, mode word, clocks.
	tigon3_choose_phy_address(tp);
	// Only these bits of the current mode register survive; the rest comes from mode_word.
	uint32_t keep = asic == 0x5720 ? 0x580c0 : 0x10000;
	tigon3_write_reg(tp, TG3_GRC_MODE, (tigon3_read_reg(tp, TG3_GRC_MODE) & keep) | tp->mode_word);
	tigon3_clock_setup(tp);
	tigon3_write_reg(tp, TG3_CFG_MEM_BASE, 0);

	// The earliest revisions need a write to their memory-mapped test registers once.
	if (!(state & TG3_PCI_STATE_CONV_PCI) && !pcix_fixup &&
	    (tp->chip_rev_id == 0x0000 || tp->chip_rev_id == 0x0100 || tp->chip_rev_id == 0x0102 ||
	     tp->chip_rev_id == 0x0105)) {
		tp->regs.write32(0x8300, 0);
		tp->regs.write32(0x8304, 0);
		tp->regs.write32(0x8304, 0xffffffff);
		// The read makes sure the posted memory writes before it have reached the chip.
		tp->regs.read32(0x8300);
	}

	// Bus speed, status tagging, 10/100-only boards.
	udelay(50);
	uint32_t misc_cfg = tigon3_read_reg(tp, TG3_GRC_MISC_CFG);
	// Tests bits 16, 14 and 13 and ignores bit 15: 0x10000 and 0x18000 both match.
	if (asic == 0x3 && (misc_cfg & 0x16000) == 0x10000)
		tp->flags |= TG3_FAST_PCI_BUS;
	if (!tigon3_has(tp, TG3_FAST_PCI_BUS) && asic != 0x7) {
		tp->flags |= TG3_STATUS_TAGGING;
		tp->coalesce_base |= 0x600;
		// Stored in host_ctrl as well as written out, so that masking and unmasking interrupts
		// keep tagging on.
		tp->host_ctrl |= TG3_HOST_CTRL_TAGGED_STATUS;
		pci_write_config_dword(pci, TG3_CFG_HOST_CTRL, tp->host_ctrl);
	}
	tp->mac_mode_word = tigon3_has(tp, TG3_MGMT_FW_MAC) ? 0x18000000 : 0;
	if (tigon3_is_10_100(tp, misc_cfg))
		tp->phy_quirks |= TG3_PHY_10_100;

	// The PHY.
	int rc = tigon3_identify_phy(tp);
	// Evaluated after the PHY identification, which may change the serdes flags, and before rc is
	// returned, so the quirk is settled even when that step failed.
	if (asic == 0x7 && !(tp->phy_quirks & TG3_PHY_SERDES))
		tp->phy_quirks |= TG3_PHY_ASIC7_COPPER;
	else
		tp->phy_quirks &= ~TG3_PHY_ASIC7_COPPER;
	return rc;
}

void tigon3_choose_bufmgr_values(tigon3_nic* tp) {
	static const uint32_t values[4][5] = {
		{0x00, 0x2a, 0xa0, 5, 0xa}, // level 4 and up
		{0x00, 0x04, 0x10, 5, 0xa}, // levels 1-3, one small-memory family
		{0x00, 0x10, 0x60, 5, 0xa}, // levels 1-3
		{0x50, 0x20, 0x60, 5, 0xa}, // level 0
	};
	// Family 0xc is level 2, so it has to be picked out before the general row for levels 1 to 3.
	unsigned row = tp->level >= 4 ? 0 : tp->level >= 1 ? (tigon3_asic(tp) == 0xc ? 1 : 2) : 3;
	for (unsigned i = 0; i < 5; i++)
		tp->bufmgr[i] = values[row][i];
}

// ---- station address -------------------------------------------------------------------------

static uint32_t tigon3_mac_eeprom_offset(tigon3_nic* tp) {
	// Chips with several ports keep one address per function. At level 5 function 0 uses 0x7c, 1
	// uses 0xcc, 2 uses 0x208 and 3 uses 0x258.
	uint32_t fn = PCI_FUNC(tp->pci->busdevfn);
	if (tigon3_asic(tp) == 0x2)
		return (tigon3_read_reg(tp, 0xb8) & (1u << 2)) ? 0xcc : 0x7c;
	if (tp->level == 5)
		return ((fn & 1) ? 0xcc : 0x7c) + (fn >= 2 ? 0x18c : 0);
	if (tigon3_asic(tp) == 0xc)
		return 0x10;
	return 0x7c;
}

// Tries SRAM, then EEPROM, then the MAC registers, and stores the result in hw_addr. The register
// fallback is taken when an EEPROM read fails; an address that was read but is not valid ends in
// TG3_EINVAL_MAC.
int tigon3_find_mac_address(tigon3_nic* tp) {
	uint8_t* mac = tp->netdev->hw_addr;
	uint32_t offset = tigon3_mac_eeprom_offset(tp);

	// The address the boot firmware left in SRAM.
	uint32_t hi, lo;
	tigon3_sram_read(tp, TG3_SRAM_MAC_HI, &hi);
	if (hi >> 16 == TG3_MAC_SIGNATURE) {
		tigon3_sram_read(tp, TG3_SRAM_MAC_LO, &lo);
		uint8_t addr[ETH_ALEN] = {uint8_t(hi >> 8),  uint8_t(hi),      uint8_t(lo >> 24),
					  uint8_t(lo >> 16), uint8_t(lo >> 8), uint8_t(lo)};
		// Checked in a local copy, so an invalid SRAM address never reaches hw_addr and the search
		// goes on.
		if (is_valid_ether_addr(addr)) {
			memcpy(mac, addr, ETH_ALEN);
			return 0;
		}
	}

	// The EEPROM's, else what the MAC registers hold.
	uint32_t w0, w1;
	if (tigon3_eeprom_read(tp, offset, &w0) == 0 && tigon3_eeprom_read(tp, offset + 4, &w1) == 0) {
		// The first two bytes sit in the upper half of w0 and the other four run upward from the
		// low byte of w1. w0 = 0x11000000 and w1 = 0x55443322 give 00:11:22:33:44:55.
		mac[0] = uint8_t(w0 >> 16), mac[1] = uint8_t(w0 >> 24);
		for (unsigned i = 0; i < 4; i++)
			mac[2 + i] = uint8_t(w1 >> (8 * i));
	} else {
		hi = tigon3_read_reg(tp, TG3_MAC_ADDR);
		lo = tigon3_read_reg(tp, TG3_MAC_ADDR + 4);
		// The same layout tigon3_write_mac_registers uses: two bytes in the high word, four in the
		// low word, most significant first.
		mac[0] = uint8_t(hi >> 8), mac[1] = uint8_t(hi);
		for (unsigned i = 0; i < 4; i++)
			mac[2 + i] = uint8_t(lo >> (24 - 8 * i));
	}
	return is_valid_ether_addr(mac) ? 0 : TG3_EINVAL_MAC;
}

} // namespace tarn
