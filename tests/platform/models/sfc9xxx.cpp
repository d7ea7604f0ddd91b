// The SFC9xxx model (see sfc9xxx.h).
#include <array>
#include <functional>
#include <map>
#include <string.h>
#include <vector>
#include "tests/platform/models/sfc9xxx.h"

namespace tarn::test {

namespace {
// Answers a driver's register writes the way the controller would. write() passes a request buffer
// to doorbell(), which gets the reply from answer(), or it moves a queue's write index, where
// transmit() may then drain descriptors. Requests create the queues and filters the data path
// relies on: transmit() needs a live transmit queue, and inject_rx() needs live receive and event
// queues and a matching filter. Both report through write_event(). Descriptor indexes run modulo
// RING, and read equal to write means nothing is posted.
constexpr uint32_t INT_ISR0 = 0x90, DB_HI = 0x200, DB_LO = 0x204, EVQ_RPTR = 0x400, RX_DESC_UPD = 0x830;
constexpr uint32_t TX_DESC_UPD = 0xa18;
constexpr uint32_t RING = 512;
constexpr size_t RING_BYTES = RING * 8, REQ_MAX = 1024, RX_BUF = 1600;
constexpr uint32_t DONE = 1u << 23, ERROR = 1u << 22;
constexpr uint64_t EV_TX = uint64_t(2) << 60, EV_CONT = 1u << 14;
constexpr uint64_t ADDR_MASK = (uint64_t(1) << 48) - 1;
constexpr uint32_t FW_ENOSYS = 38, FW_ENOENT = 2, FW_EINVAL = 22;

// Growing on demand makes the highest offset written set the answer's length: one word put at 4 in
// an empty answer gives 8 bytes, the first four zero.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
	if (v.size() < at + 4)
		v.resize(at + 4);
	memcpy(v.data() + at, &x, 4);
}

uint64_t read64(uint64_t addr) {
	uint64_t v;
	dma_read(addr, &v, 8);
	return v;
}
} // namespace

// A word not wholly inside the request reads as zero, so answer() can look at fields of a short
// request without checking its length first.
uint32_t sfc9xxx_model::request::word(size_t i) const {
	uint32_t v = 0;
	if (in.size() >= 4 * i + 4)
		memcpy(&v, in.data() + 4 * i, 4);
	return v;
}

sfc9xxx_model::sfc9xxx_model(uint32_t busdevfn, bool io_bar0, uint64_t bar)
    : nic_chip(busdevfn), register_model(MMIO, bar, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1924, 0x0903, 0x020000);
	// Bit 0 of 0xe001 marks an I/O BAR, so here the registers are found in BAR 2 and a driver that
	// takes BAR 0 for them fails.
	if (io_bar0) {
		fn.set_bar(0, 0xe001, 0x100);
		fn.set_bar(2, uint32_t(bar), BAR_SIZE);
	} else {
		fn.set_bar(0, uint32_t(bar), BAR_SIZE);
	}
	set_mac(MAC);
	fn.attach();
	attach();
}

sfc9xxx_model::~sfc9xxx_model() {
	detach();
	fn.detach();
}

void sfc9xxx_model::set_mac(const uint8_t* m) { memcpy(mac, m, 6); }

std::vector<uint32_t> sfc9xxx_model::commands(size_t from) const {
	std::vector<uint32_t> out;
	for (size_t i = from; i < log.size(); i++)
		out.push_back(log[i].command);
	return out;
}

// ---- the management controller ------------------------------------------------------------

void sfc9xxx_model::doorbell(uint64_t addr) {
	// The second header word holds the command below and the argument length above: 0x00240081 is
	// command 0x81 with 36 bytes, which start after the 8-byte header.
	uint32_t hdr0 = dma_read32(addr), hdr1 = dma_read32(addr + 4);
	request req{.command = hdr1 & 0xffff, .in = {}, .seq = (hdr0 >> 16) & 0xf};
	size_t len = hdr1 >> 16;
	DEVICE_EXPECT(len <= REQ_MAX, "sfc9xxx: request of %zu bytes", len);
	if (len > REQ_MAX)
		return;
	req.in.resize(len);
	if (len)
		dma_read(addr + 8, req.in.data(), len);
	// Logged before anything can suppress the reply, so unanswered requests are recorded too. The
	// hook runs ahead of the checks on `silent` and `fail`, and may change them for this very
	// request.
	log.push_back(req);
	if (on_request)
		on_request(req.command);
	if (silent)
		return;

	std::vector<uint8_t> out;
	auto f = fail.find(req.command);
	// Here -1 means success and 0 or more an error. Unless fail_before_acting is set, a command
	// listed in `fail` still takes effect, so a queue can be live although its creation was
	// reported as failed.
	int code = f != fail.end() && fail_before_acting ? -1 : answer(req, out);
	if (f != fail.end())
		code = int(f->second);
	bool error = code >= 0;
	if (error) {
		out.clear();
		if (code > 0)
			put32(out, 0, uint32_t(code));
	}
	// Applied last, so it also reshapes error replies; a longer length pads with zeros and a
	// shorter one cuts the answer.
	auto l = answer_len.find(req.command);
	if (l != answer_len.end())
		out.resize(l->second);
	DEVICE_EXPECT(out.size() <= REQ_MAX, "sfc9xxx: answer of %zu bytes", out.size());
	if (!out.empty())
		dma_write(addr + 8, out.data(), out.size());
	// The word with DONE is written last. A driver polling it must find the body and the length
	// already in place.
	dma_write32(addr + 4, req.command | uint32_t(out.size() & 0x3ff) << 16);
	dma_write32(addr, 0xff | ((req.seq + seq_skew) & 0xf) << 16 | DONE | (error ? ERROR : 0));
}

// The answer to one request; a firmware error code when the request is refused.
int sfc9xxx_model::answer(const request& req, std::vector<uint8_t>& out) {
	// `lo` counts 32-bit words: 9 takes bytes 36 to 43, the end of the 44-byte event queue
	// request.
	auto ring_at = [&](size_t lo) {
		uint64_t a = req.word(lo) | uint64_t(req.word(lo + 1)) << 32;
		dma_at(a, RING_BYTES); // the whole ring must be the controller's to use
		return a;
	};
	switch (req.command) {
	case 0x20: // the driver's note at load and unload
		return -1;
	case 0xb8:
		put32(out, 0, 0);
		return -1;
	case 0x117:
		put32(out, 0, probe_wait ? 1 : 0);
		return -1;
	case 0x59:
		put32(out, 0, features_supported), put32(out, 4, features_enabled);
		return -1;
	case 0x4a:
		if (req.word(0) != 2 || !(features_supported & 4))
			return FW_EINVAL;
		features_enabled |= 4;
		return -1;
	case 0x55:
		out.assign(16, 0);
		memcpy(out.data(), mac, 6);
		return -1;
	case 0x24:
		out.assign(72, 0);
		put32(out, 8, caps);
		return -1;
	case 0x1c:
		attached = req.word(0) == 3;
		put32(out, 0, 0), put32(out, 4, func_flags);
		return -1;
	case 0x8b:
		opened = true;
		return -1;
	case 0x8c:
		opened = false;
		return -1;
	case 0x80:
		DEVICE_EXPECT(req.in.size() == 44 && req.word(0) == RING, "sfc9xxx: event queue request");
		evq = {.live = true, .addr = ring_at(9)};
		// Replacing evq resets its own indexes, but the event position is kept outside it and has
		// to be rewound separately.
		ev_write = 0;
		put32(out, 0, 0);
		return -1;
	case 0x81:
	case 0x82: {
		DEVICE_EXPECT(req.in.size() == 36 && req.word(0) == RING, "sfc9xxx: queue request %#x", req.command);
		queue& q = req.command == 0x81 ? rxq : txq;
		q = {.live = true, .addr = ring_at(7)};
		return -1;
	}
	case 0x83:
		evq.live = false;
		return -1;
	case 0x84:
		rxq.live = false;
		return -1;
	case 0x85:
		txq.live = false;
		return -1;
	case 0x8a: {
		DEVICE_EXPECT(req.in.size() == 108, "sfc9xxx: filter request of %zu bytes", req.in.size());
		uint32_t op = req.word(0);
		// Operations 0 and 2 install a filter under a fresh handle, even for an address already
		// present, so each handle needs its own removal. Other values are treated as a removal.
		if (op == 0 || op == 2) {
			std::array<uint8_t, 6> dest;
			memcpy(dest.data(), req.in.data() + 52, 6);
			uint64_t handle = next_handle++;
			filters[handle] = dest;
			out.assign(12, 0);
			memcpy(out.data() + 4, &handle, 8);
			return -1;
		}
		uint64_t handle;
		memcpy(&handle, req.in.data() + 4, 8);
		return filters.erase(handle) ? -1 : int(FW_ENOENT);
	}
	case 0x2c:
		DEVICE_EXPECT(req.in.size() == 28 && req.word(0) == 0x600, "sfc9xxx: set-MAC request");
		memcpy(station.data(), req.in.data() + 8, 6);
		flow_control = req.word(5);
		return -1;
	case 0x29:
		out.assign(28, 0);
		put32(out, 8, link_up ? speed : 0);
		put32(out, 16, link_up ? 1 : 0);
		return -1;
	default:
		return FW_ENOSYS;
	}
}

// ---- data path --------------------------------------------------------------------------------

bool sfc9xxx_model::write_event(uint64_t ev) {
	if (!evq.live)
		return false;
	uint64_t at = evq.addr + 8 * ev_write;
	// An entry is free only while it holds all ones, so the driver fills the ring with them and
	// restores each entry it consumes. An event that meets a used entry is dropped and ev_write
	// stays where it was.
	if (read64(at) != ~uint64_t(0))
		return false; // the driver has not taken the entry back yet
	dma_write(at, &ev, 8);
	ev_write = (ev_write + 1) % RING;
	isr0 |= 1;
	return true;
}

// Only an exact destination match passes, so broadcast needs a filter of its own and with no
// filters nothing is received.
bool sfc9xxx_model::passes_filters(const bytes& frame) const {
	for (auto& [handle, dest] : filters)
		if (frame.size() >= 6 && memcmp(frame.data(), dest.data(), 6) == 0)
			return true;
	return false;
}

bool sfc9xxx_model::inject_rx(const bytes& frame, long len, bool cont) {
	if (!rxq.live || !evq.live || rxq.read == rxq.write || !passes_filters(frame))
		return false;
	uint64_t desc = read64(rxq.addr + 8 * rxq.read);
	uint64_t addr = desc & ADDR_MASK;
	size_t size = (desc >> 48) & 0x3fff;
	DEVICE_EXPECT(size == RX_BUF, "sfc9xxx: receive buffer of %zu bytes", size);
	// The prefix takes 14 of the 1600 bytes, leaving 1586 for the frame; the excess is cut off.
	size_t n = frame.size() + PREFIX <= size ? frame.size() : size - PREFIX;
	uint8_t prefix[PREFIX] = {0x5f, 0xc9};
	dma_write(addr, prefix, PREFIX);
	dma_write(addr + PREFIX, frame.data(), n);
	rxq.read = (rxq.read + 1) % RING;
	// The reported length includes the prefix, 74 for a 60-byte frame. The buffer is already
	// consumed here, even if the event then finds no free entry.
	uint64_t field = uint64_t(len < 0 ? long(n + PREFIX) : len) & 0x3fff;
	return write_event(field | (cont ? EV_CONT : 0));
}

bool sfc9xxx_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, RX_BUF + 1);
	case RX_SHORTER_THAN_HEADER:
		// Gives 27: the prefix and 13 bytes, one short of an Ethernet header.
		return inject_rx(frame, PREFIX + 13);
	case RX_PARTIAL:
		// Uses two posted buffers. With only one, the first half is still delivered before this
		// returns false.
		return inject_rx(frame, RX_BUF, true) && inject_rx(frame, 60);
	default:
		return false;
	}
}

void sfc9xxx_model::transmit() {
	bool any = false;
	uint32_t last = 0;
	while (txq.live && !tx_held && txq.read != txq.write) {
		uint64_t desc = read64(txq.addr + 8 * txq.read);
		uint64_t addr = desc & ADDR_MASK;
		size_t len = (desc >> 48) & 0x3fff;
		auto* p = static_cast<const uint8_t*>(dma_at(addr, len));
		sent.emplace_back(p, p + len);
		last = txq.read;
		txq.read = (txq.read + 1) % RING;
		any = true;
	}
	// One event covers the whole batch by naming its last descriptor: three sent from index 0
	// report 2.
	if (any)
		write_event(EV_TX | last);
}

bool sfc9xxx_model::complete_tx_past(unsigned past) {
	// Frames must still be waiting, so transmission has to be held before the driver posts them.
	if (!txq.live || txq.read == txq.write)
		return false;
	if (past == 0) {
		hold_tx(false); // sends them all, and holds again
		hold_tx(true);
		return true;
	}
	// Names a descriptor beyond the last one posted, without sending anything: with write at 5 and
	// `past` 1 the event carries 5.
	return write_event(EV_TX | ((txq.write + RING - 1 + past) % RING));
}

void sfc9xxx_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

// ---- registers ----------------------------------------------------------------------------

uint64_t sfc9xxx_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "sfc9xxx: %u-byte read", width);
	DEVICE_EXPECT(off == INT_ISR0, "sfc9xxx: read of %#llx", (unsigned long long)off);
	uint32_t v = isr0;
	isr0 = 0;
	return v;
}

void sfc9xxx_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "sfc9xxx: %u-byte write", width);
	uint32_t v = uint32_t(value);
	switch (off) {
	case DB_HI:
		// Kept for the low half's write, which starts the request, so the high half must be
		// written first.
		db_hi = v;
		break;
	case DB_LO:
		// Not a buffer's address: the driver's first poke before any request.
		if (v & 3) {
			doorbell_inits++;
			break;
		}
		doorbell(uint64_t(db_hi) << 32 | v);
		break;
	case RX_DESC_UPD:
		rxq.write = v % RING;
		break;
	case TX_DESC_UPD:
		a18_writes.push_back(v);
		// Bits 8 to 11 tell the uses apart: 0x801 then 0x923 set the read pointer to 0x123.
		// Transmit indexes stay below 512 and so never match either pattern.
		if ((v & 0xf00) == 0x800)
			evq_rptr = (evq_rptr & 0xff) | (v & 0xff) << 8;
		else if ((v & 0xf00) == 0x900)
			evq_rptr = (evq_rptr & ~0xffu) | (v & 0xff);
		else {
			txq.write = v % RING;
			transmit();
		}
		break;
	case EVQ_RPTR:
		evq_rptr = v;
		break;
	default:
		break;
	}
}

} // namespace tarn::test
