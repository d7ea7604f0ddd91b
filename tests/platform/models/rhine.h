#pragma once
// A VIA Rhine as its driver sees it: one register file reached through an I/O BAR and
// a memory BAR, the memory window answering only once the chip has been told to (bit 5
// of 0x78 on revisions up to 0x1F, bit 7 of 0x7B after); a reset and an EEPROM reload
// that clear themselves; the PHY behind the MII registers, polled by the chip once
// auto-polling is on; descriptor rings the chip follows by their links, taking and
// giving back each descriptor by its OWN bit. Host memory is reached only through
// dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct rhine_model : nic_chip {
	static constexpr uint16_t PORT_BASE = 0xc600;
	static constexpr uint64_t BAR = 0xfebd0000;

	struct window : register_model {
		rhine_model* chip;
		window(rhine_model* c, kind_type k, uint64_t base) : register_model(k, base, 0x80), chip(c) {}
		uint64_t read(uint64_t off, unsigned width) override;
		void write(uint64_t off, unsigned width, uint64_t value) override;
	};

	pci_function_model fn;
	window port, mmio;
	uint8_t regs[128] = {};
	uint16_t phy[32] = {};
	bool link = true, mii_error = false;
	bool tx_held = false, tx_fails = false;
	bool autopoll_stuck = false;
	unsigned chip_resets = 0, reloads = 0;
	uint32_t tx_at = 0, rx_at = 0; // the descriptors the chip takes next

	rhine_model(uint32_t busdevfn, uint8_t revision = 0x20);
	~rhine_model() override;

	bool mmio_enabled() const;
	uint8_t reg_read(unsigned off);
	void reg_write(unsigned off, uint8_t value);
	void run_tx();
	// A frame (its CRC added) into the current receive descriptor; `len` replaces the
	// length the chip reports when not negative, `ok` its good-frame bit.
	bool receive(const bytes& frame, bool ok, int len);
	void raise(unsigned isr, uint8_t bits) { regs[0x0c + isr] |= bits; }

	// nic_chip: the address in the station registers (loaded from the EEPROM).
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive(frame, true, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, true, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return chip_resets; }
	// ISR0 and ISR1: causes latch; ones written clear.
	uint32_t causes_standing() const override { return uint32_t(regs[0x0c] | regs[0x0d] << 8); }

private:
	void reset();
	uint32_t reg32(unsigned off) const;
	unsigned phy_reset_reads = 0;
};

} // namespace tarn::test
