#pragma once
// The small interface a NIC chip model offers the shared fixture and conformance suite
// (tests/platform/nic_fixture.h): its PCI function, its wire, its link, and the ways
// it can be made to misbehave. A model is written as the chip: it owns its registers
// and descriptors, reaches host memory only through dma_check.h, and attaches its
// PCI function and register windows for its own lifetime.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/dma_check.h"
#include "tests/platform/io_model.h"

namespace tarn {
struct net_device;
}

namespace tarn::test {

using bytes = std::vector<uint8_t>;

// Hostile receive completions a model can write, as bits of nic_chip_kind::hostile.
enum nic_rx_fault : unsigned {
	RX_LONGER_THAN_BUFFER = 1u << 0,  // a length beyond the buffer the driver posted
	RX_SHORTER_THAN_HEADER = 1u << 1, // a length no frame of the link has (zero included)
	RX_ERROR_STATUS = 1u << 2,        // the chip's own error flag on a complete frame
	RX_PARTIAL = 1u << 3,             // a frame spread over two buffers
	RX_UNKNOWN_BUFFER = 1u << 4,      // a completion naming a buffer never posted
};
constexpr nic_rx_fault nic_rx_faults[] = {RX_LONGER_THAN_BUFFER, RX_SHORTER_THAN_HEADER, RX_ERROR_STATUS, RX_PARTIAL,
					  RX_UNKNOWN_BUFFER};

// Fields of a receive completion a model can write with a value of the test's choosing
// (nic_chip::receive_field), everything else of the completion as for a good frame.
enum nic_rx_field : unsigned {
	RX_NO_FIELD,
	RX_LENGTH,   // the frame's length as the completion reports it
	RX_BUFFER,   // the buffer it names (descriptor index, buffer id)
	RX_PARTS,    // the buffers, fragments or completions the frame takes
	RX_PART_LEN, // the bytes the last of its parts (a chunk, a fragment) says it holds
	RX_RATE,     // the code of the rate the frame came at
};

// A limit a driver checks on what its chip hands it, in the chip's own numbers: at
// `last`, the last value the chip may write, the frame is taken and `delivered` bytes of
// it handed up; one value past it (below `last` for a least value) is dropped and counted.
struct nic_rx_bound {
	nic_rx_field field;
	unsigned last;
	bool least;
	unsigned delivered;
};
// The longest length the chip reports into the buffer it was programmed with, and the
// least it may report for a frame of the link (`delivered`: what the driver hands up).
constexpr nic_rx_bound rx_len_max(unsigned last, unsigned delivered) { return {RX_LENGTH, last, false, delivered}; }
constexpr nic_rx_bound rx_len_min(unsigned last, unsigned delivered) { return {RX_LENGTH, last, true, delivered}; }
// The last buffer (or part count) the chip may name for a frame of `delivered` bytes.
constexpr nic_rx_bound rx_buffer_max(unsigned last, unsigned delivered) { return {RX_BUFFER, last, false, delivered}; }
constexpr nic_rx_bound rx_parts_max(unsigned last, unsigned delivered) { return {RX_PARTS, last, false, delivered}; }
constexpr nic_rx_bound rx_parts_min(unsigned last, unsigned delivered) { return {RX_PARTS, last, true, delivered}; }
constexpr nic_rx_bound rx_part_len_max(unsigned last, unsigned delivered) {
	return {RX_PART_LEN, last, false, delivered};
}
constexpr nic_rx_bound rx_rate_max(unsigned last, unsigned delivered) { return {RX_RATE, last, false, delivered}; }

struct nic_chip {
	uint32_t busdevfn;
	// The wire: every frame the chip transmitted, oldest first, as it left the chip.
	std::vector<bytes> sent;

	explicit nic_chip(uint32_t bdf) : busdevfn(bdf) {}
	virtual ~nic_chip() = default;

	// The station address, stored where this chip keeps it (EEPROM, PROM, registers).
	virtual void set_mac(const uint8_t* mac) = 0;
	// Link state as the chip reports it (with its link-change cause where it has one).
	virtual void set_link(bool up) = 0;
	// Writes `frame` into the next receive buffer the driver posted, as the chip does;
	// false when the chip has none (stopped, nothing posted, or filtered out).
	virtual bool receive(const bytes& frame) = 0;
	// The same with the completion made hostile as `fault` says; false when this
	// chip cannot write that fault or has no buffer.
	virtual bool receive_hostile(nic_rx_fault fault, const bytes& frame) = 0;
	// Writes `frame` as receive() does, but with `field` of its completion reading
	// `value` (the frame's bytes themselves as given); false when this chip has no such
	// field, or when the buffer `value` names is one the driver posted but not now.
	virtual bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) {
		(void)field, (void)value, (void)frame;
		return false;
	}
	// While held, the chip leaves transmit descriptors owned; releasing sends them.
	virtual void hold_tx(bool hold) = 0;
	// With transmits held, a transmit completion naming the descriptor `past` places
	// after the last one handed to the chip: 0 sends and completes them all, 1 names
	// one never handed over and sends nothing. False when the chip has no such index.
	virtual bool complete_tx_past(unsigned past) {
		(void)past;
		return false;
	}
	// Chip resets seen so far (software resets, reset commands, status 0 ...).
	virtual unsigned resets() const = 0;
	// Interrupt causes the chip holds asserted now, in its own status bits and whatever
	// its mask says. A cause stays until the driver acknowledges it as the chip requires
	// (write-one-to-clear, read-to-clear, a command).
	virtual uint32_t causes_standing() const = 0;
};

// How a driver behaves with its chip: one row per driver and chip kind, the parameter
// of the conformance suite.
struct nic_chip_kind {
	const char* name;        // test-name suffix
	nic_chip* (*make)();     // a fresh chip with its PCI function attached
	const char* driver_name; // the PCI id table name the driver binds by
	unsigned tx_ring;        // frames outstanding before a transmit is refused; 0: each transmit waits
	bool link_state;         // the driver reports link changes
	unsigned hostile;        // nic_rx_fault bits the model writes
	unsigned counted;        // those of them the driver counts in rx_stats.bad
	unsigned rx_trailer;     // bytes handed up after a short frame (an FCS the driver keeps)
	// A chip on another bus: how that bus finds its device (0 and the net device, or
	// the driver's error) and removes it again. Absent: the chip's PCI function.
	int (*bus_probe)(nic_chip* chip, net_device** netdev) = nullptr;
	void (*bus_remove)(nic_chip* chip, net_device* netdev) = nullptr;
	// The driver starts its engines from the poll that sees the link come up, so the
	// suite polls once after each open.
	bool starts_at_link_poll = false;
	// The chip keeps its ring in its own memory and the driver's disable leaves it
	// receiving there: nothing of the host's is at stake after remove.
	bool receives_after_remove = false;
	// The driver issues no reset at probe (a card it only sends commands to).
	bool no_reset_at_probe = false;
	// Each poll completes at most one transmission.
	bool one_tx_completion_per_poll = false;
	// The driver sits under the 802.11 layer: the suite opens it without a scan, joins it
	// to its own BSS, and its frames are 802.11 data frames the model carries as they are.
	bool wlan = false;
	// The limits the driver checks on the chip's receive completions, each tested at
	// its last value and the first one past it (nic_rx_bound; unused entries zero).
	nic_rx_bound rx_bounds[4] = {};
	// A completion past a limit goes back to the chip uncounted.
	bool rx_bounds_uncounted = false;
	// The entries of the ring the chip's transmit completions index, when the driver
	// refuses (and counts) one that names a descriptor it never handed over.
	unsigned tx_index_ring = 0;
};

} // namespace tarn::test
