#pragma once
// A three-wire serial EEPROM of 16-bit words (the 93C46 has 6 address bits, the 93C66
// 8), decoded from its pins: chip select (active high), clock, data in, data out.
// Instructions are a start bit, two opcode bits and the address, latched on rising
// clock edges; READ answers with a dummy zero bit after the address and then the data,
// one bit per rising edge, moving on to the next word. WRITE, ERASE, WRAL and ERAL
// need EWEN first and program when chip select falls; while programming the part
// ignores instructions and, once selected again, shows busy (0) or ready (1) on data
// out until a start bit arrives.
//
// Include host headers before this one.
#include <vector>
#include "tests/platform/models/line_basher.h"

namespace tarn::test {

struct eeprom_93cx6 : line_model {
	// Pins, as wired to the basher lines of the SPI master.
	static constexpr unsigned int SK = 0, DI = 1, DO = 2, CS = 3;

	unsigned int address_bits;
	std::vector<uint16_t> words;
	bool write_enabled = false;
	unsigned long long program_usecs = 3000;
	bool never_ready = false; // write cycles begun from now on never end

	// What it did, for the tests.
	unsigned programmed = 0;       // words or erasures committed
	unsigned refused = 0;          // programming instructions without EWEN
	std::vector<unsigned> opcodes; // of every complete instruction, with the top two
				       // address bits for opcode 00 (0x0-0x3 then 0x10-0x13)

	explicit eeprom_93cx6(unsigned int address_bits);
	void drive(unsigned int line, bool level) override;
	bool sense(unsigned int line) override;
	bool busy() const;

private:
	enum phase_type { IDLE, OPCODE, ADDRESS, READ_DATA, WRITE_DATA, DONE, IGNORED } phase = IDLE;
	bool cs = false, sk = false, di = false;
	unsigned opcode = 0, count = 0;
	uint32_t address = 0;
	uint32_t data = 0;
	bool out = true;             // data out during READ
	bool status_shown = false;   // ready/busy on data out, until the next start bit
	bool pending_status = false; // a programming cycle began since the last start bit
	unsigned long long ready_at = 0;

	void rising_edge();
	void select_falls();
	void end_of_address();
	void program(uint32_t word, uint16_t value, bool all);
};

} // namespace tarn::test
