// Intel descriptor rings as the chip walks them (see intel_rings.h).
#include <string.h>
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_rings.h"

namespace tarn::test {

namespace {
uint32_t get32(const uint8_t* p) {
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
} // namespace

uint8_t* intel_ring_model::desc(uint32_t index) {
	uint64_t base = reg(INTEL_xDBAL) | uint64_t(reg(INTEL_xDBAH)) << 32;
	return static_cast<uint8_t*>(dma_at(base + 16ull * index, 16));
}

unsigned intel_ring_model::transmit(std::vector<bytes>& wire) {
	unsigned sent = 0;
	uint32_t& head = reg(INTEL_xDH);
	while (enabled() && head != reg(INTEL_xDT) && sent < size()) {
		DEVICE_EXPECT(reg(INTEL_xDT) < size(), "intel ring %#x: tail %u beyond %u descriptors", group,
			      reg(INTEL_xDT), size());
		uint8_t* d = desc(head);
		uint64_t addr;
		memcpy(&addr, d, 8);
		uint32_t cmd = get32(d + 8);
		size_t len = cmd & 0xffff;
		if (format == intel_desc_format::legacy) {
			DEVICE_EXPECT(d[11] == (INTEL_DESC_CMD_EOP | INTEL_DESC_CMD_IFCS | INTEL_DESC_CMD_RS),
				      "intel ring %#x: transmit command %#x", group, d[11]);
			d[12] |= INTEL_DESC_STATUS_DD;
		} else {
			// Data descriptor, end of packet, FCS, report status, extended; one buffer per frame.
			DEVICE_EXPECT((cmd >> 16) == INTEL_DESC_ADV_CMD, "intel ring %#x: transmit command %#x", group,
				      cmd);
			DEVICE_EXPECT(get32(d + 12) >> INTEL_DESC_ADV_PAYLEN_SHIFT == len,
				      "intel ring %#x: payload length %#x for %zu bytes", group, get32(d + 12), len);
			put32(d + 12, INTEL_DESC_STATUS_DD);
		}
		auto* p = static_cast<uint8_t*>(dma_at(addr, len));
		wire.emplace_back(p, p + len);
		head = (head + 1) % size();
		sent++;
	}
	return sent;
}

bool intel_ring_model::receive(const bytes& frame, size_t buffer_size, long forced_len, uint32_t errors) {
	if (!enabled() || !buffer_size)
		return false;
	DEVICE_EXPECT(reg(INTEL_xDT) < size(), "intel ring %#x: tail %u beyond %u descriptors", group, reg(INTEL_xDT),
		      size());
	size_t parts = frame.empty() ? 1 : (frame.size() + buffer_size - 1) / buffer_size;
	if (owned() < parts)
		return false;
	uint32_t& head = reg(INTEL_xDH);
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
		uint16_t wlen = uint16_t(last && forced_len >= 0 ? forced_len : long(len));
		memset(d, 0, 16);
		if (format == intel_desc_format::legacy) {
			put16(d + 8, wlen);
			d[12] = uint8_t(INTEL_DESC_STATUS_DD | (last ? INTEL_DESC_STATUS_EOP : 0));
			d[13] = uint8_t(last ? errors : 0);
		} else {
			put32(d + 8, INTEL_ADV_RX_DD | (last ? INTEL_ADV_RX_EOP : 0) | (last ? errors : 0));
			put16(d + 12, wlen);
		}
		head = (head + 1) % size();
	}
	return true;
}

bool intel_ring_model::receive_split(const bytes& frame, size_t buffer_size) {
	bytes head(frame.begin(), frame.begin() + frame.size() / 2),
		tail(frame.begin() + frame.size() / 2, frame.end());
	if (owned() < 2 || !receive(head, buffer_size))
		return false;
	// Take back the end of packet of the first part.
	uint8_t* d = desc((reg(INTEL_xDH) + size() - 1) % size());
	if (format == intel_desc_format::legacy)
		d[12] &= uint8_t(~INTEL_DESC_STATUS_EOP);
	else
		put32(d + 8, get32(d + 8) & ~INTEL_ADV_RX_EOP);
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

void intel_ring_model::clear() {
	for (uint32_t off : {INTEL_xDBAL, INTEL_xDBAH, INTEL_xDLEN, INTEL_xDH, INTEL_xDT, INTEL_xDCTL})
		reg(off) = 0;
}

} // namespace tarn::test
