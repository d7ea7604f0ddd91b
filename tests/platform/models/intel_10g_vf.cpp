// The Intel 10 GbE virtual-function model (see intel_10g_vf.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g_vf.h"

namespace tarn::test {

intel_10g_vf_model::intel_10g_vf_model(uint32_t busdevfn, uint16_t device)
	: nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	fn.attach();
	attach();
}

intel_10g_vf_model::~intel_10g_vf_model() {
	detach();
	fn.detach();
}

// Whatever the PF raised since the last access shows as the mailbox cause.
void intel_10g_vf_model::note_pf() {
	if (pf.events != pf_events)
		reg(EICR) |= EICR_MBOX;
	pf_events = pf.events;
}

uint64_t intel_10g_vf_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intelxvf: %u-byte read", width);
	note_pf();
	uint32_t v;
	if (pf.read(uint32_t(off), &v)) {
		note_pf();
		return v;
	}
	switch (off) {
	case EICR:
		v = reg(EICR);
		reg(EICR) = 0;
		return v;
	case EIMS:
		return mask;
	case VFLINKS:
		return link ? 1u << 30 : 0;
	default:
		return reg(uint32_t(off));
	}
}

void intel_10g_vf_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intelxvf: %u-byte write", width);
	auto v = uint32_t(value);
	note_pf();
	if (pf.write(uint32_t(off), v)) {
		note_pf();
		return;
	}
	switch (off) {
	case VFCTRL:
		if (v & (1u << 26)) {
			// A function reset: every queue stops and forgets its ring; the PF is told.
			reset_count++;
			std::fill(regs.begin(), regs.end(), 0);
			mask = 0;
			pf.vf_reset();
			pf_events = pf.events;
		}
		return;
	case EIMS:
		mask |= v;
		return;
	case EIMC:
		mask &= ~v;
		return;
	case TD + INTEL_xDT:
		reg(uint32_t(off)) = v;
		process_tx();
		return;
	default:
		reg(uint32_t(off)) = v;
	}
}

void intel_10g_vf_model::process_tx() {
	if (!tx_held && tx.transmit(sent))
		reg(EICR) |= EICR_TX0;
}

bool intel_10g_vf_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	// Descriptor type 0 of the split control: legacy descriptors.
	DEVICE_EXPECT(!rx.enabled() || ((reg(SRRCTL) >> 25) & 7) == 0, "intelxvf: receive descriptor type %u",
		      (reg(SRRCTL) >> 25) & 7);
	if (!rx.receive(frame, buffer_size(), forced_len, errors))
		return false;
	reg(EICR) |= EICR_RX0;
	return true;
}

void intel_10g_vf_model::set_mac(const uint8_t* mac) { memcpy(pf.mac, mac, 6); }

void intel_10g_vf_model::set_link(bool up) {
	link = up;
	pf.send({PF_LINK_MSG});
}

bool intel_10g_vf_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	bool ok = rx.receive_hostile(fault, frame, buffer_size(), INTEL_DESC_ERR_CE);
	if (ok)
		reg(EICR) |= EICR_RX0;
	return ok;
}

void intel_10g_vf_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

} // namespace tarn::test
