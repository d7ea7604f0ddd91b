#pragma once
// A register-level model of the SMC EPIC/100 for host tests: 32-bit I/O registers,
// the MII read port with PHYs at chosen addresses, and the two descriptor rings the
// chip follows by their next pointers in checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct epic100_model : nic_chip, register_model {
	static constexpr uint16_t IO_BASE = 0xd400;
	static constexpr uint32_t IO_SIZE = 0x100;
	static constexpr uint8_t MAC[6] = {0x00, 0xe0, 0x29, 0x51, 0x62, 0x73};
	static constexpr uint32_t COMMAND = 0x00, INTSTAT = 0x04, GENCTL = 0x0c, MIICTRL = 0x30, MIIDATA = 0x34,
				  LAN0 = 0x40, TXCON = 0x70, PRCDAR = 0x84, PTCDAR = 0xc4;
	static constexpr uint32_t OWN = 1u << 15, RX_GIANT = 1u << 13, RX_CRC_ERROR = 1u << 2;

	pci_function_model fn;
	uint16_t lan[3] = {};
	uint32_t genctl = 0, txcon = 0, intstat = 0, miictrl = 0, miidata = 0;
	uint32_t rx_cur = 0, tx_cur = 0; // the descriptors the chip looks at next
	bool rx_running = false;
	bool tx_held = false;
	unsigned reset_count = 0;
	std::vector<int> phy_at = {1};   // addresses that answer
	uint16_t lpa = 0x05e1;           // register 5 of every PHY
	std::vector<unsigned> lpa_reads; // the address of each register 5 read
	std::vector<uint32_t> tx_status; // each sent descriptor's status as handed over

	explicit epic100_model(uint32_t busdevfn, uint16_t device = 0x0005);
	~epic100_model() override;
	void transmit();
	// A frame into the next descriptor the chip owns, its length counting the CRC;
	// `field` and `extra` replace the length and add status bits.
	bool inject_rx(const bytes& frame, long field = -1, uint32_t extra = 0);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// INTSTAT: bit 0 latches each frame copied in; ones written clear.
	uint32_t causes_standing() const override { return intstat; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
