// The Intel 82576/I350 virtual-function model (see intel_gigabit_vf.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit_vf.h"

namespace tarn::test {

void intel_gigabit_vf_model::process_tx() {
	if (!tx_held && (reg(TCTL) & TCTL_EN) && tx.transmit(sent))
		raise(tx0_cause());
}

bool intel_gigabit_vf_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	// Advanced one-buffer descriptors; frames beyond the PF's length limit never reach a buffer.
	DEVICE_EXPECT(!rx.enabled() || ((reg(SRRCTL) >> 25) & 7) == 1, "igbvf: receive descriptor type %u",
		      (reg(SRRCTL) >> 25) & 7);
	if (pf.max_frame && frame.size() > pf.max_frame && forced_len < 0)
		return false;
	if (!rx.receive(frame, buffer_size(), forced_len, errors))
		return false;
	raise(rx0_cause());
	return true;
}

bool intel_gigabit_vf_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (fault == RX_PARTIAL || !rx.receive_hostile(fault, frame, buffer_size(), intel_ring_model::ADV_RX_ERR_FRAME))
		return false;
	raise(rx0_cause());
	return true;
}

} // namespace tarn::test
