// The IBA7322 model (see qib7322.h).
#include "tests/platform/models/qib7322.h"

namespace tarn::test {

// Answers the shared model's questions for a chip with two ports, numbered from 1, each with its
// own register bank and link. Even contexts belong to port 1 and odd ones to port 2, and a context
// takes packets only when both its port's control register and the common one enable it. Links
// move on writes to P_IB_CONTROL, and SerDes accesses need a claim, whose value also selects the
// register group.
qib7322_model::qib7322_model(uint32_t busdevfn, uint64_t bar_addr, uint8_t board_id)
    : qib_chip(busdevfn, bar_addr, 0x7322), board(board_id) {
	gpio_in = GPIO_IN, gpio_oe = EXT_CTRL, gpio_out = GPIO_OUT, avail_reg = AVAIL_ADDR;
	hdr_addr = HDR_ADDR, tail_addr = TAIL_ADDR, contexts = 6, avail_words = 6;
	reset();
}

// The chip's reset returns its registers to their defaults and, as a function reset
// does, clears the configuration header's BAR and command register.
void qib7322_model::reset() {
	// The base's queue positions need no clearing: without a header queue address receive() drops
	// packets, and writing that address again zeroes them.
	regs.clear();
	regs[0] = uint64_t(board) << 32;
	regs[SEND_BUF_BASE] = SEND_BASE | VL15_BASE << 32;
	regs[RCV_EGR_BASE] = EGR_BASE;
	regs[ACTIVE_PORTS] = active_ports;
	link_state[0] = link_state[1] = 0;
	bufs.clear();
}

void qib7322_model::set_link(unsigned port, unsigned state) {
	link_state[port - 1] = state & 7;
	regs[port_reg(port, P_ERR_STATUS)] |= ERR_IB_STATUS;
}

bool qib7322_model::send_buf_at(uint64_t off, unsigned* n, uint64_t* at) const {
	if (off >= SEND_BASE && off < SEND_BASE + 32 * 0x1000) {
		*n = unsigned((off - SEND_BASE) / 0x1000);
		*at = (off - SEND_BASE) % 0x1000;
		return true;
	}
	uint64_t vl15 = VL15_BASE + 0x40000;
	// Offset 0x142008 is byte 8 of buffer 0xa1. Numbers from 0xa0 fall into the sixth availability
	// word, which is why avail_words is 6.
	if (off >= vl15 && off < vl15 + 2 * 0x2000) {
		*n = 0xa0 + unsigned((off - vl15) / 0x2000);
		*at = (off - vl15) % 0x2000;
		return true;
	}
	return false;
}

// Queue pairs 0 (every special one, and multicast: the chip keeps no group table), 2 and
// 4 of port p on contexts p - 1, p + 1, p + 3.
int qib7322_model::context_for(unsigned port, uint32_t dqpn) const {
	// The low bit is dropped, so pair 3 on port 2 becomes 2 + 2 - 1 = context 3. Pairs from 6 up
	// give -1, which receive() drops.
	uint32_t q = dqpn <= 1 || dqpn == MULTICAST_QPN ? 0 : dqpn & ~1u;
	return q > 4 ? -1 : int(q + port - 1);
}

bool qib7322_model::context_enabled(unsigned port, unsigned ctx) {
	// The common enable sits 20 bits higher than the port's: context 3 on port 2 needs bit 3 in
	// P_RCV_CTRL and bit 23 in RCV_CTRL.
	return ctx % 2 == port - 1 && (regs[port_reg(port, P_RCV_CTRL)] & (uint64_t(1) << ctx)) &&
	       (regs[RCV_CTRL] & (uint64_t(1) << ((ctx + 20) % 64)));
}

bool qib7322_model::link_enabled(unsigned port) { return regs[port_reg(port, P_IB_CONTROL)] & LINK_EN; }

uint32_t qib7322_model::egr_reg(unsigned ctx) {
	uint32_t base = uint32_t(regs[RCV_EGR_BASE]);
	return ctx == 0 ? base : ctx == 1 ? base + 0x2000 : base + 0x4000 + (ctx - 2) * 0x8000;
}

bool qib7322_model::chip_read(uint64_t off, uint64_t* value) {
	for (unsigned p = 1; p <= 2; p++) {
		if (off == port_reg(p, P_IB_STATUS)) {
			*value = uint64_t(link_state[p - 1]) << 5 | (wide ? 1u << 9 : 0) | (fast ? 1u << 8 : 0);
			return true;
		}
	}
	if (off == IBSD_ACCESS) {
		*value = ibsd_result;
		return true;
	}
	return false;
}

bool qib7322_model::chip_write(uint64_t off, uint64_t old, uint64_t value) {
	if (off == CONTROL && (value & 1)) {
		resets++;
		// This also wipes the value the base has just stored, so the reset bit reads back as 0.
		reset();
		fn.set32(0x10, 0);
		fn.set16(0x04, 0);
		return true;
	}
	for (unsigned p = 1; p <= 2; p++) {
		if (off == port_reg(p, P_ERR_CLEAR)) {
			regs[port_reg(p, P_ERR_STATUS)] &= ~value;
			return true;
		}
		if (off == port_reg(p, P_IB_CONTROL)) {
			// A change of the enable bit takes precedence, so link command bits changed by the
			// same write are not acted on.
			if ((old ^ value) & LINK_EN)
				set_link(p, (value & LINK_EN) ? up_state : 0);
			else if (obey_link_cmd && ((old ^ value) & (uint64_t(3) << 19)))
				set_link(p, unsigned(value >> 19) & 3);
			return true;
		}
	}
	if (off == IBSD_ACCESS) {
		uint64_t claim = regs[IBSD_CLAIM];
		DEVICE_EXPECT(claim & 1, "iba7322: SerDes access %#llx without a claim", (unsigned long long)value);
		// A claim of 0x0b selects group 5, and with address 0x12 in the access the key is 0x50012.
		uint32_t key = uint32_t((claim >> 1) & 0x1f) << 16 | uint32_t((value >> 16) & 0x7ff);
		bool write = value & (1u << 27);
		DEVICE_EXPECT((value >> 32) <= (write ? 0xffffu : 0u) && !(value & 0x7000ffff),
			      "iba7322: SerDes access %#llx with stray bits", (unsigned long long)value);
		if (write)
			serdes[key] = uint16_t(value >> 32);
		// A write reports its value back as a read does, and a register never written reads as 0.
		ibsd_result = uint64_t(1) << 31 | uint64_t(serdes[key]) << 32;
		return true;
	}
	return false;
}

} // namespace tarn::test
