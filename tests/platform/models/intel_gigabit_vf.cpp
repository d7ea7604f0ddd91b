// The Intel 82576/I350 virtual-function model (see intel_gigabit_vf.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit_vf.h"

namespace tarn::test {

uint32_t intel_gigabit_vf_model::read_reg(uint32_t off) {
	uint32_t v;
	return pf.read(off, &v) ? v : reg(off);
}

void intel_gigabit_vf_model::write_reg(uint32_t off, uint32_t v) {
	if (pf.write(off, v))
		return;
	if (off != CTRL)
		reg(off) = v;
}

void intel_gigabit_vf_model::process_tx() {
	if (!tx_held && (reg(TCTL) & (1u << 1)))
		tx.transmit(sent);
}

bool intel_gigabit_vf_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	// Advanced one-buffer descriptors; frames beyond the PF's length limit never reach a buffer.
	DEVICE_EXPECT(!rx.enabled() || ((reg(SRRCTL) >> 25) & 7) == 1, "igbvf: receive descriptor type %u",
		      (reg(SRRCTL) >> 25) & 7);
	if (pf.max_frame && frame.size() > pf.max_frame)
		return false;
	return rx.receive(frame, buffer_size(), forced_len, errors);
}

bool intel_gigabit_vf_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	return fault != RX_PARTIAL && rx.receive_hostile(fault, frame, buffer_size(), 1u << 24);
}

} // namespace tarn::test
