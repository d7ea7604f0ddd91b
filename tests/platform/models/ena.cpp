// The Elastic Network Adapter model (see ena.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/ena.h"

namespace tarn::test {

namespace {
// Register writes drive the admin and transmit paths: an admin doorbell runs queued commands, and
// a transmit doorbell copies frames out of host memory into sent. Received frames enter when a
// test injects them. Admin commands create the queues, index 0 for transmit and 1 for receive,
// each completion queue before its submission queue. Counters run freely; an entry's slot is the
// counter modulo the ring size, and a phase bit that flips on each wrap tells a fresh entry from a
// stale one. A reset drops the queues, so the driver has to set up the admin rings again.
constexpr uint32_t AQ_CAPS = 0x400002;
constexpr size_t ENTRY = 64;
// The phase a ring's producer writes on its pass: 1 on the first, flipping on each wrap.
uint8_t pass_phase(uint32_t counter, uint32_t count) { return ((counter / count) & 1) ^ 1; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
uint64_t le64(const uint8_t* p) {
	uint64_t v;
	memcpy(&v, p, 8);
	return v;
}
} // namespace

ena_model::ena_model(uint32_t busdevfn) : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x1d0f, 0xec20, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	set_mac(MAC);
	fn.attach();
	attach();
}

ena_model::~ena_model() {
	detach();
	fn.detach();
}

// Writes a completion at the queue's tail with its pass's phase, the flags byte last.
void ena_model::complete(queue& cq, uint8_t* extra, size_t len) {
	uint64_t at = cq.ring + (cq.counter % cq.count) * cq.entry;
	auto* p = static_cast<uint8_t*>(dma_at(at, cq.entry));
	// Clearing the slot also wipes the previous pass's fields, so a transmit completion carries
	// nothing but its phase.
	memset(p, 0, cq.entry);
	if (extra)
		memcpy(p + 4, extra, len);
	p[3] = pass_phase(cq.counter, cq.count);
	cq.counter++;
}

void ena_model::command(const uint8_t* req, uint8_t* rsp) {
	uint8_t op = req[2];
	opcodes.push_back(op);
	if (op == fail_opcode) {
		rsp[2] = 1;
		return;
	}
	switch (op) {
	case 1: { // create submission queue
		unsigned dir = req[4] == 0x20 ? 0 : 1;
		DEVICE_EXPECT(req[4] == 0x20 || req[4] == 0x40, "ena: direction %#x", req[4]);
		DEVICE_EXPECT(le16(req + 6) == 0x0101, "ena: placement policy %#x", le16(req + 6));
		queue& q = sqs[dir];
		DEVICE_EXPECT(cqs[dir].live && le16(req + 8) == dir, "ena: submission queue on completion queue %u",
			      le16(req + 8));
		// A new queue starts at counter 0 with nothing rung. Its doorbell is 0x1000 for transmit
		// and 0x1100 for receive unless bad_doorbell replaces it, and write() matches later
		// offsets against this stored value.
		q = {.live = true,
		     .ring = le64(req + 12),
		     .count = le16(req + 10),
		     .cq = uint16_t(dir),
		     .entry = 16,
		     .counter = 0,
		     .doorbell = bad_doorbell ? bad_doorbell : 0x1000 + 0x100 * dir,
		     .doorbell_value = 0};
		dma_at(q.ring, q.count * q.entry);
		put(rsp + 8, uint16_t(dir));
		memcpy(rsp + 12, &q.doorbell, 4);
		break;
	}
	case 2:
	case 4: { // destroy
		unsigned id = le16(req + 4);
		// Only ids 0 and 1 exist, so a larger id yields null instead of an index past the arrays
		// and is answered with status 1.
		queue* q = id < 2 ? (op == 2 ? &sqs[id] : &cqs[id]) : nullptr;
		DEVICE_EXPECT(q && q->live, "ena: destroy of queue %u", id);
		if (!q || !q->live) {
			rsp[2] = 1;
			break;
		}
		DEVICE_EXPECT(op == 2 || !sqs[id].live, "ena: completion queue %u destroyed under its submission queue",
			      id);
		q->live = false;
		break;
	}
	case 3: { // create completion queue
		unsigned dir = req[5] == 2 ? 0 : 1;
		DEVICE_EXPECT(req[5] == 2 || req[5] == 4, "ena: completion entry of %u words", req[5]);
		queue& q = cqs[dir];
		uint16_t asked = le16(req + 6);
		uint16_t actual = cq_actual[dir] ? cq_actual[dir] : asked;
		// The ring wraps at the granted count, which cq_actual may make differ from the one asked
		// for: asked 16 and granted 8, the ninth completion lands in slot 0 with phase 0. Entry
		// sizes arrive in 4-byte words, so 2 gives 8 bytes and 4 gives 16.
		q = {.live = true,
		     .ring = le64(req + 12),
		     .count = actual,
		     .cq = 0,
		     .entry = uint8_t(req[5] * 4),
		     .counter = 0,
		     .doorbell = 0,
		     .doorbell_value = 0};
		dma_at(q.ring, size_t(asked) * q.entry);
		put(rsp + 8, uint16_t(dir));
		put(rsp + 10, actual);
		break;
	}
	case 8: // get feature
		DEVICE_EXPECT(req[17] == 1, "ena: feature %u", req[17]);
		memcpy(rsp + 32, mac, 6);
		memcpy(rsp + 40, &max_frame, 4);
		break;
	default:
		DEVICE_EXPECT(false, "ena: admin opcode %u", op);
		rsp[2] = 1;
	}
}

// Takes each request up to the doorbell's producer count whose phase is this pass's.
void ena_model::admin(uint32_t prod) {
	DEVICE_EXPECT(aq_caps == AQ_CAPS && acq_caps == AQ_CAPS, "ena: admin queues %#x %#x", aq_caps, acq_caps);
	uint64_t aq = uint64_t(aq_hi) << 32 | aq_lo, acq = uint64_t(acq_hi) << 32 | acq_lo;
	// The producer count is a running total, so testing for inequality still works when the 32-bit
	// value wraps. The limit of 16 ends a call whose count is far from the head.
	for (unsigned n = 0; aq_head != prod && n < 16; n++) {
		auto* req = static_cast<const uint8_t*>(dma_at(aq + (aq_head % 2) * ENTRY, ENTRY));
		// With two slots, requests 0 and 1 must carry phase 1, and 2 and 3 phase 0. A mismatch
		// leaves the head in place.
		if ((req[3] & 1) != pass_phase(aq_head, 2))
			return;
		aq_head++;
		uint8_t rsp[ENTRY] = {};
		command(req, rsp);
		rsp[0] = wrong_id ? uint8_t(req[0] + 1) : req[0];
		wrong_id = false;
		rsp[3] = pass_phase(acq_tail, 2);
		auto* slot = static_cast<uint8_t*>(dma_at(acq + (acq_tail % 2) * ENTRY, ENTRY));
		memcpy(slot, rsp, 3);
		memcpy(slot + 4, rsp + 4, ENTRY - 4);
		// The phase goes in after the rest, since a driver polling on it may read the whole
		// response as soon as it changes.
		slot[3] = rsp[3];
		acq_tail++;
	}
}

void ena_model::transmit() {
	queue& sq = sqs[0];
	// Runs from the doorbell and from hold_tx(), so entries rung while held wait in the ring and
	// go out on release, at most 64 a call.
	for (unsigned n = 0; !tx_held && sq.live && cqs[0].live && sq.counter != sq.doorbell_value && n < 64; n++) {
		auto* e = static_cast<const uint8_t*>(dma_at(sq.ring + (sq.counter % sq.count) * 16, 16));
		if ((e[3] & 1) != pass_phase(sq.counter, sq.count))
			return;
		DEVICE_EXPECT((e[3] & 0x1c) == 0x1c, "ena: transmit flags %#x", e[3]);
		// The request id is one byte and must equal the low 8 bits of the counter: entry 256
		// carries id 0.
		DEVICE_EXPECT(e[7] == uint8_t(sq.counter), "ena: request id %u at %u", e[7], sq.counter);
		tx_phases.push_back(e[3] & 1);
		uint16_t len = le16(e);
		auto* p = static_cast<const uint8_t*>(dma_at(le64(e + 8), len));
		sent.emplace_back(p, p + len);
		sq.counter++;
		// The frame is already copied, so the driver may reuse its buffer once it sees this
		// completion.
		complete(cqs[0], nullptr, 0);
	}
}

bool ena_model::inject_rx(const bytes& frame, long len) {
	queue& sq = sqs[1];
	// Equal counts mean every posted buffer has been used.
	if (!sq.live || !cqs[1].live || sq.counter == sq.doorbell_value)
		return false;
	auto* e = static_cast<const uint8_t*>(dma_at(sq.ring + (sq.counter % sq.count) * 16, 16));
	if ((e[3] & 1) != pass_phase(sq.counter, sq.count))
		return false;
	DEVICE_EXPECT(le16(e + 4) == uint16_t(sq.counter), "ena: receive id %u at %u", le16(e + 4), sq.counter);
	size_t room = le16(e);
	DEVICE_EXPECT(frame.size() <= room, "ena: %zu bytes into %zu", frame.size(), room);
	auto* p = static_cast<uint8_t*>(dma_at(le64(e + 8), frame.size()));
	memcpy(p, frame.data(), frame.size());
	sq.counter++;
	uint8_t extra[2];
	// Only the reported length is replaced; the copy above keeps the frame's own size. A 60-byte
	// frame with len 0xffff puts 60 bytes in the buffer and reports 65535.
	put(extra, uint16_t(len >= 0 ? len : long(frame.size())));
	complete(cqs[1], extra, 2);
	return true;
}

uint64_t ena_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "ena: %u-byte read", width);
	switch (off) {
	case 0x58:
		return ready ? 1 : 0;
	default:
		DEVICE_EXPECT(false, "ena: read of %#llx", (unsigned long long)off);
		return 0;
	}
}

void ena_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "ena: %u-byte write", width);
	auto v = uint32_t(value);
	// Queue doorbells sit where creation placed them, so live ones are matched before the fixed
	// registers. A receive doorbell just records the count, for inject_rx() to use up.
	for (unsigned i = 0; i < 2; i++) {
		if (sqs[i].live && off == sqs[i].doorbell) {
			sqs[i].doorbell_value = v;
			if (i == 0)
				transmit();
			return;
		}
	}
	switch (off) {
	case 0x10:
		aq_lo = v;
		break;
	case 0x14:
		aq_hi = v;
		break;
	case 0x18:
		// Writing this register restarts the head at 0, where the first pass expects phase 1.
		aq_caps = v, aq_head = 0;
		break;
	case 0x20:
		acq_lo = v;
		break;
	case 0x24:
		acq_hi = v;
		break;
	case 0x28:
		acq_caps = v, acq_tail = 0;
		break;
	case 0x2c:
		admin(v);
		break;
	case 0x54:
		if (v & 1) {
			// A reset forgets every queue.
			reset_count++;
			for (auto& q : sqs)
				q = {};
			for (auto& q : cqs)
				q = {};
			// The base addresses stay, but with the caps zeroed admin() expects both to be written
			// again before the next admin doorbell.
			aq_caps = acq_caps = aq_head = acq_tail = 0;
			ready = true;
		}
		break;
	default:
		DEVICE_EXPECT(false, "ena: write of %#x to %#llx", v, (unsigned long long)off);
	}
}

bool ena_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 0xffff);
	case RX_SHORTER_THAN_HEADER:
		// 13 is one byte short of a 14-byte Ethernet header.
		return inject_rx(frame, 13);
	default:
		return false;
	}
}

void ena_model::hold_tx(bool hold) {
	tx_held = hold;
	transmit();
}

} // namespace tarn::test
