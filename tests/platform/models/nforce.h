#pragma once
// A register-level model of the nForce/MCP Ethernet controller for host tests: one
// memory window, the PHY behind the MII control and data registers, the station address
// stored in the order the chip generation uses, and both 8-byte-descriptor rings in
// checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct nforce_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe9f0000;
	static constexpr uint32_t BAR_SIZE = 0x1000;
	static constexpr uint8_t MAC[6] = {0x00, 0x04, 0x4b, 0x5a, 0x69, 0x78};
	static constexpr uint32_t IRQ_STATUS = 0x000, TX_CTRL = 0x084, RX_CTRL = 0x094, MAC_A = 0x0a8, MAC_B = 0x0ac,
				  PHY_IFACE = 0x0c0, TX_RING = 0x100, RX_RING = 0x104, TX_POLL = 0x10c,
				  LINK_SPEED = 0x110, TXRX_CTRL = 0x144, MII_STATUS = 0x180, ADAPTER_CTRL = 0x188,
				  MII_CTRL = 0x190, MII_DATA = 0x194;
	static constexpr uint32_t OWN = 1u << 31;

	pci_function_model fn;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4);
	bool natural_mac;      // this generation stores the address in natural order
	unsigned phy_addr = 1; // where the PHY answers
	uint16_t phy[32] = {};
	uint16_t partner = 0x45e1; // the link partner's abilities
	bool link = true;
	bool tx_held = false;
	unsigned tx_idx = 0, rx_idx = 0;
	std::vector<uint32_t> tx_flags;     // the flags word of each frame sent
	std::vector<unsigned> phy_reads_at; // PHY addresses read, in order
	unsigned reset_count = 0;

	nforce_model(uint32_t busdevfn, uint16_t device, bool natural);
	~nforce_model() override;
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	uint32_t* desc(uint32_t ring, unsigned index);
	void transmit();
	bool inject_rx(const bytes& frame, long len = -1, uint32_t extra = 0);
	void mii(uint32_t v);
	void link_event();

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The interrupt status (ones written clear), with the MII status's latched link change
	// (bit 3, ones written clear) above it in bit 19.
	uint32_t causes_standing() const override { return regs[IRQ_STATUS / 4] | (regs[MII_STATUS / 4] & 0x8) << 16; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
