// The Intel 10 GbE virtual-function model (see intel_10g_vf.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g_vf.h"

namespace tarn::test {

// The link state is computed from the flag on each read, so nothing stored in the register can
// contradict set_link.
uint32_t intel_10g_vf_model::read_reg(uint32_t off) {
	if (off == VFLINKS)
		return link ? LINKS_UP : 0;
	return intel_vf_chip_model::read_reg(off);
}

void intel_10g_vf_model::process_tx() {
	if (!tx_held && tx.transmit(sent))
		raise(tx0_cause());
}

// Returns true only if the ring took the frame, and only then raises the receive cause.
bool intel_10g_vf_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	// Descriptor type 0 of the split control: legacy descriptors.
	DEVICE_EXPECT(!rx.enabled() || ((reg(SRRCTL) >> 25) & 7) == 0, "intelxvf: receive descriptor type %u",
		      (reg(SRRCTL) >> 25) & 7);
	if (!rx.receive(frame, buffer_size(), forced_len, errors))
		return false;
	raise(rx0_cause());
	return true;
}

void intel_10g_vf_model::set_mac(const uint8_t* mac) { memcpy(pf.mac, mac, 6); }

void intel_10g_vf_model::set_link(bool up) {
	// The flag changes before the message goes out, so a VFLINKS read prompted by the message
	// already sees the new state.
	link = up;
	pf.send({PF_LINK_MSG});
}

bool intel_10g_vf_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!rx.receive_hostile(fault, frame, buffer_size(), intel_ring_model::RX_ERR_CE))
		return false;
	raise(rx0_cause());
	return true;
}

} // namespace tarn::test
