// The Intel 10 GbE controller model (see intel_10g.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g.h"

namespace tarn::test {

intel_10g_model::intel_10g_model(uint32_t busdevfn, uint16_t device, uint32_t pair)
	: nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn), mac_pair(pair) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	load_mac();
	fn.attach();
	attach();
}

intel_10g_model::~intel_10g_model() {
	detach();
	fn.detach();
}

// The EEPROM load after power-up or reset: the station address, valid, in one pair.
void intel_10g_model::load_mac() {
	reg(mac_pair) = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
	reg(mac_pair + 4) = mac[4] | mac[5] << 8 | 1u << 31;
}

uint64_t intel_10g_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intelx: %u-byte read", width);
	switch (off) {
	case EICR: {
		uint32_t v = reg(EICR);
		reg(EICR) = 0;
		return v;
	}
	case EIMS:
		return mask;
	case LINKS:
		return link ? 1u << 30 : 0;
	default:
		return reg(uint32_t(off));
	}
}

void intel_10g_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intelx: %u-byte write", width);
	auto v = uint32_t(value);
	switch (off) {
	case CTRL:
		if (v & (1u << 26)) {
			// A device reset: every register back to zero, the address reloaded.
			reset_count++;
			std::fill(regs.begin(), regs.end(), 0);
			mask = 0;
			load_mac();
		}
		return; // reset bits clear themselves
	case EIMS:
		mask |= v;
		return;
	case EIMC:
		mask &= ~v;
		return;
	case EICR:
		reg(EICR) &= ~v; // write one to clear
		return;
	case TD + INTEL_xDT:
		reg(uint32_t(off)) = v;
		process_tx();
		return;
	default:
		reg(uint32_t(off)) = v;
	}
}

void intel_10g_model::process_tx() {
	if (tx_held || !(reg(DMATXCTL) & 1))
		return;
	if (tx.transmit(sent))
		reg(EICR) |= EICR_TX0;
}

bool intel_10g_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	if (!(reg(RXCTRL) & 1) || !rx.enabled())
		return false;
	if (!rx.receive(frame, buffer_size(), forced_len, errors)) {
		reg(EICR) |= EICR_RXO; // no buffer: the frame is dropped and counted
		return false;
	}
	reg(EICR) |= EICR_RX0;
	return true;
}

void intel_10g_model::set_mac(const uint8_t* station) {
	memcpy(mac, station, 6);
	reg(RAL_OLD) = reg(RAL_OLD + 4) = reg(RAL_82599) = reg(RAL_82599 + 4) = 0;
	load_mac();
}

void intel_10g_model::set_link(bool up) {
	link = up;
	reg(EICR) |= EICR_LSC;
}

bool intel_10g_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!(reg(RXCTRL) & 1))
		return false;
	bool ok = rx.receive_hostile(fault, frame, buffer_size(), INTEL_DESC_ERR_CE);
	if (ok)
		reg(EICR) |= EICR_RX0;
	return ok;
}

void intel_10g_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

} // namespace tarn::test
