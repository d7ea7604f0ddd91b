// The NODNIC-mode adapter model (see mlx_nodnic.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/mlx_nodnic.h"

namespace tarn::test {

namespace {
// Emulates a two-port adapter that is controlled through a gateway in PCI configuration space and
// a doorbell page in BAR 0. A gateway access picks an address space, then gw_read() or gw_write()
// routes it to the command mailbox, the port registers or a semaphore. Port registers hold the
// ring addresses and doorbells from which transmit() and inject_rx() find work queue entries in
// host memory; both report through write_cqe(). Work is finished inside the store that starts it,
// so a driver's first poll can already see the result.
constexpr uint32_t VSC_SPACE = 0x04, VSC_COUNTER = 0x08, VSC_SEMAPHORE = 0x0c, VSC_ADDRESS = 0x10, VSC_DATA = 0x14;
constexpr uint32_t FLAG = 1u << 31;
constexpr uint32_t SEND_RING = 0x80, RECV_RING = 0xc0;
constexpr size_t SEND_WQE = 64, RECV_WQE = 16, CQE = 64;
constexpr unsigned ERROR_OPCODE = 14; // either direction
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v) {
	p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
} // namespace

mlx_nodnic_model::mlx_nodnic_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(this, busdevfn) {
	fn.set_ids(0x15b3, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	vsc = fn.add_capability(9, 0x18);
	set_mac(MAC);
	for (unsigned p = 0; p < 2; p++) {
		pw(p, 0x00) = 1u << 4 | 3; // Ethernet, link up
		pw(p, 0x6c) = log_cq;
		pw(p, SEND_RING + 0x0c) = SEND_QPN[p];
		pw(p, RECV_RING + 0x0c) = RECV_QPN[p];
		pw(p, 0x108) = UAR_PAGE_OFFSET;
		pw(p, 0x118) = CQN[p];
		// ptys is indexed by the port number that register payloads carry, which starts at 1,
		// unlike the other port arrays here.
		ptys[p + 1][3] = 0x7fffffff, ptys[p + 1][4] = 0x3f;
	}
	fn.attach();
	attach();
}

mlx_nodnic_model::~mlx_nodnic_model() {
	detach();
	fn.detach();
}

void mlx_nodnic_model::set_mac(const uint8_t* mac) {
	for (unsigned p = 0; p < 2; p++) {
		pw(p, 0x08) = uint32_t(mac[0]) << 8 | mac[1];
		// The second port's address is the first one's plus 1, with the carry kept within the low
		// four bytes: an address ending 34:ff becomes 35:00.
		pw(p, 0x0c) = be32(mac + 2) + p;
	}
}

// ---- configuration space: the gateway --------------------------------------------------

int mlx_nodnic_model::config::read(uint32_t off, unsigned width, uint32_t* value) {
	uint32_t rel = off - chip->vsc;
	// The capability's first four bytes stay with the ordinary configuration space; only the
	// gateway registers behind them are handled here.
	if (off < chip->vsc || rel >= 0x18 || rel < 4)
		return pci_function_model::read(off, width, value);
	auto& c = *chip;
	switch (rel) {
	case VSC_SPACE:
	case VSC_SPACE + 3: {
		// Bit 29 tells the driver that the selected space exists. A byte read at +3 sees it as
		// 0x20, a full read of space 4 as 0x20000004.
		bool ok = c.space == 3 || c.space == 4 || c.space == 10;
		uint32_t v = c.space | (ok ? 1u << 29 : 0);
		*value = rel == VSC_SPACE ? v : v >> 24;
		return 0;
	}
	case VSC_COUNTER:
		*value = c.counter;
		return 0;
	case VSC_SEMAPHORE:
		*value = c.semaphore;
		return 0;
	case VSC_ADDRESS:
		*value = c.address;
		return 0;
	case VSC_DATA:
		*value = c.data;
		return 0;
	}
	DEVICE_EXPECT(false, "mlx: gateway read at +%#x width %u", rel, width);
	*value = 0xffffffff;
	return 0;
}

int mlx_nodnic_model::config::write(uint32_t off, unsigned width, uint32_t value) {
	uint32_t rel = off - chip->vsc;
	if (off < chip->vsc || rel >= 0x18 || rel < 4)
		return pci_function_model::write(off, width, value);
	auto& c = *chip;
	switch (rel) {
	case VSC_SPACE:
		DEVICE_EXPECT(width == 2, "mlx: space written as %u bytes", width);
		c.space = uint16_t(value);
		c.selects.push_back(c.space);
		return 0;
	case VSC_SEMAPHORE:
		// Claimed by writing the counter's value; a holder frees it with 0.
		if (value == 0 || (c.semaphore == 0 && value == c.counter))
			c.semaphore = value;
		// Each release changes the counter, so a value read before it no longer claims the
		// semaphore. A losing claim leaves the register alone, and the claimant finds out by
		// reading it back.
		if (value == 0)
			c.counter++;
		return 0;
	case VSC_DATA:
		c.data = value;
		return 0;
	case VSC_ADDRESS:
		DEVICE_EXPECT(c.semaphore != 0, "mlx: gateway used without its semaphore");
		c.address = value;
		// The flag gives the direction and then flips to signal completion. Storing 0x80000014
		// writes the data register to address 0x14 and reads back as 0x14; storing 0x14 fetches
		// into the data register and reads back as 0x80000014. For a write, the data must
		// therefore be stored before the address.
		if (value & FLAG) {
			c.gw_write(c.space, value & ~FLAG, c.data);
			c.address &= ~FLAG;
		} else {
			c.data = c.gw_read(c.space, value);
			c.address |= FLAG;
		}
		return 0;
	}
	DEVICE_EXPECT(false, "mlx: gateway write at +%#x", rel);
	return 0;
}

uint32_t mlx_nodnic_model::gw_read(uint16_t sp, uint32_t addr) {
	switch (sp) {
	case 3:
		if (addr == 0)
			return icmd_ctrl;
		if (addr == 0x1000)
			return ICMD_MAX;
		if (addr >= 0x100000 && addr < 0x100000 + ICMD_MAX)
			return mailbox[(addr - 0x100000) / 4];
		break;
	case 4:
		return nodnic_read(addr);
	case 10:
		if (addr == 0)
			return icmd_sem;
		break;
	}
	DEVICE_EXPECT(false, "mlx: read of space %u address %#x", sp, addr);
	return 0;
}

void mlx_nodnic_model::gw_write(uint16_t sp, uint32_t addr, uint32_t value) {
	switch (sp) {
	case 3:
		if (addr == 0) {
			DEVICE_EXPECT(icmd_sem != 0, "mlx: ICMD without its semaphore");
			// Only a rise of bit 0 starts a command. With icmd_stuck the bit stays set, so the
			// driver sees a command that never completes.
			bool go = (value & 1) && !(icmd_ctrl & 1);
			icmd_ctrl = value;
			if (go && !icmd_stuck)
				icmd_execute();
			return;
		}
		if (addr >= 0x100000 && addr < 0x100000 + ICMD_MAX) {
			mailbox[(addr - 0x100000) / 4] = value;
			return;
		}
		break;
	case 4:
		return nodnic_write(addr, value);
	case 10:
		if (addr == 0) {
			// A nonzero store while the semaphore is held is ignored, so the owner's value stays
			// readable; 0 releases it.
			if (value == 0 || icmd_sem == 0)
				icmd_sem = value;
			return;
		}
		break;
	}
	DEVICE_EXPECT(false, "mlx: write of space %u address %#x", sp, addr);
}

// ---- ICMD: register access and the 0x9003 query -----------------------------------------

void mlx_nodnic_model::icmd_execute() {
	uint16_t opcode = uint16_t(icmd_ctrl >> 16);
	icmd_opcodes.push_back(opcode);
	// Copied before execution, because the reply is written over the request in the same mailbox.
	icmd_mailboxes.emplace_back(mailbox, mailbox + ICMD_MAX / 4);
	if (opcode == 0x9001) {
		uint32_t* m = mailbox;
		DEVICE_EXPECT(m[0] >> 27 == 1 && ((m[0] >> 16) & 0x7ff) == 4, "mlx: operation TLV %#x", m[0]);
		DEVICE_EXPECT(m[4] >> 27 == 3, "mlx: register TLV %#x", m[4]);
		uint16_t reg = uint16_t(m[1] >> 16);
		unsigned method = (m[1] >> 8) & 0x7f;
		// Words 0-3 are the operation header, word 4 the register header, and the register's own
		// layout starts at word 5.
		uint32_t* payload = m + 5;
		unsigned lport = (payload[0] >> 16) & 0xff;
		// The preset status is reported even though the access still takes effect; a register,
		// method or port that matches no branch answers 4 instead.
		uint32_t st = reg_status;
		if (reg == 0x5003 && method == 2 && lport >= 1 && lport <= 2)
			port_mtu[lport] = payload[2] >> 16;
		else if (reg == 0x5004 && lport >= 1 && lport <= 2) {
			// A query fills words 1-15 and leaves word 0, which holds the port number, as the
			// caller wrote it. Other methods take over words 6 and 7 alone.
			if (method == 1)
				memcpy(payload + 1, &ptys[lport][1], 15 * 4);
			else
				ptys[lport][6] = payload[6], ptys[lport][7] = payload[7];
		} else
			st = 4;
		m[0] = (m[0] & ~(0x7fu << 8)) | (st & 0x7f) << 8;
	} else if (opcode == 0x9003) {
		for (unsigned i = 0; i < 5; i++)
			mailbox[i] = 0x90030000 + i;
	}
	// Clears the go bit, which is what a driver polls, and puts the command status in bits 8-15.
	// This is separate from the register status in the mailbox.
	icmd_ctrl = (icmd_ctrl & ~0xff01u) | uint32_t(icmd_status) << 8;
}

// ---- NODNIC space ------------------------------------------------------------------------

uint32_t mlx_nodnic_model::nodnic_read(uint32_t addr) {
	switch (addr) {
	case 0x14:
		return interface_on ? 0x200 : 0x100;
	case 0x1fc:
		return nic_status;
	case 0x240:
		return NODNIC_BASE;
	}
	if (addr >= NODNIC_BASE && addr < NODNIC_BASE + 0x100) {
		switch (addr - NODNIC_BASE) {
		case 0x00:
			return first_word;
		case 0x04:
			return second_word;
		case 0x08:
			return MKEY;
		case 0x10:
			return 0x0002c903;
		case 0x14:
			return 0x004a5b6c;
		case 0x1c:
			return support_word;
		case 0x20:
			return 12;
		}
		// Words of this block without a case read as 0, while an address outside the known blocks
		// is flagged.
		return 0;
	}
	for (unsigned p = 0; p < 2; p++) {
		uint32_t base = NODNIC_BASE + PORT_OFFSET[p];
		if (addr >= base && addr < base + PORT_LEN && !(addr & 3)) {
			DEVICE_EXPECT(interface_on, "mlx: port block read with the interface off");
			return pw(p, addr - base);
		}
	}
	DEVICE_EXPECT(false, "mlx: NODNIC read at %#x", addr);
	return 0;
}

void mlx_nodnic_model::nodnic_write(uint32_t addr, uint32_t value) {
	if (addr == 0x14) {
		// Turning on an interface that is already on is not counted as another start.
		if (value == 0x200 && !interface_on)
			starts++, interface_on = true;
		else if (value == 0x100) {
			disables++;
			interface_on = false;
			for (auto& pt : ports)
				pt.w[0x04 / 4] = 0,
					    pt.tx_consumer = pt.rx_producer = pt.rx_consumer = pt.cq_producer = 0;
		}
		return;
	}
	if (addr == 0x100c) {
		irq_off_writes++;
		return;
	}
	for (unsigned p = 0; p < 2; p++) {
		uint32_t base = NODNIC_BASE + PORT_OFFSET[p];
		if (addr < base || addr >= base + PORT_LEN || (addr & 3))
			continue;
		DEVICE_EXPECT(interface_on, "mlx: port block write with the interface off");
		uint32_t off = addr - base;
		port& pt = ports[p];
		switch (off) {
		case 0x00:
			pw(p, 0) = (pw(p, 0) & 0xff) | (value & ~0xffu);
			return; // type and state are the chip's
		case 0x6c:
			// The low six bits belong to the chip and hold the log2 of the completion queue size;
			// the driver supplies only the address above them.
			pw(p, 0x6c) = (value & ~0x3fu) | log_cq;
			return;
		case SEND_RING + 0x0c:
		case RECV_RING + 0x0c:
		case 0x118:
			return; // read-only numbers
		case SEND_RING + 0x08:
			// Stored before the call, since transmit() reads the producer index back from this
			// register.
			pw(p, off) = value;
			transmit(p);
			return;
		case RECV_RING + 0x08:
			// The index sits in bits 8-23: a store of 0x500 means five entries posted.
			pt.rx_producer = (value >> 8) & 0xffff;
			pw(p, off) = value;
			return;
		case 0x04: {
			uint32_t old = pw(p, 0x04);
			pw(p, 0x04) = value;
			// Network off restarts the port's queues: indices, doorbells and records from 0.
			if ((old & (1u << 31)) && !(value & (1u << 31))) {
				pt.tx_consumer = pt.rx_producer = pt.rx_consumer = pt.cq_producer = 0;
				pw(p, SEND_RING + 8) = pw(p, RECV_RING + 8) = 0;
				pw(p, SEND_RING + 0x18) = pw(p, SEND_RING + 0x1c) = 0;
				pw(p, RECV_RING + 0x18) = pw(p, RECV_RING + 0x1c) = 0;
			}
			// With both top bits set, sends posted before the port was enabled go out now, without
			// another doorbell.
			if ((value >> 30) == 3)
				transmit(p);
			return;
		}
		}
		pw(p, off) = value;
		return;
	}
	DEVICE_EXPECT(false, "mlx: NODNIC write at %#x", addr);
}

void mlx_nodnic_model::set_port_link(unsigned p, bool up) {
	ports[p].link = up;
	pw(p, 0) = (pw(p, 0) & ~0xfu) | (up ? 3 : 1);
}

// ---- the Ethernet engine -----------------------------------------------------------------

static uint64_t ring_addr(uint32_t hi, uint32_t lo) { return uint64_t(hi) << 32 | (lo & ~0xfffu); }

void mlx_nodnic_model::write_cqe(unsigned p, uint32_t qpn, unsigned opcode, uint32_t counter, uint32_t bytes,
				 uint32_t syndrome) {
	port& pt = ports[p];
	uint64_t cq = uint64_t(pw(p, 0x68)) << 32 | (pw(p, 0x6c) & ~0xfffu);
	uint32_t n = 1u << log_cq;
	// cq_producer runs freely and is masked only for the slot. With log_cq 2, entry 5 lands in
	// slot 1.
	uint8_t* e = static_cast<uint8_t*>(dma_at(cq + (pt.cq_producer & (n - 1)) * CQE, CQE));
	// The owner bit flips on each pass of the queue, which lets the driver tell a new entry from a
	// stale one: with log_cq 2, entries 0-3 carry 0 and entries 4-7 carry 1.
	uint8_t owner = (pt.cq_producer >> log_cq) & 1;
	// Spares the last word, which carries the owner bit, so the entry changes hands only with the
	// final store.
	memset(e, 0, CQE - 4);
	put_be32(e + 0x20, qpn);
	put_be32(e + 0x2c, bytes);
	put_be32(e + 0x34, syndrome);
	put_be32(e + 0x38, qpn);
	// Counter 5, opcode 2 and owner 1 give 0x00050021.
	put_be32(e + 0x3c, (counter & 0xffff) << 16 | (opcode & 0xf) << 4 | owner);
	pt.cq_producer++;
}

void mlx_nodnic_model::transmit(unsigned p) {
	port& pt = ports[p];
	uint32_t lo = pw(p, SEND_RING + 4);
	uint64_t ring = ring_addr(pw(p, SEND_RING), lo);
	// With a doorbell record the producer index is in host memory, word 1.
	uint64_t dbr = uint64_t(pw(p, SEND_RING + 0x18)) << 32 | pw(p, SEND_RING + 0x1c);
	// A record address of 0 means that none is set, and the index then comes from the doorbell
	// register.
	uint32_t producer =
		dbr ? be32(static_cast<uint8_t*>(dma_at(dbr, 8)) + 4) & 0xffff : (pw(p, SEND_RING + 8) >> 8) & 0xffff;
	// The low six bits of the address word are the log2 of the ring's size in bytes: 12 gives 4096
	// / 64 = 64 entries.
	uint32_t n = (1u << (lo & 0x3f)) / SEND_WQE;
	// Compared for inequality in 16 bits, so the indices may wrap from 0xffff to 0.
	while (running(p) && !tx_held && (pt.tx_consumer & 0xffff) != producer) {
		uint8_t* w = static_cast<uint8_t*>(dma_at(ring + (pt.tx_consumer & (n - 1)) * SEND_WQE, SEND_WQE));
		uint32_t c0 = be32(w), c1 = be32(w + 4);
		DEVICE_EXPECT((c0 & 0xff) == 0x0a && ((c0 >> 8) & 0xffff) == (pt.tx_consumer & 0xffff),
			      "mlx: send WQE control %#x", c0);
		DEVICE_EXPECT(c1 == (SEND_QPN[p] << 8 | 4), "mlx: send WQE QPN word %#x", c1);
		DEVICE_EXPECT((w[0x1c] << 8 | w[0x1d]) == 18, "mlx: inline size %u", w[0x1c] << 8 | w[0x1d]);
		DEVICE_EXPECT(be32(w + 0x34) == MKEY, "mlx: memory key %#x", be32(w + 0x34));
		uint32_t len = be32(w + 0x30);
		uint64_t addr = uint64_t(be32(w + 0x38)) << 32 | be32(w + 0x3c);
		// The first 18 bytes travel inside the entry at 0x1e-0x2f and the rest comes from the data
		// pointer, so a 60-byte frame has a pointer length of 42.
		bytes frame(w + 0x1e, w + 0x30);
		if (len) {
			auto* d = static_cast<const uint8_t*>(dma_at(addr, len));
			frame.insert(frame.end(), d, d + len);
		}
		// A failed send is not recorded as sent, but it still gets a completion and uses up its
		// entry.
		if (tx_errors) {
			// The entry of a failed send says only "error", with the queue's number.
			tx_errors--;
			write_cqe(p, SEND_QPN[p], ERROR_OPCODE, pt.tx_consumer, 0, 0x0104);
		} else {
			(p ? sent_port2 : sent).push_back(frame);
			write_cqe(p, SEND_QPN[p], 0, pt.tx_consumer, 0);
		}
		pt.tx_consumer++;
	}
}

bool mlx_nodnic_model::inject_rx(unsigned p, const bytes& frame, long count, bool error, uint32_t qpn) {
	port& pt = ports[p];
	uint64_t dbr = uint64_t(pw(p, RECV_RING + 0x18)) << 32 | pw(p, RECV_RING + 0x1c);
	// With a doorbell record the driver posts buffers by memory writes alone, so the index has to
	// be fetched again for each frame.
	if (running(p) && dbr)
		pt.rx_producer = be32(static_cast<uint8_t*>(dma_at(dbr, 8))) & 0xffff;
	if (!running(p) || pt.rx_consumer == pt.rx_producer)
		return false;
	uint32_t lo = pw(p, RECV_RING + 4);
	uint64_t ring = ring_addr(pw(p, RECV_RING), lo);
	uint32_t n = (1u << (lo & 0x3f)) / RECV_WQE;
	uint8_t* w = static_cast<uint8_t*>(dma_at(ring + (pt.rx_consumer & (n - 1)) * RECV_WQE, RECV_WQE));
	uint32_t room = be32(w);
	DEVICE_EXPECT(be32(w + 4) == MKEY, "mlx: receive memory key %#x", be32(w + 4));
	uint64_t addr = uint64_t(be32(w + 8)) << 32 | be32(w + 12);
	// Dropped before anything is written: the buffer stays posted and no completion appears.
	if (frame.size() > room)
		return false;
	if (!error)
		dma_write(addr, frame.data(), frame.size());
	// Written after the data, so a completion never precedes its frame. An error completion leaves
	// the buffer's contents alone but still consumes it. A qpn of 0 selects the port's own receive
	// queue, and a negative count the real frame size.
	write_cqe(p, qpn ? qpn : RECV_QPN[p], error ? ERROR_OPCODE : 2, pt.rx_consumer + rx_counter_skew,
		  count >= 0 ? uint32_t(count) : uint32_t(frame.size()), error ? 0x0122 : 0);
	pt.rx_consumer = (pt.rx_consumer + 1) & 0xffff;
	return true;
}

bool mlx_nodnic_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Only the reported length is false; the bytes written are those of the real frame, within
		// its buffer.
		return inject_rx(0, frame, 0x10000);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(0, frame, 5);
	case RX_ERROR_STATUS:
		return inject_rx(0, frame, -1, true);
	case RX_UNKNOWN_BUFFER:
		return inject_rx(0, frame, -1, false, 0x7777);
	default:
		return false;
	}
}

void mlx_nodnic_model::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold)
		for (unsigned p = 0; p < 2; p++)
			transmit(p);
}

// ---- BAR 0: the UAR page ------------------------------------------------------------------

uint64_t mlx_nodnic_model::read(uint64_t offset, unsigned) {
	DEVICE_EXPECT(false, "mlx: UAR read at %#llx", (unsigned long long)offset);
	return 0;
}

void mlx_nodnic_model::write(uint64_t offset, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 8, "mlx: %u-byte UAR store", width);
	uar_writes.emplace_back(offset, value);
	uint64_t uar = uint64_t(UAR_PAGE_OFFSET) << 12;
	// The stored value is logged but not decoded. Both ports compare their producer index with
	// their own progress, so a doorbell with nothing new sends nothing.
	if (offset == uar + 0x800 || offset == uar + 0x900)
		for (unsigned p = 0; p < 2; p++)
			transmit(p);
}

} // namespace tarn::test
