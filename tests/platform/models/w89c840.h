#pragma once
// A Winbond W89C840 Fast Ethernet controller for host tests: 32-bit registers as I/O
// ports, a 93C46 EEPROM and MII PHYs on the serial lines of register 0x24, and the
// descriptor rings it walks in checked host memory (the receive length counting the CRC),
// with the interrupt status at 0x14 latching each frame sent and received.
//
// Include host headers (<vector> among them) before this one.
#include <memory>
#include <vector>
#include "tests/platform/models/eeprom_93cx6.h"
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct w89c840_model : nic_chip, register_model {
	static constexpr uint16_t IO_BASE = 0xd800;
	static constexpr uint32_t IO_SIZE = 0x80;
	static constexpr uint8_t MAC[6] = {0x00, 0x80, 0x48, 0x11, 0x22, 0x33};
	static constexpr uint32_t OWN = 1u << 31, RX_FIRST = 1u << 8, RX_LAST = 1u << 9, RX_ERROR = 1u << 15;
	static constexpr uint32_t OP_RX_START = 1u << 1, OP_TX_START = 1u << 13, OP_FULL_DUPLEX = 1u << 9;
	static constexpr uint32_t END_OF_RING = 1u << 25;

	pci_function_model fn;
	eeprom_93cx6 eeprom{6};
	std::vector<std::unique_ptr<mdio_phy>> phys;
	uint32_t op = 0, serial = 0;
	uint32_t intr_status = 0; // bit 0 a frame sent, bit 6 one received; ones written clear
	uint32_t rx_base = 0, rx_cur = 0, tx_base = 0, tx_cur = 0;
	uint8_t station[6] = {};
	unsigned reset_count = 0;
	bool held = false;
	std::vector<uint32_t> tx_controls; // the control word of each frame sent
	std::vector<uint64_t> tx_descs;    // the descriptor each was sent from

	explicit w89c840_model(uint16_t vendor = 0x1050, uint16_t device = 0x0840,
			       uint32_t busdevfn = PCI_BUSDEVFN(0, 0, 10, 0));
	~w89c840_model() override;
	mdio_phy& add_phy(unsigned address);
	// A frame into the next descriptor the chip owns; `status` replaces the one it writes.
	bool inject_rx(const bytes& frame, long status = -1);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	uint32_t causes_standing() const override { return intr_status; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void transmit();
	uint64_t next(uint64_t at, uint64_t base);
};

} // namespace tarn::test
