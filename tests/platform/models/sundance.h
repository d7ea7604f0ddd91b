#pragma once
// A Sundance ST201 / IP100A Fast Ethernet controller for host tests: its registers as
// I/O ports, the EEPROM behind its read command, MII PHYs on the management lines of
// register 0x5e, the self-clearing reset, and the descriptor lists it walks by their
// next pointers in checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <memory>
#include <vector>
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct sundance_model : nic_chip, register_model {
	static constexpr uint16_t IO_BASE = 0xd400;
	static constexpr uint32_t IO_SIZE = 0x80;
	static constexpr uint8_t MAC[6] = {0x00, 0x05, 0x5d, 0x31, 0x42, 0x53};
	static constexpr uint32_t RX_DONE = 1u << 15, TX_DONE = 1u << 16;
	static constexpr uint32_t ASIC_SPEED_FORCE = 1u << 7, ASIC_RESET_BUSY = 1u << 26;
	static constexpr uint16_t MAC1_TX_ENABLE = 0x100, MAC1_TX_DISABLE = 0x200, MAC1_RX_ENABLE = 0x800,
				  MAC1_RX_DISABLE = 0x1000;
	static constexpr uint16_t INT_RX = 0x0400, INT_TX = 0x0004, INT_REQUESTED = 0x0040;

	pci_function_model fn;
	uint16_t eeprom[256] = {};
	bool eeprom_stuck = false;
	std::vector<std::unique_ptr<mdio_phy>> phys;
	uint8_t space[IO_SIZE] = {}; // registers without behaviour of their own
	uint32_t asic = 0;
	unsigned reset_reads = 0; // reads of 0x30 before a reset completes
	unsigned reset_count = 0;
	unsigned ee_busy = 0;
	uint16_t isr = 0;
	bool tx_on = false, rx_on = false, held = false;
	uint32_t tx_list = 0, rx_cur = 0;
	std::vector<uint32_t> tx_lengths; // the fragment length word of each frame sent
	uint8_t mii_lines = 0;

	explicit sundance_model(uint16_t vendor = 0x13f0, uint16_t device = 0x0201, uint8_t revision = 0x14,
				uint32_t busdevfn = PCI_BUSDEVFN(0, 0, 9, 0));
	~sundance_model() override;
	// A PHY at `address`, with a link partner offering everything.
	mdio_phy& add_phy(unsigned address);
	uint16_t reg16(unsigned off) const { return uint16_t(space[off] | space[off + 1] << 8); }

	bool inject_rx(const bytes& frame, uint32_t status);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame, uint32_t(frame.size())); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// IntStatus: causes latch; ones written clear.
	uint32_t causes_standing() const override { return isr; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void write_byte(unsigned off, uint8_t v);
	void reset();
	void transmit();
	void mii_drive(uint8_t lines);
};

} // namespace tarn::test
