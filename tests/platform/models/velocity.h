#pragma once
// A VIA Velocity VT6122 as its driver sees it: registers in a memory BAR with set and
// clear pairs for the command registers, a reset and an EEPROM reload that clear
// themselves, an MII engine that polls the PHY on its own unless told to stop (an
// access while it polls is a fault), a receive ring the controller uses only as far as
// the driver has announced descriptors in register 0x5E, and a transmit ring of 64-byte
// descriptors. Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct velocity_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfebe0000;
	pci_function_model fn;
	uint8_t regs[256] = {};
	uint16_t phy[32] = {};
	bool link = true;
	bool tx_held = false, tx_fails = false;
	bool mii_stuck = false; // MII commands never finish
	unsigned chip_resets = 0;
	unsigned rx_index = 0, tx_index = 0, rx_avail = 0;
	unsigned mii_accesses = 0, polling_accesses = 0;
	std::vector<uint8_t> miicr_writes;

	explicit velocity_model(uint32_t busdevfn);
	~velocity_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	bool polling() const { return regs[0x70] & 0x80; }
	void run_tx();
	bool receive(const bytes& frame, bool good, int len);

	// nic_chip: the address in the station registers (loaded from the EEPROM).
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, true, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, true, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// ISR (0x24, 16 bits): causes latch; ones written clear.
	uint32_t causes_standing() const override { return uint32_t(regs[0x24] | regs[0x25] << 8); }

private:
	uint32_t reg32(unsigned off) const;
	uint16_t reg16(unsigned off) const { return uint16_t(regs[off] | regs[off + 1] << 8); }
	void reset();
	void mii_command(uint8_t v);
	unsigned phy_reset_reads = 0;
};

} // namespace tarn::test
