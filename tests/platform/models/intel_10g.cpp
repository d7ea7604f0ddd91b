// The Intel 10 GbE controller model (see intel_10g.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_10g.h"

namespace tarn::test {

intel_10g_model::intel_10g_model(uint32_t busdevfn, uint16_t device, uint32_t pair)
    : intel_chip_model(busdevfn, device, BAR, BAR_SIZE, EICR, EIMS, EIMC, TD + intel_ring_model::TAIL), mac_pair(pair) {
	load_mac();
}

// A device reset reloads the address.
void intel_10g_model::reset_done() { load_mac(); }

// The EEPROM load after power-up or reset: the station address, valid, in one pair.
void intel_10g_model::load_mac() {
	reg(mac_pair) = mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24;
	reg(mac_pair + 4) = mac[4] | mac[5] << 8 | 1u << 31;
}

uint32_t intel_10g_model::read_reg(uint32_t off) {
	if (off == LINKS)
		return link ? LINKS_UP : 0;
	return reg(off);
}

void intel_10g_model::write_reg(uint32_t off, uint32_t v) {
	if (off != CTRL) // the reset bits clear themselves
		reg(off) = v;
}

void intel_10g_model::process_tx() {
	if (!tx_held && (reg(DMATXCTL) & DMATXCTL_TE) && tx.transmit(sent))
		raise(tx0_cause());
}

bool intel_10g_model::inject_rx(const bytes& frame, long forced_len, uint32_t errors) {
	if (!(reg(RXCTRL) & RXCTRL_RXEN) || !rx.enabled())
		return false;
	if (!rx.receive(frame, buffer_size(), forced_len, errors)) {
		raise(EICR_RXO); // no buffer: the frame is dropped and counted
		return false;
	}
	raise(rx0_cause());
	return true;
}

void intel_10g_model::set_mac(const uint8_t* station) {
	memcpy(mac, station, 6);
	reg(RAL_OLD) = reg(RAL_OLD + 4) = reg(RAL_82599) = reg(RAL_82599 + 4) = 0;
	load_mac();
}

void intel_10g_model::set_link(bool up) {
	link = up;
	raise(EICR_LSC);
}

bool intel_10g_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!(reg(RXCTRL) & RXCTRL_RXEN) ||
	    !rx.receive_hostile(fault, frame, buffer_size(), intel_ring_model::RX_ERR_CE))
		return false;
	raise(rx0_cause());
	return true;
}

} // namespace tarn::test
