#pragma once
// A register-level model of an Intel 10 GbE virtual function (82599 class) for host
// tests: the VF's small register set, eight queue register groups, the read-to-clear
// cause register with each cause in the bit of the vector its allocation register
// gives it (queue 0 in IVAR 0, the mailbox in the miscellaneous one), and behind the
// mailbox the physical function's driver (intel_pf_mailbox), which assigns the
// address and reports the link.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/intel_chip.h"

namespace tarn::test {

struct intel_10g_vf_model : intel_vf_chip_model {
	static constexpr uint64_t BAR = 0xfe300000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint32_t VFCTRL = 0x0000, VFLINKS = 0x0010, EICR = 0x0100, EIMS = 0x0108, EIMC = 0x010c,
				  IVAR = 0x0120, IVARM = 0x0140, RD = 0x1000, SRRCTL = 0x1014, TD = 0x2000;
	static constexpr uint32_t MBCTRL = 0x02fc, MBMEM = 0x0200, LINKS_UP = 1u << 30;
	// The PF's notice of a link change: a message of its own.
	static constexpr uint32_t PF_LINK_MSG = 0x100;

	intel_ring_model tx{regs, TD, intel_desc_format::advanced};
	intel_ring_model rx{regs, RD, intel_desc_format::legacy};

	intel_10g_vf_model(uint32_t busdevfn, uint16_t device = 0x10ed)
	    : intel_vf_chip_model(busdevfn, device, BAR, BAR_SIZE, EICR, EIMS, EIMC, TD + intel_ring_model::TAIL,
				  MBCTRL, MBMEM, IVAR, IVARM) {}
	void process_tx() override;
	size_t buffer_size() { return (reg(SRRCTL) & 0x1f ? reg(SRRCTL) & 0x1f : 2) * 1024u; }
	bool inject_rx(const bytes& frame, long forced_len = -1, uint32_t errors = 0);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, value);
	}

	uint32_t read_reg(uint32_t off) override;
};

} // namespace tarn::test
