#pragma once
// A register-level model of the JMicron JMC250/JMC260 for host tests: registers in a
// memory BAR, the PHY behind the SMI register, the EEPROM reload, link-change events,
// and both 16-byte-descriptor rings in checked host memory. The engines run only while
// enabled with a ring programmed; a frame that finds no receive descriptor stops the
// receive queue, with its empty event, until the queue is started again.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct jme_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfeb00000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint8_t MAC[6] = {0x00, 0x1b, 0x8c, 0x12, 0x34, 0x56};
	static constexpr uint32_t TXCS = 0x000, TXDBA_LO = 0x004, TXDBA_HI = 0x008, TXQDC = 0x00c, TXNDA = 0x010,
				  RXCS = 0x020, RXDBA_LO = 0x024, RXDBA_HI = 0x028, RXQDC = 0x02c, RXNDA = 0x030,
				  RXUMA_LO = 0x038, RXUMA_HI = 0x03c, SMI = 0x050, GHC = 0x054, PHY_LINK = 0x430,
				  SMBCSR = 0x440, GPREG1 = 0x80c, IEVE = 0x820, CHIPMODE = 0x844;
	static constexpr uint32_t EV_TX0 = 1u << 0, EV_RX0 = 1u << 8, EV_RX0_EMPTY = 1u << 12,
				  EV_LINK = (1u << 29) | (1u << 31);
	static constexpr uint8_t OWN = 0x80;

	// One of the chip's rings as its registers program it.
	struct ring {
		uint64_t base = 0;
		uint32_t count = 0, cur = 0;
		bool enabled = false;
		bool started = false; // receive queue 0 running: stops when it finds no descriptor
	};

	pci_function_model fn;
	std::vector<uint32_t> regs = std::vector<uint32_t>(BAR_SIZE / 4);
	uint16_t phy[32] = {};
	uint8_t eeprom_mac[6];
	bool eeprom = true;        // SMBCSR reports an EEPROM
	bool reload_stuck = false; // the EEPROM reload never finishes
	unsigned reload_reads = 0;
	bool link = true;
	uint32_t link_word = (1u << 10) | (1u << 11) | (2u << 14) | (1u << 13); // 1000 full
	bool tx_held = false;
	ring tx, rx;
	unsigned reset_count = 0;
	std::vector<std::pair<unsigned, uint16_t>> phy_writes;

	explicit jme_model(uint32_t busdevfn, uint16_t device = 0x0250, uint8_t revision = 0x02);
	~jme_model() override;
	uint32_t& reg(uint32_t off) { return regs[off / 4]; }
	uint8_t* desc(const ring& r, uint32_t index);
	void transmit();
	// Writes `frame` over `parts` receive descriptors; `size`, `errors` and `used`
	// replace the frame size, error byte and descriptor count a sound chip writes.
	bool inject_rx(const bytes& frame, unsigned parts = 1, long size = -1, uint8_t errors = 0, int used = -1);
	void soft_reset();
	void link_event() { reg(IEVE) |= EV_LINK; }

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return inject_rx(frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// RX_PARTS: the frame over that many descriptors, or one that says it used none.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		if (field == RX_LENGTH)
			return inject_rx(frame, 1, long(value));
		return field == RX_PARTS && (value ? inject_rx(frame, value) : inject_rx(frame, 1, -1, 0, 0));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// IEVE: transmit, receive and link-change events latch; ones written clear.
	uint32_t causes_standing() const override { return regs[IEVE / 4]; }

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
	void smi(uint32_t v);
};

} // namespace tarn::test
