#pragma once
// The slot registers of the EISA and MCA buses, with one card in one slot.
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

// An EISA card: its identifier and configuration ports in its slot's I/O range.
struct eisa_slot_model : register_model {
	uint16_t manuf, prod;
	std::vector<uint8_t> config_writes;
	bool precharged = false; // 0xff written to the id port before it was read
	eisa_slot_model(unsigned slot, uint16_t m, uint16_t p)
	    : register_model(PORT, slot * 0x1000 + 0xc80, 6), manuf(m), prod(p) {
		attach();
	}
	uint64_t read(uint64_t off, unsigned width) override {
		uint64_t v = uint64_t(prod) << 16 | manuf | (0xffffull << 32);
		return (v >> (8 * off)) & ((1ull << (8 * width)) - 1);
	}
	void write(uint64_t off, unsigned, uint64_t value) override {
		if (off == 0)
			precharged = value == 0xff;
		else if (off == 4)
			config_writes.push_back(uint8_t(value));
	}
};

// The MCA setup ports and POS registers, with one adapter whose POS bytes answer while
// its slot is selected for setup (and the system board is not).
struct mca_bus_model {
	unsigned slot;
	uint8_t pos[8];
	uint8_t board_setup = 0, adapter_setup = 0;
	unsigned delays = 0, accesses = 0;

	struct window : register_model {
		mca_bus_model* bus;
		window(mca_bus_model* b, uint64_t base, uint64_t len) : register_model(PORT, base, len), bus(b) {
			attach();
		}
		uint64_t read(uint64_t off, unsigned) override { return bus->read(base + off); }
		void write(uint64_t off, unsigned, uint64_t value) override { bus->write(base + off, uint8_t(value)); }
	};
	window setup{this, 0x94, 3}, pos_regs{this, 0x100, 8}, delay_port{this, 0x80, 1};

	mca_bus_model(unsigned s, std::initializer_list<uint8_t> p) : slot(s) {
		unsigned i = 0;
		for (uint8_t b : p)
			pos[i++] = b;
	}
	uint64_t read(uint64_t port) {
		accesses++;
		if (port >= 0x100 && port < 0x108 && board_setup == 0xff && adapter_setup == (0x08 | slot))
			return pos[port - 0x100];
		return 0xff;
	}
	void write(uint64_t port, uint8_t value) {
		if (port == 0x80) {
			delays++;
			return;
		}
		accesses++;
		if (port == 0x94)
			board_setup = value;
		else if (port == 0x96)
			adapter_setup = value;
	}
};

} // namespace tarn::test
