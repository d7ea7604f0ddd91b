#pragma once
// A 93Cx6 serial EEPROM of 16-bit words, decoding the three-wire protocol from its
// lines: select, clock, data in; data out. Clocked in on the rising edge: a start bit,
// two opcode bits, the word address, then (write) 16 data bits. A read answers a dummy
// zero after the address, then its words most significant bit first, one after another.
// Programming needs a prior write enable; afterwards the part shows busy (data out low)
// while selected, then ready.
#include <stdint.h>
#include <vector>

namespace tarn::test {

struct eeprom_93cx6_model {
	unsigned address_bits;
	std::vector<uint16_t> words;
	unsigned busy_polls = 2; // rising clocks a write cycle keeps data out low
	bool write_enabled = false;
	unsigned writes = 0;

	// 93C46: 64 words, 6 address bits; 93C56: 128 words, 8 bits; 93C66: 256 words, 8 bits.
	eeprom_93cx6_model(unsigned words_count, unsigned addr_bits)
		: address_bits(addr_bits), words(words_count, 0xffff) {}

	void drive(bool select, bool clock, bool data_in);
	bool data_out() const { return out_; }

private:
	enum phase { IDLE, START, OPCODE, ADDRESS, READ, WRITE_DATA, DONE };
	void rising(bool bit);
	void end_of_address();
	phase phase_ = IDLE;
	bool selected_ = false, clock_ = false, out_ = true;
	unsigned count_ = 0, opcode_ = 0, address_ = 0, busy_ = 0;
	uint32_t shift_ = 0;
	bool pending_write_ = false;
	unsigned pending_address_ = 0;
	uint16_t pending_value_ = 0;
};

} // namespace tarn::test
