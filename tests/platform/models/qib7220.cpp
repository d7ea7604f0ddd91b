// The IBA7220 model (see qib7220.h).
#include <cstring>
#include "tests/platform/models/qib7220.h"

namespace tarn::test {

// Supplies what the shared model asks of one particular chip: where its registers, send buffers
// and receive tables lie, and which contexts and link are open, while the base moves the packets.
// Writes reach chip_write() after the base has stored the new value in regs, so it gets the old
// value separately to see which bits changed. A SerDes access needs the interface claimed first;
// one write then runs it, and reading the same register gives the result.
qib7220_model::qib7220_model(uint32_t busdevfn, uint64_t bar_addr) : qib_chip(busdevfn, bar_addr, 0x7220) {
	gpio_in = GPIO_IN, gpio_oe = EXT_CTRL, gpio_out = GPIO_OUT, avail_reg = AVAIL_ADDR;
	hdr_addr = HDR_ADDR, tail_addr = TAIL_ADDR, contexts = 5, avail_words = 4;
	regs[SEND_BUF_BASE] = SEND_BASE;
	regs[RCV_EGR_BASE] = EGR_BASE;
}

uint8_t qib7220_model::serdes_at(unsigned block, unsigned channel, unsigned r) const {
	// The key has the form serdes_access() builds from a command: block 6, channel 2 and r 1 give
	// 0x10226. A register never written reads as 0 and is not added to the map.
	auto it = serdes.find(0x10000 | r << 9 | channel << 4 | block);
	return it == serdes.end() ? 0 : it->second;
}

void qib7220_model::set_link(unsigned state) {
	link_state = state & 7;
	// The error bit is latched on each call, even when the state stays the same, and stands until
	// a one is written to ERR_CLEAR.
	regs[ERR_STATUS] |= ERR_IB_STATUS;
}

bool qib7220_model::send_buf_at(uint64_t off, unsigned* n, uint64_t* at) const {
	if (off < SEND_BASE || off >= SEND_BASE + SEND_BUFS * SEND_BUF_SIZE)
		return false;
	*n = unsigned((off - SEND_BASE) / SEND_BUF_SIZE);
	*at = (off - SEND_BASE) % SEND_BUF_SIZE;
	return true;
}

// Packets for the special queue pairs arrive on context 0, and so do multicast packets
// (the chip keeps no group table); queue pair 2c on context c.
int qib7220_model::context_for(unsigned, uint32_t dqpn) const {
	// Pairs 2 and 3 both give context 1. The result is not limited here: 10 gives 5, which
	// receive() drops as beyond the five contexts.
	return dqpn <= 1 || dqpn == MULTICAST_QPN ? 0 : int(dqpn / 2);
}
bool qib7220_model::context_enabled(unsigned, unsigned ctx) { return regs[RCV_CTRL] & (uint64_t(1) << ctx); }
bool qib7220_model::link_enabled(unsigned) { return regs[CONTROL] & (1u << 2); }

uint32_t qib7220_model::egr_reg(unsigned ctx) {
	uint32_t base = uint32_t(regs[RCV_EGR_BASE]);
	// The steps must match egr_count(): 2048 entries of 8 bytes fill 0x4000 and 4096 fill 0x8000,
	// so with the base at 0x40000 context 2 starts at 0x4c000.
	return ctx == 0 ? base : base + 0x4000 + (ctx - 1) * 0x8000;
}

// ---- registers --------------------------------------------------------------------------------

bool qib7220_model::chip_read(uint64_t off, uint64_t* value) {
	switch (off) {
	case IB_STATUS:
		*value = uint64_t(link_state) << 5 | (wide ? 1u << 9 : 0) | (fast ? 1u << 8 : 0);
		return true;
	case XGXS:
		*value = serdes_ready && !(regs[IBSD_RESET] & 1) ? 1u << 27 : 0;
		return true;
	case IBSD_CLAIM:
		*value = claimed && claim_granted ? 1u << 8 : 0;
		return true;
	case IBSD_ACCESS:
		*value = ibsd_result;
		return true;
	}
	return false;
}

bool qib7220_model::chip_write(uint64_t off, uint64_t old, uint64_t value) {
	switch (off) {
	case ERR_CLEAR:
		regs[ERR_STATUS] &= ~value;
		return true;
	case CONTROL:
		// Enabling the link trains it; disabling takes it down.
		if ((old ^ value) & (1u << 2))
			set_link((value & (1u << 2)) ? up_state : 0);
		return true;
	case IB_CONTROL:
		if (obey_link_cmd && ((old ^ value) & (uint64_t(3) << 19)))
			set_link(unsigned(value >> 19) & 3);
		return true;
	case IBSD_CLAIM:
		claimed = value & 1;
		return true;
	case IBSD_ACCESS:
		serdes_access(value);
		return true;
	}
	return false;
}

void qib7220_model::serdes_access(uint64_t cmd) {
	DEVICE_EXPECT(claimed, "iba7220: SerDes access %#llx without the interface claimed", (unsigned long long)cmd);
	uint8_t data = uint8_t(cmd);
	bool rd = (cmd >> 24) & 1;
	// The address is split around the read flag in bit 24: 0x04006001 has 0x0060 in bits 8 to 23
	// and 2 from bit 25 up, so it writes 1 to 0x20060.
	uint32_t addr = uint32_t((cmd >> 8) & 0xffff) | uint32_t((cmd >> 25) & 0x1f) << 16;
	uint8_t result = 0;
	if (access_never_done) {
		ibsd_result = 0;
		return;
	}
	if (addr >> 16 == 1) {
		if (rd)
			result = serdes[addr];
		else
			serdes[addr] = data;
	} else if (addr >> 16 == 2) {
		// A data access steps the address only within its 64-byte block: 0x3f goes back to 0x00,
		// not on to 0x40, so the address must be set anew for each block.
		uint32_t block_next = (uc_addr & ~63u) | ((uc_addr + 1) & 63u);
		switch (addr) {
		case 0x20060:
			DEVICE_EXPECT(rd == false, "iba7220: microcontroller control read");
			uc_mode = data;
			break;
		case 0x20660:
			uc_addr = (uc_addr & 0xff) | uint32_t(data) << 8;
			break;
		case 0x20460:
			uc_addr = (uc_addr & 0xff00) | data;
			break;
		case 0x20860:
			DEVICE_EXPECT(uc_addr < sizeof(uc_mem), "iba7220: microcontroller address %#x", uc_addr);
			DEVICE_EXPECT(uc_mode == (rd ? 2 : 1), "iba7220: microcontroller data in mode %u", uc_mode);
			if (uc_addr < sizeof(uc_mem)) {
				if (rd) {
					result = uc_mem[uc_addr];
					// Only the value returned is flipped; uc_mem keeps the byte as it was written.
					if (int(uc_addr) == uc_corrupt_at)
						result ^= 1;
				} else {
					uc_mem[uc_addr] = data;
					uc_writes++;
				}
			}
			uc_addr = block_next;
			break;
		default:
			device_fault("iba7220: microcontroller address %#x", addr);
		}
	} else {
		device_fault("iba7220: SerDes address %#x", addr);
	}
	// Bit 31 marks the access as done and bit 30 as failed. The failure is only reported: a write
	// has taken effect by now.
	ibsd_result = (uint64_t(1) << 31) | (access_fails ? uint64_t(1) << 30 : 0) | result;
}

} // namespace tarn::test
