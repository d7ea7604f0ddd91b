// Intel descriptor rings as the chip walks them (see intel_rings.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_rings.h"

namespace tarn::test {

namespace {
// Copying with memcpy avoids alignment and aliasing assumptions about descriptor memory; the bytes
// are taken in host order.
uint32_t get32(const uint8_t* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
} // namespace

uint8_t* intel_ring_model::desc(uint32_t index) {
	// The base is read from the registers on each call, so a driver that moves the ring is
	// followed at once. BAH is widened before the shift to keep its bits.
	uint64_t base = reg(BAL) | uint64_t(reg(BAH)) << 32;
	return static_cast<uint8_t*>(dma_at(base + 16ull * index, 16));
}

uint8_t intel_ring_model::command(const uint8_t* d, size_t* len) {
	// Both formats keep the length in the low 16 bits. An advanced dword of 0x2b30003c means
	// command 0x2b (EOP, IFCS, RS, DEXT), type 3 and 60 bytes.
	uint32_t w2 = get32(d + 8);
	*len = w2 & 0xffff;
	return format == intel_desc_format::legacy ? d[11] : uint8_t(w2 >> ADV_DCMD_SHIFT);
}

unsigned intel_ring_model::transmit(std::vector<bytes>& wire, bool pad_short) {
	unsigned sent = 0;
	// A reference into the register file, so the driver sees the head move as descriptors are
	// consumed.
	uint32_t& head = reg(HEAD);
	while (enabled() && head != reg(TAIL) && sent < size()) {
		DEVICE_EXPECT(reg(TAIL) < size(), "intel ring %#x: tail %u beyond %u descriptors", group, reg(TAIL),
			      size());
		// The packet's descriptors, up to the one that ends it.
		uint32_t parts = 0;
		bool ended = false;
		// This scan leaves the head alone, so an incomplete packet stays whole for a later call.
		// The bound on parts ends it even if the index does not meet the tail.
		for (uint32_t i = head; i != reg(TAIL) && !ended && parts < size(); i = (i + 1) % size(), parts++) {
			size_t len;
			ended = command(desc(i), &len) & TX_EOP;
		}
		if (!ended)
			break; // the rest of it is not handed over yet
		bytes packet;
		// Taken before the descriptors are consumed, because the done write-back below overwrites
		// this dword and the head moves on.
		uint32_t paylen = get32(desc(head) + 12) >> ADV_PAYLEN_SHIFT;
		for (uint32_t k = 0; k < parts; k++) {
			uint8_t* d = desc(head);
			size_t len;
			uint8_t cmd = command(d, &len);
			if (format == intel_desc_format::legacy) {
				DEVICE_EXPECT(!(cmd & (TX_DEXT | TX_IC | TX_VLE)),
					      "intel ring %#x: legacy transmit command %#x", group, cmd);
			} else {
				uint32_t dtyp = (get32(d + 8) >> ADV_DTYP_SHIFT) & ADV_DTYP_MASK;
				DEVICE_EXPECT((cmd & TX_DEXT) && dtyp == ADV_DTYP_DATA && !(cmd & TX_VLE),
					      "intel ring %#x: advanced transmit command %#x, type %u", group, cmd,
					      dtyp);
			}
			DEVICE_EXPECT(cmd & TX_IFCS, "intel ring %#x: a frame sent without its FCS", group);
			uint64_t addr;
			memcpy(&addr, d, 8);
			auto* p = static_cast<uint8_t*>(dma_at(addr, len));
			packet.insert(packet.end(), p, p + len);
			if (cmd & TX_RS) {
				// Legacy status is one byte and the other bits of it are kept; the advanced
				// write-back replaces the whole dword, payload length included.
				if (format == intel_desc_format::legacy)
					d[12] |= TX_DD;
				else
					put32(d + 12, TX_DD);
			}
			head = (head + 1) % size();
		}
		// The first advanced descriptor carries the whole packet's length.
		DEVICE_EXPECT(format == intel_desc_format::legacy || paylen == packet.size(),
			      "intel ring %#x: payload length %u for %zu bytes", group, paylen, packet.size());
		// Padding follows the length check, which has to compare the bytes the driver supplied: a
		// 42-byte frame passes as 42 and goes out as 60.
		if (pad_short && packet.size() < 60)
			packet.resize(60, 0);
		wire.push_back(std::move(packet));
		sent++;
	}
	return sent;
}

bool intel_ring_model::receive(const bytes& frame, size_t buffer_size, long forced_len, uint32_t errors) {
	if (!enabled() || !buffer_size)
		return false;
	DEVICE_EXPECT(reg(TAIL) < size(), "intel ring %#x: tail %u beyond %u descriptors", group, reg(TAIL), size());
	// Rounds up: 3000 bytes in 2048-byte buffers take two descriptors, holding 2048 and 952 bytes.
	// An empty frame still uses one.
	size_t parts = frame.empty() ? 1 : (frame.size() + buffer_size - 1) / buffer_size;
	// Checked for the whole frame before anything is written, so a refusal leaves ring and buffers
	// untouched.
	if (owned() < parts)
		return false;
	uint32_t& head = reg(HEAD);
	for (size_t part = 0, off = 0; part < parts; part++, off += buffer_size) {
		size_t len = std::min(buffer_size, frame.size() - off);
		bool last = part + 1 == parts;
		uint8_t* d = desc(head);
		uint64_t addr;
		memcpy(&addr, d, 8);
		// The chip may fill the whole buffer it was given.
		DEVICE_EXPECT(dma_mapped(addr, buffer_size), "intel ring %#x: buffer %#llx of %zu bytes not mapped",
			      group, (unsigned long long)addr, buffer_size);
		memcpy(dma_at(addr, len), frame.data() + off, len);
		// A forced length changes what the last descriptor reports, not the bytes copied; a
		// negative one keeps the real length.
		uint16_t wlen = uint16_t(last && forced_len >= 0 ? forced_len : long(len));
		// The write-back wipes the buffer address too, which is why it was read out first. The
		// driver has to store an address again before reusing the descriptor.
		memset(d, 0, 16);
		if (format == intel_desc_format::legacy) {
			put16(d + 8, wlen);
			d[12] = uint8_t(RX_DD | (last ? RX_EOP : 0));
			d[13] = uint8_t(last ? errors : 0);
		} else {
			put32(d + 8, ADV_RX_DD | (last ? ADV_RX_EOP : 0) | (last ? errors : 0));
			put16(d + 12, wlen);
		}
		head = (head + 1) % size();
	}
	return true;
}

bool intel_ring_model::receive_split(const bytes& frame, size_t buffer_size) {
	bytes head(frame.begin(), frame.begin() + frame.size() / 2),
		tail(frame.begin() + frame.size() / 2, frame.end());
	// Room for two descriptors is required up front so that the first half is not delivered alone;
	// this assumes each half fits one buffer. A 61-byte frame splits into 30 and 31.
	if (owned() < 2 || !receive(head, buffer_size))
		return false;
	// Take back the end of packet of the first part.
	uint8_t* d = desc((reg(HEAD) + size() - 1) % size());
	if (format == intel_desc_format::legacy)
		d[12] &= uint8_t(~RX_EOP);
	else
		put32(d + 8, get32(d + 8) & ~ADV_RX_EOP);
	return receive(tail, buffer_size);
}

bool intel_ring_model::receive_hostile(nic_rx_fault fault, const bytes& frame, size_t buffer_size, uint32_t error) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return receive(frame, buffer_size, 4000);
	case RX_ERROR_STATUS:
		return receive(frame, buffer_size, -1, error);
	case RX_PARTIAL:
		return receive_split(frame, buffer_size);
	default:
		return false;
	}
}

// With length and control zero, enabled() is false, so transmit() and receive() do nothing until
// the driver programs the ring again.
void intel_ring_model::clear() {
	for (uint32_t off : {BAL, BAH, LEN, HEAD, TAIL, CTL})
		reg(off) = 0;
}

} // namespace tarn::test
