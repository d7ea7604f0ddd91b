// The Intel gigabit controller model (see intel_gigabit.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit.h"

namespace tarn::test {

namespace {
constexpr uint32_t RCTL_EN = 1u << 1, TCTL_EN = 1u << 1;
}

intel_model::intel_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, uint32_t(BAR), BAR_SIZE);
	set_mac(0x12005452, 0x5634);
	fn.attach();
	attach();
}

intel_model::~intel_model() {
	detach();
	fn.detach();
}

intel_descriptor* intel_model::desc(uint32_t group, uint32_t index) {
	uint64_t base = reg(group + INTEL_xDBAL) | uint64_t(reg(group + INTEL_xDBAH)) << 32;
	return dma_ptr<intel_descriptor>(base + 16ull * index);
}

uint64_t intel_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte read", width);
	switch (off) {
	case INTEL_STATUS:
		return link ? INTEL_STATUS_LU : 0;
	case INTEL_ICR: {
		uint32_t icr = reg(INTEL_ICR);
		reg(INTEL_ICR) = 0;
		return icr;
	}
	default:
		return reg(uint32_t(off));
	}
}

void intel_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte write", width);
	auto v = uint32_t(value);
	switch (off) {
	case INTEL_CTRL:
		ctrl_writes.push_back(v);
		reg(INTEL_CTRL) = v & ~(INTEL_CTRL_RST | INTEL_CTRL_PHY_RST); // self-clearing
		return;
	case INTEL_EERD:
		eerd(v);
		return;
	case INTEL_TD + INTEL_xDT:
		reg(uint32_t(off)) = v;
		process_tx();
		return;
	default:
		reg(uint32_t(off)) = v;
	}
}

void intel_model::eerd(uint32_t v) {
	if (layout == NONE || !(v & INTEL_EERD_START)) {
		reg(INTEL_EERD) = 0;
		return;
	}
	unsigned shift = layout == SMALL ? 8 : 2;
	uint32_t done = layout == SMALL ? INTEL_EERD_DONE_SMALL : INTEL_EERD_DONE_LARGE;
	unsigned addr = (v >> shift) & 0x3f;
	reg(INTEL_EERD) = uint32_t(eeprom[addr]) << 16 | done;
}

void intel_model::process_tx() {
	uint32_t& head = reg(INTEL_TD + INTEL_xDH);
	for (unsigned n = 0; n < INTEL_NUM_DESC && !tx_held && (reg(INTEL_TCTL) & TCTL_EN) &&
			     head != reg(INTEL_TD + INTEL_xDT) && ring_size(INTEL_TD);
	     n++) {
		intel_descriptor* d = desc(INTEL_TD, head);
		DEVICE_EXPECT(d->b11 == 0x0b, "intel: transmit command %#x", d->b11);
		auto* p = static_cast<uint8_t*>(dma_at(d->address, d->length));
		sent.emplace_back(p, p + d->length);
		d->status |= INTEL_DESC_STATUS_DD;
		head = (head + 1) % ring_size(INTEL_TD);
		reg(INTEL_ICR) |= INTEL_IRQ_TXDW;
	}
}

bool intel_model::inject_rx(const bytes& frame, long forced_len, uint8_t status, uint8_t errors) {
	uint32_t& head = reg(INTEL_RD + INTEL_xDH);
	if (!(reg(INTEL_RCTL) & RCTL_EN) || !ring_size(INTEL_RD) || head == reg(INTEL_RD + INTEL_xDT))
		return false;
	intel_descriptor* d = desc(INTEL_RD, head);
	memcpy(dma_at(d->address, frame.size()), frame.data(), frame.size());
	d->length = uint16_t(forced_len >= 0 ? forced_len : long(frame.size()));
	d->status = status;
	d->b13 = errors;
	head = (head + 1) % ring_size(INTEL_RD);
	reg(INTEL_ICR) |= INTEL_IRQ_RXT0;
	return true;
}

void intel_model::set_mac(const uint8_t* mac) {
	set_mac(mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24, mac[4] | mac[5] << 8);
}

void intel_model::set_link(bool up) {
	link = up;
	reg(INTEL_ICR) |= INTEL_IRQ_LSC;
}

bool intel_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	switch (fault) {
	case RX_LONGER_THAN_BUFFER:
		return inject_rx(frame, 4000);
	case RX_ERROR_STATUS:
		return inject_rx(frame, -1, INTEL_DESC_STATUS_DD | INTEL_DESC_STATUS_EOP, INTEL_DESC_ERR_CE);
	case RX_PARTIAL: {
		bytes head(frame.begin(), frame.begin() + frame.size() / 2),
			tail(frame.begin() + frame.size() / 2, frame.end());
		return inject_rx(head, -1, INTEL_DESC_STATUS_DD) && inject_rx(tail);
	}
	default:
		return false;
	}
}

void intel_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

unsigned intel_model::resets() const {
	unsigned n = 0;
	for (uint32_t v : ctrl_writes)
		n += (v & INTEL_CTRL_RST) != 0;
	return n;
}

} // namespace tarn::test
