// The MDIO PHY model (see mdio_phy.h).
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/virtual_clock.h"

namespace tarn::test {

namespace {
// Decodes management frames one bit per rising MDC edge. drive() stores the pin levels and calls
// rising_edge(), which counts the preamble, shifts in the header, then either collects write data
// or puts read data on the line for sense() to return. Frame state is reset at the last bit, so
// each frame needs its own full preamble.
constexpr unsigned OP_WRITE = 1, OP_READ = 2;
// Bits after the preamble: start 0-1, opcode 2-3, PHY 4-8, register 9-13,
// turnaround 14-15, data 16-31.
constexpr int TA1 = 14, TA2 = 15, DATA = 16, END = 31;
} // namespace

mdio_phy::mdio_phy(unsigned int addr, uint16_t id1, uint16_t id2) : address(addr) {
	regs[0] = BMCR_DEFAULT;
	regs[1] = 0x7809;
	regs[2] = id1;
	regs[3] = id2;
}

bool mdio_phy::line() const {
	if (master_drives)
		return master_out;
	return phy_drives ? phy_out : true;
}

void mdio_phy::drive(unsigned int l, bool level) {
	switch (l) {
	case MDC:
		if (level && !mdc)
			rising_edge();
		mdc = level;
		break;
	case MDIO:
		master_out = level;
		break;
	case DRIVE:
		master_drives = level;
		break;
	default:
		break;
	}
	if (master_drives && phy_drives)
		contention++;
}

bool mdio_phy::sense(unsigned int l) { return l == MDIO ? line() : true; }

void mdio_phy::rising_edge() {
	// Sampled before phy_out changes below, so this edge still sees the previous bit.
	bool bit = line();
	if (pos < 0) {
		// A start needs 32 preamble ones before its leading zero.
		if (bit)
			ones++;
		else if (ones >= 32)
			pos = 0, frame = 0, bad_turnaround = false;
		else
			ones = 0;
		if (pos < 0)
			return;
	}
	if (pos < TA1)
		frame = (frame << 1) | bit;
	// Meaningful once 14 header bits are in: a read of register 2 at PHY 1 gives 0x1822, hence op
	// 2, phy 1, reg 2.
	unsigned op = (frame >> 10) & 3, phy = (frame >> 5) & 0x1f, reg = frame & 0x1f;
	bool ours = pos >= TA1 && phy == address;

	if (pos == 1 && !(frame & 1)) { // not the start pattern 01
		pos = -1, ones = 0;
		return;
	}
	if (pos == TA1 && op == OP_READ && ours) {
		data = read_reg(reg);
		phy_drives = true, phy_out = false;
	} else if (pos >= TA2 && pos < END && op == OP_READ && ours) {
		// One edge ahead of the sample: position 15 puts out data bit 15, position 30 bit 0.
		phy_out = (data >> (15 - (pos - TA2))) & 1;
	} else if ((pos == TA1 && !bit) || (pos == TA2 && bit)) {
		bad_turnaround = op == OP_WRITE && !any_write_turnaround;
	} else if (pos >= DATA && op == OP_WRITE) {
		data = uint16_t((data << 1) | bit);
	}

	if (pos == END) {
		if (op == OP_READ)
			frames.push_back({false, phy, reg, ours ? data : uint16_t(0xffff)});
		else if (op == OP_WRITE && !bad_turnaround)
			frames.push_back({true, phy, reg, data});
		if (op == OP_WRITE && !bad_turnaround && phy == address)
			write_reg(reg, data);
		phy_drives = false;
		pos = -1, ones = 0;
		return;
	}
	pos++;
}

uint16_t mdio_phy::read_reg(unsigned int reg) {
	uint16_t v = regs[reg];
	if (reg == 0 && (stuck_in_reset || virtual_clock_usecs() < reset_until))
		v |= 0x8000;
	return v;
}

void mdio_phy::write_reg(unsigned int reg, uint16_t value) {
	if (reg == 0 && (value & 0x8000)) {
		regs[0] = BMCR_DEFAULT;
		// The reset bit is not stored; read_reg() adds it until this time passes.
		reset_until = virtual_clock_usecs() + reset_usecs;
		return;
	}
	if (reg == 0)
		value &= uint16_t(~0x0200); // restart clears itself
	// Registers 1 to 3 are read-only: the write is logged in `frames` but changes nothing.
	if (reg != 1 && reg != 2 && reg != 3)
		regs[reg] = value;
}

} // namespace tarn::test
