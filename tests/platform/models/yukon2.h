#pragma once
// A Yukon-2 controller (chips 0xb3-0xba) as its driver sees it: registers in a 16 KiB
// memory BAR, one or two ports whose transmit and receive lists of 8-byte elements the
// chip reads through per-queue prefetch units, from the unit's get index up to the put
// index the driver writes, and one status ring the chip fills with receive status and
// transmit index elements, moving its put index. Each port's PHY sits behind the
// management registers of the port's MAC window, a read's valid bit and a write's busy
// bit settling one read later; its events show in the interrupt source register until
// its interrupt status is read. Host memory is reached only through dma_check.h.
//
// Include host headers (<vector> among them) before this one.
#include <utility>
#include <vector>
#include "tests/platform/models/yukon_smi.h"
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct yukon2_model : nic_chip, register_model {
	static constexpr uint64_t BAR = 0xfe900000;
	static constexpr uint32_t BAR_SIZE = 0x4000;
	static constexpr uint8_t MAC[2][6] = {{0x00, 0x00, 0x5a, 0x72, 0x44, 0x55},
					      {0x00, 0x00, 0x5a, 0x72, 0x44, 0x56}};

	struct config {
		uint8_t chip_id = 0xb4;
		uint8_t rev = 0;
		unsigned ports = 1;
		uint8_t media = 'T';
		uint8_t ram_code = 0;
		bool pcie = false;
		bool io_bar = false;
	};
	struct phy_chip {
		uint16_t regs[32] = {};
		bool link = true;
		uint16_t irq = 0; // register 0x13, cleared by reading
		uint16_t partner = 0x45e1;
		yukon_smi smi;
		std::vector<std::pair<unsigned, uint16_t>> writes;
	};
	struct prefetch {
		bool on = false;
		uint64_t base = 0;
		unsigned get = 0, put = 0;
	};

	config cfg;
	pci_function_model fn;
	pci_device_holder host; // the device the conformance suite's bus probes
	uint8_t r[BAR_SIZE] = {};
	phy_chip phys[2];
	prefetch units[4]; // receive port 0, receive port 1, transmit port 0, transmit port 1
	std::vector<bytes> sent1;
	bool tx_held = false;
	bool st_on = false;
	uint64_t st_base = 0;
	unsigned st_put = 0;
	bool st_irq = false; // the status unit's interrupt: elements written, until 0x10 to 0xE80
	unsigned reset_count = 0;
	bool smi_gone = false; // the management register reads all ones

	explicit yukon2_model(uint32_t busdevfn, const config& c);
	explicit yukon2_model(uint32_t busdevfn) : yukon2_model(busdevfn, config{}) {}
	~yukon2_model() override;

	uint32_t get32(uint32_t off) const;
	uint16_t mac_reg(unsigned port, unsigned reg) const;
	bool mac_on(unsigned port) const { return (mac_reg(port, 4) & 0x1800) == 0x1800; }
	// A status element as the chip writes it at its put index; false while the status
	// unit is off.
	bool emit_status(uint32_t status, uint16_t length, uint8_t port, uint8_t opcode);
	// The put index moves past an element before its write lands in host memory, as a
	// posted write may; land_status() lands those held.
	bool status_lands_late = false;
	void land_status();
	// A frame into port `port`'s next posted receive buffer with its status element;
	// `len` replaces the element's length and `flen` the status frame length where not
	// negative, `extra` adds status bits.
	bool inject_rx(unsigned port, const bytes& frame, long len = -1, long flen = -1, uint32_t extra = 0);
	void report_tx(); // a transmit index element for both ports' queues
	void transmit(unsigned qi);
	void set_port_link(unsigned port, bool up);

	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override { set_port_link(0, up); }
	bool receive(const bytes& frame) override { return inject_rx(0, frame); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	// The length in both the status element and the frame status.
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && inject_rx(0, frame, long(value), long(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The PHY causes of the interrupt source (bits 4 and 12), standing until the PHY's
	// interrupt status is read, and the status unit's (here bit 30) until its clear.
	uint32_t causes_standing() const override;

	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;

private:
	uint16_t phy_read(unsigned port, unsigned reg);
	void phy_write(unsigned port, unsigned reg, uint16_t value);
	void put(uint32_t off, unsigned width, uint64_t value);
	void write_status(uint64_t at, uint32_t status, uint16_t length, uint8_t port, uint8_t opcode);
	struct late_element {
		uint64_t at;
		uint32_t status;
		uint16_t length;
		uint8_t port, opcode;
	};
	std::vector<late_element> late;
};

} // namespace tarn::test
