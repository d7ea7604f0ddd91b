#pragma once
// What the Intel controller models share: a PCI function with one memory BAR of
// 32-bit registers, a function reset through bit 26 of register 0, a cause register
// that clears when read, an interrupt mask set and cleared through two registers, the
// link, and a transmit engine that runs at each tail write and that a test can hold.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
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

} // namespace tarn::test
