// The Tigon3 model (see tigon3.h).
#include <string.h>
#include <map>
#include <vector>
#include "tests/platform/models/tigon3.h"

namespace tarn::test {

namespace {
constexpr uint32_t CFG_HOST_CTRL = 0x68, CFG_PCI_STATE = 0x70, CFG_REG_BASE = 0x78, CFG_MEM_BASE = 0x7c,
		   CFG_REG_DATA = 0x80, CFG_MEM_DATA = 0x84, CFG_STD_MBOX = 0x9c, CFG_RET_MBOX = 0xa4;
constexpr uint32_t MBOX_STD_PROD = 0x26c, MBOX_RET_CONS = 0x284, MBOX_TX_PROD = 0x304;
// Second place where the mailboxes appear: 0x5904 reaches the transmit producer at 0x304.
constexpr uint32_t MBOX_ALIAS = 0x5600;
constexpr uint32_t MAC_MODE = 0x400, MAC_STATUS = 0x404, TX_AUTONEG = 0x444, RX_AUTONEG = 0x448, MI_COM = 0x44c,
		   TX_MODE = 0x45c, RX_MODE = 0x468, HOSTCC_MODE = 0x3c00, STATUS_HI = 0x3c38, STATUS_LO = 0x3c3c,
		   STD_HI = 0x2450, STD_LO = 0x2454, MISC_CFG = 0x6804, EEPROM_ADDR = 0x6838, EEPROM_DATA = 0x683c,
		   RDMAC_MODE = 0x4800, WDMAC_MODE = 0x4c00, VCPU_STATUS = 0x5100, SG_DIG_CTRL = 0x5b0,
		   SG_DIG_STATUS = 0x5b4;
// The mode registers tested here share this enable bit.
constexpr uint32_t RUN = 1u << 1;
// The driver leaves the first value in SRAM before a reset, and the firmware answers with its
// bitwise complement.
constexpr uint32_t MAGIC = 0x4b657654, MAGIC_DONE = 0xb49a89ab;
constexpr unsigned RING = 512;
constexpr uint32_t POSTED_LEN = 0x600;

// Laid directly over host memory, so the eight words must stay 32 bytes in this order. The
// standard and return rings both use it.
struct rx_desc {
	uint32_t addr_hi, addr_lo, len, type_flags, csum, err_vlan, reserved, opaque;
};
// Sixteen bytes over host memory, with the length in the upper half of len_flags and the flags in
// the lower.
struct tx_desc {
	uint32_t addr_hi, addr_lo, len_flags, vlan;
};

// The small-memory family has nothing behind this range of its memory window.
void check_hole(const tigon3_model* chip, uint32_t addr) {
	DEVICE_EXPECT(!chip->asic_c() || addr < 0x300 || addr > 0x3fff, "tigon3: SRAM %#x in the hole", addr);
}

// These six offsets act on chip state. Other configuration offsets fall through to the ordinary
// PCI function model.
bool in_window(uint32_t off) {
	return off == CFG_REG_BASE || off == CFG_MEM_BASE || off == CFG_REG_DATA || off == CFG_MEM_DATA ||
	       off == CFG_STD_MBOX || off == CFG_RET_MBOX;
}
} // namespace

tigon3_model::tigon3_model(uint32_t busdevfn, const tigon3_kind& k)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), kind(k), fn(busdevfn, this), sram(SRAM_SIZE),
      eeprom(0x400, 0xff) {
	fn.set_ids(0x14e4, kind.device, 0x020000);
	fn.set16(0x2c, kind.subsys_vendor);
	fn.set16(0x2e, kind.subsys_device);
	fn.set_bar(0, uint32_t(BAR) | 0x4, BAR_SIZE); // 64-bit memory
	fn.set32(CFG_HOST_CTRL, kind.rev_id << 16);
	// A revision with 0xf as its top digit means the real chip ID is held elsewhere. Three places
	// get the same value, so the answer does not depend on which one the driver reads.
	if (kind.rev_id >> 12 == 0xf) {
		fn.set32(0xbc, kind.chip_id);
		fn.set32(0xf4, kind.chip_id);
		fn.set32(0xfc, kind.chip_id);
	}
	uint8_t pm = fn.add_capability(0x01, 8);
	(void)pm;
	// The capability list tells the driver which bus it is on: ID 0x10 is PCI Express and 0x07 is
	// PCI-X. Plain PCI has neither and sets a state bit instead.
	if (kind.bus == tigon3_kind::PCIE) {
		uint8_t pcie = fn.add_capability(0x10, 0x3c);
		fn.set16(pcie + 0x10, 0x0100);
	} else if (kind.bus == tigon3_kind::PCIX) {
		fn.add_capability(0x07, 8);
	} else {
		fn.set32(CFG_PCI_STATE, 1u << 2); // conventional PCI
	}
	if (kind.sram_block) {
		set_sram32(0x0b54, MAGIC);
		set_sram32(0x0b58, kind.sram_cfg);
		set_sram32(0x0b5c, 1u << 16);
	}
	set_mac(MAC);
	// As a boot ROM leaves it: coalescing and write DMA still running.
	regs[HOSTCC_MODE] = RUN;
	regs[WDMAC_MODE] = RUN;
	phy_reset();
	// The call above only loads the power-on register values, so it must not show up among the
	// resets a test counts.
	phy_resets = 0;
	fn.attach();
	attach();
}

tigon3_model::~tigon3_model() {
	detach();
	fn.detach();
}

// ---- configuration space ---------------------------------------------------------------------

int tigon3_model::config::read(uint32_t off, unsigned width, uint32_t* value) {
	if (in_window(off)) {
		DEVICE_EXPECT(width == 4, "tigon3: %u-byte window read at %#x", width, off);
		// The data registers act on whatever the base registers last selected: with 0x400 in
		// CFG_REG_BASE, CFG_REG_DATA reads MAC_MODE. The base does not advance by itself.
		if (off == CFG_REG_DATA)
			*value = chip->reg_read(chip->reg_base);
		else if (off == CFG_MEM_DATA)
			check_hole(chip, chip->mem_base), *value = chip->sram32(chip->mem_base);
		else if (off == CFG_REG_BASE)
			*value = chip->reg_base;
		else if (off == CFG_MEM_BASE)
			*value = chip->mem_base;
		else
			*value = chip->mailbox[off == CFG_STD_MBOX ? MBOX_STD_PROD : MBOX_RET_CONS];
		return 0;
	}
	return pci_function_model::read(off, width, value);
}

int tigon3_model::config::write(uint32_t off, unsigned width, uint32_t value) {
	if (in_window(off)) {
		DEVICE_EXPECT(width == 4, "tigon3: %u-byte window write at %#x", width, off);
		switch (off) {
		case CFG_REG_BASE:
			chip->reg_base = value;
			break;
		case CFG_MEM_BASE:
			chip->mem_base = value;
			break;
		case CFG_REG_DATA:
			chip->reg_write(chip->reg_base, value);
			break;
		case CFG_MEM_DATA:
			check_hole(chip, chip->mem_base);
			chip->set_sram32(chip->mem_base, value);
			break;
		default:
			// Counted apart from BAR mailbox writes, so a test can tell which path the driver
			// used.
			chip->cfg_mailbox_writes++;
			chip->mailbox_write(off == CFG_STD_MBOX ? MBOX_STD_PROD : MBOX_RET_CONS, value);
		}
		return 0;
	}
	// True when the access touches byte 0x6a or 0x6b. A 4-byte write at 0x68 does, while a 2-byte
	// write there ends at 0x69 and goes the ordinary way.
	if (off <= CFG_HOST_CTRL + 3 && off + width > CFG_HOST_CTRL + 2) {
		// The chip revision in the upper half is read-only.
		uint32_t rev = chip->kind.rev_id;
		// The whole write goes through first and the revision is then put back, which leaves the
		// lower half changed as asked.
		pci_function_model::write(off, width, value);
		set16(CFG_HOST_CTRL + 2, uint16_t(rev));
		return 0;
	}
	return pci_function_model::write(off, width, value);
}

// ---- registers -------------------------------------------------------------------------------

uint32_t tigon3_model::reg(uint32_t off) const {
	// Looking up with find keeps this const and adds no entry; a register never written reads as
	// zero.
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

uint32_t tigon3_model::status_word() const {
	if (!tbi())
		return link_up ? 1 : 0;
	uint32_t v = link_up ? 1 : 0;
	// The partner answers our configuration words with its own, and goes on sending
	// them when it asked for what we do not speak (next pages, fault bits).
	if (link_up && partner_word && ((reg(MAC_MODE) & (1u << 17)) || (partner_word & 0x1f86)))
		v |= 4;
	return v;
}

uint32_t tigon3_model::reg_read(uint32_t off) {
	if (off < 0x100) {
		DEVICE_EXPECT(off != CFG_REG_DATA && off != CFG_MEM_DATA, "tigon3: window data %#x through the window",
			      off);
		uint32_t v = 0;
		// Offsets below 0x100 lead back into configuration space. Following a data register there
		// would call reg_read again with the same base and never end, so the guard holds even if
		// the check above lets execution go on.
		if (off != CFG_REG_DATA && off != CFG_MEM_DATA)
			fn.read(off, 4, &v);
		return v;
	}
	if (off >= 0x200 && off < 0x400)
		return mailbox[off];
	if (off >= MBOX_ALIAS + 0x200 && off < MBOX_ALIAS + 0x400)
		return mailbox[off - MBOX_ALIAS];
	switch (off) {
	case MI_COM:
		// Each command leaves two reads that show bit 29 set, and the third read gives the result.
		if (mi_busy_reads) {
			mi_busy_reads--;
			return mi_com | (1u << 29);
		}
		return mi_com;
	case MAC_STATUS:
		return status_word();
	case RX_AUTONEG:
		if (!link_up)
			return 0;
		// Bit 6 joins the partner's word once the driver has a nonzero word of its own in
		// TX_AUTONEG.
		return partner_word | (reg(TX_AUTONEG) ? 0x40 : 0);
	case SG_DIG_STATUS: {
		// The chip's own 1000BASE-X negotiation completes against a negotiating partner
		// once it is enabled; the partner's pause bits show in the upper half.
		uint32_t v = 0;
		if (tbi() && link_up && partner_word && (reg(SG_DIG_CTRL) & (1u << 31))) {
			// Bit 1 reports completion. The partner's bit 15 moves to bit 19 and its bit 0 to bit
			// 20.
			v |= 1u << 1;
			v |= (partner_word & 0x8000) ? 1u << 19 : 0;
			v |= (partner_word & 0x0001) ? 1u << 20 : 0;
		}
		return v;
	}
	default:
		break;
	}
	uint32_t v = reg(off);
	// Faults change only the value returned, not the stored one. dead_bufmgr hides the run bit so
	// the block seems never to start, and stuck_blocks keeps it set so a block seems never to
	// stop.
	if (off == 0x4400 && dead_bufmgr)
		v &= ~RUN;
	for (uint32_t b : stuck_blocks)
		if (b == off)
			v |= RUN;
	return v;
}

void tigon3_model::reg_write(uint32_t off, uint32_t value) {
	// Logged before any effect, so the list keeps the order of register writes, including those
	// that start a reset.
	writes_to.push_back(off);
	if (off < 0x100) {
		DEVICE_EXPECT(off != CFG_REG_DATA && off != CFG_MEM_DATA, "tigon3: window data %#x through the window",
			      off);
		if (off != CFG_REG_DATA && off != CFG_MEM_DATA)
			fn.write(off, 4, value);
		return;
	}
	if (off >= 0x200 && off < 0x400)
		return mailbox_write(off, value);
	if (off >= MBOX_ALIAS + 0x200 && off < MBOX_ALIAS + 0x400)
		return mailbox_write(off - MBOX_ALIAS, value);
	switch (off) {
	case MI_COM: {
		unsigned addr = (value >> 21) & 0x1f, r = (value >> 16) & 0x1f;
		// No PHY answers on a TBI chip or at another address. Reads then give 0xffff and writes
		// are dropped, but the command still completes.
		bool present = !tbi() && addr == kind.phy_addr;
		// Bit 27 asks for a read and bit 26 for a write. The mask drops bit 29 and the old data:
		// with phy_addr 1 and the link down, 0x28210000 reads register 1 and leaves 0x08217949.
		if (value & (1u << 27))
			mi_com = (value & 0xdfff0000) | (present ? mdio_read(r) : 0xffff);
		else if (value & (1u << 26)) {
			if (present)
				mdio_write(r, uint16_t(value));
			mi_com = value & ~(1u << 29);
		}
		mi_busy_reads = 2;
		return;
	}
	case MISC_CFG:
		// Bit 0 clears itself. When it is set, core_reset also wipes the value just stored, so the
		// register reads zero afterwards.
		regs[off] = value & ~1u;
		if (value & 1)
			core_reset();
		return;
	case EEPROM_ADDR: {
		regs[off] = value & ~(1u << 30);
		// A read needs bits 31 and 25 together. With eeprom_dead the done bit 30 never appears,
		// and the driver has to time out.
		if ((value & 0x82000000) == 0x82000000 && !eeprom_dead) {
			uint32_t a = value & 0xfffc;
			DEVICE_EXPECT(a + 4 <= eeprom.size(), "tigon3: EEPROM address %#x", a);
			if (a + 4 <= eeprom.size())
				regs[EEPROM_DATA] = uint32_t(eeprom[a]) << 24 | uint32_t(eeprom[a + 1]) << 16 |
						    uint32_t(eeprom[a + 2]) << 8 | eeprom[a + 3];
			regs[off] |= 1u << 30;
		}
		return;
	}
	case 0x5c28:
		regs[off] = value;
		// The value is the SRAM address of the descriptor that dma_test reads. This register moves
		// data from host to chip, and 0x5c78 moves it back.
		if (value == 0x2000)
			dma_test(true);
		return;
	case 0x5c78:
		regs[off] = value;
		if (value == 0x2000)
			dma_test(false);
		return;
	case MAC_STATUS:
		return; // change bits are written to clear; none latch here
	default:
		break;
	}
	regs[off] = value;
	// The mode is stored first because transmit() looks for the run bit there. Switching the
	// transmitter on also sends what the producer index already covers.
	if (off == TX_MODE)
		transmit();
}

uint32_t tigon3_model::sram32(uint32_t addr) const {
	if (addr + 4 > SRAM_SIZE)
		return 0;
	uint32_t v;
	memcpy(&v, &sram[addr], 4);
	return v;
}

void tigon3_model::set_sram32(uint32_t addr, uint32_t value) {
	if (addr + 4 <= SRAM_SIZE)
		memcpy(&sram[addr], &value, 4);
}

// ---- reset -----------------------------------------------------------------------------------

// The core reset: every register and mailbox to zero, the PCI function's bus-master,
// host-control and state words lost, then the boot firmware's run.
void tigon3_model::core_reset() {
	reset_count++;
	// SRAM survives the reset, so the driver's request is read from it. The small-memory family
	// needs no request.
	bool handshake = sram32(0x0b50) == MAGIC;
	if (asic_c())
		handshake = true;
	regs.clear();
	mailbox.clear();
	// The chip's own ring positions restart with the mailboxes. If they kept old values, the next
	// transmit or receive would start in the middle of a ring.
	std_cons = ret_prod = tx_cons = 0;
	// Clears memory decoding and bus mastering. The driver must restore them, or the later DMA
	// checks fail.
	fn.set16(0x04, uint16_t(fn.get16(0x04) & ~0x6u));
	fn.set16(CFG_HOST_CTRL, 0);
	fn.set32(CFG_PCI_STATE, kind.bus == tigon3_kind::PCI ? 1u << 2 : 0);
	// Without firmware, or without the request, no answer is left and the driver's wait runs out.
	if (firmware && handshake)
		boot_firmware();
}

void tigon3_model::boot_firmware() {
	// This bit must be set after the registers are cleared, or the reset would erase the answer.
	if (asic_c())
		regs[VCPU_STATUS] |= 1u << 26;
	else
		set_sram32(0x0b50, MAGIC_DONE);
}

// ---- the PHY ---------------------------------------------------------------------------------

void tigon3_model::phy_reset() {
	phy_resets++;
	memset(phy, 0, sizeof(phy));
	phy[0] = 0x1140;
	// The ID is split over two registers. For 0x12345678, register 2 gets bits 10 to 25, 0x8d15,
	// and register 3 joins the top six bits with the low ten, giving 0x1278.
	phy[2] = uint16_t((kind.phy_id >> 10) & 0xffff);
	phy[3] = uint16_t(((kind.phy_id >> 16) & 0xfc00) | (kind.phy_id & 0x3ff));
	phy[4] = 0x01e1;
	phy[9] = 0x0300;
	memset(aux_shadow, 0, sizeof(aux_shadow));
	aux_selected = false;
	dsp.clear();
}

uint16_t tigon3_model::mdio_read(unsigned r) {
	switch (r) {
	case 1:
		// Link up adds bit 2, link status, and bit 5, negotiation complete.
		return uint16_t(0x7949 | (link_up ? 0x24 : 0));
	case 5:
		return link_up ? partner_adv : 0;
	case 0x0a:
		return link_up ? 0x3c00 : 0;
	case 0x15: {
		unsigned ch = phy[0x17] >> 13;
		// Reads back the test pattern of the channel chosen by the top three bits of register
		// 0x17. Words come in the order written, then zeros past the end. dsp_corrupt flips the
		// lowest bit so that the driver's comparison fails.
		if (phy[0x16] == 0x802 && (phy[0x17] & 0x1fff) == 0x200 && ch < 4) {
			auto& c = dsp_channel[ch];
			uint16_t v = dsp_read_pos < c.size() ? c[dsp_read_pos] : 0;
			dsp_read_pos++;
			return dsp_corrupt ? uint16_t(v ^ 1) : v;
		}
		return dsp[phy[0x17]];
	}
	case 0x18:
		return aux_selected ? aux_shadow[aux_select] : phy[0x18];
	case 0x19:
		return link_up ? aux_speed : 0;
	default:
		return phy[r];
	}
}

void tigon3_model::mdio_write(unsigned r, uint16_t v) {
	switch (r) {
	case 0:
		if (v & 0x8000)
			phy_reset();
		else
			phy[0] = uint16_t(v & ~0x0200); // restart self-clears
		return;
	case 0x15: {
		unsigned ch = phy[0x17] >> 13;
		// In write mode each word joins the channel's pattern. Outside it, the word goes to the
		// single DSP address in register 0x17.
		if (phy[0x16] == 2 && (phy[0x17] & 0x1fff) == 0x200 && ch < 4)
			dsp_channel[ch].push_back(v);
		else
			dsp[phy[0x17]] = v;
		return;
	}
	case 0x16:
		phy[0x16] = v;
		// Entering write mode empties the selected pattern, so register 0x17 must be set first.
		// For channel 1: write 0x2200 to 0x17, 2 to 0x16, the words to 0x15, then 0x802 to 0x16 to
		// rewind and read them back.
		if (v == 2 && (phy[0x17] & 0x1fff) == 0x200 && (phy[0x17] >> 13) < 4)
			dsp_channel[phy[0x17] >> 13].clear();
		if (v == 0x802)
			dsp_read_pos = 0;
		return;
	case 0x18:
		// A value ending in 7 with bit 15 clear only picks a shadow for the next read: 0x2007
		// selects shadow 2. Anything else is stored in the shadow its low three bits name.
		if ((v & 7) == 7 && !(v & 0x8000)) {
			aux_select = (v >> 12) & 7;
			aux_selected = true;
		} else {
			aux_shadow[v & 7] = v;
			aux_selected = false;
			phy[0x18] = v;
		}
		return;
	default:
		phy[r] = v;
	}
}

// ---- DMA -------------------------------------------------------------------------------------

uint64_t tigon3_model::host_addr(uint32_t hi_reg, uint32_t lo_reg) const {
	return uint64_t(reg(hi_reg)) << 32 | reg(lo_reg);
}

uint64_t tigon3_model::sram_addr(uint32_t block) const {
	// The high word comes first in SRAM, each in host byte order. A zero result means the driver
	// has not set the ring up.
	uint32_t hi, lo;
	memcpy(&hi, &sram[block], 4);
	memcpy(&lo, &sram[block + 4], 4);
	return uint64_t(hi) << 32 | lo;
}

void tigon3_model::dma_test(bool to_chip) {
	// No completion is posted, so the driver sees a transfer that never ends.
	if (dma_dead)
		return;
	dma_tests++;
	DEVICE_EXPECT(fn.get16(0x04) & 4, "tigon3: DMA without bus mastering");
	DEVICE_EXPECT(reg(to_chip ? RDMAC_MODE : WDMAC_MODE) & RUN, "tigon3: DMA test with the engine off");
	// The descriptor at 0x2000 holds the host address in two words, then the chip address, then a
	// control word with the length in its low 16 bits.
	uint64_t host = sram_addr(0x2000);
	uint32_t chip = sram32(0x2008), ctl = sram32(0x200c);
	uint32_t len = ctl & 0xffff;
	DEVICE_EXPECT(chip + len <= SRAM_SIZE, "tigon3: DMA test of %u bytes at %#x", len, chip);
	if (chip + len > SRAM_SIZE)
		return;
	if (to_chip) {
		dma_read(host, &sram[chip], len);
		// Completion is reported by giving back the descriptor's SRAM address.
		regs[0x5cd8] = 0x2000;
	} else {
		dma_write(host, &sram[chip], len);
		// A wrong write boundary loses data on this chip's bus.
		uint32_t dma_ctl = fn.get32(0x6c);
		// Unless the boundary field holds 0x800, the word at byte 64 is spoiled after the copy, so
		// a driver that checks its data finds the mismatch.
		if (dma_bad_boundary && (dma_ctl & 0x3800) != 0x800)
			dma_write32(host + 64, 0xdeadbeef);
		regs[0x5d08] = 0x2000;
	}
}

uint32_t tigon3_model::causes_standing() const {
	uint64_t sb = host_addr(STATUS_HI, STATUS_LO);
	// Bit 0 says the indices moved and bit 1 that the link changed. Nothing stands without a
	// status block or while coalescing is stopped.
	return sb && (reg(HOSTCC_MODE) & RUN) ? dma_read32(sb) & 3 : 0;
}

void tigon3_model::set_status(uint32_t bits) {
	uint64_t sb = host_addr(STATUS_HI, STATUS_LO);
	if (!sb || !(reg(HOSTCC_MODE) & RUN))
		return;
	// The new bits are merged in, so a cause the driver has not cleared stays.
	dma_write32(sb, dma_read32(sb) | bits);
}

void tigon3_model::write_indices(uint16_t ret_producer, uint16_t tx_consumer) {
	uint64_t sb = host_addr(STATUS_HI, STATUS_LO);
	// The return producer is the lower half and the transmit consumer the upper. The indices go in
	// before the updated bit, and the status block address must already be programmed.
	dma_write32(sb + 0x10, uint32_t(ret_producer) | uint32_t(tx_consumer) << 16);
	set_status(1);
}

void tigon3_model::transmit() {
	// Reached from the producer mailbox, from TX_MODE and from hold_tx, so missing preconditions
	// end it quietly and a later call picks up the work.
	if (tx_held || !(reg(TX_MODE) & RUN))
		return;
	uint64_t ring = sram_addr(0x100);
	uint64_t sb = host_addr(STATUS_HI, STATUS_LO);
	if (!ring || !sb)
		return;
	uint32_t prod = mailbox[MBOX_TX_PROD];
	DEVICE_EXPECT(prod < RING, "tigon3: transmit producer %u", prod);
	if (tx_cons == prod % RING)
		return; // nothing new: the status block stays as it is
	DEVICE_EXPECT(fn.get16(0x04) & 4, "tigon3: transmit without bus mastering");
	// The consumer chases the producer around the ring: from 510 with the producer at 2 it sends
	// 510, 511, 0 and 1. Equal indices mean empty.
	while (tx_cons != prod % RING) {
		auto* d = dma_ptr<tx_desc>(ring + 16 * tx_cons);
		uint32_t len = d->len_flags >> 16;
		// Each descriptor must carry a whole frame, because the model does not join fragments.
		DEVICE_EXPECT(d->len_flags & 4, "tigon3: transmit descriptor %u without its end flag", tx_cons);
		DEVICE_EXPECT(len >= 60 && len <= 1518, "tigon3: transmit length %u", len);
		uint64_t a = uint64_t(d->addr_hi) << 32 | d->addr_lo;
		auto* p = static_cast<const uint8_t*>(dma_at(a, len));
		sent.emplace_back(p, p + len);
		tx_cons = (tx_cons + 1) % RING;
	}
	uint32_t w = dma_read32(sb + 0x10);
	// One update covers the whole batch and keeps the return producer in the lower half.
	dma_write32(sb + 0x10, (w & 0xffff) | tx_cons << 16);
	set_status(1);
}

void tigon3_model::mailbox_write(uint32_t off, uint32_t value) {
	// Stored before transmit(), which reads the producer from here. The receive indices need no
	// action now, since inject_rx looks at them when a frame arrives.
	mailbox[off] = value;
	if (off == MBOX_TX_PROD)
		transmit();
}

// Takes the next standard buffer, fills it and reports it on the return ring. A negative len or
// opaque means the true value; others replace what the driver sees. False means the frame was
// dropped with no index moved.
bool tigon3_model::inject_rx(const bytes& frame, long len, uint32_t err, long opaque) {
	uint64_t sb = host_addr(STATUS_HI, STATUS_LO), std_ring = host_addr(STD_HI, STD_LO);
	uint64_t ret_ring = sram_addr(0x200);
	if (!(reg(RX_MODE) & RUN) || !sb || !std_ring || !ret_ring || !link_up)
		return false; // a stopped chip touches no memory
	uint32_t std_prod = mailbox[MBOX_STD_PROD];
	DEVICE_EXPECT(std_prod < RING, "tigon3: standard producer %u", std_prod);
	if (std_cons == std_prod % RING)
		return false;
	// One return slot stays unused, since equal indices mean empty: with the consumer at 0, a
	// producer at 511 counts as full.
	if ((ret_prod + 1) % RING == mailbox[MBOX_RET_CONS] % RING)
		return false;
	auto* s = dma_ptr<rx_desc>(std_ring + 32 * std_cons);
	DEVICE_EXPECT((s->len & 0xffff) == POSTED_LEN && s->type_flags == 4, "tigon3: standard descriptor %u: %#x %#x",
		      std_cons, s->len, s->type_flags);
	// The frame and its CRC, as far as the posted length goes.
	bytes data(frame);
	data.insert(data.end(), 4, 0xcc);
	// The reported length includes four CRC bytes, so 60 bytes give 64. A 1600-byte frame fills
	// the 1536 posted bytes and reports 1540.
	size_t n = data.size() <= POSTED_LEN ? data.size() - 4 : POSTED_LEN;
	uint64_t a = uint64_t(s->addr_hi) << 32 | s->addr_lo;
	size_t written = data.size() < POSTED_LEN ? data.size() : POSTED_LEN;
	memcpy(dma_at(a, written), data.data(), written);
	auto* r = dma_ptr<rx_desc>(ret_ring + 32 * ret_prod);
	*r = rx_desc{};
	r->addr_hi = s->addr_hi;
	r->addr_lo = s->addr_lo;
	r->len = len >= 0 ? uint32_t(len) : uint32_t(n + 4);
	r->type_flags = 4;
	r->err_vlan = err;
	// The opaque value comes back unchanged from the posted descriptor, so the driver can tell
	// which buffer was filled.
	r->opaque = opaque >= 0 ? uint32_t(opaque) : s->opaque;
	std_cons = (std_cons + 1) % RING;
	ret_prod = (ret_prod + 1) % RING;
	uint32_t w = dma_read32(sb + 0x10);
	// Only the lower half changes, so the transmit consumer is kept. The updated bit follows last,
	// when data, descriptor and index are all in place.
	dma_write32(sb + 0x10, (w & 0xffff0000) | ret_prod);
	set_status(1);
	return true;
}

bool tigon3_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// 1603 is beyond the 1536 bytes posted, and the 2 used below is less than even the four
		// CRC bytes. The error case keeps the true length and sets only error bits.
		return inject_rx(frame, 1603);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 2);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, 0x00040000);
	default:
		return false;
	}
}

void tigon3_model::hold_tx(bool hold) {
	tx_held = hold;
	// Called either way: while holding it returns at once, and on release it sends what has
	// gathered.
	transmit();
}

void tigon3_model::set_link(bool up) {
	link_up = up;
	// Raises the link cause even if the state is the same as before.
	set_status(2);
}

// The address lives where the boot firmware and the EEPROM keep it.
void tigon3_model::set_mac(const uint8_t* mac) {
	if (kind.sram_block && !asic_c()) {
		// The first two address bytes sit below the 0x484b marker, and the other four fill the
		// next word.
		set_sram32(0x0c14, 0x484b0000 | uint32_t(mac[0]) << 8 | mac[1]);
		set_sram32(0x0c18, uint32_t(mac[2]) << 24 | uint32_t(mac[3]) << 16 | uint32_t(mac[4]) << 8 | mac[5]);
	}
	// Three copies serve the different EEPROM layouts. Each starts two bytes into its word, so the
	// first two address bytes are that word's lower half.
	for (uint32_t base : {0x10u, 0x7cu, 0xccu})
		memcpy(&eeprom[base + 2], mac, 6);
}

// ---- the memory BAR --------------------------------------------------------------------------

uint64_t tigon3_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(off == 0x8300 || off == 0x8304, "tigon3: %u-byte BAR read at %#llx", width,
		      (unsigned long long)off);
	// Kept under 0x18300 and 0x18304, so BAR accesses do not mix with what the register window
	// stores at 0x8300. A core reset clears them too.
	return regs[uint32_t(off) | 0x10000];
}

void tigon3_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "tigon3: %u-byte BAR write", width);
	// Only the small-memory family takes mailbox writes through the BAR, at the alias: 0x5904
	// becomes 0x304 and can start a transmit.
	if (asic_c() && off >= MBOX_ALIAS + 0x200 && off < MBOX_ALIAS + 0x400) {
		mmio_mailbox_writes++;
		mailbox_write(uint32_t(off) - MBOX_ALIAS, uint32_t(value));
		return;
	}
	DEVICE_EXPECT(off == 0x8300 || off == 0x8304, "tigon3: BAR write of %#llx at %#llx", (unsigned long long)value,
		      (unsigned long long)off);
	regs[uint32_t(off) | 0x10000] = uint32_t(value);
}

} // namespace tarn::test
