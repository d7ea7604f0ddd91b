#pragma once
// A SiS 900 Fast Ethernet controller for host tests: its registers as 32-bit ports, a
// 93C46 EEPROM and MII PHYs on the MEAR lines (with the EEPROM request and grant of the
// boards that share it), the receive filter reached through RFCR and RFDR and reloaded
// from the chip's own address, and the 12-byte descriptors it walks in host memory:
// transmit ones it owns while bit 31 is set, receive ones it fills and hands back with
// bit 31 set.
//
// Include host headers (<vector> among them) before this one.
#include <memory>
#include <vector>
#include "tests/platform/models/eeprom_93cx6.h"
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct sis900_model : nic_chip, register_model {
	static constexpr uint16_t IO_BASE = 0xd800;
	static constexpr uint32_t IO_SIZE = 0x100;

	pci_function_model fn;
	eeprom_93cx6 eeprom{6};
	std::vector<std::unique_ptr<mdio_phy>> phys;
	uint8_t reload_mac[6] = {}; // what a reload puts in filter words 0-2
	bool grants_eeprom = true;  // answers an EEPROM request
	bool edb_master = false;    // configuration bit 13
	uint16_t filter[32] = {};
	uint32_t cr = 0, cfg = 0, isr = 0, ier = 0, imr = 0, txdp = 0, txcfg = 0, rxdp = 0, rxcfg = 0, rfcr = 0,
		 mear = 0;
	bool granted = false;
	unsigned reset_count = 0, reloads = 0;
	bool held = false, tx_running = false, rx_running = false;
	uint64_t tx_cur = 0, rx_cur = 0;

	explicit sis900_model(uint8_t revision = 0x02);
	~sis900_model() override;

	// A PHY at `address` with identifiers `id1`/`id2`.
	mdio_phy& add_phy(unsigned address, uint16_t id1 = 0x001d, uint16_t id2 = 0x8000);

	// nic_chip
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive_frame(frame, 0, false); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// ISR: causes latch until the register is read, which clears it.
	uint32_t causes_standing() const override { return isr; }

	// register_model
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// The frame and its FCS into the current receive descriptor; `status` replaces the
	// status a sound chip writes when `override_status`.
	bool receive_frame(const bytes& frame, uint32_t status, bool override_status);

private:
	void command(uint32_t value);
	void mear_write(uint32_t value);
	uint32_t mear_read();
	void process_tx();
	bool accepts(const uint8_t* dest) const;
};

} // namespace tarn::test
