// The Neterion X3100 model (see x3100.h).
#include <string.h>
#include <deque>
#include <map>
#include <string>
#include <vector>
#include "tests/platform/models/x3100.h"

namespace tarn::test {

namespace {
// Answers a driver's register accesses from a sparse map of 64-bit cells and moves frames through
// descriptors in host memory. Accesses of either width end in read64 and write64, where some
// offsets act: a write may reset vpaths, run a memo command, program a receive block or ring a
// transmit doorbell, and a read may count down a pending operation. Sending starts from a doorbell
// write; receiving starts from a call to inject_rx, which delivers only once the block address is
// written. A vpath reset drops that address, so the ring must be programmed again afterwards.
constexpr uint64_t ONES = ~uint64_t(0);
constexpr uint32_t LG_FB = 0x10, LG_TOC = 0x38;
constexpr uint32_t CM_RESET_REQ = 0x0d04, CM_RESET_BUSY = 0x0ee0, CM_STATUS = 0x0e60;
constexpr uint32_t VP_MEMO = 0x0c98, VP_DATA0 = 0x0ca0, VP_DATA1 = 0x0ca8, VP_RING = 0x0a68, VP_STEER = 0x22b8,
		   VP_GENERAL = 0x2000, VP_LINK = 0x0d30, VP_ALARM = 0x0d40, VP_RX_DOORBELL = 0x0a88;
constexpr uint64_t OWN = uint64_t(1) << 56, STROBE = uint64_t(1) << 48, SUCCESS = uint64_t(1) << 63;
constexpr unsigned RING = 127;
// The 127 descriptors of 4 words take 508 words and the 4 closing ones fill the block to 512, so
// these values and RING must change together.
constexpr long BLOCK_WORDS = 4096 / 8, DESC_WORDS = 4, BLOCK_END_WORDS = 4; // 8-byte words
constexpr size_t FCS = 4;

// Gives SWAP_OK as it looks through each wrong byte order: BIT_FLIPPED reverses the bits within
// each byte (0x23 reads as 0xc4), BYTE_SWAPPED reverses the bytes, BOTH_SWAPPED does both.
uint64_t raw_feedback(x3100_model::swap_form f) {
	switch (f) {
	case x3100_model::BIT_FLIPPED:
		return 0x80c4a2e691d5b3f7;
	case x3100_model::BYTE_SWAPPED:
		return 0xefcdab8967452301;
	case x3100_model::BOTH_SWAPPED:
		return 0xf7b3d591e6a2c480;
	case x3100_model::BROKEN:
		return 0x1111111111111111;
	default:
		return 0x0123456789abcdef;
	}
}
// The enables each form needs (bits for words 0x18, 0x20, 0x28, 0x30).
unsigned needed_fixups(x3100_model::swap_form f) {
	switch (f) {
	case x3100_model::BIT_FLIPPED:
		return 2 | 8;
	case x3100_model::BYTE_SWAPPED:
		return 1 | 4;
	case x3100_model::BOTH_SWAPPED:
		return 15;
	case x3100_model::BROKEN:
		return 16; // never met
	default:
		return 0;
	}
}

// Packs eight characters, the first in the top byte, with zeros past the end of the string:
// "PN-5833-" becomes 0x504e2d353833332d.
uint64_t text_word(const std::string& s, size_t at) {
	uint64_t w = 0;
	for (size_t i = 0; i < 8; i++)
		w = w << 8 | uint8_t(at + i < s.size() ? s[at + i] : 0);
	return w;
}
// Leaves six address bytes in the upper 48 bits: 00 0c fc 01 23 45 becomes 0x000cfc0123450000.
uint64_t mac_word(const std::vector<uint8_t>& m) {
	uint64_t w = 0;
	for (uint8_t b : m)
		w = w << 8 | b;
	return w << 16;
}
} // namespace

// Only a 16 MiB BAR moves the legacy block up to 0x800000. The cells are filled before the two
// attach calls, so the first access already finds the table of contents in place.
x3100_model::x3100_model(uint32_t busdevfn, uint64_t size, uint64_t vpaths)
    : nic_chip(busdevfn), register_model(MMIO, BAR, size), fn(busdevfn), bar_size(size),
      legacy(size == 0x1000000 ? 0x800000 : 0) {
	fn.set_ids(0x17d5, 0x5833, 0x020000);
	fn.set_bar(0, uint32_t(BAR), uint32_t(size));
	reg(legacy + LG_TOC) = TOC;
	reg(TOC + 0x50) = COMMON;
	reg(TOC + 0x1e0) = MRPCIM;
	for (unsigned i = 0; i < 17; i++) {
		reg(TOC + 0x278 + 8 * i) = VPMGMT + i * VPMGMT_STRIDE;
		reg(TOC + 0x390 + 8 * i) = VPATH + i * VPATH_STRIDE;
		for (uint32_t limit : {0x1d8u, 0x1e0u, 0x1e8u})
			vpmgmt(i, limit) = 9600;
		vpmgmt(i, 0x240) = uint64_t(1) << (63 - i);
		vpmgmt(i, 0x260) = uint64_t(1) << 60; // link up
	}
	reg(TOC + 0x4a0) = DOORBELL;
	reg(TOC + 0x4b0) = DOORBELL_STRIDE;
	common(0x1108) = vpaths;
	set_mac(MAC);
	fn.attach();
	attach();
}

x3100_model::~x3100_model() {
	detach();
	fn.detach();
}

uint32_t x3100_model::causes_standing() const {
	auto it = regs.find(COMMON + CM_STATUS);
	return it != regs.end() && (it->second >> 61 & 1) ? 1 : 0;
}

// Vpath 0 is the top bit of the mask, so a mask of 1 << 61 gives vpath 2. An empty mask falls back
// to vpath 0.
unsigned x3100_model::first_vpath() const {
	uint64_t mask = regs.count(COMMON + 0x1108) ? regs.at(COMMON + 0x1108) : 0;
	for (unsigned n = 0; n < 17; n++) {
		if (mask & (uint64_t(1) << (63 - n)))
			return n;
	}
	return 0;
}

void x3100_model::set_mac(const uint8_t* mac) {
	for (auto& list : macs)
		list.clear();
	for (unsigned n = 0; n < 17; n++) {
		std::vector<uint8_t> m(mac, mac + 6);
		// Keeps the addresses distinct per vpath: a last byte of 0x45 becomes 0x47 on vpath 2,
		// wrapping past 0xff without a carry.
		m[5] = uint8_t(m[5] + n);
		macs[n].push_back(m);
	}
}

void x3100_model::set_link(bool up) {
	unsigned n = first_vpath();
	common(CM_STATUS) |= uint64_t(1) << 61;
	vpath(n, VP_GENERAL) = uint64_t(1) << 44;
	vpath(n, VP_LINK) = uint64_t(1) << 60;
	vpath(n, VP_ALARM) = up ? 0x0100000000000000 : 0x1000000000000000;
}

uint64_t x3100_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 8 || width == 4, "x3100: %u-byte read", width);
	// 32-bit registers are cells of their own, but for the memo command's two halves.
	if (width == 4 && is_memo(off & ~uint64_t(7))) {
		// Reading either half of the memo command goes through read64, so each half read counts as
		// one poll of the busy countdown.
		uint64_t v = read64(off & ~uint64_t(7));
		return (off & 4) ? v >> 32 : uint32_t(v);
	}
	return width == 4 ? uint32_t(read64(off)) : read64(off);
}

void x3100_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 8 || width == 4, "x3100: %u-byte write", width);
	if (width == 8)
		return write64(off, value, ONES);
	if (is_memo(off & ~uint64_t(7)) && (off & 4))
		return write64(off & ~uint64_t(7), value << 32, 0xffffffff00000000);
	write64(off, value & 0xffffffff, 0xffffffff);
}

bool x3100_model::is_memo(uint64_t off) const {
	return off >= VPATH && off < VPATH + 17 * VPATH_STRIDE && (off - VPATH) % VPATH_STRIDE == VP_MEMO;
}

uint64_t x3100_model::read64(uint64_t off) {
	if (off == legacy + LG_FB)
		return (fixups & needed_fixups(swap)) == needed_fixups(swap) ? SWAP_OK : raw_feedback(swap);
	// Each read counts down every vpath still in reset. With reset_reads at 3, a vpath shows busy
	// for three reads and clear on the fourth.
	if (off == COMMON + CM_RESET_BUSY) {
		uint64_t v = 0;
		for (unsigned n = 0; n < 17; n++) {
			if (reset_busy[n]) {
				reset_busy[n]--;
				v |= uint64_t(1) << (63 - n);
			}
		}
		return v;
	}
	if (is_memo(off)) {
		uint64_t& cmd = regs[off];
		// The strobe drops in the value returned by the last counted read: with two busy reads,
		// the first poll still sees it and the second does not.
		if ((cmd & STROBE) && memo_reads_left && --memo_reads_left == 0)
			cmd &= ~STROBE;
		return cmd;
	}
	auto it = regs.find(off);
	return it == regs.end() ? 0 : it->second;
}

void x3100_model::write64(uint64_t off, uint64_t value, uint64_t mask) {
	// The map keeps references valid while other cells are inserted, so this one survives the
	// vpath() and memo() calls below.
	uint64_t& cell = regs[off];
	uint64_t old = cell;
	cell = (cell & ~mask) | (value & mask);
	// An enable counts only when the full 64-bit cell holds ones; offset 0x20 then sets bit 1,
	// matching needed_fixups.
	if (off >= legacy + 0x18 && off <= legacy + 0x30 && cell == ONES)
		fixups |= 1u << ((off - legacy - 0x18) / 8);
	if (off == COMMON + CM_RESET_REQ) {
		uint32_t req = uint32_t(cell);
		for (unsigned n = 0; n < 17; n++) {
			if (req & (0x80000000u >> n)) {
				resets_seen++;
				if (reset_ignored) {
					reset_busy[n] = ~0u; // never done, and the vpath keeps running
					continue;
				}
				// A reset forgets the vpath's rings: nothing of the host's is touched after it.
				reset_busy[n] = reset_reads;
				rx_block[n] = 0;
				rx_index[n] = 0;
				rx_credit[n] = 0;
				vpath(n, VP_RING) = 0;
				// Held doorbells of a reset vpath go too, or releasing the hold would read
				// descriptors the host may have freed. Those of other vpaths keep their order.
				for (auto it = doorbells.begin(); it != doorbells.end();)
					it = it->first == n ? doorbells.erase(it) : it + 1;
			}
		}
		cell = 0;
		return;
	}
	if (off >= DOORBELL && off < DOORBELL + 17 * DOORBELL_STRIDE && (off - DOORBELL) % DOORBELL_STRIDE == 8) {
		unsigned n = unsigned((off - DOORBELL) / DOORBELL_STRIDE);
		if (tx_held)
			doorbells.emplace_back(n, cell);
		else
			transmit(n, cell);
		return;
	}
	if (off < VPATH || off >= VPATH + 17 * VPATH_STRIDE)
		return;
	unsigned n = unsigned((off - VPATH) / VPATH_STRIDE);
	uint32_t r = uint32_t((off - VPATH) % VPATH_STRIDE);
	switch (r) {
	case VP_MEMO:
		// The command runs once its high half (with the strobe) is in place.
		if ((mask >> 32) && (cell & STROBE))
			memo(n);
		break;
	case VP_RING:
		rx_block[n] = cell;
		rx_index[n] = 0;
		rx_credit[n] = 0;
		break;
	case VP_RX_DOORBELL:
		// Words of new descriptors: more than the block holds beyond those the adapter has
		// used cannot be new, and would have it take descriptors the host still holds.
		rx_credit[n] += long(cell & 0xffff);
		DEVICE_EXPECT(rx_credit[n] <= BLOCK_WORDS, "x3100: receive doorbell credits %ld words, block of %ld",
			      rx_credit[n], BLOCK_WORDS);
		break;
	case VP_STEER:
		// Bit 63 acts as a request here: the cell reads back zero at once, with the answer already
		// in 0x22c0.
		if (cell & SUCCESS) {
			cell = 0;
			vpath(n, 0x22c0) = 0x3000; // (value >> 12) & 7 = 3
		}
		break;
	case VP_ALARM:
		// Written ones clear the alarm, and the status bits that led to it.
		if (cell == ONES && old != ONES) {
			cell = 0;
			common(CM_STATUS) &= ~(uint64_t(1) << 61);
			vpath(n, VP_GENERAL) = 0;
		}
		break;
	default:
		break;
	}
}

void x3100_model::memo(unsigned n) {
	uint64_t& cmd = vpath(n, VP_MEMO);
	uint64_t& d0 = vpath(n, VP_DATA0);
	uint64_t& d1 = vpath(n, VP_DATA1);
	memo_log.push_back(cmd);
	// The selector's lowest bit is STROBE itself, which write64 requires before calling, so the
	// selectors matched below are odd.
	unsigned action = unsigned(cmd >> 56) & 0x7f, selector = unsigned(cmd >> 48) & 0xff;
	bool ok = true;
	static const std::string serial = "SN-X3100-000042", part = "PN-5833-A1", product = "X3100 10GbE Adapter";
	if (selector == 0xd1 && action == 0) {
		d0 = uint64_t(12) << 56 | uint64_t(7) << 48 | uint64_t(2026) << 32 | fw_version;
		d1 = uint64_t(1) << 56 | uint64_t(2) << 48 | uint64_t(2025) << 32 | (1u << 24 | 2u << 16 | 3);
	} else if (selector == 0xd1 && action == 3) {
		// Copied first because d0 also carries the answer. Values 4 to 7 pick 16-byte slices of
		// the product text: 5 starts at character 16 and yields "ter" and zeros. Others besides 0
		// and 1 fail.
		uint64_t which = d0;
		const std::string* s = which == 1 ? &serial : which == 0 ? &part : &product;
		size_t at = which >= 4 ? (which - 4) * 16 : 0;
		ok = which <= 1 || (which >= 4 && which <= 7);
		d0 = text_word(*s, at);
		d1 = text_word(*s, at + 8);
	} else if (selector == 0xd1 && action == 0x1d) {
		d0 = memo_byte;
		d1 = 0;
	} else if (selector == 0x01 && (action == 2 || action == 3)) {
		// A forced failure leaves the cursor alone, so repeating the same command afterwards still
		// gets the address that was due.
		if (mac_failures) {
			mac_failures--;
			ok = false;
		} else {
			if (action == 2)
				mac_cursor[n] = 0;
			unsigned at = mac_cursor[n]++;
			ok = at < macs[n].size();
			d0 = ok ? mac_word(macs[n][at]) : 0;
			d1 = ok ? mac_word(std::vector<uint8_t>(6, 0xff)) : 0;
		}
	} else {
		ok = false;
	}
	cmd = (cmd & ~SUCCESS) | (ok ? SUCCESS : 0);
	memo_reads_left = memo_busy_reads;
	// With no busy reads asked for, the strobe must drop here, since read64 clears it only while
	// counting down.
	if (!memo_reads_left)
		cmd &= ~STROBE;
}

void x3100_model::transmit(unsigned, uint64_t addr) {
	auto* d = dma_ptr<uint64_t>(addr);
	uint64_t c0 = d[0];
	if (!(c0 & OWN))
		return;
	DEVICE_EXPECT(((c0 >> 40) & 3) == 3, "x3100: transmit descriptor without first and last");
	size_t len = size_t(c0 & 0xffff);
	// The frame is copied before OWN is cleared, as the host may reuse the buffer from then on.
	auto* p = static_cast<const uint8_t*>(dma_at(d[2], len));
	sent.emplace_back(p, p + len);
	d[0] = c0 & ~OWN;
}

void x3100_model::hold_tx(bool hold) {
	tx_held = hold;
	while (!tx_held && !doorbells.empty()) {
		auto [n, addr] = doorbells.front();
		doorbells.pop_front();
		transmit(n, addr);
	}
}

bool x3100_model::inject_rx(const bytes& frame, long wire, unsigned t_code, bool keep_own) {
	unsigned n = first_vpath();
	if (!rx_block[n])
		return false;
	uint64_t desc = rx_block[n] + rx_index[n] * 32;
	auto* d = dma_ptr<uint64_t>(desc);
	if (!(d[1] & OWN))
		return false; // not the adapter's: it waits
	size_t room = size_t((d[2] >> 48) & 0x3fff);
	// A frame too long for the buffer is cut so that the FCS filler still fits: with room for 1522
	// bytes, at most 1518 come from the frame.
	size_t n_bytes = frame.size() + FCS <= room ? frame.size() : room - FCS;
	auto* p = static_cast<uint8_t*>(dma_at(d[3], n_bytes + FCS));
	memcpy(p, frame.data(), n_bytes);
	memset(p + n_bytes, 0xcc, FCS);
	uint64_t len = wire >= 0 ? uint64_t(wire) : n_bytes + FCS;
	d[2] = (len & 0x3fff) << 48;
	// Written after the data and length because clearing OWN hands the descriptor back; keep_own
	// leaves it looking unfinished although the index still moves on.
	d[1] = uint64_t(t_code & 0xf) << 48 | (keep_own ? OWN : 0);
	// Credit is only accounted here, never required: OWN alone decides delivery. A full lap uses
	// 508 words plus the 4 closing ones, the whole block.
	rx_credit[n] -= DESC_WORDS;
	rx_index[n] = (rx_index[n] + 1) % RING;
	if (rx_index[n] == 0)
		rx_credit[n] -= BLOCK_END_WORDS; // the words past the last descriptor, to the link
	return true;
}

bool x3100_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		// Only the reported length is false; the bytes copied still stay within the descriptor's
		// buffer.
		return inject_rx(frame, 1600);
	case RX_SHORTER_THAN_HEADER:
		return inject_rx(frame, 10);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, 3);
	default:
		return false;
	}
}

} // namespace tarn::test
