#pragma once
// An SMC91C9x at an ISA I/O base: four register banks behind the bank select, the
// memory management unit handing out packets of its memory for transmit and receive,
// and a clause-22 PHY on the management interface, decoded from the line states the
// driver writes (data sampled and driven at the rising clock edge).
#include <vector>
#include "tests/platform/io_model.h"

namespace tarn::test {

using bytes = std::vector<uint8_t>;

struct mdio_phy {
	unsigned address = 0;
	uint16_t regs[32] = {};
	unsigned reset_reads = 2;      // control reads that still show the reset bit
	unsigned aneg_reads = 3;       // status reads before negotiation completes
	std::vector<std::pair<unsigned, uint16_t>> writes;
	unsigned last_out = 1; // what it drives since the last rising edge

	// The line as the PHY sees it on each rising edge; returns what it drives after
	// the edge (1 when it drives nothing: the line is pulled up).
	unsigned clock(unsigned mdio);

private:
	unsigned ones = 0, pos = 0;
	uint32_t header = 0;
	bool in_frame = false;
	uint16_t out = 0, in = 0;
	uint16_t read_reg(unsigned reg);
	void write_reg(unsigned reg, uint16_t v);
	int reset_left = 0, aneg_left = -1;
};

struct smc91c9x : register_model {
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

	std::vector<bytes> sent;
	bool tx_fail = false;  // transmissions fail (the chip then turns its transmitter off)
	bool tx_hang = false;  // queued packets are never sent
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
	bool receive(const bytes& frame, uint16_t status = 0, int count = -1);

private:
	uint16_t reg_read(unsigned reg, unsigned width);
	void reg_write(unsigned reg, unsigned width, uint16_t v);
	void mmu(uint16_t cmd);
	uint8_t* data_at(unsigned width);
	int alloc(unsigned pages);
	void mdio_write(uint16_t v);
};

} // namespace tarn::test
