// The Yukon model (see yukon.h).
#include <string.h>
#include <utility>
#include <vector>
#include "tests/platform/models/yukon.h"

namespace tarn::test {

namespace {
// Keeps a controller's registers in a byte array and moves frames along chains of these 32-byte
// descriptors in host memory. A register access is offered to the MAC windows first, where the
// PHYs are reached, and falls through to the array, with writes to the queue registers also
// steering the four queues. A queue moves frames only when it has left reset, been started and
// been given a descriptor address, and its port's MAC is on. The transmit side is therefore
// retried after each event that may complete those conditions, while the receive side moves when
// inject_rx is called.
struct desc {
	uint32_t control, next, addr_lo, addr_hi, status, unused, zero;
	uint16_t csum[2];
};
constexpr uint32_t OWN = 1u << 31;
constexpr uint32_t TX_FIXED = 0xe9550000;
// In the order of the queues array, receive ports before transmit ports: the command register of
// port 1's transmit queue is 0x434 + 0x380 = 0x7b4.
constexpr uint32_t QUEUE_OFFSET[4] = {0x000, 0x080, 0x280, 0x380};
constexpr uint32_t Q_ADDR_LO = 0x420, Q_ADDR_HI = 0x424, Q_COMMAND = 0x434;
constexpr uint32_t STATUS = 0x18, STATUS_PHY = 1u << 23;
constexpr uint32_t A_MAC = 0x2000, B_MAC = 0x2800, MAC_STRIDE = 0x1000;
constexpr uint16_t A_PHY_BUSY = 0x800, A_PHY_READY = 0x1000;
constexpr unsigned A_COMMAND = 0x00, A_PHY_ADDR = 0x34, A_PHY_DATA = 0x38, A_GP_STATUS = 0x40, A_IRQ_SOURCE = 0x48;
constexpr unsigned B_SMI_CONTROL = 0x80, B_SMI_DATA = 0x84;
} // namespace

yukon_model::yukon_model(uint32_t busdevfn, const config& c)
    : nic_chip(busdevfn), register_model(c.io_bar ? PORT : MMIO, c.io_bar ? 0xe000 : BAR, c.io_bar ? 0x100 : BAR_SIZE),
      cfg(c), fn(busdevfn), host(busdevfn) {
	fn.set_ids(c.vendor, c.device, 0x020000);
	// Bit 0 of a BAR value marks it as I/O space, hence 0xe001 for a window based at 0xe000.
	fn.set_bar(0, c.io_bar ? 0xe001 : uint32_t(BAR), c.io_bar ? 0x100 : BAR_SIZE);
	r[0x119] = c.media;
	// The revision sits in the high nibble and bit 0 marks a single port: revision 2 with one port
	// gives 0x21.
	r[0x11a] = uint8_t(c.rev << 4 | (c.ports == 1 ? 1 : 0));
	r[0x11b] = c.chip_id;
	r[0x11c] = c.ram_code;
	r[0x11d] = c.phy_type;
	for (unsigned p = 0; p < 2; p++) {
		memcpy(&r[0x100 + 8 * p], MAC[p], 6);
		phys[p].regs[3] = 0x0c71;
	}
	fn.attach();
	attach();
}

yukon_model::~yukon_model() {
	detach();
	fn.detach();
}

// Assembles bytes in little-endian order at any alignment; bytes past the end of the array count
// as zero.
uint32_t yukon_model::get32(uint32_t off) const {
	uint32_t v = 0;
	for (unsigned i = 0; i < 4 && off + i < BAR_SIZE; i++)
		v |= uint32_t(r[off + i]) << (8 * i);
	return v;
}

void yukon_model::put(uint32_t off, unsigned width, uint64_t value) {
	for (unsigned i = 0; i < width && off + i < BAR_SIZE; i++)
		r[off + i] = uint8_t(value >> (8 * i));
}

uint16_t yukon_model::mac_reg(unsigned port, unsigned reg) const {
	// Class A registers lie two bytes apart per register number, while class B numbers are plain
	// byte offsets: class A register 0x34 of port 1 is at 0x3068, class B register 0x80 at 0x3880.
	return class_a() ? get16(A_MAC + MAC_STRIDE * port + 2 * reg) : get16(B_MAC + MAC_STRIDE * port + reg);
}

// Both enable bits must be set; a MAC with just one of them on moves no frames in either
// direction.
bool yukon_model::mac_on(unsigned port) const {
	return class_a() ? (mac_reg(port, 0) & 3) == 3 : (mac_reg(port, 4) & 0x1800) == 0x1800;
}

// ---- PHYs ----------------------------------------------------------------------------------------

uint16_t yukon_model::phy_read(unsigned port, unsigned reg) {
	phy_chip& phy = phys[port];
	// The same register number differs between PHY kinds, so a case that does not apply breaks out
	// to the stored value.
	bool ext = class_a() && cfg.phy_type == 1, internal = class_a() && cfg.phy_type == 0;
	switch (reg) {
	case 1:
		// Link up adds bits 2 and 5, link and negotiation complete in the standard status
		// register, giving 0x796d.
		return uint16_t(0x7949 | (phy.link ? 0x0024 : 0));
	case 2:
		return 0x0141;
	case 5:
		return phy.link ? phy.partner : 0;
	case 0x10:
		if (internal)
			return phy.link ? 0x20 : 0; // resolved full duplex
		break;
	case 0x11:
		if (!class_a())
			return phy.link ? uint16_t(0x8000 | 0x2000 | 0x0800 | 0x0400 | phy.pause) : 0;
		break;
	case 0x13:
		if (!class_a())
			return std::exchange(phy.irq, 0);
		break;
	case 0x19:
		if (ext)
			return phy.link ? 0x0703 : 0;
		break;
	case 0x1a:
		if (ext)
			return std::exchange(phy.irq, 0);
		break;
	}
	return phy.regs[reg & 31];
}

void yukon_model::phy_write(unsigned port, unsigned reg, uint16_t value) {
	phy_chip& phy = phys[port];
	phy.writes.emplace_back(reg, value);
	if (reg == 0) {
		// Reset and restart clear themselves; a restart with the link there completes.
		phy.regs[0] = value & ~0x8200;
		// Bit 9 asks for the restart: writing 0x1200 stores 0x1000 and raises a link event, or
		// none while the link is down.
		if ((value & 0x0200) && phy.link)
			link_event(port);
		return;
	}
	phy.regs[reg & 31] = value;
}

void yukon_model::link_event(unsigned port) {
	phy_chip& phy = phys[port];
	if (class_a() && cfg.phy_type == 0)
		phy.internal_event = true;
	else if (class_a())
		phy.irq |= 0x0400;
	else
		phy.irq |= phy.link ? 0x0c00 : 0x0400;
}

void yukon_model::set_port_link(unsigned port, bool up) {
	// Setting the state it already has raises no event, so a repeated call cannot leave a false
	// cause standing.
	if (phys[port].link == up)
		return;
	phys[port].link = up;
	link_event(port);
}

// ---- MAC windows ---------------------------------------------------------------------------------

bool yukon_model::mac_read(uint32_t off, unsigned width, uint64_t* value) {
	for (unsigned port = 0; port < 2; port++) {
		if (class_a() && off >= A_MAC + MAC_STRIDE * port && off < A_MAC + MAC_STRIDE * port + 0x800) {
			unsigned reg = (off - A_MAC - MAC_STRIDE * port) / 2;
			phy_chip& phy = phys[port];
			uint16_t v = get16(off);
			DEVICE_EXPECT(width == 2, "yukon: %u-byte read of class A MAC register %#x", width, reg);
			if (reg == A_COMMAND) {
				// The busy and ready bits are worked out on each read, never taken from the array:
				// after one address write, the first read shows busy and the next ready.
				v &= ~(A_PHY_BUSY | A_PHY_READY);
				if (phy.smi.busy_reads) {
					phy.smi.busy_reads--;
					v |= A_PHY_BUSY;
				} else {
					v |= A_PHY_READY;
				}
			} else if (reg == A_PHY_DATA) {
				// The internal PHY's data trails its address by one read; the external
				// one's is there once the ready bit is.
				bool stale = cfg.phy_type == 0 ? phy.data_reads++ == 0 : phy.smi.busy_reads > 0;
				// A stale read returns the previous transaction's data. Otherwise the latched high
				// byte must match the PHY address, which equals phy_type: 0x0101 reaches register
				// 1 of an external PHY, and a mismatch reads 0xffff.
				if (!stale)
					phy.smi.data = (phy.latched >> 8) == cfg.phy_type
							       ? phy_read(port, phy.latched & 31)
							       : 0xffff;
				v = phy.smi.data;
			} else if (reg == A_GP_STATUS) {
				v = uint16_t(v | (gp_busy ? 1 : 0));
			} else if (reg == A_IRQ_SOURCE) {
				phy.internal_event = false;
			}
			*value = v;
			return true;
		}
		if (!class_a() && off >= B_MAC + MAC_STRIDE * port && off < B_MAC + MAC_STRIDE * port + 0x400) {
			unsigned reg = off - B_MAC - MAC_STRIDE * port;
			phy_chip& phy = phys[port];
			uint16_t v = get16(off);
			DEVICE_EXPECT(width == 2, "yukon: %u-byte read of class B MAC register %#x", width, reg);
			if (reg == B_SMI_CONTROL)
				v = phy.smi.control(v);
			else if (reg == B_SMI_DATA)
				v = phy.smi.data;
			*value = v;
			return true;
		}
	}
	return false;
}

bool yukon_model::mac_write(uint32_t off, unsigned width, uint64_t value) {
	for (unsigned port = 0; port < 2; port++) {
		phy_chip& phy = phys[port];
		auto v = uint16_t(value);
		if (class_a() && off >= A_MAC + MAC_STRIDE * port && off < A_MAC + MAC_STRIDE * port + 0x800) {
			unsigned reg = (off - A_MAC - MAC_STRIDE * port) / 2;
			DEVICE_EXPECT(width == 2, "yukon: %u-byte write of class A MAC register %#x", width, reg);
			// Stored before the checks below, because mac_on reads the array and must see the new
			// enable bits.
			put(off, 2, reg == A_COMMAND ? v & ~(A_PHY_BUSY | A_PHY_READY) : v);
			if (reg == A_PHY_ADDR) {
				// The address phase must precede a data access, which uses this latched value.
				// Zeroing data_reads makes the internal PHY's next data read stale again.
				phy.latched = v;
				phy.smi.busy_reads = 1;
				phy.data_reads = 0;
			} else if (reg == A_PHY_DATA) {
				if ((phy.latched >> 8) == cfg.phy_type)
					phy_write(port, phy.latched & 31, v);
				phy.smi.busy_reads = 1;
			} else if (reg == A_COMMAND && mac_on(port)) {
				transmit(2 + port);
			}
			return true;
		}
		if (!class_a() && off >= B_MAC + MAC_STRIDE * port && off < B_MAC + MAC_STRIDE * port + 0x400) {
			unsigned reg = off - B_MAC - MAC_STRIDE * port;
			DEVICE_EXPECT(width == 2, "yukon: %u-byte write of class B MAC register %#x", width, reg);
			put(off, 2, v);
			if (reg == B_SMI_CONTROL) {
				// The data register at off + 4 is sampled now, so a driver writing a PHY register
				// must fill it before this control write.
				phy.smi.command(
					v, get16(off + 4), [&](unsigned r) { return phy_read(port, r); },
					[&](unsigned r, uint16_t d) { phy_write(port, r, d); });
			} else if (reg == 4 && mac_on(port)) {
				transmit(2 + port);
			}
			return true;
		}
	}
	return false;
}

// ---- queues --------------------------------------------------------------------------------------

void yukon_model::queue_command(unsigned qi, uint32_t v) {
	queue& q = queues[qi];
	// The order lets one write leave reset and start the queue, as the start bit is ignored while
	// in_reset holds. Stop comes before start, so a value with both ends up running.
	if (v & 0x00155500)
		q.in_reset = true, q.running = false;
	if (v & 0x002aaa00)
		q.in_reset = false;
	if (v & 0x20)
		q.running = false;
	if ((v & 0x10) && !q.in_reset)
		q.running = true;
	if (qi >= 2)
		transmit(qi);
}

void yukon_model::transmit(unsigned qi) {
	queue& q = queues[qi];
	unsigned port = qi - 2;
	// One call sends at most 64 frames; owned descriptors beyond that wait for the next call.
	for (unsigned n = 0; n < 64 && q.running && !q.in_reset && !tx_held && q.cur && mac_on(port); n++) {
		auto* d = dma_ptr<desc>(q.cur);
		if (!(d->control & OWN))
			return;
		// TX_FIXED includes bit 31, so this compares the whole upper half and leaves the low 16
		// bits as the length.
		DEVICE_EXPECT((d->control & 0xffff0000) == TX_FIXED, "yukon: transmit control %#x", d->control);
		uint32_t len = d->control & 0xffff;
		uint64_t addr = uint64_t(d->addr_hi) << 32 | d->addr_lo;
		auto* p = static_cast<const uint8_t*>(dma_at(addr, len));
		(port ? sent1 : sent).emplace_back(p, p + len);
		d->control &= ~OWN;
		q.cur = d->next;
	}
}

bool yukon_model::inject_rx(unsigned port, const bytes& frame, long len, long count, uint32_t extra) {
	queue& q = queues[port];
	if (!q.running || q.in_reset || !q.cur || !mac_on(port) || !phys[port].link)
		return false;
	// Passes over up to eight bufferless descriptors in search of one with room; those passed stay
	// returned even if none is found.
	for (unsigned n = 0; n < 8; n++) {
		auto* d = dma_ptr<desc>(q.cur);
		if (!(d->control & OWN))
			return false;
		uint32_t room = d->control & 0xffff;
		if (room == 0) {
			// A descriptor without a buffer goes back untouched but for its owner bit.
			d->control &= ~OWN;
			q.cur = d->next;
			continue;
		}
		size_t n_bytes = frame.size() < room ? frame.size() : room;
		uint64_t addr = uint64_t(d->addr_hi) << 32 | d->addr_lo;
		memcpy(dma_at(addr, n_bytes), frame.data(), n_bytes);
		uint32_t l = len >= 0 ? uint32_t(len) : uint32_t(n_bytes);
		uint32_t c = count >= 0 ? uint32_t(count) : uint32_t(n_bytes);
		// Class A puts the length from bit 18 and class B from bit 16: 60 bytes give 0x00f00000
		// and, with the 0x0100 flag, 0x003c0100.
		d->status = (class_a() ? l << 18 : (l << 16 | 0x0100)) | extra;
		// Clearing OWN comes last, once data and status are in place; the other upper control bits
		// are kept.
		d->control = (d->control & ~(OWN | 0xffff)) | (c & 0xffff);
		q.cur = d->next;
		return true;
	}
	return false;
}

bool yukon_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// The length fields are 14 and 16 bits wide; both say more than the buffer.
		return inject_rx(0, frame, 0x3fff, 0x3fff);
	case RX_ERROR_STATUS:
		return inject_rx(0, frame, -1, -1, 0x2);
	default:
		return false;
	}
}

void yukon_model::hold_tx(bool hold) {
	tx_held = hold;
	// While held, these calls do nothing because transmit checks tx_held; on release they send
	// what piled up.
	transmit(2);
	transmit(3);
}

// Changes port 0's address directly in the array, since register writes to that range are dropped.
void yukon_model::set_mac(const uint8_t* mac) { memcpy(&r[0x100], mac, 6); }

// ---- registers -----------------------------------------------------------------------------------

uint32_t yukon_model::causes_standing() const {
	for (unsigned p = 0; p < cfg.ports; p++) {
		if (phys[p].irq || phys[p].internal_event)
			return STATUS_PHY;
	}
	return 0;
}

uint64_t yukon_model::read(uint64_t off64, unsigned width) {
	auto off = uint32_t(off64);
	uint64_t v;
	if (mac_read(off, width, &v))
		return v;
	v = get32(off);
	// The guard keeps the shift below 32 bits, which a width of 4 would reach.
	if (width < 4)
		v &= (1u << (8 * width)) - 1;
	if (off == STATUS)
		v |= causes_standing();
	return v;
}

void yukon_model::write(uint64_t off64, unsigned width, uint64_t value) {
	auto off = uint32_t(off64);
	if (mac_write(off, width, value))
		return;
	if (off >= 0x119 && off <= 0x11d)
		return; // identification, read-only
	if (off >= 0x100 && off < 0x110)
		return; // the station addresses come from the EEPROM
	put(off, width, value);
	if (off == 0x04 && (value & 1)) {
		// Queues return to their initial state, in reset with no descriptor address; register
		// contents and PHY state stay as they were.
		reset_count++;
		for (queue& q : queues)
			q = queue{};
		return;
	}
	for (unsigned qi = 0; qi < 4; qi++) {
		uint32_t q = QUEUE_OFFSET[qi];
		if (off == Q_COMMAND + q) {
			DEVICE_EXPECT(width == 1 || width == 4, "yukon: %u-byte queue command", width);
			queue_command(qi, uint32_t(value));
		} else if (off == Q_ADDR_LO + q) {
			// Writing the low half latches the full address, so the high half must be written
			// first: high 1, then low 0x2000, gives 0x100002000.
			queues[qi].cur = uint64_t(get32(Q_ADDR_HI + q)) << 32 | uint32_t(value);
		}
	}
}

} // namespace tarn::test
