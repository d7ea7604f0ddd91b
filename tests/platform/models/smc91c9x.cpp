/*
 * Answers a driver's port accesses as a banked Ethernet chip whose frames live in numbered packets
 * of on-chip memory. To transmit, the driver allocates a packet through mmu, reads its number from
 * ar, selects it in pnr, fills it through data_at and queues it; the frame lands in sent and the
 * number in tx_done_fifo until released. Received frames take packets from the same pool and wait
 * in rx_fifo, so frames left unreleased there can make transmit allocations fail. Offsets 0x0e and
 * 0x0f bypass the banks; other accesses depend on the bank last selected.
 */
#include "tests/platform/models/smc91c9x.h"
#include <string.h>

namespace tarn::test {

// ---- the chip --------------------------------------------------------------------------

smc91c9x::smc91c9x(uint16_t base, const uint8_t (&mac)[6], uint8_t chip, uint8_t rev)
    : register_model(PORT, base, 0x10), nic_chip(~0u), base_reg(uint16_t(base << 3)), mir(0x1818), mcr_read(0x0200),
      revision(uint16_t(0x3300 | (chip << 4) | rev)) {
	memcpy(addr, mac, 6);
	attach();
}

uint64_t smc91c9x::read(uint64_t off, unsigned width) {
	if (off == 0x0e)
		return width == 1 ? bank : (0x3300 | bank);
	if (off == 0x0f)
		return 0x33;
	return reg_read(unsigned(off), width);
}

void smc91c9x::write(uint64_t off, unsigned width, uint64_t value) {
	if (off == 0x0e) {
		bank = uint16_t(value & 3);
		return;
	}
	reg_write(unsigned(off), width, uint16_t(value));
}

uint8_t* smc91c9x::data_at(unsigned width) {
	// Pointer bit 15 selects the oldest received packet instead of pnr. With nothing received the
	// number becomes PACKETS, which the range check below turns away.
	unsigned number = (pointer & 0x8000) ? (rx_fifo.empty() ? PACKETS : rx_fifo.front()) : pnr;
	unsigned at = (pointer & 0x07ff) + offset;
	// Auto-increment moves offset, not pointer: after writing 0x4000, word accesses hit bytes 0,
	// 2, 4 and so on. Writing the pointer again restarts the count.
	if (pointer & 0x4000)
		offset += width;
	// Reads are counted here too. A word at 0x7ff would end at 2049, past the 2048-byte packet, so
	// it goes to scratch.
	if (number >= PACKETS || !packets[number].used || at + width > PACKET_LEN) {
		writes_past_packet++;
		static uint8_t scratch[4];
		return scratch;
	}
	return packets[number].data + at;
}

uint16_t smc91c9x::reg_read(unsigned reg, unsigned width) {
	auto lo = [&](uint16_t v) { return width == 1 ? uint16_t(v & 0xff) : v; };
	switch (bank) {
	case 0:
		switch (reg) {
		case 0x00:
			return lo(tcr);
		case 0x04:
			return lo(rcr);
		case 0x08:
			return lo(mir);
		case 0x0a:
			return lo(mcr_read);
		}
		return 0;
	case 1:
		switch (reg) {
		case 0x00:
			return lo(config);
		case 0x02:
			return lo(base_reg);
		case 0x04:
		case 0x06:
		case 0x08:
			return lo(uint16_t(addr[reg - 4] | (addr[reg - 3] << 8)));
		}
		return 0;
	case 2:
		switch (reg) {
		case 0x02:
			return pnr;
		case 0x03:
			return ar;
		case 0x04: {
			// Bit 7 of each half means that FIFO is empty. Both empty reads 0x8080; packet 2
			// received and nothing sent reads 0x0280.
			uint16_t v = rx_fifo.empty() ? 0x8000 : uint16_t(rx_fifo.front() << 8);
			if (tx_done_fifo.empty())
				v |= 0x0080;
			else
				v |= tx_done_fifo.front();
			return v;
		}
		case 0x06:
			return pointer;
		case 0x08: {
			uint8_t* p = data_at(width);
			return width == 1 ? p[0] : uint16_t(p[0] | (p[1] << 8));
		}
		case 0x0c:
			return interrupt_status();
		case 0x0d:
			return imr;
		}
		return 0;
	default:
		switch (reg) {
		case 0x08: {
			// Whoever drives the data line low wins; released, it reads high.
			bool line = (mgmt_out & 0x08) ? (mgmt_out & 0x01) : true;
			for (mdio_phy* p : phys)
				line = line && p->sense(mdio_phy::MDIO);
			return uint16_t(mgmt_keep | (mgmt_out & 0x0d) | (line ? 0x02 : 0));
		}
		case 0x0a:
			return revision;
		}
		return 0;
	}
}

void smc91c9x::mdio_write(uint16_t v) {
	mgmt_out = uint16_t(v & 0x0f);
	for (mdio_phy* p : phys) {
		p->drive(mdio_phy::DRIVE, v & 0x08);
		p->drive(mdio_phy::MDIO, v & 0x01);
		p->drive(mdio_phy::MDC, v & 0x04);
	}
}

void smc91c9x::reg_write(unsigned reg, unsigned width, uint16_t v) {
	switch (bank) {
	case 0:
		if (reg == 0x00)
			tcr = width == 1 ? uint16_t((tcr & 0xff00) | v) : v;
		else if (reg == 0x04) {
			// A soft reset stops both directions but keeps packets and FIFOs; those are cleared by
			// MMU command 0x40.
			if (v & 0x8000) {
				soft_resets++;
				tcr = 0;
				rcr = 0;
				return;
			}
			rcr = width == 1 ? uint16_t((rcr & 0xff00) | v) : v;
		} else if (reg == 0x0a)
			mcr_writes.push_back(v);
		return;
	case 1:
		if (reg == 0x00)
			config = v;
		return;
	case 2:
		switch (reg) {
		case 0x00:
			return mmu(v);
		case 0x02:
			pnr = uint8_t(v);
			return;
		case 0x06:
			pointer = v, offset = 0;
			return;
		case 0x08: {
			uint8_t* p = data_at(width);
			p[0] = uint8_t(v);
			if (width == 2)
				p[1] = uint8_t(v >> 8);
			return;
		}
		case 0x0c:
			// Writing ones clears latched causes. The receive bit is derived from rx_fifo, so it
			// stays until the frame is removed.
			isr = uint8_t(isr & ~v);
			return;
		case 0x0d:
			imr = uint8_t(v);
			return;
		}
		return;
	default:
		if (reg == 0x08)
			mdio_write(v);
	}
}

// Fails when either pages or packet slots run out. Each received frame takes 6 of the 24 pages, so
// four waiting frames exhaust the memory.
int smc91c9x::alloc(unsigned pages) {
	if (pages > free_pages)
		return -1;
	for (unsigned i = 0; i < PACKETS; i++) {
		if (!packets[i].used) {
			packets[i] = packet{};
			packets[i].used = true;
			packets[i].pages = pages;
			free_pages -= pages;
			return int(i);
		}
	}
	return -1;
}

void smc91c9x::mmu(uint16_t cmd) {
	switch (cmd & 0xe0) {
	case 0x20: {
		if (alloc_fails) {
			alloc_fails--;
			ar = 0x80;
			return;
		}
		// The low three bits hold pages minus one: command 0x25 asks for 6.
		int n = alloc((cmd & 7) + 1u);
		ar = n < 0 ? 0x80 : uint8_t(n);
		if (n >= 0)
			isr |= 0x08;
		return;
	}
	case 0x40:
		mmu_resets++;
		for (auto& p : packets)
			p.used = false;
		rx_fifo.clear();
		tx_done_fifo.clear();
		free_pages = 24;
		return;
	case 0x80:
		if (!rx_fifo.empty()) {
			packets[rx_fifo.front()].used = false;
			free_pages += packets[rx_fifo.front()].pages;
			rx_fifo.erase(rx_fifo.begin());
		}
		return;
	case 0xa0:
		// The used check keeps a repeated release from returning the pages twice.
		if (pnr < PACKETS && packets[pnr].used) {
			packets[pnr].used = false;
			free_pages += packets[pnr].pages;
		}
		if (!tx_done_fifo.empty())
			tx_done_fifo.erase(tx_done_fifo.begin());
		return;
	case 0xc0: {
		if (pnr >= PACKETS || !packets[pnr].used || !(tcr & 0x01) || tx_hang)
			return;
		uint8_t* d = packets[pnr].data;
		unsigned count = (d[2] | (d[3] << 8)) & 0x7ff;
		// Six bytes of the count are status, count and control. Counts of 66 cover both 60 and 61
		// data bytes; bit 5 of the control byte marks the odd one.
		unsigned len = count - 6 + ((d[count - 1] & 0x20) ? 1 : 0);
		if (count >= 6 && count <= PACKET_LEN)
			sent.emplace_back(d + 4, d + 4 + len);
		// Failure still queues a completion, so the driver must read this status, then set
		// transmit enable again before queuing more.
		d[0] = tx_fail ? 0x00 : 0x01;
		d[1] = 0;
		if (tx_fail)
			tcr &= uint16_t(~0x0001);
		tx_done_fifo.push_back(pnr);
		isr |= 0x02;
		return;
	}
	}
}

bool smc91c9x::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive_with(frame, 0, 2046);
	case RX_SHORTER_THAN_HEADER:
		return receive_with(frame, 0, 4);
	case RX_ERROR_STATUS:
		return receive_with(frame, 0x2000); // bad CRC
	default:
		return false;
	}
}

bool smc91c9x::receive_with(const bytes& frame, uint16_t status, int count) {
	if (!(rcr & 0x0100))
		return false;
	int n = alloc(6);
	if (n < 0)
		return false;
	uint8_t* d = packets[n].data;
	bool odd = frame.size() & 1;
	unsigned stored = unsigned(frame.size()) + (odd ? 5 : 6);
	unsigned c = count >= 0 ? unsigned(count) : stored;
	d[0] = uint8_t(status), d[1] = uint8_t(status >> 8);
	d[2] = uint8_t(c), d[3] = uint8_t(c >> 8);
	memcpy(d + 4, frame.data(), frame.size());
	// The control byte follows the frame's last byte or the filler after it.
	d[4 + frame.size() + (odd ? 0 : 1)] = odd ? 0x20 : 0x00;
	rx_fifo.push_back(uint8_t(n));
	return true;
}

} // namespace tarn::test
