#pragma once
// One descriptor ring of an Intel controller as the chip walks it, for the chip models:
// its register group (base, length, head, tail, control with the enable bit) in the
// model's registers, legacy or advanced descriptors, from checked host memory. The
// chip consumes descriptors from head to tail only and writes back only those.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

enum class intel_desc_format { legacy, advanced };

struct intel_ring_model {
	// The register group, from its base: descriptor block address low and high, its
	// length in bytes, head, tail, and the queue's control with its enable bit.
	static constexpr uint32_t BAL = 0x00, BAH = 0x04, LEN = 0x08, HEAD = 0x10, TAIL = 0x18, CTL = 0x28;
	static constexpr uint32_t CTL_ENABLE = 1u << 25;
	// Legacy transmit command (byte 11): end of packet, insert FCS, insert checksum,
	// report status, extended (set: not a legacy descriptor), VLAN; status (byte 12):
	// descriptor done.
	static constexpr uint8_t TX_EOP = 1u << 0, TX_IFCS = 1u << 1, TX_IC = 1u << 2, TX_RS = 1u << 3,
				 TX_DEXT = 1u << 5, TX_VLE = 1u << 6;
	static constexpr uint8_t TX_DD = 1u << 0;
	// Advanced transmit, the dword at byte 8: length (bits 0-15), descriptor type
	// (bits 20-23, 3 for data) and the command byte above it with the legacy bits' meanings.
	static constexpr uint32_t ADV_DTYP_SHIFT = 20, ADV_DTYP_MASK = 0xf, ADV_DTYP_DATA = 3, ADV_DCMD_SHIFT = 24;
	static constexpr unsigned ADV_PAYLEN_SHIFT = 14; // the dword at byte 12
	// Legacy receive: status (byte 12) descriptor done and end of packet, errors
	// (byte 13) CRC error. Advanced receive write-back, the dword at byte 8: status in
	// bits 0-19 (done, end of packet), errors in bits 20-31.
	static constexpr uint8_t RX_DD = 1u << 0, RX_EOP = 1u << 1;
	static constexpr uint8_t RX_ERR_CE = 1u << 0;
	static constexpr uint32_t ADV_RX_DD = 1u << 0, ADV_RX_EOP = 1u << 1;
	static constexpr uint32_t ADV_RX_ERR_FRAME = 1u << 24; // the frame came in with an error

	std::vector<uint32_t>& regs;
	uint32_t group;
	intel_desc_format format;

	uint32_t& reg(uint32_t off) { return regs[(group + off) / 4]; }
	uint32_t size() { return reg(LEN) / 16; }
	bool enabled() { return (reg(CTL) & CTL_ENABLE) && size(); }
	// Descriptors the driver has handed over and the chip not yet used.
	uint32_t owned() { return size() ? (reg(TAIL) + size() - reg(HEAD)) % size() : 0; }
	uint8_t* desc(uint32_t index);

	// Sends every packet from head to tail onto `wire` (a packet ends at the descriptor
	// with end of packet; one whose end is not handed over yet waits); how many it sent.
	// Descriptors that ask for status get done written back. `pad_short`: the chip
	// pads frames to 60 bytes.
	unsigned transmit(std::vector<bytes>& wire, bool pad_short = false);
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

private:
	// The command byte and data length of the descriptor at `d`, in either format.
	uint8_t command(const uint8_t* d, size_t* len);
};

} // namespace tarn::test
