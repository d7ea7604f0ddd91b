// The SiS 190 model (see sis190.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/sis190.h"

namespace tarn::test {

namespace {
// Models a network function, the bridge beside it and its PHYs through a bank of 32-bit words
// indexed by offset / 4. write() acts on the registers that have side effects and stores the
// others. EEPROM and PHY accesses finish within the write that starts them. run_tx() and receive()
// walk rings of 16-byte descriptors in host memory, taking one only while its OWN bit is set and
// clearing that bit to hand it back.
constexpr unsigned TXCTL = 0x00, TXRING = 0x04, RXCTL = 0x10, RXRING = 0x14, ISR = 0x20, INTCTL = 0x28;
constexpr unsigned ROMCTL = 0x38, ROMINTF = 0x3c, GMIICTL = 0x44, RGDELAY = 0x58;
constexpr uint32_t ISR_LINK = 1u << 16, ISR_RX = 1u << 6, ISR_TX = 1u << 2;
constexpr uint32_t OWN = 1u << 31, RING_END = 1u << 31;
constexpr uint16_t BMSR_LINK = 0x0004, BMSR_ANEG = 0x0020;
constexpr uint32_t BRIDGE_BDF_SLOT = 2;
} // namespace

sis190_model::sis190_model(uint32_t busdevfn)
    : nic_chip(busdevfn), register_model(MMIO, BAR, 0x80), fn(busdevfn),
      bridge(PCI_BUSDEVFN(PCI_SEG(busdevfn), PCI_BUS(busdevfn), BRIDGE_BDF_SLOT, 0)), ports(this) {
	fn.set_ids(0x1039, 0x0190, 0x020000);
	fn.set_bar(0, uint32_t(BAR), 0x80);
	fn.set8(0x73, 0x01); // the address may come from the bridge
	bridge.set_ids(0x1039, 0x0968, 0x060100);
	bridge.set8(0x48, 0x02); // ports hidden
	fn.attach();
	bridge.attach();
	ports.attach();
	attach();
}

sis190_model::~sis190_model() {
	detach();
	ports.detach();
	bridge.detach();
	fn.detach();
}

sis190_model::phy_chip& sis190_model::add_phy(unsigned address, uint16_t id1, uint16_t id2, bool link) {
	phy_chip p{};
	p.address = address;
	p.regs[0] = 0x1140;
	p.regs[1] = uint16_t(0x7809 | (link ? BMSR_LINK | BMSR_ANEG : 0));
	p.regs[2] = id1;
	p.regs[3] = id2;
	p.regs[4] = 0x01e1;
	p.regs[5] = 0x45e1; // the partner: 100 and 10, both duplexes, pause
	phys.push_back(p);
	return phys.back();
}

sis190_model::phy_chip* sis190_model::phy_at(unsigned address) {
	for (auto& p : phys)
		if (p.address == address)
			return &p;
	return nullptr;
}

void sis190_model::set_mac(const uint8_t* mac) {
	eeprom[0] = 0x0001;
	// The address fills words 3 to 5, low byte first: one that begins 00:11 makes word 3 0x1100.
	for (unsigned i = 0; i < 3; i++)
		eeprom[3 + i] = uint16_t(mac[2 * i] | mac[2 * i + 1] << 8);
}

void sis190_model::set_link(bool up) {
	for (auto& p : phys)
		p.regs[1] = uint16_t(up ? (p.regs[1] | BMSR_LINK | BMSR_ANEG) : (p.regs[1] & ~(BMSR_LINK | BMSR_ANEG)));
	// Latched on every call, even when the link state does not change.
	regs[ISR / 4] |= ISR_LINK;
}

void sis190_model::mdio(uint32_t cmd) {
	// For example 0x0850 reads register 1 of the PHY at address 1; bit 0x20 would make it a write
	// of the top half. An address with no PHY returns 0xffff.
	unsigned addr = (cmd >> 6) & 0x1f, reg = (cmd >> 11) & 0x1f;
	phy_chip* p = phy_at(addr);
	uint32_t data = 0xffff;
	if (p && (cmd & 0x20)) {
		p->regs[reg] = uint16_t(cmd >> 16);
		if (reg == 0 && (p->regs[0] & 0x8000))
			p->reset_reads = 2;
		data = p->regs[reg];
	} else if (p) {
		// A reset shows as running for one read of register 0 and as finished on the second, so a
		// driver has to poll for it.
		if (reg == 0 && p->reset_reads && --p->reset_reads == 0)
			p->regs[0] = uint16_t(p->regs[0] & ~0x8000);
		data = p->regs[reg];
	}
	// Done at once: the request bit reads clear, the data is in the top half.
	regs[GMIICTL / 4] = (cmd & 0xffef & ~0x20u) | (data << 16);
}

uint64_t sis190_model::read(uint64_t off, unsigned width) {
	if (off == ROMCTL)
		return eeprom_present ? 0x02 : 0;
	if (width == 4)
		return regs[off / 4];
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= uint64_t(reg8(unsigned(off) + i)) << (8 * i);
	return v;
}

void sis190_model::write(uint64_t off, unsigned width, uint64_t value) {
	auto v = uint32_t(value);
	// Narrow writes only merge their bytes into the stored words. Acknowledgements, resets and
	// other commands need a 4-byte write.
	if (width != 4) {
		for (unsigned i = 0; i < width; i++) {
			unsigned o = unsigned(off) + i;
			uint32_t shift = 8 * (o % 4);
			regs[o / 4] =
				(regs[o / 4] & ~(0xffu << shift)) | (uint32_t(uint8_t(value >> (8 * i))) << shift);
		}
		return;
	}
	switch (off) {
	case ISR:
		// Ones clear and zeros keep: with 0x44 standing, writing 0x40 leaves 0x04.
		regs[ISR / 4] &= ~v;
		return;
	case INTCTL:
		// Stops both directions and rewinds to the first descriptors, but the ring addresses in
		// regs survive.
		if (v & 0x8000) {
			chip_resets++;
			tx_on = rx_on = false;
			tx_index = rx_index = 0;
		}
		regs[INTCTL / 4] = v;
		return;
	case ROMINTF:
		if (v & 0x80) {
			// The read is done at once: not busy, the word in the top half.
			unsigned word = (v >> 10) & 0x3f;
			regs[ROMINTF / 4] = (v & ~0x80u) | (uint32_t(eeprom[word]) << 16);
		}
		return;
	case GMIICTL:
		if (v & 0x10)
			mdio(v);
		else
			regs[GMIICTL / 4] = v;
		return;
	case RGDELAY:
		rgmii_writes.push_back(v);
		regs[off / 4] = v;
		return;
	case TXCTL:
		regs[TXCTL / 4] = v;
		tx_on = (v & 0x01) != 0;
		// Switching the transmitter off rewinds it, so the next start begins at the ring's first
		// descriptor.
		if (!tx_on)
			tx_index = 0;
		if ((v & 0x10) || tx_on)
			run_tx();
		return;
	case RXCTL:
		regs[RXCTL / 4] = v;
		rx_on = (v & 0x01) != 0;
		if (!rx_on)
			rx_index = 0;
		return;
	default:
		regs[(off / 4) & 31] = v;
	}
}

void sis190_model::hold_tx(bool hold) {
	tx_held = hold;
	run_tx();
}

void sis190_model::run_tx() {
	// At most eight descriptors go per call; later ones wait for another TXCTL write or hold_tx()
	// call. A zero ring address means no ring.
	for (unsigned n = 0; !tx_held && tx_on && regs[TXRING / 4] && n < 8; n++) {
		uint64_t d = regs[TXRING / 4] + 16ull * tx_index;
		uint32_t status = dma_read32(d + 4);
		if (!(status & OWN))
			return;
		bytes out(dma_read32(d) & 0xffff);
		dma_read(dma_read32(d + 8), out.data(), out.size());
		if (!tx_fails)
			sent.push_back(out);
		dma_write32(d + 4, tx_fails ? 0x00010000 : 0);
		regs[ISR / 4] |= ISR_TX;
		// The descriptor's last word marks the ring's end; without that mark the index simply
		// advances.
		tx_index = (dma_read32(d + 12) & RING_END) ? 0 : tx_index + 1;
	}
}

bool sis190_model::receive(const bytes& frame, int len, int frags) {
	if (!rx_on || !regs[RXRING / 4])
		return false;
	uint64_t d = regs[RXRING / 4] + 16ull * rx_index;
	uint32_t status = dma_read32(d + 4);
	if (!(status & OWN))
		return false;
	uint32_t control = dma_read32(d + 12);
	bytes data(frame);
	data.insert(data.end(), {0x5a, 0x5b, 0x5c, 0x5d}); // the CRC
	size_t room = control & 0xffff;
	// The copy never exceeds the room the descriptor gives, whatever `len` claims. By default the
	// reported length counts the CRC, so a 60-byte frame reports 64.
	size_t n = data.size() < room ? data.size() : room;
	dma_write(dma_read32(d + 8), data.data(), n);
	uint32_t length = len >= 0 ? uint32_t(len) : uint32_t(n);
	uint32_t pieces = frags >= 0 ? uint32_t(frags) : 1;
	dma_write32(d, (length & 0xffff) | pieces << 16);
	// Clearing the status word returns ownership, so it comes after the data and the length.
	dma_write32(d + 4, 0);
	regs[ISR / 4] |= ISR_RX;
	rx_index = (control & RING_END) ? 0 : rx_index + 1;
	return true;
}

bool sis190_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Only the reported length is 4095; the bytes written still fit the buffer.
		return receive(frame, 0x0fff, -1);
	case RX_SHORTER_THAN_HEADER:
		return receive(frame, 3, -1);
	case RX_PARTIAL:
		return receive(frame, -1, 2);
	default:
		return false;
	}
}

uint64_t sis190_model::bridge_ports::read(uint64_t off, unsigned) {
	// The data port reads 0xff until the driver clears bit 0x02 in the bridge's configuration byte
	// 0x48. The index goes to port 0 first, then the byte is read from port 1.
	if (off != 1 || (chip->bridge.get8(0x48) & 0x02))
		return 0xff;
	return cmos[index % 32];
}

void sis190_model::bridge_ports::write(uint64_t off, unsigned, uint64_t value) {
	if (off == 0)
		index = uint8_t(value);
}

} // namespace tarn::test
