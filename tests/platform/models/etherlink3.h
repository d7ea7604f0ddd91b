#pragma once
// An EtherLink III board: a 16-port register block behind a command word, windows 0-4,
// a 2 KB transmit FIFO fed by programmed I/O with its status stack, a receive FIFO
// read the same way, and the EEPROM. On ISA it also answers on the shared ID port,
// taking part in isolation by its tag until it is activated at its base.
#include <deque>
#include <memory>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct etherlink3_board : register_model, nic_chip {
	static constexpr uint32_t ON_ISA = ~uint32_t(0);
	static constexpr uint32_t IN_SLOT = ~uint32_t(1); // EISA or MCA: decoded from power-on
	static constexpr unsigned FIFO_BYTES = 2048;
	uint16_t base;
	uint16_t eeprom[64] = {};

	// Registers.
	unsigned window = 0;
	uint16_t present = 0x0200; // configuration control: TP present
	uint16_t config_ctrl = 0, resource_config = 0x3f00, media = 0;
	uint32_t internal_config = 0;
	uint16_t available = 0;
	uint8_t station[6] = {};
	uint16_t filter = 0;
	bool rx_enabled = false, tx_enabled = false, coax = false;
	uint16_t latched = 0; // interrupt causes, bits 0-5 (bit 0 the latch), until acknowledged
	uint16_t eeprom_data = 0;

	// Behaviour and what the board saw.
	std::vector<uint16_t> commands;
	unsigned reset_count = 0;
	unsigned cmd_busy = 0;     // status reads that still show a command in progress
	bool busy_forever = false; // a command that never finishes
	bool eeprom_stuck = false;
	unsigned tx_faults = 0;    // frames longer than 1514 bytes handed to the FIFO
	unsigned rx_overreads = 0; // FIFO reads past what had arrived
	unsigned stray = 0;        // accesses while the board did not decode its base
	uint8_t next_tx_error = 0; // status bits the next transmission ends with
	std::vector<uint8_t> tx_status;
	std::vector<unsigned> pads; // pad bytes after each frame

	struct rx_entry {
		bytes data;
		size_t read = 0, arrived = 0;
		bool error = false;
	};
	std::deque<rx_entry> rx_fifo;
	size_t rx_chunk = 0; // bytes arriving per status read of an incomplete frame

	// The ID-port side (ISA only).
	enum id_state_type { ID_WAIT, ID_COMMAND, ACTIVE } id_state = ID_WAIT;
	unsigned seq_pos = 0, tag = 0;
	bool contending = false;
	uint16_t shift = 0;
	unsigned shift_bits = 0;
	unsigned activation_mismatches = 0;

	// On PCI its function decodes `base` through BAR 0 with `device` as its id.
	etherlink3_board(uint16_t base, const uint8_t (&mac)[6], uint32_t busdevfn = ON_ISA, uint16_t device = 0x5900);
	~etherlink3_board() override { detach(); }

	void set_mac(const uint8_t* m) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override;
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// The receive FIFO's count is the bytes in it: the frame padded or cut to `value`.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		bytes data(frame);
		data.resize(value, 0x5a);
		return field == RX_LENGTH && queue(data, false, data.size());
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The latched causes until the acknowledge command clears them, with receive complete
	// while a frame waits in the FIFO (a discard clears it) and transmit complete while
	// the status stack holds an entry (popping clears it).
	uint32_t causes_standing() const override { return status_causes(); }
	uint16_t status_causes() const;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

	// ID-port traffic, as seen by this board.
	void id_write(uint8_t value);
	bool id_drives() const { return id_state == ID_COMMAND && contending && shift_bits; }
	unsigned id_bit() const { return (shift >> 15) & 1; }
	void id_shift(unsigned bus_bit);
	bool queue(const bytes& frame, bool error, size_t arrived);
	bool decoding() const { return !on_isa || id_state == ACTIVE; }
	bool on_isa;

private:
	bool tx_held = false;
	bytes tx_bytes;             // the frame being written, preamble included
	std::deque<bytes> tx_queue; // written, waiting for the wire
	std::unique_ptr<pci_function_model> fn;

	void command(uint16_t value);
	void power_on();
	void tx_byte(uint8_t b);
	void tx_drain();
	unsigned fifo_used() const;
	uint16_t rx_status();
	uint8_t rx_byte();
};

// The ID port range 0x110-0x1ff: the boards listen at `port`, other ports in the range
// read `others` (a device of someone else's), and every port touched is recorded.
struct t509_id_bus : register_model {
	uint16_t port;
	uint8_t others = 0x00;
	std::vector<etherlink3_board*> boards;
	std::vector<uint16_t> touched;
	explicit t509_id_bus(uint16_t p = 0x110) : register_model(PORT, 0x110, 0xf0), port(p) { attach(); }
	~t509_id_bus() override { detach(); }
	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
