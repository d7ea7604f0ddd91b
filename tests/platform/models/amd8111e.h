#pragma once
// A register-level model of the AMD-8111 Ethernet controller for host tests: registers
// in a memory BAR, command and interrupt-enable registers whose value bits are set or
// cleared by their group's enable bit, the PHY access register with one PHY behind it,
// and the two descriptor rings the chip walks by index in checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct amd8111e_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfebe0000;
	static constexpr uint32_t BAR_SIZE = 0x1000;
	static constexpr uint8_t MAC[6] = {0x00, 0x0c, 0x87, 0x11, 0x22, 0x33};
	static constexpr uint32_t STAT0 = 0x30, INT0 = 0x38, INTEN0 = 0x40, CMD0 = 0x48, PHY_ACCESS = 0xd0,
				  XMT_BASE0 = 0x100, RCV_BASE0 = 0x120, XMT_LEN0 = 0x140, RCV_LEN0 = 0x150,
				  PADR = 0x160;
	static constexpr uint32_t RUN = 1u << 0, TDMD = 1u << 8, RDMD = 1u << 16;
	static constexpr uint16_t OWN = 1u << 15, RX_ERR = 1u << 14, RX_STP = 1u << 9, RX_ENP = 1u << 8;

	pci_function_model fn;
	uint8_t padr[6] = {};
	uint32_t cmd = 0, inten = 0, intr = 0;
	bool link = true;
	int phy_address = 1; // -1: no PHY answers
	uint16_t phy_regs[32] = {};
	unsigned phy_busy_reads = 2; // reads of the access register before a read completes
	uint32_t phy_access = 0;
	unsigned busy_left = 0;
	uint32_t xmt_base = 0, rcv_base = 0;
	uint16_t xmt_len = 0, rcv_len = 0;
	unsigned tx_cur = 0, rx_cur = 0; // the slots the chip looks at next
	bool tx_held = false;
	unsigned reset_count = 0;
	std::vector<uint32_t> phy_reads; // address << 5 | register of every read

	explicit amd8111e_model(uint32_t busdevfn);
	~amd8111e_model() override;
	bool running() const { return cmd & RUN; }
	void transmit();
	// A frame into the next descriptor the chip owns, its message length counting the
	// FCS; `field` and `flags` replace the length and the end/start/error flags.
	bool inject_rx(const bytes& frame, long field = -1, int flags = -1);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override { link = up; }
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(frame, long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// INT0 latches receive (bit 0) and transmit (bit 2) completions; ones written clear.
	uint32_t causes_standing() const override { return intr; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
