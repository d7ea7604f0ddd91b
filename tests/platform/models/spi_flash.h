#pragma once
// An SPI flash with the common command set, decoded from its pins: select (active
// low), clock, data in, data out, in any of the four clock modes (set as its mode pins
// would be). Phase 0 latches data in on the leading clock edge and changes data out on
// the trailing one (the first bit is out as soon as it is selected); phase 1 changes
// data out on the leading edge and latches on the trailing one. Commands: WREN, WRDI,
// RDSR (status: bit 0 write in progress, bit 1 write enabled), READ and page program,
// which needs WREN, runs when select rises, clears bits only (erased cells are ones),
// wraps within its page and keeps the write-in-progress bit set for a while.
//
// Include host headers before this one.
#include <vector>
#include "tests/platform/models/line_basher.h"

namespace tarn::test {

struct spi_flash : line_model {
	// Pins, as wired to the basher lines of the SPI master.
	static constexpr unsigned int SCK = 0, SI = 1, SO = 2, CS = 3;
	static constexpr uint8_t STATUS_WIP = 0x01, STATUS_WEL = 0x02;

	bool cpol, cpha;
	unsigned int address_bytes;
	unsigned int page_size = 16;
	// Small EEPROMs: command bit 3 carries address bit 8, and a write replaces its
	// cells instead of clearing bits.
	bool munge_bit8 = false;
	bool eeprom_cells = false;
	std::vector<uint8_t> mem;
	unsigned long long program_usecs = 200;
	bool never_ready = false;
	std::vector<uint8_t> commands; // first byte of every selection
	unsigned programs = 0;

	spi_flash(uint32_t spi_mode, unsigned int address_bytes, size_t size);
	void drive(unsigned int line, bool level) override;
	bool sense(unsigned int line) override;
	uint8_t status() const;

private:
	bool selected = false, sck = false, si = false, so = true;
	bool wel = false;
	unsigned long long ready_at = 0;
	std::vector<uint8_t> in; // bytes received in this selection
	uint8_t shift = 0;
	unsigned bits_in = 0;
	unsigned bits_out = 0; // of the byte being sent
	size_t bytes_out = 0;
	uint8_t out_byte = 0xff;

	void latch();
	void shift_out();
	uint8_t output(size_t index) const;
	uint8_t op() const;
	uint32_t address() const;
	void deselect();
};

} // namespace tarn::test
