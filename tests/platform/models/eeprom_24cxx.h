#pragma once
// A 24Cxx-style I2C serial EEPROM decoded from its two open-drain pins: SCL and SDA
// (a line is low when either side pulls it low). A start is SDA falling while SCL is
// high, a stop SDA rising while SCL is high; bits are sampled while SCL is high and
// changed while it is low. It acknowledges its device address (0x50, with the block
// bits of larger parts in the low address bits), latches the word address that follows
// a write address (one byte, or two on parts that take the whole address in them and
// have no block bits), and buffers the data bytes of a write within their page; the write
// is committed at the stop only (a start before it abandons the write), after which the
// part does not acknowledge its address until its write cycle is over. Reads go on
// from the address pointer until the master does not acknowledge.
//
// Include host headers before this one.
#include <utility>
#include <vector>
#include "tests/platform/models/line_basher.h"

namespace tarn::test {

struct eeprom_24cxx : line_model {
	static constexpr unsigned int SCL = 0, SDA = 1;
	static constexpr unsigned int DEVICE = 0x50;

	std::vector<uint8_t> mem;
	unsigned int device_address = DEVICE; // 7 bits, block bits clear
	unsigned int page_size = 16;
	unsigned long long write_usecs = 5000;
	unsigned stuck_clocks = 0; // SDA held low for this many clock pulses (a byte cut short)
	unsigned word_bytes = 1;   // 2: a larger part's word address, most significant first

	unsigned starts = 0, stops = 0, commits = 0;
	std::vector<uint8_t> address_bytes; // every address byte sent after a start

	explicit eeprom_24cxx(size_t size);
	// A byte as the part presents it and as a write stores it: its cell, unless a part
	// with registers behind the same bus protocol says otherwise.
	virtual uint8_t fetch(uint32_t at) { return mem[at]; }
	virtual void store(uint32_t at, uint8_t value) { mem[at] = value; }
	void drive(unsigned int line, bool level) override;
	bool sense(unsigned int line) override;
	bool busy() const;

private:
	enum state_type { IDLE, ADDRESS, WORD, WRITE_DATA, READ_DATA } state = IDLE;
	bool scl = true, master_sda = true, sda_out = true;
	uint8_t shift = 0;
	unsigned bits = 0;
	bool ack_clock = false; // the ninth clock of a byte
	bool acking = false;    // we pull SDA low for it
	bool master_acked = false;
	bool read_next = false; // after this acknowledge, send data
	unsigned block = 0;
	uint32_t pointer = 0;
	uint32_t word = 0;
	unsigned word_seen = 0;
	uint8_t out = 0;
	std::vector<std::pair<uint32_t, uint8_t>> pending;
	unsigned long long ready_at = 0;

	bool sda() const { return master_sda && sda_out && !stuck_clocks; }
	unsigned block_bits() const;
	void start();
	void stop();
	void scl_rises();
	void scl_falls();
	void byte_received();
	void load_byte();
};

} // namespace tarn::test
