#pragma once
// Lines driven by software: a driver supplies the operations over its own register bits
// and the serial masters (SPI, I2C, MDIO) clock their protocols through them.
#include "support/types.h"

namespace tarn {

struct bit_basher;

struct bit_basher_operations {
	void (*open)(bit_basher* basher);  // optional
	void (*close)(bit_basher* basher); // optional
	// `data` is 0 (low) or all ones (high).
	void (*write)(bit_basher* basher, unsigned int bit_id, unsigned long data);
	// Non-zero for a high line.
	int (*read)(bit_basher* basher, unsigned int bit_id);
};

struct bit_basher {
	const bit_basher_operations* op;
};

// Any non-zero `data` drives the line high.
void write_bit(bit_basher* basher, unsigned int bit_id, unsigned long data);
// 0 for a low line, all ones (-1) for a high one.
int read_bit(bit_basher* basher, unsigned int bit_id);

inline void open_bit(bit_basher* basher) {
	if (basher->op->open)
		basher->op->open(basher);
}
inline void close_bit(bit_basher* basher) {
	if (basher->op->close)
		basher->op->close(basher);
}

} // namespace tarn
