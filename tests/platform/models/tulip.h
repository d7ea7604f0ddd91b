#pragma once
// A DEC 21x4x Ethernet controller for host tests (21040, 21041, 21140, 21143): its CSRs
// as 32-bit ports 8 bytes apart, the serial ROM read over CSR9's microwire lines (a
// 93C46: 64 words, 6 address bits) or the 21040's address ROM stream, MII PHYs on
// CSR9's management lines, the 21143's sleep bit in configuration dword 0x40, and the
// receive and transmit lists it walks in host memory (ring or chained, with the
// descriptor skip of CSR0), the setup frame loading its perfect address filter.
//
// Include host headers (<vector> among them) before this one.
#include <utility>
#include <vector>
#include "tests/platform/nic_chip.h"

namespace tarn::test {

struct tulip_model : nic_chip, register_model {
	enum chip_type { DC21040, DC21041, DS21140, DS21143 };
	static constexpr uint16_t IO_BASE = 0xd000;
	static constexpr uint32_t CSR_SPACE = 0x80; // CSR0-CSR15
	static constexpr unsigned SROM_LEAF = 30;   // where the default images put the media table

	// Register bits the tests look at.
	static constexpr uint32_t CSR6_SR = 1u << 1, CSR6_PR = 1u << 6, CSR6_PM = 1u << 7, CSR6_FD = 1u << 9;
	static constexpr uint32_t CSR6_ST = 1u << 13, CSR6_PS = 1u << 18;

	struct phy {
		bool present = false;
		uint16_t reg[32] = {};
		std::vector<std::pair<unsigned, uint16_t>> writes; // register, value, in order
	};

	chip_type chip;
	pci_function_model fn;
	uint16_t srom[64] = {};
	bool srom_absent = false;     // a 21041 without SROM: CSR9 bit 15, the address streams
	uint8_t address_rom[32] = {}; // the 21040's
	phy phys[32];
	unsigned stray_mii_writes = 0; // management writes to an address no PHY answers
	uint32_t csr[16] = {};
	std::vector<uint32_t> writes[16]; // every value written to each CSR, in order
	uint8_t filter[16][6] = {};       // the perfect filter the last setup frame loaded
	unsigned setup_frames = 0;
	unsigned reset_count = 0;
	bool held = false;

	// `revision` is configuration byte 8 (0x41: a 21143 that wants the other CSR0).
	// `space` is the I/O BAR's size, for chips with registers past CSR15.
	explicit tulip_model(chip_type chip, uint8_t revision = 0x20, uint32_t busdevfn = PCI_BUSDEVFN(0, 0, 7, 0),
			     uint32_t space = CSR_SPACE);
	~tulip_model() override;

	// The SROM as bytes, little-endian words.
	uint8_t srom_byte(unsigned i) const { return uint8_t(srom[i / 2] >> (8 * (i & 1))); }
	void set_srom_byte(unsigned i, uint8_t b);
	void set_srom_bytes(unsigned at, std::initializer_list<uint8_t> bytes);
	// A PHY at `address` with its power-up registers.
	phy& add_phy(unsigned address);
	bool asleep() const;

	// nic_chip
	void set_mac(const uint8_t* mac) override;
	void set_link(bool up) override;
	bool receive(const bytes& frame) override { return receive_frame(frame, 0, false); }
	bool receive_hostile(nic_rx_fault fault, const bytes& frame) override;
	bool receive_field(nic_rx_field field, unsigned value, const bytes& frame) override;
	void hold_tx(bool hold) override;
	unsigned resets() const override { return reset_count; }
	// CSR5 bits 0-16: causes latch and clear where ones are written (the process states
	// above them are no causes).
	uint32_t causes_standing() const override { return csr[5] & 0x1ffff; }

	// register_model
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	// Internals.
	bool rx_running = false, tx_running = false;
	uint64_t rx_base = 0, tx_base = 0, rx_cur = 0, tx_cur = 0;
	bytes tx_frame;
	unsigned missed = 0;
	uint32_t csr9_lines = 0;
	unsigned rom_ptr = 0;
	bool rom_busy = true;
	enum { EE_IDLE, EE_START, EE_OPCODE, EE_ADDRESS, EE_DATA, EE_IGNORE } ee_state = EE_IDLE;
	unsigned ee_bits = 0, ee_cmd = 0, ee_addr = 0;
	uint16_t ee_word = 0;
	unsigned ee_out = 0;
	enum {
		MII_PREAMBLE,
		MII_ST,
		MII_OP,
		MII_PHYAD,
		MII_REGAD,
		MII_READ,
		MII_TA,
		MII_DATA
	} mii_state = MII_PREAMBLE;
	unsigned mii_ones = 0, mii_bits = 0, mii_op = 0, mii_phy = 0, mii_reg = 0, mii_data = 0;
	unsigned mii_out = 1;

	void software_reset();
	void csr6_write(uint32_t value);
	void csr9_write(uint32_t value);
	uint32_t csr9_read();
	void srom_clock(uint32_t lines);
	void mii_clock(unsigned line);
	void mii_write(unsigned phy_addr, unsigned reg, uint16_t value);
	uint64_t next_descriptor(uint64_t at, uint32_t control, uint32_t buffer2, uint64_t base) const;
	void process_tx();
	void load_setup_frame(uint64_t buffer, unsigned len);
	bool accepts(const uint8_t* dest) const;
	bool receive_frame(const bytes& frame, uint32_t status_override, bool override_status);
};

} // namespace tarn::test
