#pragma once
// A small register-level model of an Intel gigabit controller for host tests:
// registers in a memory BAR, the EEPROM read register in either address layout, and
// the legacy descriptor rings processed from checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"
#include "drivers/net/intel/gigabit.h"

namespace tarn::test {

struct intel_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe000000;
	static constexpr uint32_t BAR_SIZE = 0x20000;
	enum eeprom_layout { SMALL, LARGE, NONE };

	pci_function_model fn;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4);
	uint16_t eeprom[64] = {};
	eeprom_layout layout = SMALL;
	bool link = true;
	bool tx_held = false;
	std::vector<uint32_t> ctrl_writes;

	explicit intel_model(uint32_t busdevfn, uint16_t device = 0x100e);
	~intel_model() override;
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	void set_mac(uint32_t ral, uint32_t rah) { reg(INTEL_RAL0) = ral, reg(INTEL_RAH0) = rah; }
	// The descriptor `index` of the ring at `group` (INTEL_TD, INTEL_RD).
	intel_descriptor* desc(uint32_t group, uint32_t index);
	uint32_t ring_size(uint32_t group) { return reg(group + INTEL_xDLEN) / 16; }
	void process_tx();
	// Writes a frame into the next posted receive buffer; false when none is posted or
	// the receiver is off. `forced_len`, `status` and `errors` replace what a sound
	// controller writes.
	bool inject_rx(const bytes& frame, long forced_len = -1, uint8_t status = 0x03, uint8_t errors = 0);

	// nic_chip: the station address lives in the receive-address registers.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	void eerd(uint32_t v);
};

} // namespace tarn::test
