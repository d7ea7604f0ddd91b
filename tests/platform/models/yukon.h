#pragma once
// A Yukon gigabit controller (class A, chip 0x0a, or class B, chips 0xb0-0xb2) as its
// driver sees it: registers in a 16 KiB memory BAR, one or two ports, each with a
// receive and a transmit queue that follow chains of 32-byte descriptors by their
// next-descriptor field, taking only descriptors whose bit 31 is set and clearing it
// when done, and a PHY per port behind the port's MAC window (the class A internal PHY
// polled through MAC registers 0x34/0x38, the class A external PHY at address 1, the
// class B PHY behind a management register whose busy and valid bits settle a read
// later). PHY events of either port light bit 23 of the status register until read.
// Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/models/yukon_smi.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct yukon_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe800000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint8_t MAC[2][6] = {{0x00, 0x00, 0x5a, 0x71, 0x22, 0x33},
					      {0x00, 0x00, 0x5a, 0x71, 0x22, 0x34}};

	struct config {
		uint8_t chip_id = 0xb1;
		uint8_t rev = 0;
		uint8_t phy_type = 0;
		unsigned ports = 1;
		uint8_t media = 'T';
		uint8_t ram_code = 0;
		uint16_t vendor = 0x11ab, device = 0x4320;
		bool io_bar = false; // BAR 0 decodes ports instead
	};
	struct phy_chip {
		uint16_t regs[32] = {};
		bool link = true;
		uint16_t irq = 0;            // class B register 0x13, class A external 0x1a: cleared by reading
		bool internal_event = false; // class A internal PHY: cleared by reading MAC register 0x48
		uint16_t partner = 0x45e1;   // what the link partner advertises
		uint16_t pause = 0xc;        // class B resolved pause bits of register 0x11
		yukon_smi smi;               // class B; class A keeps its data and busy count there
		unsigned latched = 0;        // class A: PHY address and register of the last address phase
		unsigned data_reads = 0;     // class A internal PHY: data reads since the address
		std::vector<std::pair<unsigned, uint16_t>> writes;
	};
	struct queue {
		bool in_reset = true, running = false;
		uint64_t cur = 0;
	};

	config cfg;
	pci_function_model fn;
	pci_device_holder host; // the device the conformance suite's bus probes
	uint8_t r[BAR_SIZE] = {};
	phy_chip phys[2];
	queue queues[4];          // receive port 0, receive port 1, transmit port 0, transmit port 1
	std::vector<bytes> sent1; // port 1's wire (port 0's is `sent`)
	bool tx_held = false;
	bool gp_busy = false; // class A MAC register 0x40 bit 0
	unsigned reset_count = 0;

	explicit yukon_model(uint32_t busdevfn, const config& c);
	explicit yukon_model(uint32_t busdevfn) : yukon_model(busdevfn, config{}) {}
	~yukon_model() override;

	bool class_a() const { return cfg.chip_id == 0x0a; }
	uint32_t get32(uint32_t off) const;
	uint16_t get16(uint32_t off) const { return uint16_t(get32(off)); }
	uint16_t mac_reg(unsigned port, unsigned reg) const;
	bool mac_on(unsigned port) const;
	// A frame into port `port`'s next receive descriptor, as the chip writes it;
	// `len` (the status length) and `count` (the control byte count) replace the frame
	// length where not negative, and `extra` adds status bits.
	bool inject_rx(unsigned port, const bytes& frame, long len = -1, long count = -1, uint32_t extra = 0);
	void link_event(unsigned port);
	void set_port_link(unsigned port, bool up);
	void transmit(unsigned qi);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override { set_port_link(0, up); }
	bool receive(const bytes& frame) override { return inject_rx(0, frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// The length in both the status and the descriptor's count.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(0, frame, long(value), long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The PHY cause in the summary status: a PHY's interrupt register stands until a read
	// clears it (and the internal PHY's event until its source register is read).
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	uint16_t phy_read(unsigned port, unsigned reg);
	void phy_write(unsigned port, unsigned reg, uint16_t value);
	bool mac_read(uint32_t off, unsigned width, uint64_t* value);
	bool mac_write(uint32_t off, unsigned width, uint64_t value);
	void put(uint32_t off, unsigned width, uint64_t value);
	void queue_command(unsigned qi, uint32_t value);
};

} // namespace tarn::test
