#pragma once
// A register-level model of the Myson MTD80x for host tests: registers in a memory BAR
// with their self-clearing reset bits, and the two circular descriptor lists the chip
// follows by their next pointers in checked host memory.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct mtd80x_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfebf0000;
	static constexpr uint32_t BAR_SIZE = 0x400;
	static constexpr uint8_t MAC[6] = {0x00, 0x08, 0x6b, 0x21, 0x43, 0x65};
	// Register offsets and bits, as the chip decodes them.
	static constexpr uint32_t PAR0 = 0x00, PAR1 = 0x04, TCRRCR = 0x18, BCR = 0x1c, TXPDR = 0x20, RXPDR = 0x24,
				  TXLBA = 0x2c, RXLBA = 0x30, ISR = 0x34, IMR = 0x38, REG_40 = 0x40;
	static constexpr uint32_t RUNNING = (1u << 15) | (1u << 31);
	static constexpr uint32_t OWN = 1u << 31, RX_ES = 1u << 7, ISR_RI = 1u << 2, ISR_TI = 1u << 3;
	static constexpr size_t CRC_LEN = 4;

	// The board's POST port, which the driver writes for a short delay.
	struct delay_port : register_model {
		unsigned writes = 0;
		delay_port() : register_model(PORT, 0x80, 1) { attach(); }
		~delay_port() override { detach(); }
		uint64_t read(uint64_t, unsigned) override { return 0xff; }
		void write(uint64_t, unsigned, uint64_t) override { writes++; }
	};

	pci_function_model fn;
	delay_port post;
	uint32_t par[2] = {};
	uint32_t tcrrcr = 0, bcr = 0, isr = 0, imr = 0, reg40 = 0;
	uint32_t txlba = 0, rxlba = 0;
	uint32_t tx_cur = 0, rx_cur = 0; // the descriptors the chip looks at next
	unsigned reset_polls = 2;        // reads of BCR before its reset bit clears
	unsigned bcr_reads = 0, reg40_reads = 0;
	bool stuck_reset = false; // BCR bit 0 never clears
	bool never_stops = false; // the engines keep running when told to stop
	bool tx_held = false;
	unsigned reset_count = 0;
	std::vector<uint32_t> tx_controls; // the control word of each frame sent

	explicit mtd80x_model(uint32_t busdevfn, uint16_t device = 0x0803);
	~mtd80x_model() override;
	bool running() const { return tcrrcr != 0; }
	void reset();
	void transmit();
	// A frame into the next descriptor the chip owns, its length field counting the
	// CRC; `field` and `extra` replace the length field and add status bits.
	bool inject_rx(const bytes& frame, long field = -1, uint32_t extra = 0);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// ISR: receive and transmit completions latch; ones written clear.
	uint32_t causes_standing() const override { return isr; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
