#pragma once
// A register-level model of the BCM4401 for host tests: an Ethernet core and a PCI core
// on one backplane, the memory BAR showing whichever core configuration dword 0x80
// names, the core's reset and clock states, an internal PHY behind MDIO, the address
// match table, and two descriptor rings reached through the 1 GiB window at bus address
// 0x40000000 (anything else is a device fault).
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct b44_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe800000;
	static constexpr uint32_t BAR_SIZE = 0x2000;
	static constexpr uint32_t ENET_CORE = 0x18000000, PCI_CORE = 0x18002000;
	static constexpr uint32_t DMA_OFFSET = 0x40000000, DMA_WINDOW = 0x40000000;
	static constexpr uint8_t MAC[6] = {0x00, 0x10, 0x18, 0x44, 0x01, 0x2c};
	static constexpr uint8_t PHY_ADDR = 1;
	static constexpr uint32_t ISTAT_RX = 1u << 16, ISTAT_TX = 1u << 24;

	pci_function_model fn;
	uint8_t eeprom[128] = {};
	// Ethernet core registers, by offset, as the core keeps them.
	uint32_t devctrl = 0, istat = 0, imask = 0, mac_ctrl = 0, rcv_lazy = 0;
	uint32_t tx_ctrl = 0, tx_addr = 0, tx_ptr = 0, rx_ctrl = 0, rx_addr = 0, rx_ptr = 0;
	unsigned tx_slot = 0, rx_slot = 0; // the descriptors the DMA engines look at next
	uint32_t rx_config = 0, max_len[2] = {}, mdio_ctrl = 0, emac_istat = 0, enet_ctrl = 0;
	uint32_t cam_lo = 0, cam_hi = 0, cam_ctrl = 0, wmark = 0, mib_ctrl = 0;
	uint32_t cam[64][2] = {};
	uint16_t phy[32] = {};
	// Backplane state of the Ethernet core; the PCI core's routing.
	uint32_t tmslow = 1, tmshigh = 0, imstate = 0;
	uint32_t pci_intvec = 0, pci_flags = 0;
	bool tx_held = false;
	unsigned reset_count = 0;

	explicit b44_model(uint32_t busdevfn, uint16_t device = 0x4401);
	~b44_model() override;
	bool core_up() const { return (tmslow & 0x10003) == 0x10000; }
	// A frame into the next receive slot the driver gave, with `len_field` and `flags`
	// replacing the header's length and flags when not negative.
	bool inject_rx(const bytes& frame, long len_field = -1, uint16_t flags = 0);
	void transmit();

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The Ethernet core's interrupt status: receive and transmit latch; ones written clear.
	// (The MAC's MDIO-done bit is the completion flag the driver waits on, no cause.)
	uint32_t causes_standing() const override { return istat; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	void core_reset();
	void* dma(uint32_t bus, size_t len);
	uint64_t read_pci_core(uint64_t off);
	void write_pci_core(uint64_t off, uint32_t v);
};

} // namespace tarn::test
