// The shared part of the QLogic models (see qib_chip.h).
#include <cstring>
#include "tests/platform/models/qib_chip.h"
#include "support/endian.h"

namespace tarn::test {

// Carries packets both ways for the chip models built on it, which supply the register offsets and
// the virtual hooks. To send, writes to a buffer gather a packet until the count in its PBC is
// met; launch() then records it, frees the buffer and hands the packet to wire. To receive, a
// packet must pass a chain of checks against the registers and is then written to memory as
// payload, header entry and tail. regs keeps the raw register values that both directions consult.
qib_chip::qib_chip(uint32_t busdevfn, uint64_t bar, uint16_t device)
    : register_model(MMIO, bar, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1077, device, 0x0c0600);
	fn.set_bar(0, uint32_t(bar), BAR_SIZE);
	eeprom.device_address = 0x51;
	fn.attach();
	attach();
}

qib_chip::~qib_chip() {
	detach();
	fn.detach();
}

void qib_chip::write_guid(const uint8_t* guid) { std::memcpy(&eeprom.mem[3], guid, 8); }

uint64_t qib_chip::read(uint64_t off, unsigned width) {
	unsigned n;
	uint64_t at;
	if (send_buf_at(off, &n, &at)) {
		device_fault("qib: read of send buffer %u", n);
		return 0;
	}
	DEVICE_EXPECT(width == 8, "qib: %u-byte read of register %#llx", width, (unsigned long long)off);
	if (off == gpio_in) {
		uint64_t in = 0;
		for (unsigned l = 0; l < 2; l++) {
			if (eeprom.sense(l))
				in |= uint64_t(1) << (48 + l);
		}
		return in;
	}
	uint64_t value;
	// The chip model is asked first, so a register with live state hides whatever was last written
	// to regs.
	if (chip_read(off, &value))
		return value;
	auto it = regs.find(uint32_t(off));
	return it == regs.end() ? 0 : it->second;
}

void qib_chip::write(uint64_t off, unsigned width, uint64_t value) {
	unsigned n;
	uint64_t at;
	if (send_buf_at(off, &n, &at)) {
		send_write(n, at, width, value);
		return;
	}
	DEVICE_EXPECT(width == 8, "qib: %u-byte write of register %#llx", width, (unsigned long long)off);
	// The new value is stored before the steps below because drive_gpio() and write_avail() read
	// it from regs; the old one is kept for chip_write().
	uint64_t old = regs[uint32_t(off)];
	regs[uint32_t(off)] = value;
	if (off == gpio_oe || off == gpio_out)
		drive_gpio();
	if (off == avail_reg)
		write_avail();
	// A new header queue starts empty, its buffers from the table's start.
	if (off >= hdr_addr && off < hdr_addr + 8 * contexts)
		hw_tail[(off - hdr_addr) / 8] = 0, egr_next[(off - hdr_addr) / 8] = 0;
	chip_write(off, old, value);
}

// A pin reads low when the chip drives it (output enabled, output 0) or the EEPROM does.
void qib_chip::drive_gpio() {
	for (unsigned l = 0; l < 2; l++) {
		bool driven_low = ((regs[gpio_oe] >> (48 + l)) & 1) && !((regs[gpio_out] >> l) & 1);
		eeprom.drive(l, !driven_low);
	}
}

// ---- send -------------------------------------------------------------------------------------

void qib_chip::write_avail() {
	uint64_t addr = regs[avail_reg];
	if (!addr)
		return;
	uint64_t words[6] = {};
	// Each buffer has two bits, the generation and above it busy, so buffer 33 uses bits 2 and 3
	// of word 1.
	for (auto& [n, b] : bufs)
		words[n / 32] |= uint64_t(b.gen) << (2 * (n % 32)) | uint64_t(b.busy) << (2 * (n % 32) + 1);
	dma_write(addr, words, 8 * avail_words);
}

void qib_chip::send_write(unsigned n, uint64_t at, unsigned width, uint64_t value) {
	send_buf& b = bufs[n];
	if (at == 0) {
		DEVICE_EXPECT(width == 8, "qib: PBC written in %u bytes", width);
		DEVICE_EXPECT(!b.busy, "qib: PBC written to busy buffer %u", n);
		bool gen = b.gen; // the generation belongs to the buffer, not the packet
		b = send_buf{};
		b.gen = gen;
		b.busy = true;
		b.pbc = value;
		write_avail();
		return;
	}
	DEVICE_EXPECT(width == 4 && b.busy && at == 8 + 4 * b.words, "qib: stray send-buffer write at %u+%#llx", n,
		      (unsigned long long)at);
	if (!b.busy || width != 4)
		return;
	for (unsigned i = 0; i < 4; i++)
		b.data.push_back(uint8_t(value >> (8 * i)));
	// With a PBC count of 65, the 64th data word completes the packet, and launch() adds four ICRC
	// bytes for 260 in all.
	b.words++;
	// The packet leaves once the words the PBC counts (less the ICRC the chip adds) are in.
	if (b.words + 1 == (b.pbc & 0x7ff)) {
		if (hold_tx)
			b.held = true;
		else
			launch(n);
	}
}

void qib_chip::launch(unsigned n) {
	send_buf& b = bufs[n];
	// This is a copy, and the buffer is freed and reported before wire runs, so the callback may
	// start another send in the same buffer without changing the packet it was given.
	bytes pkt = b.data;
	pkt.insert(pkt.end(), 4, 0); // the ICRC
	DEVICE_EXPECT(pkt.size() >= 8 && get_be16(&pkt[4]) * 4u == pkt.size(),
		      "qib: LRH length disagrees with PBC %#llx", (unsigned long long)b.pbc);
	pbcs.push_back(b.pbc);
	sent.push_back(pkt);
	b.busy = false;
	b.held = false;
	b.gen = !b.gen;
	write_avail();
	if (wire)
		wire(pbc_port(b.pbc), pkt);
}

void qib_chip::release_tx() {
	// The flag is cleared first so that a packet completed from within a wire callback leaves at
	// once.
	hold_tx = false;
	for (auto& [n, b] : bufs) {
		if (b.held)
			launch(n);
	}
}

// ---- receive ----------------------------------------------------------------------------------

bool qib_chip::receive(const bytes& pkt, uint64_t error_flags, unsigned port) {
	if (!link_enabled(port) || pkt.size() < 8 + 12 + 8) {
		rx_dropped++;
		return false;
	}
	// The headers take 28 bytes, or 68 when the low bits of the second byte announce a 40-byte
	// global route header.
	size_t hdr = 8 + ((pkt[1] & 3) == 3 ? 40 : 0) + 12 + 8;
	if (pkt.size() < hdr + 4) {
		rx_dropped++;
		return false;
	}
	// The last 20 header bytes are the 12-byte and 8-byte transport headers, so the queue pair is
	// read 4 bytes into them: at byte 12 when hdr is 28.
	uint32_t dqpn = get_be32(&pkt[hdr - 20 + 4]) & 0xffffff;
	int c = context_for(port, dqpn);
	if (c < 0 || unsigned(c) >= contexts || !context_enabled(port, unsigned(c)) || !regs[hdr_addr + 8 * c]) {
		rx_dropped++;
		return false;
	}
	unsigned ctx = unsigned(c);
	// The head register counts 32-bit words, while hw_tail counts bytes.
	uint32_t head = uint32_t(regs[USER + ctx * USER_STRIDE + 0x08] & 0xffffffff) * 4;
	uint32_t tail = hw_tail[ctx];
	uint32_t next = (tail + HDRQ_ENTRY) % HDRQ_LEN;
	uint32_t index = egr_next[ctx];
	uint64_t entry = regs[egr_reg(ctx) + 8 * index];
	// A tail that would meet the head means a full queue, so one entry stays unused and equal
	// values can only mean empty. Nothing has been written yet, so a drop leaves the queue and its
	// buffers as they were.
	if (next == head || !(entry & EGR_VALID) || pkt.size() - hdr > 2048) {
		rx_dropped++;
		return false;
	}
	// The entry below its valid bit counts 2 KiB units: 3 stands for address 0x1800.
	dma_write((entry & (EGR_VALID - 1)) * 2048, pkt.data() + hdr, pkt.size() - hdr);
	egr_next[ctx] = (index + 1) % egr_count(ctx);

	uint8_t e[HDRQ_ENTRY] = {};
	// The headers are placed to end exactly at the flags, so their start varies with their length;
	// h, in words, goes into the flags to tell where they begin.
	size_t h = (FLAGS_AT - hdr) / 4;
	std::memcpy(e + 4 * h, pkt.data(), hdr);
	uint64_t flags = uint64_t(index) << 16 | uint64_t(1) << 31 | uint64_t(h) << 36 | error_flags;
	std::memcpy(e + FLAGS_AT, &flags, 8);
	if (rewrite_entry)
		rewrite_entry(ctx, e);
	dma_write(regs[hdr_addr + 8 * ctx] + tail, e, sizeof(e));
	hw_tail[ctx] = next;
	uint64_t tail_word = tail_override >= 0 ? uint64_t(tail_override) : next / 4;
	// The tail goes out last, so a driver that sees it move finds the payload and entry in place.
	// An override changes only this word, not hw_tail.
	dma_write(regs[tail_addr + 8 * ctx], &tail_word, sizeof(tail_word));
	return true;
}

} // namespace tarn::test
