#pragma once
// A register-level model of an ExaNIC adapter for host tests: the register BAR with its
// port blocks, the transmit buffer BAR whose slots the adapter reads when a doorbell
// names them, the feedback words it writes to host memory, the receive chunk writer
// (which keeps writing whether or not the host has read, and so can overtake it), and
// a serial EEPROM on one of the two GPIO pin sets.
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <vector>
#include "tests/platform/models/eeprom_24cxx.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct exanic_model : nic_chip, register_model {
	static constexpr uint64_t BAR0 = 0xfe800000, BAR2 = 0xfd000000;
	static constexpr uint32_t BAR0_SIZE = 0x1000, BAR2_SIZE = 0x100000;
	static constexpr uint8_t MAC[6] = {0x64, 0x3f, 0x5f, 0x01, 0x02, 0x10};
	static constexpr unsigned PORTS = 8;
	static constexpr uint32_t SLOT = 2048;
	static constexpr size_t CHUNK = 128, CHUNK_DATA = 120, CHUNKS = 16384;
	static constexpr uint32_t STATUS_ABSENT = 1u << 31, STATUS_LINK = 1u << 3;

	struct port_state {
		uint32_t enable = 0, speed = 10000, status = STATUS_LINK, rx_start = 0, rx_hi = 0, rx_lo = 0;
		uint32_t tx_offset = 0, tx_size = 0, reg34 = 0;
		std::vector<uint32_t> speed_writes;
		uint64_t rx_pos = 0; // chunks written since the writer started: index and lap
		std::vector<bytes> sent;
	};

	// The transmit buffers, as bytes of BAR 2.
	struct tx_bar : register_model {
		std::vector<uint8_t> mem;
		tx_bar() : register_model(MMIO, BAR2, BAR2_SIZE), mem(BAR2_SIZE) { attach(); }
		~tx_bar() override { detach(); }
		uint64_t read(uint64_t off, unsigned width) override;
		void write(uint64_t off, unsigned width, uint64_t value) override;
		uint16_t get16(uint32_t off) const { return uint16_t(mem[off] | mem[off + 1] << 8); }
	};

	pci_function_model fn;
	tx_bar txb;
	eeprom_24cxx eeprom{256};
	unsigned eeprom_pins = 1; // the pin set the EEPROM is wired to (0 or 1), or 2: none
	port_state port[PORTS];
	uint32_t caps = (1u << 25) | (1u << 26);
	uint32_t gpio = 0, feedback_hi = 0, feedback_lo = 0, reg138 = 0;
	bool tx_held = false;
	std::deque<uint32_t> doorbells; // held until released

	explicit exanic_model(uint32_t busdevfn, unsigned ports = 2, uint16_t vendor = 0x1ce4,
			      uint16_t device = 0x0003);
	~exanic_model() override;

	// Chunks of one frame (its FCS appended) into the port's ring; `flags` go in the
	// last trailer. False while the port is disabled or has no ring.
	bool receive_on(unsigned p, const bytes& frame, uint32_t flags = 0);
	// One raw chunk: `data` (at most 120 bytes), the trailer's length byte and flags.
	bool write_chunk(unsigned p, const uint8_t* data, size_t len, uint8_t length_byte, uint32_t flags);
	uint64_t feedback_base() const;

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive_on(0, frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// RX_LENGTH: the frame and its FCS of that many bytes in all; RX_PART_LEN: one
	// chunk ending a frame with that length byte over as much of the frame as it holds.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return 0; }
	// No interrupt status: the adapter has no interrupts; the host reads feedback words
	// and chunk generations.
	uint32_t causes_standing() const override { return 0; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void doorbell(unsigned p, uint32_t value);
	void drive_pins();
};

} // namespace tarn::test
