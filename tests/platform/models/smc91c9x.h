#pragma once
// An SMC91C9x at an ISA I/O base: four register banks behind the bank select, the
// memory management unit handing out packets of its memory for transmit and receive,
// and PHYs on the management interface, whose four lines are register bits.
#include <string.h>
#include <vector>
#include "tests/platform/io_model.h"
#include "tests/platform/models/mdio_phy.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct smc91c9x : register_model, nic_chip {
	static constexpr unsigned PACKETS = 8, PACKET_LEN = 2048;
	uint16_t bank = 0;
	uint16_t tcr = 0, rcr = 0, config = 0, base_reg, mir, mcr_read, revision, mgmt_keep = 0x3330;
	std::vector<uint16_t> mcr_writes;
	uint8_t addr[6];
	uint8_t pnr = 0, ar = 0, isr = 0, imr = 0;
	uint16_t pointer = 0;
	unsigned offset = 0;

	struct packet {
		bool used = false;
		unsigned pages = 0;
		uint8_t data[PACKET_LEN] = {};
	} packets[PACKETS];
	std::vector<uint8_t> rx_fifo, tx_done_fifo;
	unsigned free_pages = 24;

	bool tx_fail = false;     // transmissions fail (the chip then turns its transmitter off)
	bool tx_hang = false;     // queued packets are never sent
	unsigned alloc_fails = 0; // allocations that never complete
	unsigned soft_resets = 0, mmu_resets = 0, writes_past_packet = 0;

	std::vector<mdio_phy*> phys;
	uint16_t mgmt_out = 0;

	smc91c9x(uint16_t base, const uint8_t (&mac)[6], uint8_t chip = 4, uint8_t rev = 2);
	~smc91c9x() override { detach(); }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	// A frame from the wire with the receive status given; false when the chip drops
	// it (receiver off, no free packet). `count` overrides the byte count it stores.
	bool receive_with(const bytes& frame, uint16_t status, int count = -1);

	void set_mac(const uint8_t* mac) override { memcpy(addr, mac, 6); }
	void set_link(bool) override {} // the chip's link is not the driver's concern
	bool receive(const bytes& frame) override { return receive_with(frame, 0); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive_with(frame, 0, int(value));
	}
	// A held transmission never completes; the driver's time-out resets the MMU.
	void hold_tx(bool hold) override { tx_hang = hold; }
	unsigned resets() const override { return soft_resets; }
	// Transmit done (bit 1) and allocation done (bit 3) latch until a one is written;
	// receive (bit 0) stands while a frame waits in the receive FIFO, until it is removed.
	uint32_t causes_standing() const override { return interrupt_status(); }
	uint8_t interrupt_status() const { return uint8_t(isr | (rx_fifo.empty() ? 0 : 0x01)); }

private:
	uint16_t reg_read(unsigned reg, unsigned width);
	void reg_write(unsigned reg, unsigned width, uint16_t v);
	void mmu(uint16_t cmd);
	uint8_t* data_at(unsigned width);
	int alloc(unsigned pages);
	void mdio_write(uint16_t v);
};

} // namespace tarn::test
