#pragma once
// One descriptor ring of an Intel controller as the chip walks it, for the chip models:
// its register group (base, length, head, tail, control with the enable bit) in the
// model's registers, legacy or advanced descriptors, from checked host memory. The
// chip consumes descriptors from head to tail only and writes back only those.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"
#include "drivers/net/intel/gigabit.h"

namespace tarn::test {

enum class intel_desc_format { legacy, advanced };

// Advanced receive write-back: status bits 0-19, error bits 20-31 of the dword at 8.
constexpr uint32_t INTEL_ADV_RX_DD = 1u << 0;
constexpr uint32_t INTEL_ADV_RX_EOP = 1u << 1;

struct intel_ring_model {
	std::vector<uint32_t>& regs;
	uint32_t group;
	intel_desc_format format;

	uint32_t& reg(uint32_t off) { return regs[(group + off) / 4]; }
	uint32_t size() { return reg(INTEL_xDLEN) / 16; }
	bool enabled() { return (reg(INTEL_xDCTL) & INTEL_xDCTL_ENABLE) && size(); }
	// Descriptors the driver has handed over and the chip not yet used.
	uint32_t owned() { return size() ? (reg(INTEL_xDT) + size() - reg(INTEL_xDH)) % size() : 0; }
	uint8_t* desc(uint32_t index);

	// Sends every descriptor from head to tail onto `wire`; how many it sent.
	unsigned transmit(std::vector<bytes>& wire);
	// Writes `frame` into the next posted buffers of `buffer_size` bytes (spread over
	// more than one when it is longer); false when too few are posted. `forced_len`
	// replaces the length written back, `errors` is the format's error field.
	bool receive(const bytes& frame, size_t buffer_size, long forced_len = -1, uint32_t errors = 0);
	// A frame in two descriptors: the first without end of packet.
	bool receive_split(const bytes& frame, size_t buffer_size);
	// The hostile completions of nic_chip.h an Intel chip can write: a length beyond the
	// buffer, the format's `error` bits, a frame in two buffers. False for the others.
	bool receive_hostile(nic_rx_fault fault, const bytes& frame, size_t buffer_size, uint32_t error);
	// What a queue reset leaves: every register of the group zero.
	void clear();
};

} // namespace tarn::test
