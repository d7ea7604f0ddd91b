#pragma once
// A small register-level model of an Intel gigabit controller for host tests:
// registers in a memory BAR, the EEPROM read register in either address layout, the
// read-to-clear cause register, and the legacy descriptor rings walked from checked
// host memory (intel_rings.h).
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/intel_rings.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct intel_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe000000;
	static constexpr uint32_t BAR_SIZE = 0x20000;
	enum eeprom_layout { SMALL, LARGE, NONE };

	// Registers, and the bits of them the model acts on.
	static constexpr uint32_t CTRL = 0x0000, STATUS = 0x0008, EERD = 0x0014, ICR = 0x00c0, IMS = 0x00d0,
				  IMC = 0x00d8, RCTL = 0x0100, TCTL = 0x0400, RD = 0x2800, TD = 0x3800, RAL0 = 0x5400,
				  RAH0 = 0x5404;
	// Device control: speed detection and set link up (for the tests), device and PHY
	// resets (they clear themselves).
	static constexpr uint32_t CTRL_ASDE = 1u << 5, CTRL_SLU = 1u << 6, CTRL_RST = 1u << 26, CTRL_PHY_RST = 1u << 31;
	static constexpr uint32_t STATUS_LU = 1u << 1;
	// Causes: a transmit descriptor written back, link status change, receive
	// overrun, receive timer (a frame written).
	static constexpr uint32_t ICR_TXDW = 1u << 0, ICR_LSC = 1u << 2, ICR_RXO = 1u << 6, ICR_RXT0 = 1u << 7;
	// The PCI Express parts read this bit set beside any cause ("interrupt asserted").
	static constexpr uint32_t ICR_INT_ASSERTED = 1u << 31;
	// Receiver enable, buffer size (2048 bytes shifted down by the field), its
	// extension (sixteen times); transmitter enable, pad short packets.
	static constexpr uint32_t RCTL_EN = 1u << 1, RCTL_BSIZE_SHIFT = 16, RCTL_BSEX = 1u << 25;
	static constexpr uint32_t TCTL_EN = 1u << 1, TCTL_PSP = 1u << 3;

	pci_function_model fn;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4);
	intel_ring_model tx{regs, TD, intel_desc_format::legacy};
	intel_ring_model rx{regs, RD, intel_desc_format::legacy};
	uint16_t eeprom[64] = {};
	eeprom_layout layout = SMALL;
	bool link = true;
	bool tx_held = false;
	bool pci_express = false; // reads ICR_INT_ASSERTED with every cause
	uint32_t mask = 0;        // causes let through to the interrupt line
	std::vector<uint32_t> ctrl_writes;

	explicit intel_model(uint32_t busdevfn, uint16_t device = 0x100e);
	~intel_model() override;
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	void set_mac(uint32_t ral, uint32_t rah) { reg(RAL0) = ral, reg(RAH0) = rah; }
	void process_tx();
	size_t rx_buffer_size();
	// Writes a frame into the next posted receive buffers; false when none is posted or
	// the receiver is off. `forced_len` and `errors` replace what a sound controller
	// writes.
	bool inject_rx(const bytes& frame, long forced_len = -1, uint8_t errors = 0);

	// nic_chip: the station address lives in the receive-address registers.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, value);
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override;
	uint32_t causes_standing() const override { return regs[ICR / 4]; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	void eerd(uint32_t v);
};

} // namespace tarn::test
