#pragma once
// What the Intel controller models share: a PCI function with one memory BAR of
// 32-bit registers, a function reset through bit 26 of register 0, a cause register
// that clears when read (or where ones are written), an interrupt mask set and
// cleared through two registers, the link, and a transmit engine that runs at each
// tail write and that a test can hold.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/intel_pf_mailbox.h"
#include "tests/platform/models/intel_rings.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct intel_chip_model : nic_chip, register_model {
	pci_function_model fn;
	std::vector<uint32_t> regs;
	static constexpr uint32_t RESET_REG = 0x0000, RESET_BIT = 1u << 26;
	const uint32_t cause_reg, mask_set_reg, mask_clear_reg, tx_tail_reg;
	uint32_t mask = 0;
	bool link = true;
	bool tx_held = false;
	unsigned reset_count = 0;

	intel_chip_model(uint32_t busdevfn, uint16_t device, uint64_t bar, uint32_t bar_size, uint32_t cause,
			 uint32_t mask_set, uint32_t mask_clear, uint32_t tx_tail);
	~intel_chip_model() override;
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	void raise(uint32_t causes) { reg(cause_reg) |= causes; }
	// The cause bit an interrupt allocation entry (8 bits: vector, valid in bit 7)
	// gives its queue: none until the driver made it valid.
	static uint32_t allocated(uint32_t entry) { return entry & 0x80 ? 1u << (entry & 0x1f) : 0; }
	// What the cause register holds, until read or written back with ones.
	uint32_t causes_standing() const override { return regs[cause_reg / 4]; }
	// After a function reset has set every register to zero and masked every cause.
	virtual void reset_done() {}

	// The transmit engine: sends what the driver handed over, unless held.
	virtual void process_tx() = 0;
	void hold_tx(bool hold) override {
		tx_held = hold;
		process_tx();
	}
	unsigned resets() const override { return reset_count; }

	// The registers all of them have; the chip's own read and write go on from here.
	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	virtual uint32_t read_reg(uint32_t off) { return reg(off); }
	virtual void write_reg(uint32_t off, uint32_t value) { reg(off) = value; }
};

// What the virtual functions add: behind the mailbox the physical function's driver
// (intel_pf_mailbox), and causes that reach the cause register only in the bit of the
// vector their allocation registers make valid: queue 0's receive and transmit in
// bytes 0 and 1 of the queue register, the mailbox in byte 0 of the miscellaneous one.
// A function has no interrupt line, only those vectors: a cause no valid entry routes is
// held nowhere, so a driver that routes none (the 82576/I350 one) has none to
// acknowledge, and one that routes a cause must read it back.
struct intel_vf_chip_model : intel_chip_model {
	intel_pf_mailbox pf;
	const uint32_t ivar_reg, ivar_misc_reg;

	intel_vf_chip_model(uint32_t busdevfn, uint16_t device, uint64_t bar, uint32_t bar_size, uint32_t cause,
			    uint32_t mask_set, uint32_t mask_clear, uint32_t tx_tail, uint32_t mbx_ctrl,
			    uint32_t mbx_mem, uint32_t ivar, uint32_t ivar_misc)
	    : intel_chip_model(busdevfn, device, bar, bar_size, cause, mask_set, mask_clear, tx_tail),
	      pf(mbx_ctrl, mbx_mem), ivar_reg(ivar), ivar_misc_reg(ivar_misc) {}
	uint32_t rx0_cause() { return allocated(reg(ivar_reg) & 0xff); }
	uint32_t tx0_cause() { return allocated((reg(ivar_reg) >> 8) & 0xff); }

	// The mailbox's registers go to the PF; the control register's reset clears itself.
	uint32_t read_reg(uint32_t off) override;
	void write_reg(uint32_t off, uint32_t value) override;
	// A function reset stops every queue; the PF is told.
	void reset_done() override;

private:
	unsigned pf_events = 0;
	// Whatever the PF raised since the last access shows as the mailbox cause.
	void note_pf();
};

} // namespace tarn::test
