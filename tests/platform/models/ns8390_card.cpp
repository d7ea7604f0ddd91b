#include "tests/platform/models/ns8390_card.h"
#include <string.h>

namespace tarn::test {

// Command register bits.
constexpr uint8_t STP = 0x01, STA = 0x02, TXP = 0x04, RD_READ = 0x08, RD_WRITE = 0x10, RD_ABORT = 0x20;
// Interrupt status bits.
constexpr uint8_t PRX = 0x01, PTX = 0x02, OVW = 0x10, RDC = 0x40, RST = 0x80;

ns8390_card::ns8390_card(uint16_t base, layout_type l, const uint8_t (&m)[6], uint32_t busdevfn)
    : register_model(PORT, base, 0x20), nic_chip(busdevfn), layout(l) {
	set_mac(m);
	if (busdevfn != ON_ISA) {
		fn = std::make_unique<pci_function_model>(busdevfn);
		fn->set_ids(0x10ec, 0x8029, 0x020000);
		fn->set_bar(0, base | PCI_BASE_ADDRESS_SPACE_IO, 0x20);
		fn->attach();
	}
	attach();
}

void ns8390_card::set_mac(const uint8_t* m) {
	memcpy(mac, m, 6);
	// A word-wide card's PROM repeats each byte; its bytes 14 and 15 mark it as such.
	for (unsigned i = 0; i < 16; i++)
		mem[i] = layout == NE1000 ? (i < 6 ? mac[i] : 0) : (i < 12 ? mac[i / 2] : 0x57);
}

void ns8390_card::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold && (cr & TXP))
		tx_complete();
}

bool ns8390_card::is_memory(unsigned addr) const {
	switch (layout) {
	case NE1000:
		return addr >= 0x2000 && addr < 0x4000;
	case NE2000:
		return addr >= 0x4000 && addr < 0x8000;
	default:
		return false;
	}
}

uint64_t ns8390_card::read(uint64_t off, unsigned width) {
	if (off == 0x10) {
		// The data port moves a word per access when word-wide, else a byte.
		if (dcr & 0x01) {
			// A word completes an odd count with its first byte.
			word_accesses++;
			bool last = rbcr == 1;
			uint8_t lo = dma_byte_read();
			return last ? lo : lo | (dma_byte_read() << 8);
		}
		byte_accesses++;
		return dma_byte_read();
	}
	if (off == 0x1f && width == 1)
		return 0x00;
	if (off < 0x10 && width == 1) {
		tx_progress();
		return reg_read(unsigned(off));
	}
	return (1ull << (8 * width)) - 1;
}

void ns8390_card::write(uint64_t off, unsigned width, uint64_t value) {
	if (off == 0x10) {
		if (dcr & 0x01) {
			word_accesses++;
			bool last = rbcr == 1;
			dma_byte_write(uint8_t(value));
			if (!last)
				dma_byte_write(uint8_t(value >> 8));
		} else {
			byte_accesses++;
			dma_byte_write(uint8_t(value));
		}
		return;
	}
	if (off == 0x1f && width == 1) {
		// A write to the reset port resets the card.
		reset_count++;
		started = false;
		remote = RD_ABORT;
		cr = STP | RD_ABORT;
		isr = RST;
		tx_left = 0;
		return;
	}
	if (off < 0x10 && width == 1)
		reg_write(unsigned(off), uint8_t(value));
}

uint8_t ns8390_card::reg_read(unsigned reg) {
	if (reg == 0)
		return cr;
	if (page() == 1) {
		if (reg <= 6)
			return par[reg - 1];
		if (reg == 7)
			return curr;
		return mar[reg - 8];
	}
	switch (reg) {
	case 0x03:
		return bnry;
	case 0x04:
		return tsr;
	case 0x07:
		return isr;
	case 0x0c:
		return rsr;
	case 0x0d:
		return 0; // tally counter
	default:
		return 0;
	}
}

void ns8390_card::reg_write(unsigned reg, uint8_t v) {
	if (reg == 0)
		return command(v);
	if (page() == 1) {
		if (reg <= 6)
			par[reg - 1] = v;
		else if (reg == 7)
			curr = v;
		else
			mar[reg - 8] = v;
		return;
	}
	switch (reg) {
	case 0x01:
		pstart = v;
		break;
	case 0x02:
		pstop = v;
		break;
	case 0x03:
		bnry = v;
		break;
	case 0x04:
		tpsr = v;
		break;
	case 0x05:
		tbcr = uint16_t((tbcr & 0xff00) | v);
		break;
	case 0x06:
		tbcr = uint16_t((tbcr & 0x00ff) | (v << 8));
		break;
	case 0x07:
		isr = uint8_t(isr & ~v);
		break; // writing a 1 acknowledges
	case 0x08:
		rsar = uint16_t((rsar & 0xff00) | v);
		break;
	case 0x09:
		rsar = uint16_t((rsar & 0x00ff) | (v << 8));
		break;
	case 0x0a:
		rbcr = uint16_t((rbcr & 0xff00) | v);
		break;
	case 0x0b:
		rbcr = uint16_t((rbcr & 0x00ff) | (v << 8));
		break;
	case 0x0c:
		rcr = v;
		break;
	case 0x0d:
		tcr = v;
		break;
	case 0x0e:
		dcr = v;
		break;
	case 0x0f:
		imr = v;
		break;
	}
}

void ns8390_card::command(uint8_t v) {
	// Start and stop are commands; writing neither leaves the chip as it was. The
	// transmit bit stays set while a frame is going out, whatever is written.
	if (v & STP)
		started = false;
	else if (v & STA)
		started = true, isr = uint8_t(isr & ~RST);
	if (v & (RD_READ | RD_WRITE | RD_ABORT))
		remote = uint8_t(v & (RD_READ | RD_WRITE | RD_ABORT));
	bool was_sending = cr & TXP;
	cr = uint8_t((v & 0xc0) | remote | (was_sending ? TXP : 0) | (started ? STA : STP));
	if ((v & (RD_READ | RD_WRITE)) && rbcr == 0)
		isr |= RDC;
	if ((v & TXP) && started && !was_sending) {
		cr |= TXP;
		tx_left = tx_time;
		if (!tx_left && !tx_held)
			tx_complete();
	}
}

void ns8390_card::tx_progress() {
	if ((cr & TXP) && !tx_held && tx_left && --tx_left == 0)
		tx_complete();
}

void ns8390_card::tx_complete() {
	unsigned start = unsigned(tpsr) << 8;
	if (!is_memory(start) || !is_memory(start + tbcr - 1) || tbcr == 0) {
		tx_faults++;
	} else {
		sent.emplace_back(mem + start, mem + start + tbcr);
	}
	cr = uint8_t(cr & ~TXP);
	tsr = 0x01;
	isr |= PTX;
}

void ns8390_card::dma_step() {
	rsar++;
	// Remote DMA wraps at the end of the receive ring as local DMA does.
	if (pstop && rsar == unsigned(pstop) << 8)
		rsar = uint16_t(pstart << 8);
	if (--rbcr == 0)
		isr |= RDC;
}

uint8_t ns8390_card::dma_byte_read() {
	if (rbcr == 0 || remote != RD_READ) {
		dma_overruns++;
		return 0xff;
	}
	uint8_t b = (rsar < 0x20 || is_memory(rsar)) ? mem[rsar] : 0xff;
	dma_step();
	return b;
}

void ns8390_card::dma_byte_write(uint8_t v) {
	if (rbcr == 0 || remote != RD_WRITE) {
		dma_overruns++;
		return;
	}
	unsigned tx = unsigned(tpsr) << 8;
	if ((cr & TXP) && rsar >= tx && rsar < tx + tbcr)
		tx_overwrites++;
	if (is_memory(rsar))
		mem[rsar] = v;
	dma_step();
}

bool ns8390_card::accepts(const bytes& f) const {
	if (rcr & 0x10)
		return true;
	if ((rcr & 0x20) || (tcr & 0x06))
		return false; // monitoring, or looped back onto itself
	bool broadcast = memcmp(f.data(), "\xff\xff\xff\xff\xff\xff", 6) == 0;
	if (broadcast)
		return rcr & 0x04;
	if (f[0] & 0x01)
		return (rcr & 0x08) && memcmp(mar, "\xff\xff\xff\xff\xff\xff\xff\xff", 8) == 0;
	return memcmp(f.data(), par, 6) == 0;
}

bool ns8390_card::receive(const bytes& frame) {
	if (!started || frame.size() < 6 || !accepts(frame)) {
		dropped++;
		return false;
	}
	unsigned len = unsigned(frame.size()) + 4;
	unsigned pages = (len + 4 + 255) / 256;
	// The chip never writes into the boundary page: it compares each page it would step
	// into with the boundary, so a boundary outside the ring never stops it.
	unsigned room = 0;
	for (uint8_t p = curr; room < pages && p != bnry; p = uint8_t(p + 1 == pstop ? pstart : p + 1))
		room++;
	if (pages > room) {
		isr |= OVW;
		dropped++;
		return false;
	}
	uint8_t next = uint8_t(curr + pages);
	if (next >= pstop)
		next = uint8_t(pstart + (next - pstop));
	std::vector<uint8_t> entry = {0x01, next, uint8_t(len), uint8_t(len >> 8)};
	entry.insert(entry.end(), frame.begin(), frame.end());
	entry.insert(entry.end(), 4, 0xcc); // the CRC
	unsigned addr = unsigned(curr) << 8;
	for (uint8_t b : entry) {
		mem[addr++] = b;
		if (addr == unsigned(pstop) << 8)
			addr = unsigned(pstart) << 8;
	}
	curr = next;
	rsr = 0x01;
	isr |= PRX;
	return true;
}

bool ns8390_card::receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
	uint8_t at = curr;
	if (field != RX_LENGTH || !receive(frame))
		return false;
	// The entry's count as the test gives it; its next page stays right.
	uint8_t* hdr = entry_header(at);
	hdr[2] = uint8_t(value), hdr[3] = uint8_t(value >> 8);
	return true;
}

bool ns8390_card::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	uint8_t at = curr;
	if (fault != RX_LONGER_THAN_BUFFER && fault != RX_SHORTER_THAN_HEADER && fault != RX_ERROR_STATUS)
		return false;
	if (!receive(frame))
		return false;
	// The entry's header as a failing card writes it; its next page stays right.
	uint8_t* hdr = entry_header(at);
	if (fault == RX_ERROR_STATUS)
		hdr[0] = 0x00;
	else if (fault == RX_LONGER_THAN_BUFFER)
		hdr[2] = 0x00, hdr[3] = 0x08;
	else
		hdr[2] = 0x00, hdr[3] = 0x00;
	return true;
}

void ns8390_card::receive_raw(uint8_t status, uint8_t next, uint16_t len) {
	unsigned addr = unsigned(curr) << 8;
	mem[addr] = status, mem[addr + 1] = next, mem[addr + 2] = uint8_t(len), mem[addr + 3] = uint8_t(len >> 8);
	curr = uint8_t(curr + 1 == pstop ? pstart : curr + 1);
	rsr = 0x01;
	isr |= PRX;
}

} // namespace tarn::test
