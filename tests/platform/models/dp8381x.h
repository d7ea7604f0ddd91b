#pragma once
// National Semiconductor DP83815 and DP83820 as their driver sees them: registers in a
// memory BAR, a reset and an EEPROM reload that clear themselves, an interrupt status
// that a read clears, and descriptor lists followed by their links in the chip's 32- or
// 64-bit layout. The chip takes a transmit descriptor the driver marked OWN and clears
// OWN when it is sent; it fills a receive descriptor whose OWN is clear and sets OWN on
// the completed frame (length with the CRC). A 93C46 sits on MEAR's lines (the DP83815
// shifts its data in least significant bit first, so its words are stored reversed).
// Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"
#include "tests/platform/models/eeprom_93cx6.h"

namespace tarn::test {

struct dp8381x_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfeb80000;
	bool is83820;
	pci_function_model fn;
	eeprom_93cx6 eeprom{6};

	bool link = true;
	bool gigabit = true; // DP83820: the link runs at 1000 Mb/s
	bool tx_held = false;
	bool reset_stuck = false;    // the reset bit never clears
	uint32_t regs[64] = {};      // by offset / 4
	uint32_t filter[8] = {};     // receive filter words, by RFCR address / 2
	uint64_t txdp = 0, rxdp = 0; // the chip's current descriptors
	bool tx_on = false, rx_on = false;
	unsigned chip_resets = 0;
	std::vector<uint32_t> cfg_writes;

	explicit dp8381x_model(uint32_t busdevfn, bool dp83820 = false);
	~dp8381x_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// EEPROM words as the driver reads them (stored reversed on the DP83815).
	void set_word(unsigned index, uint16_t value);
	void run_tx();
	// A frame (its CRC added) into the current receive descriptor; `status_len`
	// replaces the length in the completion when not negative, `ok` its OK bit.
	bool receive(const bytes& frame, bool ok, int status_len);

	// nic_chip: the address in the EEPROM words this chip keeps it in.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, true, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, true, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// ISR: causes latch until the driver reads the register, which clears it.
	uint32_t causes_standing() const override { return regs[0x10 / 4]; }

private:
	uint32_t& reg(unsigned off) { return regs[off / 4]; }
	void reset();
	// Field offsets within a descriptor from its start.
	unsigned status_at() const { return is83820 ? 16 : 4; }
	unsigned buffer_at() const { return 8; }
	uint64_t link_of(uint64_t desc);
	uint64_t buffer_of(uint64_t desc);
	uint64_t pointer(unsigned off);
};

} // namespace tarn::test
