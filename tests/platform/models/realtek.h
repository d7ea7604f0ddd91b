#pragma once
// Realtek 8139/8169-family controllers in a memory BAR, in any of their three register
// models: the 8139 with four transmit slots and a receive ring buffer (frames copied
// one after another, each behind a status-and-length header, running on past the 8 KiB
// point), the 8139C+ with descriptor rings and its transmit poll at 0xD9, and the
// 8169 with descriptor rings, its transmit poll at 0x38 and PHY registers. 8139s carry
// a 93Cx6 EEPROM on the 9346CR lines; the 8169's PHY answers through PHYAR. Host
// memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <string.h>
#include <vector>
#include "tests/platform/nic_chip.h"
#include "tests/platform/models/eeprom_93cx6.h"

namespace tarn::test {

struct realtek_model : nic_chip, register_model {
	enum kind_type { RING_BUFFER, DESCRIPTOR, PHY_REGISTER } kind;

	pci_function_model fn;
	eeprom_93cx6 eeprom{6}; // 8139s only; a 93C46 until a test fits another
	bool has_eeprom;
	bool link = true;
	bool hold_tx_ = false;    // transmissions are not started
	bool cpcr_floats = false; // 0xE0 reads all ones (no such register)
	bool reset_stuck = false; // the reset bit never clears
	uint16_t phy[32] = {};
	unsigned phy_reset_reads = 3; // reads of BMCR before a PHY reset completes

	uint8_t regs[256] = {};
	unsigned chip_resets = 0;

	// Ring-buffer model state.
	uint32_t rx_write = 0;   // where the next frame's header goes
	uint32_t tx_next = 0;    // the slot the transmitter takes next
	unsigned tx_pending = 0; // slots written and not yet sent
	// Descriptor models state.
	unsigned tx_index = 0, rx_index = 0;

	realtek_model(kind_type k, uint32_t busdevfn, uint16_t vendor = 0x10ec, uint16_t device = 0x8139);
	~realtek_model() override;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// The EEPROM, with its identifier, when the chip has one: 93C46 (64 words), 93C56
	// (128 words, 8 address bits).
	void fit_eeprom(unsigned words, unsigned address_bits);
	void program_eeprom(const uint8_t* mac, bool id = true);
	// Sends what the transmitter holds (all of it unless held).
	void run_tx();
	// Receives a frame (its CRC added); false when there is no room or no descriptor.
	// `length` replaces the length the chip reports when not negative.
	bool receive(const bytes& frame, bool bad, int length = -1);
	// Ring buffer: a raw header and data at the write position, as a broken chip might.
	void receive_raw(uint16_t status, uint16_t length, const bytes& data);
	uint16_t isr() const { return static_cast<uint16_t>(regs[0x3e] | regs[0x3f] << 8); }

	// nic_chip: the address in the registers, and in the EEPROM of a chip that has one.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, false); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, false, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// ISR: ones written acknowledge.
	uint32_t causes_standing() const override { return isr(); }

private:
	uint32_t reg32(unsigned off) const;
	void set_reg32(unsigned off, uint32_t v);
	void raise(uint16_t bits);
	void reset();
	void tx_ring();
	bool ring_empty() const;
	unsigned phy_reset_left = 0;
};

} // namespace tarn::test
