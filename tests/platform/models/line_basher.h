#pragma once
// Bit-basher operations whose lines are a part's pins: the test wires a line model (a
// serial memory, a PHY) to the bit_basher a master embeds, in place of the register
// bits a driver would drive.
//
// Include host headers before this one.
#include <utility>
#include <vector>
#include "drivers/bus/bitbash.h"

namespace tarn::test {

// A part as seen from its pins.
struct line_model {
	// The master drives `line` to `level`.
	virtual void drive(unsigned int line, bool level) = 0;
	// The level of `line` as the master reads it.
	virtual bool sense(unsigned int line) = 0;
	virtual ~line_model();
};

// Installs its operations in `basher` for its own life.
struct line_basher {
	bit_basher* basher;
	line_model* part;
	unsigned opens = 0, closes = 0;
	bool log_writes = false;
	std::vector<std::pair<unsigned int, unsigned long>> writes; // raw values, by line

	line_basher(bit_basher* basher, line_model* part);
	~line_basher();
	line_basher(const line_basher&) = delete;
	line_basher& operator=(const line_basher&) = delete;
	static line_basher* of(bit_basher* basher);
	static const bit_basher_operations operations;
};

// No part on the lines: every line floats high.
struct absent_part : line_model {
	void drive(unsigned int, bool) override {}
	bool sense(unsigned int) override { return true; }
};

} // namespace tarn::test
