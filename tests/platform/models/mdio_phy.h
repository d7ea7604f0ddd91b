#pragma once
// An Ethernet PHY's management interface decoded from its pins: MDC, MDIO, and the
// master's output enable of MDIO. Frames are at least 32 preamble ones, start 01,
// opcode (10 read, 01 write), PHY address and register (5 bits each), turnaround and
// 16 data bits, sampled on rising MDC edges. For a read at its address the PHY drives
// the turnaround's second bit low and the data, each bit changed after the rising edge
// before it; nothing else drives a released line, which then reads high. Writing the
// reset bit of the control register restores the defaults and keeps the bit set for a
// few milliseconds.
//
// Include host headers before this one.
#include <vector>
#include "tests/platform/models/line_basher.h"

namespace tarn::test {

struct mdio_phy : line_model {
	// Pins, as wired to the basher lines of the MDIO master.
	static constexpr unsigned int MDC = 0, MDIO = 1, DRIVE = 2;
	static constexpr uint16_t BMCR_DEFAULT = 0x3100; // autonegotiation, 100 Mbps, full duplex

	unsigned int address;
	uint16_t regs[32] = {};
	unsigned long long reset_usecs = 3000;
	bool stuck_in_reset = false;
	// Takes a write whatever its turnaround carries (some masters leave it undriven).
	bool any_write_turnaround = false;

	struct access {
		bool write;
		unsigned int phy, reg;
		uint16_t value;
		bool operator==(const access&) const = default;
	};
	std::vector<access> frames; // every complete frame on the bus, at any address
	unsigned contention = 0;    // bits where master and PHY drove the line at once

	explicit mdio_phy(unsigned int address, uint16_t id1 = 0x0022, uint16_t id2 = 0x1610);
	void drive(unsigned int line, bool level) override;
	bool sense(unsigned int line) override;

private:
	bool mdc = false, master_out = true, master_drives = false;
	bool phy_drives = false, phy_out = true;
	unsigned ones = 0;  // preamble bits so far
	int pos = -1;       // bit of the frame after the preamble, -1 outside a frame
	uint32_t frame = 0; // bits 0-15 of the frame so far, shifted in
	uint16_t data = 0;
	bool bad_turnaround = false;
	unsigned long long reset_until = 0;

	bool line() const;
	void rising_edge();
	uint16_t read_reg(unsigned int reg);
	void write_reg(unsigned int reg, uint16_t value);
};

} // namespace tarn::test
