#pragma once
// A register-level model of an Intel 82576/I350 virtual function for host tests: the
// VF's registers, one advanced descriptor ring each way, and behind the mailbox the
// physical function's driver (intel_pf_mailbox), which assigns the address and
// applies the receive length limit it is told. Queue and mailbox causes reach the
// read-to-clear cause register only in the bit of the vector their allocation
// register (IVAR, IVAR_MISC) makes valid.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/intel_chip.h"

namespace tarn::test {

struct intel_gigabit_vf_model : intel_vf_chip_model {
	static constexpr uint64_t BAR = 0xfe400000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint32_t CTRL = 0x0000, TCTL = 0x0400, MBMEM = 0x0800, MBCTRL = 0x0c40, EIMS = 0x1524,
				  EIMC = 0x1528, EIAC = 0x152c, EIAM = 0x1530, EICR = 0x1580, IVAR = 0x1700,
				  IVAR_MISC = 0x1740, RD = 0x2800, SRRCTL = 0x280c, TD = 0x3800;
	static constexpr uint32_t TCTL_EN = 1u << 1;

	intel_ring_model tx{regs, TD, intel_desc_format::advanced};
	intel_ring_model rx{regs, RD, intel_desc_format::advanced};

	intel_gigabit_vf_model(uint32_t busdevfn, uint16_t device = 0x10ca)
	    : intel_vf_chip_model(busdevfn, device, BAR, BAR_SIZE, EICR, EIMS, EIMC, TD + intel_ring_model::TAIL,
				  MBCTRL, MBMEM, IVAR, IVAR_MISC) {}
	void process_tx() override;
	size_t buffer_size() { return (reg(SRRCTL) & 0x7f) * 1024u; }
	bool inject_rx(const bytes& frame, long forced_len = -1, uint32_t errors = 0);

	void set_mac(const uint8_t* mac) override { memcpy(pf.mac, mac, 6); }
	void set_link(bool up) override { link = up; }
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// The length written is the test's, whatever the PF's limit lets through.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, value);
	}
};

} // namespace tarn::test
