#pragma once
// A register-level model of the PCnet32 chip for host tests: index registers in either
// I/O width (the widths it answers are switches), the address PROM, the
// initialisation block and both descriptor rings in software style 2 (32-bit
// structures) in checked host memory. Only what the driver relies on is modelled.
//
// Include host headers (<vector> among them) before this one.
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct pcnet_model : nic_chip, register_model {
	static constexpr uint16_t PORT_BASE = 0xc100;
	static constexpr uint8_t MAC[6] = {0x52, 0x54, 0x00, 0x73, 0x00, 0x51};

	// CSR0: commands in the low bits, interrupt flags (a written one clears them) above.
	static constexpr uint16_t CSR0_INIT = 1u << 0, CSR0_STRT = 1u << 1, CSR0_STOP = 1u << 2, CSR0_TDMD = 1u << 3,
				  CSR0_TXON = 1u << 4, CSR0_RXON = 1u << 5, CSR0_IENA = 1u << 6, CSR0_INTR = 1u << 7,
				  CSR0_IDON = 1u << 8, CSR0_TINT = 1u << 9, CSR0_RINT = 1u << 10, CSR0_MERR = 1u << 11,
				  CSR0_MISS = 1u << 12, CSR0_CERR = 1u << 13, CSR0_BABL = 1u << 14, CSR0_ERR = 1u << 15;
	// Receive descriptor status (the upper half of its second dword).
	static constexpr uint16_t RMD_OWN = 1u << 15, RMD_ERR = 1u << 14, RMD_FRAM = 1u << 13, RMD_OFLO = 1u << 12,
				  RMD_CRC = 1u << 11, RMD_BUFF = 1u << 10, RMD_STP = 1u << 9, RMD_ENP = 1u << 8;
	static constexpr uint16_t RMD_WHOLE = RMD_STP | RMD_ENP;

	// What the last initialisation read from the block, field by field.
	struct init_block {
		uint16_t mode;
		unsigned rlen, tlen; // descriptors in each ring
		uint8_t padr[6];
		uint64_t ladrf;
		uint32_t rdra, tdra; // ring addresses
	};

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
	init_block init{};
	unsigned tx_idx = 0, rx_idx = 0;

	explicit pcnet_model(uint32_t busdevfn);
	~pcnet_model() override;
	void set_csr_mac(const uint8_t* m);
	void reset();
	// Receive descriptors the chip owns now.
	unsigned rx_owned();
	void transmit();
	// A frame into the next receive descriptor, with the CRC the chip counts in.
	// `status` and `mcnt` replace what a sound chip writes, when not negative.
	bool receive(const bytes& frame, int status, int mcnt);

	// nic_chip: the address PROM, which the chip also loads into CSR12-14.
	void set_mac(const uint8_t* mac) override;
	// No link state is modelled: the driver reports the link up once, at probe.
	void set_link(bool) override {}
	bool receive(const bytes& frame) override { return receive(frame, -1, -1); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override {
		return field == RX_LENGTH && receive(frame, -1, int(value));
	}
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// The interrupt flags of CSR0, masked or not, until a written one clears them.
	uint32_t causes_standing() const override;

	uint16_t read_csr(unsigned index);
	void write_csr(unsigned index, uint16_t v);
	uint16_t read_bcr(unsigned index);
	void initialise();
	uint64_t read(uint64_t off, unsigned width) override;
	void write(uint64_t off, unsigned width, uint64_t value) override;
};

} // namespace tarn::test
