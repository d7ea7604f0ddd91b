// The Intel 10 GbE virtual-function model (see intel_10g_vf.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g_vf.h"

namespace tarn::test {

// Whatever the PF raised since the last access shows as the mailbox cause.
void intel_10g_vf_model::note_pf() {
	if (pf.events != pf_events)
		raise(EICR_MBOX);
	pf_events = pf.events;
}

uint32_t intel_10g_vf_model::read_reg(uint32_t off) {
	note_pf();
	uint32_t v;
	if (pf.read(off, &v)) {
		note_pf();
		return v;
	}
	if (off == VFLINKS)
		return link ? 1u << 30 : 0;
	return reg(off);
}

void intel_10g_vf_model::write_reg(uint32_t off, uint32_t v) {
	note_pf();
	if (pf.write(off, v)) {
		note_pf();
		return;
	}
	if (off != VFCTRL)
		reg(off) = v;
}

// A function reset stops every queue; the PF is told.
void intel_10g_vf_model::reset_done() {
	pf.vf_reset();
	pf_events = pf.events;
}

void intel_10g_vf_model::process_tx() {
	if (!tx_held && tx.transmit(sent))
		raise(EICR_TX0);
}

bool intel_10g_vf_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	// Descriptor type 0 of the split control: legacy descriptors.
	DEVICE_EXPECT(!rx.enabled() || ((reg(SRRCTL) >> 25) & 7) == 0, "intelxvf: receive descriptor type %u",
		      (reg(SRRCTL) >> 25) & 7);
	if (!rx.receive(frame, buffer_size(), forced_len, errors))
		return false;
	raise(EICR_RX0);
	return true;
}

void intel_10g_vf_model::set_mac(const uint8_t* mac) { memcpy(pf.mac, mac, 6); }

void intel_10g_vf_model::set_link(bool up) {
	link = up;
	pf.send({PF_LINK_MSG});
}

bool intel_10g_vf_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!rx.receive_hostile(fault, frame, buffer_size(), INTEL_DESC_ERR_CE))
		return false;
	raise(EICR_RX0);
	return true;
}

} // namespace tarn::test
