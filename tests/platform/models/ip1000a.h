#pragma once
// The IC+ IP1000A as its driver sees it: registers in a memory BAR, a reset that keeps
// its busy bit for a few reads, the EEPROM behind a word-read register, a PHY on the
// PHY control register's management lines, and descriptor lists the controller follows
// by their links, taking a descriptor whose done bit is clear and setting it when it is
// finished. Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"
#include "tests/platform/models/mdio_phy.h"

namespace tarn::test {

struct ip1000a_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfebc0000;
	pci_function_model fn;
	mdio_phy phy;
	uint16_t eeprom[32];
	bool gigabit_phy = true; // ASIC control bit 6
	bool link = true;
	bool tx_held = false;
	bool reset_stuck = false;
	unsigned reset_reads = 0; // reads of ASIC control before a reset is done
	uint8_t regs[256] = {};
	uint64_t tx_at = 0, rx_at = 0; // the descriptors the controller takes next
	unsigned chip_resets = 0, tx_status_pops = 0;

	explicit ip1000a_model(uint32_t busdevfn, unsigned phy_address = 1);
	~ip1000a_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	void run_tx();
	// A frame into the next receive descriptor; `len` and `flags` replace what a sound
	// controller writes when not negative.
	bool receive(const bytes& frame, int len, int flags);
	uint16_t int_status() const { return uint16_t(regs[0x5e] | regs[0x5f] << 8); }
	void raise(uint16_t bits);

	// nic_chip: the address is EEPROM words 16-18.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, -1, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, int(value), -1);
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// IntStatus: causes latch; ones written clear.
	uint32_t causes_standing() const override { return int_status(); }

private:
	uint32_t reg32(unsigned off) const;
	void reset();
};

} // namespace tarn::test
