// What the Intel controller models share (see intel_chip.h).
#include <algorithm>
#include <vector>
#include "tests/platform/models/intel_chip.h"

namespace tarn::test {

// Handles the registers the Intel models share: the cause, mask, reset and transmit tail registers
// are acted on here, and other accesses go to the chip's read_reg and write_reg. A virtual
// function's overrides offer each access to the mailbox model first and turn a change in its event
// count into the mailbox's cause bit. On a reset, registers and mask are zeroed before reset_done
// runs, which then tells the physical function's side.
intel_chip_model::intel_chip_model(uint32_t busdevfn, uint16_t device, uint64_t bar, uint32_t bar_size, uint32_t cause,
				   uint32_t mask_set, uint32_t mask_clear, uint32_t tx_tail)
    : nic_chip(busdevfn), register_model(MMIO, bar, bar_size), fn(busdevfn), regs(bar_size / 4), cause_reg(cause),
      mask_set_reg(mask_set), mask_clear_reg(mask_clear), tx_tail_reg(tx_tail) {
	fn.set_ids(0x8086, device, 0x020000);
	fn.set_bar(0, uint32_t(bar), bar_size);
	fn.attach();
	attach();
}

intel_chip_model::~intel_chip_model() {
	detach();
	fn.detach();
}

uint64_t intel_chip_model::read(uint64_t off, unsigned width) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte read of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	if (o == cause_reg) {
		// Going through read_reg rather than reg lets a virtual function add a waiting mailbox
		// cause first, so it is returned before the clear.
		uint32_t causes = read_reg(o);
		reg(cause_reg) = 0;
		return causes;
	}
	if (o == mask_set_reg)
		return mask;
	return read_reg(o);
}

void intel_chip_model::write(uint64_t off, unsigned width, uint64_t value) {
	DEVICE_EXPECT(width == 4, "intel: %u-byte write of %#x", width, unsigned(off));
	auto o = uint32_t(off);
	auto v = uint32_t(value);
	if (o == mask_set_reg)
		mask |= v;
	else if (o == mask_clear_reg)
		mask &= ~v;
	else if (o == cause_reg)
		reg(cause_reg) &= ~v; // write one to clear
	else if (o == RESET_REG && (v & RESET_BIT)) {
		// The other bits of the register clear with it.
		reset_count++;
		std::fill(regs.begin(), regs.end(), 0);
		mask = 0;
		reset_done();
	} else if (o == tx_tail_reg) {
		reg(o) = v;
		process_tx();
	} else
		write_reg(o, v);
}

void intel_vf_chip_model::note_pf() {
	// Several events between two accesses give one cause. An entry of 0x81 raises bit 1; with bit
	// 7 clear nothing is raised, yet the count is still taken over.
	if (pf.events != pf_events)
		raise(allocated(reg(ivar_misc_reg) & 0xff));
	pf_events = pf.events;
}

uint32_t intel_vf_chip_model::read_reg(uint32_t off) {
	note_pf();
	uint32_t v;
	if (!pf.read(off, &v))
		return reg(off);
	note_pf();
	return v;
}

void intel_vf_chip_model::write_reg(uint32_t off, uint32_t v) {
	note_pf();
	if (pf.write(off, v))
		note_pf();
	else if (off != RESET_REG)
		reg(off) = v;
}

void intel_vf_chip_model::reset_done() {
	pf.vf_reset();
	pf_events = pf.events;
}

} // namespace tarn::test
