// The Yukon-2 model (see yukon2.h).
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/yukon2.h"

namespace tarn::test {

namespace {
// Overlays one 8-byte entry in host memory: address at byte 0, length at 4, ctrl at 6, opcode at
// 7. The lists and the status ring share it, and the `8 * index` arithmetic relies on that size.
struct element {
	uint32_t addr;
	uint16_t length;
	uint8_t ctrl, opcode;
};
constexpr uint8_t OWN = 0x80;
// Indexed like `units` and added to each PF_ register: transmit port 0 is index 2, so its put
// index sits at 0x464 + 0x280 = 0x6e4.
constexpr uint32_t QUEUE_OFFSET[4] = {0x000, 0x080, 0x280, 0x380};
constexpr uint32_t PF_CONTROL = 0x450, PF_ADDR_LO = 0x458, PF_ADDR_HI = 0x45c, PF_PUT = 0x464;
constexpr uint32_t ST_CONTROL = 0xe80, ST_ADDR_LO = 0xe88, ST_ADDR_HI = 0xe8c, ST_PUT = 0xe9c;
constexpr uint32_t INTR_SOURCE = 0x24;
constexpr uint32_t MAC_WINDOW = 0x2800, MAC_STRIDE = 0x1000, MAC_LEN = 0x400;
constexpr unsigned SMI_CONTROL = 0x80, SMI_DATA = 0x84;
constexpr unsigned LIST_SIZE = 128, STATUS_SIZE = 512;
} // namespace

yukon2_model::yukon2_model(uint32_t busdevfn, const config& c)
    : nic_chip(busdevfn), register_model(c.io_bar ? PORT : MMIO, c.io_bar ? 0xe000 : BAR, c.io_bar ? 0x100 : BAR_SIZE),
      cfg(c), fn(busdevfn), host(busdevfn) {
	fn.set_ids(0x11ab, 0x4361, 0x020000);
	fn.set_bar(0, c.io_bar ? 0xe001 : uint32_t(BAR), c.io_bar ? 0x100 : BAR_SIZE);
	if (c.pcie)
		fn.add_capability(0x10, 0x3c);
	// Filled directly because write() drops driver writes to these offsets. The revision takes the
	// high nibble, so rev 3 is stored as 0x30.
	r[0x119] = c.media;
	r[0x11a] = uint8_t(c.rev << 4);
	r[0x11b] = c.chip_id;
	r[0x11c] = c.ram_code;
	r[0x11e] = c.ports == 2 ? 3 : 0;
	for (unsigned p = 0; p < 2; p++) {
		memcpy(&r[0x100 + 8 * p], MAC[p], 6);
		phys[p].regs[2] = 0x0141;
		phys[p].regs[3] = 0x0c91;
	}
	fn.attach();
	attach();
}

yukon2_model::~yukon2_model() {
	detach();
	fn.detach();
}

uint32_t yukon2_model::get32(uint32_t off) const {
	uint32_t v = 0;
	for (unsigned i = 0; i < 4 && off + i < BAR_SIZE; i++)
		v |= uint32_t(r[off + i]) << (8 * i);
	return v;
}

void yukon2_model::put(uint32_t off, unsigned width, uint64_t value) {
	for (unsigned i = 0; i < width && off + i < BAR_SIZE; i++)
		r[off + i] = uint8_t(value >> (8 * i));
}

uint16_t yukon2_model::mac_reg(unsigned port, unsigned reg) const {
	return uint16_t(get32(MAC_WINDOW + MAC_STRIDE * port + reg));
}

// ---- PHYs ----------------------------------------------------------------------------------------

uint16_t yukon2_model::phy_read(unsigned port, unsigned reg) {
	phy_chip& phy = phys[port];
	switch (reg) {
	case 1:
		return uint16_t(0x7949 | (phy.link ? 0x0024 : 0));
	case 5:
		return phy.link ? phy.partner : 0;
	case 0x11:
		return phy.link ? 0xac00 : 0; // 1000 Mb/s, full duplex, resolved, link
	case 0x13:
		// Reading hands over the pending events and clears them, which also drops this PHY's bit
		// from causes_standing().
		return std::exchange(phy.irq, 0);
	default:
		return phy.regs[reg & 31];
	}
}

void yukon2_model::phy_write(unsigned port, unsigned reg, uint16_t value) {
	phy_chip& phy = phys[port];
	phy.writes.emplace_back(reg, value);
	if (reg == 0) {
		// Reset and restart clear themselves; a restart with the link there completes.
		phy.regs[0] = value & ~0x8200;
		if ((value & 0x0200) && phy.link)
			phy.irq |= 0x0c00;
		return;
	}
	phy.regs[reg & 31] = value;
}

void yukon2_model::set_port_link(unsigned port, bool up) {
	if (phys[port].link == up)
		return;
	phys[port].link = up;
	phys[port].irq |= up ? 0x0c00 : 0x0400;
}

// ---- lists and the status ring -------------------------------------------------------------------

bool yukon2_model::emit_status(uint32_t status, uint16_t length, uint8_t port, uint8_t opcode) {
	// A zero base counts as a ring not set up: nothing is written and the put index stays where it
	// is.
	if (!st_on || !st_base)
		return false;
	// The address is fixed before the index moves, so an element held in `late` still lands in its
	// own slot.
	uint64_t at = st_base + 8 * st_put;
	if (status_lands_late)
		late.push_back({at, status, length, port, opcode});
	else
		write_status(at, status, length, port, opcode);
	st_put = (st_put + 1) % STATUS_SIZE;
	st_irq = true;
	return true;
}

void yukon2_model::write_status(uint64_t at, uint32_t status, uint16_t length, uint8_t port, uint8_t opcode) {
	auto* e = dma_ptr<element>(at);
	e->addr = status;
	e->length = length;
	e->ctrl = port;
	e->opcode = opcode;
}

void yukon2_model::land_status() {
	for (const late_element& l : late)
		write_status(l.at, l.status, l.length, l.port, l.opcode);
	late.clear();
}

void yukon2_model::report_tx() {
	unsigned i0 = units[2].get, i1 = units[3].get;
	// Port 1's index is split across two fields: its low eight bits in status bits 24-31, the rest
	// in the length. With i0 = 5 and i1 = 0x12 the status is 0x12000005 and the length 0.
	emit_status(i0 | (i1 & 0xff) << 24, uint16_t(i1 >> 8), 0, OWN | 0x68);
}

void yukon2_model::transmit(unsigned qi) {
	prefetch& pf = units[qi];
	unsigned port = qi - 2;
	uint32_t upper = 0;
	bytes frame;
	bool any = false;
	// The gates are tested again for each element. A closed gate leaves `get` where it is, so a
	// later call from a put write, a MAC control write or hold_tx() resumes there.
	while (pf.on && pf.get != pf.put && !tx_held && mac_on(port)) {
		auto* e = dma_ptr<element>(pf.base + 8 * pf.get);
		DEVICE_EXPECT(e->opcode & OWN, "yukon2: transmit element %u not the chip's", pf.get);
		uint8_t op = e->opcode & ~OWN;
		if (op == 0x21) {
			upper = e->addr;
		} else if (op == 0x41) {
			uint64_t addr = uint64_t(upper) << 32 | e->addr;
			auto* p = static_cast<const uint8_t*>(dma_at(addr, e->length));
			frame.insert(frame.end(), p, p + e->length);
			if (e->ctrl & 0x80) {
				(port ? sent1 : sent).push_back(frame);
				frame.clear();
			}
		} else {
			DEVICE_EXPECT(false, "yukon2: transmit opcode %#x", e->opcode);
		}
		pf.get = (pf.get + 1) % LIST_SIZE;
		any = true;
	}
	// One report covers the whole batch, and a call that consumed nothing writes no status
	// element.
	if (any)
		report_tx();
}

bool yukon2_model::inject_rx(unsigned port, const bytes& frame, long len, long flen, uint32_t extra) {
	prefetch& pf = units[port];
	if (!pf.on || !mac_on(port) || !phys[port].link)
		return false;
	while (pf.get != pf.put) {
		auto* e = dma_ptr<element>(pf.base + 8 * pf.get);
		DEVICE_EXPECT(e->opcode & OWN, "yukon2: receive element %u not the chip's", pf.get);
		pf.get = (pf.get + 1) % LIST_SIZE;
		if ((e->opcode & ~OWN) != 0x41)
			continue; // checksum start and the like
		// The copy never exceeds the posted buffer, whatever lengths `len` and `flen` make the
		// element claim. A 100-byte frame in a 64-byte buffer copies 64 bytes and by default
		// reports 64.
		size_t n = frame.size() < e->length ? frame.size() : e->length;
		memcpy(dma_at(e->addr, n), frame.data(), n);
		uint32_t f = flen >= 0 ? uint32_t(flen) : uint32_t(n);
		// The frame length goes in bits 16-30: 60 bytes with no extra bits gives 0x003c0100.
		return emit_status((f & 0x7fff) << 16 | 0x100 | extra, uint16_t(len >= 0 ? len : long(n)),
				   uint8_t(port), OWN | 0x60);
	}
	return false;
}

bool yukon2_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(0, frame, 0x7fff, 0x7fff);
	case RX_ERROR_STATUS:
		return inject_rx(0, frame, -1, -1, 0x2);
	default:
		return false;
	}
}

void yukon2_model::hold_tx(bool hold) {
	tx_held = hold;
	// With the hold just set, both calls stop at the loop test; once it is cleared, they send what
	// queued up meanwhile, as far as the other gates allow.
	transmit(2);
	transmit(3);
}

void yukon2_model::set_mac(const uint8_t* mac) { memcpy(&r[0x100], mac, 6); }

// ---- registers -----------------------------------------------------------------------------------

uint64_t yukon2_model::read(uint64_t off64, unsigned width) {
	auto off = uint32_t(off64);
	for (unsigned port = 0; port < 2; port++) {
		if (off < MAC_WINDOW + MAC_STRIDE * port || off >= MAC_WINDOW + MAC_STRIDE * port + MAC_LEN)
			continue;
		DEVICE_EXPECT(width == 2, "yukon2: %u-byte MAC register read", width);
		phy_chip& phy = phys[port];
		unsigned reg = off - MAC_WINDOW - MAC_STRIDE * port;
		uint16_t v = uint16_t(get32(off));
		if (reg == SMI_CONTROL)
			v = smi_gone ? 0xffff : phy.smi.control(v);
		else if (reg == SMI_DATA)
			v = phy.smi.data;
		return v;
	}
	uint64_t v = get32(off);
	// Narrow reads drop the neighbouring bytes. The guard also avoids shifting a 32-bit value by
	// 32, which is undefined.
	if (width < 4)
		v &= (1u << (8 * width)) - 1;
	// emit_status() moves this index in `st_put` and not in `r`, so the stored bytes would be
	// stale.
	if (off == ST_PUT)
		return st_put;
	if (off == INTR_SOURCE)
		v |= causes_standing() & ~(1u << 30); // the PHYs' bits
	return v;
}

uint32_t yukon2_model::causes_standing() const {
	uint32_t v = st_irq ? 1u << 30 : 0;
	for (unsigned p = 0; p < cfg.ports; p++) {
		if (phys[p].irq)
			v |= p ? 1u << 12 : 1u << 4;
	}
	return v;
}

void yukon2_model::write(uint64_t off64, unsigned width, uint64_t value) {
	auto off = uint32_t(off64);
	for (unsigned port = 0; port < 2; port++) {
		if (off < MAC_WINDOW + MAC_STRIDE * port || off >= MAC_WINDOW + MAC_STRIDE * port + MAC_LEN)
			continue;
		DEVICE_EXPECT(width == 2, "yukon2: %u-byte MAC register write", width);
		phy_chip& phy = phys[port];
		unsigned reg = off - MAC_WINDOW - MAC_STRIDE * port;
		auto v = uint16_t(value);
		// Stored first, because mac_on() below reads the new control value back from `r`.
		put(off, 2, v);
		if (reg == SMI_CONTROL) {
			// The data register is taken as it stands at this moment, so a PHY write needs its
			// data stored before the control write that starts it.
			phy.smi.command(
				v, uint16_t(get32(off + 4)), [&](unsigned r) { return phy_read(port, r); },
				[&](unsigned r, uint16_t d) { phy_write(port, r, d); });
		} else if (reg == 4 && mac_on(port)) {
			transmit(2 + port);
		}
		return;
	}
	if ((off >= 0x119 && off <= 0x11c) || off == 0x11e || (off >= 0x100 && off < 0x110))
		return; // identification and the station addresses, read-only
	put(off, width, value);
	// A reset clears the prefetch units and the status ring's state, but `st_base`, the PHYs,
	// `tx_held` and the other register bytes keep their values.
	if (off == 0x04 && (value & 1)) {
		reset_count++;
		for (prefetch& pf : units)
			pf = prefetch{};
		st_on = st_irq = false;
		st_put = 0;
		late.clear();
		return;
	}
	if (off == ST_CONTROL) {
		// The bits act in this order, so a value of 9 resets the unit and then turns it on.
		if (value & 1)
			st_on = false, st_put = 0, st_irq = false, late.clear();
		if (value & 8)
			st_on = true;
		if (value & 0x10)
			st_irq = false;
	} else if (off == ST_ADDR_LO || off == ST_ADDR_HI) {
		// Rebuilt from both stored halves on either write, so the driver may write them in either
		// order.
		st_base = uint64_t(get32(ST_ADDR_HI)) << 32 | get32(ST_ADDR_LO);
	}
	for (unsigned qi = 0; qi < 4; qi++) {
		uint32_t q = QUEUE_OFFSET[qi];
		prefetch& pf = units[qi];
		if (off == PF_CONTROL + q) {
			if (value & 1)
				pf.on = false, pf.get = pf.put = 0;
			if (value & 8)
				pf.on = true;
		} else if (off == PF_ADDR_LO + q || off == PF_ADDR_HI + q) {
			pf.base = uint64_t(get32(PF_ADDR_HI + q)) << 32 | get32(PF_ADDR_LO + q);
		} else if (off == PF_PUT + q) {
			DEVICE_EXPECT(width == 2 && value < LIST_SIZE, "yukon2: put index %#llx",
				      (unsigned long long)value);
			pf.put = unsigned(value) % LIST_SIZE;
			// Only the transmit queues act on a new put index; posted receive buffers wait for
			// inject_rx().
			if (qi >= 2)
				transmit(qi);
		}
	}
}

} // namespace tarn::test
