#pragma once
// An NE1000/NE2000-style card: a DP8390 with its page-0 and page-1 registers, remote
// DMA through the ASIC's data port (a byte or a word per access, as the data
// configuration says), buffer memory where the card has it, the station-address PROM
// at card address 0, and the receive ring the chip fills from the wire.
//
// On PCI (a Realtek 8029, as QEMU has it) the card is a nic_chip for the shared
// conformance suite; on ISA it sits at its I/O base alone.
#include <memory>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/models/delay_port.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct ns8390_card : register_model, nic_chip {
	static constexpr uint32_t ON_ISA = ~uint32_t(0);
	enum layout_type { NE1000, NE2000, NO_MEMORY };
	layout_type layout;
	uint8_t mac[6];
	uint8_t mem[0x10000] = {}; // card address space; only the layout's range is memory

	// Registers.
	uint8_t cr = 0x21, isr = 0x80, imr = 0, dcr = 0, rcr = 0, tcr = 0, rsr = 0, tsr = 0;
	uint8_t pstart = 0, pstop = 0, bnry = 0, tpsr = 0, curr = 0;
	uint16_t tbcr = 0, rsar = 0, rbcr = 0;
	uint8_t par[6] = {}, mar[8] = {};
	bool started = false;
	uint8_t remote = 0x20; // the remote-DMA command in force

	// What the chip did (the wire is nic_chip::sent).
	unsigned tx_time = 0;       // register reads a transmission lasts (0: at once)
	bool tx_held = false;       // a transmission lasts until released
	unsigned tx_left = 0;       // of the one in progress
	unsigned tx_overwrites = 0; // remote-DMA writes into a frame while it was going out
	unsigned tx_faults = 0;     // transmissions from outside buffer memory
	unsigned dma_overruns = 0;  // data-port accesses past the programmed count
	unsigned word_accesses = 0, byte_accesses = 0;
	unsigned reset_count = 0;
	unsigned dropped = 0; // frames from the wire the chip did not store

	// On PCI its function decodes `base` through BAR 0.
	ns8390_card(uint16_t base, layout_type l, const uint8_t (&m)[6], uint32_t busdevfn = ON_ISA);
	~ns8390_card() override { detach(); }

	void set_mac(const uint8_t* m) override;
	void set_link(bool) override {} // the card reports no link
	bool receive(const bytes& frame) override;
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// ISR bits 0-6 latch and clear where ones are written; bit 7 shows the reset state
	// and raises no interrupt.
	uint32_t causes_standing() const override { return isr & 0x7f; }

	bool is_memory(unsigned addr) const;
	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

	// receive(): a frame from the wire, stored as the chip stores it (with a 4-byte
	// CRC); false when the chip drops it (stopped, filtered, or no room before the
	// boundary).
	// A ring entry with this header at the current page, as a faulty card writes it.
	void receive_raw(uint8_t status, uint8_t next, uint16_t len);
	uint8_t ring_pages() const { return uint8_t(pstop - pstart); }

private:
	std::unique_ptr<pci_function_model> fn;
	delay_port delay{0x84}; // the board's, which the driver reads as a delay

	uint8_t page() const { return cr >> 6; }
	uint8_t reg_read(unsigned reg);
	void reg_write(unsigned reg, uint8_t v);
	void command(uint8_t v);
	uint8_t dma_byte_read();
	void dma_byte_write(uint8_t v);
	void dma_step();
	void tx_progress();
	void tx_complete();
	bool accepts(const bytes& frame) const;
	uint8_t* entry_header(uint8_t page_nr) { return mem + (unsigned(page_nr) << 8); }
};

} // namespace tarn::test
