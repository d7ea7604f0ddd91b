#pragma once
// A SiS 190 as its driver sees it: registers in a memory BAR, an EEPROM behind a word
// register (or none), PHYs at any addresses of the management register, and eight-entry
// rings the controller walks by index, taking a descriptor whose bit 31 is set and
// clearing it when done. Beside it on the bus, a fake SiS ISA bridge: configuration
// byte 0x48 bit 1 hides its index and data ports 0x78/0x79, which give the address.
// Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct sis190_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfebf0000;

	struct phy_chip {
		unsigned address;
		uint16_t regs[32];
		unsigned reset_reads = 0;
	};
	// The ISA bridge's ports: index 9-14 the address, 0x12 the RGMII flag.
	struct bridge_ports : register_model {
		sis190_model* chip;
		uint8_t index = 0;
		uint8_t cmos[32] = {};
		explicit bridge_ports(sis190_model* c) : register_model(PORT, 0x78, 2), chip(c) {}
		uint64_t read(uint64_t off, unsigned width) override;
		void write(uint64_t off, unsigned width, uint64_t value) override;
	};

	pci_function_model fn;
	pci_function_model bridge;
	bridge_ports ports;
	bool eeprom_present = true;
	uint16_t eeprom[64] = {};
	std::vector<phy_chip> phys;
	bool tx_held = false, tx_fails = false;
	uint32_t regs[32] = {}; // by offset / 4
	unsigned tx_index = 0, rx_index = 0;
	unsigned chip_resets = 0;
	std::vector<uint32_t> rgmii_writes;

	explicit sis190_model(uint32_t busdevfn);
	~sis190_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// A PHY of the given identifiers at `address`, with or without link.
	phy_chip& add_phy(unsigned address, uint16_t id1, uint16_t id2, bool link);
	phy_chip* phy_at(unsigned address);
	void run_tx();
	// A frame (its CRC added) into the current receive descriptor; `len` and `frags`
	// replace what a sound controller writes when not negative.
	bool receive(const bytes& frame, int len, int frags);
	uint8_t reg8(unsigned off) const { return uint8_t(regs[off / 4] >> (8 * (off % 4))); }

	// nic_chip: the address in EEPROM words 3-5 (and the signature in word 0).
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, -1, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field == RX_LENGTH)
			return receive(frame, int(value), -1);
		return field == RX_PARTS && receive(frame, -1, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// The interrupt status (0x20): causes latch; ones written clear.
	uint32_t causes_standing() const override { return regs[0x20 / 4]; }

private:
	void mdio(uint32_t cmd);
	bool tx_on = false, rx_on = false;
};

} // namespace tarn::test
