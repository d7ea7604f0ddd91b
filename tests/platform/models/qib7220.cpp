// The IBA7220 model (see qib7220.h).
#include <cstring>
#include "tests/platform/models/qib7220.h"
#include "support/endian.h"

namespace tarn::test {

qib7220_model::qib7220_model(uint32_t busdevfn, uint64_t bar_addr)
    : register_model(MMIO, bar_addr, BAR_SIZE), bar(bar_addr), fn(busdevfn) {
	fn.set_ids(0x1077, 0x7220, 0x0c0600);
	fn.set_bar(0, uint32_t(bar_addr), BAR_SIZE);
	eeprom.device_addr = 0x51;
	regs[SEND_BUF_BASE] = SEND_BASE;
	regs[RCV_EGR_BASE] = EGR_BASE;
	fn.attach();
	attach();
}

qib7220_model::~qib7220_model() {
	detach();
	fn.detach();
}

void qib7220_model::write_guid(const uint8_t* guid) { std::memcpy(&eeprom.mem[3], guid, 8); }

uint8_t qib7220_model::serdes_at(unsigned block, unsigned channel, unsigned r) const {
	auto it = serdes.find(0x10000 | r << 9 | channel << 4 | block);
	return it == serdes.end() ? 0 : it->second;
}

uint32_t qib7220_model::egr_reg(unsigned ctx) const {
	uint32_t base = uint32_t(regs.count(RCV_EGR_BASE) ? regs.at(RCV_EGR_BASE) : 0);
	return ctx == 0 ? base : base + 0x4000 + (ctx - 1) * 0x8000;
}

void qib7220_model::set_link(unsigned state) {
	link_state = state & 7;
	regs[ERR_STATUS] |= ERR_IB_STATUS;
}

// ---- registers --------------------------------------------------------------------------------

uint64_t qib7220_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 8 || off >= SEND_BASE, "iba7220: %u-byte read of register %#llx", width,
		      (unsigned long long)off);
	switch (off) {
	case IB_STATUS:
		return uint64_t(link_state) << 5 | (wide ? 1u << 9 : 0) | (fast ? 1u << 8 : 0);
	case XGXS:
		return serdes_ready && !(regs[IBSD_RESET] & 1) ? 1u << 27 : 0;
	case GPIO_IN: {
		uint64_t in = 0;
		for (unsigned l = 0; l < 2; l++) {
			if (eeprom.sense(l))
				in |= uint64_t(1) << (48 + l);
		}
		return in;
	}
	case IBSD_CLAIM:
		return claimed && claim_granted ? 1u << 8 : 0;
	case IBSD_ACCESS:
		return ibsd_result;
	}
	return regs.count(uint32_t(off)) ? regs[uint32_t(off)] : 0;
}

void qib7220_model::write(uint64_t off, unsigned width, uint64_t value) {
	if (off >= SEND_BASE && off < SEND_BASE + SEND_BUFS * SEND_BUF_SIZE) {
		send_write(off - SEND_BASE, width, value);
		return;
	}
	DEVICE_EXPECT(width == 8, "iba7220: %u-byte write of register %#llx", width, (unsigned long long)off);
	uint64_t old = regs[uint32_t(off)];
	switch (off) {
	case ERR_CLEAR:
		regs[ERR_STATUS] &= ~value;
		return;
	case CONTROL:
		regs[CONTROL] = value;
		// Enabling the link trains it; disabling takes it down.
		if ((old ^ value) & (1u << 2))
			set_link((value & (1u << 2)) ? up_state : 0);
		return;
	case IB_CONTROL:
		regs[IB_CONTROL] = value;
		if (obey_link_cmd && ((old ^ value) & (uint64_t(3) << 19)))
			set_link(unsigned(value >> 19) & 3);
		return;
	case EXT_CTRL:
	case GPIO_OUT:
		regs[uint32_t(off)] = value;
		drive_gpio();
		return;
	case IBSD_CLAIM:
		claimed = value & 1;
		return;
	case IBSD_ACCESS:
		serdes_access(value);
		return;
	case AVAIL_ADDR:
		regs[AVAIL_ADDR] = value;
		write_avail();
		return;
	}
	// A new header queue starts empty, its buffers from the table's start.
	if (off >= HDR_ADDR && off < HDR_ADDR + 8 * CONTEXTS)
		hw_tail[(off - HDR_ADDR) / 8] = 0, egr_next[(off - HDR_ADDR) / 8] = 0;
	regs[uint32_t(off)] = value;
}

// A pin reads low when the chip drives it (output enabled, output 0) or the EEPROM does.
void qib7220_model::drive_gpio() {
	for (unsigned l = 0; l < 2; l++) {
		bool driven_low = ((regs[EXT_CTRL] >> (48 + l)) & 1) && !((regs[GPIO_OUT] >> l) & 1);
		eeprom.drive(l, !driven_low);
	}
}

void qib7220_model::serdes_access(uint64_t cmd) {
	DEVICE_EXPECT(claimed, "iba7220: SerDes access %#llx without the interface claimed", (unsigned long long)cmd);
	uint8_t data = uint8_t(cmd);
	bool rd = (cmd >> 24) & 1;
	uint32_t addr = uint32_t((cmd >> 8) & 0xffff) | uint32_t((cmd >> 25) & 0x1f) << 16;
	uint8_t result = 0;
	if (access_never_done) {
		ibsd_result = 0;
		return;
	}
	if (addr >> 16 == 1) {
		if (rd)
			result = serdes[addr];
		else
			serdes[addr] = data;
	} else if (addr >> 16 == 2) {
		uint32_t block_next = (uc_addr & ~63u) | ((uc_addr + 1) & 63u);
		switch (addr) {
		case 0x20060:
			DEVICE_EXPECT(rd == false, "iba7220: microcontroller control read");
			uc_mode = data;
			break;
		case 0x20660:
			uc_addr = (uc_addr & 0xff) | uint32_t(data) << 8;
			break;
		case 0x20460:
			uc_addr = (uc_addr & 0xff00) | data;
			break;
		case 0x20860:
			DEVICE_EXPECT(uc_addr < sizeof(uc_mem), "iba7220: microcontroller address %#x", uc_addr);
			DEVICE_EXPECT(uc_mode == (rd ? 2 : 1), "iba7220: microcontroller data in mode %u", uc_mode);
			if (uc_addr < sizeof(uc_mem)) {
				if (rd) {
					result = uc_mem[uc_addr];
					if (int(uc_addr) == uc_corrupt_at)
						result ^= 1;
				} else {
					uc_mem[uc_addr] = data;
					uc_writes++;
				}
			}
			uc_addr = block_next;
			break;
		default:
			device_fault("iba7220: microcontroller address %#x", addr);
		}
	} else {
		device_fault("iba7220: SerDes address %#x", addr);
	}
	ibsd_result = (uint64_t(1) << 31) | (access_fails ? uint64_t(1) << 30 : 0) | result;
}

// ---- send -------------------------------------------------------------------------------------

void qib7220_model::write_avail() {
	uint64_t addr = regs[AVAIL_ADDR];
	if (!addr)
		return;
	uint64_t words[4] = {};
	for (unsigned n = 0; n < SEND_BUFS; n++)
		words[n / 32] |= uint64_t(bufs[n].gen) << (2 * (n % 32)) | uint64_t(bufs[n].busy) << (2 * (n % 32) + 1);
	dma_write(addr, words, sizeof(words));
}

void qib7220_model::send_write(uint64_t off, unsigned width, uint64_t value) {
	unsigned n = unsigned(off / SEND_BUF_SIZE);
	uint64_t at = off % SEND_BUF_SIZE;
	send_buf& b = bufs[n];
	if (at == 0) {
		DEVICE_EXPECT(width == 8, "iba7220: PBC written in %u bytes", width);
		DEVICE_EXPECT(!b.busy, "iba7220: PBC written to busy buffer %u", n);
		DEVICE_EXPECT(regs[SEND_CTRL] != 0, "iba7220: send with sends disabled");
		bool gen = b.gen; // the generation belongs to the buffer, not the packet
		b = send_buf{};
		b.gen = gen;
		b.busy = true;
		b.pbc = value;
		write_avail();
		return;
	}
	DEVICE_EXPECT(width == 4 && b.busy && at == 8 + 4 * b.words, "iba7220: stray send-buffer write at %u+%#llx", n,
		      (unsigned long long)at);
	if (!b.busy || width != 4)
		return;
	for (unsigned i = 0; i < 4; i++)
		b.data.push_back(uint8_t(value >> (8 * i)));
	b.words++;
	// The packet leaves once the words the PBC counts (less the ICRC the chip adds) are in.
	if (b.words + 1 == (b.pbc & 0x7ff)) {
		if (hold_tx)
			b.held = true;
		else
			launch(n);
	}
}

void qib7220_model::launch(unsigned n) {
	send_buf& b = bufs[n];
	bytes pkt = b.data;
	pkt.insert(pkt.end(), 4, 0); // the ICRC
	DEVICE_EXPECT(b.pbc >> 63, "iba7220: PBC %#llx without its send bit", (unsigned long long)b.pbc);
	DEVICE_EXPECT(pkt.size() >= 8 && get_be16(&pkt[4]) * 4u == pkt.size(),
		      "iba7220: LRH length disagrees with PBC %#llx", (unsigned long long)b.pbc);
	pbcs.push_back(b.pbc);
	sent.push_back(pkt);
	b.busy = false;
	b.held = false;
	b.gen = !b.gen;
	write_avail();
	if (wire)
		wire(pkt);
}

void qib7220_model::release_tx() {
	hold_tx = false;
	for (unsigned n = 0; n < SEND_BUFS; n++) {
		if (bufs[n].held)
			launch(n);
	}
}

// ---- receive ----------------------------------------------------------------------------------

bool qib7220_model::receive(const bytes& pkt, uint64_t error_flags) {
	if (!(regs[CONTROL] & (1u << 2)) || pkt.size() < 8 + 12 + 8) {
		rx_dropped++;
		return false;
	}
	size_t hdr = 8 + ((pkt[1] & 3) == 3 ? 40 : 0) + 12 + 8;
	if (pkt.size() < hdr + 4) {
		rx_dropped++;
		return false;
	}
	uint32_t dqpn = get_be32(&pkt[hdr - 20 + 4]) & 0xffffff;
	unsigned ctx = dqpn <= 1 ? 0 : dqpn / 2;
	uint32_t hdr_q = HDR_ADDR + 8 * ctx, tail_q = TAIL_ADDR + 8 * ctx;
	if (ctx >= CONTEXTS || !(regs[RCV_CTRL] & (uint64_t(1) << ctx)) || !regs[hdr_q]) {
		rx_dropped++;
		return false;
	}
	uint32_t head = uint32_t(regs[USER + ctx * USER_STRIDE + 0x08] & 0xffffffff) * 4;
	uint32_t tail = hw_tail[ctx];
	uint32_t next = (tail + HDRQ_ENTRY) % HDRQ_LEN;
	uint32_t index = egr_next[ctx];
	uint64_t entry = regs[egr_reg(ctx) + 8 * index];
	if (next == head || !(entry & EGR_VALID) || pkt.size() - hdr > 2048) {
		rx_dropped++;
		return false;
	}
	dma_write((entry & (EGR_VALID - 1)) * 2048, pkt.data() + hdr, pkt.size() - hdr);
	egr_next[ctx] = (index + 1) % egr_count(ctx);

	uint8_t e[HDRQ_ENTRY] = {};
	size_t h = (FLAGS_AT - hdr) / 4;
	std::memcpy(e + 4 * h, pkt.data(), hdr);
	uint64_t flags = uint64_t(index) << 16 | uint64_t(1) << 31 | uint64_t(h) << 36 | error_flags;
	std::memcpy(e + FLAGS_AT, &flags, 8);
	if (rewrite_entry)
		rewrite_entry(ctx, e);
	dma_write(regs[hdr_q] + tail, e, sizeof(e));
	hw_tail[ctx] = next;
	uint64_t tail_word = tail_override >= 0 ? uint64_t(tail_override) : next / 4;
	dma_write(regs[tail_q], &tail_word, sizeof(tail_word));
	return true;
}

} // namespace tarn::test
