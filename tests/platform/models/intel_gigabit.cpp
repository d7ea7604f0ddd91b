// The Intel gigabit controller model (see intel_gigabit.h).
#include <string.h>
#include <vector>
#include "tests/platform/models/intel_gigabit.h"

namespace tarn::test {

namespace {
// The EEPROM read register: start in bit 0, the word in bits 16-31; the address and
// the done bit sit where the layout puts them.
constexpr uint32_t EERD_START = 1u << 0, EERD_DATA_SHIFT = 16;
constexpr uint32_t EERD_SMALL_ADDR_SHIFT = 8, EERD_SMALL_DONE = 1u << 4;
constexpr uint32_t EERD_LARGE_ADDR_SHIFT = 2, EERD_LARGE_DONE = 1u << 1;
constexpr size_t RX_BUFFER_BASE = 2048;
} // namespace

intel_model::intel_model(uint32_t busdevfn, uint16_t device)
    : nic_chip(busdevfn), register_model(MMIO, BAR, BAR_SIZE), fn(busdevfn) {
	// The identity, BAR and station address are in place before attach.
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

uint64_t intel_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte read", width);
	switch (off) {
	case STATUS:
		return link ? STATUS_LU : 0;
	case ICR: {
		// Reading takes the causes, so a second read gives 0 until something new is raised. The
		// asserted bit is added only to the returned value, and only beside a real cause; it is
		// never stored.
		uint32_t icr = reg(ICR);
		reg(ICR) = 0;
		return pci_express && icr ? icr | ICR_INT_ASSERTED : icr;
	}
	case IMS:
		return mask;
	default:
		return reg(uint32_t(off));
	}
}

void intel_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte write", width);
	auto v = uint32_t(value);
	switch (off) {
	case CTRL:
		// The raw value is kept because the register loses its reset bits on the next line, and
		// resets() counts from this record.
		ctrl_writes.push_back(v);
		reg(CTRL) = v & ~(CTRL_RST | CTRL_PHY_RST); // self-clearing
		if (v & CTRL_RST) {
			// The device reset stops both rings and forgets causes and masks; the
			// station address stays as the EEPROM load left it.
			reg(ICR) = reg(RCTL) = reg(TCTL) = 0;
			mask = 0;
			tx.clear();
			rx.clear();
		}
		return;
	case EERD:
		eerd(v);
		return;
	case ICR:
		reg(ICR) &= ~v; // ones clear too
		return;
	case IMS:
		mask |= v;
		return;
	case IMC:
		mask &= ~v;
		return;
	case TD + intel_ring_model::TAIL:
		// The tail must be stored before the engine runs, since the ring is built on these
		// registers.
		reg(uint32_t(off)) = v;
		process_tx();
		return;
	default:
		reg(uint32_t(off)) = v;
	}
}

void intel_model::eerd(uint32_t v) {
	// Without an EEPROM, or without the start bit, the register reads 0, so a driver polling for
	// done never sees it.
	if (layout == NONE || !(v & EERD_START)) {
		reg(EERD) = 0;
		return;
	}
	unsigned shift = layout == SMALL ? EERD_SMALL_ADDR_SHIFT : EERD_LARGE_ADDR_SHIFT;
	uint32_t done = layout == SMALL ? EERD_SMALL_DONE : EERD_LARGE_DONE;
	// Word 3 is requested with 0x301 in the small layout and 0xd in the large one. Six address
	// bits keep the index within the 64 words.
	unsigned addr = (v >> shift) & 0x3f;
	reg(EERD) = uint32_t(eeprom[addr]) << EERD_DATA_SHIFT | done;
}

void intel_model::process_tx() {
	// Frames left waiting by a hold get their chance when hold_tx(false) calls this again. The
	// cause is raised only when transmit reports work done.
	if (!tx_held && (reg(TCTL) & TCTL_EN) && tx.transmit(sent, reg(TCTL) & TCTL_PSP))
		reg(ICR) |= ICR_TXDW;
}

size_t intel_model::rx_buffer_size() {
	// A size field of 1 gives 1024 bytes, or 16384 with the extension bit.
	size_t size = RX_BUFFER_BASE >> ((reg(RCTL) >> RCTL_BSIZE_SHIFT) & 3);
	return reg(RCTL) & RCTL_BSEX ? size * 16 : size;
}

bool intel_model::inject_rx(const bytes& frame, long forced_len, uint8_t errors) {
	// A disabled receiver stops the test before the ring is touched, and a refused frame raises no
	// cause.
	if (!(reg(RCTL) & RCTL_EN) || !rx.receive(frame, rx_buffer_size(), forced_len, errors))
		return false;
	reg(ICR) |= ICR_RXT0;
	return true;
}

void intel_model::set_mac(const uint8_t* mac) {
	// The first byte goes lowest: 52:54:00:12:34:56 becomes 0x12005452 and 0x5634. The cast keeps
	// a fourth byte of 0x80 or more out of the sign bit of an int.
	set_mac(mac[0] | mac[1] << 8 | mac[2] << 16 | uint32_t(mac[3]) << 24, mac[4] | mac[5] << 8);
}

void intel_model::set_link(bool up) {
	link = up;
	// The cause is raised even when the link state stays the same.
	reg(ICR) |= ICR_LSC;
}

bool intel_model::receive_hostile(nic_rx_fault fault, const bytes& frame) {
	if (!(reg(RCTL) & RCTL_EN) || !rx.receive_hostile(fault, frame, rx_buffer_size(), intel_ring_model::RX_ERR_CE))
		return false;
	reg(ICR) |= ICR_RXT0;
	return true;
}

void intel_model::hold_tx(bool hold) {
	tx_held = hold;
	process_tx();
}

unsigned intel_model::resets() const {
	unsigned n = 0;
	for (uint32_t v : ctrl_writes)
		n += (v & CTRL_RST) != 0;
	return n;
}

} // namespace tarn::test
