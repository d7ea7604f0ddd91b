#pragma once
// A register-level model of the PCnet32 chip for host tests: index registers in either
// I/O width (the widths it answers are switches), the address PROM, the
// initialisation block and both descriptor rings in checked host memory. Only what the
// driver relies on is modelled.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"
#include "drivers/net/pcnet32.h"

namespace tarn::test {

struct pcnet_model : nic_chip, register_model {
	static constexpr uint16_t PORT_BASE = 0xc100;
	static constexpr uint8_t MAC[6] = {0x52, 0x54, 0x00, 0x73, 0x00, 0x51};

	pci_function_model fn;
	bool wio = true, dwio = true; // which I/O widths the chip answers in
	bool never_idon = false;      // the chip never reports the block read
	bool tx_held = false;         // leave transmit descriptors owned
	bool raise_tint = true;
	uint32_t chip_id = 0x02621003; // 79C970A
	uint8_t prom[6];
	uint16_t csr[128] = {}, bcr[64] = {};
	uint16_t phy_id[32]; // what MII register 2 of each address reads
	uint16_t rap = 0;
	bool started = false;
	unsigned csr0_reads_since_init = 0;
	unsigned reset_count = 0;
	// What the last initialisation gave the chip.
	pcnet32_init_block init{};
	unsigned tx_len = 0, rx_len = 0, tx_idx = 0, rx_idx = 0;

	explicit pcnet_model(uint32_t busdevfn);
	~pcnet_model() override;
	void set_csr_mac(const uint8_t* m);
	void reset();
	pcnet32_desc* tx_desc(unsigned i);
	pcnet32_desc* rx_desc(unsigned i);
	unsigned rx_owned();
	void transmit();
	// A frame into the next receive descriptor, with the CRC the chip counts in.
	// `status` and `mcnt` replace what a sound chip writes, when not negative.
	bool receive(const bytes& frame, int status, int mcnt);

	// nic_chip: the address PROM, which the chip also loads into CSR12-14.
	void set_mac(const uint8_t* mac) override;
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return receive(frame, -1, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }

	uint16_t read_csr(unsigned index);
	void write_csr(unsigned index, uint16_t v);
	uint16_t read_bcr(unsigned index);
	void initialise();
	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
