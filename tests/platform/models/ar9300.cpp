// The AR9300 model: the family's own registers and DMA formats over the core model.
#include <string.h>
#include <algorithm>
#include <map>
#include <set>
#include <vector>
#include "tests/platform/models/ar9300.h"
#include "tests/platform/dma_check.h"
#include "tests/platform/sim80211.h"

namespace tarn::test {

// Answers the driver as an AR9300-family chip would: accesses that differ from the core model are
// handled here and the rest go down to ar9xxx_model. A write to Q_TXE makes send_queue walk the
// driver's descriptors, record each frame in sent, pass it to the air socket and report it in the
// status ring. Frames come the other way through pump, or straight from a test into hear, which
// fills the driver's buffers from rxdp on. With done_late set, both directions hold back their
// done bits until land_done. The last functions build EEPROM and OTP contents.
const ar9xxx_chip AR9XXX_AR9300 = {
	.device = 0x0030, .macversion = 0x1C0, .macrev = 2, .long_srev = true, .pcie = true, .analog_rev = 0};
const ar9xxx_chip AR9XXX_AR9485 = {
	.device = 0x0032, .macversion = 0x240, .macrev = 1, .long_srev = true, .pcie = true, .analog_rev = 0};
const ar9xxx_chip AR9XXX_AR9340 = {
	.device = 0x0030, .macversion = 0x300, .macrev = 0, .long_srev = true, .pcie = true, .analog_rev = 0};

namespace {

constexpr uint32_t CR = 0x0008, QTXDP = 0x0800, Q_TXE = 0x0840, RING_START = 0x0830, RING_END = 0x0834,
		   OTP_BASE = 0x14000, OTP_STATUS = 0x15F18, OTP_DATA = 0x15F1C, SYNTH = 0xA340, RFBUS_REQ = 0xA23C,
		   RFBUS_GRANT = 0xA240, TXIQ_START = 0x03C4;
constexpr uint32_t SIGNATURE = 0x168C;
// A status entry or head: the signature and its valid bit in word 0, done in bit 0 of
// word 8 (transmit) or word 4 (receive).
constexpr uint32_t STATUS_VALID = 0x8000, TXS_DONE_WORD = 8, RXS_DONE_WORD = 4, STATUS_DONE = 1;
constexpr uint32_t INT_RX = 0x1, INT_TX = 0x40;

// Sums words 0 to 9 and folds the upper half into the lower once; word 10 stays out because it
// carries the result. A sum of 0x00028003 gives 0x8003 + 2 = 0x8005.
uint16_t checksum(const uint32_t* d) {
	uint32_t sum = 0;
	for (unsigned i = 0; i < 10; i++)
		sum += d[i];
	return uint16_t(sum + uint32_t(int32_t(sum) >> 16));
}

} // namespace

ar9300_model::ar9300_model(uint32_t busdevfn, const ar9xxx_chip& c) : ar9xxx_model(busdevfn, c) {}

uint64_t ar9300_model::read(uint64_t off, unsigned width) {
	uint32_t r = uint32_t(off);
	// Reading the OTP window only selects a word: 0x14010 latches word 4 and returns 0. The value
	// comes from a later OTP_DATA read, as bytes 16 to 19 with the lowest in the low bits.
	if (r >= OTP_BASE && r < OTP_BASE + otp.size()) {
		otp_latch = (r - OTP_BASE) / 4;
		return 0;
	}
	switch (r) {
	case OTP_STATUS:
		return otp_stuck ? 1 : 4;
	case OTP_DATA: {
		uint32_t v = 0;
		for (unsigned i = 0; i < 4; i++)
			if (4 * otp_latch + i < otp.size())
				v |= uint32_t(otp[4 * otp_latch + i]) << (8 * i);
		return v;
	}
	case RFBUS_GRANT:
		return (!rf_bus_deny && (reg(RFBUS_REQ) & 1)) ? 1 : 0;
	case TXIQ_START:
		return reg(r) & ~1u; // the transmit I/Q start bit clears at once
	case CR:
		return rx_enabled ? 0x4 : 0;
	case 0x9818:
		// The family's spur filter shares the offset of the older chips' PHY id.
		return regs.count(r) ? reg(r) : ar9xxx_model::read(off, width);
	default: {
		// These bits are laid over the core's answer, so they act only on registers that reach
		// this default case.
		auto st = stuck_ones.find(r);
		return ar9xxx_model::read(off, width) | (st == stuck_ones.end() ? 0 : st->second);
	}
	}
}

void ar9300_model::write(uint64_t off, unsigned width, uint64_t value) {
	uint32_t r = uint32_t(off), v = uint32_t(value);
	switch (r) {
	case CR:
		// The AR9300 family enables receive by clearing the register.
		writes.emplace_back(r, v);
		// Bit 5 stops the receiver and a value without it starts it, whereas the core wants bit 2
		// set. Returning here keeps the core's rule from applying, which is why the write is
		// logged by hand.
		rx_enabled = !(v & 0x20);
		return;
	case RING_START:
		ring_start = v, ring_head = v;
		break;
	case RING_END:
		ring_end = v;
		break;
	case SYNTH: {
		// The channel sits in bits 2 to 28, and bit 29 picks the 2 GHz formulas. Where half a unit
		// is added before the shift, a truncated word still lands on its MHz: on an AR9300,
		// 10538188 * 15 + 0x8000 shifted by 16 is 2412, but 2411 without the half.
		uint32_t sel = (v >> 2) & 0x7FFFFFF;
		if (v & (1u << 29))
			freq = uint16_t(
				chip.macversion == 0x300 ? ((uint64_t(sel) * 2 * 15) >> 16)
				: chip.macversion == 0x240
					? (uint64_t(sel >> 17) * 120 + ((uint64_t(sel & 0x1FFFF) * 120) >> 17)) / 4
					: ((uint64_t(sel) * 15 + 0x8000) >> 16));
		else
			freq = uint16_t((uint64_t(sel) * 2 * 15 + 0x4000) >> 15);
		break;
	}
	case Q_TXE:
		// Logged here because the core, which would walk the list in its own descriptor format,
		// must not see this write.
		writes.emplace_back(r, v);
		for (unsigned q = 0; q < QUEUES; q++)
			if (v & (1u << q)) {
				tx_running[q] = true;
				send_queue(q);
			}
		return;
	default:
		if (r >= QTXDP && r < QTXDP + 4 * QUEUES)
			tx_last[(r - QTXDP) / 4] = 0; // a new list starts at the written head
		break;
	}
	ar9xxx_model::write(off, width, value);
}

void ar9300_model::send_queue(unsigned q) {
	// Returning early leaves tx_running set, so the queue goes on reading as busy.
	if (tx_held || !awake())
		return;
	uint32_t addr;
	// A list already walked resumes through the link word of its last descriptor, read afresh
	// because the driver may have appended since. A link still 0 sends nothing.
	if (tx_last[q]) {
		uint32_t link;
		dma_read(tx_last[q] + 4, &link, 4);
		addr = link;
	} else {
		addr = txdp[q];
	}
	for (unsigned guard = 0; addr && guard < 256; guard++) {
		uint32_t d[23];
		dma_read(addr, d, sizeof(d));
		// A refused descriptor ends the walk without moving tx_last, so the next enable tries it
		// again. The count includes a wrong signature or low byte.
		if ((d[0] >> 16) != SIGNATURE || (d[0] & 0xFF) != 0x17 || (d[10] & 0xFFFF) != checksum(d)) {
			bad_checksums++;
			break;
		}
		// The air takes the frame length of word 11, less the FCS the chip adds, out of
		// the buffer.
		unsigned buflen = (d[3] >> 16) & 0xFFF, framelen = d[11] & 0xFFF;
		std::vector<uint8_t> frame(framelen > 4 ? framelen - 4 : 0);
		if (!frame.empty() && buflen)
			dma_read(d[2], frame.data(), std::min<size_t>(frame.size(), buflen));
		uint8_t code = uint8_t(d[14]);
		sent.push_back(frame);
		sent_rates.push_back(code);
		sent_lengths.push_back(framelen);
		if (air_fd >= 0)
			sim80211_air_send(air_fd, {frame, 0, rate_of(code), int(channel())});
		if (ring_start && ring_end > ring_start) {
			uint32_t e[9] = {};
			dma_read(ring_head, e, sizeof(e));
			// A done bit still set means the driver has not cleared this entry; it is counted,
			// then overwritten.
			if (e[8] & 1)
				ring_overruns++;
			e[0] = SIGNATURE << 16 | STATUS_VALID | q << 8;
			e[1] = uint32_t(sent.size() & 0xFFFF) << 16;
			e[2] = 0x00202020;
			e[3] = (tx_long_retries & 0xF) << 8 | (tx_fail ? 0x2 : 0);
			e[4] = tsf++;
			e[7] = 0x20202020;
			e[TXS_DONE_WORD] = (done_late ? 0 : STATUS_DONE) | uint32_t(sent.size() & 0xFFF) << 1;
			dma_write(ring_head, e, sizeof(e));
			if (done_late)
				late_tx.push_back(ring_head);
			ring_head += TXS_BYTES;
			// Wraps when another whole entry would not fit: a 72-byte ring takes two, and after
			// the second the head is back at the start.
			if (ring_head + TXS_BYTES > ring_end)
				ring_head = ring_start;
		}
		if (!done_late)
			isr |= INT_TX;
		tx_last[q] = addr;
		addr = d[1];
	}
	tx_running[q] = false;
}

// Puts one frame into a single buffer and returns whether it was taken. Each refusal counts in
// rx_dropped; a list that ends on a filled buffer also raises cause 0x10.
bool ar9300_model::hear(const std::vector<uint8_t>& frame, int8_t rssi, uint8_t rate_code, uint32_t errors,
			long len_field) {
	if (!rx_enabled || !rxdp || !awake() || (reg(0x8048) & 0x2000020)) {
		rx_dropped++;
		return false;
	}
	// Skip buffers already filled (done, or still being finished), following the links
	// the driver added.
	uint32_t addr = rxdp, d[4] = {};
	bool filled = true;
	for (unsigned guard = 0; guard < 64; guard++) {
		dma_read(addr, d, sizeof(d));
		if (!d[1] || (d[3] & 0xFFF) < RXS_BYTES) {
			rx_dropped++;
			return false;
		}
		// A late head still has its done bit clear in memory, so late_rx is searched too;
		// otherwise the next frame would overwrite it.
		filled = (dma_read32(d[1] + 4 * RXS_DONE_WORD) & STATUS_DONE) ||
			 std::find(late_rx.begin(), late_rx.end(), d[1]) != late_rx.end();
		if (!filled)
			break;
		if (!d[0] || d[0] == addr) {
			rx_dropped++;
			isr |= 0x10;
			return false;
		}
		addr = rxdp = d[0];
	}
	if (filled) {
		rx_dropped++;
		return false;
	}
	// A 2048-byte buffer leaves 2000 bytes after the status head; a longer frame is cut there
	// without an error bit.
	unsigned room = (d[3] & 0xFFF) - RXS_BYTES;
	std::vector<uint8_t> data = frame;
	data.insert(data.end(), {0, 0, 0, 0}); // the FCS
	unsigned n = std::min<unsigned>(unsigned(data.size()), room);
	dma_write(d[1] + RXS_BYTES, data.data(), n);
	uint32_t len = len_field >= 0 ? uint32_t(len_field) : n;
	uint32_t s[12] = {};
	s[0] = SIGNATURE << 16 | STATUS_VALID;
	s[1] = len & 0xFFF;
	s[2] = rate_code | uint32_t(uint8_t(rssi)) << 8 | 0xFFu << 24;
	s[3] = tsf++;
	s[RXS_DONE_WORD] = (done_late ? 0 : STATUS_DONE) | errors;
	dma_write(d[1], s, sizeof(s));
	if (done_late)
		late_rx.push_back(d[1]);
	else
		isr |= INT_RX;
	// With no link, rxdp stays on the buffer just filled, and the next call follows a link added
	// by then.
	if (d[0] && d[0] != addr)
		rxdp = d[0];
	return true;
}

// Reads each word back before setting its done bit, to keep the sequence number or error bits
// beside it. Emptying both lists makes a second call do nothing.
void ar9300_model::land_done() {
	for (uint32_t at : late_tx) {
		dma_write32(at + 4 * TXS_DONE_WORD, dma_read32(at + 4 * TXS_DONE_WORD) | STATUS_DONE);
		isr |= INT_TX;
	}
	for (uint32_t at : late_rx) {
		dma_write32(at + 4 * RXS_DONE_WORD, dma_read32(at + 4 * RXS_DONE_WORD) | STATUS_DONE);
		isr |= INT_RX;
	}
	late_tx.clear(), late_rx.clear();
}

void ar9300_model::pump() {
	if (air_fd < 0)
		return;
	sim80211_frame f;
	for (int i = 0; i < 64 && sim80211_air_recv(air_fd, &f); i++) {
		// A frame for another channel is taken off the socket and lost; channel 0 matches wherever
		// the chip is tuned.
		if (f.channel && unsigned(f.channel) != channel())
			continue;
		uint8_t code = code_of(f.rate);
		hear(f.frame, int8_t(f.signal), code ? code : 0x1B);
	}
}

void ar9300_model::set_mac(const uint8_t* mac) {
	erase_eeprom();
	// The patch is 8 bytes (offset, length, address), so the block takes 4 + 8 + 2 = 14 and fills
	// 0x3ff down to 0x3f2.
	put_eeprom(0x3ff, block(3, 0, patches({{2, std::vector<uint8_t>(mac, mac + 6)}})));
}

bool ar9300_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return hear(frame, -40, 0x1b, 0, 3000);
	case RX_SHORTER_THAN_HEADER:
		return hear(frame, -40, 0x1b, 0, 0);
	case RX_ERROR_STATUS:
		return hear(frame, -40, 0x1b, 0x2); // CRC error
	case RX_PARTIAL: {
		// Spread over two buffers: the first says more follows, the second ends it.
		bytes head(frame.begin(), frame.begin() + frame.size() / 2),
			rest(frame.begin() + frame.size() / 2, frame.end());
		// Needs two free buffers: if only the first half is taken, the result is false though that
		// half is already in the driver's memory.
		return hear(head, -40, 0x1b, 0x20) && hear(rest, -40, 0x1b);
	}
	default:
		return false;
	}
}

void ar9300_model::hold_tx(bool hold) {
	tx_held = hold;
	if (!hold)
		send_queue(0);
}

// ---- stored image ----------------------------------------------------------------------

std::vector<uint8_t> ar9300_model::block(unsigned code, unsigned ref, const std::vector<uint8_t>& data, bool bad_sum) {
	unsigned len = unsigned(data.size());
	// The length is split over bytes 1 and 2: code 3, ref 0 and 8 bytes of data give 60 00 80 00.
	std::vector<uint8_t> b = {uint8_t(code << 5 | (ref & 0x1F)),
				  uint8_t((ref & 0x20 ? 0x80 : 0) | ((len >> 4) & 0x7F)), uint8_t((len & 0xF) << 4), 0};
	b.insert(b.end(), data.begin(), data.end());
	// The checksum covers the data alone and is stored low byte first, 0x126 as 26 01.
	uint16_t sum = 0;
	for (uint8_t x : data)
		sum = uint16_t(sum + x);
	if (bad_sum)
		sum ^= 1;
	b.push_back(uint8_t(sum));
	b.push_back(uint8_t(sum >> 8));
	return b;
}

std::vector<uint8_t> ar9300_model::patches(const std::vector<std::pair<unsigned, std::vector<uint8_t>>>& entries) {
	std::vector<uint8_t> p;
	for (auto& e : entries) {
		p.push_back(uint8_t(e.first));
		p.push_back(uint8_t(e.second.size()));
		p.insert(p.end(), e.second.begin(), e.second.end());
	}
	return p;
}

// The first byte goes to the highest address, and an odd address is the high half of its word.
// Laying 14 bytes at 0x3ff returns 0x3f1, where the next block can start; an address outside the
// EEPROM throws from at().
int ar9300_model::put_eeprom(int addr, const std::vector<uint8_t>& bytes) {
	for (size_t k = 0; k < bytes.size(); k++) {
		int x = addr - int(k);
		uint16_t& w = eeprom.at(size_t(x) / 2);
		w = x & 1 ? uint16_t((w & 0x00FF) | bytes[k] << 8) : uint16_t((w & 0xFF00) | bytes[k]);
	}
	return addr - int(bytes.size());
}

int ar9300_model::put_otp(int addr, const std::vector<uint8_t>& bytes) {
	for (size_t k = 0; k < bytes.size(); k++)
		otp.at(size_t(addr - int(k))) = bytes[k];
	return addr - int(bytes.size());
}

} // namespace tarn::test
