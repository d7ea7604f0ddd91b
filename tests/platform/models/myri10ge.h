#pragma once
// A register-level model of the Myricom 10 GbE controller and its firmware for host
// tests: commands taken from the command window and answered into the driver's DMA
// block, rings in the controller's memory (a transmit entry goes when its last word is
// written, a receive entry is posted by its address's low word), receive completions
// and interrupt data written into the DMA block (the valid byte clears after the
// deassert write), and the vendor-specific capability over the string area and an
// EEPROM.
//
// Include host headers (<vector> among them) before this one.
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct myri10ge_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xf0000000;
	static constexpr uint32_t BAR_SIZE = 0x1000000;
	static constexpr uint32_t WINDOW = 0xf80000;
	static constexpr uint32_t TX_RING = 0x100000, RX_RING = 0x180000, CLAIM = 0x200000, DEASSERT = 0x200100,
				  COAL = 0x200200;

	struct function : pci_function_model {
		myri10ge_model* chip;
		uint8_t vs;
		function(uint32_t busdevfn, myri10ge_model* owner);
		int read(uint32_t off, unsigned width, uint32_t* value) override;
		int write(uint32_t off, unsigned width, uint32_t value) override;
	};
	function fn;

	// The firmware's answers.
	uint32_t tx_ring_bytes = 16 * 256, rx_ring_bytes = 8 * 512;
	std::map<uint32_t, uint32_t> answer_override; // command -> answer
	std::set<uint32_t> failing;                   // commands answered with an error
	bool silent = false;                          // answers nothing
	uint32_t stall_at = 0;                        // from this command on, answers come only when asked
	std::vector<uint64_t> stalled;                // where the held answers go
	bool valid_stuck = false;                     // never clears the valid byte in host memory
	uint32_t done_ahead = 0;                      // added to the send-done count it reports

	// What it was told.
	std::vector<uint32_t> commands;
	uint32_t mtu = 0, small_buffer = 0, big_buffer = 0;
	uint8_t station[6] = {};
	bool up = false;
	unsigned claims = 0, claims_after = 0, deasserts = 0;

	// Rings.
	std::unordered_map<uint32_t, uint32_t> mem; // controller memory, by BAR offset
	uint64_t cq = 0, irq_data = 0;
	std::deque<uint32_t> posted; // receive entries posted, oldest first
	uint32_t tx_seen = 0, send_done = 0, rx_done = 0;
	std::deque<uint32_t> tx_pending;
	bool link = true, tx_held = false;
	unsigned reset_count = 0;

	// The capability: the string area and the EEPROM.
	std::string strings;
	std::vector<uint8_t> eeprom;
	unsigned eeprom_busy_reads = 2;
	bool eeprom_stuck = false;

	explicit myri10ge_model(uint32_t busdevfn);
	~myri10ge_model() override;
	static std::vector<uint8_t> eeprom_image(uint32_t size, uint32_t reserved, uint32_t options, uint32_t pointer,
						 uint32_t at_pointer);

	void write_irq(bool stats_updated);
	void answer_stalled(); // a slow firmware's late answers
	bool write_rx(const bytes& frame, uint16_t len);
	void send(uint32_t slot);

	void set_mac(const uint8_t* m) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return write_rx(frame, uint16_t(frame.size())); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && write_rx(frame, uint16_t(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The interrupt the valid byte announces: raised by completions and link words, and
	// deasserted by the deassert write.
	uint32_t causes_standing() const override { return valid; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	uint8_t valid = 0, stats = 0;
	uint32_t link_word = 1;
	uint8_t mode = 0;
	uint32_t ee_addr = 0, ee_write = 0, string_addr = 0, string_sel = 0;
	unsigned busy = 0;
	void command();
	uint32_t string_word(uint32_t at) const;
};

} // namespace tarn::test
